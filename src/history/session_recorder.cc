/*
 * Keeps the saving of session steps away from the thread that reports them. RunRecording decides
 * whether a step may be recorded, takes the lease at the first step and passes the step on.
 * SessionRecorder parks it in m_pending and posts a job that later writes whatever is parked
 * there. m_mutex guards that map alone; once constructed, the open history and the set of failed
 * sessions are touched by worker jobs only. finish() belongs after a run's last record(), as the
 * lease goes behind the writes queued by then.
 */
#include "history/session_recorder.h"

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/serial_worker.h"
#include "core/text.h"

namespace korrin::history {
namespace {

// The storage's tag: its warnings reach the terminal of `korrin ask` too.
constexpr std::string_view kLogTag = "Storage";
// After the history's own German reason ("Der Verlauf kann nicht gespeichert werden: …").
constexpr std::string_view kWriteFailed = "{reason}. Die Session läuft weiter.";
// Reasons for stop(): the run then stays out of the history, whereas after kWriteFailed later
// steps are still tried.
constexpr std::string_view kNotReserved = "Die Session wird nicht im Verlauf gespeichert: {reason}";
constexpr std::string_view kIdTaken =
    "Die Session {id} wird nicht im Verlauf gespeichert: eine andere mit derselben Id läuft gerade.";

SerialWorker::Options workerOptions() {
    SerialWorker::Options options;
    options.tag = "History";
    // A session's last state must reach the file at exit; a write takes milliseconds.
    options.drainWait = std::chrono::milliseconds(30000);
    return options;
}

} // namespace

SessionRecorder::SessionRecorder(std::filesystem::path storageFile, Callbacks callbacks)
    : m_file(std::move(storageFile)), m_callbacks(std::move(callbacks)),
      m_worker(std::make_unique<SerialWorker>(workerOptions())) {}

// m_file is declared before m_history, so the path is read before the pointer is moved away. The
// history must not be null.
SessionRecorder::SessionRecorder(std::shared_ptr<SessionHistory> history, Callbacks callbacks)
    : m_file(history->file()), m_callbacks(std::move(callbacks)), m_history(std::move(history)),
      m_worker(std::make_unique<SerialWorker>(workerOptions())) {}

// Waits while every member still exists, because the queued jobs hold a bare this pointer.
SessionRecorder::~SessionRecorder() { flush(); }

void SessionRecorder::record(std::shared_ptr<const session::Session> session, std::optional<engine::RunCheckpoint> checkpoint,
                             std::optional<std::string> knowledgeId) {
    if (!session) return;
    std::string id = session->id;
    bool queued = false;
    {
        std::lock_guard lock(m_mutex);
        // Example: three steps of one session arrive while the worker is busy. The first adds the
        // entry and posts a job; the second and third find the entry and replace its content, so
        // that one job stores the third.
        auto [entry, added] = m_pending.try_emplace(id);
        // A waiting step's knowledge-base id stays when the newer one brings none.
        if (!knowledgeId) knowledgeId = std::move(entry->second.knowledgeId);
        entry->second = Pending{std::move(session), std::move(checkpoint), std::move(knowledgeId)};
        queued = added;
    }
    // A write of this session already waits and will take the newer step.
    if (queued) m_worker->post("store the session " + id, [this, id] { write(id); });
}

void SessionRecorder::amend(std::string id, std::function<void(session::Session&)> change) {
    auto job = [this, id, change = std::move(change)] {
        try {
            // If open() throws, the pointer stays null and the next job tries again.
            if (!m_history) m_history = SessionHistory::open(m_file);
            if (m_history->isRunning(id) || !m_history->amend(id, change)) return;
        } catch (const std::exception& e) {
            failed(id, e.what());
            return;
        }
        if (m_callbacks.onSaved) m_callbacks.onSaved(id);
    };
    m_worker->post("amend the session " + id, std::move(job));
}

void SessionRecorder::flush() { m_worker->waitUntilIdle(); }

void SessionRecorder::releaseAfterWrites(HistoryLease lease) {
    // The job does nothing but own the lease, which goes when the worker drops the job. The shared
    // pointer lets the job be copied without copying the lease.
    auto held = std::make_shared<HistoryLease>(std::move(lease));
    m_worker->post("release the lease of " + held->id(), [held] {});
}

RunRecording::RunRecording(std::shared_ptr<SessionRecorder> recorder, std::shared_ptr<SessionHistory> history,
                           std::optional<HistoryLease> lease, std::function<void(const std::string&)> onWarning)
    : m_recorder(std::move(recorder)), m_history(std::move(history)), m_lease(std::move(lease)),
      m_onWarning(std::move(onWarning)), m_leaseTried(m_lease.has_value()) {}

// The limit is per run, not per message: the first warning is passed on and later ones are
// dropped. A later stop() still leaves its reason in notRecorded().
void RunRecording::warn(const std::string& message) {
    if (m_warned) return;
    m_warned = true;
    log::warning(kLogTag, message);
    if (m_onWarning) m_onWarning(message);
}

void RunRecording::record(std::shared_ptr<const session::Session> session, const engine::RunCheckpoint& checkpoint) {
    if (!session || m_off || !m_recorder) return;
    if (!m_leaseTried && m_history) {
        // Set before the attempt, so an acquire() that throws is not repeated at every step.
        m_leaseTried = true;
        try {
            m_lease = m_history->acquire(session->id);
            if (!m_lease) {
                stop(fillTemplate(kIdTaken, {{"{id}", session->id}}));
                return;
            }
        } catch (const std::exception& e) {
            // Unlike a taken id, an error here leaves m_off unset, so this step and later ones are
            // recorded without a lease.
            warn(e.what());
        }
    }
    std::optional<std::string> knowledgeId;
    if (!checkpoint.knowledgeSessionId.empty()) knowledgeId = checkpoint.knowledgeSessionId;
    m_recorder->record(std::move(session),
                       checkpoint.next == engine::RunCheckpoint::Step::finished
                           ? std::nullopt
                           : std::optional<engine::RunCheckpoint>(checkpoint),
                       std::move(knowledgeId));
}

std::int64_t RunRecording::reserveId(const session::Session& proposed) {
    const std::int64_t fallback = sessionStartedAt(proposed, 0);
    if (!m_history || m_off) return fallback;
    try {
        return m_history->reserve(proposed);
    } catch (const std::exception& e) {
        // No id is this run's for certain: the proposed one may be another session's, whose row a
        // write under it would replace.
        stop(fillTemplate(kNotReserved, {{"{reason}", e.what()}}));
        return fallback;
    }
}

void RunRecording::stop(const std::string& reason) {
    m_off = true;
    if (!m_notRecorded) m_notRecorded = reason;
    warn(reason);
}

// The reset clears the moved-from lease, so a second call does nothing. Without a recorder it lets
// the lease go at once.
void RunRecording::finish() {
    if (m_lease && m_recorder) m_recorder->releaseAfterWrites(std::move(*m_lease));
    m_lease.reset();
}

void SessionRecorder::write(const std::string& id) {
    Pending pending;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_pending.find(id);
        if (found == m_pending.end()) return;
        pending = std::move(found->second);
        // Taken out before the slow part: a step recorded during the write finds no entry, adds
        // its own and posts another job.
        m_pending.erase(found);
    }
    try {
        if (!m_history) m_history = SessionHistory::open(m_file);
        std::optional<std::string> checkpointText;
        if (pending.checkpoint) checkpointText = toJsonLine(engine::checkpointToJson(*pending.checkpoint));
        m_history->saveText(*pending.session, toJsonLine(pending.session->toJson()), checkpointText, pending.knowledgeId);
    } catch (const std::exception& e) {
        failed(id, e.what());
        return;
    }
    // Outside the try block, so an exception from the callback does not count as a failed write.
    if (m_callbacks.onSaved) m_callbacks.onSaved(id);
}

// write() and amend() share the set, so a session is reported once whichever of them fails first.
void SessionRecorder::failed(const std::string& id, const std::string& reason) {
    if (!m_failedSessions.insert(id).second) return;
    const std::string message = fillTemplate(kWriteFailed, {{"{reason}", reason}});
    log::warning(kLogTag, message);
    if (m_callbacks.onWriteFailure) m_callbacks.onWriteFailure(message);
}

} // namespace korrin::history
