/*
 * Pins the process's time zone for a test and turns templates and note folders into strings that
 * can be compared exactly.
 */
#include "journal/journal_test_support.h"

#include "support/test_support.h"

#include <cstdlib>
#include <ctime>

namespace korrin::test {

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
    // An unset TZ stays an empty optional, distinct from one set to "", so the destructor knows
    // whether to restore or to remove it.
    if (const char* value = std::getenv("TZ")) m_saved = value;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (m_saved)
        ::setenv("TZ", m_saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

std::string filled(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        auto placeholder = "{" + name + "}";
        // The search resumes behind the inserted value, so a value containing its own placeholder
        // is not expanded again without end.
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
            text.replace(at, placeholder.size(), value);
    }
    return text;
}

std::map<std::string, std::string> readTree(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        files[entry.path().lexically_relative(folder).generic_string()] = readFile(entry.path());
    }
    return files;
}

} // namespace korrin::test
