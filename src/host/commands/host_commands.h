#pragma once
// The host's own commands as the bridge calls them: by name, with a JSON object of arguments, and
// answering a JSON value (null for commands without a result). The bridge answers every other
// name as an unknown command.

#include "core/json.h"

#include <string_view>

namespace korrin::settings {
struct AppSettings;
}

namespace korrin::host {

// "write_journal_file", "save_config" or "load_config".
bool isHostCommand(std::string_view name);

// Runs the command. Arguments are checked before it runs: a missing or mistyped argument throws
// Error naming it (`save_config: "vaultPath" must be a string`) and touches nothing. The command's
// own failures throw Error with its German text. `current` is the settings the page works with;
// write_journal_file writes only below its output folder.
Json runHostCommand(std::string_view name, const Json& args, const settings::AppSettings& current);

} // namespace korrin::host
