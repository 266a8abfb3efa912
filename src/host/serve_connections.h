#pragma once
// Serve mode's connection layer, beneath the server's routes: every accepted connection waits in
// one gate thread until a request's headers are whole, and only then takes a worker thread, so
// idle, slow and half-open clients hold a file descriptor, never a thread. Included by
// serve_server.cc alone (it brings httplib).

#include "host/serve_server.h"

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korrin::host {

// An accepted connection between the socket and httplib: the bytes read ahead of the parser and
// the time by which the next request's headers must be complete.
struct Connection {
    int socket = -1;
    std::string client;   // the peer's address
    std::string input;    // read, not yet handed to httplib (from inputStart on)
    std::size_t inputStart = 0;
    std::chrono::steady_clock::time_point deadline;
    bool closeAfterResponse = false;

    std::string_view pending() const { return std::string_view(input).substr(inputStart); }
    // httplib reads the request line up to the first line feed, then header lines up to an empty
    // line "\r\n"; with that in hand it never waits for more header bytes.
    bool hasWholeHeaders() const { return pending().find("\n\r\n") != std::string_view::npos; }
    void consume(std::size_t size) {
        inputStart += size;
        if (inputStart == input.size()) {
            input.clear();
            inputStart = 0;
        }
    }
};

// The connection served by this worker thread, for the response hook that decides whether it
// stays open.
extern thread_local Connection* currentConnection;

// What the peer of an event stream did, seen without waiting. Its client sends nothing after its
// request, so the end of its sending side is the first sign of a closed tab; but a client may also
// only half-close and go on reading, so that end alone is no reason to drop the stream: a write
// tells the two apart (a closed peer answers it with a reset, which the next look sees as gone).
enum class PeerState { open, sendingEnded, gone };
PeerState peerState(int socket);

// httplib's view of a connection: reads come from the bytes read ahead first, then from the
// socket, and what is read beyond the current request stays with the connection.
class ConnectionStream final : public httplib::Stream {
public:
    explicit ConnectionStream(Connection& connection) : m_connection(connection) {}

    bool is_readable() const override;
    bool is_writable() const override;

    ssize_t read(char* data, std::size_t size) override;

    ssize_t write(const char* data, std::size_t size) override;

    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override;


private:
    ssize_t receive(char* data, std::size_t size);

    Connection& m_connection;
};

// The peer's IPv4 address; empty when there is none.
std::string peerAddress(int socket);

// Runs each accepted connection's first step at once on the accepting thread: it only hands
// the socket to the connection gate.
class InlineQueue final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> work) override { work(); }
    void shutdown() override {}
};

// httplib's server with the connection handling replaced: accepted sockets go to onAccepted,
// and a worker runs one request at a time through processRequest.
class GatedServer final : public httplib::Server {
public:
    std::function<void(int socket)> onAccepted;

    bool processRequest(httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
        return process_request(stream, closeConnection, connectionClosed, nullptr);
    }

    // The library listens with a backlog of 5: a burst of connections beyond it waits a second
    // for a repeated SYN. Listening again on the bound socket only widens the queue.
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }


private:
    bool process_and_close_socket(socket_t socket) override {
        onAccepted(socket);
        return true;
    }
};

// Connections live in two places: waiting in the gate (one thread polls all of them, reading
// until a request's headers are whole or the deadline passes) or busy on a worker thread
// (httplib reads the body, runs the handler and writes the response). A connection that stays
// open after its response goes back to the gate, so idle, slow and half-open connections hold a
// file descriptor, never a thread.
class ConnectionGate {
public:
    // Serves one request whose headers are at hand; false when the connection is to be closed.
    using ServeRequest = std::function<bool(Connection& connection)>;

    ConnectionGate(const ServeLimits& limits, ServeRequest serveRequest);
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    void start();
    // Closes every connection and joins the gate and the workers; a connection that arrives or
    // comes back after this is closed.
    void stop();
    // Callable from any thread: ends the reads and writes of the connections on workers, so none
    // waits for a slow client while the server stops.
    void endBusyConnections();
    // On the accepting thread.
    void accepted(int socket);


private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace korrin::host
