// korrin-fake-model-server: the fake model server as a program of its own, for browser tests and
// benchmarks that drive Korrin from outside. It listens on 127.0.0.1, answers from a script file
// (the JSON form of docs/testing.md) and serves its recorded requests at GET /_fake/requests;
// POST /_fake/script replaces the script while it runs.

#include "support/fake_model_server/fake_model_server.h"

#include "core/error.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: korrin-fake-model-server [--port N] [--script FILE]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string scriptFile;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (argument == "--script" && i + 1 < argc) {
            scriptFile = argv[++i];
        } else {
            return usage();
        }
    }

    // Block the stop signals before the server thread starts, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        korrin::test::FakeModelServer server(port);
        if (!scriptFile.empty()) {
            std::ifstream in(scriptFile);
            if (!in) {
                std::cerr << "korrin-fake-model-server: cannot read " << scriptFile << "\n";
                return 1;
            }
            std::stringstream text;
            text << in.rdbuf();
            server.loadScript(korrin::parseJson(text.str()));
        }
        std::cout << "fake model server listening on " << server.url() << std::endl;
        int received = 0;
        sigwait(&stopSignals, &received);
    } catch (const korrin::Error& error) {
        std::cerr << "korrin-fake-model-server: " << error.message() << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "korrin-fake-model-server: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
