#pragma once
// Where Korrin keeps its files: the app-data folder (settings storage, knowledge base, logs) and
// the cache folder (model files). Follows the XDG base directories on Linux.

#include <filesystem>

namespace korrin::paths {

// $XDG_DATA_HOME/app.korrin.desktop, or ~/.local/share/app.korrin.desktop (macOS:
// ~/Library/Application Support/app.korrin.desktop). Throws Error when neither variable is set.
std::filesystem::path appDataDir();
// $XDG_CACHE_HOME/korrin, or ~/.cache/korrin.
std::filesystem::path cacheDir();
// Where the sentence encoder's files are kept.
std::filesystem::path modelCacheDir();
// The user's home folder from HOME; throws Error when it is not set.
std::filesystem::path homeDir();

} // namespace korrin::paths
