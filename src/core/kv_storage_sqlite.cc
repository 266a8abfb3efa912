#include "core/kv_storage.h"

#include "core/error.h"
#include "core/folder_lock.h"
#include "core/log.h"
#include "core/paths.h"

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <vector>

namespace korrin {
namespace {

// Opening and checking the file takes milliseconds; a holder that keeps the lock this long hangs,
// and the storage is then unavailable for this process rather than the process stuck with it.
constexpr std::chrono::milliseconds kOpenLockWait{30000};

// A file that SQLite cannot read as a database, or a database whose table is not ours.
struct DamagedStorage {
    std::string reason;
};

bool isDamage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}


// Resets a statement on every way out, so the next use starts clean.
struct StatementReset {
    sqlite3_stmt* statement;
    ~StatementReset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

std::string columnText(sqlite3_stmt* statement, int column) {
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Moves the damaged file aside under a name that no earlier one has, and gives that name.
std::filesystem::path setAside(const std::filesystem::path& file) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::error_code error;
    std::filesystem::path aside;
    do {
        aside = file.string() + ".damaged-" + std::to_string(ms++);
    } while (std::filesystem::exists(aside, error));
    auto move = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
        std::filesystem::rename(from, to, error);
        if (error) throw Error("Cannot move the damaged storage " + from.string() + " aside: " + error.message());
    };
    move(file, aside);
    // The write-ahead log and a rollback journal belong to the damaged file: they go with it,
    // under the names SQLite looks for beside it, so the kept file can be examined whole. A fresh
    // file must never meet them, as SQLite would replay them into it.
    for (const char* suffix : {"-wal", "-journal"}) {
        std::filesystem::path companion = file.string() + suffix;
        if (std::filesystem::exists(companion, error)) move(companion, aside.string() + suffix);
    }
    // The shared-memory index only mirrors the log; the fresh file builds its own.
    std::filesystem::path index = file.string() + "-shm";
    std::filesystem::remove(index, error);
    if (error) throw Error("Cannot remove " + index.string() + ": " + error.message());
    return aside;
}

} // namespace

struct SqliteKeyValueStorage::Impl {
    sqlite3* db = nullptr;
    sqlite3_stmt* get = nullptr;
    sqlite3_stmt* set = nullptr;
    sqlite3_stmt* remove = nullptr;
    sqlite3_stmt* version = nullptr;

    ~Impl() {
        sqlite3_finalize(get);
        sqlite3_finalize(set);
        sqlite3_finalize(remove);
        sqlite3_finalize(version);
        if (db) sqlite3_close(db);
    }

    std::string lastError() const { return db ? sqlite3_errmsg(db) : "out of memory"; }

    [[noreturn]] void fail(const std::string& what) const { throw Error(what + ": " + lastError()); }

    // A step of opening failed: damage when SQLite finds no database or a corrupt one, otherwise
    // a failure to open (no permission, a full disk, another process holding a lock too long).
    [[noreturn]] void failOpening(int code) const {
        if (isDamage(code)) throw DamagedStorage{lastError()};
        fail("Storage setup failed");
    }

    void exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) failOpening(sqlite3_extended_errcode(db));
    }

    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        const int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        if (rc != SQLITE_OK) failOpening(rc);
        return statement;
    }

    // The rows of a query, each column as text; a failing step counts as a failure to open.
    std::vector<std::vector<std::string>> rows(const char* sql, int columns) {
        sqlite3_stmt* statement = prepare(sql);
        std::vector<std::vector<std::string>> result;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            auto& row = result.emplace_back();
            for (int column = 0; column < columns; ++column) row.push_back(columnText(statement, column));
        }
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE) failOpening(rc);
        return result;
    }

    void checkpointOnClose(bool on) {
        if (sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr) != SQLITE_OK)
            fail("Storage setup failed");
    }

    // SQLite reads the file's structure; a truncated or overwritten file fails here.
    void checkIntegrity() {
        auto verdict = rows("PRAGMA quick_check;", 1);
        if (verdict.empty() || verdict[0][0] != "ok")
            throw DamagedStorage{"quick_check: " + (verdict.empty() ? std::string("no answer") : verdict[0][0])};
    }

    // Our table is kv(key, value) with the key as its primary key. A database without it that
    // holds other tables belongs to something else; it is not changed before it is moved aside.
    void checkShape() {
        auto columns = rows("SELECT name, pk FROM pragma_table_info('kv');", 2);
        if (columns.empty()) {
            if (rows("SELECT name FROM sqlite_schema;", 1).empty()) return;
            throw DamagedStorage{"no table kv, but other tables"};
        }
        bool key = false;
        bool value = false;
        for (const auto& column : columns) {
            if (column[0] == "key" && column[1] == "1") key = true;
            if (column[0] == "value") value = true;
        }
        if (!key || !value) throw DamagedStorage{"the table kv has another shape"};
    }

    static std::unique_ptr<Impl> open(const std::filesystem::path& file) {
        auto impl = std::make_unique<Impl>();
        const int rc = sqlite3_open_v2(file.c_str(), &impl->db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK) impl->fail("Cannot open the storage " + file.string());
        sqlite3_busy_timeout(impl->db, 5000);
        // Until the file has passed its checks, closing must not write the log into it or delete
        // the log: a damaged file is kept aside as it was found.
        impl->checkpointOnClose(false);
        impl->checkIntegrity();
        impl->checkShape();
        impl->checkpointOnClose(true);
        impl->exec("PRAGMA journal_mode=WAL;");
        impl->exec("PRAGMA synchronous=FULL;");
        impl->exec("CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value TEXT NOT NULL);");
        impl->get = impl->prepare("SELECT value FROM kv WHERE key = ?1;");
        impl->set = impl->prepare("INSERT INTO kv(key, value) VALUES(?1, ?2) "
                                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value;");
        impl->remove = impl->prepare("DELETE FROM kv WHERE key = ?1;");
        impl->version = impl->prepare("PRAGMA data_version;");
        return impl;
    }
};

std::unique_ptr<SqliteKeyValueStorage> SqliteKeyValueStorage::open(const std::filesystem::path& file) {
    // An exclusive lock on the storage's folder while this process opens and checks the file: two
    // processes that find the file damaged at the same moment must not both move it aside (the
    // second would move away the fresh file the first has just started). Without the folder there
    // is nothing to guard; opening the file then fails on its own.
    std::optional<FolderLock> lock;
    const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    if (std::error_code missing; std::filesystem::is_directory(folder, missing)) lock.emplace(folder, kOpenLockWait);
    std::unique_ptr<Impl> impl;
    try {
        impl = Impl::open(file);
    } catch (const DamagedStorage& damage) {
        // The damaged connection is closed by now; the file is kept for whoever wants to look.
        const auto aside = setAside(file);
        log::warning("Storage", "Der Speicher " + file.string() + " ist beschädigt oder keine Korrin-Datei (" +
                                    damage.reason + "). Er wurde als " + aside.string() +
                                    " beiseitegelegt; Einstellungen und Profile beginnen neu mit den Vorgaben.");
        try {
            impl = Impl::open(file);
        } catch (const DamagedStorage& again) {
            throw Error("Cannot start a fresh storage " + file.string() + ": " + again.reason);
        }
    }
    return std::unique_ptr<SqliteKeyValueStorage>(new SqliteKeyValueStorage(std::move(impl)));
}

SqliteKeyValueStorage::SqliteKeyValueStorage(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SqliteKeyValueStorage::~SqliteKeyValueStorage() = default;

std::optional<std::string> SqliteKeyValueStorage::getItem(const std::string& key) {
    StatementReset reset{m_impl->get};
    sqlite3_bind_text(m_impl->get, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(m_impl->get);
    if (rc == SQLITE_ROW) return columnText(m_impl->get, 0);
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

void SqliteKeyValueStorage::updateItem(const std::string& key, const Change& change) {
    const std::string failure = "Cannot write \"" + key + "\" to the storage";
    // IMMEDIATE takes the write lock before the read (waiting up to the busy timeout for another
    // writer), so nothing can be committed between the read and the write.
    if (sqlite3_exec(m_impl->db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) m_impl->fail(failure);
    try {
        setItem(key, change(getItem(key)));
        if (sqlite3_exec(m_impl->db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) m_impl->fail(failure);
    } catch (...) {
        // A failed COMMIT can leave the transaction open; none of it is kept.
        if (!sqlite3_get_autocommit(m_impl->db) &&
            sqlite3_exec(m_impl->db, "ROLLBACK;", nullptr, nullptr, nullptr) != SQLITE_OK)
            log::warning("Storage", "Cannot roll back the write of \"" + key + "\": " + m_impl->lastError());
        throw;
    }
}

std::uint64_t SqliteKeyValueStorage::externalVersion() {
    StatementReset reset{m_impl->version};
    if (sqlite3_step(m_impl->version) != SQLITE_ROW) m_impl->fail("Cannot read the version of the storage");
    return static_cast<std::uint64_t>(sqlite3_column_int64(m_impl->version, 0));
}

std::filesystem::path appStoragePath() { return paths::appDataDir() / "storage.sqlite3"; }

std::unique_ptr<KeyValueStorage> openAppStorageFile() {
    auto file = appStoragePath();
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) throw Error("Cannot create the folder " + file.parent_path().string() + ": " + error.message());
    return SqliteKeyValueStorage::open(file);
}

std::unique_ptr<KeyValueStorage> openAppStorage() {
    try {
        return openAppStorageFile();
    } catch (const Error& e) {
        log::warning("Storage", "Storage unavailable, settings and profiles are kept in memory only: " + e.message());
        return nullptr;
    }
}

} // namespace korrin
