// One session's journal in a process of its own, for the tests of sessions that several processes
// start at the same moment. It waits until its standard input ends (the test's signal to start),
// creates a JournalWriter at the given time, writes one round and the cycle's distilled solution
// with its marker in them, waits until they are on disk and prints the session folder it used.
//
//   journal_session_process OUTPUT_PATH PROBLEM MARKER EPOCH_MS
#include "journal/journal_write_queue.h"
#include "journal/journal_writer.h"
#include "settings/app_settings.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace korrin;
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s OUTPUT_PATH PROBLEM MARKER EPOCH_MS\n", argv[0]);
        return 2;
    }
    const std::string marker = argv[3];
    const std::int64_t at = std::stoll(argv[4]);
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }

    settings::AppSettings config;
    config.outputPath = std::string(argv[1]);
    config.writeJournal = true;
    auto queue = std::make_shared<journal::JournalWriteQueue>();
    journal::JournalWriter writer(argv[2], config, {[at] { return at; }, queue});
    writer.writeAgentTurn(0, 0, "constructor", marker + " A", "[ELABORATING]");
    writer.writeAgentTurn(0, 0, "devil", marker + " B", "[CHALLENGING]");
    writer.writeDistilledSolution(0, marker);
    queue->waitUntilWritten();
    std::printf("%s\n", writer.sessionPath().c_str());
    return 0;
}
