#pragma once
// One session run, as every front end starts it: the window, serve mode and `korrin ask` hand the
// runner their stores and keep only their signals and screens. The runner wires the orchestrator
// to the history (the run's lease, its id reserved among every process, each step recorded),
// starts it, aborts it, ends it, and generates the final summary, whose tokens count with the
// session in the live record and in the history alike. Engine thread only, unless said otherwise.

#include "core/cancel.h"
#include "engine/live_session_store.h"
#include "engine/profile_store.h"
#include "engine/session_orchestrator.h"
#include "history/session_history.h"
#include "history/session_recorder.h"
#include "journal/final_summary.h"
#include "knowledge/knowledge_base.h"
#include "settings/app_settings.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::history {

// The parts a run works with, shared with the front end that shows it.
struct RunParts {
    std::shared_ptr<engine::LiveSessionStore> live;
    std::shared_ptr<engine::ProfileStore> profiles;
    std::shared_ptr<knowledge::KnowledgeBase> knowledgeBase;
};

class SessionRunner {
public:
    struct Callbacks {
        // The recorder's: called on its worker thread.
        SessionRecorder::Callbacks recorder;
        // A run that is not recorded, or whose lease could not be taken (German, once per run).
        std::function<void(const std::string& message)> onRunWarning;
    };

    SessionRunner(RunParts parts, asio::any_io_executor executor, Callbacks callbacks = {});
    // Aborts the runs still going; they end on their own, holding what they use.
    ~SessionRunner();
    SessionRunner(const SessionRunner&) = delete;
    SessionRunner& operator=(const SessionRunner&) = delete;

    // Starts the orchestrator on the parts and the history and returns without waiting. A run
    // still going is aborted first: it ends as an abort leaves it, and being this runner's current
    // one no longer, it cannot write into the new session. `lease` is the lease a continued
    // session was prepared under. `onEnd` is called when the run has ended, with what escaped it
    // (the live session then shows it as an error, unless it had ended or is another's).
    void start(settings::AppSettings config, engine::SessionOrchestrator::Options options, std::string problem,
               std::optional<HistoryLease> lease = std::nullopt,
               std::function<void(std::exception_ptr failure)> onEnd = {});
    // Aborts the current run (a summary has its own signal).
    void abort();

    // The latest run's orchestrator; none before the first start.
    const std::shared_ptr<engine::SessionOrchestrator>& current() const { return m_current; }
    bool running() const { return m_current && m_current->running(); }
    // Whether any run is still going: the current one, or an earlier one a start aborted.
    bool runsGoing() const;
    // Why the latest run is not in the history at all; none while its steps are recorded.
    std::optional<std::string> notRecorded() const;

    // The history, opened at the first use (and at each later one until it opens); none when it
    // cannot be opened (logged).
    std::shared_ptr<SessionHistory> history();

    // Generates the session's final summary with the settings given, streaming its chunks to
    // onChunk. Its tokens count with the session: in the live record while it is the one shown,
    // and in the history's record. Never throws (generateSummary's rule).
    asio::awaitable<journal::SummaryResult> summarise(std::shared_ptr<const session::Session> session,
                                                      settings::AppSettings config, CancelSignal signal,
                                                      std::function<void(std::string_view chunk)> onChunk = {});

    // Any thread but the engine's: blocks until every history write queued has been done.
    void flush();

private:
    SessionRecorder& recorder();

    RunParts m_parts;
    asio::any_io_executor m_executor;
    Callbacks m_callbacks;
    std::shared_ptr<SessionHistory> m_history;
    std::shared_ptr<SessionRecorder> m_recorder;
    std::shared_ptr<engine::SessionOrchestrator> m_current;
    std::shared_ptr<RunRecording> m_recording;
    // Earlier runs that a start aborted and that may still be finishing.
    std::vector<std::shared_ptr<engine::SessionOrchestrator>> m_endingRuns;
};

} // namespace korrin::history
