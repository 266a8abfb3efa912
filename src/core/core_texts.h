#pragma once
// The runtime's own failure texts that reach a user (a dialog, the page, a terminal command):
// a system call's reason in German, a file that cannot be written, a folder held by another
// process, the keyring. One table, so that every layer above says the same thing the same way;
// log lines stay in English and are not kept here.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korrin {

// What a value must be, as a refusal names it: "\"scoreThreshold\" muss eine ganze Zahl sein".
inline constexpr std::string_view kKindText = "ein Text";
inline constexpr std::string_view kKindNumber = "eine Zahl";
inline constexpr std::string_view kKindInteger = "eine ganze Zahl";
inline constexpr std::string_view kKindBoolean = "true oder false";
inline constexpr std::string_view kKindObject = "ein Objekt";
inline constexpr std::string_view kKindArray = "eine Liste";
inline constexpr std::string_view kKindValue = "ein Wert";

// The German reason of an errno value ("keine Berechtigung"). A value without a phrase of its own
// here gives the system's text, so that no reason is lost.
std::string systemErrorReason(int code);
// The same for an error code of the standard library (std::filesystem, for one).
std::string systemErrorReason(const std::error_code& code);

// "Datei konnte nicht geschrieben werden: {reason} ({file})"
std::string fileWriteFailedMessage(int code, const std::filesystem::path& file);
// "Datei konnte nicht gelesen werden: {reason} ({file})"
std::string fileReadFailedMessage(int code, const std::filesystem::path& file);
// "Ordner konnte nicht angelegt werden: {reason} ({folder})"
std::string folderCreateFailedMessage(const std::error_code& code, const std::filesystem::path& folder);

// "Ein anderer Prozess hält {folder} gesperrt; bitte gleich noch einmal versuchen."
std::string folderLockedMessage(const std::filesystem::path& folder);
// "Die Sperrdatei {file} kann nicht benutzt werden: {reason}"
std::string lockFileFailedMessage(const std::filesystem::path& file, int code);

// "HOME ist nicht gesetzt: die Ordner des Benutzers sind nicht zu finden"
extern const std::string_view kHomeUnsetMessage;

// What the keyring was asked to do, for its failure texts.
enum class KeyringAction { Read, Store, Remove };
// "Schlüsselbund: {action} von „{name}“ ist fehlgeschlagen: {reason}"
std::string keyringFailedMessage(KeyringAction action, std::string_view name, std::string_view reason);
// The reasons of the keyring's own refusals.
extern const std::string_view kKeyringLockedReason;
extern const std::string_view kNoDefaultKeyringReason;
// "der Secret Service hat nicht innerhalb von {limit} ms geantwortet"
std::string keyringNoAnswerReason(std::chrono::milliseconds limit);

} // namespace korrin
