#include "journal/journal_file.h"

#include "core/durable_file.h"
#include "core/error.h"

#include <system_error>

namespace korrin::journal {

void writeJournalFile(const std::filesystem::path& path, std::string_view content) {
    auto parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) throw Error(std::string("Ordner anlegen fehlgeschlagen: ") + error.message());
    }
    try {
        writeFileDurably(path, content);
    } catch (const Error& e) {
        throw Error(std::string("Datei schreiben fehlgeschlagen: ") + e.message());
    }
}

} // namespace korrin::journal
