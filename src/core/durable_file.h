#pragma once
// Replaces a file durably: the content goes to a temporary file in the same folder, which is
// flushed to disk and renamed over the target, and then the folder itself is flushed. A reader
// sees either the old or the new file, never a part of one; a failure leaves the old file intact.

#include <filesystem>
#include <string_view>

namespace korrin {

// Throws Error whose message is the operating system's text for the failure ("No space left on
// device"), so callers can put their own "what failed: " in front of it.
void writeFileDurably(const std::filesystem::path& target, std::string_view content);

// Whether a file name is one of the temporary files writeFileDurably writes beside its target
// (".{name}.{8 hex digits}.tmp"): found where no write runs, it is what an interrupted one left.
bool isDurableWriteTemporary(std::string_view fileName);

} // namespace korrin
