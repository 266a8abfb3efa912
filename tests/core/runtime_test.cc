// The engine loop, cancellation, the one-shot waitable, chunk streams, ids and the log.
#include "core/cancel.h"
#include "core/chunk_stream.h"
#include "core/engine_loop.h"
#include "core/error.h"
#include "core/id.h"
#include "core/log.h"
#include "core/one_shot.h"
#include "support/test_support.h"

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace korrin {
namespace {

// Suspends the calling coroutine without blocking its thread, so other work on the same executor
// goes on meanwhile. The timer lives in the coroutine's frame and so outlasts the wait.
asio::awaitable<void> sleepMs(int ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

// The abort is an Error like the plain one, so the type alone cannot tell them apart. Exceptions
// from outside the Error family must be handled too, both by the check and by errorMessage.
TEST(Error, AbortIsToldApartByName) {
    auto abort = std::make_exception_ptr(Error::abort());
    auto plain = std::make_exception_ptr(Error("Netzwerkfehler"));
    auto other = std::make_exception_ptr(std::runtime_error("boom"));
    EXPECT_TRUE(isAbortError(abort));
    EXPECT_FALSE(isAbortError(plain));
    EXPECT_FALSE(isAbortError(other));
    EXPECT_EQ(errorMessage(plain), "Netzwerkfehler");
    EXPECT_EQ(errorMessage(other), "boom");
}

TEST(Cancel, CallbacksRunOnceAndRegistrationsDetach) {
    CancelSource source;
    auto signal = source.signal();
    int first = 0, second = 0;
    // The returned registration has to be held: the callback stays attached only as long as that
    // object lives, as the block below shows.
    auto keep = signal.onAbort([&] { ++first; });
    {
        auto dropped = signal.onAbort([&] { ++second; });
    }
    EXPECT_FALSE(signal.aborted());
    source.abort();
    // The second abort must do nothing, so first stays at 1.
    source.abort();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(signal.aborted());
    int late = 0;
    // Registering on a signal that is already aborted runs the callback at once, so a late caller
    // does not wait for an event that has passed.
    auto lateRegistration = signal.onAbort([&] { ++late; });
    EXPECT_EQ(late, 1);
    try {
        signal.throwIfAborted();
        FAIL() << "expected AbortError";
    } catch (const Error& e) {
        EXPECT_EQ(e.name(), "AbortError");
    }
    // A default-made signal has no source and therefore counts as not aborted, which lets callers
    // without cancellation pass one along.
    CancelSignal never;
    EXPECT_FALSE(never.aborted());
    EXPECT_NO_THROW(never.throwIfAborted());
}

// Takes the function by value because the coroutine runs detached, and its frame then holds its
// own copy. The second call checks that a later value is ignored.
asio::awaitable<void> resolveLater(std::function<void(int)> resolve) {
    co_await sleepMs(5);
    resolve(3);
    resolve(7);
}

TEST(OneShot, WaiterGetsTheFirstValue) {
    int result = runSync<int>([]() -> asio::awaitable<int> {
        OneShot<int> shot(co_await asio::this_coro::executor);
        auto resolve = shot.resolver();
        // The 5 ms sleep in resolveLater lets the wait below begin first, so this covers a waiter
        // that is already suspended when the value comes.
        asio::co_spawn(co_await asio::this_coro::executor, resolveLater(resolve), asio::detached);
        co_return co_await shot.wait();
    });
    EXPECT_EQ(result, 3);
}

TEST(OneShot, CompletedBeforeWaiting) {
    int result = runSync<int>([]() -> asio::awaitable<int> {
        OneShot<int> shot(co_await asio::this_coro::executor);
        // The value is kept until someone asks for it. Were it only handed to a present waiter,
        // the wait below would never end.
        shot.complete(5);
        co_return co_await shot.wait();
    });
    EXPECT_EQ(result, 5);
}

TEST(ChunkStream, DeliversInOrderThenEnds) {
    auto chunks = runSync<std::vector<std::string>>([]() -> asio::awaitable<std::vector<std::string>> {
        ChunkStream stream(co_await asio::this_coro::executor, [](ChunkSink sink) -> asio::awaitable<void> {
            sink.push("a");
            // The pause makes the consumer wait on an empty stream after "a". The next two chunks
            // are then pushed without a pause, so one of them must be queued while the other is
            // delivered.
            co_await sleepMs(2);
            sink.push("b");
            sink.push("c");
        });
        std::vector<std::string> seen;
        while (auto chunk = co_await stream.next()) seen.push_back(*chunk);
        // A finished stream keeps answering "end".
        EXPECT_FALSE((co_await stream.next()).has_value());
        co_return seen;
    });
    EXPECT_EQ(chunks, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ChunkStream, ProducerStartsOnlyAtTheFirstPull) {
    bool started = false;
    runSync([&]() -> asio::awaitable<void> {
        ChunkStream stream(co_await asio::this_coro::executor, [&](ChunkSink) -> asio::awaitable<void> {
            started = true;
            co_return;
        });
        // Gives the loop time to run a producer that was started too early. Without this pause,
        // started would be false even then.
        co_await sleepMs(2);
        EXPECT_FALSE(started);
        // The producer ends without a chunk, so this pull returns the end of the stream, but only
        // after the producer has run.
        co_await stream.next();
        EXPECT_TRUE(started);
    });
}

TEST(ChunkStream, FailureReachesTheConsumerAfterTheChunks) {
    std::vector<std::string> seen;
    try {
        runSync([&]() -> asio::awaitable<void> {
            ChunkStream stream(co_await asio::this_coro::executor, [](ChunkSink sink) -> asio::awaitable<void> {
                sink.push("teil");
                throw Error("Anthropic API error 500: kaputt");
                // Never reached, but it makes the lambda a coroutine. Without it the throw would
                // leave the plain call that creates the awaitable, not the running producer.
                co_return;
            });
            while (auto chunk = co_await stream.next()) seen.push_back(*chunk);
        });
        FAIL() << "expected the producer's failure";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Anthropic API error 500: kaputt");
    }
    // The chunk pushed just before the throw is not lost: it is delivered first, and the following
    // pull throws.
    EXPECT_EQ(seen, std::vector<std::string>{"teil"});
}

TEST(ChunkStream, StoppingEarlyTellsTheProducer) {
    int stopCalls = 0;
    bool producerSawStop = false;
    runSync([&]() -> asio::awaitable<void> {
        {
            ChunkStream stream(co_await asio::this_coro::executor, [&](ChunkSink sink) -> asio::awaitable<void> {
                sink.onStop([&] { ++stopCalls; });
                // The cap of 100 chunks ends the producer even if it never sees a stop.
                // producerSawStop is then false and the test fails instead of hanging.
                for (int i = 0; i < 100 && !sink.stopped(); ++i) {
                    sink.push(std::to_string(i));
                    co_await sleepMs(1);
                }
                producerSawStop = sink.stopped();
            });
            auto first = co_await stream.next();
            EXPECT_EQ(first, "0");
        } // leaving the scope stops the stream
        // The producer wakes about every millisecond, so this leaves it time to notice the stop
        // and set producerSawStop before the loop ends.
        co_await sleepMs(10);
    });
    EXPECT_EQ(stopCalls, 1);
    EXPECT_TRUE(producerSawStop);
}

TEST(EngineLoop, RunsWorkOnItsOwnThread) {
    EngineLoop loop;
    auto caller = std::this_thread::get_id();
    // call hands back the result of the function, so both values are taken on the engine thread
    // and compared on this one.
    auto [engineThread, onEngine] = loop.call([&] { return std::make_pair(std::this_thread::get_id(), loop.onEngineThread()); });
    EXPECT_NE(engineThread, caller);
    EXPECT_TRUE(onEngine);
    EXPECT_FALSE(loop.onEngineThread());
}

TEST(GenerateId, Version4Form) {
    // The third group must begin with the version digit 4, the fourth with 8, 9, a or b, which
    // mark the variant. With 32 hex digits and 4 dashes the length is 36.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = generateId();
        ASSERT_EQ(id.size(), 36u);
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a repeated id would make it smaller than 1000.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Log, CutsAVeryLongMessageAtAWholeCharacter) {
    test::TempHome home;
    const auto file = home.path() / "logs" / "cut.log";
    log::setLogFile(file);
    test::LogCapture capture;
    // "é" takes the last byte within the limit and the first beyond it, so the cut comes before it.
    const std::string head(log::kMaxMessageBytes - 1, 'a');
    const std::string message = head + "é" + std::string(1024 * 1024, 'b');
    log::write(log::Level::Warning, "Page", message);
    log::write(log::Level::Log, "Page", head + "é");
    // Closed before the file is read back, so the check does not depend on what is still buffered.
    log::closeLogFile();

    // The count covers everything after the head: 2 bytes for "é" and 1,048,576 for the rest,
    // 1,048,578 in all.
    const auto cut = std::to_string(message.size() - head.size());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[Page] " + head + " … (" + cut + " bytes cut)");
    // A message one byte longer than the limit is cut too, by its last (two-byte) character.
    EXPECT_EQ(lines[1], "[Page] " + head + " … (2 bytes cut)");
    // One byte below the limit, the message passes unchanged and without a marker.
    EXPECT_EQ(log::formatLine("Page", head), "[Page] " + head);

    const auto written = test::readFile(file);
    EXPECT_NE(written.find(" warning [Page] " + head + " … (" + cut + " bytes cut)\n"), std::string::npos);
    // Two lines of the limit's length and their time stamps, tags and markers: not the megabyte.
    EXPECT_LT(written.size(), 2 * (log::kMaxMessageBytes + 100));
}

} // namespace
} // namespace korrin
