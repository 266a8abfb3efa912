/*
 * Gives tests an environment of their own, a record of log lines and simple file access. TempHome
 * and ScopedEnv remember each variable before changing it and put it back when destroyed, so
 * nested ones must end in reverse order. LogCapture collects lines under a mutex for as long as
 * its sink lives.
 */
#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korrin::test {
namespace {
// Unset gives nullopt and empty gives "", so that putEnv can restore either state. The copy is
// needed because a later setenv may invalidate getenv's pointer.
std::optional<std::string> getEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}
void putEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}
} // namespace

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korrin-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    const std::map<std::string, std::string> folders = {
        {"HOME", ""}, {"XDG_DATA_HOME", ".local/share"}, {"XDG_CACHE_HOME", ".cache"}, {"XDG_CONFIG_HOME", ".config"}};
    for (const auto& [name, sub] : folders) {
        // Saved before the change, since the destructor restores from here.
        m_saved[name] = getEnv(name);
        auto folder = sub.empty() ? m_root : m_root / sub;
        std::filesystem::create_directories(folder);
        putEnv(name, folder.string());
    }
    // No test may fetch the sentence encoder from the internet: the model hub points at a port
    // where nothing listens (tests that serve the model set their own address after this).
    m_saved["KORRIN_MODEL_HUB_URL"] = getEnv("KORRIN_MODEL_HUB_URL");
    putEnv("KORRIN_MODEL_HUB_URL", "http://127.0.0.1:1");
}

TempHome::~TempHome() {
    for (const auto& [name, value] : m_saved) putEnv(name, value);
    // A test may have taken rights from the root folder; the owner's are added again so that
    // remove_all can enter it. Errors are dropped, as a destructor must not throw.
    std::error_code ignored;
    std::filesystem::permissions(m_root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_root, ignored);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : m_name(name), m_saved(getEnv(name)) {
    putEnv(name, value);
}

ScopedEnv::~ScopedEnv() { putEnv(m_name, m_saved); }

// The sink is the last member, so it is destroyed first, while the mutex and the lines it uses
// still exist.
LogCapture::LogCapture()
    : m_sink([this](log::Level level, const std::string& line) {
          std::lock_guard lock(m_mutex);
          m_lines.emplace_back(level, line);
      }) {}

std::vector<std::string> LogCapture::lines(std::optional<log::Level> level) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [l, line] : m_lines)
        if (!level || *level == l) out.push_back(line);
    return out;
}

bool LogCapture::contains(const std::string& fragment, std::optional<log::Level> level) const {
    // lines() takes the lock itself and returns a copy. Holding m_mutex here would deadlock, since
    // std::mutex is not recursive.
    for (const auto& line : lines(level))
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeFile(const std::filesystem::path& file, const std::string& content) {
    // Creates missing parent folders; an existing file is replaced.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
}

} // namespace korrin::test
