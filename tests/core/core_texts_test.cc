#include "core/core_texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace korrin {
namespace {

TEST(SystemErrorReason, NamesTheCommonFailuresInGerman) {
    const struct {
        int code;
        const char* reason;
    } cases[] = {
        {EACCES, "keine Berechtigung"},
        {EPERM, "keine Berechtigung"},
        {ENOSPC, "kein Speicherplatz mehr frei"},
        {EROFS, "das Dateisystem ist schreibgeschützt"},
        {ENOENT, "Datei oder Ordner nicht gefunden"},
        {EISDIR, "der Pfad ist ein Ordner"},
        {EEXIST, "der Pfad existiert bereits"},
        {ENOTDIR, "ein Teil des Pfads ist kein Ordner"},
        {EDQUOT, "das Speicherkontingent ist erschöpft"},
        // Without a phrase of its own the system's text stays, so no reason is lost.
        {EMFILE, std::strerror(EMFILE)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(systemErrorReason(c.code), c.reason) << c.code;
        EXPECT_EQ(systemErrorReason(std::error_code(c.code, std::generic_category())), c.reason) << c.code;
    }
}

TEST(FileWriteFailedMessage, SaysWhatWhyAndWhere) {
    EXPECT_EQ(fileWriteFailedMessage(EACCES, "/srv/notizen/zusammenfassung.md"),
              "Datei konnte nicht geschrieben werden: keine Berechtigung (/srv/notizen/zusammenfassung.md)");
    EXPECT_EQ(folderLockedMessage("/home/a/.local/share/korrin/knowledge"),
              "Ein anderer Prozess hält /home/a/.local/share/korrin/knowledge gesperrt; bitte gleich noch einmal "
              "versuchen.");
}

} // namespace
} // namespace korrin
