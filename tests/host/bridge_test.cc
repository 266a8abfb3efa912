// The bridge: request texts in, exactly one response text out, on the engine thread.
#include "host/bridge.h"
#include "host/event_hub.h"

#include "core/engine_loop.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace korrin::host {
namespace {

// Fixture with a running engine loop, a registry of small echo commands and a bridge that joins
// them. Every test gets its own set. The tests talk to the bridge as a transport does, through
// request and response texts, and ask() turns the callback into a blocking call.
class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() {
        // Two commands succeed and two throw, so a test can tell a result from a failure. The two
        // failures differ in type: Error::abort must reach the caller under the name "AbortError",
        // a plain std::runtime_error as "Error" with its what() text.
        registry.add("echo.args", {{"text", ArgType::String}}, [](const Json& args) { return args; });
        registry.add("echo.thread", {}, [this](const Json&) { return Json(loop.onEngineThread()); });
        registry.add("echo.abort", {}, [](const Json&) -> Json { throw Error::abort("gestoppt"); });
        registry.add("echo.crash", {}, [](const Json&) -> Json { throw std::runtime_error("boom"); });
    }

    // Sends the request from this (test) thread and waits for its only response.
    Json ask(const std::string& request) {
        // The promise, the counter and the fixture's flag are used by reference from the engine
        // thread, so this function must not return while the callback can still run.
        std::promise<std::string> answer;
        auto future = answer.get_future();
        int calls = 0;
        bridge.handle(request, [&](std::string response) {
            ++calls;
            replyOnEngine = loop.onEngineThread();
            answer.set_value(std::move(response));
        });
        auto text = future.get();
        // future.get() returns as soon as the first answer is set, which may be before the
        // callback has left. This round trip through the engine thread lets it finish, so reading
        // calls afterwards is no race.
        loop.call([] {}); // a second reply would have been posted before this returns
        EXPECT_EQ(calls, 1);
        return Json::parse(text);
    }

    // Members are initialised in this order, and the bridge's initialiser uses the loop and the
    // registry, so both must stay above it.
    EngineLoop loop;
    CommandRegistry registry;
    Bridge bridge{loop, registry};
    bool replyOnEngine = false;
};

TEST_F(BridgeTest, AnswersWithTheResultAndTheRequestsId) {
    auto response = ask(R"({"id": 7, "command": "echo.args", "args": {"text": "<b>fett</b>"}})");
    // The whole response is compared, so an additional member would fail here too. The markup in
    // the text must come back unescaped.
    EXPECT_EQ(response, Json::parse(R"({"id": 7, "ok": true, "result": {"text": "<b>fett</b>"}})"));
    EXPECT_TRUE(replyOnEngine);
    // The id may be text as well as a number and comes back as it was sent. "args" may be left out
    // when the command needs none.
    EXPECT_EQ(ask(R"({"id": "x", "command": "echo.thread"})")["result"], true);
}

TEST_F(BridgeTest, AnswersEveryFailureWithItsText) {
    struct Case {
        const char* name;
        std::string request;
        // The id expected in the response. It is null where the request was refused before an id
        // could be taken from it.
        Json id;
        const char* errorName;
        const char* message;
    };
    // The cases go through the stages of a request in order: reading the text, its "command" and
    // "args", the lookup, the argument check, then the handler. From the third case on the id is
    // echoed, except where the text nests too deep: the request with id 11 has 2 + 600 levels,
    // over the limit of 512, and is answered with a null id although its id is readable.
    const std::vector<Case> cases = {
        {"not JSON", "{id: 1", nullptr, "Error", "Bridge-Anfrage: kein JSON"},
        {"not an object", "[1, 2]", nullptr, "Error", "Bridge-Anfrage: muss ein JSON-Objekt sein"},
        {"no command", R"({"id": 3})", 3, "Error", "Bridge-Anfrage: \"command\" fehlt"},
        {"command of the wrong type", R"({"id": 4, "command": 5})", 4, "Error",
         "Bridge-Anfrage: \"command\" muss ein Text sein"},
        {"arguments not an object", R"({"id": 5, "command": "echo.args", "args": "x"})", 5, "Error",
         "Bridge-Anfrage: \"args\" muss ein JSON-Objekt sein"},
        {"unknown command", R"({"id": 6, "command": "nope.nothing"})", 6, "Error", "unbekannter Befehl \"nope.nothing\""},
        {"missing argument", R"({"id": 7, "command": "echo.args", "args": {}})", 7, "Error",
         "echo.args: das Argument \"text\" fehlt"},
        {"wrong type", R"({"id": 8, "command": "echo.args", "args": {"text": 1}})", 8, "Error",
         "echo.args: das Argument \"text\" muss ein Text sein"},
        {"cancelled", R"({"id": 9, "command": "echo.abort"})", 9, "AbortError", "gestoppt"},
        {"foreign exception", R"({"id": 10, "command": "echo.crash"})", 10, "Error", "boom"},
        // 60,000 levels (120 KB) once crashed serve mode; the text is refused before it is parsed.
        {"nested too deep", std::string(60'000, '[') + std::string(60'000, ']'), nullptr, "Error",
         "Bridge-Anfrage: tiefer als 512 Ebenen verschachtelt"},
        {"arguments nested too deep",
         R"({"id": 11, "command": "echo.args", "args": {"text": )" + std::string(600, '[') + std::string(600, ']') + "}}",
         nullptr, "Error", "Bridge-Anfrage: tiefer als 512 Ebenen verschachtelt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = ask(c.request);
        EXPECT_EQ(response["id"], c.id);
        EXPECT_EQ(response["ok"], false);
        EXPECT_EQ(response["error"]["name"], c.errorName);
        EXPECT_EQ(response["error"]["message"], c.message);
    }
}

TEST_F(BridgeTest, TakesArgumentsNestedUpToTheLimit) {
    // The request object and "args" are two levels, so the argument may nest 510 more.
    registry.add("echo.any", {}, [](const Json& args) { return args; });
    // 2 + 510 gives exactly 512 levels, which must pass. "echo.any" declares no arguments, so
    // "value" reaches the handler as an undeclared member, with no type check.
    const auto deep = std::string(510, '[') + std::string(510, ']');
    auto response = ask(R"({"id": 12, "command": "echo.any", "args": {"value": )" + deep + "}}");
    EXPECT_EQ(response["ok"], true);
    EXPECT_EQ(response["result"]["value"], Json::parse(deep));
}

TEST_F(BridgeTest, RunsARequestReadElsewhere) {
    std::promise<std::string> answer;
    auto future = answer.get_future();
    // This overload takes a request that the caller has already parsed. It must answer just as the
    // text overload does, with the handler still running on the engine thread.
    bridge.handle(parseBridgeRequest(R"({"id": "r", "command": "echo.thread"})"),
                  [&](std::string response) { answer.set_value(std::move(response)); });
    EXPECT_EQ(Json::parse(future.get()), Json::parse(R"({"id": "r", "ok": true, "result": true})"));
}

TEST_F(BridgeTest, ManyThreadsGetTheirOwnAnswers) {
    std::vector<std::thread> threads;
    std::atomic<int> matched = 0;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, so the threads must be joined before matched is read or the test
        // ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const auto text = std::to_string(t) + "-" + std::to_string(i);
                std::promise<std::string> answer;
                auto future = answer.get_future();
                // The text is both id and argument, for example "2-17", and unique among all
                // requests. A reply that went to the wrong caller, or that paired one request's id
                // with another's result, would not be counted.
                bridge.handle(toJsonLine(Json{{"id", text}, {"command", "echo.args"}, {"args", {{"text", text}}}}),
                              [&](std::string response) { answer.set_value(std::move(response)); });
                auto response = Json::parse(future.get());
                if (response["id"] == text && response["result"]["text"] == text) ++matched;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 threads with 25 requests each.
    EXPECT_EQ(matched, 100);
}

// A transport frees what its subscriber refers to right after it unsubscribes (serve mode at
// exit, while the engine thread still emits patches): a call already under way must end first.
TEST(EventHub, UnsubscribeReturnsOnlyAfterACallUnderWayHasEnded) {
    EventHub hub;
    // The first promise reports that the subscriber has been entered, the second holds it there
    // until the test lets it go.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> callEnded{false};
    const auto id = hub.subscribe([&](const std::string&, const std::string&) {
        entered.set_value();
        released.wait();
        callEnded = true;
    });
    std::thread emitter([&] { hub.emit("session:patch", Json(nullptr)); });
    // Without this wait unsubscribe could run before the emit had reached the subscriber, and
    // there would be no call under way to wait for.
    entered.get_future().wait();
    // The async policy forces a thread of its own. A deferred task would start only at get(),
    // after the release, and could not show an early return. The flag is read right after
    // unsubscribe returns: still false means that it did not wait.
    auto unsubscribed = std::async(std::launch::async, [&] {
        hub.unsubscribe(id);
        return callEnded.load();
    });
    unsubscribed.wait_for(std::chrono::milliseconds(200)); // room for a wrong early return
    release.set_value();
    EXPECT_TRUE(unsubscribed.get());
    emitter.join();

    // A subscriber may end its own subscription from inside its call without waiting for itself.
    std::uint64_t self = 0;
    int calls = 0;
    // The id exists only once subscribe has returned, so the callback captures self by reference
    // and reads it when the first emit calls it. The second emit finds no subscriber, which leaves
    // the count at 1.
    self = hub.subscribe([&](const std::string&, const std::string&) {
        ++calls;
        hub.unsubscribe(self);
    });
    hub.emit("menu:help", Json(nullptr));
    hub.emit("menu:help", Json(nullptr));
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace korrin::host
