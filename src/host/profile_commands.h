#pragma once
// The commands "profiles.*" through which a page chooses, names and edits the agent profiles.

#include "core/json.h"

namespace korrin::engine {
class ProfileStore;
}

namespace korrin::host {

class CommandRegistry;

// The payload of `profiles.list` and "profiles:changed".
Json profilesJson(const engine::ProfileStore& profiles);

void registerProfileCommands(CommandRegistry& commands, engine::ProfileStore& profiles);

} // namespace korrin::host
