#pragma once
// Helpers of the journal tests: a fixed local time zone, and reading a folder of notes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace korrin::test {

// Sets TZ for its lifetime and makes the C library read it again.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_saved;
};

// Every regular file below the folder, by its path relative to the folder ("cycle_1/x.md").
std::map<std::string, std::string> readTree(const std::filesystem::path& folder);

// The text with each "{name}" replaced by its value; for building expected notes from templates.
std::string filled(std::string text, const std::map<std::string, std::string>& values);

// 2025-03-14 08:05:33 UTC: 09:05:33 on 14.3.2025 in Berlin.
inline constexpr std::int64_t kMarch14At0805Utc = 1741939533000;

} // namespace korrin::test
