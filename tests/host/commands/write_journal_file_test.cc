#include "host/commands/write_journal_file.h"

#include "settings/app_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::host {
namespace {

namespace fs = std::filesystem;

const std::string kFileFailed = "Datei schreiben fehlgeschlagen: ";

settings::AppSettings withOutputPath(const std::string& path) {
    settings::AppSettings config;
    config.outputPath = path;
    return config;
}

class ConfinedJournalWrite : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path vault = home.path() / "vault";
    settings::AppSettings config = withOutputPath(vault.string());
};

TEST_F(ConfinedJournalWrite, WritesBelowTheOutputFolder) {
    write_journal_file(config, (vault / "sessions/s/cycle_1/round_01_devil.md").string(), "note");
    EXPECT_EQ(test::readFile(vault / "sessions/s/cycle_1/round_01_devil.md"), "note");
    // ".." that stays inside is fine, and so is a trailing separator on the folder.
    write_journal_file(withOutputPath(vault.string() + "/"), (vault / "sessions/a/../b.md").string(), "b");
    EXPECT_EQ(test::readFile(vault / "sessions/b.md"), "b");
    EXPECT_FALSE(fs::exists(vault / "sessions/a"));
}

TEST_F(ConfinedJournalWrite, RefusesPathsOutsideTheOutputFolder) {
    const std::string outside = kFileFailed + "the path is outside the journal output folder " + vault.string();
    struct Case {
        const char* name;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"the user's home", (home.path() / ".bashrc").string()},
        {"up and out", (vault / "sessions/../../escape.md").string()},
        {"a sibling with the same start", vault.string() + "-evil/x.md"},
        {"the folder itself", vault.string()},
        {"the folder with a separator", vault.string() + "/"},
        {"a relative path", "notes/x.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_KORRIN_ERROR(write_journal_file(config, c.path, "x"), outside);
    }
    EXPECT_FALSE(fs::exists(home.path() / ".bashrc"));
    EXPECT_FALSE(fs::exists(home.path() / "escape.md"));
    EXPECT_FALSE(fs::exists(vault.string() + "-evil"));
}

// The page only writes session notes, so a page that set the output folder to the home folder
// still reaches nothing but Markdown files below "sessions/".
TEST_F(ConfinedJournalWrite, WritesOnlyMarkdownNotesBelowTheSessionsFolder) {
    const std::string notesOnly = kFileFailed + "the path is outside the session notes folder " +
                                  (home.path() / "sessions").string();
    const std::string markdownOnly = kFileFailed + "only Markdown notes (\".md\") may be written";
    auto atHome = withOutputPath(home.path().string());
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a file beside the notes", (home.path() / ".bashrc").string(), notesOnly},
        {"a Markdown file beside the notes", (home.path() / "x.md").string(), notesOnly},
        {"the notes folder itself", (home.path() / "sessions").string(), notesOnly},
        {"a sibling folder", (home.path() / "sessions-x" / "y.md").string(), notesOnly},
        {"no extension", (home.path() / "sessions" / "s" / "x").string(), markdownOnly},
        {"another extension", (home.path() / "sessions" / "s" / ".bashrc").string(), markdownOnly},
        {"a shell script", (home.path() / "sessions" / "run.sh").string(), markdownOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_KORRIN_ERROR(write_journal_file(atHome, c.path, "x"), c.error);
    }
    EXPECT_FALSE(fs::exists(home.path() / ".bashrc"));
    EXPECT_FALSE(fs::exists(home.path() / "sessions"));

    write_journal_file(atHome, (home.path() / "sessions" / "s" / "x.md").string(), "note");
    EXPECT_EQ(test::readFile(home.path() / "sessions" / "s" / "x.md"), "note");
}

TEST_F(ConfinedJournalWrite, DoesNotFollowALinkOutOfTheFolder) {
    auto elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(vault / "sessions");
    fs::create_directory_symlink(elsewhere, vault / "sessions" / "link");
    EXPECT_KORRIN_ERROR(write_journal_file(config, (vault / "sessions" / "link" / "sub" / "x.md").string(), "x"),
                        kFileFailed + "a symbolic link in the path leads out of the journal output folder " +
                            vault.string());
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // A link that stays inside the folder is followed.
    fs::create_directories(vault / "sessions" / "real");
    fs::create_directory_symlink(vault / "sessions" / "real", vault / "sessions" / "inner");
    write_journal_file(config, (vault / "sessions" / "inner" / "y.md").string(), "y");
    EXPECT_EQ(test::readFile(vault / "sessions" / "real" / "y.md"), "y");

    // A note that is itself a link is replaced, not written through.
    auto target = home.path() / "target.txt";
    test::writeFile(target, "keep");
    fs::create_symlink(target, vault / "sessions" / "note.md");
    write_journal_file(config, (vault / "sessions" / "note.md").string(), "new");
    EXPECT_EQ(test::readFile(target), "keep");
    EXPECT_FALSE(fs::is_symlink(vault / "sessions" / "note.md"));
    EXPECT_EQ(test::readFile(vault / "sessions" / "note.md"), "new");
}

TEST_F(ConfinedJournalWrite, TheOutputFolderMayItselfBeALink) {
    auto real = home.path() / "Dropbox" / "Vault";
    fs::create_directories(real);
    fs::create_directory_symlink(real, vault);
    write_journal_file(config, (vault / "sessions" / "x.md").string(), "x");
    EXPECT_EQ(test::readFile(real / "sessions" / "x.md"), "x");
}

TEST_F(ConfinedJournalWrite, WithoutAnOutputFolderNothingIsWritten) {
    EXPECT_KORRIN_ERROR(write_journal_file(settings::AppSettings{}, (vault / "x.md").string(), "x"),
                        kFileFailed + "no journal output folder is set in the settings");
    EXPECT_KORRIN_ERROR(write_journal_file(config, "", "x"), kFileFailed + "the path is empty");
}

TEST_F(ConfinedJournalWrite, AReadOnlyPlaceStillFailsWithTheHostsText) {
    test::writeFile(vault / "sessions", "a file where a folder belongs");
    EXPECT_KORRIN_ERROR(write_journal_file(config, (vault / "sessions" / "s" / "x.md").string(), "x"),
                        std::string("Ordner anlegen fehlgeschlagen: ") + "Not a directory");
    fs::remove(vault / "sessions");
    fs::create_directories(vault / "sessions" / "folder.md");
    EXPECT_KORRIN_ERROR(write_journal_file(config, (vault / "sessions" / "folder.md").string(), "x"),
                        kFileFailed + "Is a directory");
}

} // namespace
} // namespace korrin::host
