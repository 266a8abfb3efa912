#pragma once
// The persistent key-value storage that the stores write through to: synchronous text values by
// key. SqliteKeyValueStorage keeps them in "storage.sqlite3" in the app-data folder, one table
// kv(key, value), with synchronous=FULL so a finished write survives a crash.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korrin {

class KeyValueStorage {
public:
    virtual ~KeyValueStorage() = default;
    virtual std::optional<std::string> getItem(const std::string& key) = 0;
    // Throws Error with the storage's reason when the value cannot be written (a full disk).
    virtual void setItem(const std::string& key, const std::string& value) = 0;
    virtual void removeItem(const std::string& key) = 0;
};

class SqliteKeyValueStorage final : public KeyValueStorage {
public:
    // Opens or creates the storage file; throws Error when it cannot be opened.
    static std::unique_ptr<SqliteKeyValueStorage> open(const std::filesystem::path& file);
    ~SqliteKeyValueStorage() override;

    std::optional<std::string> getItem(const std::string& key) override;
    void setItem(const std::string& key, const std::string& value) override;
    void removeItem(const std::string& key) override;

private:
    struct Impl;
    explicit SqliteKeyValueStorage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The application's storage file in the app-data folder, or none (with a warning logged) when it
// cannot be opened; the stores then work in memory.
std::unique_ptr<KeyValueStorage> openAppStorage();
std::filesystem::path appStoragePath();

} // namespace korrin
