#pragma once
// Replaces a file durably: the content goes to a temporary file in the same folder, which is
// flushed to disk and renamed over the target, and then the folder itself is flushed. A reader
// sees either the old or the new file, never a part of one; a failure leaves the old file intact.

#include "core/error.h"

#include <filesystem>
#include <string_view>

namespace korrin {

// The failure of writeFileDurably. Its message is the German one a user reads ("Datei konnte
// nicht geschrieben werden: keine Berechtigung (/pfad)"); `systemText()` is the operating
// system's own description, for the callers whose text puts that after their "what failed: ".
class FileWriteError : public Error {
public:
    FileWriteError(int code, const std::filesystem::path& target);
    int code() const noexcept { return m_code; }
    std::string systemText() const;

private:
    int m_code;
};

// Throws FileWriteError.
void writeFileDurably(const std::filesystem::path& target, std::string_view content);

// Whether a file name is one of the temporary files writeFileDurably writes beside its target
// (".{name}.{8 hex digits}.tmp"): found where no write runs, it is what an interrupted one left.
bool isDurableWriteTemporary(std::string_view fileName);

} // namespace korrin
