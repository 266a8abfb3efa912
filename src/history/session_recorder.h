#pragma once
// Stores a running session in the history at every step the orchestrator reports, without making
// the engine wait: record() keeps the session's pointer and a copy of the checkpoint and returns;
// a worker writes the JSON texts and the row. When several steps of one session are waiting, only
// the latest is written (each write replaces the row anyway), and the writes of one session keep
// their order.
//
// A write that fails does not stop the session: the first failure of a session is logged once as
// a warning and reported once to onWriteFailure; later steps are still tried.

#include "engine/run_checkpoint.h"
#include "history/session_history.h"
#include "session/session.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace korrin {
class SerialWorker;
}

namespace korrin::history {

class SessionRecorder {
public:
    // Both are called on the recorder's worker thread.
    struct Callbacks {
        // The German message of a session's first failed write.
        std::function<void(std::string message)> onWriteFailure;
        // After each row written (the host tells its pages that the history changed).
        std::function<void(const std::string& sessionId)> onSaved;
    };

    // Opens the history in the storage file on the worker, at the first write (and again at the
    // next one when that failed): a storage that cannot be opened is a failed write.
    explicit SessionRecorder(std::filesystem::path storageFile, Callbacks callbacks = {});
    // Writes through a history already open.
    explicit SessionRecorder(std::shared_ptr<SessionHistory> history, Callbacks callbacks = {});
    // Waits for the writes still queued.
    ~SessionRecorder();
    SessionRecorder(const SessionRecorder&) = delete;
    SessionRecorder& operator=(const SessionRecorder&) = delete;

    // Engine thread: queues the session as it stands with where its run stands, and the id of its
    // entry in the knowledge base.
    void record(std::shared_ptr<const session::Session> session, std::optional<engine::RunCheckpoint> checkpoint,
                std::optional<std::string> knowledgeId = std::nullopt);
    // Queues a change of a stored record after the writes queued before, keeping its checkpoint
    // (a summary's tokens, counted after the run). A session that a run holds right now is left to
    // that run, whose own writes would replace the change.
    void amend(std::string id, std::function<void(session::Session&)> change);
    // Blocks until every write queued before has been done (or has failed).
    void flush();
    // Lets the lease go once every write queued before has been done, so no other run takes the
    // session up before its last state is stored.
    void releaseAfterWrites(HistoryLease lease);

private:
    struct Pending {
        std::shared_ptr<const session::Session> session;
        std::optional<engine::RunCheckpoint> checkpoint;
        std::optional<std::string> knowledgeId;
    };
    void write(const std::string& id);
    void failed(const std::string& id, const std::string& reason);

    std::filesystem::path m_file;
    Callbacks m_callbacks;
    std::mutex m_mutex;
    // The latest step of each session whose write has not begun.
    std::map<std::string, Pending> m_pending;
    // Worker only.
    std::shared_ptr<SessionHistory> m_history;
    std::set<std::string> m_failedSessions;
    // Last, so it ends (finishing its jobs) before what they use.
    std::unique_ptr<SerialWorker> m_worker;
};

// The history side of one run, for the front ends that run sessions: it takes the session's lease
// at the first step (a continued run brings the lease it was prepared under), hands every step to
// the recorder, and lets the lease go after the last write. A new session's id is reserved in the
// history before its first write (reserveId), so sessions started at the same moment by several
// processes each get a row of their own. Without the history (it could not be opened) or without a
// lease (the lock file cannot be made) the steps are still written; when another run holds the id
// anyway, or its id cannot be reserved, this run is not recorded, so it cannot overwrite another's
// row (notRecorded says why). Each is said once to onWarning. Engine thread only.
class RunRecording {
public:
    RunRecording(std::shared_ptr<SessionRecorder> recorder, std::shared_ptr<SessionHistory> history,
                 std::optional<HistoryLease> lease, std::function<void(const std::string& message)> onWarning);
    // The orchestrator's checkpoint callback. A finished session keeps no checkpoint: nothing
    // continues it, and its vectors are most of it.
    void record(std::shared_ptr<const session::Session> session, const engine::RunCheckpoint& checkpoint);
    // The orchestrator's id reservation: the session's id made unique in the history. A history
    // that cannot take it leaves the proposed id, with a warning.
    std::int64_t reserveId(const session::Session& proposed);
    // When the run has ended.
    void finish();
    // Why this run is not recorded at all (its id could not be reserved, or another run holds it);
    // none while its steps go to the recorder.
    const std::optional<std::string>& notRecorded() const { return m_notRecorded; }

private:
    void warn(const std::string& message);
    // Records nothing more, for the reason given (warned once).
    void stop(const std::string& reason);

    std::shared_ptr<SessionRecorder> m_recorder;
    std::shared_ptr<SessionHistory> m_history;
    std::optional<HistoryLease> m_lease;
    std::function<void(const std::string&)> m_onWarning;
    bool m_leaseTried = false;
    bool m_off = false;
    bool m_warned = false;
    std::optional<std::string> m_notRecorded;
};

} // namespace korrin::history
