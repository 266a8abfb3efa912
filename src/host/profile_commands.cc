#include "host/profile_commands.h"

#include "core/error.h"
#include "engine/profile_store.h"
#include "host/command_registry.h"

namespace korrin::host {
namespace {

std::string stringArg(const Json& args, const char* name) { return args.at(name).get<std::string>(); }

// "A" or "B" for the two agents; the page names them so.
char agentLetter(const std::string& command, const Json& args) {
    auto agent = stringArg(args, "agent");
    if (agent == "A" || agent == "B") return agent[0];
    throw Error(command + ": argument \"agent\" must be \"A\" or \"B\"");
}

} // namespace

Json profilesJson(const engine::ProfileStore& store) {
    Json profiles = Json::array();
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
    auto* store = &profiles;
    commands.add("profiles.list", {}, [store](const Json&) {
        store->refresh();
        return profilesJson(*store);
    });
    commands.add("profiles.add", {{"profile", ArgType::Object}}, [store](const Json& args) {
        return Json(store->addProfile(engine::agentProfileFromJson(args.at("profile"))));
    });
    commands.add("profiles.update", {{"id", ArgType::String}, {"changes", ArgType::Object}}, [store](const Json& args) {
        store->updateProfile(stringArg(args, "id"), args.at("changes"));
        return Json(nullptr);
    });
    commands.add("profiles.delete", {{"id", ArgType::String}}, [store](const Json& args) {
        store->deleteProfile(stringArg(args, "id"));
        return Json(nullptr);
    });
    commands.add("profiles.select", {{"agent", ArgType::String}, {"id", ArgType::String}}, [store](const Json& args) {
        auto id = stringArg(args, "id");
        store->refresh();
        if (!store->getProfile(id)) throw Error("profiles.select: no profile with the id \"" + id + "\"");
        if (agentLetter("profiles.select", args) == 'A') store->setAgentAProfile(id);
        else store->setAgentBProfile(id);
        return Json(nullptr);
    });
    commands.add("profiles.rename", {{"agent", ArgType::String}, {"name", ArgType::String}}, [store](const Json& args) {
        if (agentLetter("profiles.rename", args) == 'A') store->setAgentAName(stringArg(args, "name"));
        else store->setAgentBName(stringArg(args, "name"));
        return Json(nullptr);
    });
}

} // namespace korrin::host
