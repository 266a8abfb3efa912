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
    asio::awaitable<std::string> runInnerLoop(std::string problem, std::string startSolution, std::string feedbackText,
                                              int cycle);
    asio::awaitable<std::string> streamAgent(std::string_view agent, std::string prompt, int cycle, int round);
    asio::awaitable<void> storeClaims(std::string reply, std::string_view agent, int round, int cycle);
    asio::awaitable<int> askForExtension();
    asio::awaitable<void> saveToKnowledgeBase(std::string problem, double lastScore, std::string storedReason);
    void runEndSteps();

    providers::ChatOptions agentChatOptions(std::string_view agent) const;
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
    asio::any_io_executor m_executor;
    bool m_started = false;
    bool m_running = false;
};

// Runs the orchestrator's session and holds the orchestrator until the run ends, for a front end
// that spawns the run and may drop its own reference meanwhile.
asio::awaitable<void> runOwnedSession(std::shared_ptr<SessionOrchestrator> orchestrator, std::string problem);

// The model, token limit, temperature and system prompt of an agent turn: the profile's, else the
// active service's configuration, else 4096 and 0.7; the model is the configured one, else
// agentModel. Exposed for tests.
providers::ChatOptions agentTurnOptions(const settings::AppSettings& config, const std::optional<AgentProfile>& profile,
                                        std::string_view agent);

// The cycle limit a run works with: values below 1 count as 1 (with a warning), so a session
// always ends with a result.
int effectiveCycleLimit(const settings::AppSettings& config);

} // namespace korrin::engine
