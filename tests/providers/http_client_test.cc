// The HTTP client on its own, against the fake model server: bodies piece by piece, several
// requests at once, a slow reader, the stall limit, the time limit, and cancellation.
#include "providers/http_client.h"

#include "core/engine_loop.h"
#include "core/error.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace korrin::providers {
namespace {

using korrin::test::FakeModelServer;
using korrin::test::FakeReply;
using korrin::test::Split;
using namespace std::chrono_literals;

// Leaves the method unset: POST is the default of HttpRequest, as the first test checks on the
// request received.
HttpRequest post(const FakeModelServer& server, std::string path = "/v1/chat/completions") {
    HttpRequest request;
    request.url = server.url() + path;
    request.headers = {{"content-type", "application/json"}};
    request.body = R"({"stream":true,"messages":[{"role":"user","content":"Hallo"}]})";
    return request;
}

// The timer stays in the coroutine frame until the wait is over; while it runs, the loop is free
// for the transfer.
asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(HttpClient, TheBodyArrivesPieceByPieceAsItIsWritten) {
    FakeModelServer server;
    FakeReply reply = FakeReply::raw("eins\nzwei\ndrei\n", "text/plain");
    // The server writes this body line by line and pauses 30 ms between writes. Without the pause
    // two writes could reach the client as one piece, and the comparison below would fail.
    reply.delay = 30ms;
    reply.headers = {{"X-Fake", "ja"}};
    server.setDefaultReply(reply);
    auto pieces = runSync<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
        auto response = co_await httpFetch(co_await asio::this_coro::executor, post(server));
        EXPECT_EQ(response.status(), 200);
        EXPECT_TRUE(response.ok());
        EXPECT_TRUE(response.hasBody());
        EXPECT_EQ(response.header("x-fake"), "ja");
        EXPECT_EQ(response.header("Content-Type"), "text/plain");
        std::vector<std::string> all;
        while (auto piece = co_await response.read()) all.push_back(*piece);
        co_return all;
    });
    // Each write was read on its own, because the server paused between them.
    EXPECT_EQ(pieces, (std::vector<std::string>{"eins\n", "zwei\n", "drei\n"}));
    auto request = server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("content-type"), "application/json");
    // With an Expect header a client may hold the body back until the server agrees, which costs a
    // round trip, so none may be sent.
    EXPECT_FALSE(request.header("expect"));
}

TEST(HttpClient, SeveralRequestsRunAtOnceOnOneLoop) {
    FakeModelServer server;
    for (int i = 0; i < 5; ++i) {
        FakeReply reply = FakeReply::raw("Antwort " + std::to_string(i), "text/plain");
        // Question 0 waits 250 ms for its headers and question 4 only 50 ms, so requests that
        // truly run side by side finish in reverse order.
        reply.headersDelay = std::chrono::milliseconds(50 * (5 - i));
        server.whenUserSays("Frage " + std::to_string(i), reply);
    }
    auto order = runSync<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
        auto executor = co_await asio::this_coro::executor;
        auto finished = std::make_shared<std::vector<std::string>>();
        auto remaining = std::make_shared<int>(5);
        // Used as an event, not as a clock: it is set to a time that never comes, and the last
        // request to finish cancels it.
        asio::steady_timer done(executor, asio::steady_timer::time_point::max());
        for (int i = 0; i < 5; ++i) {
            HttpRequest request = post(server);
            // The raw string is cut around the number; i = 3 gives "Frage 3", which picks the
            // matching rule.
            request.body = R"({"messages":[{"role":"user","content":"Frage )" + std::to_string(i) + R"("}]})";
            // Parameters, not captures: the coroutine outlives the lambda object.
            auto one = [](asio::any_io_executor executor, HttpRequest request, std::shared_ptr<std::vector<std::string>> finished,
                          std::shared_ptr<int> remaining, asio::steady_timer* done) -> asio::awaitable<void> {
                auto response = co_await httpFetch(executor, request);
                std::string text = co_await response.text();
                finished->push_back(std::move(text));
                if (--*remaining == 0) done->cancel();
            };
            // The spawned coroutines share the vector and the counter by shared_ptr but hold a
            // plain pointer to done. That pointer stays valid because this frame waits until the
            // last of them has cancelled the timer, and none touches it afterwards.
            spawnLogged(executor, one(executor, request, finished, remaining, &done), "Test");
        }
        // Cancelling ends the wait with an error code. as_tuple returns that code as a value; with
        // use_awaitable alone it would be thrown here.
        co_await done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return *finished;
    });
    // The slowest request was sent first and finished last: none waited for another.
    EXPECT_EQ(order, (std::vector<std::string>{"Antwort 4", "Antwort 3", "Antwort 2", "Antwort 1", "Antwort 0"}));
}

TEST(HttpClient, ASlowReaderGetsEveryByteOfALargeBody) {
    FakeModelServer server;
    std::string body;
    // At least 12 MiB, with three umlauts of two bytes each in every line. A piece may end in the
    // middle of a line or a character, so the body must come through as plain bytes.
    for (int i = 0; body.size() < 12 * 1024 * 1024; ++i) body += "Zeile " + std::to_string(i) + " \xC3\xA4\xC3\xB6\xC3\xBC\n";
    FakeReply reply = FakeReply::raw(body, "text/plain");
    // 12 MiB in writes of 256 KiB makes at least 48 of them.
    reply.split = Split::every(256 * 1024);
    reply.framing = FakeReply::Framing::Length;
    server.setDefaultReply(reply);
    auto received = runSync<std::string>([&]() -> asio::awaitable<std::string> {
        auto response = co_await httpFetch(co_await asio::this_coro::executor, post(server));
        std::string all;
        int pieces = 0;
        while (auto piece = co_await response.read()) {
            all += *piece;
            // Let the client run ahead of the reader now and then, so it has to hold back.
            if (++pieces % 8 == 0) co_await sleepFor(20ms);
        }
        co_return all;
    });
    EXPECT_EQ(received.size(), body.size());
    // EXPECT_EQ would put both large strings into the failure message.
    EXPECT_TRUE(received == body);
}

TEST(HttpClient, AConnectionWithoutProgressFailsAfterTheStallLimit) {
    FakeModelServer server;
    FakeReply reply = FakeReply::raw("data: erstes\n\ndata: zweites\n\n", "text/event-stream");
    reply.fault = FakeReply::Fault::Stall;
    // "data: erstes" is 12 bytes and the two newlines make 14, so the server stops exactly after
    // the first event.
    reply.faultAfter = 14;
    server.setDefaultReply(reply);
    HttpRequest request = post(server);
    request.stallTimeout = std::chrono::seconds(1);
    // Declared outside the coroutine, so what was read before the error can still be checked.
    std::string received;
    try {
        runSync([&]() -> asio::awaitable<void> {
            auto response = co_await httpFetch(co_await asio::this_coro::executor, request);
            while (auto piece = co_await response.read()) received += *piece;
        });
        ADD_FAILURE() << "a stalled connection must fail";
    } catch (const Error& error) {
        EXPECT_EQ(error.name(), "Error");
        EXPECT_EQ(error.message(), "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds");
    }
    // The stall must not cost the reader the piece that had already arrived.
    EXPECT_EQ(received, "data: erstes\n\n");
}

TEST(HttpClient, HeadersThatNeverComeAlsoMeetTheStallLimit) {
    FakeModelServer server;
    FakeReply reply;
    reply.fault = FakeReply::Fault::NoHeaders;
    server.setDefaultReply(reply);
    HttpRequest request = post(server);
    request.stallTimeout = std::chrono::seconds(1);
    // httpFetch itself has to fail here; there is no response to read from yet.
    EXPECT_KORRIN_ERROR(runSync([&]() -> asio::awaitable<void> {
                            co_await httpFetch(co_await asio::this_coro::executor, request);
                        }),
                        "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds");
}

TEST(HttpClient, ATimeLimitEndsTheWholeRequest) {
    FakeModelServer server;
    FakeReply reply;
    reply.fault = FakeReply::Fault::NoHeaders;
    server.setDefaultReply(reply);
    HttpRequest request = post(server);
    // This limit counts the whole request, the stall limit only time without progress. Both can
    // end the same silence, and the different messages tell which one did.
    request.timeout = 300ms;
    try {
        runSync([&]() -> asio::awaitable<void> { co_await httpFetch(co_await asio::this_coro::executor, request); });
        ADD_FAILURE() << "the time limit must end the request";
    } catch (const Error& error) {
        // Only the start is compared, because a duration follows it that differs from run to run.
        EXPECT_TRUE(error.message().starts_with("Operation timed out after ")) << error.message();
    }
}

TEST(HttpClient, ASignalSetBeforehandSendsNothing) {
    FakeModelServer server;
    CancelSource source;
    // Aborted before httpFetch is called: the signal's state has to be looked at before anything
    // goes out, not just watched for a change.
    source.abort();
    try {
        runSync([&]() -> asio::awaitable<void> {
            co_await httpFetch(co_await asio::this_coro::executor, post(server), source.signal());
        });
        ADD_FAILURE() << "expected AbortError";
    } catch (const Error& error) {
        EXPECT_EQ(error.name(), "AbortError");
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpClient, CancellingWhileTheBodyIsReadFailsTheReaderWithAbortError) {
    FakeModelServer server;
    FakeReply reply = FakeReply::raw("erstes\nzweites\n", "text/plain");
    reply.fault = FakeReply::Fault::Stall;
    // Seven bytes are the first line with its newline: the first read succeeds, and the next one
    // would have to wait.
    reply.faultAfter = 7;
    server.setDefaultReply(reply);
    CancelSource source;
    auto [first, name] = runSync<std::pair<std::string, std::string>>(
        [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
            auto response = co_await httpFetch(co_await asio::this_coro::executor, post(server), source.signal());
            auto piece = co_await response.read();
            // The body is under way by now, and the server sends nothing more, so only the
            // cancellation can end the next read early.
            source.abort();
            try {
                co_await response.read();
            } catch (const Error& error) {
                co_return std::pair{piece.value_or(""), error.name()};
            }
            // Reached when the read did not throw; the comparison of the name below then fails
            // with a readable value.
            co_return std::pair{piece.value_or(""), std::string("no error")};
        });
    EXPECT_EQ(first, "erstes\n");
    EXPECT_EQ(name, "AbortError");
    EXPECT_TRUE(server.waitForNoConnections());
}

TEST(HttpClient, AReleasedResponseClosesItsConnection) {
    FakeModelServer server;
    FakeReply reply = FakeReply::raw("a\nb\n", "text/plain");
    reply.fault = FakeReply::Fault::Stall;
    reply.faultAfter = 2;
    server.setDefaultReply(reply);
    runSync([&]() -> asio::awaitable<void> {
        auto response = co_await httpFetch(co_await asio::this_coro::executor, post(server));
        auto piece = co_await response.read();
        EXPECT_EQ(piece, "a\n");
        response.release();
        // The body is not finished, so the end reported here comes from release(): a released
        // response reads as ended, not as an error.
        EXPECT_EQ(co_await response.read(), std::nullopt);
    });
    EXPECT_TRUE(server.waitForNoConnections());
}

TEST(HttpClient, GetRequestsAndBodilessStatuses) {
    FakeModelServer server;
    FakeReply noContent;
    noContent.status = 204;
    server.whenPathHas("/leer", noContent);
    runSync([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        HttpRequest tags;
        tags.method = "GET";
        tags.url = server.url() + "/api/tags";
        auto response = co_await httpFetch(executor, tags);
        EXPECT_EQ(response.status(), 200);
        const std::string tagsText = co_await response.text();
        EXPECT_NE(tagsText.find("llama3.2"), std::string::npos);

        // 204 counts as ok but has no body, so ok() does not imply hasBody().
        auto empty = co_await httpFetch(executor, post(server, "/leer"));
        EXPECT_EQ(empty.status(), 204);
        EXPECT_TRUE(empty.ok());
        EXPECT_FALSE(empty.hasBody());
    });
    EXPECT_EQ(server.requests().front().method, "GET");
    EXPECT_EQ(server.requests().front().body, "");
}

} // namespace
} // namespace korrin::providers
