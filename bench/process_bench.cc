// The korrin executable as whole processes, as a shell starts it: `korrin --version` and
// `korrin history list --json` with 100 stored sessions, beside the `sqlite3` shell reading the
// same rows from the same file, taking turns in one run. Per command: the median wall time of the
// starts and the peak resident memory (the child's own ru_maxrss from wait4). Goals: korrin at most
// 20 MiB and at most 5 times the sqlite3 shell's wall time.
//
//   process_bench [ignored benchmark flags]   (KORRIN_BENCH_STARTS, default 20)

#include "history/session_history.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using korrin::history::SessionHistory;
using korrin::session::Session;

constexpr int kStoredSessions = 100;
constexpr double kMemoryGoalMiB = 20;
constexpr double kWallGoalRatio = 5;

struct Measured {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> wallMs;
    long peakKiB = 0;
    bool failed = false;
};

// Runs the command with its output to /dev/null; adds its wall time and peak memory.
void runOnce(Measured& command) {
    std::vector<char*> argv;
    for (auto& argument : command.argv) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        command.failed = true;
        return;
    }
    const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
    command.wallMs.push_back(wall.count());
    command.peakKiB = std::max(command.peakKiB, usage.ru_maxrss);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main() {
    const char* startsNamed = std::getenv("KORRIN_BENCH_STARTS");
    const int starts = startsNamed ? std::max(1, std::atoi(startsNamed)) : 20;

    // A home of its own with 100 stored sessions, seen by the korrin processes through HOME.
    std::string pattern = (fs::temp_directory_path() / "korrin-process-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); // no keyring: the key store stays in memory
    const fs::path file = home / ".local/share/app.korrin.desktop/storage.sqlite3";
    {
        auto history = SessionHistory::open(file);
        for (int i = 0; i < kStoredSessions; ++i) {
            Session session;
            session.id = std::to_string(1700000000000 + i * 60000);
            session.problem = "Wie bringen wir eine Datenbank mit einer Million Nutzern durch den Jahresabschluss? " +
                              std::to_string(i);
            session.status = "done";
            session.terminationReason = "score_threshold";
            session.finalScore = 84;
            history->save({session, std::nullopt});
        }
    }

    std::vector<Measured> commands = {
        {"korrin --version", {KORRIN_BINARY, "--version"}},
        {"korrin history list --json", {KORRIN_BINARY, "history", "list", "--json"}},
        {"sqlite3 (the same rows)",
         {"/usr/bin/sqlite3", "-readonly", "-json", file.string(),
          "SELECT id, schema, started_at, updated_at, problem, status, termination_reason, final_score, error_message, "
          "readable, next_step FROM session_history ORDER BY started_at DESC, id DESC;"}},
    };
    // Taking turns, so a busy machine slows all alike.
    for (int i = 0; i < starts; ++i)
        for (auto& command : commands) runOnce(command);
    std::error_code ignored;
    fs::remove_all(home, ignored);

    std::printf("== process_bench (%d starts each, %d stored sessions)\n", starts, kStoredSessions);
    std::printf("%-30s %12s %14s\n", "", "median wall", "peak memory");
    for (const auto& command : commands) {
        if (command.failed) {
            std::printf("%-30s failed (is the sqlite3 package installed?)\n", command.name.c_str());
            return 1;
        }
        std::printf("%-30s %9.1f ms %10.1f MiB\n", command.name.c_str(), median(command.wallMs),
                    static_cast<double>(command.peakKiB) / 1024);
    }
    const double shell = median(commands[2].wallMs);
    bool met = true;
    for (int i = 0; i < 2; ++i) {
        const double mib = static_cast<double>(commands[i].peakKiB) / 1024;
        const double ratio = median(commands[i].wallMs) / shell;
        std::printf("%s: %.1f MiB (limit %.0f), wall %.2f x the sqlite3 shell (limit %.0f)\n", commands[i].name.c_str(), mib,
                    kMemoryGoalMiB, ratio, kWallGoalRatio);
        met = mib <= kMemoryGoalMiB && ratio <= kWallGoalRatio && met;
    }
    return met ? 0 : 1;
}
