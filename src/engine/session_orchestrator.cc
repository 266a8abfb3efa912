/*
 * Drives one session as coroutines: run sets up or restores the state, runInternal goes through
 * the cycles, runInnerLoop lets constructor and devil take turns within a cycle, and the teacher's
 * evaluation decides whether another cycle follows. m_state is both the loops' variables and the
 * checkpoint: takeCheckpoint moves it on after a completed step and reports it, and a resumed run
 * enters the loops at m_state.next. Answered requests are counted against the token budget, and a
 * spent budget stops the run through the same abort controller as abort(). The live session can be
 * replaced while a run waits, so its updates carry m_liveSessionId and ownSession() compares that
 * id before the record is read.
 */
#include "engine/session_orchestrator.h"

#include "core/error.h"
#include "core/id.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/claim_extraction.h"
#include "engine/convergence.h"
#include "engine/role_request.h"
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
// The roles that run resolves into m_roleRequests; roleRequest throws for any other. The single
// answer has a usage role of its own but borrows the constructor's request, so it is absent here.
constexpr std::string_view kRequestRoles[] = {session::UsageRole::constructor, session::UsageRole::devil,
                                              session::UsageRole::teacher, session::UsageRole::extraction};

using settings::AppSettings;

// Clears the running flag however the run ends.
struct RunningFlag {
    // Refers to a member of the orchestrator, which must therefore outlive the coroutine that
    // holds this guard.
    bool& flag;
    explicit RunningFlag(bool& f) : flag(f) { flag = true; }
    ~RunningFlag() { flag = false; }
};

// An exception_ptr shows its type only by being thrown again. The pointer must not be null, as
// rethrowing a null one is undefined.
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

// Lays a profile over the role's options. Token limit and temperature replace the request's only
// where the profile sets them: over 4096 and 0.7, a profile with just a temperature of 0.2 gives
// 4096 and 0.2.
providers::ChatOptions agentTurnOptions(const RoleRequest& request, const std::optional<AgentProfile>& profile,
                                        std::string_view agent) {
    providers::ChatOptions options = request.options;
    if (!profile) return options;
    if (profile->maxTokens) options.maxTokens = *profile->maxTokens;
    if (profile->temperature) options.temperature = *profile->temperature;
    // Unlike the limits, the system prompt is replaced in any case: a profile without one for this
    // agent sends an empty prompt. An agent other than the constructor gets prompt B.
    options.system = (agent == AgentKey::constructor ? profile->systemPromptA : profile->systemPromptB).value_or("");
    return options;
}

providers::ChatOptions agentTurnOptions(const AppSettings& config, const std::optional<AgentProfile>& profile,
                                        std::string_view agent) {
    // The null role entry means that a model or service set for this role in the record is not
    // considered; the active service applies.
    return agentTurnOptions(resolveRole(config, agent, nullptr), profile, agent);
}

std::vector<std::pair<std::string, session::RoleModel>> roleModels(const AppSettings& config) {
    std::vector<std::pair<std::string, session::RoleModel>> models;
    for (std::string_view role : kRequestRoles) {
        // Resolved as run does it, so the models shown for the session are those its requests
        // name.
        RoleRequest request = resolveRole(config, role);
        models.emplace_back(std::string(role), session::RoleModel{std::move(request.service), std::move(request.model)});
    }
    return models;
}

// Brings the setting into the range from 1 to the largest int, since cycles are counted in an int:
// 0 and -3 give 1, 5 stays 5.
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

// m_embedder reads the member m_options, not the parameter that was moved from, and m_store takes
// m_embedder. Members are initialized in the order the class declares them, so m_options must be
// declared before m_embedder and m_embedder before m_store.
SessionOrchestrator::SessionOrchestrator(AppSettings config, SessionEnvironment environment, Options options)
    : m_config(std::move(config)),
      m_environment(std::move(environment)),
      m_options(std::move(options)),
      m_embedder(m_options.embedder ? m_options.embedder : std::make_shared<knowledge::EmbeddingProvider>()),
      m_store(m_embedder),
      m_sessionId(generateId()) {
    // Tested here once, because the methods below dereference these three without asking. The
    // callbacks in the options may be empty and are tested at each use.
    if (!m_environment.liveSession || !m_environment.profiles || !m_environment.knowledgeBase)
        throw Error("SessionOrchestrator: the live session, the profiles and the knowledge base are required");
}

// The session this run started, or null once a reset or a newer start has replaced it. The pointer
// is borrowed from the live state, so fetch it again after a co_await instead of keeping it across
// one.
const Session* SessionOrchestrator::ownSession() const {
    const auto& session = m_environment.liveSession->getState().session;
    return session && session->id == m_liveSessionId ? session.get() : nullptr;
}

void SessionOrchestrator::abort() {
    // Before run has created the controller there is nothing to stop, and the call does nothing.
    if (!m_abortController) return;
    // The signal comes before the answer below, so the coroutine that wakes from the question
    // already sees aborted() and grants no rounds.
    m_abortController->abort();
    // The window covers itself with the question, so it never aborts while one is open; a
    // terminal or a reset can. The aborted run must not wait for an answer nobody will give.
    if (m_extension && !m_extension->completed()) {
        auto& live = *m_environment.liveSession;
        // When the open question in the live session is still this run's, it is answered there;
        // otherwise only this run's own wait is ended, so a newer run's question is left alone.
        if (m_extensionResolver && live.getState().extensionResolver == m_extensionResolver) live.grantExtension(0);
        else m_extension->complete(0);
    }
}

// The shared pointer is a parameter by value and so lives in the coroutine's frame: the
// orchestrator stays alive until run has ended, even when the caller lets go of it.
asio::awaitable<void> runOwnedSession(std::shared_ptr<SessionOrchestrator> orchestrator, std::string problem) {
    co_await orchestrator->run(std::move(problem));
}

namespace {

// The stored record as a continued run takes it up: without what came after its checkpoint (a
// turn that was streaming, a round's measure that is taken again).
session::Session restoredSession(const ResumePoint& point) {
    // The lists are shared and const, so a shortened one is built anew and the resume point keeps
    // its own.
    session::Session session = point.session;
    const RunCheckpoint& checkpoint = point.checkpoint;
    // With 7 messages and a count of 6 the first six stay. A list that is not longer than its
    // count is kept as it is.
    if (session.messages->size() > checkpoint.messageCount)
        session.messages = std::make_shared<const session::MessageVector>(
            session.messages->begin(), session.messages->begin() + static_cast<std::ptrdiff_t>(checkpoint.messageCount));
    if (session.teacherFeedbacks->size() > checkpoint.feedbackCount)
        session.teacherFeedbacks = std::make_shared<const session::FeedbackVector>(
            session.teacherFeedbacks->begin(),
            session.teacherFeedbacks->begin() + static_cast<std::ptrdiff_t>(checkpoint.feedbackCount));
    if (session.convergence->size() > checkpoint.convergenceCount)
        session.convergence = std::make_shared<const std::vector<session::ConvergencePoint>>(
            session.convergence->begin(),
            session.convergence->begin() + static_cast<std::ptrdiff_t>(checkpoint.convergenceCount));
    session.currentCycle = checkpoint.cycle;
    session.currentRound = checkpoint.round;
    return session;
}

} // namespace

// Runs the session to its end, once per orchestrator. An exception out of runInternal does not
// reach the caller: it becomes the live session's aborted result or its error, and a checkpoint is
// reported either way.
asio::awaitable<void> SessionOrchestrator::run(std::string problem) {
    if (m_started) throw Error("SessionOrchestrator: an orchestrator runs once");
    m_started = true;
    RunningFlag running(m_running);
    m_executor = co_await asio::this_coro::executor;
    m_abortController.emplace();
    auto live = m_environment.liveSession;
    // Resolved once for the whole run, so its turns keep their service and model. The list is
    // complete before roleRequest hands out references into it; adding to it later could
    // invalidate them.
    for (std::string_view role : kRequestRoles) m_roleRequests.emplace_back(std::string(role), resolveRole(m_config, role));

    if (m_options.resume) {
        // A resumed run takes the problem from its record; the argument is ignored.
        problem = m_options.resume->session.problem;
        m_state = m_options.resume->checkpoint;
        // The stored key replaces the one made in the constructor, so the continued run is saved
        // to the knowledge base under the id it began with.
        if (!m_state.knowledgeSessionId.empty()) m_sessionId = m_state.knowledgeSessionId;
        live->restoreSession(restoredSession(*m_options.resume));
    } else {
        live->startSession(problem, m_options.reserveId);
        // A resumed run has its limit from the checkpoint instead, with the extra rounds already
        // granted.
        m_state.roundLimit = m_config.get(&AppSettings::innerLoopMaxRounds);
        m_state.storedReason = TerminationReason::maxIterations;
        m_state.knowledgeSessionId = m_sessionId;
        m_state.settings = settings::toJson(m_config, settings::ApiKeys::Blank);
        const auto& profiles = *m_environment.profiles;
        const auto& state = profiles.getState();
        const auto profileJson = [&](const std::string& id) {
            const auto profile = profiles.getProfile(id);
            return profile ? toJson(*profile) : Json(nullptr);
        };
        // agentProfile looks these up by agent key, so the two names must equal the AgentKey
        // values. An id that names no profile is kept as null, which a resumed run reads as "no
        // profile" instead of turning to the present choice.
        m_state.profiles = Json{{"constructor", profileJson(state.agentAProfileId)},
                                {"devil", profileJson(state.agentBProfileId)}};
    }
    // Known only now that the session is started or restored. The later updates and ownSession()
    // depend on it.
    m_liveSessionId = live->getState().session->id;

    live->setModels(roleModels(m_config), m_liveSessionId);

    // A continued session counts what it used before: past its budget it stops at once.
    if (m_options.resume && m_config.sessionTokenBudget) {
        std::int64_t total = 0;
        for (const auto& [role, usage] : live->getState().session->usage) total += usage.totalTokens();
        // countRequest tests the budget only after a request, so without this sum a resumed run
        // would send one more first. Reaching the budget exactly is still allowed: with 10000, a
        // total of 10000 goes on and 10001 stops.
        m_budgetPassed = total > *m_config.sessionTokenBudget;
    }
    // Ends before any request is sent. The state still stands at its step, so the session can be
    // continued once the key is there.
    if (const auto missing = m_config.firstServiceWithoutKey()) {
        live->setError(missingApiKeyMessage(*missing), m_liveSessionId);
        reportCheckpoint();
        co_return;
    }
    // Reported before the first step, so even a session that fails in its first turn has a state
    // to continue from.
    reportCheckpoint();

    std::exception_ptr failure;
    try {
        co_await runInternal(problem);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // An abort can also end the loops without an exception. The state then keeps its last
        // completed step; only an undisturbed run is marked finished.
        if (aborted()) live->setFinalResult(0, TerminationReason::aborted, m_liveSessionId);
        else m_state.next = RunCheckpoint::Step::finished;
        reportCheckpoint(true);
        co_return;
    }
    // Once an abort was asked for, any failure counts as its consequence and is not shown as an
    // error.
    if (isAbortError(failure) || aborted()) {
        live->setFinalResult(0, TerminationReason::aborted, m_liveSessionId);
        reportCheckpoint(true);
        co_return;
    }
    // A failure that is no std::exception carries no message of its own.
    std::string message = isStdException(failure) ? errorMessage(failure) : std::string();
    log::error(kTag, "Session failed: " + message);
    live->setError(message.empty() ? std::string(kUnknownRunFailure) : std::move(message), m_liveSessionId);
    reportCheckpoint(true);
}

// The session's body: journal and stored claims first, then prior knowledge and the single answer,
// then the cycles, then the end steps and the knowledge base. The end steps and the save also
// follow an abort that left the loops without an exception.
asio::awaitable<void> SessionOrchestrator::runInternal(std::string problem) {
    using Step = RunCheckpoint::Step;
    auto live = m_environment.liveSession;
    auto knowledgeBase = m_environment.knowledgeBase;
    if (m_config.get(&AppSettings::writeJournal) && !m_config.get(&AppSettings::outputPath).empty()) {
        // A resumed run writes on in its session's folder; without a stored path it begins a new
        // journal. The path then goes into the state, so the next checkpoint carries it.
        if (!m_state.journalPath.empty()) m_journal.emplace(journal::JournalWriter::continueIn(m_state.journalPath, m_options.journal));
        else m_journal.emplace(problem, m_config, m_options.journal);
        m_state.journalPath = m_journal->sessionPath();
        live->setSessionPath(m_journal->sessionPath(), m_liveSessionId);
    }
    // Restored before anything reads the store: the claims summary, the duplicate test and the
    // entropy all build on it.
    if (m_options.resume) m_store.restore(m_state.claims);

    // Outside the try below on purpose of outcome: a failure here ends the run, while a failed
    // search only leaves the first prompt without prior knowledge.
    co_await knowledgeBase->init();
    // The prior knowledge goes into the first constructor prompt only.
    if (m_state.next == Step::constructorTurn && m_state.cycle == 0 && m_state.round == 0) {
        try {
            std::string text = problem;
            std::vector<double> vector = co_await m_store.embedText(std::move(text));
            m_priorKnowledge = co_await knowledgeBase->search(std::move(vector), kPriorHits, kPriorMinSimilarity);
        } catch (const std::exception& e) {
            m_priorKnowledge.clear();
            log::warning(kTag, std::string("No prior knowledge: ") + e.what());
        }
        if (!m_priorKnowledge.empty()) log::info(kTag, priorKnowledgeLogMessage(m_priorKnowledge.size()));
    }
    const bool compare = m_config.compareWithSingleAnswer.value_or(false);
    // A single answer that an abort cut off is asked again by the continued run.
    const Session* own = ownSession();
    // A stored answer that is "done" or "error" is kept by a resumed run and not asked again.
    if (compare && (!m_options.resume || !own || !own->singleAnswer || own->singleAnswer->status == "running"))
        co_await askSingleAnswer(problem);

    // The knowledge base's reason is this run's own: a continued run that ends without approval
    // records the cycle limit, whatever an aborted evaluation before it left in the state.
    std::string storedReason(TerminationReason::maxIterations);
    const int cycles = effectiveCycleLimit(m_config);
    const auto threshold = static_cast<double>(m_config.get(&AppSettings::scoreThreshold));
    // A checkpoint that already stands at finished skips the cycles and goes straight to the end
    // steps.
    while (m_state.cycle < cycles && !aborted() && m_state.next != Step::finished) {
        const int cycle = m_state.cycle;
        // A run resumed at the evaluation has its solution in m_state.cycleSolution and skips the
        // rounds.
        if (m_state.next != Step::teacherEvaluation) {
            live->setCycle(cycle, m_state.round, m_liveSessionId);
            std::string solution = co_await runInnerLoop(problem);
            live->setCurrentSolution(solution, m_liveSessionId);
            // An aborted cycle stays at its start: a continued run takes its last step again.
            if (aborted()) break;
            if (m_journal) m_journal->writeDistilledSolution(cycle, solution);
            // Before the evaluation the state holds the solution to evaluate.
            m_state.cycleSolution = std::move(solution);
            // The solution is put into the state before this call, so the reported checkpoint
            // contains what the evaluation needs. The same field later serves as the solution the
            // next cycle starts from.
            takeCheckpoint(Step::teacherEvaluation);
        }

        // The state stays at the evaluation, which a continued run then takes up.
        if (budgetSpent()) break;
        // No signal: an abort lets the evaluation finish and be recorded.
        std::string teacherProblem = problem;
        std::string teacherSolution = m_state.cycleSolution;
        if (m_options.onWaiting) m_options.onWaiting(RunWait::teacherEvaluation, cycle);
        journal::RequestTrace trace;
        TeacherFeedback evaluation = co_await runTeacherEvaluation(m_config, m_executor, std::move(teacherProblem),
                                                                   std::move(teacherSolution), cycle, &trace);
        countRequest(session::UsageRole::teacher, trace);
        live->addTeacherFeedback(evaluation, m_liveSessionId);
        if (m_journal) m_journal->writeTeacherFeedback(cycle, evaluation);
        m_state.lastScore = evaluation.score;
        // Either condition ends the run, and approval gives the reason when both hold. With a
        // threshold of 80, an unapproved 85 ends by score, and an approved 60 ends by approval.
        if (evaluation.approved || evaluation.score >= threshold) {
            storedReason = evaluation.approved ? TerminationReason::teacherApproved : TerminationReason::scoreThreshold;
            live->setFinalResult(evaluation.score, storedReason, m_liveSessionId);
            m_state.storedReason = storedReason;
            takeCheckpoint(Step::finished);
            break;
        }
        // Cycles count from 0, so with a limit of 3 this is cycle 2. The reason for the knowledge
        // base is still the cycle limit it began with.
        if (cycle == cycles - 1) {
            live->setFinalResult(evaluation.score, TerminationReason::maxIterations, m_liveSessionId);
            takeCheckpoint(Step::finished);
            break;
        }
        // An aborted run stays at this evaluation (a continued run evaluates again).
        if (aborted()) break;
        // The state is made ready for the new cycle before the checkpoint, so a resumed run begins
        // exactly there. The solution stays as the one to improve, and the round limit returns to
        // the setting, without the extra rounds granted in the old cycle.
        m_state.cycle = cycle + 1;
        m_state.round = 0;
        m_state.roundLimit = m_config.get(&AppSettings::innerLoopMaxRounds);
        m_state.feedbackText = formatTeacherFeedback(evaluation);
        m_state.constructorReply.clear();
        m_state.devilReply.clear();
        takeCheckpoint(Step::constructorTurn);
    }

    // Evaluated after the cycles, with the number of the cycle the run ended in.
    if (compare && !aborted()) {
        std::string singleProblem = problem;
        co_await evaluateSingleAnswer(std::move(singleProblem), m_state.cycle);
    }
    runEndSteps();
    std::string savedProblem = problem;
    co_await saveToKnowledgeBase(std::move(savedProblem), m_state.lastScore, std::move(storedReason));
}

void SessionOrchestrator::runEndSteps() {
    auto live = m_environment.liveSession;
    const std::size_t count = m_store.count();
    // The store counts in size_t and the live session takes an int, so the count is capped instead
    // of wrapping round.
    live->setArgumentCount(static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max())),
                           m_liveSessionId);
    // Without a journal only the argument count is published.
    if (!m_journal) return;
    const auto byCycle = m_store.getClaimsByCycle();
    journal::ClaimsByCycle graph;
    for (const auto& [cycle, claims] : byCycle)
        for (const auto& claim : claims) graph[cycle].push_back({claim->agent, claim->text});
    m_journal->writeArgumentGraph(graph, count);
    // The record as it is now: an abort result is set only after the end steps.
    if (const Session* session = ownSession()) {
        m_journal->writeFinalSolution(*session);
        // Notes beside the ones above, which keep their bytes and links.
        const auto& profiles = m_environment.profiles->getState();
        m_journal->writeUsage(*session, {profiles.agentAName, profiles.agentBName});
        m_journal->writeConvergence(*session);
        if (session->singleAnswer) m_journal->writeSingleAnswer(*session);
    }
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
    // The choice may have changed since the session began, so a resumed run records the profiles
    // it really used. Where agentProfile gives none, the id chosen now stays.
    if (m_options.resume) {
        if (auto stored = agentProfile(AgentKey::constructor)) record.profileA = stored->id;
        if (auto stored = agentProfile(AgentKey::devil)) record.profileB = stored->id;
    }
    auto knowledgeBase = m_environment.knowledgeBase;
    co_await knowledgeBase->saveSession(std::move(record));
}

// Runs the rounds of the current cycle from m_state.round on and returns the solution found in the
// constructor's latest reply. It ends by convergence, by the critic's signal, at the round limit
// or by an abort.
asio::awaitable<std::string> SessionOrchestrator::runInnerLoop(std::string problem) {
    using Step = RunCheckpoint::Step;
    auto live = m_environment.liveSession;
    const int cycle = m_state.cycle;
    const std::int64_t minRounds = m_config.get(&AppSettings::devilMinRounds);
    const double entropyThreshold = m_config.get(&AppSettings::entropyThreshold);
    const std::vector<knowledge::KnowledgeHit> noPrior;
    const ConvergenceMeasure convergence;

    while (m_state.round < m_state.roundLimit && !aborted()) {
        const int round = m_state.round;
        // The step the state stands at: a continued run's first round may start past its turns.
        const Step from = m_state.next;
        live->setCycle(cycle, round, m_liveSessionId);
        // The turns to run depend on the step the round was entered with: a run resumed at the
        // devil's turn reads the constructor's reply and the summary from the state, and one
        // resumed at the round's end only measures again.
        if (from == Step::constructorTurn) {
            // A spent budget also raises the abort, so the caller sees aborted() and leaves before
            // the evaluation.
            if (budgetSpent()) break;
            // Taken once, so the critic's list lacks the constructor's claims of this round.
            m_state.roundSummary = m_store.getContextSummary(cycle);
            // Prior knowledge belongs to round 0 of cycle 0; later prompts get the empty list.
            const auto& prior = cycle == 0 && round == 0 ? m_priorKnowledge : noPrior;
            std::string constructorPrompt =
                buildConstructorPrompt(problem, m_state.cycleSolution, m_state.roundSummary, m_state.feedbackText, prior);
            m_state.constructorReply = co_await streamAgent(AgentKey::constructor, std::move(constructorPrompt), cycle, round);
            std::string constructorClaims = m_state.constructorReply;
            co_await storeClaims(std::move(constructorClaims), AgentKey::constructor, round, cycle);
            if (m_journal)
                m_journal->writeAgentTurn(cycle, round, AgentKey::constructor, m_state.constructorReply,
                                          extractSignal(m_state.constructorReply));
            // Taken only after the reply, its claims and its journal note are done. A failure
            // before this point leaves the step at the constructor's turn, and a continued run
            // repeats the turn whole.
            takeCheckpoint(Step::devilTurn);
        }

        if (from == Step::constructorTurn || from == Step::devilTurn) {
            if (budgetSpent()) break;
            std::string devilPrompt = buildDevilPrompt(problem, m_state.constructorReply, m_state.roundSummary,
                                                       m_state.feedbackText, round, minRounds);
            m_state.devilReply = co_await streamAgent(AgentKey::devil, std::move(devilPrompt), cycle, round);
            std::string devilClaims = m_state.devilReply;
            co_await storeClaims(std::move(devilClaims), AgentKey::devil, round, cycle);
            if (m_journal)
                m_journal->writeAgentTurn(cycle, round, AgentKey::devil, m_state.devilReply, extractSignal(m_state.devilReply));
            takeCheckpoint(Step::roundEnd);
        }

        // isConverged's rule, with the value kept for the round report.
        RoundReport report;
        report.cycle = cycle;
        report.round = round;
        report.claimCount = m_store.count();
        // Measured over the claims of this cycle alone, while the claim count above covers the
        // whole store. An entropy equal to the threshold does not yet count as converged.
        report.entropy = convergence.clusterEntropy(m_store.getEmbeddingsByCycle(cycle));
        report.converged = report.entropy < entropyThreshold;
        if (m_options.onRound) m_options.onRound(report);
        session::ConvergencePoint point{cycle,
                                        round,
                                        report.entropy,
                                        entropyThreshold,
                                        report.converged,
                                        false,
                                        static_cast<std::int64_t>(report.claimCount)};
        // Put before the question about extra rounds, so the measure is there while the answer is
        // awaited; it is put again with loopEnded set once the end is certain.
        live->putConvergencePoint(point, m_liveSessionId);
        const bool done = m_state.devilReply.find(kInnerLoopDoneSignal) != std::string::npos;
        // Convergence ends the loop in any round, the critic's signal only from the minimum on:
        // with 3 minimum rounds it counts from round index 2, the third round.
        bool loopEnds = report.converged || (done && round >= minRounds - 1);
        // Asked only in the last allowed round, when neither convergence nor the critic has
        // settled the matter. A signal that came too early also suppresses the question.
        if (!loopEnds && round == m_state.roundLimit - 1 && !done && !aborted()) {
            const int extra = co_await askForExtension();
            // An abort ends the loop here; the state keeps the limit its last step had.
            if (extra > 0 && !aborted()) m_state.roundLimit += extra;
        }
        // Reads the limit again after a possible extension: in round 4 of 5, two extra rounds make
        // it 7 and the loop goes on, while an answer of 0 leaves 5 and ends it.
        if (round == m_state.roundLimit - 1 || aborted()) loopEnds = true;
        if (loopEnds) {
            point.loopEnded = true;
            live->putConvergencePoint(point, m_liveSessionId);
            break;
        }
        // Advanced before the checkpoint, so the stored step is the first turn of the new round.
        m_state.round = round + 1;
        takeCheckpoint(Step::constructorTurn);
    }
    co_return extractSolution(m_state.constructorReply);
}

// Puts the question to the live session and waits for the number of extra rounds. The answer comes
// through the resolver or, on an abort, as 0.
asio::awaitable<int> SessionOrchestrator::askForExtension() {
    auto live = m_environment.liveSession;
    // A run whose session is gone has nobody to ask.
    if (!ownSession()) co_return 0;
    OneShot<int> answer(m_executor);
    m_extension.emplace(answer);
    live->requestExtension(answer.resolver());
    // Read back from the live state, because abort() compares this very value to tell whether the
    // open question is still this run's. Both members are set before the wait, since abort() can
    // only run meaningfully against them while it lasts.
    m_extensionResolver = live->getState().extensionResolver;
    const int extra = co_await answer.wait();
    // Cleared after the answer, so a later abort finds no question to close.
    m_extension.reset();
    m_extensionResolver.reset();
    co_return extra;
}

// The reference points into m_roleRequests and holds for the run. Before run has filled the list,
// each role throws.
const RoleRequest& SessionOrchestrator::roleRequest(std::string_view role) const {
    for (const auto& [name, request] : m_roleRequests)
        if (name == role) return request;
    throw Error("SessionOrchestrator: no request role " + std::string(role));
}

// Adds one request to the live record, then sums the record, so tokens used before a resume count
// too. It only raises m_budgetPassed: the step in progress still finishes, and budgetSpent acts
// before the next one.
void SessionOrchestrator::countRequest(std::string_view role, const journal::RequestTrace& trace) {
    auto live = m_environment.liveSession;
    live->addUsage(role, journal::measureRequest(trace, m_config), m_liveSessionId);
    const auto budget = m_config.sessionTokenBudget;
    if (!budget || m_budgetPassed) return;
    const Session* session = ownSession();
    if (!session) return;
    std::int64_t total = 0;
    for (const auto& [name, usage] : session->usage) total += usage.totalTokens();
    // Strictly more than the budget: at 1000, requests of 600 and 400 still pass, and one token
    // more spends it.
    if (total > *budget) m_budgetPassed = true;
}

// More than a question: the first call after the budget has passed notes it in the live session
// and aborts the run. Callers must leave their loop when it returns true.
bool SessionOrchestrator::budgetSpent() {
    if (!m_budgetPassed) return false;
    if (!aborted()) {
        log::info(kTag, "The session's token budget is spent; stopping as an abort does");
        m_environment.liveSession->setBudgetReached(m_liveSessionId);
        m_abortController->abort();
    }
    return true;
}

void SessionOrchestrator::takeCheckpoint(RunCheckpoint::Step next) {
    // A turn cut short by an abort is no completed step: a continued run takes it again.
    if (aborted()) return;
    m_state.next = next;
    // The claims and the three lengths are taken together with the step, so they describe one
    // moment. restoredSession later cuts the record back to these lengths.
    m_state.claims = m_store.getAllClaims();
    if (const Session* session = ownSession()) {
        m_state.messageCount = session->messages->size();
        m_state.feedbackCount = session->teacherFeedbacks->size();
        m_state.convergenceCount = session->convergence->size();
    }
    reportCheckpoint();
}

// Hands the session and the state to onCheckpoint. The record must be this run's own: another
// session's record stored with this state would mix two runs.
void SessionOrchestrator::reportCheckpoint(bool ending) {
    auto session = m_environment.liveSession->getState().session;
    if (session && session->id == m_liveSessionId) {
        // Remembered because a reset can take the live session before the run has wound down.
        m_lastOwnSession = session;
    } else if (ending && m_lastOwnSession && aborted()) {
        // A reset or a newer start took the live session: the end is stored from the last own
        // state, as the abort it was.
        auto ended = std::make_shared<Session>(*m_lastOwnSession);
        // Changed on a copy, since the remembered record is shared with others who may still hold
        // it.
        ended->status = session::SessionStatus::done;
        ended->terminationReason = TerminationReason::aborted;
        ended->finalScore = 0;
        session = std::move(ended);
    } else {
        return;
    }
    if (m_options.onCheckpoint) m_options.onCheckpoint(session, m_state);
}

asio::awaitable<void> SessionOrchestrator::askSingleAnswer(std::string problem) {
    auto live = m_environment.liveSession;
    const RoleRequest& request = roleRequest(session::UsageRole::constructor);
    session::SingleAnswer answer;
    answer.status = "running";
    // Marked "running" before the request, which is how a resumed run recognizes an answer that
    // was cut off.
    live->setSingleAnswer(answer, m_liveSessionId);
    // The constructor's model and limits, without a profile's system prompt: asked once, alone.
    providers::ChatOptions options = agentTurnOptions(request, std::nullopt, AgentKey::constructor);
    options.signal = m_abortController->signal();
    journal::RequestTrace trace;
    trace.service = request.service;
    std::string prompt = buildSingleAnswerPrompt(problem);
    // Traced while the prompt is still whole; it is moved into the message below.
    journal::traceRequest(&trace, options, prompt);
    try {
        auto provider = createRoleProvider(m_config, request, m_executor);
        std::vector<providers::ChatMessage> messages{providers::userMessage(std::move(prompt))};
        ChunkStream stream = provider->chat(std::move(messages), std::move(options));
        journal::traceReply(&trace, co_await stream.readAll());
        // Sent with the constructor's request but counted under a role of its own, so the
        // comparison does not swell the constructor's usage.
        countRequest(session::UsageRole::singleAnswer, trace);
        answer.text = trace.reply;
        answer.status = "done";
    } catch (...) {
        const auto failure = std::current_exception();
        // An abort goes on up and ends the run, leaving the status at "running" so the question is
        // asked again. Any other failure is noted in the answer and the session continues without
        // it.
        if (isAbortError(failure)) throw;
        answer.status = "error";
        answer.errorMessage = singleAnswerFailedMessage(errorMessage(failure));
        log::warning(kTag, *answer.errorMessage);
    }
    live->setSingleAnswer(std::move(answer), m_liveSessionId);
}

asio::awaitable<void> SessionOrchestrator::evaluateSingleAnswer(std::string problem, int cycle) {
    const Session* session = ownSession();
    // An answer that failed, or a session that was replaced, leaves nothing to evaluate.
    if (!session || !session->singleAnswer || session->singleAnswer->status != "done") co_return;
    // Copied before the wait, because the borrowed session may be gone when the evaluation
    // returns.
    session::SingleAnswer answer = *session->singleAnswer;
    journal::RequestTrace trace;
    try {
        std::string text = answer.text;
        // The same evaluation as for the cycles' solutions, so the two scores can be compared.
        const TeacherFeedback evaluation =
            co_await runTeacherEvaluation(m_config, m_executor, std::move(problem), std::move(text), cycle, &trace);
        countRequest(session::UsageRole::singleAnswer, trace);
        answer.score = evaluation.score;
    } catch (const std::exception& e) {
        // The answer's text stays; only its status and message tell that the score is missing.
        answer.status = "error";
        answer.errorMessage = singleAnswerFailedMessage(e.what());
        log::warning(kTag, *answer.errorMessage);
    }
    m_environment.liveSession->setSingleAnswer(std::move(answer), m_liveSessionId);
}

std::optional<AgentProfile> SessionOrchestrator::agentProfile(std::string_view agent) const {
    // A continued run keeps the profiles its session started with, whatever is chosen now.
    if (m_options.resume) {
        const auto stored = m_state.profiles.find(agent);
        if (stored != m_state.profiles.end()) {
            // A stored null means that the session began without a profile, and it stays so. A
            // missing key or an unreadable object falls through to the present choice.
            if (!stored->is_object()) return std::nullopt;
            try {
                return agentProfileFromJson(*stored);
            } catch (const std::exception& e) {
                log::warning(kTag, std::string("The stored profile cannot be read, the chosen one applies: ") + e.what());
            }
        }
    }
    const auto& profiles = *m_environment.profiles;
    const auto& state = profiles.getState();
    return profiles.getProfile(agent == AgentKey::constructor ? state.agentAProfileId : state.agentBProfileId);
}

providers::ChatOptions SessionOrchestrator::agentChatOptions(std::string_view agent) const {
    // Worked out anew for each turn, so in a fresh run an edited or newly chosen profile applies
    // from the next turn on, while the service and the model stay fixed.
    providers::ChatOptions options = agentTurnOptions(roleRequest(agent), agentProfile(agent), agent);
    options.signal = m_abortController->signal();
    return options;
}

// Sends one turn and streams the reply into the live session. After an abort it may return a
// partial text, which takeCheckpoint then refuses to count as a completed step.
asio::awaitable<std::string> SessionOrchestrator::streamAgent(std::string_view agent, std::string prompt, int cycle,
                                                              int round) {
    auto live = m_environment.liveSession;
    const RoleRequest& request = roleRequest(agent);
    auto provider = createRoleProvider(m_config, request, m_executor);
    providers::ChatOptions options = agentChatOptions(agent);
    // A copy is kept because the options are moved into the request, and the loop below still
    // needs the signal.
    const CancelSignal signal = options.signal;
    journal::RequestTrace trace;
    trace.service = request.service;
    journal::traceRequest(&trace, options, prompt);

    AgentMessage message;
    message.id = generateId();
    message.agent = std::string(agent);
    message.cycle = cycle;
    message.round = round;
    message.timestamp = nowMs();
    message.service = request.service;
    message.model = options.model.value_or("");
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
        // The local text and the live message grow by the same chunks, so the reply returned is
        // the one shown.
        live->appendToLastMessage(agent, *chunk, m_liveSessionId);
    }
    journal::traceReply(&trace, reply);
    // A turn that an abort cut short in the loop is counted too; one that ends with an exception
    // does not get here.
    countRequest(agent, trace);
    co_return reply;
}

asio::awaitable<void> SessionOrchestrator::storeClaims(std::string reply, std::string_view agent, int round, int cycle) {
    const double threshold = m_config.get(&AppSettings::similarityThreshold);
    // The source is the start of the whole reply, at most 500 UTF-16 units, and is the same for
    // all claims taken from it.
    const std::string source = utf16Prefix(reply, kSourceTurnCharacters);
    std::string text = reply;
    if (m_options.onWaiting) m_options.onWaiting(RunWait::claimExtraction, cycle);
    journal::RequestTrace trace;
    std::string fallbackReason;
    const std::vector<std::string> claims =
        co_await extractClaims(std::move(text), m_config, m_executor, &trace, &fallbackReason);
    // A failed request is not counted; the sentences taken instead cost nothing.
    if (trace.answered) countRequest(session::UsageRole::extraction, trace);
    if (!fallbackReason.empty()) m_environment.liveSession->addExtractionFallback(std::move(fallbackReason), m_liveSessionId);
    for (const std::string& claim : claims) {
        // One after the other: a claim added here takes part in the test of the next one.
        std::string candidate = claim;
        const bool duplicate = co_await m_store.isAlreadyDiscussed(std::move(candidate), threshold);
        // A duplicate is not stored, so it adds nothing to the argument count or to the vectors
        // the entropy is measured on.
        if (duplicate) continue;
        std::string added = claim;
        std::string agentKey(agent);
        std::string sourceTurn = source;
        co_await m_store.addClaim(std::move(added), std::move(agentKey), std::move(sourceTurn), round, cycle);
    }
}

} // namespace korrin::engine
