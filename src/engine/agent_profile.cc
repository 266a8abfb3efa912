/*
 * Converts agent profiles to and from JSON and looks up the fixed display data of two agents.
 * Reading is lenient: a known member of the wrong type is logged and skipped, and the rest is
 * still read. Members that are not known go to the profile's extra, and writing puts them back, so
 * they survive a round trip.
 */
#include "engine/agent_profile.h"

#include "core/log.h"

#include <cmath>

namespace korrin::engine {
namespace {

void warnType(const std::string& member, const char* expected) {
    log::warning("Profiles", "Profile member \"" + member + "\" is not " + expected + "; it is left out");
}

} // namespace

Json toJson(const AgentProfile& profile) {
    Json out = Json::object();
    out["id"] = profile.id;
    out["name"] = profile.name;
    out["emoji"] = profile.emoji;
    out["description"] = profile.description;
    // An optional without a value is left out instead of written as null; a value of 0 is still
    // written.
    if (profile.temperature) out["temperature"] = *profile.temperature;
    if (profile.maxTokens) out["maxTokens"] = *profile.maxTokens;
    out["isBuiltin"] = profile.isBuiltin;
    if (profile.systemPromptA) out["systemPromptA"] = *profile.systemPromptA;
    if (profile.systemPromptB) out["systemPromptB"] = *profile.systemPromptB;
    // Comes last so that a known member already written wins over one of the same name in extra.
    for (auto it = profile.extra.begin(); it != profile.extra.end(); ++it)
        if (!out.contains(it.key())) out[it.key()] = it.value();
    return out;
}

AgentProfile agentProfileFromJson(const Json& json) {
    AgentProfile profile;
    // Anything but an object gives a default profile, without a warning.
    if (!json.is_object()) return profile;
    for (auto it = json.begin(); it != json.end(); ++it) {
        const auto& key = it.key();
        const auto& value = it.value();
        auto text = [&](std::string& out) {
            // A null counts as not given: the default stays and nothing is logged.
            if (value.is_string()) out = value.get<std::string>();
            else if (!value.is_null()) warnType(key, "a text");
        };
        auto optionalText = [&](std::optional<std::string>& out) {
            if (value.is_string()) out = value.get<std::string>();
            else if (!value.is_null()) warnType(key, "a text");
        };
        if (key == "id") text(profile.id);
        else if (key == "name") text(profile.name);
        else if (key == "emoji") text(profile.emoji);
        else if (key == "description") text(profile.description);
        else if (key == "systemPromptA") optionalText(profile.systemPromptA);
        else if (key == "systemPromptB") optionalText(profile.systemPromptB);
        else if (key == "temperature") {
            if (value.is_number()) profile.temperature = value.get<double>();
            else if (!value.is_null()) warnType(key, "a number");
        } else if (key == "maxTokens") {
            // Tests the value, not how it is written, so 2048.0 is accepted as 2048 while 0.5 is
            // logged and left out.
            if (value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() == std::trunc(value.get<double>()))
                profile.maxTokens = static_cast<std::int64_t>(value.get<double>());
            else if (!value.is_null()) warnType(key, "an integer");
        } else if (key == "isBuiltin") {
            if (value.is_boolean()) profile.isBuiltin = value.get<bool>();
            else if (!value.is_null()) warnType(key, "true or false");
        } else {
            // Kept as it is, whatever its type, null included.
            profile.extra[key] = value;
        }
    }
    return profile;
}

// The result points to static data, so it stays valid and must not be deleted. Names are compared
// exactly, and an unknown one gives nullptr, which the caller has to check for.
const AgentRole* agentRole(std::string_view agent) {
    static const AgentRole constructor{"Konstrukteur", "var(--accent-blue)"};
    static const AgentRole devil{"Kritiker", "#ff453a"};
    if (agent == "constructor") return &constructor;
    if (agent == "devil") return &devil;
    return nullptr;
}

} // namespace korrin::engine
