/*
 * Checks where write_journal_file may write. A path must be free of control characters, lie below
 * the output folder of the settings and there below "sessions", end in ".md", and not leave the
 * folder through a symbolic link. Each refusal has its own message, which the tests compare in
 * full, and then they look at the disk, because a refused call must not leave even a new folder.
 * The vault folder does not exist when a test starts, so whatever is found in it was made by that
 * test.
 */
#include "host/commands/write_journal_file.h"

#include "settings/app_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::host {
namespace {

namespace fs = std::filesystem;

const std::string kFileFailed = "Datei schreiben fehlgeschlagen: ";

// Settings with nothing but the output folder set.
settings::AppSettings withOutputPath(const std::string& path) {
    settings::AppSettings config;
    config.outputPath = path;
    return config;
}

class ConfinedJournalWrite : public ::testing::Test {
protected:
    test::TempHome home;
    // Built from home, and config below from vault, so the three members must keep this order.
    fs::path vault = home.path() / "vault";
    settings::AppSettings config = withOutputPath(vault.string());
};

TEST_F(ConfinedJournalWrite, WritesBelowTheOutputFolder) {
    // None of these folders exists yet: the write creates the whole chain.
    write_journal_file(config, (vault / "sessions/s/cycle_1/round_01_devil.md").string(), "note");
    EXPECT_EQ(test::readFile(vault / "sessions/s/cycle_1/round_01_devil.md"), "note");
    // ".." that stays inside is fine, and so is a trailing separator on the folder.
    write_journal_file(withOutputPath(vault.string() + "/"), (vault / "sessions/a/../b.md").string(), "b");
    EXPECT_EQ(test::readFile(vault / "sessions/b.md"), "b");
    // The ".." is resolved in the text of the path, so "sessions/a/../b.md" becomes
    // "sessions/b.md" and the folder "a" is never needed or created.
    EXPECT_FALSE(fs::exists(vault / "sessions/a"));
}

TEST_F(ConfinedJournalWrite, RefusesPathsOutsideTheOutputFolder) {
    const std::string outside = kFileFailed + "the path is outside the journal output folder " + vault.string();
    struct Case {
        const char* name;
        std::string path;
    };
    // The sibling "vault-evil" begins with the same characters as the output folder, so comparing
    // plain string beginnings would let it through. In "sessions/../../escape.md" the first ".."
    // leads back to the vault and the second to the home folder. The output folder itself is no
    // place for a note either, with or without a separator.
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
    // The place is checked before the extension: "x.md" beside the notes gets the message about
    // the folder although its ending is right. Below "sessions" only the ending is left to refuse,
    // and a ".bashrc" there has none that counts.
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
    // Must stand before the valid write below, which creates this folder.
    EXPECT_FALSE(fs::exists(home.path() / "sessions"));

    write_journal_file(atHome, (home.path() / "sessions" / "s" / "x.md").string(), "note");
    EXPECT_EQ(test::readFile(home.path() / "sessions" / "s" / "x.md"), "note");
}

TEST_F(ConfinedJournalWrite, DoesNotFollowALinkOutOfTheFolder) {
    auto elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(vault / "sessions");
    // By its text the path through "link" lies below "sessions", so only following the link on
    // disk shows where it leads.
    fs::create_directory_symlink(elsewhere, vault / "sessions" / "link");
    EXPECT_KORRIN_ERROR(write_journal_file(config, (vault / "sessions" / "link" / "sub" / "x.md").string(), "x"),
                        kFileFailed + "a symbolic link in the path leads out of the journal output folder " +
                            vault.string());
    // "sub" did not exist, so an empty folder shows that the check comes before the missing
    // folders are created, not just before the file is written.
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // A link that stays inside the folder is followed.
    fs::create_directories(vault / "sessions" / "real");
    fs::create_directory_symlink(vault / "sessions" / "real", vault / "sessions" / "inner");
    // "inner" leads to "real", which also lies in the vault, so the note ends up there.
    write_journal_file(config, (vault / "sessions" / "inner" / "y.md").string(), "y");
    EXPECT_EQ(test::readFile(vault / "sessions" / "real" / "y.md"), "y");

    // A note that is itself a link is replaced, not written through.
    auto target = home.path() / "target.txt";
    test::writeFile(target, "keep");
    // Here the link is the last part of the path and points outside the output folder. Writing
    // through it would overwrite "target.txt"; instead the name itself gets a new regular file, so
    // the call succeeds and the target keeps its text.
    fs::create_symlink(target, vault / "sessions" / "note.md");
    write_journal_file(config, (vault / "sessions" / "note.md").string(), "new");
    EXPECT_EQ(test::readFile(target), "keep");
    EXPECT_FALSE(fs::is_symlink(vault / "sessions" / "note.md"));
    EXPECT_EQ(test::readFile(vault / "sessions" / "note.md"), "new");
}

TEST_F(ConfinedJournalWrite, TheOutputFolderMayItselfBeALink) {
    auto real = home.path() / "Dropbox" / "Vault";
    fs::create_directories(real);
    // A link at the output folder itself does not count as leading out of it. The notes land in
    // the folder it points to, and the setting keeps the path by which the user knows it.
    fs::create_directory_symlink(real, vault);
    write_journal_file(config, (vault / "sessions" / "x.md").string(), "x");
    EXPECT_EQ(test::readFile(real / "sessions" / "x.md"), "x");
}

// The path is checked as the bytes the file system gets: a NUL would end the name early, so
// "evil.sh\0.md" would write "evil.sh".
TEST_F(ConfinedJournalWrite, RefusesAControlCharacterAnywhereInThePath) {
    // The message names the character by its code point, which each case gives as codePoint. The
    // closing bracket is added in the loop.
    const std::string refused = kFileFailed + "der Pfad enthält ein Steuerzeichen (";
    const std::string sessions = (vault / "sessions").string();
    struct Case {
        const char* name;
        std::string path;
        const char* codePoint;
    };
    // The NUL is added as std::string(1, '\0') because a literal converted to a string would end
    // at it. The C1 controls U+0080 to U+009F are two bytes in UTF-8, C2 80 to C2 9F. The literal
    // with 9b is split since the digits 31 would otherwise belong to the hex escape. In the last
    // case the path without its ".." part would be clean, so the check has to come before that
    // part is resolved.
    const std::vector<Case> cases = {
        {"NUL before the extension", sessions + "/evil.sh" + std::string(1, '\0') + ".md", "U+0000"},
        {"NUL in a folder name", sessions + "/s" + std::string(1, '\0') + "x/note.md", "U+0000"},
        {"NUL at the end", sessions + "/note.md" + std::string(1, '\0'), "U+0000"},
        {"a line feed", sessions + "/a\nb.md", "U+000A"},
        {"a carriage return", sessions + "/a\rb.md", "U+000D"},
        {"a tab", sessions + "/a\tb.md", "U+0009"},
        {"an escape", sessions + "/\x1b[31mred.md", "U+001B"},
        {"the last C0 control", sessions + "/a\x1f.md", "U+001F"},
        {"DEL", sessions + "/a\x7f.md", "U+007F"},
        {"the first C1 control", sessions + "/a\xc2\x80.md", "U+0080"},
        {"the C1 control sequence introducer", sessions + "/a\xc2\x9b" "31m.md", "U+009B"},
        {"the last C1 control", sessions + "/a\xc2\x9f.md", "U+009F"},
        {"a control in a part that \"..\" removes", sessions + "/x\x01/../y.md", "U+0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_KORRIN_ERROR(write_journal_file(config, c.path, "x"), refused + c.codePoint + ")");
    }
    // Nothing was written, not even a folder.
    EXPECT_FALSE(fs::exists(vault));

    // Characters next to the controls are names like any other.
    for (const std::string name : {"a b.md", "a~.md", "\xc2\xa0nbsp.md", "\xc3\xa4rger.md", "\xe2\x80\xa8line.md"}) {
        // Each name sits close to a refused range: a space follows U+001F, "~" precedes DEL and
        // U+00A0 follows U+009F. The last two hold bytes from 80 to BF inside longer characters,
        // as E2 80 A8 does, so looking for single bytes in the C1 range would wrongly refuse them.
        write_journal_file(config, sessions + "/" + name, name);
        EXPECT_EQ(test::readFile(vault / "sessions" / name), name);
    }
}

TEST_F(ConfinedJournalWrite, WithoutAnOutputFolderNothingIsWritten) {
    // With no folder set there is nothing to confine the path to, so the call is refused and does
    // not fall back to the path as given.
    EXPECT_KORRIN_ERROR(write_journal_file(settings::AppSettings{}, (vault / "x.md").string(), "x"),
                        kFileFailed + "no journal output folder is set in the settings");
    EXPECT_KORRIN_ERROR(write_journal_file(config, "", "x"), kFileFailed + "the path is empty");
}

TEST_F(ConfinedJournalWrite, AReadOnlyPlaceStillFailsWithTheHostsText) {
    // A plain file named "sessions" passes the checks of the path, and the failure comes only when
    // the folder "s" is to be created below it.
    test::writeFile(vault / "sessions", "a file where a folder belongs");
    EXPECT_KORRIN_ERROR(write_journal_file(config, (vault / "sessions" / "s" / "x.md").string(), "x"),
                        std::string("Ordner anlegen fehlgeschlagen: ") + "Not a directory");
    // The file has to go first, or the folders for the second half could not be created.
    fs::remove(vault / "sessions");
    // A directory may end in ".md" too. The path is then acceptable in every respect, and the
    // write itself fails with the system's reason.
    fs::create_directories(vault / "sessions" / "folder.md");
    EXPECT_KORRIN_ERROR(write_journal_file(config, (vault / "sessions" / "folder.md").string(), "x"),
                        kFileFailed + "Is a directory");
}

} // namespace
} // namespace korrin::host
