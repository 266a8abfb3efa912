#pragma once
// The terminal side of `korrin ask`: what the command line asked for, the view that prints the
// live session as it changes, and the answerer of the round-extension question.

#include "app/terminal_output.h"
#include "core/engine_loop.h"
#include "engine/live_session_store.h"
#include "engine/profile_store.h"
#include "engine/session_orchestrator.h"
#include "session/reply_signal.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
    // SERVICE:MODEL for one role (either part may be left out).
    std::string modelA;
    std::string modelB;
    std::string teacher;
    bool compare = false;
    // A stored session to continue instead of a new problem.
    std::string resume;
};

// A streamed reply as the terminal prints it: the body the window shows (without the "SIGNAL:"
// line and the first signal token), piece by piece as far as no later chunk can change it, so
// nothing printed ever has to be taken back. What is held back is short: white space at the end,
// an unfinished "SIGNAL: [..]" part with the line feed before it, or the start of a token.
class ReplyText {
public:
    // What to print after this chunk; empty while the end is undecided.
    std::string append(std::string_view chunk);
    // The rest, once the reply is complete.
    std::string finish();
    // The signal token of the badge, once it has come.
    std::optional<std::string_view> signal() const { return m_reply.signal(); }

private:
    std::string next(std::size_t end);

    session::GrowingReply m_reply;
    std::size_t m_printed = 0;
};

// Everything the terminal shows of a session, driven by the live store's changes on the engine
// thread, each told what it changed: the opening line, a heading per turn, the replies as they stream with their signal's
// label after them, a line per round, the teacher's table, the result; and the status line while
// the session waits on an agent's first words or on the teacher.
class TerminalView {
public:
    TerminalView(const AskRequest& request, std::shared_ptr<const engine::ProfileStore> profiles, TerminalOutput& output);

    // The service, its model and the run's limits, before the session starts.
    void opening(const settings::AppSettings& config);
    void onChange(const engine::LiveSessionState& next, const engine::SessionChange& change);
    void onRound(const engine::RoundReport& report);
    // The run waits on the claim extraction or the teacher: the turn before it has ended.
    void onWaiting(engine::RunWait wait, int cycle);
    // The run is being aborted: the status line no longer announces a teacher that will not come.
    void aborting();
    // The session's end: its score and termination label, solution and journal folder, or its error.
    void result(const session::Session& session);

private:
    struct Reply {
        std::string messageId;
        ReplyText text;
    };

    void startReply(const session::AgentMessage& message);
    void growReply(const std::string& messageId, std::string_view chunk);
    void endReply();
    void teacherTable(const session::TeacherFeedback& feedback);
    std::string agentName(std::string_view agent) const;

    bool m_quiet;
    std::shared_ptr<const engine::ProfileStore> m_profiles;
    TerminalOutput& m_output;
    std::string m_provider;
    // The convergence threshold the round lines compare the entropy with.
    double m_entropyThreshold = 0;
    // Whether the first fallback of claim extraction was told (it is told once).
    bool m_fallbackTold = false;
    std::optional<Reply> m_reply;
    bool m_aborting = false;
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

    // The output outlives the run here: the terminal reader may still wait for a line after it.
    ExtensionAnswerer(const AskRequest& request, bool interactive, std::shared_ptr<engine::LiveSessionStore> live,
                      std::shared_ptr<EngineHandle> engine, std::shared_ptr<TerminalOutput> output);

    void onChange(const engine::LiveSessionState& next, const engine::SessionChange& change);

private:
    void post(int answer);

    const AskRequest& m_request;
    bool m_interactive;
    std::shared_ptr<engine::LiveSessionStore> m_live;
    std::shared_ptr<EngineHandle> m_engine;
    std::shared_ptr<TerminalOutput> m_output;
    int m_lastScriptedCycle = -1;
};

} // namespace korrin::app
