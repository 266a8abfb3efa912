#pragma once
// Journal notes are started by the session run and never awaited; their disk I/O (folder
// creation, fsync, rename) runs here, on one worker thread, so the engine thread never blocks on
// the disk. One thread for all writers keeps the order of the notes on disk the order in which
// they were started, and a failure is logged as an error and otherwise ignored. The thread is the
// core's SerialWorker: at exit it finishes the queued notes within its wait, and names any it drops.

#include "core/serial_worker.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

namespace korrin::journal {

class JournalWriteQueue {
public:
    JournalWriteQueue();
    JournalWriteQueue(const JournalWriteQueue&) = delete;
    JournalWriteQueue& operator=(const JournalWriteQueue&) = delete;

    // Queues one note; returns at once. A failure is logged under "[Journal]" with the path and
    // the write's message.
    void write(std::string path, std::string content);
    // Queues the sweep of a session folder for what killed writes left (removeLeftTemporaryFiles).
    // It runs between the notes, so no note of this queue is half written while it looks.
    void sweep(std::string sessionPath);

    // Completes on the calling coroutine's executor once every write queued before the call has
    // been done or has failed.
    asio::awaitable<void> whenWritten();
    // The same, blocking the calling thread; for front ends before they exit and for tests.
    void waitUntilWritten();

    // The queue every JournalWriter uses unless it is given its own.
    static std::shared_ptr<JournalWriteQueue> shared();

private:
    SerialWorker m_worker;
};

} // namespace korrin::journal
