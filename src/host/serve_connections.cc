#include "host/serve_connections.h"

#include "core/error.h"
#include "core/log.h"
#include "host/host_texts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

// Headers longer than this are answered with 431: a page's requests carry a few hundred bytes.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Workers beside those that event streams may hold, for requests.
constexpr std::size_t kRequestThreads = 8;
// A read or write that makes no progress for this long ends the connection.
constexpr int kIoTimeoutMs = 5000;
constexpr std::size_t kReadAhead = 4096;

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

// A short reply written by the connection layer itself, before httplib has read a request.
void sendPlainReply(int socket, const char* status, const std::string& text) {
    const auto reply = std::string("HTTP/1.1 ") + status +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff"
                       "\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\n\r\n" + text;
    [[maybe_unused]] auto sent = ::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

thread_local Connection* currentConnection = nullptr;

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

bool ConnectionStream::is_readable() const {
    return !m_connection.pending().empty() || waitFor(m_connection.socket, POLLIN, kIoTimeoutMs);
}

bool ConnectionStream::is_writable() const { return waitFor(m_connection.socket, POLLOUT, kIoTimeoutMs); }

ssize_t ConnectionStream::read(char* data, std::size_t size) {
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

ssize_t ConnectionStream::write(const char* data, std::size_t size) {
    for (;;) {
        if (!is_writable()) return -1;
        const auto sent = ::send(m_connection.socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return sent;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    socketAddress(m_connection.socket, ::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    socketAddress(m_connection.socket, ::getsockname, ip, port);
}

socket_t ConnectionStream::socket() const { return m_connection.socket; }

ssize_t ConnectionStream::receive(char* data, std::size_t size) {
    for (;;) {
        const auto received = ::recv(m_connection.socket, data, size, MSG_DONTWAIT);
        if (received >= 0) return received;
        if (errno != EINTR) return -1;
    }
}

std::string peerAddress(int socket) {
    std::string ip;
    int port = 0;
    socketAddress(socket, ::getpeername, ip, port);
    return ip;
}

struct ConnectionGate::State {
public:
    State(const ServeLimits& limits, ServeRequest serveRequest)
        : m_limits(limits), m_serveRequest(std::move(serveRequest)) {}
    ~State() { stop(); }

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

ConnectionGate::ConnectionGate(const ServeLimits& limits, ServeRequest serveRequest)
    : m_state(std::make_unique<State>(limits, std::move(serveRequest))) {}
ConnectionGate::~ConnectionGate() = default;
void ConnectionGate::start() { m_state->start(); }
void ConnectionGate::stop() { m_state->stop(); }
void ConnectionGate::endBusyConnections() { m_state->endBusyConnections(); }
void ConnectionGate::accepted(int socket) { m_state->accepted(socket); }

} // namespace korrin::host
