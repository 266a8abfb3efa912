// Serve mode over real loopback HTTP: the page's files, a bridge round trip, events as a stream,
// the refusals that keep web pages and DNS rebinding away from the bridge, and the bounds that
// keep any local program from starving the page.
#include "host/serve_server.h"

#include "core/engine_loop.h"
#include "core/error.h"
#include "host/bridge.h"
#include "host/embedded_assets.h"
#include "host/event_hub.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace korrin::host {
namespace {

// A plain TCP connection to the server, for what an HTTP client library would not send: half a
// request, a body shorter than announced, requests back to back.
class RawConnection {
public:
    explicit RawConnection(int port) : m_socket(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Every read and write gives up after 5 s, so a test that waits in vain fails instead of
        // hanging.
        timeval timeout{5, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(m_socket); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return m_connected; }
    // Ends the sending side only, as a client that has said all it will say and goes on reading.
    void endSending() { ::shutdown(m_socket, SHUT_WR); }

    // False once the server has closed the connection.
    bool send(const std::string& text) {
        std::size_t offset = 0;
        while (offset < text.size()) {
            const auto sent = ::send(m_socket, text.data() + offset, text.size() - offset, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            offset += static_cast<std::size_t>(sent);
        }
        return true;
    }

    // Reads until the text holds the marker, the server closes, or a read waits 5 s in vain.
    std::string readUntil(const std::string& marker) {
        while (m_received.find(marker) == std::string::npos && receiveSome()) {
        }
        return m_received;
    }
    // Whether the server keeps the connection open, without waiting.
    bool stillOpen() {
        char byte = 0;
        return ::recv(m_socket, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // Reads until the server closes the connection (true) or a read waits 5 s in vain (false).
    bool closedByServer() {
        while (receiveSome()) {
        }
        return m_closed;
    }
    // One whole response with a Content-Length body, taken off what was received.
    std::string nextResponse() {
        const auto head = readUntil("\r\n\r\n").find("\r\n\r\n");
        if (head == std::string::npos) return {};
        const auto lengthAt = m_received.find("Content-Length: ");
        const auto length = lengthAt < head ? std::stoul(m_received.substr(lengthAt + 16)) : 0;
        while (m_received.size() < head + 4 + length && receiveSome()) {
        }
        auto response = m_received.substr(0, head + 4 + length);
        m_received.erase(0, response.size());
        return response;
    }

private:
    bool receiveSome() {
        char buffer[4096];
        const auto received = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (received > 0) {
            m_received.append(buffer, static_cast<std::size_t>(received));
            return true;
        }
        m_closed = received == 0 || errno == ECONNRESET;
        return false;
    }

    int m_socket;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_received;
};

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

class ServeServerTest : public ::testing::Test {
protected:
    explicit ServeServerTest(ServeLimits limits = {}) : server{bridge, events, limits} {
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
    ServeServer server;
    int port = 0;
    std::thread runner;

    std::string invokeRequest(const std::string& body) const {
        return "POST /api/invoke HTTP/1.1\r\nHost: " + here() + "\r\nX-Korrin-Token: " + server.token() +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }
    std::string eventsRequest() const {
        return "GET " + withToken("/api/events") + " HTTP/1.1\r\nHost: " + here() + "\r\n\r\n";
    }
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
    EXPECT_EQ(Json::parse(unknown->body)["error"]["message"], "unbekannter Befehl \"x.y\"");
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

TEST_F(ServeServerTest, AnswersARequestThatCannotBeReadWith400AndTheBridgesError) {
    struct Case {
        const char* name;
        std::string body;
        const char* message;
    };
    const std::vector<Case> cases = {
        // 60,000 levels (120 KB) once ended the process.
        {"nested 60,000 deep", std::string(60'000, '[') + std::string(60'000, ']'),
         "Bridge-Anfrage: tiefer als 512 Ebenen verschachtelt"},
        {"not JSON", "{id: 1", "Bridge-Anfrage: kein JSON"},
        {"not an object", "[1]", "Bridge-Anfrage: muss ein JSON-Objekt sein"},
    };
    auto c = client();
    for (const auto& request : cases) {
        SCOPED_TRACE(request.name);
        auto response = c.Post("/api/invoke", {{"X-Korrin-Token", server.token()}}, request.body, "application/json");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
        EXPECT_EQ(Json::parse(response->body),
                  Json({{"id", nullptr}, {"ok", false}, {"error", {{"name", "Error"}, {"message", request.message}}}}));
    }
    auto after = c.Post("/api/invoke", {{"X-Korrin-Token", server.token()}},
                        R"({"id":1,"command":"echo.args","args":{"text":"still here"}})", "application/json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(Json::parse(after->body)["result"]["text"], "still here");
}

TEST_F(ServeServerTest, RefusesABodyOver4MBWith413WithoutReadingIt) {
    const auto head = "POST /api/invoke HTTP/1.1\r\nHost: " + here() + "\r\nX-Korrin-Token: " + server.token() + "\r\n";
    const std::string refusal = "Payload Too Large: a request body may hold at most 4 MB\n";

    // 100 MB announced and 64 KB sent: the answer comes although the rest never follows.
    RawConnection announced(port);
    ASSERT_TRUE(announced.connected());
    ASSERT_TRUE(announced.send(head + "Content-Length: 104857600\r\n\r\n" + std::string(64 * 1024, '[')));
    auto response = announced.readUntil(refusal);
    EXPECT_EQ(statusLine(response), "HTTP/1.1 413 Payload Too Large");
    EXPECT_NE(response.find(refusal), std::string::npos);
    EXPECT_TRUE(announced.closedByServer());

    // A chunked body has no length to check beforehand: it is cut off after 4 MB, and the
    // connection closed while the client would go on to 100 MB.
    RawConnection chunked(port);
    ASSERT_TRUE(chunked.send(head + "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(64 * 1024, ' ') + "\r\n";
    const int chunksIn100MB = 1600;
    int sent = 0;
    while (sent < chunksIn100MB && chunked.send(chunk)) ++sent;
    EXPECT_LT(sent, chunksIn100MB);
    response = chunked.readUntil(refusal);
    EXPECT_EQ(statusLine(response), "HTTP/1.1 413 Payload Too Large");
    EXPECT_NE(response.find(refusal), std::string::npos);

    auto c = client();
    auto after = c.Post("/api/invoke", {{"X-Korrin-Token", server.token()}}, R"({"id":2,"command":"echo.args"})",
                        "application/json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST_F(ServeServerTest, AnswersThePageWhileOthersHoldConnectionsAndEventStreams) {
    // 40 connections of a program without the token: half say nothing, half stop inside their headers.
    std::vector<std::unique_ptr<RawConnection>> halfOpen;
    for (int i = 0; i < 40; ++i) {
        halfOpen.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(halfOpen.back()->connected());
        if (i % 2 == 1) {
            ASSERT_TRUE(halfOpen.back()->send("GET / HTTP/1.1\r\nHost: " + here() + "\r\nX-Slow: "));
        }
    }
    // 30 event streams held open: 16 stand, the others are refused.
    std::vector<std::unique_ptr<RawConnection>> streams;
    int standing = 0;
    int refused = 0;
    for (int i = 0; i < 30; ++i) {
        streams.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(streams.back()->send(eventsRequest()));
        const auto status = statusLine(streams.back()->readUntil("\r\n\r\n"));
        if (status == "HTTP/1.1 200 OK" &&
            streams.back()->readUntil(": korrin events\n\n").find(": korrin events\n\n") != std::string::npos)
            ++standing;
        if (status == "HTTP/1.1 503 Service Unavailable") ++refused;
    }
    EXPECT_EQ(standing, 16);
    EXPECT_EQ(refused, 14);

    httplib::Client page("127.0.0.1", port);
    page.set_connection_timeout(5, 0);
    page.set_read_timeout(5, 0);
    const auto started = std::chrono::steady_clock::now();
    auto response = page.Post("/api/invoke", {{"X-Korrin-Token", server.token()}},
                              R"({"id":5,"command":"echo.args","args":{"text":"answered"}})", "application/json");
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(Json::parse(response->body)["result"]["text"], "answered");
    RecordProperty("invokeMicrosecondsUnderLoad", std::to_string(took.count()));

    // The streams that stand still carry events.
    events.emit("menu:help", nullptr);
    EXPECT_NE(streams.front()->readUntil("menu:help").find("data: {\"event\":\"menu:help\",\"payload\":null}"),
              std::string::npos);
}

TEST_F(ServeServerTest, AClosedEventStreamGivesItsPlaceBackAtOnce) {
    // Every place taken, then every browser gone: a reload must find a place again well before
    // the next keep-alive (15 s) would show the server that the connections are dead.
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 16; ++i) {
        streams.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(streams.back()->send(eventsRequest()));
        ASSERT_NE(streams.back()->readUntil(": korrin events\n\n").find("HTTP/1.1 200 OK"), std::string::npos) << i;
    }
    {
        RawConnection oneTooMany(port);
        ASSERT_TRUE(oneTooMany.send(eventsRequest()));
        ASSERT_EQ(statusLine(oneTooMany.readUntil("\r\n\r\n")), "HTTP/1.1 503 Service Unavailable");
    }
    streams.clear();

    const auto closed = std::chrono::steady_clock::now();
    std::string status;
    std::unique_ptr<RawConnection> reloaded;
    // Asked again every 50 ms for at most 5 s, far below the keep-alive interval; a place is
    // expected within a fraction of a second.
    for (int attempt = 0; attempt < 100 && status != "HTTP/1.1 200 OK"; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reloaded = std::make_unique<RawConnection>(port);
        ASSERT_TRUE(reloaded->send(eventsRequest()));
        status = statusLine(reloaded->readUntil("\r\n\r\n"));
    }
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
    RecordProperty("placeBackAfterMilliseconds", std::to_string(took.count()));

    // All 16 places are free again, not only one.
    std::vector<std::unique_ptr<RawConnection>> again;
    for (int i = 0; i < 15; ++i) {
        again.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(again.back()->send(eventsRequest()));
        EXPECT_EQ(statusLine(again.back()->readUntil("\r\n\r\n")), "HTTP/1.1 200 OK") << i;
    }

    // A client that only ends its sending side still reads: its stream stays and carries events.
    again.back()->endSending();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    events.emit("menu:help", nullptr);
    EXPECT_NE(again.back()->readUntil("menu:help").find("data: {\"event\":\"menu:help\",\"payload\":null}"), std::string::npos);
    EXPECT_TRUE(again.back()->stillOpen());
}

TEST_F(ServeServerTest, MarksEveryReplyNosniff) {
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    const auto host = "Host: " + here() + "\r\n";
    const auto token = "X-Korrin-Token: " + server.token() + "\r\n";
    const std::vector<Case> cases = {
        {"page", "GET " + withToken("/") + " HTTP/1.1\r\n" + host + "\r\n", "200 OK"},
        {"missing file", "GET " + withToken("/nothing.js") + " HTTP/1.1\r\n" + host + "\r\n", "404 Not Found"},
        {"bridge", invokeRequest(R"({"id":1,"command":"echo.args"})"), "200 OK"},
        {"unreadable bridge request", invokeRequest("{id"), "400 Bad Request"},
        {"without token", "GET / HTTP/1.1\r\n" + host + "\r\n", "403 Forbidden"},
        {"other method", "DELETE /api/invoke HTTP/1.1\r\n" + host + token + "\r\n", "405 Method Not Allowed"},
        {"body too large", "POST /api/invoke HTTP/1.1\r\n" + host + token + "Content-Length: 99999999999\r\n\r\n",
         "413 Payload Too Large"},
        {"not HTTP", "NONSENSE\r\n\r\n", "400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(port);
        ASSERT_TRUE(connection.send(c.request));
        const auto response = connection.nextResponse();
        EXPECT_EQ(statusLine(response), std::string("HTTP/1.1 ") + c.status);
        const auto headers = response.substr(0, response.find("\r\n\r\n") + 2);
        EXPECT_NE(headers.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << headers;
        EXPECT_EQ(headers.find("nosniff"), headers.rfind("nosniff")) << "one header, not two";
    }
}

TEST_F(ServeServerTest, ServesRequestsBackToBackOnOneConnection) {
    RawConnection connection(port);
    auto request = [&](int id) { return invokeRequest(R"({"id":)" + std::to_string(id) + R"(,"command":"echo.args"})"); };
    // Two requests in one write, then a third once the connection waits again.
    ASSERT_TRUE(connection.send(request(1) + request(2)));
    for (int id : {1, 2, 3}) {
        if (id == 3) {
            ASSERT_TRUE(connection.send(request(3)));
        }
        const auto response = connection.nextResponse();
        EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
        EXPECT_EQ(Json::parse(response.substr(response.find("\r\n\r\n") + 4))["id"], id);
    }
}

// Small bounds, so the tests of what happens at them need few connections and little time.
class ServeServerDeadlineTest : public ServeServerTest {
protected:
    ServeServerDeadlineTest() : ServeServerTest(ServeLimits{std::chrono::milliseconds(300)}) {}
};

class ServeServerFewPlacesTest : public ServeServerTest {
protected:
    ServeServerFewPlacesTest() : ServeServerTest(ServeLimits{std::chrono::seconds(60), 4, 4}) {}
};

TEST_F(ServeServerDeadlineTest, ClosesAConnectionWhoseHeadersAreNotWholeByTheDeadline) {
    RawConnection silent(port);
    // One byte every 50 ms keeps each single read short; the deadline is for the whole headers.
    RawConnection trickling(port);
    ASSERT_TRUE(trickling.send("GET / HTTP/1.1\r\n"));
    bool closed = false;
    // 5 s at most, far beyond the 300 ms deadline.
    for (int i = 0; i < 100 && !closed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        closed = !trickling.send("X");
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(silent.closedByServer());
}

TEST_F(ServeServerFewPlacesTest, ANewConnectionTakesThePlaceOfTheOldestStillWaiting) {
    // Four places for this client: four silent connections take them.
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawConnection>(port));
    RawConnection page(port);
    ASSERT_TRUE(page.send(invokeRequest(R"({"id":1,"command":"echo.args"})")));
    EXPECT_EQ(statusLine(page.nextResponse()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(silent[0]->closedByServer());
    EXPECT_TRUE(silent[1]->stillOpen());
}

TEST_F(ServeServerFewPlacesTest, RefusesAConnectionWhenAllPlacesAreBusy) {
    // Four event streams take all four places; none of them waits, so a fifth connection is refused.
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(streams.back()->send(eventsRequest()));
        ASSERT_NE(streams.back()->readUntil(": korrin events\n\n").find(": korrin events"), std::string::npos);
    }
    RawConnection fifth(port);
    const auto response = fifth.readUntil("too many connections\n");
    EXPECT_EQ(statusLine(response), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(response.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_TRUE(fifth.closedByServer());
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
        EXPECT_EQ(e.message(), "serve: 127.0.0.1:" + std::to_string(port) + " kann nicht belegt werden (ist der Port schon in Gebrauch?)");
    }
    EXPECT_EQ(second.token().size(), 64u);
    EXPECT_NE(first.token(), second.token());
}

} // namespace
} // namespace korrin::host
