/*
 * Builds the German failure sentences. An errno value becomes a short phrase, and the message
 * functions put that phrase into a template together with the path or name concerned. Nothing is
 * thrown or logged here; callers decide where the text goes.
 */
#include "core/core_texts.h"

#include "core/text.h"

#include <cerrno>
#include <cstring>

namespace korrin {

const std::string_view kHomeUnsetMessage = "HOME ist nicht gesetzt: die Ordner des Benutzers sind nicht zu finden";
const std::string_view kKeyringLockedReason = "der Schlüsselbund ist gesperrt";
const std::string_view kNoDefaultKeyringReason = "es gibt keinen Standard-Schlüsselbund";

// The phrases are fragments without a capitalised sentence start or a full stop where grammar
// allows, because they stand after a colon or before a bracket in the templates below.
std::string systemErrorReason(int code) {
    switch (code) {
    case EACCES:
    case EPERM: return "keine Berechtigung";
    case ENOSPC: return "kein Speicherplatz mehr frei";
    case EROFS: return "das Dateisystem ist schreibgeschützt";
    case ENOENT: return "Datei oder Ordner nicht gefunden";
    case EISDIR: return "der Pfad ist ein Ordner";
    case EEXIST: return "der Pfad existiert bereits";
    case ENOTDIR: return "ein Teil des Pfads ist kein Ordner";
    case EDQUOT: return "das Speicherkontingent ist erschöpft";
    // The system's text follows the process's locale, so it need not be German. It is copied into
    // the returned string at once, since strerror may reuse its buffer.
    default: return std::strerror(code);
    }
}

std::string systemErrorReason(const std::error_code& code) {
    // Only these two categories carry errno numbers here. Another category's 2 could mean
    // anything, yet would read as ENOENT, "Datei oder Ordner nicht gefunden", so such codes keep
    // their own message.
    const bool errnoValue = code.category() == std::generic_category() || code.category() == std::system_category();
    return errnoValue ? systemErrorReason(code.value()) : code.message();
}

// Takes the number instead of reading errno, which later calls may change; the caller saves it
// right after the failure.
std::string fileWriteFailedMessage(int code, const std::filesystem::path& file) {
    return fillTemplate("Datei konnte nicht geschrieben werden: {reason} ({file})",
                        {{"{reason}", systemErrorReason(code)}, {"{file}", file.string()}});
}

std::string fileReadFailedMessage(int code, const std::filesystem::path& file) {
    return fillTemplate("Datei konnte nicht gelesen werden: {reason} ({file})",
                        {{"{reason}", systemErrorReason(code)}, {"{file}", file.string()}});
}

// Takes an error_code, as std::filesystem reports it, and so goes through the overload that checks
// the category.
std::string folderCreateFailedMessage(const std::error_code& code, const std::filesystem::path& folder) {
    return fillTemplate("Ordner konnte nicht angelegt werden: {reason} ({folder})",
                        {{"{reason}", systemErrorReason(code)}, {"{folder}", folder.string()}});
}

std::string folderLockedMessage(const std::filesystem::path& folder) {
    return fillTemplate("Ein anderer Prozess hält {folder} gesperrt; bitte gleich noch einmal versuchen.",
                        {{"{folder}", folder.string()}});
}

std::string lockFileFailedMessage(const std::filesystem::path& file, int code) {
    return fillTemplate("Die Sperrdatei {file} kann nicht benutzt werden: {reason}",
                        {{"{file}", file.string()}, {"{reason}", systemErrorReason(code)}});
}

std::string keyringFailedMessage(KeyringAction action, std::string_view name, std::string_view reason) {
    // The article belongs to the phrase so that it fits the sentence: Read with "anthropic" and
    // the locked reason gives "Schlüsselbund: das Lesen von „anthropic“ ist fehlgeschlagen: der
    // Schlüsselbund ist gesperrt". The last arm takes everything that is neither Read nor Store,
    // so a new action needs an arm of its own.
    std::string_view what = action == KeyringAction::Read    ? "das Lesen"
                            : action == KeyringAction::Store ? "das Speichern"
                                                             : "das Entfernen";
    return fillTemplate("Schlüsselbund: {action} von „{name}“ ist fehlgeschlagen: {reason}",
                        {{"{action}", what}, {"{name}", name}, {"{reason}", reason}});
}

// Meant for the {reason} of keyringFailedMessage; a limit of 3000 gives "von 3000 ms geantwortet".
std::string keyringNoAnswerReason(std::chrono::milliseconds limit) {
    return "der Secret Service hat nicht innerhalb von " + std::to_string(limit.count()) + " ms geantwortet";
}

} // namespace korrin
