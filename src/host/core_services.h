#pragma once
// The application-wide parts of the core that every page works with, and the commands and events
// through which pages reach them: the settings, the agent profiles, the knowledge base, the live
// session and the run that fills it, and the team store that shares finished sessions. They are created, used and destroyed on the engine thread.

#include "core/credential_store.h"
#include "core/kv_storage.h"
#include "engine/live_session_store.h"
#include "engine/profile_store.h"
#include "engine/session_orchestrator.h"
#include "history/session_history.h"
#include "history/session_runner.h"
#include "knowledge/knowledge_base.h"
#include "host/bridge.h"
#include "host/session_patches.h"
#include "settings/settings_store.h"
#include "team/team_records.h"

#include <asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <vector>

namespace korrin {
class SerialWorker;
}

namespace korrin::team {
class TeamService;
}

namespace korrin::host {

class CommandRegistry;
class EventHub;

class CoreServices {
public:
    // Takes the storage (may be null: memory only) and the credential store; registers the
    // commands "app.*", "settings.*", "profiles.*", "knowledge.*", "summary.*", "session.*" and the
    // host's own commands when they are built in. The knowledge base lives in the app-data folder.
    CoreServices(CommandRegistry& commands, EventHub& events, FrontEnd frontEnd,
                 std::unique_ptr<KeyValueStorage> storage, std::unique_ptr<CredentialStore> credentials);
    ~CoreServices();
    CoreServices(const CoreServices&) = delete;
    CoreServices& operator=(const CoreServices&) = delete;

    settings::SettingsStore& settings() { return *m_settings; }
    engine::ProfileStore& profiles() { return *m_profiles; }
    engine::LiveSessionStore& liveSession() { return *m_liveSession; }
    // Shared: a command that waits keeps the knowledge base alive should the services end first.
    std::shared_ptr<knowledge::KnowledgeBase> knowledgeBase() const { return m_knowledgeBase; }
    // The orchestrator of the latest `session.start`; replaced at every start, never cleared.
    std::shared_ptr<engine::SessionOrchestrator> currentOrchestrator() const {
        return m_runner ? m_runner->current() : nullptr;
    }
    // Whether any run is still going: the current one, or an earlier one that a start aborted and
    // that is still finishing (its knowledge-base save, say).
    bool runsGoing() const { return m_runner && m_runner->runsGoing(); }
    // The runner of the live session's runs and summaries, made at the first use (its callbacks
    // post to the engine's executor).
    history::SessionRunner& runner(asio::any_io_executor executor);
    // The team store's service, made and started at the first use (the page's "app.ready" or a
    // command that needs it); without a team store set it does nothing.
    team::TeamService& team(asio::any_io_executor executor);
    // The team store's settings as stored now, with the password looked up.
    team::TeamSettings teamSettings();
    // Whether a team store is set (its address); the page shows its parts only then.
    bool teamStoreSet();
    EventHub& events() { return m_events; }

private:
    void registerCommands(CommandRegistry& commands);
    // Creates an orchestrator from the settings and profiles as stored at this moment and runs it
    // on the executor without waiting for it; a run still going is aborted first.
    void startSession(std::string problem, asio::any_io_executor executor);
    // Continues a stored session that failed or was aborted; throws Error (German) when it cannot.
    void resumeSession(const std::string& id, asio::any_io_executor executor);

    EventHub& m_events;
    FrontEnd m_frontEnd;
    std::unique_ptr<KeyValueStorage> m_storage;
    std::unique_ptr<CredentialStore> m_credentials;
    std::unique_ptr<settings::SettingsStore> m_settings;
    // Shared with the run of a session, which may outlive these services at exit.
    std::shared_ptr<engine::ProfileStore> m_profiles;
    std::shared_ptr<engine::LiveSessionStore> m_liveSession;
    std::shared_ptr<knowledge::KnowledgeBase> m_knowledgeBase;
    SessionPatcher m_patcher;
    std::unique_ptr<SerialWorker> m_worker;
    std::function<void()> m_unsubscribeSettings;
    std::function<void()> m_unsubscribeProfiles;
    std::unique_ptr<history::SessionRunner> m_runner;
    // Goes before the runner whose history it reads.
    std::unique_ptr<team::TeamService> m_team;
};

// Milliseconds since this process was started by the system (dynamic loading included), for the
// start-up timing in the log and in the window benchmark.
double millisecondsSinceProcessStart();

} // namespace korrin::host
