#include "host/serve_server.h"

#include "core/error.h"
#include "core/id.h"
#include "core/log.h"
#include "host/bridge.h"
#include "host/embedded_assets.h"
#include "host/event_hub.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <sys/socket.h>

namespace korrin::host {
namespace {

constexpr const char* kTokenHeader = "X-Korrin-Token";
// How long an idle event stream waits before it sends a comment line, so a dead connection is
// noticed and proxies keep the stream open.
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
// Event streams and requests each hold a thread while they run; a few pages with their event
// streams must not starve the requests.
constexpr std::size_t kServerThreads = 24;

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
};

} // namespace

struct ServeServer::Impl {
    Impl(Bridge& bridge, EventHub& events) : bridge(bridge), events(events), token(makeToken()) {}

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

    void servePage(const httplib::Request& request, httplib::Response& response) {
        const auto* asset = findAsset(request.path);
        if (!asset) {
            response.status = 404;
            response.set_content("Not found", "text/plain; charset=utf-8");
            return;
        }
        response.set_header("Content-Security-Policy", kContentSecurityPolicy);
        response.set_header("X-Content-Type-Options", "nosniff");
        // The page's address carries the token; no request from the page may pass it on.
        response.set_header("Referrer-Policy", "no-referrer");
        response.set_header("Cache-Control", "no-store");
        if (request.has_param("token"))
            response.set_header("Set-Cookie", cookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        response.set_content(decompressAsset(*asset), asset->contentType);
    }

    void invoke(const httplib::Request& request, httplib::Response& response) {
        std::promise<std::string> answer;
        auto future = answer.get_future();
        bridge.handle(request.body, [&answer](std::string text) { answer.set_value(std::move(text)); });
        response.set_header("Cache-Control", "no-store");
        response.set_content(future.get(), "application/json; charset=utf-8");
    }

    void streamEvents(httplib::Response& response) {
        auto client = std::make_shared<EventClient>();
        {
            std::lock_guard lock(clientsMutex);
            if (stopping) {
                response.status = 503;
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
                std::deque<std::string> batch;
                {
                    std::unique_lock lock(client->mutex);
                    client->wake.wait_for(lock, kKeepAliveInterval,
                                          [&] { return client->closed || !client->messages.empty(); });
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

    Bridge& bridge;
    EventHub& events;
    std::string token;
    int port = 0;
    httplib::Server server;
    std::uint64_t subscription = 0;
    std::mutex clientsMutex;
    std::set<std::shared_ptr<EventClient>> clients;
    bool stopping = false;
};

ServeServer::ServeServer(Bridge& bridge, EventHub& events) : m_impl(std::make_unique<Impl>(bridge, events)) {
    auto& impl = *m_impl;
    impl.server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // The library's default also sets SO_REUSEPORT, which would let a second server (or another
    // program of this user) listen on the same port and take some of the page's requests.
    impl.server.set_socket_options([](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    impl.server.set_pre_routing_handler([&impl](const httplib::Request& request, httplib::Response& response) {
        auto reason = impl.refusal(request);
        if (reason.empty()) return httplib::Server::HandlerResponse::Unhandled;
        log::warning("Serve", "refused " + request.method + " " + request.path + ": " + reason);
        response.status = 403;
        response.set_content("Forbidden: " + reason + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    impl.server.Post("/api/invoke",
                     [&impl](const httplib::Request& request, httplib::Response& response) { impl.invoke(request, response); });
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
}

int ServeServer::bind(int port) {
    if (port == 0) {
        m_impl->port = m_impl->server.bind_to_any_port("127.0.0.1");
        if (m_impl->port < 0) throw Error("serve: no free port on 127.0.0.1");
    } else {
        if (!m_impl->server.bind_to_port("127.0.0.1", port))
            throw Error("serve: cannot listen on 127.0.0.1:" + std::to_string(port) + " (is the port in use?)");
        m_impl->port = port;
    }
    return m_impl->port;
}

void ServeServer::run() { m_impl->server.listen_after_bind(); }

void ServeServer::stop() {
    m_impl->closeClients();
    m_impl->server.stop();
}

int ServeServer::port() const { return m_impl->port; }
const std::string& ServeServer::token() const { return m_impl->token; }

std::string ServeServer::address() const {
    return "http://127.0.0.1:" + std::to_string(m_impl->port) + "/?token=" + m_impl->token;
}

} // namespace korrin::host
