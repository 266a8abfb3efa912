#pragma once
// An agent profile gives an agent its character: a system prompt for the constructor role
// (Agent A) and one for the critic role (Agent B), a temperature and a token limit, with a name,
// an emoji and a description for the user. Stored custom profiles may lack fields; the
// orchestrator then falls back to the provider's values.

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::engine {

struct AgentProfile {
    std::string id;
    std::string name;
    std::string emoji;
    std::string description;
    std::optional<double> temperature;
    std::optional<std::int64_t> maxTokens;
    bool isBuiltin = false;
    std::optional<std::string> systemPromptA;
    std::optional<std::string> systemPromptB;
    // Members this version does not know, written back as they came.
    Json extra = Json::object();

    bool operator==(const AgentProfile&) const = default;
};

Json toJson(const AgentProfile& profile);
// Reads a stored or given profile; members of the wrong type are logged and left absent (or
// empty for the texts), unknown members are kept in `extra`.
AgentProfile agentProfileFromJson(const Json& json);

// The column header of each agent in the conversation view.
struct AgentRole {
    std::string_view role;
    std::string_view color;
};
// "constructor" → Konstrukteur, "devil" → Kritiker; none for any other key.
const AgentRole* agentRole(std::string_view agent);

} // namespace korrin::engine
