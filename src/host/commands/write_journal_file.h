#pragma once
// The host command write_journal_file as the page reaches it over the bridge. The page names the
// path, so the command writes only Markdown notes below "sessions/" in the journal output folder of
// the current settings: a path that leaves it (through "..", or through a symbolic link inside it)
// is refused, and a page cannot write anywhere else in the user's home, even after it set the
// output folder to the home folder itself. The path is checked as the bytes the file system will
// get: a control character anywhere in it (a NUL would end the name early) is refused. The session
// run's own JournalWriter writes through journal::writeJournalFile directly, with the folder of its
// own settings snapshot.

#include <string_view>

namespace korrin::settings {
struct AppSettings;
}

namespace korrin::host {

// Writes the content to the path, creating the missing folders. Throws Error with the texts of
// journal::writeJournalFile, or "Datei schreiben fehlgeschlagen: {reason}" when the path is refused
// (for a control character "der Pfad enthält ein Steuerzeichen (U+XXXX)").
// Blocks on the disk; the bridge runs it off the engine thread with a copy of the settings.
void write_journal_file(const settings::AppSettings& current, std::string_view path, std::string_view content);

} // namespace korrin::host
