#include "core/kv_storage.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"

#include <sqlite3.h>

namespace korrin {

struct SqliteKeyValueStorage::Impl {
    sqlite3* db = nullptr;
    sqlite3_stmt* get = nullptr;
    sqlite3_stmt* set = nullptr;
    sqlite3_stmt* remove = nullptr;

    ~Impl() {
        sqlite3_finalize(get);
        sqlite3_finalize(set);
        sqlite3_finalize(remove);
        if (db) sqlite3_close(db);
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw Error(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
    }

    void exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "unknown failure";
            sqlite3_free(message);
            throw Error(std::string("Storage setup failed: ") + text);
        }
    }

    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail("Storage setup failed");
        return statement;
    }
};

namespace {
// Resets a statement on every way out, so the next use starts clean.
struct StatementReset {
    sqlite3_stmt* statement;
    ~StatementReset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};
} // namespace

std::unique_ptr<SqliteKeyValueStorage> SqliteKeyValueStorage::open(const std::filesystem::path& file) {
    auto impl = std::make_unique<Impl>();
    int rc = sqlite3_open_v2(file.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) impl->fail("Cannot open the storage " + file.string());
    sqlite3_busy_timeout(impl->db, 5000);
    impl->exec("PRAGMA journal_mode=WAL;");
    impl->exec("PRAGMA synchronous=FULL;");
    impl->exec("CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value TEXT NOT NULL);");
    impl->get = impl->prepare("SELECT value FROM kv WHERE key = ?1;");
    impl->set = impl->prepare("INSERT INTO kv(key, value) VALUES(?1, ?2) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value;");
    impl->remove = impl->prepare("DELETE FROM kv WHERE key = ?1;");
    return std::unique_ptr<SqliteKeyValueStorage>(new SqliteKeyValueStorage(std::move(impl)));
}

SqliteKeyValueStorage::SqliteKeyValueStorage(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SqliteKeyValueStorage::~SqliteKeyValueStorage() = default;

std::optional<std::string> SqliteKeyValueStorage::getItem(const std::string& key) {
    StatementReset reset{m_impl->get};
    sqlite3_bind_text(m_impl->get, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(m_impl->get);
    if (rc == SQLITE_ROW) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(m_impl->get, 0));
        auto length = sqlite3_column_bytes(m_impl->get, 0);
        return std::string(text ? text : "", static_cast<std::size_t>(length));
    }
    if (rc != SQLITE_DONE) m_impl->fail("Cannot read \"" + key + "\" from the storage");
    return std::nullopt;
}

void SqliteKeyValueStorage::setItem(const std::string& key, const std::string& value) {
    StatementReset reset{m_impl->set};
    sqlite3_bind_text(m_impl->set, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(m_impl->set, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(m_impl->set) != SQLITE_DONE) m_impl->fail("Cannot write \"" + key + "\" to the storage");
}

void SqliteKeyValueStorage::removeItem(const std::string& key) {
    StatementReset reset{m_impl->remove};
    sqlite3_bind_text(m_impl->remove, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(m_impl->remove) != SQLITE_DONE) m_impl->fail("Cannot remove \"" + key + "\" from the storage");
}

std::filesystem::path appStoragePath() { return paths::appDataDir() / "storage.sqlite3"; }

std::unique_ptr<KeyValueStorage> openAppStorage() {
    try {
        auto file = appStoragePath();
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        if (error) throw Error("Cannot create the folder " + file.parent_path().string() + ": " + error.message());
        return SqliteKeyValueStorage::open(file);
    } catch (const Error& e) {
        log::warning("Storage", "Storage unavailable, settings and profiles are kept in memory only: " + e.message());
        return nullptr;
    }
}

} // namespace korrin
