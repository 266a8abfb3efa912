#pragma once
// The custom agent profiles, the profile chosen for each agent and the agents' display names,
// persisted under "korrin-profiles". Built-in profiles are never stored. No operation fails: a
// storage that cannot be written leaves the store working in memory, with a warning. Every change
// applies to the state as stored at that moment, so another process's change in between stays.

#include "core/kv_storage.h"
#include "engine/agent_profile.h"
#include "settings/persisted_store.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::engine {

struct ProfileState {
    std::vector<AgentProfile> customProfiles;
    std::string agentAProfileId = "analytiker";
    std::string agentBProfileId = "analytiker";
    std::string agentAName = "Alex";
    std::string agentBName = "Morgan";

    bool operator==(const ProfileState&) const = default;
};

class ProfileStore : public settings::PersistedStore<ProfileState> {
public:
    static constexpr const char* kStorageKey = "korrin-profiles";

    // Loads the stored state at once; `storage` may be null (memory only).
    explicit ProfileStore(KeyValueStorage* storage);

    // The built-in profiles in their order, then the custom ones in theirs.
    std::vector<AgentProfile> allProfiles() const;
    // A built-in profile with that id, else a custom one, else none.
    std::optional<AgentProfile> getProfile(std::string_view id) const;

    // Appends a copy with a fresh id and isBuiltin false (whatever the record said); gives the id.
    std::string addProfile(const AgentProfile& profile);
    // Lays the given members over the custom profile with that id; built-in or unknown ids
    // change nothing.
    void updateProfile(std::string_view id, const Json& changes);
    // Removes the custom profile; a choice that named it falls back to "analytiker".
    void deleteProfile(std::string_view id);
    void setAgentAProfile(std::string id);
    void setAgentBProfile(std::string id);
    void setAgentAName(std::string name);
    void setAgentBName(std::string name);

    // Whether the latest change reached the storage (false without one, or when the write failed),
    // for a front end that must not report an unsaved change as done.
    bool lastChangeStored() const { return m_lastChangeStored; }

protected:
    Json persistedState(const ProfileState& state) override;
    ProfileState overlayStored(const ProfileState& current, const Json& stored) override;

private:
    void change(const std::function<void(ProfileState&)>& apply);

    bool m_lastChangeStored = false;
};

} // namespace korrin::engine
