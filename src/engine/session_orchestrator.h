#pragma once
// The session orchestrator runs one deliberation from the problem text to a result: the inner
// loop of constructor and critic, the teacher's evaluation after each inner loop, claim storage,
// the convergence test, the round-extension question, the prior knowledge of earlier sessions,
// the journal, and at the end the knowledge-base record. Everything the user sees of the run
// reaches them through the LiveSessionStore.
//
// Every write to the live store carries the id of the session this run started, so a run that
// is still finishing after a reset leaves a newer session alone. The run shares ownership of the
// stores and the knowledge base it uses, so a front end that goes away while a run is suspended
// leaves nothing dangling behind it.

#include "core/cancel.h"
#include "core/one_shot.h"
#include "engine/argument_store.h"
#include "engine/live_session_store.h"
#include "engine/profile_store.h"
#include "engine/role_request.h"
#include "engine/run_checkpoint.h"
#include "journal/usage_meter.h"
#include "journal/journal_writer.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/text_embedder.h"
#include "providers/chat_provider.h"
#include "settings/app_settings.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::engine {

// What a run reads and writes besides its own parts; one of each per application.
struct SessionEnvironment {
    std::shared_ptr<LiveSessionStore> liveSession;
    // Read afresh at every turn and at the end, so a profile chosen during a run applies from the
    // next turn on.
    std::shared_ptr<const ProfileStore> profiles;
    std::shared_ptr<knowledge::KnowledgeBase> knowledgeBase;
};

// A stored session and where its run stood, for a run that continues it.
struct ResumePoint {
    session::Session session;
    RunCheckpoint checkpoint;
};

// What a run waits on between streamed turns, with no text arriving: a front end's status line.
enum class RunWait { claimExtraction, teacherEvaluation };

// What a round left behind, for front ends that show more than the live session holds.
struct RoundReport {
    int cycle = 0;
    int round = 0;
    // Claims of the whole session so far.
    std::size_t claimCount = 0;
    // The convergence measure of the cycle's claims (1 below six claims) and its verdict.
    double entropy = 1;
    bool converged = false;
};

class SessionOrchestrator {
public:
    struct Options {
        // The session's embedder; an EmbeddingProvider without a progress callback when empty.
        std::shared_ptr<knowledge::TextEmbedder> embedder;
        // Where the journal's notes go and which clock they carry (the defaults when empty).
        journal::JournalWriter::Options journal;
        // Called after each round's convergence test.
        std::function<void(const RoundReport&)> onRound;
        // Called when the run starts to wait on a request whose answer nobody sees streaming: the
        // claim extraction after each turn, the teacher's evaluation of the cycle (counted from 0).
        std::function<void(RunWait, int cycle)> onWaiting;
        // Called on the engine thread when the run has started, after every completed step (a turn
        // with its claims, a round's end, an evaluation) and when the run has ended, with the live
        // record as it stands and where a continued run would go on from. A turn cut short by an
        // abort or a failure is no completed step.
        std::function<void(std::shared_ptr<const session::Session>, const RunCheckpoint&)> onCheckpoint;
        // Makes a new session's id one that no other process on the data folder uses (the history
        // reserves it); without it the id is this process's clock.
        LiveSessionStore::IdReservation reserveId;
        // Continues this stored session from its checkpoint instead of starting a new one; the
        // problem given to run() is then not read.
        std::optional<ResumePoint> resume;
    };

    SessionOrchestrator(settings::AppSettings config, SessionEnvironment environment);
    SessionOrchestrator(settings::AppSettings config, SessionEnvironment environment, Options options);
    SessionOrchestrator(const SessionOrchestrator&) = delete;
    SessionOrchestrator& operator=(const SessionOrchestrator&) = delete;

    // Runs the session on the calling coroutine's executor; every failure ends in the live
    // session (status "error" or the result "aborted"). An orchestrator runs once: a second call
    // throws Error.
    asio::awaitable<void> run(std::string problem);
    // Sets the run's signal; returns at once. Before run it does nothing. A round-extension
    // question that is still open is answered with 0, so the aborted run is not left waiting.
    void abort();

    // The key of this session in the knowledge base.
    const std::string& sessionId() const { return m_sessionId; }
    // The id of the live session this run started; empty before run.
    const std::string& liveSessionId() const { return m_liveSessionId; }
    bool running() const { return m_running; }

private:
    asio::awaitable<void> runInternal(std::string problem);
    // Runs the rounds of the state's cycle from the step the state stands at; returns the solution
    // distilled from the constructor's last reply.
    asio::awaitable<std::string> runInnerLoop(std::string problem);
    asio::awaitable<std::string> streamAgent(std::string_view agent, std::string prompt, int cycle, int round);
    asio::awaitable<void> storeClaims(std::string reply, std::string_view agent, int round, int cycle);
    asio::awaitable<void> askSingleAnswer(std::string problem);
    asio::awaitable<void> evaluateSingleAnswer(std::string problem, int cycle);
    asio::awaitable<int> askForExtension();
    asio::awaitable<void> saveToKnowledgeBase(std::string problem, double lastScore, std::string storedReason);
    void runEndSteps();

    providers::ChatOptions agentChatOptions(std::string_view agent) const;
    std::optional<AgentProfile> agentProfile(std::string_view agent) const;
    // What a role's requests are sent with, resolved once when the run starts.
    const RoleRequest& roleRequest(std::string_view role) const;
    // Adds a finished request to the role's usage and, once the session's tokens pass the budget,
    // notes that the run is to stop at the next turn.
    void countRequest(std::string_view role, const journal::RequestTrace& trace);
    // At a turn boundary: true when the budget is spent, after stopping the run as an abort does.
    bool budgetSpent();
    // Marks a completed step: the state moves to `next`, takes the claims and the live record's
    // lengths of now, and is handed on as the checkpoint. After an abort it stays where it was.
    void takeCheckpoint(RunCheckpoint::Step next);
    // `ending`: the run's last report, which stores an aborted end also when a reset or a newer
    // start has taken the live session.
    void reportCheckpoint(bool ending = false);
    bool aborted() const { return m_abortController && m_abortController->aborted(); }
    // The live session when it is still the one this run started, else none.
    const session::Session* ownSession() const;

    settings::AppSettings m_config;
    SessionEnvironment m_environment;
    Options m_options;
    std::shared_ptr<knowledge::TextEmbedder> m_embedder;
    ArgumentStore m_store;
    std::optional<journal::JournalWriter> m_journal;
    std::optional<CancelSource> m_abortController;
    std::string m_sessionId;
    std::string m_liveSessionId;
    std::vector<knowledge::KnowledgeHit> m_priorKnowledge;
    // The open round-extension question: its waitable and the resolver as the live store holds it.
    std::optional<OneShot<int>> m_extension;
    std::shared_ptr<const std::function<void(int)>> m_extensionResolver;
    std::vector<std::pair<std::string, RoleRequest>> m_roleRequests;
    // Where the run stands: the loops' cycle, round, round limit, solution, feedback, summary and
    // replies are its fields, so every checkpoint handed on is this state, and a continued run
    // starts its loops at the state it stored.
    RunCheckpoint m_state;
    std::shared_ptr<const session::Session> m_lastOwnSession;
    bool m_budgetPassed = false;
    asio::any_io_executor m_executor;
    bool m_started = false;
    bool m_running = false;
};

// Runs the orchestrator's session and holds the orchestrator until the run ends, for a front end
// that spawns the run and may drop its own reference meanwhile.
asio::awaitable<void> runOwnedSession(std::shared_ptr<SessionOrchestrator> orchestrator, std::string problem);

// The model, token limit, temperature and system prompt of an agent turn: the profile's token
// limit, temperature and system prompt over the role's options (resolveRole).
providers::ChatOptions agentTurnOptions(const RoleRequest& request, const std::optional<AgentProfile>& profile,
                                        std::string_view agent);
// The same on the active service, as an agent without a role entry of its own sends it: the
// profile's, else the active service's configuration, else 4096 and 0.7; the model is the
// configured one, else agentModel.
providers::ChatOptions agentTurnOptions(const settings::AppSettings& config, const std::optional<AgentProfile>& profile,
                                        std::string_view agent);

// The service and model each role that sends requests works with (Agent A, Agent B, the teacher,
// the claim extraction), as a run on these settings names them in the session.
std::vector<std::pair<std::string, session::RoleModel>> roleModels(const settings::AppSettings& config);

// The cycle limit a run works with: values below 1 count as 1 (with a warning), so a session
// always ends with a result.
int effectiveCycleLimit(const settings::AppSettings& config);

} // namespace korrin::engine
