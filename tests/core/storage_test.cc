// Key-value storage, durable file replacement, app-data folders and the log file.
#include "core/durable_file.h"
#include "core/error.h"
#include "core/kv_storage.h"
#include "core/log.h"
#include "core/paths.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korrin {
namespace {

using test::TempHome;

TEST(Paths, FollowXdgAndHome) {
    TempHome home;
    EXPECT_EQ(paths::appDataDir(), home.path() / ".local/share/app.korrin.desktop");
    EXPECT_EQ(paths::modelCacheDir(), home.path() / ".cache/korrin/models");
    {
        // A relative path in the variable is ignored, and the folder under HOME is used as if the
        // variable were not set.
        test::ScopedEnv relative("XDG_DATA_HOME", "relative/path");
        EXPECT_EQ(paths::appDataDir(), home.path() / ".local/share/app.korrin.desktop");
    }
    {
        test::ScopedEnv unset("XDG_CACHE_HOME", std::nullopt);
        EXPECT_EQ(paths::cacheDir(), home.path() / ".cache/korrin");
    }
    test::ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
    test::ScopedEnv noHome("HOME", std::nullopt);
    // With neither variable there is no base left for the folder, and an error is raised instead
    // of using some relative path.
    EXPECT_THROW(paths::appDataDir(), Error);
}

TEST(SqliteStorage, KeepsValuesAcrossReopen) {
    TempHome home;
    auto file = home.path() / "storage.sqlite3";
    {
        // The block closes the storage before it is opened again, so the values below come from
        // the file and not from memory.
        auto storage = SqliteKeyValueStorage::open(file);
        EXPECT_FALSE(storage->getItem("korrin-settings").has_value());
        storage->setItem("korrin-settings", "{\"a\":1}");
        // Setting an existing key replaces its value, so only the second one is found later.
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
    // The folder can be read and entered but not written, so SQLite cannot create the database.
    // The permissions are given back afterwards so that the folder can be removed.
    EXPECT_THROW(SqliteKeyValueStorage::open(folder / "storage.sqlite3"), Error);
    ::chmod(folder.c_str(), 0700);
}

TEST(SqliteStorage, AppStorageIsNoneWhenTheFolderCannotBeMade) {
    TempHome home;
    // A file where the app-data folder should be: no permission trick needed, works as root too.
    test::writeFile(home.path() / ".local/share/app.korrin.desktop", "not a folder");
    test::LogCapture capture;
    // Unlike open, which throws, this answers with a null pointer and a warning, so callers must
    // check the result.
    EXPECT_EQ(openAppStorage(), nullptr);
    EXPECT_TRUE(capture.contains("[Storage] Storage unavailable", log::Level::Warning));
}

TEST(SqliteStorage, AnotherConnectionsWriteChangesTheExternalVersionAndOwnWritesDoNot) {
    TempHome home;
    auto file = home.path() / "storage.sqlite3";
    auto mine = SqliteKeyValueStorage::open(file);
    auto other = SqliteKeyValueStorage::open(file);
    // Read after both connections are open, so that whatever the second opening did is not counted
    // as a change.
    const auto start = mine->externalVersion();
    mine->setItem("k", "1");
    // The function gets the stored value, or nothing for a missing key, and returns the new one:
    // "1" becomes "12".
    mine->updateItem("k", [](const std::optional<std::string>& stored) { return stored.value_or("") + "2"; });
    EXPECT_EQ(mine->externalVersion(), start);
    other->setItem("k", "3");
    const auto afterOther = mine->externalVersion();
    EXPECT_NE(afterOther, start);
    // Asking does not count as a change: without a new write from outside the number stays the
    // same.
    EXPECT_EQ(mine->externalVersion(), afterOther);
    // The change sees what the other connection committed.
    mine->updateItem("k", [](const std::optional<std::string>& stored) { return stored.value_or("") + "4"; });
    // The other connection had stored "3", so the update must make "34". Working from its own last
    // value, "12", would have given "124".
    EXPECT_EQ(other->getItem("k"), "34");
}

TEST(SqliteStorage, AChangeThatThrowsStoresNothingAndLeavesNoLockBehind) {
    TempHome home;
    auto file = home.path() / "storage.sqlite3";
    auto mine = SqliteKeyValueStorage::open(file);
    auto other = SqliteKeyValueStorage::open(file);
    mine->setItem("k", "alt");
    // The exception is thrown in the middle of the update. It must reach the caller with its
    // message unchanged, while the open transaction is rolled back.
    EXPECT_KORRIN_ERROR(mine->updateItem("k",
                                         [&](const std::optional<std::string>&) -> std::string {
                                             throw Error("\"scoreThreshold\" muss eine ganze Zahl sein");
                                         }),
                        "\"scoreThreshold\" muss eine ganze Zahl sein");
    EXPECT_EQ(mine->getItem("k"), "alt");
    // The transaction is gone: the other connection writes at once.
    other->setItem("k", "neu");
    EXPECT_EQ(mine->getItem("k"), "neu");
}

TEST(SqliteStorage, TwoConnectionsCountingInTurnsLoseNoStep) {
    TempHome home;
    auto file = home.path() / "storage.sqlite3";
    constexpr int kSteps = 100;
    // Each thread opens a connection of its own, so the two meet only in the file and its locks.
    auto count = [&] {
        auto storage = SqliteKeyValueStorage::open(file);
        for (int i = 0; i < kSteps; ++i)
            storage->updateItem("count", [](const std::optional<std::string>& stored) {
                // Reading and writing have to be one step. If both threads could read 5 before
                // either wrote, both would store 6 and a count would be lost. A missing key counts
                // as 0, so the first update stores 1.
                return std::to_string(std::stoi(stored.value_or("0")) + 1);
            });
    };
    std::thread first(count);
    std::thread second(count);
    first.join();
    second.join();
    // 100 steps from each of the two threads must add up to 200.
    EXPECT_EQ(SqliteKeyValueStorage::open(file)->getItem("count"), std::to_string(2 * kSteps));
}

// A file that is not a storage of ours, made as it might be found in the app-data folder.
struct DamagedFile {
    const char* name;
    // Gets the full path of the file to make. Its folder must already exist.
    std::function<void(const std::filesystem::path&)> make;
};

// Returns void because ASSERT_EQ leaves the function with a plain return. It therefore ends only
// this helper, and the calling test goes on.
void runSql(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    // message stays null when the statement succeeds, and sqlite3_free accepts that.
    sqlite3_free(message);
    sqlite3_close(db);
}

// A real storage file with enough values to span many pages, cut to `keep` of its size.
void truncatedStorage(const std::filesystem::path& file, double keep) {
    {
        // The block closes the storage before the file is measured, since SQLite moves the
        // contents of the write-ahead log into the main file when the last connection closes.
        auto storage = SqliteKeyValueStorage::open(file);
        for (int i = 0; i < 60; ++i) storage->setItem("key-" + std::to_string(i), std::string(2000, 'x'));
    }
    // The values alone take 60 × 2000 = 120,000 bytes, so 0.5 cuts in the middle of the data,
    // while 0.001 leaves only a small piece of the first page.
    std::filesystem::resize_file(file, static_cast<std::uintmax_t>(static_cast<double>(std::filesystem::file_size(file)) * keep));
}

std::vector<std::filesystem::path> keptAside(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    // The name must end after the digits. A log set aside with its file ends in "-wal" and so is
    // not counted as another database.
    static const std::regex name(R"(storage\.sqlite3\.damaged-\d{13,})");
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (std::regex_match(entry.path().filename().string(), name)) found.push_back(entry.path());
    return found;
}

TEST(SqliteStorage, ADamagedOrForeignFileIsKeptAsideAndAFreshOneStarted) {
    const DamagedFile cases[] = {
        {"garbage", [](const std::filesystem::path& file) {
             // The fixed seed gives the same bytes in every run, so a failure can be repeated.
             std::mt19937 random(7);
             std::string bytes(8192, '\0');
             for (auto& byte : bytes) byte = static_cast<char>(random());
             test::writeFile(file, bytes);
         }},
        {"text", [](const std::filesystem::path& file) { test::writeFile(file, "Einstellungen: alle\n"); }},
        {"truncated to half", [](const std::filesystem::path& file) { truncatedStorage(file, 0.5); }},
        {"truncated inside the first page", [](const std::filesystem::path& file) { truncatedStorage(file, 0.001); }},
        {"another program's database",
         [](const std::filesystem::path& file) { runSql(file, "CREATE TABLE notes(id INTEGER, text TEXT);"); }},
        {"a kv table of another shape",
         [](const std::filesystem::path& file) { runSql(file, "CREATE TABLE kv(a TEXT, b TEXT);"); }},
    };
    for (const auto& c : cases) {
        // Each case gets its own home, so the count of files set aside starts from none.
        TempHome home;
        auto folder = home.path() / ".local/share/app.korrin.desktop";
        std::filesystem::create_directories(folder);
        auto file = folder / "storage.sqlite3";
        c.make(file);
        // Read before opening, because afterwards the same path holds the fresh file. The copy
        // shows that the old one was moved byte for byte.
        const auto original = test::readFile(file);
        // Starts after the file was made, so that lines logged while preparing it are not taken
        // for lines of the opening.
        test::LogCapture capture;
        auto storage = openAppStorage();
        ASSERT_NE(storage, nullptr) << c.name;
        storage->setItem("korrin-settings", "{}");
        EXPECT_EQ(storage->getItem("korrin-settings"), "{}") << c.name;
        auto aside = keptAside(folder);
        ASSERT_EQ(aside.size(), 1u) << c.name;
        EXPECT_EQ(test::readFile(aside[0]), original) << c.name;
        EXPECT_TRUE(capture.contains("[Storage] Der Speicher " + file.string() + " ist beschädigt oder keine Korrin-Datei (",
                                     log::Level::Warning))
            << c.name;
        EXPECT_TRUE(capture.contains("Er wurde als " + aside[0].string() +
                                     " beiseitegelegt; Einstellungen und Profile beginnen neu mit den Vorgaben."))
            << c.name;
        // The fresh file is sound: the next opening keeps it.
        storage.reset();
        auto again = openAppStorage();
        ASSERT_NE(again, nullptr) << c.name;
        EXPECT_EQ(again->getItem("korrin-settings"), "{}") << c.name;
        // Still one file: the second opening did not take the fresh storage for a damaged one.
        EXPECT_EQ(keptAside(folder).size(), 1u) << c.name;
    }
}

// The whole file is read only after an unclean end. A process that ended without closing the
// storage leaves its write-ahead log behind, held by no one; a page overwritten meanwhile in the
// middle of the file (no page that opening reads otherwise) is found then, and the file set aside.
TEST(SqliteStorage, AfterAnUncleanEndAnOverwrittenPageIsFound) {
    TempHome home;
    const auto file = home.path() / "storage.sqlite3";
    {
        // Closed at the end of the block, so no connection is open at the fork. SQLite connections
        // must not be carried into a child process.
        auto storage = SqliteKeyValueStorage::open(file);
        for (int i = 0; i < 60; ++i) storage->setItem("key-" + std::to_string(i), std::string(2000, 'x'));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // release() keeps the destructor from closing the storage, and _exit ends the child without
    // running exit handlers or the rest of the tests a second time.
    if (child == 0) {
        // The storage is never closed, as after a crash.
        SqliteKeyValueStorage::open(file).release()->setItem("zz-last", "v");
        ::_exit(0);
    }
    int status = 0;
    // The child must be gone before the file is touched, so that no process holds the log any
    // more.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(std::filesystem::exists(file.string() + "-wal"));
    {
        // Opened for reading as well as writing, because writing alone would empty the file first.
        std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
        // Byte 40,960 is the start of the eleventh page if pages have SQLite's default size of
        // 4096. Exactly one such page is overwritten, so the length of the file gives nothing
        // away.
        bytes.seekp(10 * 4096);
        bytes << std::string(4096, '\x5a');
    }
    test::LogCapture capture;
    auto storage = SqliteKeyValueStorage::open(file);
    // The key was stored before, so its absence shows that a fresh storage was started.
    EXPECT_EQ(storage->getItem("key-1"), std::nullopt);
    EXPECT_EQ(keptAside(home.path()).size(), 1u);
    EXPECT_TRUE(capture.contains("[Storage] Der Speicher " + file.string() + " ist beschädigt", log::Level::Warning));
}

TEST(SqliteStorage, TheLogOfADamagedFileGoesAsideWithIt) {
    TempHome home;
    auto file = home.path() / "storage.sqlite3";
    // As long as one page but without SQLite's header, so it cannot be opened as a database.
    test::writeFile(file, std::string(4096, 'x'));
    test::writeFile(home.path() / "storage.sqlite3-wal", "altes Protokoll");
    test::writeFile(home.path() / "storage.sqlite3-shm", "alter Index");
    auto storage = SqliteKeyValueStorage::open(file);
    // Writes while the storage is open, so that the fresh file has its own log and index when they
    // are compared below.
    storage->setItem("k", "v");
    auto aside = keptAside(home.path());
    ASSERT_EQ(aside.size(), 1u);
    // The log keeps its suffix behind the new name, so SQLite would still find it next to its
    // database. Left at the old place, it would lie beside a file it does not belong to.
    EXPECT_EQ(test::readFile(aside[0].string() + "-wal"), "altes Protokoll");
    // The fresh file's own log and index replace the old ones.
    EXPECT_NE(test::readFile(home.path() / "storage.sqlite3-shm"), "alter Index");
    storage.reset();
    EXPECT_EQ(SqliteKeyValueStorage::open(file)->getItem("k"), "v");
}

TEST(SqliteStorage, ASoundFileIsNotSetAside) {
    TempHome home;
    auto file = home.path() / "storage.sqlite3";
    // A file that SQLite made but nothing wrote into yet, and one with values.
    runSql(file, "PRAGMA user_version = 0;");
    // The temporary storage is closed at the end of this statement, before the capture begins and
    // the file is opened again.
    SqliteKeyValueStorage::open(file)->setItem("k", "v");
    test::LogCapture capture;
    EXPECT_EQ(SqliteKeyValueStorage::open(file)->getItem("k"), "v");
    EXPECT_TRUE(keptAside(home.path()).empty());
    // A sound file must be opened without a single storage line in the log, not just without being
    // moved.
    EXPECT_FALSE(capture.contains("[Storage]"));
}

TEST(DurableFile, ReplacesWholeAndKeepsPermissions) {
    TempHome home;
    auto file = home.path() / "config.json";
    writeFileDurably(file, "alt");
    ::chmod(file.c_str(), 0600);
    // The second write has to carry over the 0600 set in between, not the permissions a new file
    // would get.
    writeFileDurably(file, "neu");
    EXPECT_EQ(test::readFile(file), "neu");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask takes away the bits for the file type and leaves only the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(home.path())) ++entries;
    EXPECT_EQ(entries, 4); // config.json and the three XDG folders
}

TEST(DurableFile, FailureSaysWhatInGermanAndKeepsTheSystemText) {
    TempHome home;
    const auto file = home.path() / "missing" / "file.json";
    // The parent folder is missing and is not created by the write; the message names the full
    // path instead.
    EXPECT_KORRIN_ERROR(writeFileDurably(file, "x"),
                        "Datei konnte nicht geschrieben werden: Datei oder Ordner nicht gefunden (" + file.string() + ")");
    std::filesystem::create_directory(home.path() / "data");
    try {
        // An existing folder as the target gets a text of its own. The system's wording is kept
        // apart in systemText and does not appear in the message.
        writeFileDurably(home.path() / "data", "x");
        ADD_FAILURE() << "writing over a folder must fail";
    } catch (const FileWriteError& e) {
        EXPECT_EQ(e.message(), "Datei konnte nicht geschrieben werden: der Pfad ist ein Ordner (" +
                                   (home.path() / "data").string() + ")");
        EXPECT_EQ(e.systemText(), "Is a directory");
    }
}

TEST(LogFile, WritesTaggedLinesAndRotates) {
    TempHome home;
    auto file = home.path() / "logs" / "korrin.log";
    // Starts a new file at about 200 bytes and keeps two older ones, which is why ".1" and ".2"
    // must exist and ".3" must not.
    log::setLogFile(file, 200, 2);
    // Keeps the twenty warnings off the terminal. The level is shared by the whole process, so it
    // is set back to Log below.
    log::setStderrLevel(log::Level::Error);
    // Each line takes at least 31 bytes even without its time stamp, so twenty make more than 600:
    // enough to fill the current file and both older ones.
    for (int i = 0; i < 20; ++i) log::warning("Orchestrator", "Zeile " + std::to_string(i));
    log::closeLogFile();
    log::setStderrLevel(log::Level::Log);
    auto current = test::readFile(file);
    EXPECT_NE(current.find("warning [Orchestrator] Zeile 19"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".1"));
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".2"));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".3"));
    // Allows more than the limit of 200, with room for one line that goes past it.
    EXPECT_LE(std::filesystem::file_size(file), 300u);
}

TEST(LogFile, SinksSeeTheTaggedLine) {
    test::LogCapture capture;
    log::info("KnowledgeStore", "geladen");
    // info arrives at the sinks under the level Log.
    EXPECT_TRUE(capture.contains("[KnowledgeStore] geladen", log::Level::Log));
}

} // namespace
} // namespace korrin
