/*
 * Checks that write_journal_file keeps every write below the configured output folder. Each test
 * gets its own home and vault path, writes through the function, then looks at both the error text
 * and the disk. Refusals are checked for side effects as well, since a refused path must leave no
 * folder or file behind. Links are judged by where they lead, and plain system failures must keep
 * their own wording.
 */
#include "host/commands/write_journal_file.h"

#include "settings/app_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::host {
namespace {

namespace fs = std::filesystem;

// German for "writing the file failed". Failures while creating folders carry a different prefix,
// so the prefix tells which step failed.
const std::string kFileFailed = "Datei schreiben fehlgeschlagen: ";

settings::AppSettings withOutputPath(const std::string& path) {
    settings::AppSettings config;
    config.outputPath = path;
    return config;
}

// Members initialise in declaration order: vault needs home, and config needs vault. The vault is
// only a path here; tests that need the folder beforehand create it.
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
    write_journal_file(withOutputPath(vault.string() + "/"), (vault / "a/../b.md").string(), "b");
    EXPECT_EQ(test::readFile(vault / "b.md"), "b");
    EXPECT_FALSE(fs::exists(vault / "a"));
}

TEST_F(ConfinedJournalWrite, RefusesPathsOutsideTheOutputFolder) {
    const std::string outside = kFileFailed + "the path is outside the journal output folder " + vault.string();
    struct Case {
        // The sibling case appends "-evil" to the string, so it shares the vault's leading
        // characters without being below it. A plain prefix comparison would let it through. In
        // "sessions/../../escape.md" the first ".." cancels sessions and the second leaves the
        // vault, giving escape.md in the home.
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

TEST_F(ConfinedJournalWrite, DoesNotFollowALinkOutOfTheFolder) {
    auto elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(vault);
    // The target comes first, then the link. The target exists but "sub" does not, so the refusal
    // has to come before missing folders are created, or "sub" would appear in elsewhere.
    fs::create_directory_symlink(elsewhere, vault / "link");
    EXPECT_KORRIN_ERROR(write_journal_file(config, (vault / "link" / "sub" / "x.md").string(), "x"),
                        kFileFailed + "a symbolic link in the path leads out of the journal output folder " +
                            vault.string());
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // A link that stays inside the folder is followed.
    fs::create_directories(vault / "real");
    fs::create_directory_symlink(vault / "real", vault / "inner");
    write_journal_file(config, (vault / "inner" / "y.md").string(), "y");
    EXPECT_EQ(test::readFile(vault / "real" / "y.md"), "y");

    // A note that is itself a link is replaced, not written through.
    auto target = home.path() / "target.txt";
    test::writeFile(target, "keep");
    fs::create_symlink(target, vault / "note.md");
    write_journal_file(config, (vault / "note.md").string(), "new");
    EXPECT_EQ(test::readFile(target), "keep");
    EXPECT_FALSE(fs::is_symlink(vault / "note.md"));
    EXPECT_EQ(test::readFile(vault / "note.md"), "new");
}

// Links are measured against the folder's real location, so a linked vault does not count as
// leading out of itself.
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
    // A regular file stands where a folder is needed, so creating "sessions/s" fails first and the
    // folder prefix appears.
    test::writeFile(vault / "sessions", "a file where a folder belongs");
    EXPECT_KORRIN_ERROR(write_journal_file(config, (vault / "sessions" / "s" / "x.md").string(), "x"),
                        std::string("Ordner anlegen fehlgeschlagen: ") + "Not a directory");
    // Here the parent exists and the target is a directory, so the failure moves on to the file
    // step.
    fs::create_directories(vault / "folder.md");
    EXPECT_KORRIN_ERROR(write_journal_file(config, (vault / "folder.md").string(), "x"),
                        kFileFailed + "Is a directory");
}

} // namespace
} // namespace korrin::host
