/*
 * Keeps the custom profiles, the two profile choices and the two display names as one ProfileState
 * and turns it to and from its stored JSON. The editing methods and setters all go through
 * change(), which edits a copy of the state inside commit() and turns a storage Error into a
 * warning and a cleared flag. Loading goes the other way: overlayStored lays a stored record over
 * a given state member by member, so a damaged member costs only itself.
 */
#include "engine/profile_store.h"

#include "core/error.h"
#include "core/id.h"
#include "core/log.h"
#include "engine/builtin_profiles.h"

#include <algorithm>

namespace korrin::engine {

namespace {
constexpr const char* kDefaultProfileId = "analytiker";

std::vector<AgentProfile>::iterator findCustom(ProfileState& state, std::string_view id) {
    return std::find_if(state.customProfiles.begin(), state.customProfiles.end(),
                        [&](const AgentProfile& p) { return p.id == id; });
}

bool hasCustom(const ProfileState& state, std::string_view id) {
    return std::any_of(state.customProfiles.begin(), state.customProfiles.end(),
                       [&](const AgentProfile& p) { return p.id == id; });
}
} // namespace

ProfileStore::ProfileStore(KeyValueStorage* storage)
    : settings::PersistedStore<ProfileState>(storage, kStorageKey, ProfileState{}) {
    // Called from this constructor's body, where virtual calls already reach this class's
    // overrides; in the base constructor they would not.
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
    // Starting from the current state makes a key that is missing, null or of the wrong type keep
    // its present value.
    ProfileState next = current;
    auto text = [&](const char* key, std::string& out) {
        if (!stored.contains(key) || stored[key].is_null()) return;
        if (stored[key].is_string()) out = stored[key].get<std::string>();
        else log::warning("Profiles", std::string("Stored \"") + key + "\" is not a text; the default applies");
    };
    if (stored.contains("customProfiles") && !stored["customProfiles"].is_null()) {
        if (stored["customProfiles"].is_array()) {
            // The stored list replaces the current one. Without the clear, laying the same record
            // over the state twice would list each profile twice. A stored empty array gives an
            // empty list.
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

void ProfileStore::change(const std::function<void(ProfileState&)>& apply) {
    try {
        commit([&](const ProfileState& current) {
            auto next = current;
            apply(next);
            return next;
        });
        // A commit that returns normally may still have changed memory alone, so the flag also
        // asks whether a storage is available.
        m_lastChangeStored = storage().available();
    } catch (const Error& e) {
        // The profiles keep working in memory; the next change tries the storage again.
        m_lastChangeStored = false;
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
    AgentProfile added = profile;
    added.id = generateId();
    added.isBuiltin = false;
    // The id is fixed before the change, so the returned id names the profile even when storing
    // failed and it lives in memory only.
    change([&](ProfileState& next) { next.customProfiles.push_back(added); });
    return added.id;
}

void ProfileStore::updateProfile(std::string_view id, const Json& changes) {
    if (!changes.is_object()) return;
    // Another process may have added the profile, or deleted it, since this store last read.
    refresh();
    // Leaving here makes no commit, so lastChangeStored() still speaks of the change before.
    if (!hasCustom(getState(), id)) return;
    change([&](ProfileState& next) {
        // Looked up again, because commit() hands over its own copy of the state: an iterator
        // found outside would point into another vector.
        auto it = findCustom(next, id);
        if (it == next.customProfiles.end()) return;
        Json merged = toJson(*it);
        // The merge is one level deep: a given member replaces the old value whole, and a null
        // overwrites it instead of removing the key.
        for (auto member = changes.begin(); member != changes.end(); ++member) merged[member.key()] = member.value();
        *it = agentProfileFromJson(merged);
    });
}

void ProfileStore::deleteProfile(std::string_view id) {
    refresh();
    if (!hasCustom(getState(), id)) return;
    change([&](ProfileState& next) {
        // The removal and the two fallbacks form one change, so no committed state has a choice
        // that still names the deleted profile.
        std::erase_if(next.customProfiles, [&](const AgentProfile& p) { return p.id == id; });
        if (next.agentAProfileId == id) next.agentAProfileId = kDefaultProfileId;
        if (next.agentBProfileId == id) next.agentBProfileId = kDefaultProfileId;
    });
}

void ProfileStore::setAgentAProfile(std::string id) {
    change([&](ProfileState& next) { next.agentAProfileId = id; });
}

void ProfileStore::setAgentBProfile(std::string id) {
    change([&](ProfileState& next) { next.agentBProfileId = id; });
}

void ProfileStore::setAgentAName(std::string name) {
    change([&](ProfileState& next) { next.agentAName = name; });
}

void ProfileStore::setAgentBName(std::string name) {
    change([&](ProfileState& next) { next.agentBName = name; });
}

} // namespace korrin::engine
