#include "host/serve_app.h"

#include "core/error.h"
#include "core/log.h"
#include "host/host_runtime.h"
#include "host/serve_server.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <ostream>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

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

} // namespace

int runServe(const ServeOptions& options, std::ostream& out, std::ostream& err) {
    // SIGINT and SIGTERM end serve mode through one waiting thread; every other thread (engine,
    // HTTP workers) starts with them blocked, so the waiting thread alone receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);

    {
        HostRuntime runtime(FrontEnd::Serve);
        ServeServer server(runtime.bridge(), runtime.events());
        try {
            server.bind(options.port);
        } catch (const Error& e) {
            err << "korrin " << e.message() << '\n';
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            return 1;
        }
        out << "Korrin is serving the page at " << server.address() << "\n"
            << "Open this address in a browser on this machine; stop with Ctrl+C." << std::endl;
        log::info("Serve", "listening on 127.0.0.1:" + std::to_string(server.port()));
        if (options.open) openInBrowser(server.address());

        std::atomic<bool> signalled{false};
        std::atomic<bool> runEnded{false};
        std::thread waiter([&server, &signalled, &runEnded, stopSignals] {
            int received = 0;
            sigwait(&stopSignals, &received);
            signalled = true;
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
        // When the server ended for another reason, wake the waiter with a signal of its own.
        if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return 0;
}

} // namespace korrin::host
