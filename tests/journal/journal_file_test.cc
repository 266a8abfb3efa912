/*
 * Covers how notes get onto the disk: writing a file with its folders, claiming a folder for a
 * session and clearing temporary files that interrupted writes left. Each test works in a
 * temporary home and checks the file system itself, including that nothing else in the folder was
 * made or changed. The three parts belong together: a session first claims its folder, notes are
 * then written through temporary files beside them, and a sweep of the session folder later
 * removes old ones. writeJournalFile reports failures as errors, whereas claimSessionFolder
 * returns a path even when it could not make the folder.
 */
#include "journal/journal_file.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sys/stat.h>

namespace korrin::journal {
namespace {

namespace fs = std::filesystem;

// The two prefixes tell which step failed, making the folders or writing the file; the operating
// system's text follows. The tests need both, since one system text such as "File name too long"
// can come from either step.
const std::string kFolderFailed = "Ordner anlegen fehlgeschlagen: ";
const std::string kFileFailed = "Datei schreiben fehlgeschlagen: ";

TEST(WriteJournalFile, CreatesTheMissingFoldersAndReplacesTheFile) {
    test::TempHome home;
    auto file = home.path() / "a" / "b" / "c" / "note.md";
    std::string content = "Zeile 1\n\xC3\xA4\0binary\r\n";
    // The NUL counts in the string's size. A writer that took the content as a C string would drop
    // it.
    content.push_back('\0');
    writeJournalFile(file, content);
    EXPECT_EQ(test::readFile(file), content);
    // A second, shorter write has to replace the whole content and not just its first bytes.
    writeJournalFile(file, "short");
    EXPECT_EQ(test::readFile(file), "short");
    // Folders get 0777 before the umask, like any folder the user's programs make.
    struct stat folder {};
    ASSERT_EQ(::stat((home.path() / "a").c_str(), &folder), 0);
    // The umask can be read only by setting it, so it is set to 0 here and put back by the next
    // line. Nothing that creates files may come between the two.
    auto mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022, for example, the folder has to end up with 0755.
    EXPECT_EQ(folder.st_mode & 0777, 0777u & ~mask);
    // Nothing but the note is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(WriteJournalFile, FailuresCarryTheOperatingSystemsText) {
    test::TempHome home;
    auto folder = home.path() / "existing";
    fs::create_directories(folder);
    // The parent exists here, so the folder step passes and the write itself fails on the folder
    // that stands at the note's path.
    EXPECT_KORRIN_ERROR(writeJournalFile(folder, "x"), kFileFailed + "Is a directory");

    auto file = home.path() / "plain";
    test::writeFile(file, "keep");
    // A plain file stands where a parent folder is needed, so the failure belongs to the folder
    // step, and that file must come through unchanged.
    EXPECT_KORRIN_ERROR(writeJournalFile(file / "sub" / "note.md", "x"), kFolderFailed + "Not a directory");
    EXPECT_EQ(test::readFile(file), "keep");

    // 300 characters exceed the usual limit of 255 bytes for one name on Linux. The same name is
    // tried as a folder here and as the file below, so just the prefix differs.
    EXPECT_KORRIN_ERROR(writeJournalFile(home.path() / std::string(300, 'n') / "note.md", "x"),
                        kFolderFailed + "File name too long");
    EXPECT_KORRIN_ERROR(writeJournalFile(home.path() / (std::string(300, 'n') + ".md"), "x"),
                        kFileFailed + "File name too long");
}

TEST(WriteJournalFile, ARelativePathIsTakenFromTheWorkingFolder) {
    test::TempHome home;
    // The working folder belongs to the whole process, so it is put back before the checks run and
    // before the temporary home goes away.
    auto previous = fs::current_path();
    fs::current_path(home.path());
    writeJournalFile("rel/note.md", "r");
    writeJournalFile("top.md", "t");
    fs::current_path(previous);
    EXPECT_EQ(test::readFile(home.path() / "rel" / "note.md"), "r");
    EXPECT_EQ(test::readFile(home.path() / "top.md"), "t");
}

TEST(WriteJournalFile, APathWithANulIsRefusedBeforeTheFileSystemSeesIt) {
    test::TempHome home;
    // The file system would see "evil.sh" only.
    auto path = (home.path() / "sessions").string() + "/evil.sh" + std::string(1, '\0') + ".md";
    EXPECT_KORRIN_ERROR(writeJournalFile(path, "x"), kFileFailed + "der Pfad enthält ein Steuerzeichen (U+0000)");
    // Even the parent folder is absent, so the check comes before the first step that touches the
    // disk.
    EXPECT_FALSE(fs::exists(home.path() / "sessions"));
}

// The names in a folder.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
    return names;
}

TEST(ClaimSessionFolder, KeepsTheNameWhenItIsFreeElseTakesTheFirstFreeNumber) {
    const std::string base = "2025-03-14_0805_frage";
    struct Case {
        const char* name;
        std::vector<std::string> folders; // there before the claim
        std::vector<std::string> files;
        std::string taken;
    };
    // Numbering starts at (2) and takes the lowest gap, even below a number that is taken. A plain
    // file blocks a name just as a folder does, and a name counts as taken only when it is equal:
    // "frage" next to "fragex" stays free.
    const std::vector<Case> cases = {
        {"a free name", {}, {}, base},
        {"a taken name", {base}, {}, base + " (2)"},
        {"two taken names", {base, base + " (2)"}, {}, base + " (3)"},
        {"the first free number, below a taken one", {base, base + " (3)"}, {}, base + " (2)"},
        {"a file holds the name", {}, {base}, base + " (2)"},
        {"only a numbered name is taken", {base + " (2)"}, {}, base},
        {"a name that merely starts the same", {base + "x"}, {}, base},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        auto sessions = home.path() / "out" / "sessions";
        fs::create_directories(sessions);
        for (const auto& folder : c.folders) fs::create_directory(sessions / folder);
        for (const auto& file : c.files) test::writeFile(sessions / file, "keep");
        // The names are noted before the claim so that the listing afterwards can be compared with
        // this set plus the one new name.
        auto before = namesIn(sessions);

        EXPECT_EQ(claimSessionFolder((sessions / base).string()), (sessions / c.taken).string());
        EXPECT_TRUE(fs::is_directory(sessions / c.taken));
        EXPECT_TRUE(fs::is_empty(sessions / c.taken));
        auto after = namesIn(sessions);
        before.insert(c.taken);
        EXPECT_EQ(after, before); // nothing else was made or removed
        for (const auto& file : c.files) EXPECT_EQ(test::readFile(sessions / file), "keep");
    }
}

TEST(ClaimSessionFolder, CreatesTheParentsAndClaimsEachFolderOnce) {
    test::TempHome home;
    auto wanted = (home.path() / "a" / "b" / "sessions" / "s").string();
    EXPECT_EQ(claimSessionFolder(wanted), wanted);
    // The folder on disk is the claim, so asking again for the same path gives the next number
    // although nothing was written into the first folder.
    EXPECT_EQ(claimSessionFolder(wanted), wanted + " (2)");
    EXPECT_EQ(claimSessionFolder(wanted), wanted + " (3)");
    EXPECT_EQ(namesIn(home.path() / "a" / "b" / "sessions"), (std::set<std::string>{"s", "s (2)", "s (3)"}));
}

// A claim that fails gives back the wanted path without a number and without an error, so the
// returned path is no proof that the folder exists.
TEST(ClaimSessionFolder, AFolderThatCannotBeMadeIsReturnedUnclaimed) {
    test::TempHome home;
    test::writeFile(home.path() / "blocked", "a file");
    auto wanted = (home.path() / "blocked" / "sessions" / "s").string();
    EXPECT_EQ(claimSessionFolder(wanted), wanted);
    EXPECT_EQ(test::readFile(home.path() / "blocked"), "a file");

    // The parents exist, but the session folder itself cannot be made.
    auto sessions = home.path() / "out" / "sessions";
    fs::create_directories(sessions);
    // A number would make this name even longer, so trying further ones cannot help; the claim has
    // to give up and leave the parent empty.
    auto tooLong = (sessions / std::string(300, 'n')).string();
    EXPECT_EQ(claimSessionFolder(tooLong), tooLong);
    EXPECT_TRUE(fs::is_empty(sessions));
}

// A temporary file of writeJournalFile, last changed `age` ago.
void leaveTemporaryFile(const fs::path& path, std::chrono::seconds age) {
    test::writeFile(path, "half a note");
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(RemoveLeftTemporaryFiles, RemovesOnlyTheOldTemporaryFilesOfNoteWrites) {
    test::TempHome home;
    test::LogCapture log;
    auto session = home.path() / "sessions" / "s (2)";
    fs::create_directories(session / "cycle_1");
    // Five seconds past the age limit: old enough to be removed, and near enough to the limit to
    // notice if it were raised.
    const auto old = kLeftTemporaryFileAge + std::chrono::seconds(5);
    // The pattern is a dot, the note's name, a dot, eight hexadecimal digits in either case and
    // ".tmp". The sweep also goes into the cycle folders, as the second file shows.
    leaveTemporaryFile(session / ".00_problem.md.0a1b2c3d.tmp", old);
    leaveTemporaryFile(session / "cycle_1" / ".round_01_devil.md.DEADBEEF.tmp", std::chrono::hours(48));
    // Kept: a write that may still be going, names of another pattern, and notes.
    const std::vector<std::pair<fs::path, std::chrono::seconds>> kept = {
        {session / ".finale_loesung.md.12345678.tmp", std::chrono::seconds(0)},
        {session / "cycle_1" / ".note.md.1234567.tmp", old},   // seven digits
        {session / "cycle_1" / ".note.md.1234567g.tmp", old},  // not hexadecimal
        {session / "cycle_1" / "note.md.12345678.tmp", old},   // no leading dot
        {session / ".note.md.12345678.tmp.md", old},           // another ending
        {session / ".12345678.tmp", old},                      // no name before the digits
        {session / "00_problem.md", old},
        {session / "cycle_1" / "round_01_devil.md", old},
    };
    for (const auto& [path, age] : kept) leaveTemporaryFile(path, age);
    // A link with the name of a temporary file is neither followed nor removed.
    auto outside = home.path() / "outside.md";
    test::writeFile(outside, "keep");
    fs::create_symlink(outside, session / ".link.md.abcdef01.tmp");

    auto removed = removeLeftTemporaryFiles(session);

    // The sweep returns paths relative to the session folder. They are compared as a set, because
    // a directory listing promises no order.
    EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
              (std::set<std::string>{".00_problem.md.0a1b2c3d.tmp", "cycle_1/.round_01_devil.md.DEADBEEF.tmp"}));
    EXPECT_FALSE(fs::exists(session / ".00_problem.md.0a1b2c3d.tmp"));
    EXPECT_FALSE(fs::exists(session / "cycle_1" / ".round_01_devil.md.DEADBEEF.tmp"));
    for (const auto& [path, age] : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_symlink(session / ".link.md.abcdef01.tmp"));
    EXPECT_EQ(test::readFile(outside), "keep");
    auto warnings = log.lines(log::Level::Warning);
    // One warning covers the whole sweep with its count, not one for each file.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("[Journal] removed 2 temporary files in " + session.string() +
                                        " that an interrupted write left: "))
        << warnings[0];

    // A second sweep finds nothing and says nothing; a folder that is not there neither.
    EXPECT_TRUE(removeLeftTemporaryFiles(session).empty());
    // A missing folder counts as nothing to remove and is no error.
    EXPECT_TRUE(removeLeftTemporaryFiles(home.path() / "missing").empty());
    EXPECT_EQ(log.lines(log::Level::Warning).size(), 1u);
}

} // namespace
} // namespace korrin::journal
