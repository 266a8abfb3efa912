#include "journal/journal_file.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korrin::journal {
namespace {

namespace fs = std::filesystem;

const std::string kFolderFailed = "Ordner anlegen fehlgeschlagen: ";
const std::string kFileFailed = "Datei schreiben fehlgeschlagen: ";

TEST(WriteJournalFile, CreatesTheMissingFoldersAndReplacesTheFile) {
    test::TempHome home;
    auto file = home.path() / "a" / "b" / "c" / "note.md";
    std::string content = "Zeile 1\n\xC3\xA4\0binary\r\n";
    content.push_back('\0');
    writeJournalFile(file, content);
    EXPECT_EQ(test::readFile(file), content);
    writeJournalFile(file, "short");
    EXPECT_EQ(test::readFile(file), "short");
    // Folders get 0777 before the umask, like any folder the user's programs make.
    struct stat folder {};
    ASSERT_EQ(::stat((home.path() / "a").c_str(), &folder), 0);
    auto mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(folder.st_mode & 0777, 0777u & ~mask);
    // Nothing but the note is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(WriteJournalFile, FailuresCarryTheOperatingSystemsText) {
    test::TempHome home;
    auto folder = home.path() / "existing";
    fs::create_directories(folder);
    EXPECT_KORRIN_ERROR(writeJournalFile(folder, "x"), kFileFailed + "Is a directory");

    auto file = home.path() / "plain";
    test::writeFile(file, "keep");
    EXPECT_KORRIN_ERROR(writeJournalFile(file / "sub" / "note.md", "x"), kFolderFailed + "Not a directory");
    EXPECT_EQ(test::readFile(file), "keep");

    EXPECT_KORRIN_ERROR(writeJournalFile(home.path() / std::string(300, 'n') / "note.md", "x"),
                        kFolderFailed + "File name too long");
    EXPECT_KORRIN_ERROR(writeJournalFile(home.path() / (std::string(300, 'n') + ".md"), "x"),
                        kFileFailed + "File name too long");
}

TEST(WriteJournalFile, ARelativePathIsTakenFromTheWorkingFolder) {
    test::TempHome home;
    auto previous = fs::current_path();
    fs::current_path(home.path());
    writeJournalFile("rel/note.md", "r");
    writeJournalFile("top.md", "t");
    fs::current_path(previous);
    EXPECT_EQ(test::readFile(home.path() / "rel" / "note.md"), "r");
    EXPECT_EQ(test::readFile(home.path() / "top.md"), "t");
}

} // namespace
} // namespace korrin::journal
