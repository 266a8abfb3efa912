#pragma once
// Serve mode: the page and its bridge over HTTP on 127.0.0.1 only, for any browser on this
// machine and for the browser tests.
//
//   GET  /, /index.html, /main.js, ...   the embedded page files
//   POST /api/invoke                      one bridge request (JSON body) → its response
//   GET  /api/events                      the events as server-sent events, one JSON message each
//
// Every request must carry the random token of this run (the query parameter "token", or the
// header "X-Korrin-Token"; page files also accept the cookie the first page load sets), and its
// Host and, when present, Origin must name this server; anything else is refused with 403, so a
// web page in the user's browser cannot reach the bridge, directly or by DNS rebinding.
//
// No local program can starve the page: a connection holds a thread only while a request whose
// headers have arrived whole is served, request bodies are capped (413), and so are the
// connections of one client and the open event streams (503 beyond them). Every reply carries
// "X-Content-Type-Options: nosniff".

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace korrin::host {

class Bridge;
class EventHub;

// The bounds on what clients may hold; the defaults are serve mode's (tests shorten them).
struct ServeLimits {
    // A request's headers must be whole this long after its connection opened or the previous
    // response was sent, else the connection is closed.
    std::chrono::milliseconds headerDeadline{10'000};
    // Open connections of one client address. A new one beyond it closes that client's oldest
    // connection still waiting for its headers, or gets 503 when none waits.
    std::size_t connectionsPerClient = 128;
    // Open event streams (each holds a thread); one more gets 503.
    std::size_t eventStreams = 16;
};

// Request bodies larger than this are refused with 413, before they are read.
inline constexpr std::size_t kMaxServeBodyBytes = 4 * 1024 * 1024;

class ServeServer {
public:
    ServeServer(Bridge& bridge, EventHub& events, ServeLimits limits = {});
    ~ServeServer();
    ServeServer(const ServeServer&) = delete;
    ServeServer& operator=(const ServeServer&) = delete;

    // Binds 127.0.0.1 at the port (0: any free one) and returns the port. Throws Error when the
    // port cannot be bound.
    int bind(int port);
    // Serves until stop(); blocks the calling thread.
    void run();
    // Callable from any thread, also before run(); ends every event stream.
    void stop();

    int port() const;
    const std::string& token() const;
    // The address to open: "http://127.0.0.1:PORT/?token=TOKEN".
    std::string address() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace korrin::host
