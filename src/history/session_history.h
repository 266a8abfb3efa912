#pragma once
// Every session's record, kept in the app-data storage (its own table beside the settings) at each
// completed step, so nothing is lost when the window is reset or closed, a run fails, or the
// process dies; and the latest checkpoint beside it, from which a failed or aborted run goes on.
//
// Several processes write the table (the window, `korrin ask`, `serve`): each row belongs to one
// live session, and a session that runs holds its lease (a lock on a file that the kernel lets go
// of when the process ends however it ends), so a list tells a running session from one a crash
// ended, and two processes never continue the same session at once.
//
// A row that this version cannot read (damaged by hand, or written by a newer version) is listed
// as unreadable, can be deleted and is never overwritten. Whether a row's texts are whole is
// worked out by SQLite when the row is written (by whichever program writes it), so listing reads
// a few small columns and never a transcript.

#include "engine/run_checkpoint.h"
#include "session/session.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::history {

// The version of a row's stored form. A row of a higher number is not read and not overwritten.
inline constexpr int kHistorySchema = 1;

// A resume of a session that another run (in any process) is continuing or still running.
inline constexpr std::string_view kAlreadyResuming = "Diese Session wird bereits fortgesetzt.";
// How the front ends name a row that cannot be read.
inline constexpr std::string_view kUnreadableLabel = "Nicht lesbar";

// A session as the history keeps it: its record and where its run stood (none before the first
// step, or for a record stored without one).
struct StoredSession {
    session::Session session;
    std::optional<engine::RunCheckpoint> checkpoint;
};

// One row of the list, from the row's small columns only.
struct HistoryEntry {
    std::string id;
    // Milliseconds since 1970: the session's start and the row's latest write.
    std::int64_t startedAt = 0;
    std::int64_t updatedAt = 0;
    std::string problem;
    std::string status;
    std::string terminationReason;
    // None where the score is NaN (no evaluation).
    std::optional<double> finalScore;
    std::optional<std::string> errorMessage;
    // False for a damaged row or one of a newer schema: it can only be deleted.
    bool readable = true;
    // A run can continue it: it is readable, its checkpoint has a step left, and it failed, was
    // aborted or was running when its process ended.
    bool resumable = false;
    // A process holds its lease: the session runs (or is being continued) right now.
    bool running = false;
    // The id of the session's entry in the knowledge base (a finished session's is there; rows
    // written before it was kept have none).
    std::optional<std::string> knowledgeId;
};

// Holds a session's lease until it is destroyed (or its process ends): an open-file lock on
// {app data}/history/{id}.lock, which conflicts with every other opening of the file, in this
// process too, and which can be tested without being taken. The lock file goes with the lease.
class HistoryLease {
public:
    HistoryLease(HistoryLease&& other) noexcept;
    HistoryLease& operator=(HistoryLease&& other) noexcept;
    ~HistoryLease();
    const std::string& id() const { return m_id; }

private:
    friend class SessionHistory;
    HistoryLease(std::string id, std::filesystem::path file, int fd) : m_id(std::move(id)), m_file(std::move(file)), m_fd(fd) {}
    void release();
    std::string m_id;
    std::filesystem::path m_file;
    int m_fd = -1;
};

class SessionHistory {
public:
    // Opens the table in the storage file (created with the file when missing). The file is
    // checked and, when damaged, set aside as the settings storage does it. Throws Error (German)
    // when it cannot be opened.
    static std::shared_ptr<SessionHistory> open(const std::filesystem::path& storageFile);
    static std::shared_ptr<SessionHistory> open();  // appStoragePath()
    ~SessionHistory();
    SessionHistory(const SessionHistory&) = delete;
    SessionHistory& operator=(const SessionHistory&) = delete;

    // Stores the session under its id, replacing what was stored for it. Throws Error when the
    // write fails (a full disk, a read-only file) and when the stored row is unreadable or of a
    // newer schema (it stays as it is).
    void save(const StoredSession& stored);
    // The same with the session's and the checkpoint's JSON text already written (the recorder
    // writes them on its worker). A knowledge-base id is kept once given: a finished session's row
    // holds no checkpoint, but its id there stays.
    void saveText(const session::Session& session, const std::string& recordText,
                  const std::optional<std::string>& checkpointText,
                  const std::optional<std::string>& knowledgeId = std::nullopt);
    // Changes the stored record of the session in one transaction, keeping its checkpoint and its
    // knowledge-base id (a summary's tokens, counted after the run). False when no row has the
    // id; throws Error (German) when the row cannot be read or written.
    bool amend(std::string_view id, const std::function<void(session::Session&)>& change);
    // A new session's id, unique among every process on this storage file: the proposed session's
    // id (its start in milliseconds) when no row has it, else the next free one. The row of the
    // session as it starts is written in the same transaction, so it is the claim. Throws Error
    // (German) when the row cannot be written.
    std::int64_t reserve(const session::Session& proposed);
    // The id of the row that has this id, or whose session has this knowledge-base id; none when
    // there is no such row.
    std::optional<std::string> resolveId(std::string_view id);

    // The rows newest first (by start). A search keeps the rows whose problem contains the text,
    // in any case (the knowledge base's search rule: a blank search keeps all); its characters
    // are plain text, none of them is a pattern.
    std::vector<HistoryEntry> list(std::string_view search = {});
    // The one row as the list shows it; none when no row has the id.
    std::optional<HistoryEntry> entry(std::string_view id);
    // The session and its checkpoint; none when no row has the id. Throws Error (German) when the
    // row cannot be read.
    std::optional<StoredSession> load(std::string_view id);
    // Deletes the row (readable or not); false when there was none. Throws Error while the
    // session runs (its lease is held) and when the delete fails.
    bool remove(std::string_view id);

    // The session's lease; none while another run (this process or another) holds it.
    std::optional<HistoryLease> acquire(std::string_view id);
    // Whether some run holds the session's lease.
    bool isRunning(std::string_view id);

    const std::filesystem::path& file() const { return m_file; }

    struct Impl;

private:
    void askLease(HistoryEntry& entry);
    // saveText with the connection's mutex held.
    void saveLocked(const session::Session& session, const std::string& recordText,
                    const std::optional<std::string>& checkpointText, const std::optional<std::string>& knowledgeId);
    SessionHistory(std::filesystem::path file, std::unique_ptr<Impl> impl);

    std::filesystem::path m_file;
    std::filesystem::path m_leaseFolder;
    std::unique_ptr<Impl> m_impl;
};

// The start time of a session from its id (milliseconds as a decimal string), else `fallback`.
std::int64_t sessionStartedAt(const session::Session& session, std::int64_t fallback);

} // namespace korrin::history
