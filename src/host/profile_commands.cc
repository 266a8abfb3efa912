/*
 * Translates the page's profile commands into calls on the profile store. Each handler runs
 * synchronously: it reads its arguments, checks what the declared argument types cannot express,
 * calls the store and answers with JSON. The checks throw before a changing call on the store is
 * reached, so a refused request changes nothing.
 */
#include "host/profile_commands.h"

#include "core/error.h"
#include "engine/builtin_profiles.h"
#include "engine/profile_store.h"
#include "host/command_registry.h"
#include "host/host_texts.h"

#include <cmath>

namespace korrin::host {
namespace {

std::string stringArg(const Json& args, const char* name) { return args.at(name).get<std::string>(); }

// "A" or "B" for the two agents; the page names them so.
char agentLetter(const std::string& command, const Json& args) {
    auto agent = stringArg(args, "agent");
    // The comparison is exact: "a" or "AB" is refused, so a caller that finds the letter is not
    // 'A' may take it for 'B'.
    if (agent == "A" || agent == "B") return agent[0];
    throw Error(argumentKindMessage(command, "agent", kKindAgent));
}

// A whole number that the page can hold exactly (JavaScript's safe integers), so the store's
// conversion to a 64-bit integer never overflows.
bool isWholeNumber(const Json& value) {
    if (!value.is_number()) return false;
    const double number = value.get<double>();
    // The bound is 2^53 - 1. 4096 and 4096.0 both pass, 0.5 fails the trunc() comparison and
    // 9007199254740992 fails the bound. Zero and negative numbers pass, as only wholeness and size
    // are tested.
    return std::isfinite(number) && number == std::trunc(number) && std::fabs(number) <= 9007199254740991.0;
}

// Checks the members a page may set; unknown members are kept by the store as they came.
Json checkedProfileMembers(const std::string& command, const Json& members) {
    Json checked = Json::object();
    for (auto it = members.begin(); it != members.end(); ++it) {
        const auto& key = it.key();
        const auto& value = it.value();
        // Stays empty while the member is acceptable; a branch sets it to the wanted kind only on
        // a mismatch. Keys without a branch therefore pass unchecked.
        std::string_view expected;
        // Dropped without a type check, so even a malformed `id` causes no refusal.
        if (key == "id" || key == "isBuiltin") continue;
        if (key == "name" || key == "emoji" || key == "description") {
            if (!value.is_string()) expected = kKindText;
        } else if (key == "systemPromptA" || key == "systemPromptB") {
            if (!value.is_string() && !value.is_null()) expected = kKindText;
        } else if (key == "temperature") {
            if (!value.is_number() && !value.is_null()) expected = kKindNumber;
        } else if (key == "maxTokens") {
            // Null is not a number and fails isWholeNumber(), so it needs its own test: 2048 and
            // null are kept, 1.5 is refused.
            if (!isWholeNumber(value) && !value.is_null()) expected = kKindInteger;
        }
        // The first bad member ends the check, so the page learns of one at a time.
        if (!expected.empty()) throw Error(memberKindMessage(command, key, expected));
        checked[key] = value;
    }
    return checked;
}

} // namespace

Json profilesJson(const engine::ProfileStore& store) {
    Json profiles = Json::array();
    // Reads the store as it stands; a caller that wants it refreshed does so first, as
    // `profiles.list` does.
    for (const auto& profile : store.allProfiles()) profiles.push_back(engine::toJson(profile));
    const auto& state = store.getState();
    Json json = Json::object();
    json["profiles"] = std::move(profiles);
    json["agentAProfileId"] = state.agentAProfileId;
    json["agentBProfileId"] = state.agentBProfileId;
    json["agentAName"] = state.agentAName;
    json["agentBName"] = state.agentBName;
    return json;
}

void registerProfileCommands(CommandRegistry& commands, engine::ProfileStore& profiles) {
    // The handlers copy this pointer and do not own the store, so it must outlive every call to
    // them.
    auto* store = &profiles;
    commands.add("profiles.list", {}, [store](const Json&) {
        store->refresh();
        return profilesJson(*store);
    });
    // The starting point of a new profile is the core's, so the page holds no copy of its prompts.
    commands.add("profiles.template", {}, [](const Json&) {
        auto json = engine::toJson(engine::newProfileTemplate());
        // A template is not a stored profile yet, so it goes out without an id; `profiles.add`
        // would ignore one anyway.
        json.erase("id");
        return json;
    });
    commands.add("profiles.add", {{"profile", ArgType::Object}}, [store](const Json& args) {
        // Checked before the conversion, so agentProfileFromJson() sees no known member of a wrong
        // type.
        auto members = checkedProfileMembers("profiles.add", args.at("profile"));
        return Json(store->addProfile(engine::agentProfileFromJson(members)));
    });
    commands.add("profiles.update", {{"id", ArgType::String}, {"changes", ArgType::Object}}, [store](const Json& args) {
        // Both arguments are evaluated before the call, so a refusal from the check leaves the
        // profile as it was.
        store->updateProfile(stringArg(args, "id"), checkedProfileMembers("profiles.update", args.at("changes")));
        return Json(nullptr);
    });
    commands.add("profiles.delete", {{"id", ArgType::String}}, [store](const Json& args) {
        store->deleteProfile(stringArg(args, "id"));
        return Json(nullptr);
    });
    commands.add("profiles.select", {{"agent", ArgType::String}, {"id", ArgType::String}}, [store](const Json& args) {
        auto id = stringArg(args, "id");
        // Comes before the lookup, so the id is judged against the refreshed profiles. An unknown
        // id is reported ahead of a wrong agent, since the letter is read only afterwards.
        store->refresh();
        if (!store->getProfile(id)) throw Error(noProfileMessage(id));
        if (agentLetter("profiles.select", args) == 'A') store->setAgentAProfile(id);
        else store->setAgentBProfile(id);
        return Json(nullptr);
    });
    commands.add("profiles.rename", {{"agent", ArgType::String}, {"name", ArgType::String}}, [store](const Json& args) {
        // agentLetter() throws for anything but the two letters, so the else branch is reached
        // only for "B".
        if (agentLetter("profiles.rename", args) == 'A') store->setAgentAName(stringArg(args, "name"));
        else store->setAgentBName(stringArg(args, "name"));
        return Json(nullptr);
    });
}

} // namespace korrin::host
