#include "host/serve_server.h"

#include "core/error.h"
#include "core/id.h"
#include "core/log.h"
#include "host/bridge.h"
#include "host/embedded_assets.h"
#include "host/event_hub.h"
#include "host/host_texts.h"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korrin::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTokenHeader = "X-Korrin-Token";
// How long an idle event stream waits before it sends a comment line, so proxies keep the
// stream open.
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
// How often an idle event stream looks whether its browser went away. A closed tab or a reload
// must give its stream's place back at once: only 16 streams may stand, and a write to a closed
// connection fails only at the second keep-alive.
constexpr auto kPeerCheckInterval = std::chrono::milliseconds(200);
// Headers longer than this are answered with 431: a page's requests carry a few hundred bytes.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Workers beside those that event streams may hold, for requests.
constexpr std::size_t kRequestThreads = 8;
// A read or write that makes no progress for this long ends the connection.
constexpr int kIoTimeoutMs = 5000;
constexpr std::size_t kReadAhead = 4096;

bool constantTimeEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string cookieValue(const httplib::Request& request, const std::string& name) {
    const auto header = request.get_header_value("Cookie");
    std::size_t position = 0;
    while (position < header.size()) {
        auto end = header.find(';', position);
        if (end == std::string::npos) end = header.size();
        auto part = header.substr(position, end - position);
        auto first = part.find_first_not_of(' ');
        if (first != std::string::npos) part = part.substr(first);
        if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
        position = end + 1;
    }
    return {};
}

// One page's event stream: events wait in its queue until its connection thread writes them.
struct EventClient {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> messages;
    bool closed = false;
    // The client ended its sending side; a write has been sent to tell a closed peer from one that
    // still reads (connection thread only).
    bool probed = false;
};

// An accepted connection between the socket and httplib: the bytes read ahead of the parser and
// the time by which the next request's headers must be complete.
struct Connection {
    int socket = -1;
    std::string client;   // the peer's address
    std::string input;    // read, not yet handed to httplib (from inputStart on)
    std::size_t inputStart = 0;
    Clock::time_point deadline;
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
thread_local Connection* currentConnection = nullptr;

// The IPv4 address and port of one end of the socket (getpeername or getsockname); empty and 0
// when there is none.
template <typename Query>
void socketAddress(int socket, Query query, std::string& ip, int& port) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ip.clear();
    port = 0;
    if (query(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) ip = text;
    port = ntohs(address.sin_port);
}

// Waits up to the timeout for the socket to become readable or writable.
bool waitFor(int socket, short events, int timeoutMs) {
    pollfd entry{socket, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (entry.revents & events) != 0;
    }
}

// What the peer of an event stream did, seen without waiting. Its client sends nothing after its
// request, so the end of its sending side is the first sign of a closed tab; but a client may also
// only half-close and go on reading, so that end alone is no reason to drop the stream: a write
// tells the two apart (a closed peer answers it with a reset, which the next look sees as gone).
enum class PeerState { open, sendingEnded, gone };

PeerState peerState(int socket) {
    pollfd entry{socket, POLLIN | POLLRDHUP, 0};
    int ready = 0;
    do ready = ::poll(&entry, 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return PeerState::open;
    if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return PeerState::gone;
    if ((entry.revents & POLLRDHUP) != 0) return PeerState::sendingEnded;
    char byte = 0;
    // Bytes that are waiting are left alone.
    const bool ended = (entry.revents & POLLIN) != 0 && ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    return ended ? PeerState::sendingEnded : PeerState::open;
}

// httplib's view of a connection: reads come from the bytes read ahead first, then from the
// socket, and what is read beyond the current request stays with the connection.
class ConnectionStream final : public httplib::Stream {
public:
    explicit ConnectionStream(Connection& connection) : m_connection(connection) {}

    bool is_readable() const override {
        return !m_connection.pending().empty() || waitFor(m_connection.socket, POLLIN, kIoTimeoutMs);
    }
    bool is_writable() const override { return waitFor(m_connection.socket, POLLOUT, kIoTimeoutMs); }

    ssize_t read(char* data, std::size_t size) override {
        if (size == 0) return 0;
        if (const auto pending = m_connection.pending(); !pending.empty()) {
            const auto count = std::min(size, pending.size());
            std::memcpy(data, pending.data(), count);
            m_connection.consume(count);
            return static_cast<ssize_t>(count);
        }
        if (!is_readable()) return -1;
        if (size >= kReadAhead) return receive(data, size);
        // httplib reads header lines a byte at a time; one system call fills a buffer for them.
        char buffer[kReadAhead];
        const auto received = receive(buffer, sizeof buffer);
        if (received <= 0) return received;
        const auto count = std::min(size, static_cast<std::size_t>(received));
        std::memcpy(data, buffer, count);
        m_connection.input.append(buffer + count, static_cast<std::size_t>(received) - count);
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* data, std::size_t size) override {
        for (;;) {
            if (!is_writable()) return -1;
            const auto sent = ::send(m_connection.socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) return sent;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        socketAddress(m_connection.socket, ::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        socketAddress(m_connection.socket, ::getsockname, ip, port);
    }
    socket_t socket() const override { return m_connection.socket; }

private:
    ssize_t receive(char* data, std::size_t size) {
        for (;;) {
            const auto received = ::recv(m_connection.socket, data, size, MSG_DONTWAIT);
            if (received >= 0) return received;
            if (errno != EINTR) return -1;
        }
    }

    Connection& m_connection;
};

std::string peerAddress(int socket) {
    std::string ip;
    int port = 0;
    socketAddress(socket, ::getpeername, ip, port);
    return ip;
}

// A short reply written by the connection layer itself, before httplib has read a request.
void sendPlainReply(int socket, const char* status, const std::string& text) {
    const auto reply = std::string("HTTP/1.1 ") + status +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff"
                       "\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\n\r\n" + text;
    [[maybe_unused]] auto sent = ::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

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

    ConnectionGate(const ServeLimits& limits, ServeRequest serveRequest)
        : m_limits(limits), m_serveRequest(std::move(serveRequest)) {}
    ~ConnectionGate() { stop(); }
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    void start() {
        std::lock_guard lock(m_mutex);
        if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) throw Error(std::string(kServeNoPipe));
        m_workers = std::make_unique<httplib::ThreadPool>(m_limits.eventStreams + kRequestThreads);
        m_thread = std::thread([this] { run(); });
    }

    // Closes every connection and joins the gate and the workers; a connection that arrives or
    // comes back after this is closed.
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_thread.joinable()) return;
            m_stopping = true;
        }
        wake();
        m_thread.join();
        endBusyConnections();
        m_workers->shutdown();
        m_workers.reset();
        ::close(m_wakePipe[0]);
        ::close(m_wakePipe[1]);
    }

    // Callable from any thread: ends the reads and writes of the connections on workers, so none
    // waits for a slow client while the server stops.
    void endBusyConnections() {
        std::lock_guard lock(m_mutex);
        for (int socket : m_busy) ::shutdown(socket, SHUT_RDWR);
    }

    // On the accepting thread.
    void accepted(int socket) {
        // httplib writes a response's headers and body apart; without this the body would wait
        // for the client's delayed acknowledgement of the headers.
        int yes = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        connection->client = peerAddress(socket);
        connection->deadline = Clock::now() + m_limits.headerDeadline;
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            ::close(socket);
            return;
        }
        m_arriving.push_back(std::move(connection));
        wake();
    }

private:
    using Connections = std::vector<std::unique_ptr<Connection>>;

    void wake() {
        const char byte = 1;
        [[maybe_unused]] auto written = ::write(m_wakePipe[1], &byte, 1);
    }

    bool stopping() {
        std::lock_guard lock(m_mutex);
        return m_stopping;
    }

    // Closes a connection and frees its client's place.
    void close(std::unique_ptr<Connection> connection) {
        std::lock_guard lock(m_mutex);
        m_busy.erase(connection->socket);
        if (auto it = m_openPerClient.find(connection->client); it != m_openPerClient.end() && --it->second == 0)
            m_openPerClient.erase(it);
        ::shutdown(connection->socket, SHUT_RDWR);
        ::close(connection->socket);
    }

    // The gate's thread.
    void run() {
        Connections waiting;
        std::vector<pollfd> polled;
        for (;;) {
            const auto now = Clock::now();
            auto next = now + std::chrono::hours(1);
            polled.assign(1, pollfd{m_wakePipe[0], POLLIN, 0});
            for (const auto& connection : waiting) {
                polled.push_back(pollfd{connection->socket, POLLIN, 0});
                next = std::min(next, connection->deadline);
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
            if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0))) < 0 &&
                errno != EINTR)
                log::error("Serve", std::string("waiting for requests failed: ") + std::strerror(errno));
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                if (polled[i + 1].revents != 0) step(waiting[i]);
            }
            for (auto& connection : waiting) {
                if (connection && Clock::now() >= connection->deadline) close(std::move(connection));
            }
            std::erase(waiting, nullptr);

            char drained[64];
            while (::read(m_wakePipe[0], drained, sizeof drained) > 0) {
            }
            Connections arriving;
            Connections returning;
            bool stop = false;
            {
                std::lock_guard lock(m_mutex);
                arriving.swap(m_arriving);
                returning.swap(m_returning);
                stop = m_stopping;
            }
            for (auto& connection : returning) {
                connection->deadline = Clock::now() + m_limits.headerDeadline;
                waiting.push_back(std::move(connection));
            }
            for (auto& connection : arriving) place(std::move(connection), waiting);
            if (stop) {
                for (auto& connection : waiting) close(std::move(connection));
                return;
            }
        }
    }

    // Reads what has arrived on a waiting connection and passes it on when its headers are whole
    // (to a worker), too long (431) or the client is gone; leaves it empty unless it goes on
    // waiting.
    void step(std::unique_ptr<Connection>& connection) {
        char buffer[kReadAhead];
        for (;;) {
            const auto received = ::recv(connection->socket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (received < 0 && errno == EINTR) continue;
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (received <= 0) {
                close(std::move(connection));
                return;
            }
            connection->input.append(buffer, static_cast<std::size_t>(received));
            if (connection->hasWholeHeaders()) {
                startRequest(std::move(connection));
                return;
            }
            if (connection->pending().size() > kMaxHeaderBytes) {
                sendPlainReply(connection->socket, "431 Request Header Fields Too Large",
                               "Request Header Fields Too Large\n");
                close(std::move(connection));
                return;
            }
        }
    }

    // A new connection takes a place of its client; at the limit it takes the place of that
    // client's oldest connection still waiting for its headers, or is refused with 503.
    void place(std::unique_ptr<Connection> connection, Connections& waiting) {
        bool full = false;
        {
            std::lock_guard lock(m_mutex);
            auto& open = m_openPerClient[connection->client];
            full = open >= m_limits.connectionsPerClient;
            if (!full) ++open;
        }
        if (full) {
            auto oldest = std::find_if(waiting.begin(), waiting.end(),
                                       [&](const auto& other) { return other->client == connection->client; });
            if (oldest == waiting.end()) {
                log::warning("Serve", "refused a connection: " + std::to_string(m_limits.connectionsPerClient) +
                                          " connections from " + connection->client + " are busy");
                sendPlainReply(connection->socket, "503 Service Unavailable",
                               "Service Unavailable: too many connections\n");
                ::shutdown(connection->socket, SHUT_RDWR);
                ::close(connection->socket);
                return;
            }
            // The oldest one's place passes to the new connection.
            ::shutdown((*oldest)->socket, SHUT_RDWR);
            ::close((*oldest)->socket);
            waiting.erase(oldest);
        }
        waiting.push_back(std::move(connection));
    }

    void startRequest(std::unique_ptr<Connection> connection) {
        {
            std::lock_guard lock(m_mutex);
            m_busy.insert(connection->socket);
        }
        m_workers->enqueue([this, raw = connection.release()] { serve(std::unique_ptr<Connection>(raw)); });
    }

    // On a worker: the connection's requests while whole ones are at hand, then back to the gate.
    void serve(std::unique_ptr<Connection> connection) {
        bool open = true;
        do {
            open = !stopping() && m_serveRequest(*connection);
        } while (open && connection->hasWholeHeaders());
        if (open) {
            std::lock_guard lock(m_mutex);
            m_busy.erase(connection->socket);
            if (!m_stopping) {
                m_returning.push_back(std::move(connection));
                wake();
                return;
            }
        }
        close(std::move(connection));
    }

    const ServeLimits m_limits;
    const ServeRequest m_serveRequest;
    std::mutex m_mutex;
    bool m_stopping = false;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_thread;
    std::unique_ptr<httplib::ThreadPool> m_workers;
    Connections m_arriving;
    Connections m_returning;
    std::set<int> m_busy;
    std::map<std::string, std::size_t> m_openPerClient;
};

} // namespace

struct ServeServer::Impl {
    Impl(Bridge& bridge, EventHub& events, const ServeLimits& limits)
        : bridge(bridge), events(events), token(makeToken()), limits(limits) {}

    static std::string makeToken() {
        // Two version-4 UUIDs without their dashes: 244 random bits from the system's secure source.
        std::string token;
        for (int i = 0; i < 2; ++i)
            for (char c : generateId())
                if (c != '-') token += c;
        return token;
    }

    std::string cookieName() const { return "korrin_token_" + std::to_string(port); }

    bool hostAllowed(const httplib::Request& request) const {
        const auto host = request.get_header_value("Host");
        const auto suffix = ":" + std::to_string(port);
        return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
    }

    bool originAllowed(const httplib::Request& request) const {
        if (!request.has_header("Origin")) return true;
        const auto origin = request.get_header_value("Origin");
        const auto suffix = ":" + std::to_string(port);
        return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
    }

    bool tokenGiven(const httplib::Request& request, bool cookieAllowed) const {
        if (request.has_param("token") && constantTimeEquals(request.get_param_value("token"), token)) return true;
        if (request.has_header(kTokenHeader) && constantTimeEquals(request.get_header_value(kTokenHeader), token))
            return true;
        return cookieAllowed && constantTimeEquals(cookieValue(request, cookieName()), token);
    }

    // Why the request is refused, or nothing when it may pass.
    std::string refusal(const httplib::Request& request) const {
        if (!hostAllowed(request)) return "foreign Host";
        if (!originAllowed(request)) return "foreign Origin";
        // The cookie serves page files only; the bridge needs the token itself, which a page of
        // another origin cannot read.
        const bool api = request.path.rfind("/api/", 0) == 0;
        if (!tokenGiven(request, !api)) return "missing or wrong token";
        return {};
    }

    // Checks a request once its headers are read, before any of its body: false, with the
    // response filled in, when it is refused.
    bool admit(const httplib::Request& request, httplib::Response& response) {
        auto refuse = [&](int status, const std::string& reason) {
            log::warning("Serve", "refused " + request.method + " " + request.path + ": " + reason);
            setRefusal(response, status, reason);
            return false;
        };
        if (auto reason = refusal(request); !reason.empty()) return refuse(403, reason);
        if (request.method != "GET" && request.method != "HEAD" && request.method != "POST")
            return refuse(405, "only GET, HEAD and POST are served");
        if (request.has_header("Content-Length")) {
            const auto text = request.get_header_value("Content-Length");
            std::uint64_t length = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
            if (error == std::errc::result_out_of_range) return refuse(413, tooLargeReason());
            if (error != std::errc() || end != text.data() + text.size())
                return refuse(400, "Content-Length \"" + text + "\" is not a number");
            if (length > kMaxServeBodyBytes) return refuse(413, tooLargeReason());
        }
        return true;
    }

    static std::string tooLargeReason() {
        return "a request body may hold at most " + std::to_string(kMaxServeBodyBytes / (1024 * 1024)) + " MB";
    }

    // "Forbidden: foreign Origin" and the like, as plain text.
    static void setRefusal(httplib::Response& response, int status, const std::string& reason) {
        const char* name = status == 400   ? "Bad Request"
                           : status == 403 ? "Forbidden"
                           : status == 405 ? "Method Not Allowed"
                           : status == 413 ? "Payload Too Large"
                           : status == 503 ? "Service Unavailable"
                                           : "Refused";
        response.status = status;
        response.set_content(std::string(name) + ": " + reason + "\n", "text/plain; charset=utf-8");
    }

    // Every reply, the library's own error replies included.
    static void finishResponse(const httplib::Request&, httplib::Response& response) {
        response.set_header("X-Content-Type-Options", "nosniff");
        // The body of a refused request may not have been read, so its connection cannot carry
        // another request.
        if (response.status >= 400 && currentConnection) {
            currentConnection->closeAfterResponse = true;
            if (response.get_header_value("Connection") != "close") response.set_header("Connection", "close");
        }
        response.headers.erase("Keep-Alive");
    }

    void servePage(const httplib::Request& request, httplib::Response& response) {
        const auto* asset = findAsset(request.path);
        if (!asset) {
            response.status = 404;
            response.set_content("Not found", "text/plain; charset=utf-8");
            return;
        }
        response.set_header("Content-Security-Policy", kContentSecurityPolicy);
        // The page's address carries the token; no request from the page may pass it on.
        response.set_header("Referrer-Policy", "no-referrer");
        response.set_header("Cache-Control", "no-store");
        if (request.has_param("token"))
            response.set_header("Set-Cookie", cookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        response.set_content(decompressAsset(*asset), asset->contentType);
    }

    void invoke(const httplib::Request& http, httplib::Response& response, const httplib::ContentReader& reader) {
        response.set_header("Cache-Control", "no-store");
        // A chunked body has no length to check beforehand; it is cut off at the limit.
        std::string body;
        bool tooLarge = false;
        const bool read = reader([&](const char* data, std::size_t size) {
            if (size > kMaxServeBodyBytes - body.size()) {
                tooLarge = true;
                return false;
            }
            body.append(data, size);
            return true;
        });
        if (tooLarge || !read) {
            const auto reason = tooLarge ? tooLargeReason() : std::string("the body could not be read");
            log::warning("Serve", "refused " + http.method + " " + http.path + ": " + reason);
            setRefusal(response, tooLarge ? 413 : 400, reason);
            return;
        }
        // The request is read here, off the engine thread; one that cannot be read is answered
        // with 400 and the bridge's error response.
        Json id;
        BridgeRequest request;
        try {
            request = parseBridgeRequest(body, &id);
        } catch (const Error& e) {
            log::warning("Bridge", e.message());
            response.status = 400;
            response.set_content(failureResponse(id, e.name(), e.message()), "application/json; charset=utf-8");
            return;
        }
        std::promise<std::string> answer;
        auto future = answer.get_future();
        bridge.handle(std::move(request), [&answer](std::string text) { answer.set_value(std::move(text)); });
        response.set_content(future.get(), "application/json; charset=utf-8");
    }

    void streamEvents(httplib::Response& response) {
        auto client = std::make_shared<EventClient>();
        {
            std::lock_guard lock(clientsMutex);
            if (stopping || clients.size() >= limits.eventStreams) {
                if (!stopping) log::warning("Serve", "refused an event stream: " + std::to_string(clients.size()) + " are open");
                setRefusal(response, 503, "too many event streams");
                return;
            }
            clients.insert(client);
        }
        response.set_header("Cache-Control", "no-store");
        response.set_chunked_content_provider(
            "text/event-stream",
            [client](std::size_t offset, httplib::DataSink& sink) {
                // The stream opens with a comment, so the page's EventSource reports "open" at once.
                if (offset == 0) {
                    static const std::string opening = ": korrin events\n\n";
                    return sink.write(opening.data(), opening.size());
                }
                // The provider runs on the worker that serves this connection.
                const int socket = currentConnection ? currentConnection->socket : -1;
                std::deque<std::string> batch;
                {
                    const auto keepAliveAt = Clock::now() + kKeepAliveInterval;
                    std::unique_lock lock(client->mutex);
                    while (!client->closed && client->messages.empty() && Clock::now() < keepAliveAt) {
                        client->wake.wait_for(lock, kPeerCheckInterval);
                        if (client->closed || !client->messages.empty()) break;
                        const PeerState peer = socket >= 0 ? peerState(socket) : PeerState::open;
                        if (peer == PeerState::gone) return false;
                        // Probe once with the keep-alive below; a closed peer is gone at the next look.
                        if (peer == PeerState::sendingEnded && !client->probed) {
                            client->probed = true;
                            break;
                        }
                    }
                    if (client->closed) return false;
                    batch.swap(client->messages);
                }
                if (batch.empty()) {
                    static const std::string keepAlive = ": keep-alive\n\n";
                    return sink.write(keepAlive.data(), keepAlive.size());
                }
                for (const auto& message : batch) {
                    const auto frame = "data: " + message + "\n\n";
                    if (!sink.write(frame.data(), frame.size())) return false;
                }
                return true;
            },
            [this, client](bool) {
                std::lock_guard lock(clientsMutex);
                clients.erase(client);
            });
    }

    void broadcast(const std::string& message) {
        std::lock_guard lock(clientsMutex);
        for (const auto& client : clients) {
            {
                std::lock_guard clientLock(client->mutex);
                client->messages.push_back(message);
            }
            client->wake.notify_one();
        }
    }

    void closeClients() {
        std::lock_guard lock(clientsMutex);
        stopping = true;
        for (const auto& client : clients) {
            {
                std::lock_guard clientLock(client->mutex);
                client->closed = true;
            }
            client->wake.notify_one();
        }
    }

    // On a worker thread: one request of the connection; false when it is to be closed.
    bool serveRequest(Connection& connection) {
        ConnectionStream stream(connection);
        currentConnection = &connection;
        bool closed = false;
        const bool written = server.processRequest(stream, false, closed);
        currentConnection = nullptr;
        return written && !closed && !connection.closeAfterResponse;
    }

    Bridge& bridge;
    EventHub& events;
    std::string token;
    int port = 0;
    GatedServer server;
    std::uint64_t subscription = 0;
    std::mutex clientsMutex;
    std::set<std::shared_ptr<EventClient>> clients;
    bool stopping = false;

    const ServeLimits limits;
    ConnectionGate connections{limits, [this](Connection& connection) { return serveRequest(connection); }};
};

ServeServer::ServeServer(Bridge& bridge, EventHub& events, ServeLimits limits)
    : m_impl(std::make_unique<Impl>(bridge, events, limits)) {
    auto& impl = *m_impl;
    impl.server.new_task_queue = [] { return new InlineQueue; };
    impl.server.onAccepted = [&impl](int socket) { impl.connections.accepted(socket); };
    // The library's default also sets SO_REUSEPORT, which would let a second server (or another
    // program of this user) listen on the same port and take some of the page's requests.
    impl.server.set_socket_options([](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    impl.server.set_payload_max_length(kMaxServeBodyBytes);
    impl.server.set_pre_routing_handler([&impl](const httplib::Request& request, httplib::Response& response) {
        return impl.admit(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                             : httplib::Server::HandlerResponse::Handled;
    });
    // A client that waits for "100 Continue" before it sends a body hears a refusal instead.
    impl.server.set_expect_100_continue_handler([&impl](const httplib::Request& request, httplib::Response& response) {
        return impl.admit(request, response) ? 100 : response.status;
    });
    impl.server.set_post_routing_handler(&Impl::finishResponse);
    impl.server.Post("/api/invoke", [&impl](const httplib::Request& request, httplib::Response& response,
                                            const httplib::ContentReader& reader) {
        impl.invoke(request, response, reader);
    });
    // Other posts are answered without reading their bodies.
    impl.server.Post(".*", [](const httplib::Request&, httplib::Response& response, const httplib::ContentReader&) {
        response.status = 404;
        response.set_content("Not found", "text/plain; charset=utf-8");
    });
    impl.server.Get("/api/events",
                    [&impl](const httplib::Request&, httplib::Response& response) { impl.streamEvents(response); });
    impl.server.Get(".*", [&impl](const httplib::Request& request, httplib::Response& response) {
        impl.servePage(request, response);
    });
    impl.subscription =
        impl.events.subscribe([&impl](const std::string&, const std::string& message) { impl.broadcast(message); });
}

ServeServer::~ServeServer() {
    m_impl->events.unsubscribe(m_impl->subscription);
    stop();
    m_impl->connections.stop();
}

int ServeServer::bind(int port) {
    if (port == 0) {
        m_impl->port = m_impl->server.bind_to_any_port("127.0.0.1");
        if (m_impl->port < 0) throw Error(std::string(kServeNoFreePort));
    } else {
        if (!m_impl->server.bind_to_port("127.0.0.1", port))
            throw Error(serveCannotListenMessage(port));
        m_impl->port = port;
    }
    m_impl->server.widenBacklog();
    return m_impl->port;
}

void ServeServer::run() {
    m_impl->connections.start();
    m_impl->server.listen_after_bind();
    // However the server ended, its event streams end with it, so no worker waits in one.
    m_impl->closeClients();
    m_impl->connections.stop();
}

void ServeServer::stop() {
    m_impl->closeClients();
    m_impl->server.stop();
    m_impl->connections.endBusyConnections();
}

int ServeServer::port() const { return m_impl->port; }
const std::string& ServeServer::token() const { return m_impl->token; }

std::string ServeServer::address() const {
    return "http://127.0.0.1:" + std::to_string(m_impl->port) + "/?token=" + m_impl->token;
}

} // namespace korrin::host
