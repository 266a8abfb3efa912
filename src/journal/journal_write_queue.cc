#include "journal/journal_write_queue.h"

#include "core/error.h"
#include "core/log.h"
#include "core/one_shot.h"
#include "journal/journal_file.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <future>

namespace korrin::journal {

JournalWriteQueue::JournalWriteQueue() : m_thread([this] { run(); }) {}

JournalWriteQueue::~JournalWriteQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

void JournalWriteQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void JournalWriteQueue::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) return; // stopping, and nothing is left to write
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

void JournalWriteQueue::write(std::string path, std::string content) {
    post([path = std::move(path), content = std::move(content)] {
        try {
            writeJournalFile(path, content);
        } catch (const std::exception& e) {
            log::error("Journal", "Writing " + path + " failed: " + e.what());
        }
    });
}

asio::awaitable<void> JournalWriteQueue::whenWritten() {
    auto executor = co_await asio::this_coro::executor;
    OneShot<int> done(executor);
    // The worker reaches this job only after every earlier write; it hands the completion back to
    // the waiting coroutine's executor, since the waitable belongs to that thread.
    post([executor, resolve = done.resolver()] { asio::post(executor, [resolve] { resolve(0); }); });
    co_await done.wait();
}

void JournalWriteQueue::waitUntilWritten() {
    if (std::this_thread::get_id() == m_thread.get_id()) return;
    std::promise<void> done;
    auto reached = done.get_future();
    post([&done] { done.set_value(); });
    reached.wait();
}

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
