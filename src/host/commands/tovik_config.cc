/*
 * Reads and writes a small JSON record in a folder below HOME. Saving finds the path, prints the
 * record and then replaces the file; loading finds the path, reads the bytes, checks the encoding
 * and parses. Both go through get_config_path, so loading creates the folder too. Saving reports a
 * failure as Error, while loading turns each one into none.
 */
#include "host/commands/tovik_config.h"

#include "core/durable_file.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korrin::host {
namespace {

constexpr std::string_view kHomeUnset = "HOME-Variable nicht gesetzt";
constexpr std::string_view kFolderName = ".tovik";
constexpr std::string_view kFolderFailed = "~/.tovik Verzeichnis konnte nicht angelegt werden: ";
constexpr std::string_view kFileName = "config.json";
constexpr std::string_view kPrintFailed = "Config serialisieren fehlgeschlagen: ";
constexpr std::string_view kWriteFailed = "Config schreiben fehlgeschlagen: ";
constexpr std::string_view kVaultPathKey = "vault_path";

bool isValidUtf8(std::string_view text) { return sanitizeUtf8(text) == text; }

// The whole file, or none when it cannot be opened or read (a folder in its place, say).
std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    // A folder can be opened read-only without an error; it is the read below that fails and gives
    // none.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is tried again instead of
            // being taken for a failure.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace

std::string printTovikConfig(const TovikConfig& config) {
    std::string value;
    try {
        // dump quotes and escapes the path, so a"b is written as "a\"b", and it throws on text
        // that is not UTF-8. No path prints as a bare null.
        value = config.vault_path ? nlohmann::json(*config.vault_path).dump() : "null";
    } catch (const nlohmann::json::exception& e) {
        throw Error(std::string(kPrintFailed) + e.what());
    }
    return "{\n  " + nlohmann::json(kVaultPathKey).dump() + ": " + value + "\n}";
}

std::optional<TovikConfig> parseTovikConfig(std::string_view text) {
    // A byte order mark is not JSON, though the parser would skip one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // Outside text: refused before a tree is built, like every other JSON the core reads.
    if (jsonNestsTooDeep(text)) return std::nullopt;
    // The finished object holds one value per key, so a repeated key can be noticed only while
    // parsing. Depth 1 limits the count to the outermost object: {"a": {"vault_path": "x"},
    // "vault_path": "y"} counts one and is accepted.
    int vaultPathMembers = 0;
    auto countMembers = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == kVaultPathKey) ++vaultPathMembers;
        return true;
    };
    auto json = nlohmann::json::parse(text.begin(), text.end(), countMembers, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error shows up as a discarded value.
    if (json.is_discarded() || !json.is_object() || vaultPathMembers > 1) return std::nullopt;
    TovikConfig config;
    auto member = json.find(kVaultPathKey);
    // A record without a path is valid and differs from none, which means an unreadable one.
    // load_config gives the same answer for both.
    if (member == json.end() || member->is_null()) return config;
    if (!member->is_string()) return std::nullopt;
    config.vault_path = member->get<std::string>();
    return config;
}

std::filesystem::path get_config_path() {
    const char* home = std::getenv("HOME");
    // A HOME that is not UTF-8 gets the same message as one that is not set.
    if (!home || !isValidUtf8(home)) throw Error(std::string(kHomeUnset));
    auto folder = std::filesystem::path(home) / kFolderName;
    std::error_code error;
    // A folder that already exists is no error, so each call may repeat this. The error_code form
    // keeps a failure from escaping as a filesystem exception without the text below.
    std::filesystem::create_directories(folder, error);
    if (error) throw Error(std::string(kFolderFailed) + error.message());
    return folder / kFileName;
}

void save_config(const std::string& vaultPath) {
    auto file = get_config_path();
    // Printed before the file is touched, so a path that cannot be printed leaves the stored
    // record as it was.
    auto text = printTovikConfig(TovikConfig{vaultPath});
    try {
        writeFileDurably(file, text);
    } catch (const FileWriteError& e) {
        // This text puts the operating system's own description after its prefix.
        throw Error(std::string(kWriteFailed) + e.systemText());
    }
}

std::optional<std::string> load_config() {
    std::filesystem::path file;
    try {
        file = get_config_path();
    } catch (const Error&) {
        return std::nullopt; // every problem answers null, as the page expects of this command
    }
    struct stat metadata {};
    if (::stat(file.c_str(), &metadata) != 0) return std::nullopt;
    auto text = readWholeFile(file);
    // Checked on the raw bytes, so one bad byte anywhere, even outside the path, gives none.
    if (!text || !isValidUtf8(*text)) return std::nullopt;
    auto config = parseTovikConfig(*text);
    if (!config) return std::nullopt;
    return config->vault_path;
}

} // namespace korrin::host
