#include "history/session_history.h"

#include "core/core_texts.h"
#include "core/error.h"
#include "core/json.h"
#include "core/kv_storage.h"
#include "core/text.h"

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace korrin::history {
namespace {

// The table beside the settings' kv table. `readable` and `next_step` are worked out by SQLite
// whenever a row is written, by this program or any other, so a list never reads the texts:
// readable is 0 when the record or the checkpoint is no JSON object of the expected shape. The
// checkpoint (megabytes of vectors) is read twice only; `->>` costs a third of json_extract there.
constexpr const char* kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS session_history(
  id TEXT PRIMARY KEY NOT NULL,
  schema INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  problem TEXT NOT NULL,
  status TEXT NOT NULL,
  termination_reason TEXT NOT NULL,
  final_score REAL,
  error_message TEXT,
  next_step TEXT GENERATED ALWAYS AS (
    CASE WHEN json_valid(checkpoint) THEN checkpoint ->> '$.next' END) STORED,
  readable INTEGER GENERATED ALWAYS AS (
    CASE WHEN json_valid(record) THEN
      json_type(record, '$.id') = 'text' AND json_type(record, '$.messages') = 'array' AND
      json_type(record, '$.teacherFeedbacks') = 'array' AND (checkpoint IS NULL OR typeof(next_step) = 'text')
    ELSE 0 END) STORED,
  record TEXT NOT NULL,
  checkpoint TEXT,
  knowledge_id TEXT
);
CREATE INDEX IF NOT EXISTS session_history_started ON session_history(started_at DESC, id DESC);
)sql";

// Tables made before the session's knowledge-base id was kept get its column (an older program's
// writes leave it as it is). Two processes may add it at once: the second one's failure is no fault.
constexpr const char* kHasKnowledgeColumn =
    "SELECT 1 FROM pragma_table_info('session_history') WHERE name = 'knowledge_id';";
constexpr const char* kAddKnowledgeColumn = "ALTER TABLE session_history ADD COLUMN knowledge_id TEXT;";
constexpr const char* kKnowledgeIndex =
    "CREATE INDEX IF NOT EXISTS session_history_knowledge ON session_history(knowledge_id);";

// A new session's id: the row of the session as it starts, unless the id is taken already.
constexpr const char* kReserve = R"sql(
INSERT INTO session_history(id, schema, started_at, updated_at, problem, status, termination_reason,
                            final_score, error_message, record, checkpoint)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, NULL, ?8, NULL)
ON CONFLICT(id) DO NOTHING;
)sql";

// A row of a newer schema or a damaged one is left alone: the WHERE of the update keeps it.
constexpr const char* kUpsert = R"sql(
INSERT INTO session_history(id, schema, started_at, updated_at, problem, status, termination_reason,
                            final_score, error_message, record, checkpoint, knowledge_id)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)
ON CONFLICT(id) DO UPDATE SET
  schema = excluded.schema, updated_at = excluded.updated_at, problem = excluded.problem,
  status = excluded.status, termination_reason = excluded.termination_reason,
  final_score = excluded.final_score, error_message = excluded.error_message,
  record = excluded.record, checkpoint = excluded.checkpoint,
  knowledge_id = COALESCE(excluded.knowledge_id, session_history.knowledge_id)
WHERE session_history.schema <= ?2 AND session_history.readable;
)sql";

// The list: the small columns only. korrin_lower is registered on this connection.
#define KORRIN_ENTRY_COLUMNS                                                                                \
    "SELECT id, schema, started_at, updated_at, problem, status, termination_reason, final_score, error_message, " \
    "readable, next_step, knowledge_id FROM session_history "
constexpr const char* kList = KORRIN_ENTRY_COLUMNS
    "WHERE ?1 IS NULL OR instr(korrin_lower(problem), ?1) > 0 ORDER BY started_at DESC, id DESC;";
constexpr const char* kEntry = KORRIN_ENTRY_COLUMNS "WHERE id = ?1;";
// A row by its own id, else by its session's knowledge-base id.
constexpr const char* kResolve =
    "SELECT id FROM session_history WHERE id = ?1 UNION ALL "
    "SELECT id FROM (SELECT id FROM session_history WHERE knowledge_id = ?1 ORDER BY started_at DESC LIMIT 1) LIMIT 1;";
#undef KORRIN_ENTRY_COLUMNS

constexpr const char* kLoad = "SELECT schema, readable, record, checkpoint FROM session_history WHERE id = ?1;";
constexpr const char* kState = "SELECT schema, readable FROM session_history WHERE id = ?1;";
constexpr const char* kDelete = "DELETE FROM session_history WHERE id = ?1;";

constexpr std::string_view kCannotOpen = "Der Verlauf kann nicht geöffnet werden ({file}): {reason}";
constexpr std::string_view kCannotWrite = "Der Verlauf kann nicht gespeichert werden: {reason}";
constexpr std::string_view kCannotRead = "Der Verlauf kann nicht gelesen werden: {reason}";
constexpr std::string_view kCannotDelete = "Die Session kann nicht gelöscht werden: {reason}";
constexpr std::string_view kNewerSchema =
    "Diese Session wurde von einer neueren Version von Korrin gespeichert und wird nicht überschrieben.";
constexpr std::string_view kDamagedKept =
    "Der gespeicherte Verlauf dieser Session ist nicht lesbar und wird nicht überschrieben.";
constexpr std::string_view kUnreadable = "Diese Session ist nicht lesbar: {reason}";
constexpr std::string_view kNewerSchemaReason = "Sie stammt von einer neueren Version von Korrin.";
constexpr std::string_view kDamagedReason = "Der gespeicherte Datensatz ist beschädigt.";
constexpr std::string_view kStillRunning = "Diese Session läuft gerade und kann nicht gelöscht werden.";
constexpr std::string_view kBadId = "Ungültige Session-ID: \"{id}\"";
constexpr std::string_view kNoFreeId = "Für die neue Session ist keine freie Id zu finden.";
// How many ids after the clock's a start tries: far more than processes start in one millisecond.
constexpr int kReserveAttempts = 10000;

std::string filled(std::string_view text, std::initializer_list<TemplateValue> values) { return fillTemplate(text, values); }

std::string columnText(sqlite3_stmt* statement, int column) {
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

std::optional<std::string> optionalText(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    return columnText(statement, column);
}

struct StatementReset {
    sqlite3_stmt* statement;
    ~StatementReset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Full Unicode lower-casing for the search, the same as the knowledge base's.
void lowerFunction(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) return sqlite3_result_null(context);
    auto text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    const std::string lowered = toLowerCase(std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(values[0]))));
    sqlite3_result_text(context, lowered.data(), static_cast<int>(lowered.size()), SQLITE_TRANSIENT);
}

// Ids name lock files: only what a session id may hold (its start time in digits, in practice).
void checkId(std::string_view id) {
    if (!session::isSafeSessionId(id)) throw Error(filled(kBadId, {{"{id}", id}}));
}

} // namespace

std::int64_t sessionStartedAt(const session::Session& session, std::int64_t fallback) {
    if (session.id.empty() || session.id.size() > 18) return fallback;
    std::int64_t value = 0;
    for (char c : session.id) {
        if (c < '0' || c > '9') return fallback;
        value = value * 10 + (c - '0');
    }
    return value;
}

struct SessionHistory::Impl {
    sqlite3* db = nullptr;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* list = nullptr;
    sqlite3_stmt* entry = nullptr;
    sqlite3_stmt* load = nullptr;
    sqlite3_stmt* state = nullptr;
    sqlite3_stmt* remove = nullptr;
    sqlite3_stmt* reserve = nullptr;
    sqlite3_stmt* resolve = nullptr;
    // One caller at a time on the connection and its statements.
    std::mutex mutex;

    ~Impl() {
        for (auto* statement : {upsert, list, entry, load, state, remove, reserve, resolve}) sqlite3_finalize(statement);
        if (db) sqlite3_close(db);
    }

    std::string lastError() const { return db ? sqlite3_errmsg(db) : "out of memory"; }

    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) throw Error(lastError());
        return statement;
    }
    void exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw Error(lastError());
    }
};

namespace {

void addKnowledgeColumn(SessionHistory::Impl& impl);

} // namespace

std::shared_ptr<SessionHistory> SessionHistory::open() { return open(appStoragePath()); }

std::shared_ptr<SessionHistory> SessionHistory::open(const std::filesystem::path& storageFile) {
    auto impl = std::make_unique<Impl>();
    try {
        std::error_code error;
        std::filesystem::create_directories(storageFile.parent_path(), error);
        if (error) throw Error(systemErrorReason(error));
        // The settings storage checks the file, sets a damaged one aside and makes its own table,
        // so the file is never one that it would take for another program's (a file with only
        // this table in it).
        SqliteKeyValueStorage::open(storageFile).reset();
        if (sqlite3_open_v2(storageFile.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
            throw Error(impl->lastError());
        sqlite3_busy_timeout(impl->db, 5000);
        impl->exec("PRAGMA journal_mode=WAL;");
        impl->exec("PRAGMA synchronous=FULL;");
        impl->exec(kCreateTable);
        addKnowledgeColumn(*impl);
        if (sqlite3_create_function(impl->db, "korrin_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, lowerFunction,
                                    nullptr, nullptr) != SQLITE_OK)
            throw Error(impl->lastError());
        impl->upsert = impl->prepare(kUpsert);
        impl->list = impl->prepare(kList);
        impl->entry = impl->prepare(kEntry);
        impl->load = impl->prepare(kLoad);
        impl->state = impl->prepare(kState);
        impl->remove = impl->prepare(kDelete);
        impl->reserve = impl->prepare(kReserve);
        impl->resolve = impl->prepare(kResolve);
    } catch (const Error& e) {
        throw Error(filled(kCannotOpen, {{"{file}", storageFile.string()}, {"{reason}", e.message()}}));
    }
    return std::shared_ptr<SessionHistory>(new SessionHistory(storageFile, std::move(impl)));
}

namespace {

void addKnowledgeColumn(SessionHistory::Impl& impl) {
    auto hasColumn = [&] {
        sqlite3_stmt* statement = impl.prepare(kHasKnowledgeColumn);
        const bool found = sqlite3_step(statement) == SQLITE_ROW;
        sqlite3_finalize(statement);
        return found;
    };
    if (!hasColumn()) {
        try {
            impl.exec(kAddKnowledgeColumn);
        } catch (const Error&) {
            if (!hasColumn()) throw;
        }
    }
    impl.exec(kKnowledgeIndex);
}

} // namespace

SessionHistory::SessionHistory(std::filesystem::path file, std::unique_ptr<Impl> impl)
    : m_file(std::move(file)), m_leaseFolder(m_file.parent_path() / "history"), m_impl(std::move(impl)) {}

SessionHistory::~SessionHistory() = default;

void SessionHistory::save(const StoredSession& stored) {
    std::optional<std::string> checkpointText;
    std::optional<std::string> knowledgeId;
    if (stored.checkpoint) {
        checkpointText = toJsonLine(engine::checkpointToJson(*stored.checkpoint));
        if (!stored.checkpoint->knowledgeSessionId.empty()) knowledgeId = stored.checkpoint->knowledgeSessionId;
    }
    saveText(stored.session, toJsonLine(stored.session.toJson()), checkpointText, knowledgeId);
}

std::int64_t SessionHistory::reserve(const session::Session& proposed) {
    std::int64_t id = sessionStartedAt(proposed, -1);
    if (id < 0) throw Error(filled(kBadId, {{"{id}", proposed.id}}));
    session::Session fresh = proposed;
    std::lock_guard lock(m_impl->mutex);
    // One transaction: the ids another process reserved meanwhile are seen, and the row is the
    // claim, so two starts never come away with the same id.
    m_impl->exec("BEGIN IMMEDIATE;");
    try {
        sqlite3_stmt* statement = m_impl->reserve;
        const auto now = nowMs();
        for (int attempt = 0; attempt < kReserveAttempts; ++attempt, ++id) {
            StatementReset reset{statement};
            fresh.id = std::to_string(id);
            bindText(statement, 1, fresh.id);
            sqlite3_bind_int(statement, 2, kHistorySchema);
            sqlite3_bind_int64(statement, 3, id);
            sqlite3_bind_int64(statement, 4, now);
            bindText(statement, 5, fresh.problem);
            bindText(statement, 6, fresh.status);
            bindText(statement, 7, fresh.terminationReason);
            const std::string record = toJsonLine(fresh.toJson());
            bindText(statement, 8, record);
            if (sqlite3_step(statement) != SQLITE_DONE) throw Error(filled(kCannotWrite, {{"{reason}", m_impl->lastError()}}));
            if (sqlite3_changes(m_impl->db) == 0) continue;
            m_impl->exec("COMMIT;");
            return id;
        }
        throw Error(std::string(kNoFreeId));
    } catch (...) {
        sqlite3_exec(m_impl->db, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
}

std::optional<std::string> SessionHistory::resolveId(std::string_view id) {
    std::lock_guard lock(m_impl->mutex);
    sqlite3_stmt* statement = m_impl->resolve;
    StatementReset reset{statement};
    bindText(statement, 1, id);
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return columnText(statement, 0);
    if (rc != SQLITE_DONE) throw Error(filled(kCannotRead, {{"{reason}", m_impl->lastError()}}));
    return std::nullopt;
}

void SessionHistory::saveText(const session::Session& session, const std::string& recordText,
                              const std::optional<std::string>& checkpointText,
                              const std::optional<std::string>& knowledgeId) {
    std::lock_guard lock(m_impl->mutex);
    saveLocked(session, recordText, checkpointText, knowledgeId);
}

bool SessionHistory::amend(std::string_view id, const std::function<void(session::Session&)>& change) {
    std::lock_guard lock(m_impl->mutex);
    // One transaction, so a write of another process between the read and the write is not lost.
    m_impl->exec("BEGIN IMMEDIATE;");
    try {
        std::optional<std::string> record;
        std::optional<std::string> checkpoint;
        {
            sqlite3_stmt* statement = m_impl->load;
            StatementReset reset{statement};
            bindText(statement, 1, id);
            const int rc = sqlite3_step(statement);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw Error(filled(kCannotRead, {{"{reason}", m_impl->lastError()}}));
            if (rc == SQLITE_ROW) {
                const auto schema = sqlite3_column_int64(statement, 0);
                if (schema > kHistorySchema) throw Error(filled(kUnreadable, {{"{reason}", kNewerSchemaReason}}));
                if (sqlite3_column_int64(statement, 1) == 0 || schema < 1)
                    throw Error(filled(kUnreadable, {{"{reason}", kDamagedReason}}));
                record = columnText(statement, 2);
                checkpoint = optionalText(statement, 3);
            }
        }
        if (!record) {
            m_impl->exec("ROLLBACK;");
            return false;
        }
        session::Session session;
        try {
            session = session::sessionFromJson(parseJson(*record));
        } catch (const std::exception& e) {
            throw Error(filled(kUnreadable, {{"{reason}", e.what()}}));
        }
        change(session);
        saveLocked(session, toJsonLine(session.toJson()), checkpoint, std::nullopt);
        m_impl->exec("COMMIT;");
        return true;
    } catch (...) {
        sqlite3_exec(m_impl->db, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
}

void SessionHistory::saveLocked(const session::Session& session, const std::string& recordText,
                                const std::optional<std::string>& checkpointText,
                                const std::optional<std::string>& knowledgeId) {
    sqlite3_stmt* statement = m_impl->upsert;
    StatementReset reset{statement};
    const auto now = nowMs();
    bindText(statement, 1, session.id);
    sqlite3_bind_int(statement, 2, kHistorySchema);
    sqlite3_bind_int64(statement, 3, sessionStartedAt(session, now));
    sqlite3_bind_int64(statement, 4, now);
    bindText(statement, 5, session.problem);
    bindText(statement, 6, session.status);
    bindText(statement, 7, session.terminationReason);
    if (std::isfinite(session.finalScore)) sqlite3_bind_double(statement, 8, session.finalScore);
    else sqlite3_bind_null(statement, 8);
    if (session.errorMessage) bindText(statement, 9, *session.errorMessage);
    else sqlite3_bind_null(statement, 9);
    bindText(statement, 10, recordText);
    if (checkpointText) bindText(statement, 11, *checkpointText);
    else sqlite3_bind_null(statement, 11);
    if (knowledgeId) bindText(statement, 12, *knowledgeId);
    else sqlite3_bind_null(statement, 12);
    if (sqlite3_step(statement) != SQLITE_DONE)
        throw Error(filled(kCannotWrite, {{"{reason}", m_impl->lastError()}}));
    if (sqlite3_changes(m_impl->db) > 0) return;
    // The update was held back: say why.
    sqlite3_stmt* state = m_impl->state;
    StatementReset resetState{state};
    bindText(state, 1, session.id);
    if (sqlite3_step(state) == SQLITE_ROW && sqlite3_column_int64(state, 0) > kHistorySchema) throw Error(std::string(kNewerSchema));
    throw Error(std::string(kDamagedKept));
}

namespace {

// A row of the list statements; resumable as far as the row tells (the lease is asked after).
HistoryEntry entryFromRow(sqlite3_stmt* statement) {
    HistoryEntry entry;
    entry.id = columnText(statement, 0);
    const auto schema = sqlite3_column_int64(statement, 1);
    entry.startedAt = sqlite3_column_int64(statement, 2);
    entry.updatedAt = sqlite3_column_int64(statement, 3);
    entry.problem = columnText(statement, 4);
    entry.status = columnText(statement, 5);
    entry.terminationReason = columnText(statement, 6);
    if (sqlite3_column_type(statement, 7) != SQLITE_NULL) entry.finalScore = sqlite3_column_double(statement, 7);
    entry.errorMessage = optionalText(statement, 8);
    entry.readable = schema >= 1 && schema <= kHistorySchema && sqlite3_column_int64(statement, 9) != 0;
    const auto next = optionalText(statement, 10);
    entry.knowledgeId = optionalText(statement, 11);
    const bool stepLeft = next && *next != engine::stepName(engine::RunCheckpoint::Step::finished);
    entry.resumable = entry.readable && stepLeft &&
                      (entry.status == session::SessionStatus::error ||
                       entry.terminationReason == session::TerminationReason::aborted ||
                       entry.status == session::SessionStatus::running);
    return entry;
}

} // namespace

void SessionHistory::askLease(HistoryEntry& entry) {
    // Only a row that is running or could be continued has a lease worth asking about.
    if (!entry.resumable && entry.status != session::SessionStatus::running) return;
    entry.running = isRunning(entry.id);
    if (entry.running) entry.resumable = false;
}

std::vector<HistoryEntry> SessionHistory::list(std::string_view search) {
    std::vector<HistoryEntry> entries;
    {
        std::lock_guard lock(m_impl->mutex);
        sqlite3_stmt* statement = m_impl->list;
        StatementReset reset{statement};
        if (!trim(search).empty()) bindText(statement, 1, toLowerCase(search));
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) entries.push_back(entryFromRow(statement));
        if (rc != SQLITE_DONE) throw Error(filled(kCannotRead, {{"{reason}", m_impl->lastError()}}));
    }
    for (auto& entry : entries) askLease(entry);
    return entries;
}

std::optional<HistoryEntry> SessionHistory::entry(std::string_view id) {
    std::optional<HistoryEntry> found;
    {
        std::lock_guard lock(m_impl->mutex);
        sqlite3_stmt* statement = m_impl->entry;
        StatementReset reset{statement};
        bindText(statement, 1, id);
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) found = entryFromRow(statement);
        else if (rc != SQLITE_DONE) throw Error(filled(kCannotRead, {{"{reason}", m_impl->lastError()}}));
    }
    if (found) askLease(*found);
    return found;
}

std::optional<StoredSession> SessionHistory::load(std::string_view id) {
    std::int64_t schema = 0;
    bool readable = false;
    std::string record;
    std::optional<std::string> checkpoint;
    {
        std::lock_guard lock(m_impl->mutex);
        sqlite3_stmt* statement = m_impl->load;
        StatementReset reset{statement};
        bindText(statement, 1, id);
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) throw Error(filled(kCannotRead, {{"{reason}", m_impl->lastError()}}));
        schema = sqlite3_column_int64(statement, 0);
        readable = sqlite3_column_int64(statement, 1) != 0;
        record = columnText(statement, 2);
        checkpoint = optionalText(statement, 3);
    }
    if (schema > kHistorySchema) throw Error(filled(kUnreadable, {{"{reason}", kNewerSchemaReason}}));
    if (!readable || schema < 1) throw Error(filled(kUnreadable, {{"{reason}", kDamagedReason}}));
    try {
        StoredSession stored;
        stored.session = session::sessionFromJson(parseJson(record));
        if (checkpoint) stored.checkpoint = engine::checkpointFromJson(parseJson(*checkpoint));
        return stored;
    } catch (const std::exception& e) {
        throw Error(filled(kUnreadable, {{"{reason}", e.what()}}));
    }
}

bool SessionHistory::remove(std::string_view id) {
    // Held while the row goes, so no run starts on it meanwhile; an id that cannot name a lock
    // file was never a live session's and has no lease.
    std::optional<HistoryLease> lease;
    if (session::isSafeSessionId(id)) {
        lease = acquire(id);
        if (!lease) throw Error(std::string(kStillRunning));
    }
    bool removed = false;
    {
        std::lock_guard lock(m_impl->mutex);
        sqlite3_stmt* statement = m_impl->remove;
        StatementReset reset{statement};
        bindText(statement, 1, id);
        if (sqlite3_step(statement) != SQLITE_DONE) throw Error(filled(kCannotDelete, {{"{reason}", m_impl->lastError()}}));
        removed = sqlite3_changes(m_impl->db) > 0;
    }
    // The lease's lock file goes with the lease, below.
    return removed;
}

std::optional<HistoryLease> SessionHistory::acquire(std::string_view id) {
    checkId(id);
    std::error_code error;
    std::filesystem::create_directories(m_leaseFolder, error);
    if (error) throw Error(filled(kCannotOpen, {{"{file}", m_leaseFolder.string()}, {"{reason}", systemErrorReason(error)}}));
    const auto file = m_leaseFolder / (std::string(id) + ".lock");
    for (;;) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) throw Error(filled(kCannotOpen, {{"{file}", file.string()}, {"{reason}", systemErrorReason(errno)}}));
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        int rc;
        while ((rc = ::fcntl(fd, F_OFD_SETLK, &whole)) != 0 && errno == EINTR) {}
        if (rc != 0) {
            const int code = errno;
            ::close(fd);
            if (code == EAGAIN || code == EACCES) return std::nullopt;
            throw Error(filled(kCannotOpen, {{"{file}", file.string()}, {"{reason}", systemErrorReason(code)}}));
        }
        // A delete may have removed the file between the open and the lock: then the lock is on
        // a file nobody else will find, and the lease is taken again on the one under the name.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            return HistoryLease(std::string(id), file, fd);
        ::close(fd);
    }
}

bool SessionHistory::isRunning(std::string_view id) {
    if (!session::isSafeSessionId(id)) return false;
    const auto file = m_leaseFolder / (std::string(id) + ".lock");
    // No lock file: never leased. Asking never creates one, and only tests the lock, so it never
    // stands in the way of a run taking it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int rc;
    while ((rc = ::fcntl(fd, F_OFD_GETLK, &whole)) != 0 && errno == EINTR) {}
    ::close(fd);
    return rc == 0 && whole.l_type != F_UNLCK;
}

HistoryLease::HistoryLease(HistoryLease&& other) noexcept
    : m_id(std::move(other.m_id)), m_file(std::move(other.m_file)), m_fd(other.m_fd) {
    other.m_fd = -1;
}

HistoryLease& HistoryLease::operator=(HistoryLease&& other) noexcept {
    if (this != &other) {
        release();
        m_id = std::move(other.m_id);
        m_file = std::move(other.m_file);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

HistoryLease::~HistoryLease() { release(); }

void HistoryLease::release() {
    if (m_fd < 0) return;
    // The lock file goes while the lock is held, so files do not pile up, one per session. Only
    // the holder removes the name, and only while it still names the held file: another process
    // that opened the file meanwhile takes its lock after the close below, sees that the name is
    // gone (acquire compares the two) and takes its lease on a new file.
    struct stat held {};
    struct stat named {};
    if (::fstat(m_fd, &held) == 0 && ::stat(m_file.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
        ::unlink(m_file.c_str());
    // Closing the only descriptor of the open file lets go of its lock.
    ::close(m_fd);
    m_fd = -1;
}

} // namespace korrin::history
