#include "engine/session_orchestrator.h"

#include "core/error.h"
#include "core/id.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/claim_extraction.h"
#include "engine/convergence.h"
#include "engine/session_texts.h"
#include "engine/teacher.h"
#include "knowledge/embedding_provider.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <limits>

// GCC 12 takes asio's coroutine frame allocator (aligned_alloc, freed by asio's own operator
// delete) for a mismatched pair; the pair is asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korrin::engine {

using session::AgentKey;
using session::AgentMessage;
using session::Session;
using session::TeacherFeedback;
using session::TerminationReason;

namespace {

constexpr std::string_view kTag = "Orchestrator";
constexpr std::size_t kPriorHits = 8;
constexpr double kPriorMinSimilarity = 0.62;
constexpr std::size_t kSourceTurnCharacters = 500;
constexpr std::int64_t kDefaultMaxTokens = 4096;
constexpr double kDefaultTemperature = 0.7;

using settings::AppSettings;

// Clears the running flag however the run ends.
struct RunningFlag {
    bool& flag;
    explicit RunningFlag(bool& f) : flag(f) { flag = true; }
    ~RunningFlag() { flag = false; }
};

bool isStdException(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

providers::ChatOptions agentTurnOptions(const AppSettings& config, const std::optional<AgentProfile>& profile,
                                        std::string_view agent) {
    const settings::ProviderConfig* active = config.activeProviderConfig();
    providers::ChatOptions options;
    options.model = active && active->model ? *active->model : config.get(&AppSettings::agentModel);
    if (profile && profile->maxTokens) options.maxTokens = *profile->maxTokens;
    else if (active && active->maxTokens) options.maxTokens = *active->maxTokens;
    else options.maxTokens = kDefaultMaxTokens;
    if (profile && profile->temperature) options.temperature = *profile->temperature;
    else if (active && active->temperature) options.temperature = *active->temperature;
    else options.temperature = kDefaultTemperature;
    if (profile) options.system = (agent == AgentKey::constructor ? profile->systemPromptA : profile->systemPromptB).value_or("");
    else options.system = "";
    return options;
}

int effectiveCycleLimit(const AppSettings& config) {
    const std::int64_t limit = config.get(&AppSettings::outerLoopMaxCycles);
    if (limit < 1) {
        // With no cycle no result would ever be set and the session would stay "running".
        log::warning(kTag, "outerLoopMaxCycles is " + std::to_string(limit) + "; running 1 cycle instead");
        return 1;
    }
    return static_cast<int>(std::min<std::int64_t>(limit, std::numeric_limits<int>::max()));
}

SessionOrchestrator::SessionOrchestrator(AppSettings config, SessionEnvironment environment)
    : SessionOrchestrator(std::move(config), std::move(environment), Options{}) {}

SessionOrchestrator::SessionOrchestrator(AppSettings config, SessionEnvironment environment, Options options)
    : m_config(std::move(config)),
      m_environment(std::move(environment)),
      m_options(std::move(options)),
      m_embedder(m_options.embedder ? m_options.embedder : std::make_shared<knowledge::EmbeddingProvider>()),
      m_store(m_embedder),
      m_sessionId(generateId()) {
    if (!m_environment.liveSession || !m_environment.profiles || !m_environment.knowledgeBase)
        throw Error("SessionOrchestrator: the live session, the profiles and the knowledge base are required");
}

const Session* SessionOrchestrator::ownSession() const {
    const auto& session = m_environment.liveSession->getState().session;
    return session && session->id == m_liveSessionId ? session.get() : nullptr;
}

void SessionOrchestrator::abort() {
    if (!m_abortController) return;
    m_abortController->abort();
    // The window covers itself with the question, so it never aborts while one is open; a
    // terminal or a reset can. The aborted run must not wait for an answer nobody will give.
    if (m_extension && !m_extension->completed()) {
        auto& live = *m_environment.liveSession;
        if (m_extensionResolver && live.getState().extensionResolver == m_extensionResolver) live.grantExtension(0);
        else m_extension->complete(0);
    }
}

asio::awaitable<void> runOwnedSession(std::shared_ptr<SessionOrchestrator> orchestrator, std::string problem) {
    co_await orchestrator->run(std::move(problem));
}

asio::awaitable<void> SessionOrchestrator::run(std::string problem) {
    if (m_started) throw Error("SessionOrchestrator: an orchestrator runs once");
    m_started = true;
    RunningFlag running(m_running);
    m_executor = co_await asio::this_coro::executor;
    m_abortController.emplace();
    auto live = m_environment.liveSession;

    const std::string provider = m_config.get(&AppSettings::activeProvider);
    live->startSession(problem);
    m_liveSessionId = live->getState().session->id;
    if (!m_config.activeServiceHasKey()) {
        live->setError(missingApiKeyMessage(provider), m_liveSessionId);
        co_return;
    }

    std::exception_ptr failure;
    try {
        co_await runInternal(problem);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (aborted()) live->setFinalResult(0, TerminationReason::aborted, m_liveSessionId);
        co_return;
    }
    if (isAbortError(failure) || aborted()) {
        live->setFinalResult(0, TerminationReason::aborted, m_liveSessionId);
        co_return;
    }
    // A failure that is no std::exception carries no message of its own.
    std::string message = isStdException(failure) ? errorMessage(failure) : std::string();
    log::error(kTag, "Session failed: " + message);
    live->setError(message.empty() ? std::string(kUnknownRunFailure) : std::move(message), m_liveSessionId);
}

asio::awaitable<void> SessionOrchestrator::runInternal(std::string problem) {
    auto live = m_environment.liveSession;
    auto knowledgeBase = m_environment.knowledgeBase;
    if (m_config.get(&AppSettings::writeJournal) && !m_config.get(&AppSettings::outputPath).empty()) {
        m_journal.emplace(problem, m_config, m_options.journal);
        live->setSessionPath(m_journal->sessionPath(), m_liveSessionId);
    }

    co_await knowledgeBase->init();
    try {
        std::string text = problem;
        std::vector<double> vector = co_await m_store.embedText(std::move(text));
        m_priorKnowledge = co_await knowledgeBase->search(std::move(vector), kPriorHits, kPriorMinSimilarity);
    } catch (const std::exception& e) {
        m_priorKnowledge.clear();
        log::warning(kTag, std::string("No prior knowledge: ") + e.what());
    }
    if (!m_priorKnowledge.empty()) log::info(kTag, priorKnowledgeLogMessage(m_priorKnowledge.size()));

    std::string solution;
    std::string feedbackText;
    double lastScore = 0;
    std::string storedReason(TerminationReason::maxIterations);
    const int cycles = effectiveCycleLimit(m_config);
    const auto threshold = static_cast<double>(m_config.get(&AppSettings::scoreThreshold));
    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (aborted()) break;
        live->setCycle(cycle, 0, m_liveSessionId);
        std::string startSolution = solution;
        std::string cycleFeedback = feedbackText;
        std::string cycleProblem = problem;
        solution = co_await runInnerLoop(std::move(cycleProblem), std::move(startSolution), std::move(cycleFeedback), cycle);
        live->setCurrentSolution(solution, m_liveSessionId);
        if (aborted()) break;
        if (m_journal) m_journal->writeDistilledSolution(cycle, solution);

        // No signal: an abort lets the evaluation finish and be recorded.
        std::string teacherProblem = problem;
        std::string teacherSolution = solution;
        if (m_options.onWaiting) m_options.onWaiting(RunWait::teacherEvaluation, cycle);
        TeacherFeedback evaluation = co_await runTeacherEvaluation(m_config, m_executor, std::move(teacherProblem),
                                                                   std::move(teacherSolution), cycle);
        live->addTeacherFeedback(evaluation, m_liveSessionId);
        if (m_journal) m_journal->writeTeacherFeedback(cycle, evaluation);
        lastScore = evaluation.score;
        if (evaluation.approved || evaluation.score >= threshold) {
            storedReason = evaluation.approved ? TerminationReason::teacherApproved : TerminationReason::scoreThreshold;
            live->setFinalResult(evaluation.score, storedReason, m_liveSessionId);
            break;
        }
        feedbackText = formatTeacherFeedback(evaluation);
        if (cycle == cycles - 1) live->setFinalResult(evaluation.score, TerminationReason::maxIterations, m_liveSessionId);
    }

    runEndSteps();
    std::string savedProblem = problem;
    co_await saveToKnowledgeBase(std::move(savedProblem), lastScore, std::move(storedReason));
}

void SessionOrchestrator::runEndSteps() {
    auto live = m_environment.liveSession;
    const std::size_t count = m_store.count();
    live->setArgumentCount(static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max())),
                           m_liveSessionId);
    if (!m_journal) return;
    const auto byCycle = m_store.getClaimsByCycle();
    journal::ClaimsByCycle graph;
    for (const auto& [cycle, claims] : byCycle)
        for (const auto& claim : claims) graph[cycle].push_back({claim->agent, claim->text});
    m_journal->writeArgumentGraph(graph, count);
    // The record as it is now: an abort result is set only after the end steps.
    if (const Session* session = ownSession()) m_journal->writeFinalSolution(*session);
}

asio::awaitable<void> SessionOrchestrator::saveToKnowledgeBase(std::string problem, double lastScore,
                                                              std::string storedReason) {
    const auto& profiles = m_environment.profiles->getState();
    knowledge::SessionToSave record;
    record.sessionId = m_sessionId;
    record.problem = std::move(problem);
    record.claims = m_store.sessionClaims();
    record.finalScore = lastScore;
    record.terminationReason = std::move(storedReason);
    record.profileA = profiles.agentAProfileId;
    record.profileB = profiles.agentBProfileId;
    auto knowledgeBase = m_environment.knowledgeBase;
    co_await knowledgeBase->saveSession(std::move(record));
}

asio::awaitable<std::string> SessionOrchestrator::runInnerLoop(std::string problem, std::string startSolution,
                                                               std::string feedbackText, int cycle) {
    auto live = m_environment.liveSession;
    const std::int64_t minRounds = m_config.get(&AppSettings::devilMinRounds);
    const double entropyThreshold = m_config.get(&AppSettings::entropyThreshold);
    std::int64_t roundLimit = m_config.get(&AppSettings::innerLoopMaxRounds);
    const std::vector<knowledge::KnowledgeHit> noPrior;
    const ConvergenceMeasure convergence;
    std::string constructorReply;

    for (int round = 0; round < roundLimit && !aborted(); ++round) {
        live->setCycle(cycle, round, m_liveSessionId);
        // Taken once, so the critic's list lacks the constructor's claims of this round.
        const std::string summary = m_store.getContextSummary(cycle);

        const auto& prior = cycle == 0 && round == 0 ? m_priorKnowledge : noPrior;
        std::string constructorPrompt = buildConstructorPrompt(problem, startSolution, summary, feedbackText, prior);
        constructorReply = co_await streamAgent(AgentKey::constructor, std::move(constructorPrompt), cycle, round);
        std::string constructorClaims = constructorReply;
        co_await storeClaims(std::move(constructorClaims), AgentKey::constructor, round, cycle);
        if (m_journal)
            m_journal->writeAgentTurn(cycle, round, AgentKey::constructor, constructorReply, extractSignal(constructorReply));

        std::string devilPrompt = buildDevilPrompt(problem, constructorReply, summary, feedbackText, round, minRounds);
        const std::string devilReply = co_await streamAgent(AgentKey::devil, std::move(devilPrompt), cycle, round);
        std::string devilClaims = devilReply;
        co_await storeClaims(std::move(devilClaims), AgentKey::devil, round, cycle);
        if (m_journal) m_journal->writeAgentTurn(cycle, round, AgentKey::devil, devilReply, extractSignal(devilReply));

        // isConverged's rule, with the value kept for the round report.
        RoundReport report;
        report.cycle = cycle;
        report.round = round;
        report.claimCount = m_store.count();
        report.entropy = convergence.clusterEntropy(m_store.getEmbeddingsByCycle(cycle));
        report.converged = report.entropy < entropyThreshold;
        if (m_options.onRound) m_options.onRound(report);
        if (report.converged) break;
        const bool done = devilReply.find(kInnerLoopDoneSignal) != std::string::npos;
        if (done && round >= minRounds - 1) break;
        if (round == roundLimit - 1 && !done && !aborted()) {
            const int extra = co_await askForExtension();
            if (extra > 0) roundLimit += extra;
        }
    }
    co_return extractSolution(constructorReply);
}

asio::awaitable<int> SessionOrchestrator::askForExtension() {
    auto live = m_environment.liveSession;
    // A run whose session is gone has nobody to ask.
    if (!ownSession()) co_return 0;
    OneShot<int> answer(m_executor);
    m_extension.emplace(answer);
    live->requestExtension(answer.resolver());
    m_extensionResolver = live->getState().extensionResolver;
    const int extra = co_await answer.wait();
    m_extension.reset();
    m_extensionResolver.reset();
    co_return extra;
}

providers::ChatOptions SessionOrchestrator::agentChatOptions(std::string_view agent) const {
    const auto& profiles = *m_environment.profiles;
    const auto& state = profiles.getState();
    const auto profile = profiles.getProfile(agent == AgentKey::constructor ? state.agentAProfileId : state.agentBProfileId);
    providers::ChatOptions options = agentTurnOptions(m_config, profile, agent);
    options.signal = m_abortController->signal();
    return options;
}

asio::awaitable<std::string> SessionOrchestrator::streamAgent(std::string_view agent, std::string prompt, int cycle,
                                                              int round) {
    auto live = m_environment.liveSession;
    auto provider = providers::createProvider(m_config, m_executor);
    providers::ChatOptions options = agentChatOptions(agent);
    const CancelSignal signal = options.signal;

    AgentMessage message;
    message.id = generateId();
    message.agent = std::string(agent);
    message.cycle = cycle;
    message.round = round;
    message.timestamp = nowMs();
    // The message exists before the request is sent, so the column shows the turn at once.
    live->addMessage(std::move(message), m_liveSessionId);

    std::vector<providers::ChatMessage> messages;
    messages.push_back(providers::userMessage(std::move(prompt)));
    ChunkStream stream = provider->chat(std::move(messages), std::move(options));
    std::string reply;
    while (auto chunk = co_await stream.next()) {
        // A chunk that arrives after the abort is dropped; the reading stops with the text so far.
        if (signal.aborted()) {
            stream.stop();
            break;
        }
        reply += *chunk;
        live->appendToLastMessage(agent, *chunk, m_liveSessionId);
    }
    co_return reply;
}

asio::awaitable<void> SessionOrchestrator::storeClaims(std::string reply, std::string_view agent, int round, int cycle) {
    const double threshold = m_config.get(&AppSettings::similarityThreshold);
    const std::string source = utf16Prefix(reply, kSourceTurnCharacters);
    std::string text = reply;
    if (m_options.onWaiting) m_options.onWaiting(RunWait::claimExtraction, cycle);
    const std::vector<std::string> claims = co_await extractClaims(std::move(text), m_config, m_executor);
    for (const std::string& claim : claims) {
        // One after the other: a claim added here takes part in the test of the next one.
        std::string candidate = claim;
        const bool duplicate = co_await m_store.isAlreadyDiscussed(std::move(candidate), threshold);
        if (duplicate) continue;
        std::string added = claim;
        std::string agentKey(agent);
        std::string sourceTurn = source;
        co_await m_store.addClaim(std::move(added), std::move(agentKey), std::move(sourceTurn), round, cycle);
    }
}

} // namespace korrin::engine
