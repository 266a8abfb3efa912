#pragma once
// The journal's own disk operations: the one function that puts a note on disk, the claim of a
// session's folder and the sweep of what killed writes left in it. The in-process JournalWriter
// calls them with the paths it builds itself; the host command write_journal_file calls
// writeJournalFile after confining a page-supplied path to the output folder.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::journal {

// Creates the missing parent folders (0777 before the umask) and replaces the file durably with
// the content, byte for byte. Throws Error "Ordner anlegen fehlgeschlagen: {reason}" when a
// folder cannot be created, "Datei schreiben fehlgeschlagen: {reason}" when the file cannot be
// written, the reason being the operating system's text. A path with a NUL byte is refused with
// "Datei schreiben fehlgeschlagen: der Pfad enthält ein Steuerzeichen (U+0000)": the operating
// system would see only the part before it and write another file.
void writeJournalFile(const std::filesystem::path& path, std::string_view content);

// Takes the session folder for one session and returns the folder taken: `wanted` when it is free,
// else the first free "{wanted} (2)", "{wanted} (3)", … Creating the folder is the claim (one
// mkdir that fails when the name exists; the parents are created first as needed), so sessions
// started in the same minute, in this process or in others, never share a folder. When a folder
// cannot be created for another reason, the name tried is returned unclaimed: the notes then fail
// one by one with the operating system's text, as every failed note does.
std::string claimSessionFolder(const std::string& wanted);

// How old a temporary file of writeJournalFile must be before a sweep takes it for the leftover of
// a killed write rather than a write still going.
inline constexpr std::chrono::seconds kLeftTemporaryFileAge{30};

// Removes the temporary files that killed note writes left anywhere in the session folder (the
// names writeFileDurably gives them, last changed at least kLeftTemporaryFileAge ago; symbolic
// links are neither followed nor removed) and logs one warning naming them. Returns their paths
// relative to the folder. A folder that does not exist has nothing to sweep.
std::vector<std::string> removeLeftTemporaryFiles(const std::filesystem::path& sessionFolder);

} // namespace korrin::journal
