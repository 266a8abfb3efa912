#pragma once
// The commands "settings.*" through which a page reads and edits the settings record, and the
// record as a page sees it: API keys never leave the core, each service says only whether a key
// is set. A page that never saw a key sends none back: a service's entry without `apiKey` keeps
// the key the core holds.

#include "core/json.h"

namespace korrin::settings {
class SettingsStore;
}

namespace korrin::host {

class CommandRegistry;
class CoreServices;

// The payload of `settings.get` and "settings:changed": the record without keys; each entry of
// `providerConfigs` has `keySet` (a key is held) and `keyFromEnvironment` (it came from the
// service's environment variable) instead of `apiKey`.
Json pageSettingsJson(const settings::SettingsStore& store);

void registerSettingsCommands(CommandRegistry& commands, CoreServices& services);

} // namespace korrin::host
