#pragma once
// `korrin config`: how a user without a window sets Korrin up, and how tests prepare it.
//   show                 the settings as JSON, keys masked
//   get KEY              one setting (dotted: providerConfigs.Claude.model)
//   set KEY VALUE        change one setting through the settings store (roleModels, modelPrices
//                        and the other object settings as JSON; null removes an added setting)
//   set-key PROVIDER     read an API key from standard input (never from an argument)
//   profiles [use-a ID | use-b ID]   list the agent profiles or choose one per agent

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::app {

struct ConfigRequest {
    std::string action; // show, get, set, set-key, models, profiles
    std::vector<std::string> arguments;
};

// The service a user typed, as the program spells it ("claude" → "Claude"); none for a name that
// is none of the five.
std::optional<std::string> providerNamed(std::string_view typed);

// Runs the request against the app-data storage and the credential store. Returns the exit
// status; messages for the user go to `err`, results to `out`.
int runConfigCommand(const ConfigRequest& request, std::istream& in, std::ostream& out, std::ostream& err);

} // namespace korrin::app
