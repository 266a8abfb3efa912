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

#include <memory>
#include <string>

namespace korrin::host {

class Bridge;
class EventHub;

class ServeServer {
public:
    ServeServer(Bridge& bridge, EventHub& events);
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
