#include "host/serve_server.h"

#include "core/error.h"
#include "core/id.h"
#include "core/log.h"
#include "host/bridge.h"
#include "host/embedded_assets.h"
#include "host/event_hub.h"
#include "host/host_texts.h"
#include "host/serve_connections.h"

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
