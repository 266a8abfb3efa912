#pragma once
// The host's own configuration file, "config.json" in the folder ".tovik" of the user's home: one
// record with the path of the user's Markdown vault. load_config and save_config are host commands
// that the page may call by name; the host keeps no state between them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::host {

struct TovikConfig {
    std::optional<std::string> vault_path;
};

// The file's exact text: "{", two spaces, "vault_path": and the value as a JSON string, "}", with no
// line break at the end. Throws Error "Config serialisieren fehlgeschlagen: {reason}" when the value
// cannot be printed (text that is not UTF-8).
std::string printTovikConfig(const TovikConfig& config);
// Reads a file's text: any JSON object whose "vault_path" is a string, null or missing, given at
// most once, followed by nothing but white space. None for anything else.
std::optional<TovikConfig> parseTovikConfig(std::string_view text);

// "$HOME/.tovik/config.json"; creates the folder (0777 before the umask) on the way. Throws Error
// "HOME-Variable nicht gesetzt" or "~/.tovik Verzeichnis konnte nicht angelegt werden: {reason}".
std::filesystem::path get_config_path();

// Writes the vault path into the file, replacing it durably. Throws Error with get_config_path's
// texts, "Config serialisieren fehlgeschlagen: {reason}" or "Config schreiben fehlgeschlagen: {reason}".
void save_config(const std::string& vaultPath);

// The stored vault path; none when the file holds null or no path, and for every problem (no HOME,
// no file, unreadable, not UTF-8, not a valid record). Never throws.
std::optional<std::string> load_config();

} // namespace korrin::host
