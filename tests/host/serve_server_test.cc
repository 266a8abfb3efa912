// Serve mode over real loopback HTTP: the page's files, a bridge round trip, events as a stream,
// and the refusals that keep web pages and DNS rebinding away from the bridge.
#include "host/serve_server.h"

#include "core/engine_loop.h"
#include "core/error.h"
#include "host/bridge.h"
#include "host/embedded_assets.h"
#include "host/event_hub.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

namespace korrin::host {
namespace {

class ServeServerTest : public ::testing::Test {
protected:
    ServeServerTest() {
        registry.add("echo.args", {}, [](const Json& args) { return args; });
        port = server.bind(0);
        runner = std::thread([this] { server.run(); });
    }
    ~ServeServerTest() override {
        server.stop();
        runner.join();
    }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        return c;
    }
    std::string here() const { return "127.0.0.1:" + std::to_string(port); }
    std::string withToken(const std::string& path) const { return path + "?token=" + server.token(); }

    EngineLoop loop;
    CommandRegistry registry;
    Bridge bridge{loop, registry};
    EventHub events;
    ServeServer server{bridge, events};
    int port = 0;
    std::thread runner;
};

TEST_F(ServeServerTest, ServesThePageWithItsPolicyAndSetsTheCookie) {
    auto c = client();
    auto page = c.Get(withToken("/"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, decompressAsset(*findAsset("index.html")));
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
    const auto cookie = page->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie, "korrin_token_" + std::to_string(port) + "=" + server.token() + "; Path=/; HttpOnly; SameSite=Strict");

    // The page's own files come with the cookie alone, as the browser loads them.
    auto script = c.Get("/main.js", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->body, decompressAsset(*findAsset("main.js")));
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

    auto missing = c.Get(withToken("/nothing.js"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(ServeServerTest, RefusesRequestsWithoutTheTokenOrFromElsewhere) {
    const auto cookie = "korrin_token_" + std::to_string(port) + "=" + server.token();
    const auto invokeBody = std::string(R"({"id":1,"command":"echo.args"})");
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        httplib::Headers headers;
    };
    const std::vector<Case> cases = {
        {"page without token", "GET", "/", {}},
        {"page with a wrong token", "GET", "/?token=" + std::string(server.token().size(), 'a'), {}},
        {"rebinding Host", "GET", withToken("/"), {{"Host", "evil.example:" + std::to_string(port)}}},
        {"Host of another port", "GET", withToken("/"), {{"Host", "127.0.0.1:1"}}},
        {"foreign Origin", "POST", "/api/invoke", {{"X-Korrin-Token", server.token()}, {"Origin", "http://evil.example"}}},
        {"Origin of another local port", "POST", "/api/invoke",
         {{"X-Korrin-Token", server.token()}, {"Origin", "http://127.0.0.1:1"}}},
        {"bridge with the cookie alone", "POST", "/api/invoke", {{"Cookie", cookie}}},
        {"bridge without token", "POST", "/api/invoke", {}},
        {"events without token", "GET", "/api/events", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto http = client();
        auto response = std::string(c.method) == "GET"
                            ? http.Get(c.path.c_str(), c.headers)
                            : http.Post(c.path.c_str(), c.headers, invokeBody, "application/json");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 403);
        EXPECT_EQ(response->body.rfind("Forbidden: ", 0), 0u);
    }
}

TEST_F(ServeServerTest, InvokesThroughTheBridgeFromThisOrigin) {
    auto c = client();
    auto response = c.Post("/api/invoke",
                           {{"X-Korrin-Token", server.token()}, {"Origin", "http://" + here()}},
                           R"({"id":3,"command":"echo.args","args":{"text":"<b>fett</b>"}})", "application/json");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(Json::parse(response->body), Json::parse(R"({"id":3,"ok":true,"result":{"text":"<b>fett</b>"}})"));
    auto unknown = c.Post("/api/invoke", {{"X-Korrin-Token", server.token()}}, R"({"id":4,"command":"x.y"})",
                          "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(Json::parse(unknown->body)["error"]["message"], "unknown command \"x.y\"");
    auto viaLocalhost = c.Get(withToken("/"), {{"Host", "localhost:" + std::to_string(port)}});
    ASSERT_TRUE(viaLocalhost);
    EXPECT_EQ(viaLocalhost->status, 200);
}

TEST_F(ServeServerTest, StreamsEventsAsServerSentEvents) {
    auto c = client();
    std::string received;
    bool emitted = false;
    auto response = c.Get(withToken("/api/events"), httplib::Headers{}, [&](const char* data, std::size_t size) {
        received.append(data, size);
        if (!emitted) {
            // The stream stands once its opening comment arrived; now an event must follow.
            emitted = true;
            events.emit("menu:help", nullptr);
            events.emit("settings:changed", Json{{"activeProvider", "Gemini"}});
        }
        return received.find("Gemini") == std::string::npos;
    });
    EXPECT_EQ(received.rfind(": korrin events\n\n", 0), 0u);
    EXPECT_NE(received.find("data: {\"event\":\"menu:help\",\"payload\":null}\n\n"), std::string::npos);
    EXPECT_NE(received.find("data: {\"event\":\"settings:changed\",\"payload\":{\"activeProvider\":\"Gemini\"}}\n\n"),
              std::string::npos);
}

TEST(ServeServerBind, ReportsAPortThatIsTaken) {
    EngineLoop loop;
    CommandRegistry registry;
    Bridge bridge{loop, registry};
    EventHub events;
    ServeServer first{bridge, events};
    const int port = first.bind(0);
    ServeServer second{bridge, events};
    try {
        second.bind(port);
        ADD_FAILURE() << "expected the second bind to fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "serve: cannot listen on 127.0.0.1:" + std::to_string(port) + " (is the port in use?)");
    }
    EXPECT_EQ(second.token().size(), 64u);
    EXPECT_NE(first.token(), second.token());
}

} // namespace
} // namespace korrin::host
