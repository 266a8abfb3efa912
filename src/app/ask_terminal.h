#pragma once
// The terminal side of `korrin ask`: what the command line asked for, the view that prints the
// live session as it changes, and the answerer of the round-extension question.

#include "core/engine_loop.h"
#include "engine/live_session_store.h"
#include "engine/profile_store.h"
#include "engine/session_orchestrator.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

namespace korrin::app {

// The most rounds one answer to the round-extension question may add.
inline constexpr int kMostExtraRounds = 20;

// The options of one `korrin ask`.
struct AskRequest {
    std::string problem;
    std::optional<int> extend;
    bool noExtend = false;
    bool json = false;
    bool events = false;
    std::string provider;
    std::string model;
    std::optional<std::int64_t> rounds;
    std::optional<std::int64_t> cycles;
    std::optional<std::int64_t> threshold;
    std::string profileA;
    std::string profileB;
    std::string journal;
    std::string summary;
};

// Everything the terminal shows, driven by the live store's changes on the engine thread.
class TerminalView {
public:
    TerminalView(const AskRequest& request, std::shared_ptr<const engine::ProfileStore> profiles, std::ostream& out,
                 std::ostream& err);

    void onChange(const engine::LiveSessionState& next, const engine::LiveSessionState& previous);
    void onRound(const engine::RoundReport& report);
    // The session's end: its score and termination label, solution and journal folder, or its error.
    void result(const session::Session& session);

private:
    void heading(const session::AgentMessage& message);
    void teacherTable(const session::TeacherFeedback& feedback);

    bool m_quiet;
    std::shared_ptr<const engine::ProfileStore> m_profiles;
    std::ostream& m_out;
    std::ostream& m_err;
};

// Answers the round-extension question: from the command line for scripts, on the terminal for
// people, or with 0 and a note when there is neither.
class ExtensionAnswerer {
public:
    // Reaches the engine from the terminal reader thread for as long as the run's loop exists.
    struct EngineHandle {
        std::mutex mutex;
        EngineLoop* loop = nullptr;
    };

    ExtensionAnswerer(const AskRequest& request, bool interactive, std::shared_ptr<engine::LiveSessionStore> live,
                      std::shared_ptr<EngineHandle> engine, std::ostream& err);

    void onChange(const engine::LiveSessionState& next, const engine::LiveSessionState& previous);

private:
    static void promptOn(std::ostream& err);
    void prompt() { promptOn(m_err); }
    void post(int answer);

    const AskRequest& m_request;
    bool m_interactive;
    std::shared_ptr<engine::LiveSessionStore> m_live;
    std::shared_ptr<EngineHandle> m_engine;
    std::ostream& m_err;
    int m_lastScriptedCycle = -1;
};

} // namespace korrin::app
