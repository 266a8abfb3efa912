#pragma once
// The one function that puts a journal note on disk. The in-process JournalWriter calls it with
// the paths it builds itself; the host command write_journal_file calls it after confining a
// page-supplied path to the output folder.

#include <filesystem>
#include <string_view>

namespace korrin::journal {

// Creates the missing parent folders (0777 before the umask) and replaces the file durably with
// the content, byte for byte. Throws Error "Ordner anlegen fehlgeschlagen: {reason}" when a
// folder cannot be created, "Datei schreiben fehlgeschlagen: {reason}" when the file cannot be
// written, the reason being the operating system's text.
void writeJournalFile(const std::filesystem::path& path, std::string_view content);

} // namespace korrin::journal
