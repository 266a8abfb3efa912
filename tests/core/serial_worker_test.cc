// The one worker thread for blocking work: order, results, failures, shutdown, cancellation.
#include "core/serial_worker.h"

#include "core/engine_loop.h"
#include "core/log.h"
#include "support/test_support.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <optional>
#include <vector>

namespace korrin {
namespace {

using namespace std::chrono_literals;

// Resolves once a log line containing the fragment was written, on whatever thread.
class LogLineWatch {
public:
    // The sink may be called from another thread, so it checks and sets the line under the mutex.
    // Only the first match counts: a second set_value on the same promise would throw.
    explicit LogLineWatch(std::string fragment)
        : m_fragment(std::move(fragment)), m_sink([this](log::Level, const std::string& line) {
              std::lock_guard lock(m_mutex);
              if (!m_line && line.find(m_fragment) != std::string::npos) {
                  m_line = line;
                  m_seen.set_value();
              }
          }) {}
    // May be called once per watch, since a promise gives out its future only once. The lock is
    // needed after the wait because the sink still holds the mutex when it fulfils the promise.
    std::string wait() {
        m_seen.get_future().wait();
        std::lock_guard lock(m_mutex);
        return *m_line;
    }

private:
    std::string m_fragment;
    std::mutex m_mutex;
    std::promise<void> m_seen;
    std::optional<std::string> m_line;
    // Declared last so that it is made after the members its callback uses and destroyed before
    // them.
    log::ScopedSink m_sink;
};

// Starts the coroutine on the context and runs the context until nothing more can run now, so an
// awaited job has been handed to the worker when this returns.
template <typename Make>
std::shared_ptr<std::optional<std::exception_ptr>> startOn(asio::io_context& context, Make make) {
    // Has three states: empty while the coroutine runs, a null exception_ptr once it ended well,
    // and a set one if it failed. It is shared because the completion handler may write it long
    // after this function has returned.
    auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
    asio::co_spawn(context, make(), [outcome](std::exception_ptr failure) { *outcome = failure; });
    // poll runs what is ready and does not wait for the worker.
    context.poll();
    // A context that ran out of work is left stopped, and a later run() would return at once
    // without this.
    context.restart();
    return outcome;
}

TEST(SerialWorker, RunsJobsInTheOrderGivenAndHandsBackValuesAndVoid) {
    SerialWorker worker;
    std::vector<int> order; // touched on the worker only, read after it is idle
    const auto mainThread = std::this_thread::get_id();
    auto [value, resumedOn] = runSync<std::pair<int, std::thread::id>>([&]() -> asio::awaitable<std::pair<int, std::thread::id>> {
        // These five are not awaited; they are only queued. Since the awaited job comes behind
        // them, its completion means that 0 to 4 are already in the list.
        for (int i = 0; i < 5; ++i) worker.post("append", [&order, i] { order.push_back(i); });
        auto appendFive = [&order] { order.push_back(5); };
        co_await worker.run("append five", std::move(appendFive));
        auto seven = [&order] {
            order.push_back(6);
            return 7;
        };
        int result = co_await worker.run("seven", std::move(seven));
        co_return std::pair{result, std::this_thread::get_id()};
    });
    worker.post("append", [&order] { order.push_back(7); });
    // order has no lock of its own, so it may be read here only after the worker has finished with
    // it.
    worker.waitUntilIdle();
    EXPECT_EQ(value, 7);
    // The job runs on the worker, but the coroutine goes on where it was started, here on the
    // test's thread.
    EXPECT_EQ(resumedOn, mainThread);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(SerialWorker, AJobsFailureReachesTheAwaitingCallerAndLaterJobsStillRun) {
    SerialWorker worker;
    auto failing = [] () -> int { throw Error("Datei nicht lesbar"); };
    EXPECT_KORRIN_ERROR(runSync<int>([&]() -> asio::awaitable<int> { co_return co_await worker.run("read", std::move(failing)); }),
                        "Datei nicht lesbar");
    // A posted job's failure is logged under the worker's tag with the job's name.
    test::LogCapture log;
    worker.post("write notes.md", [] { throw Error("disk full"); });
    auto after = [] { return 1; };
    // One thread takes the jobs in turn, so once this one has returned its value the failed write
    // before it has been logged. It also shows that the failure did not end the worker.
    EXPECT_EQ(runSync<int>([&]() -> asio::awaitable<int> { co_return co_await worker.run("after", std::move(after)); }), 1);
    EXPECT_TRUE(log.contains("[Worker] write notes.md failed: disk full", log::Level::Error));
}

TEST(SerialWorker, WhenIdleCompletesAfterEveryEarlierJob) {
    SerialWorker worker;
    std::latch gate(1);
    std::atomic<bool> written{false};
    // The closed gate keeps this job running, so the worker is certainly not idle when the outcome
    // is first checked.
    worker.post("slow write", [&] {
        gate.wait();
        written = true;
    });
    asio::io_context context;
    auto outcome = startOn(context, [&]() -> asio::awaitable<void> { co_await worker.whenIdle(); });
    EXPECT_FALSE(outcome->has_value());
    gate.count_down();
    // Blocks until the coroutine is resumed by the worker and ends.
    context.run();
    ASSERT_TRUE(outcome->has_value());
    // The outer optional is set but the exception_ptr in it is null: finished without a failure.
    EXPECT_FALSE(**outcome);
    EXPECT_TRUE(written);
}

TEST(SerialWorker, DestructionFinishesTheQueuedJobs) {
    test::TempHome home;
    std::vector<std::filesystem::path> files;
    {
        SerialWorker worker;
        for (int i = 0; i < 20; ++i) {
            files.push_back(home.path() / ("note-" + std::to_string(i) + ".md"));
            // Copies the path into the job. A reference into files could dangle, because the
            // vector moves its elements when it grows while the worker is running.
            worker.post("write note", [file = files.back()] { test::writeFile(file, "queued"); });
        }
    }
    for (const auto& file : files) EXPECT_EQ(test::readFile(file), "queued") << file;
}

TEST(SerialWorker, DestructionDropsWhatIsStillQueuedAfterItsWaitAndNamesIt) {
    // The short wait is the time the destructor grants to queued jobs. The first job is blocked
    // for longer than that, so the two behind it cannot start in time.
    auto worker = std::make_unique<SerialWorker>(SerialWorker::Options{.tag = "Journal", .drainWait = 20ms});
    std::latch started(1);
    std::latch gate(1);
    std::atomic<bool> firstDone{false};
    std::atomic<bool> droppedRan{false};
    std::atomic<bool> awaitedRan{false};
    worker->post("blocked write", [&] {
        started.count_down();
        gate.wait();
        firstDone = true;
    });
    worker->post("write sessions/a/01.md", [&] { droppedRan = true; });
    asio::io_context context;
    // An awaited job is dropped like a posted one, but its caller also has to be told, which the
    // end of this test checks.
    auto outcome = startOn(context, [&]() -> asio::awaitable<void> {
        auto save = [&] { awaitedRan = true; };
        co_await worker->run("save index", std::move(save));
    });

    // The first job has begun, so only the two behind it are still queued.
    started.wait();
    // Waits for the last job in the queue. Dropped jobs are logged in queue order, so the line for
    // the first one is there by then too.
    LogLineWatch dropped("save index");
    test::LogCapture log;
    // The destructor blocks until the gate opens, and this thread opens it. Destroying the worker
    // here would therefore wait forever.
    std::thread destroyer([&] { worker.reset(); });
    dropped.wait();
    // The destructor gave up on the queued jobs but still waits for the one that has begun.
    EXPECT_FALSE(firstDone);
    gate.count_down();
    // After the join the worker is gone, so none of the flags below can change any more.
    destroyer.join();
    EXPECT_TRUE(firstDone);
    EXPECT_FALSE(droppedRan);
    EXPECT_FALSE(awaitedRan);
    EXPECT_EQ(log.lines(log::Level::Error),
              (std::vector<std::string>{"[Journal] Dropped at shutdown, not done within 20 ms: write sessions/a/01.md",
                                        "[Journal] Dropped at shutdown, not done within 20 ms: save index"}));
    // The awaiting caller learns that its job was dropped.
    context.run();
    ASSERT_TRUE(outcome->has_value());
    // This time the inner pointer must be set, because the caller gets an exception rather than a
    // silent end.
    ASSERT_TRUE(**outcome);
    EXPECT_KORRIN_ERROR(std::rethrow_exception(**outcome), "save index was dropped at shutdown");
}

TEST(SerialWorker, ACancelledJobThatHasNotBegunIsSkipped) {
    SerialWorker worker;
    std::latch gate(1);
    // Keeps the worker busy so that "encode" is still in the queue when the abort comes.
    worker.post("blocker", [&] { gate.wait(); });
    CancelSource source;
    auto signal = source.signal();
    bool ran = false;
    asio::io_context context;
    auto outcome = startOn(context, [&]() -> asio::awaitable<void> {
        auto job = [&ran] { ran = true; };
        co_await worker.run("encode", std::move(job), signal);
    });
    source.abort();
    gate.count_down();
    context.run();
    // Makes sure the worker is past the cancelled job before ran is read; a job that ran late
    // would otherwise go unnoticed.
    worker.waitUntilIdle();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE(isAbortError(**outcome));
    EXPECT_FALSE(ran);
}

TEST(SerialWorker, ARunningJobSeesTheStopFlagOfItsCancelledCaller) {
    SerialWorker worker;
    std::latch started(1);
    CancelSource source;
    auto signal = source.signal();
    asio::io_context context;
    auto outcome = startOn(context, [&]() -> asio::awaitable<void> {
        // A job that takes this parameter is given a flag that turns true when its caller's signal
        // aborts. Nothing interrupts the job from outside: it has to look at the flag and end by
        // itself. The return type is spelled out because the body has no return statement.
        auto job = [&started](const std::atomic<bool>& stop) -> int {
            started.count_down();
            while (!stop.load()) std::this_thread::yield();
            throw Error::abort();
        };
        co_await worker.run("download", std::move(job), signal);
    });
    // The abort must come after the job has begun. Earlier, it would be skipped in the queue, as
    // in the test before, and the flag would never be used.
    started.wait();
    source.abort();
    context.run();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE(isAbortError(**outcome));
    // A signal nobody aborts leaves the job alone.
    CancelSource idle;
    auto quiet = idle.signal();
    // Returns 0 if the flag were set by mistake, so the expected 3 also proves that it stayed
    // false.
    auto three = [](const std::atomic<bool>& stop) { return stop.load() ? 0 : 3; };
    EXPECT_EQ(runSync<int>([&]() -> asio::awaitable<int> { co_return co_await worker.run("three", std::move(three), quiet); }), 3);
}

} // namespace
} // namespace korrin
