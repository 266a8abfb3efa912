/*
 * Puts journal notes on disk, reserves a folder for a session and clears old temporary files out
 * of it. A note's parent folders are made first, then the durable writer takes the content; the
 * sweep recognises that writer's temporary files by name. Failures are handled differently: a
 * failed note throws, a claim still returns a name, and the sweep logs a file it cannot remove and
 * goes on.
 */
#include "journal/journal_file.h"

#include "core/durable_file.h"
#include "core/error.h"
#include "core/log.h"
#include "journal/journal_notes.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace korrin::journal {

namespace fs = std::filesystem;

void writeJournalFile(const fs::path& path, std::string_view content) {
    // Checked before any folder is created, so a refused path leaves nothing behind.
    if (path.native().find('\0') != std::string::npos)
        throw Error("Datei schreiben fehlgeschlagen: der Pfad enthält ein Steuerzeichen (U+0000)");
    auto parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) throw Error(std::string("Ordner anlegen fehlgeschlagen: ") + error.message());
    }
    try {
        writeFileDurably(path, content);
    } catch (const FileWriteError& e) {
        // This text puts the operating system's own description after its prefix.
        throw Error(std::string("Datei schreiben fehlgeschlagen: ") + e.systemText());
    }
}

std::string claimSessionFolder(const std::string& wanted) {
    auto parent = fs::path(wanted).parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return wanted;
    }
    // Every name that exists is passed over, whatever it is (a folder, a file, a dangling link):
    // the number of names in a folder is finite, so the loop ends at a free one or another error.
    for (int number = 1;; ++number) {
        std::string candidate = number == 1 ? wanted : numberedSessionFolder(wanted, number);
        // mkdir tests and creates in one step; a separate check would let two sessions find the
        // same name free. With "X" and "X (2)" present, the third round creates "X (3)".
        if (::mkdir(candidate.c_str(), 0777) == 0 || errno != EEXIST) return candidate;
    }
}

std::vector<std::string> removeLeftTemporaryFiles(const fs::path& sessionFolder) {
    const auto cutoff = fs::file_time_type::clock::now() - kLeftTemporaryFileAge;
    std::vector<std::string> removed;
    std::error_code error;
    // A missing folder sets the error here and the loop never starts; an error while walking ends
    // the sweep with what was removed so far.
    fs::recursive_directory_iterator item(sessionFolder, fs::directory_options::skip_permission_denied, error);
    for (; !error && item != fs::recursive_directory_iterator(); item.increment(error)) {
        if (!isDurableWriteTemporary(item->path().filename().string())) continue;
        std::error_code statError;
        // symlink_status looks at the link itself, so a link to a regular file is skipped before
        // last_write_time would follow it.
        if (!fs::is_regular_file(item->symlink_status(statError)) || statError) continue;
        auto changed = item->last_write_time(statError);
        if (statError || changed > cutoff) continue;
        const std::string name = item->path().lexically_relative(sessionFolder).generic_string();
        std::error_code removeError;
        if (fs::remove(item->path(), removeError)) removed.push_back(name);
        else log::warning("Journal", "the temporary file " + name + " in " + sessionFolder.string() +
                                         " cannot be removed: " + removeError.message());
    }
    if (!removed.empty()) {
        std::string names;
        for (const auto& name : removed) names += (names.empty() ? "" : ", ") + name;
        log::warning("Journal", "removed " + std::to_string(removed.size()) + " temporary files in " +
                                    sessionFolder.string() + " that an interrupted write left: " + names);
    }
    return removed;
}

} // namespace korrin::journal
