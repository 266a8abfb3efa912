#include "engine/profile_store.h"

#include "core/error.h"
#include "core/id.h"
#include "core/log.h"
#include "engine/builtin_profiles.h"

#include <algorithm>

namespace korrin::engine {

namespace {
constexpr const char* kDefaultProfileId = "analytiker";
}

ProfileStore::ProfileStore(KeyValueStorage* storage)
    : settings::PersistedStore<ProfileState>(storage, kStorageKey, ProfileState{}) {
    load();
}

Json ProfileStore::persistedState(const ProfileState& state) {
    Json profiles = Json::array();
    for (const auto& profile : state.customProfiles) profiles.push_back(toJson(profile));
    Json out = Json::object();
    out["customProfiles"] = std::move(profiles);
    out["agentAProfileId"] = state.agentAProfileId;
    out["agentBProfileId"] = state.agentBProfileId;
    out["agentAName"] = state.agentAName;
    out["agentBName"] = state.agentBName;
    return out;
}

ProfileState ProfileStore::overlayStored(const ProfileState& current, const Json& stored) {
    ProfileState next = current;
    auto text = [&](const char* key, std::string& out) {
        if (!stored.contains(key) || stored[key].is_null()) return;
        if (stored[key].is_string()) out = stored[key].get<std::string>();
        else log::warning("Profiles", std::string("Stored \"") + key + "\" is not a text; the default applies");
    };
    if (stored.contains("customProfiles") && !stored["customProfiles"].is_null()) {
        if (stored["customProfiles"].is_array()) {
            next.customProfiles.clear();
            for (const auto& entry : stored["customProfiles"]) {
                if (entry.is_object()) next.customProfiles.push_back(agentProfileFromJson(entry));
                else log::warning("Profiles", "Skipping a stored custom profile that is not an object");
            }
        } else {
            log::warning("Profiles", "Stored \"customProfiles\" is not a list; the default applies");
        }
    }
    text("agentAProfileId", next.agentAProfileId);
    text("agentBProfileId", next.agentBProfileId);
    text("agentAName", next.agentAName);
    text("agentBName", next.agentBName);
    return next;
}

void ProfileStore::change(ProfileState next) {
    try {
        commit(std::move(next));
    } catch (const Error& e) {
        // The profiles keep working in memory; the next change tries the storage again.
        log::warning("Profiles", "Cannot store the profiles, keeping them in memory: " + e.message());
    }
}

std::vector<AgentProfile> ProfileStore::allProfiles() const {
    std::vector<AgentProfile> all = builtinProfiles();
    const auto& custom = getState().customProfiles;
    all.insert(all.end(), custom.begin(), custom.end());
    return all;
}

std::optional<AgentProfile> ProfileStore::getProfile(std::string_view id) const {
    for (const auto& profile : builtinProfiles())
        if (profile.id == id) return profile;
    for (const auto& profile : getState().customProfiles)
        if (profile.id == id) return profile;
    return std::nullopt;
}

std::string ProfileStore::addProfile(const AgentProfile& profile) {
    auto next = getState();
    AgentProfile added = profile;
    added.id = generateId();
    added.isBuiltin = false;
    next.customProfiles.push_back(added);
    change(std::move(next));
    return added.id;
}

void ProfileStore::updateProfile(std::string_view id, const Json& changes) {
    auto next = getState();
    auto it = std::find_if(next.customProfiles.begin(), next.customProfiles.end(),
                           [&](const AgentProfile& p) { return p.id == id; });
    if (it == next.customProfiles.end() || !changes.is_object()) return;
    Json merged = toJson(*it);
    for (auto member = changes.begin(); member != changes.end(); ++member) merged[member.key()] = member.value();
    *it = agentProfileFromJson(merged);
    change(std::move(next));
}

void ProfileStore::deleteProfile(std::string_view id) {
    auto next = getState();
    auto removed = std::remove_if(next.customProfiles.begin(), next.customProfiles.end(),
                                  [&](const AgentProfile& p) { return p.id == id; });
    if (removed == next.customProfiles.end()) return;
    next.customProfiles.erase(removed, next.customProfiles.end());
    if (next.agentAProfileId == id) next.agentAProfileId = kDefaultProfileId;
    if (next.agentBProfileId == id) next.agentBProfileId = kDefaultProfileId;
    change(std::move(next));
}

void ProfileStore::setAgentAProfile(std::string id) {
    auto next = getState();
    next.agentAProfileId = std::move(id);
    change(std::move(next));
}

void ProfileStore::setAgentBProfile(std::string id) {
    auto next = getState();
    next.agentBProfileId = std::move(id);
    change(std::move(next));
}

void ProfileStore::setAgentAName(std::string name) {
    auto next = getState();
    next.agentAName = std::move(name);
    change(std::move(next));
}

void ProfileStore::setAgentBName(std::string name) {
    auto next = getState();
    next.agentBName = std::move(name);
    change(std::move(next));
}

} // namespace korrin::engine
