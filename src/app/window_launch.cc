/*
 * Decides what `korrin` without a command turns into. An environment that names no display gets
 * the browser page, served in this same process; otherwise execv replaces the process with the
 * window's executable. Control comes back from that path only when no executable was found or the
 * exec failed, and both end in one error line and the start-failure code.
 */
#include "app/window_launch.h"

#include "app/app_texts.h"
#include "app/terminal_output.h"
#include "core/log.h"
#include "host/display.h"
#include "host/host_texts.h"
#include "host/serve_app.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

namespace korrin::app {

namespace {

namespace fs = std::filesystem;

constexpr int kStartFailed = 101;

// Where korrin-window is, seen from the folder of the running korrin: beside it (the build
// folder), else where the install puts it (KORRIN_WINDOW_FROM_BINDIR, set by the build).
std::string windowExecutable() {
    // The link names the running binary itself, so neither the working directory nor PATH matters.
    // A failed read gives an empty string, which the caller reports like a missing executable.
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const std::array<fs::path, 2> candidates{self.parent_path() / "korrin-window",
                                             self.parent_path() / KORRIN_WINDOW_FROM_BINDIR};
    for (const auto& candidate : candidates) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal().string();
    }
    return {};
}

} // namespace

int openWindowOrServe(char** argv) {
    if (auto reason = host::displayUnnamed()) {
        // Only this branch sets up the log file here, since korrin-window does so in its own
        // main().
        log::useAppDataLogFile();
        return serveWithoutDisplay(*reason);
    }
    const std::string window = windowExecutable();
    if (!window.empty()) {
        // The cast is needed because argv holds non-const pointers; execv does not write to the
        // strings. The remaining arguments pass through unchanged.
        argv[0] = const_cast<char*>(window.c_str());
        ::execv(window.c_str(), argv);
    }
    std::cerr << host::kStartFailure << ": "
              << (window.empty() ? std::string("korrin-window was not found beside korrin or in libexec/korrin")
                                 : window + " could not be started (" + std::strerror(errno) + ")")
              << '\n';
    return kStartFailed;
}

int serveWithoutDisplay(std::string_view reason) {
    log::setStderrLevel(log::Level::Warning);
    log::setTerminalWriter(commandLogWriter());
    std::cerr << noDisplayMessage(reason) << '\n';
    return host::runServe(host::ServeOptions{}, std::cout, std::cerr);
}

} // namespace korrin::app
