/*
 * Builds the app's folder paths from environment variables read on every call; nothing is stored,
 * and no folder is created or checked here.
 */
#include "core/paths.h"

#include "core/core_texts.h"
#include "core/error.h"

#include <cstdlib>
#include <optional>

namespace korrin::paths {
namespace {

// An XDG variable counts only when it holds an absolute path, as the base directory rules say.
std::optional<std::filesystem::path> xdgVariable(const char* name) {
    const char* value = std::getenv(name);
    // An empty value starts with '\0', so it is refused like a relative one.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

} // namespace

std::filesystem::path homeDir() {
    const char* home = std::getenv("HOME");
    // An empty HOME would turn the results into relative paths.
    if (home == nullptr || home[0] == '\0') throw Error(std::string(kHomeUnsetMessage));
    return home;
}

std::filesystem::path appDataDir() {
#ifdef __APPLE__
    return homeDir() / "Library" / "Application Support" / "app.korrin.desktop";
#else
    auto base = xdgVariable("XDG_DATA_HOME");
    // HOME is read only without a usable base, so XDG_DATA_HOME=/data works even when HOME is
    // unset.
    return (base ? *base : homeDir() / ".local" / "share") / "app.korrin.desktop";
#endif
}

std::filesystem::path cacheDir() {
    auto base = xdgVariable("XDG_CACHE_HOME");
    return (base ? *base : homeDir() / ".cache") / "korrin";
}

std::filesystem::path modelCacheDir() { return cacheDir() / "models"; }

} // namespace korrin::paths
