#include "journal/journal_write_queue.h"

#include "core/log.h"
#include "journal/journal_file.h"

namespace korrin::journal {

JournalWriteQueue::JournalWriteQueue() : m_worker(SerialWorker::Options{.tag = "Journal"}) {}

void JournalWriteQueue::write(std::string path, std::string content) {
    const std::string name = "write " + path;
    m_worker.post(name, [path = std::move(path), content = std::move(content)] {
        try {
            writeJournalFile(path, content);
        } catch (const std::exception& e) {
            log::error("Journal", "Writing " + path + " failed: " + e.what());
        }
    });
}

void JournalWriteQueue::sweep(std::string sessionPath) {
    const std::string name = "sweep " + sessionPath;
    m_worker.post(name, [sessionPath = std::move(sessionPath)] { removeLeftTemporaryFiles(sessionPath); });
}

asio::awaitable<void> JournalWriteQueue::whenWritten() { co_await m_worker.whenIdle(); }

void JournalWriteQueue::waitUntilWritten() { m_worker.waitUntilIdle(); }

std::shared_ptr<JournalWriteQueue> JournalWriteQueue::shared() {
    static auto queue = [] {
        // The logger is created first, so it is destroyed after this queue, whose destructor may
        // still log the failures of the last writes at exit.
        log::removeSink(log::addSink([](log::Level, const std::string&) {}));
        return std::make_shared<JournalWriteQueue>();
    }();
    return queue;
}

} // namespace korrin::journal
