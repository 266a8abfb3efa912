#pragma once
// The persistent key-value storage that the stores write through to: synchronous text values by
// key. SqliteKeyValueStorage keeps them in "storage.sqlite3" in the app-data folder, one table
// kv(key, value), with synchronous=FULL so a finished write survives a crash.
//
// Several Korrin processes share the file. A change that depends on the stored value is one
// `updateItem` (a write transaction that no other process can come between), and a process that
// keeps the storage open asks `externalVersion` whether another one wrote since it last read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korrin {

class KeyValueStorage {
public:
    using Change = std::function<std::string(const std::optional<std::string>& stored)>;

    virtual ~KeyValueStorage() = default;
    virtual std::optional<std::string> getItem(const std::string& key) = 0;
    // Throws Error with the storage's reason when the value cannot be written (a full disk).
    virtual void setItem(const std::string& key, const std::string& value) = 0;
    virtual void removeItem(const std::string& key) = 0;
    // Reads the value under the key, hands it to `change` and stores what that gives, as one step:
    // no other writer comes between the read and the write. When `change` or the write throws,
    // nothing is stored and the failure is raised. This default has no such guard; it serves
    // storages that only one process uses.
    virtual void updateItem(const std::string& key, const Change& change) { setItem(key, change(getItem(key))); }
    // A number that differs from its previous value when another connection (another process)
    // committed a change in between; this process's own writes leave it alone. Constant for
    // storages that only one process uses.
    virtual std::uint64_t externalVersion() { return 0; }
};

class SqliteKeyValueStorage final : public KeyValueStorage {
public:
    // Opens or creates the storage file and checks it. A damaged file, or one that is not a
    // storage of this kind, is kept aside as "<name>.damaged-<ms>" (its write-ahead log with it),
    // with a warning in the log, and a fresh file is started. Throws Error when the file cannot
    // be opened at all (no permission, no folder).
    static std::unique_ptr<SqliteKeyValueStorage> open(const std::filesystem::path& file);
    ~SqliteKeyValueStorage() override;

    std::optional<std::string> getItem(const std::string& key) override;
    void setItem(const std::string& key, const std::string& value) override;
    void removeItem(const std::string& key) override;
    void updateItem(const std::string& key, const Change& change) override;
    std::uint64_t externalVersion() override;

private:
    struct Impl;
    explicit SqliteKeyValueStorage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The application's storage file in the app-data folder; throws Error with the reason when it
// cannot be opened.
std::unique_ptr<KeyValueStorage> openAppStorageFile();
// The same, or none (with a warning logged) when it cannot be opened; the stores then work in
// memory.
std::unique_ptr<KeyValueStorage> openAppStorage();
std::filesystem::path appStoragePath();

} // namespace korrin
