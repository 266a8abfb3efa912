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

// `profiles.add` and `profiles.update` read a profile's members strictly: a member of the wrong
// type is refused with an Error that names it and nothing is stored. Null leaves the optional
// members (temperature, token limit, prompts) absent, so such a profile runs with the service's
// values. `id` and `isBuiltin` are the store's and are ignored.
void registerProfileCommands(CommandRegistry& commands, engine::ProfileStore& profiles);

} // namespace korrin::host
