/*
 * Runs the korrin program through the shell with its input and both output streams in scratch
 * files, then returns its exit code and output.
 */
#include "support/korrin_process.h"

#include "support/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace korrin::test {

std::filesystem::path korrinBinary() {
    if (const char* named = std::getenv("KORRIN_BINARY"); named && *named) return named;
    // A test at /b/tests/unit/t gives /b/src/app/korrin.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../src/app/korrin").lexically_normal();
}

KorrinRun runKorrin(const std::string& arguments, const std::filesystem::path& scratch, const KorrinRunOptions& options) {
    // Each run its own files, so runs side by side do not share them.
    static std::atomic<int> runs{0};
    const std::string name = "korrin-run-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
    const auto in = scratch / (name + ".stdin");
    const auto out = scratch / (name + ".stdout");
    const auto err = scratch / (name + ".stderr");
    writeFile(in, options.input);

    std::string korrin = korrinBinary().string() + " " + arguments;
    // script runs the program on a pseudo-terminal, and -e passes its exit code on.
    if (options.terminal) korrin = "script -qefc '" + korrin + "' /dev/null";
    // Goes around script as well, so the limit covers terminal runs; on expiry timeout exits with
    // 124.
    if (options.timeoutSeconds > 0) korrin = "timeout " + std::to_string(options.timeoutSeconds) + " " + korrin;
    std::string command = korrin + " <" + in.string() + " >" + out.string() + " 2>" + err.string();
    if (!options.folder.empty()) command = "cd '" + options.folder.string() + "' && " + command;
    const int raw = std::system(command.c_str());

    // system returns a wait status, so exit code 3 arrives as 768 and needs decoding; -1 means no
    // normal exit.
    KorrinRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
    std::error_code ignored;
    for (const auto& file : {in, out, err}) std::filesystem::remove(file, ignored);
    return run;
}

} // namespace korrin::test
