#include "history/session_runner.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "providers/chat_provider.h"
#include "session/session.h"

#include <asio/co_spawn.hpp>

#include <algorithm>

// GCC 12 takes asio's coroutine frame allocator (aligned_alloc, freed by asio's own operator
// delete) for a mismatched pair; the pair is asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korrin::history {
namespace {

// What escapes a run is logged under this tag; the terminal shows the failure once, as its own line.
constexpr std::string_view kRunTag = "Orchestrator";
constexpr std::string_view kUnknownError = "Unbekannter Fehler";

} // namespace

SessionRunner::SessionRunner(RunParts parts, asio::any_io_executor executor, Callbacks callbacks)
    : m_parts(std::move(parts)), m_executor(std::move(executor)), m_callbacks(std::move(callbacks)) {}

SessionRunner::~SessionRunner() {
    if (m_current) m_current->abort();
    for (const auto& run : m_endingRuns) run->abort();
}

std::shared_ptr<SessionHistory> SessionRunner::history() {
    // Tried again at each use while it cannot be opened: a storage that was busy or full may be
    // fine by the next run.
    if (!m_history) {
        try {
            m_history = SessionHistory::open();
        } catch (const Error& e) {
            log::warning("History", "Sessions are not kept: " + e.message());
        }
    }
    return m_history;
}

SessionRecorder& SessionRunner::recorder() {
    if (!m_recorder) m_recorder = std::make_shared<SessionRecorder>(appStoragePath(), m_callbacks.recorder);
    return *m_recorder;
}

bool SessionRunner::runsGoing() const {
    if (running()) return true;
    return std::any_of(m_endingRuns.begin(), m_endingRuns.end(), [](const auto& run) { return run->running(); });
}

std::optional<std::string> SessionRunner::notRecorded() const {
    if (!m_recording) return std::nullopt;
    return m_recording->notRecorded();
}

void SessionRunner::abort() {
    if (m_current) m_current->abort();
}

void SessionRunner::start(settings::AppSettings config, engine::SessionOrchestrator::Options options, std::string problem,
                          std::optional<HistoryLease> lease, std::function<void(std::exception_ptr)> onEnd) {
    std::erase_if(m_endingRuns, [](const auto& run) { return !run->running(); });
    if (running()) {
        log::info("Session", "A new session starts; the one still running is aborted");
        m_current->abort();
        m_endingRuns.push_back(m_current);
    }
    // The run holds its session's lease while it goes, so a list shows it running and nobody else
    // continues it; a new session takes its lease at its first step.
    auto sessions = history();
    recorder();
    auto recording = std::make_shared<RunRecording>(m_recorder, std::move(sessions), std::move(lease),
                                                    m_callbacks.onRunWarning);
    m_recording = recording;
    options.onCheckpoint = [recording](std::shared_ptr<const session::Session> session,
                                       const engine::RunCheckpoint& checkpoint) {
        recording->record(std::move(session), checkpoint);
    };
    options.reserveId = [recording](const session::Session& proposed) { return recording->reserveId(proposed); };
    engine::SessionEnvironment environment{m_parts.live, m_parts.profiles, m_parts.knowledgeBase};
    auto orchestrator = std::make_shared<engine::SessionOrchestrator>(std::move(config), std::move(environment),
                                                                      std::move(options));
    m_current = orchestrator;
    auto live = m_parts.live;
    asio::co_spawn(m_executor, engine::runOwnedSession(orchestrator, std::move(problem)),
                   [live, orchestrator, recording, onEnd = std::move(onEnd)](std::exception_ptr failure) {
                       recording->finish();
                       if (failure) {
                           const std::string message = errorMessage(failure);
                           log::error(kRunTag, message);
                           // A session that already ended or failed keeps its state, and a newer one
                           // is not this run's to touch.
                           const auto& session = live->getState().session;
                           if (session && session->status != session::SessionStatus::error &&
                               session->status != session::SessionStatus::done) {
                               std::optional<std::string> own;
                               if (!orchestrator->liveSessionId().empty()) own = orchestrator->liveSessionId();
                               live->setError(message.empty() ? std::string(kUnknownError) : message, own);
                           }
                       }
                       if (onEnd) onEnd(failure);
                   });
}

asio::awaitable<journal::SummaryResult> SessionRunner::summarise(std::shared_ptr<const session::Session> session,
                                                                 settings::AppSettings config, CancelSignal signal,
                                                                 std::function<void(std::string_view)> onChunk) {
    // Held by the coroutine: the runner may go while the summary is being generated.
    auto live = m_parts.live;
    recorder();
    auto sessionRecorder = m_recorder;
    journal::ProviderFactory factory = providers::createProvider;
    auto result = co_await journal::generateSummary(*session, std::move(config), std::move(signal),
                                                    std::move(factory), std::move(onChunk));
    if (result.answered) {
        live->addUsage(session::UsageRole::summary, result.usage, session->id);
        sessionRecorder->amend(session->id, [usage = result.usage](session::Session& stored) {
            stored.addUsage(session::UsageRole::summary, usage);
        });
    }
    co_return result;
}

void SessionRunner::flush() {
    if (m_recorder) m_recorder->flush();
}

} // namespace korrin::history
