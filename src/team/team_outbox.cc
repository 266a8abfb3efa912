/*
 * Keeps two small tables in an SQLite file: a queue of session ids waiting to be sent, and a set
 * of history ids marked as not shared. open prepares the connection and the tables; after that
 * each method runs a single statement through Impl::run, which locks, binds, steps and turns an
 * SQLite error into Error. A queued row stays through failed, which counts the attempt, until
 * remove deletes it. The two tables are independent: marking a history id does not touch the
 * queue.
 */
#include "team/team_outbox.h"

#include "core/core_texts.h"
#include "core/error.h"
#include "core/text.h"

#include <sqlite3.h>

#include <initializer_list>
#include <mutex>
#include <variant>

namespace korrin::team {

struct TeamOutbox::Impl {
    sqlite3* db = nullptr;
    // Held by run for a whole statement. It is not recursive, so a row callback must not call
    // another method of the same outbox: it would deadlock.
    std::mutex mutex;

    ~Impl() {
        if (db) sqlite3_close_v2(db);
    }
    [[noreturn]] void fail() const { throw Error("storage.sqlite3: " + std::string(sqlite3_errmsg(db))); }
    // Takes no lock: open calls it before any other thread can have the outbox.
    void exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    }
    // Runs one statement with text and integer parameters; `row` sees each result row.
    template <typename Row>
    void run(const char* sql, std::initializer_list<std::variant<std::string_view, std::int64_t>> params, Row&& row) {
        std::lock_guard lock(mutex);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail();
        int index = 1;
        for (const auto& param : params) {
            // SQLite numbers parameters from 1, so the list's first value fills ?1.
            // SQLITE_TRANSIENT makes SQLite copy the text, which the view does not own.
            if (auto* text = std::get_if<std::string_view>(&param))
                sqlite3_bind_text(statement, index++, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
            else
                sqlite3_bind_int64(statement, index++, std::get<std::int64_t>(param));
        }
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
        // Finalized before the check so that the error path frees the statement too. The message
        // survives this call, and the lock keeps another thread from replacing it before fail
        // reads it.
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE) fail();
    }
    void run(const char* sql, std::initializer_list<std::variant<std::string_view, std::int64_t>> params) {
        run(sql, params, [](sqlite3_stmt*) {});
    }
};

namespace {

std::string column(sqlite3_stmt* statement, int index) {
    // The text is fetched before its byte count, as a conversion to UTF-8 may change the length.
    // NULL becomes an empty string; a caller that must tell them apart checks the column type
    // first.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index))) : std::string();
}

} // namespace

std::unique_ptr<TeamOutbox> TeamOutbox::open(const std::filesystem::path& storageFile) {
    auto impl = std::make_unique<Impl>();
    if (sqlite3_open_v2(storageFile.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        impl->fail();
    // Another connection to the storage file may hold the write lock; a statement then retries for
    // up to 5000 ms before it fails as busy.
    sqlite3_busy_timeout(impl->db, 5000);
    impl->exec("PRAGMA journal_mode=WAL;");
    // In WAL mode FULL syncs the log at each commit, so an entry outlives a power cut once enqueue
    // has returned.
    impl->exec("PRAGMA synchronous=FULL;");
    impl->exec("CREATE TABLE IF NOT EXISTS team_outbox (session_id TEXT PRIMARY KEY, queued_at INTEGER NOT NULL, "
               "attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT);"
               "CREATE TABLE IF NOT EXISTS team_not_shared (history_id TEXT PRIMARY KEY);");
    return std::unique_ptr<TeamOutbox>(new TeamOutbox(std::move(impl)));
}

TeamOutbox::TeamOutbox(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TeamOutbox::~TeamOutbox() = default;

void TeamOutbox::enqueue(std::string_view sessionId) {
    m_impl->run("INSERT OR IGNORE INTO team_outbox (session_id, queued_at) VALUES (?1, ?2)", {sessionId, nowMs()});
}

std::vector<WaitingUpload> TeamOutbox::waiting() {
    std::vector<WaitingUpload> uploads;
    m_impl->run("SELECT session_id, queued_at, attempts, last_error FROM team_outbox ORDER BY queued_at, session_id", {},
                [&](sqlite3_stmt* row) {
                    WaitingUpload upload{column(row, 0), sqlite3_column_int64(row, 1), sqlite3_column_int64(row, 2), std::nullopt};
                    // NULL means that no attempt has failed yet, which an empty reason would not
                    // say.
                    if (sqlite3_column_type(row, 3) != SQLITE_NULL) upload.lastError = column(row, 3);
                    uploads.push_back(std::move(upload));
                });
    return uploads;
}

std::int64_t TeamOutbox::count() {
    std::int64_t count = 0;
    m_impl->run("SELECT count(*) FROM team_outbox", {}, [&](sqlite3_stmt* row) { count = sqlite3_column_int64(row, 0); });
    return count;
}

void TeamOutbox::remove(std::string_view sessionId) {
    m_impl->run("DELETE FROM team_outbox WHERE session_id = ?1", {sessionId});
}

// An id no longer in the queue matches no row: nothing is counted, and no error is thrown.
void TeamOutbox::failed(std::string_view sessionId, std::string_view reason) {
    m_impl->run("UPDATE team_outbox SET attempts = attempts + 1, last_error = ?2 WHERE session_id = ?1",
                {sessionId, reason});
}

void TeamOutbox::setNotShared(std::string_view historyId, bool notShared) {
    if (notShared) m_impl->run("INSERT OR IGNORE INTO team_not_shared (history_id) VALUES (?1)", {historyId});
    else m_impl->run("DELETE FROM team_not_shared WHERE history_id = ?1", {historyId});
}

bool TeamOutbox::isNotShared(std::string_view historyId) {
    bool found = false;
    m_impl->run("SELECT 1 FROM team_not_shared WHERE history_id = ?1", {historyId}, [&](sqlite3_stmt*) { found = true; });
    return found;
}

std::vector<std::string> TeamOutbox::notShared() {
    std::vector<std::string> ids;
    m_impl->run("SELECT history_id FROM team_not_shared ORDER BY history_id", {},
                [&](sqlite3_stmt* row) { ids.push_back(column(row, 0)); });
    return ids;
}

} // namespace korrin::team
