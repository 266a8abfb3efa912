#pragma once
// Fixtures shared by the tests: a temporary home with its XDG folders, a capture of log lines,
// and a check of an Error's exact message and name.

#include "core/error.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korrin::test {

// Points HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME at a fresh temporary folder for
// its lifetime and removes the folder afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::filesystem::path& path() const { return m_root; }

private:
    std::filesystem::path m_root;
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Sets or unsets an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnv();

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines(std::optional<log::Level> level = std::nullopt) const;
    bool contains(const std::string& fragment, std::optional<log::Level> level = std::nullopt) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<log::Level, std::string>> m_lines;
    log::ScopedSink m_sink;
};

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& content);

} // namespace korrin::test

// Checks that the statement throws korrin::Error with exactly this message (and name "Error").
#define EXPECT_KORRIN_ERROR(statement, expectedMessage)                                    \
    do {                                                                                   \
        try {                                                                              \
            statement;                                                                     \
            ADD_FAILURE() << "expected korrin::Error \"" << (expectedMessage) << "\"";     \
        } catch (const korrin::Error& e) {                                                 \
            EXPECT_EQ(e.message(), (expectedMessage));                                     \
            EXPECT_EQ(e.name(), "Error");                                                  \
        }                                                                                  \
    } while (0)
