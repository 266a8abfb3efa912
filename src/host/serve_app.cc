#include "host/serve_app.h"

#include "core/error.h"
#include "core/log.h"
#include "host/host_runtime.h"
#include "host/host_texts.h"
#include "host/serve_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <ostream>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korrin::host {
namespace {

// Starts the desktop's opener for the address and does not wait for the browser.
void openInBrowser(const std::string& address) {
    pid_t child = 0;
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(address.c_str()), nullptr};
    if (::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        log::warning("Serve", "xdg-open is not available; open the address by hand");
        return;
    }
    std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
}

// The write end of the pipe that SIGINT and SIGTERM write their number into.
int stopPipeInput = -1;

void onStopSignal(int signal) {
    const int savedErrno = errno;
    const auto number = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto written = ::write(stopPipeInput, &number, 1);
    errno = savedErrno;
}

} // namespace

int runServe(const ServeOptions& options, std::ostream& out, std::ostream& err) {
    // SIGINT and SIGTERM end serve mode through one waiting thread. Threads that libraries start
    // before main() (WebKit's memory scavenger) leave every signal open, so a blocked mask alone
    // cannot keep the signal from them, where its default action would end the process at once:
    // a handler writes the signal's number into a pipe on whichever thread it runs, and the
    // waiting thread reads it. Our own threads (engine, HTTP) start with the signals blocked, so
    // no system call of theirs is interrupted.
    int stopPipe[2] = {-1, -1};
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        err << "korrin " << kServeNoPipe << ": " << systemErrorReason(errno) << '\n';
        return 1;
    }
    stopPipeInput = stopPipe[1];
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previousInterrupt {};
    struct sigaction previousTerminate {};
    ::sigaction(SIGINT, &action, &previousInterrupt);
    ::sigaction(SIGTERM, &action, &previousTerminate);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    auto restoreSignals = [&] {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::sigaction(SIGINT, &previousInterrupt, nullptr);
        ::sigaction(SIGTERM, &previousTerminate, nullptr);
        stopPipeInput = -1;
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
    };

    {
        HostRuntime runtime(FrontEnd::Serve);
        ServeServer server(runtime.bridge(), runtime.events());
        try {
            server.bind(options.port);
        } catch (const Error& e) {
            err << "korrin " << e.message() << '\n';
            restoreSignals();
            return 1;
        }
        out << "Korrin is serving the page at " << server.address() << "\n"
            << "Open this address in a browser on this machine; stop with Ctrl+C." << std::endl;
        log::info("Serve", "listening on 127.0.0.1:" + std::to_string(server.port()));
        if (options.open) openInBrowser(server.address());

        std::atomic<bool> runEnded{false};
        std::thread waiter([&server, &runEnded, &stopSignals, input = stopPipe[0]] {
            pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
            unsigned char received = 0;
            while (::read(input, &received, 1) < 0 && errno == EINTR) {
            }
            if (received != 0) log::info("Serve", "stopping on signal " + std::to_string(received));
            // A stop that comes before the server has begun to listen is not noticed by it, so
            // repeat it until run() has returned.
            while (!runEnded) {
                server.stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        server.run();
        runEnded = true;
        // When the server ended for another reason, wake the waiter with a zero of its own.
        const unsigned char none = 0;
        [[maybe_unused]] auto written = ::write(stopPipe[1], &none, 1);
        waiter.join();
    }
    restoreSignals();
    return 0;
}

} // namespace korrin::host
