#pragma once
// The commands "settings.*" through which a page reads and edits the settings record, and the
// record as a page sees it: API keys never leave the core, each service says only whether a key
// is set.

#include "core/json.h"

namespace korrin::settings {
class SettingsStore;
}

namespace korrin::host {

class CommandRegistry;
class CoreServices;

// The payload of `settings.get` and "settings:changed".
Json pageSettingsJson(const settings::SettingsStore& store);

void registerSettingsCommands(CommandRegistry& commands, CoreServices& services);

} // namespace korrin::host
