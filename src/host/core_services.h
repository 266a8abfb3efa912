#pragma once
// The application-wide parts of the core that every page works with, and the commands and events
// through which pages reach them: the settings, the agent profiles and the live session. They are
// created, used and destroyed on the engine thread.

#include "core/credential_store.h"
#include "core/kv_storage.h"
#include "engine/live_session_store.h"
#include "engine/profile_store.h"
#include "host/bridge.h"
#include "host/session_patches.h"
#include "settings/settings_store.h"

#include <memory>

namespace korrin::host {

class BlockingWorker;
class CommandRegistry;
class EventHub;

class CoreServices {
public:
    // Takes the storage (may be null: memory only) and the credential store; registers the
    // commands "app.*", "settings.*", "profiles.*", "session.*" and the host's own commands when
    // they are built in.
    CoreServices(CommandRegistry& commands, EventHub& events, FrontEnd frontEnd,
                 std::unique_ptr<KeyValueStorage> storage, std::unique_ptr<CredentialStore> credentials);
    ~CoreServices();
    CoreServices(const CoreServices&) = delete;
    CoreServices& operator=(const CoreServices&) = delete;

    settings::SettingsStore& settings() { return *m_settings; }
    engine::ProfileStore& profiles() { return *m_profiles; }
    engine::LiveSessionStore& liveSession() { return m_liveSession; }

    // The payload of `profiles.list` and "profiles:changed".
    Json profilesJson() const;

private:
    void registerCommands(CommandRegistry& commands);

    EventHub& m_events;
    FrontEnd m_frontEnd;
    std::unique_ptr<KeyValueStorage> m_storage;
    std::unique_ptr<CredentialStore> m_credentials;
    std::unique_ptr<settings::SettingsStore> m_settings;
    std::unique_ptr<engine::ProfileStore> m_profiles;
    engine::LiveSessionStore m_liveSession;
    SessionPatcher m_patcher;
    std::unique_ptr<BlockingWorker> m_worker;
    std::function<void()> m_unsubscribeSettings;
    std::function<void()> m_unsubscribeProfiles;
};

// Milliseconds since this process was started by the system (dynamic loading included), for the
// start-up timing in the log and in the window benchmark.
double millisecondsSinceProcessStart();

} // namespace korrin::host
