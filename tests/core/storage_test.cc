// Key-value storage, durable file replacement, app-data folders and the log file.
#include "core/durable_file.h"
#include "core/error.h"
#include "core/kv_storage.h"
#include "core/log.h"
#include "core/paths.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace korrin {
namespace {

using test::TempHome;

TEST(Paths, FollowXdgAndHome) {
    TempHome home;
    EXPECT_EQ(paths::appDataDir(), home.path() / ".local/share/app.korrin.desktop");
    EXPECT_EQ(paths::modelCacheDir(), home.path() / ".cache/korrin/models");
    {
        test::ScopedEnv relative("XDG_DATA_HOME", "relative/path");
        EXPECT_EQ(paths::appDataDir(), home.path() / ".local/share/app.korrin.desktop");
    }
    {
        test::ScopedEnv unset("XDG_CACHE_HOME", std::nullopt);
        EXPECT_EQ(paths::cacheDir(), home.path() / ".cache/korrin");
    }
    test::ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
    test::ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_THROW(paths::appDataDir(), Error);
}

TEST(SqliteStorage, KeepsValuesAcrossReopen) {
    TempHome home;
    auto file = home.path() / "storage.sqlite3";
    {
        auto storage = SqliteKeyValueStorage::open(file);
        EXPECT_FALSE(storage->getItem("korrin-settings").has_value());
        storage->setItem("korrin-settings", "{\"a\":1}");
        storage->setItem("korrin-settings", "{\"a\":2}");
        storage->setItem("other", "Grüße 😀");
        storage->setItem("gone", "x");
        storage->removeItem("gone");
    }
    auto storage = SqliteKeyValueStorage::open(file);
    EXPECT_EQ(storage->getItem("korrin-settings"), "{\"a\":2}");
    EXPECT_EQ(storage->getItem("other"), "Grüße 😀");
    EXPECT_FALSE(storage->getItem("gone").has_value());
}

TEST(SqliteStorage, UnopenableFileIsAClearErrorAndAppStorageFallsBack) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    TempHome home;
    auto folder = home.path() / "locked";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0500);
    EXPECT_THROW(SqliteKeyValueStorage::open(folder / "storage.sqlite3"), Error);
    ::chmod(folder.c_str(), 0700);
}

TEST(SqliteStorage, AppStorageIsNoneWhenTheFolderCannotBeMade) {
    TempHome home;
    // A file where the app-data folder should be: no permission trick needed, works as root too.
    test::writeFile(home.path() / ".local/share/app.korrin.desktop", "not a folder");
    test::LogCapture capture;
    EXPECT_EQ(openAppStorage(), nullptr);
    EXPECT_TRUE(capture.contains("[Storage] Storage unavailable", log::Level::Warning));
}

TEST(DurableFile, ReplacesWholeAndKeepsPermissions) {
    TempHome home;
    auto file = home.path() / "config.json";
    writeFileDurably(file, "alt");
    ::chmod(file.c_str(), 0600);
    writeFileDurably(file, "neu");
    EXPECT_EQ(test::readFile(file), "neu");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(home.path())) ++entries;
    EXPECT_EQ(entries, 4); // config.json and the three XDG folders
}

TEST(DurableFile, FailureGivesTheSystemText) {
    TempHome home;
    EXPECT_KORRIN_ERROR(writeFileDurably(home.path() / "missing" / "file.json", "x"), "No such file or directory");
}

TEST(LogFile, WritesTaggedLinesAndRotates) {
    TempHome home;
    auto file = home.path() / "logs" / "korrin.log";
    log::setLogFile(file, 200, 2);
    log::setStderrLevel(log::Level::Error);
    for (int i = 0; i < 20; ++i) log::warning("Orchestrator", "Zeile " + std::to_string(i));
    log::closeLogFile();
    log::setStderrLevel(log::Level::Log);
    auto current = test::readFile(file);
    EXPECT_NE(current.find("warning [Orchestrator] Zeile 19"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".1"));
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".2"));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".3"));
    EXPECT_LE(std::filesystem::file_size(file), 300u);
}

TEST(LogFile, SinksSeeTheTaggedLine) {
    test::LogCapture capture;
    log::info("KnowledgeStore", "geladen");
    EXPECT_TRUE(capture.contains("[KnowledgeStore] geladen", log::Level::Log));
}

} // namespace
} // namespace korrin
