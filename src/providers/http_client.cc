/*
 * Runs HTTP requests through curl's multi interface inside an asio io_context, so a coroutine
 * waits for the network without blocking its thread. httpFetch sets up a transfer, hands it to the
 * service of the context and returns once the headers are in; the response's read() then takes the
 * body piece by piece. Ready sockets and timer expiries from asio drive curl, whose callbacks fill
 * the transfer and wake the waiting coroutine. Transfers and service share their state without a
 * lock, so their handlers, reads and aborts must not run at the same time on several threads.
 */
#include "providers/http_client.h"

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"

#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <poll.h>

#include <map>
#include <mutex>
#include <set>

namespace korrin::providers {
namespace detail {
namespace {

// Above this many unread bytes the transfer pauses until the reader catches up, so a slow
// consumer does not make the client hold a whole reply in memory.
constexpr std::size_t kPauseAbove = 4 * 1024 * 1024;

// curl's global set-up must come before its other calls and is done once; a second thread arriving
// meanwhile waits in call_once until it is complete.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isHttpWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// fetch normalises a header value by stripping HTTP white space at both ends and refuses one that
// still holds a line break or NUL; the name alone goes into the message, never the value (a key).
std::string headerLine(const std::string& name, const std::string& rawValue) {
    std::string_view value = rawValue;
    while (!value.empty() && isHttpWhiteSpace(value.front())) value.remove_prefix(1);
    while (!value.empty() && isHttpWhiteSpace(value.back())) value.remove_suffix(1);
    // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
    // White space at the ends is gone by now, so only a break inside the value is refused.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw Error("Ungültiger Wert für den HTTP-Header \"" + name + "\": er enthält einen Zeilenumbruch");
    // curl sends "Name;" as a header with an empty value ("Name:" would remove the header).
    if (value.empty()) return name + ";";
    return name + ": " + std::string(value);
}

// Changes A to Z only, whatever the locale, and leaves other bytes alone.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

class CurlMultiService;

// One request: its curl handle, the bytes read but not yet taken, and its state. Shared between
// the response (the reader) and the weak callbacks of cancellation and early stops.
class HttpTransfer : public std::enable_shared_from_this<HttpTransfer> {
public:
    explicit HttpTransfer(asio::any_io_executor executor) : wake(executor) {}
    ~HttpTransfer();
    // Not copyable: curl holds the address of this object and of its error buffer.
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    void setUp(HttpRequest& request);
    void finish(CURLcode code);
    void abort();
    void release();
    void resumeIfPaused();
    std::string errorText() const;
    asio::awaitable<void> waitForChange();
    // Cancelling ends a wait in progress but leaves no trace if nobody waits, so state must be
    // changed before the call and checked before waiting.
    void notify() { wake.cancel(); }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);

    CURL* easy = nullptr;
    // curl keeps the pointer instead of copying the list, so it is freed only after the handle.
    curl_slist* headerList = nullptr;
    std::string requestBody;
    std::string method;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CurlMultiService* service = nullptr; // set while the handle is in the multi handle
    // Works as a condition variable for one waiter: a second waitForChange would set the expiry
    // anew and so cancel the first wait.
    asio::steady_timer wake;
    CancelRegistration abortRegistration;

    long status = 0;
    std::vector<std::pair<std::string, std::string>> responseHeaders;
    bool headersDone = false;
    bool finished = false;
    // An aborted transfer makes read() throw, a released one makes it report the end.
    bool aborted = false;
    bool released = false;
    bool paused = false;
    CURLcode result = CURLE_OK;
    // Body bytes received but not yet taken; read() empties it as a whole.
    std::string pending;
};

// The curl multi handle of one io_context, created at the first request on it. It watches curl's
// sockets with asio descriptors and curl's timer with an asio timer.
class CurlMultiService : public asio::execution_context::service {
public:
    using key_type = CurlMultiService;
    // The key under which asio finds this service in a context.
    static asio::execution_context::id id;

    explicit CurlMultiService(asio::execution_context& context);
    ~CurlMultiService() override;

    static CurlMultiService& of(const asio::any_io_executor& executor);

    void add(HttpTransfer& transfer);
    void remove(HttpTransfer& transfer);
    // Lets curl act on a paused transfer that the reader has caught up with.
    void kick() { scheduleTimeout(0); }

private:
    // Shared between the map and the handlers under way, so a late handler still finds a valid
    // object and sees from `active` that its socket is gone.
    struct SocketWatch {
        SocketWatch(asio::io_context& io, curl_socket_t socket) : descriptor(io), fd(socket) {
            asio::error_code ignored;
            descriptor.assign(socket, ignored);
            assigned = !ignored;
        }
        asio::posix::stream_descriptor descriptor;
        curl_socket_t fd;
        int wanted = 0; // CURL_POLL_IN / OUT / INOUT
        bool assigned = false;
        bool active = true;
        // Keeps each direction to one outstanding wait, however often curl repeats its wish.
        bool waiting[2] = {false, false}; // in, out
    };

    void shutdown() override;
    void arm(const std::shared_ptr<SocketWatch>& watch, int direction);
    void act(curl_socket_t socket, int events);
    void collectFinished();
    void scheduleTimeout(long milliseconds);
    void forget(curl_socket_t socket);

    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* user, void* socketData);
    static int onTimer(CURLM* multi, long milliseconds, void* user);

    asio::io_context& m_io;
    CURLM* m_multi = nullptr;
    asio::steady_timer m_timer;
    // Created here so that the descriptor service exists before this one and outlives it.
    asio::posix::stream_descriptor m_descriptorServiceAnchor;
    std::map<curl_socket_t, std::shared_ptr<SocketWatch>> m_watches;
    // Not owned: a transfer must leave the set before it is destroyed, which its destructor sees
    // to through remove().
    std::set<HttpTransfer*> m_transfers;
    bool m_shutDown = false;
};

asio::execution_context::id CurlMultiService::id;

// The cast relies on of(), which accepts only the executor of an io_context.
CurlMultiService::CurlMultiService(asio::execution_context& context)
    : asio::execution_context::service(context), m_io(static_cast<asio::io_context&>(context)), m_timer(m_io),
      m_descriptorServiceAnchor(m_io) {
    initCurlOnce();
    m_multi = curl_multi_init();
    // From here on curl reports which sockets to watch and when it wants to be called again; both
    // callbacks get this object as `user`.
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlMultiService::onSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlMultiService::onTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
}

CurlMultiService::~CurlMultiService() {
    if (!m_shutDown) shutdown();
}

// The executor has to hold the io_context's own type: a strand around it, for example, gives no
// target and throws. The service is created when a context is first asked for it.
CurlMultiService& CurlMultiService::of(const asio::any_io_executor& executor) {
    const auto* target = executor.target<asio::io_context::executor_type>();
    if (!target) throw Error("The HTTP client needs the executor of an asio::io_context");
    return asio::use_service<CurlMultiService>(target->context());
}

void CurlMultiService::shutdown() {
    if (m_shutDown) return;
    // Set first, because curl may call onSocket and onTimer while handles are removed; both return
    // early once this is true.
    m_shutDown = true;
    // Requests still alive (in coroutine frames the io_context destroys later) are detached
    // here; they only clean up their own handles afterwards.
    for (auto* transfer : m_transfers) {
        curl_multi_remove_handle(m_multi, transfer->easy);
        transfer->service = nullptr;
    }
    m_transfers.clear();
    // The descriptors let go of their sockets before curl_multi_cleanup closes them; otherwise
    // asio would close them too.
    for (auto& [socket, watch] : m_watches) {
        watch->active = false;
        watch->descriptor.release();
    }
    m_watches.clear();
    m_timer.cancel();
    curl_multi_cleanup(m_multi);
    m_multi = nullptr;
}

void CurlMultiService::add(HttpTransfer& transfer) {
    if (m_shutDown) throw Error("The HTTP client is shutting down");
    // Adding makes curl ask for a timeout through onTimer, and its expiry starts the transfer. If
    // curl refuses the handle, `service` stays null and the transfer's destructor does not come
    // back here.
    CURLMcode code = curl_multi_add_handle(m_multi, transfer.easy);
    if (code != CURLM_OK) throw Error(curl_multi_strerror(code));
    transfer.service = this;
    m_transfers.insert(&transfer);
}

// Can be called again without effect, since the first call clears `service`. Completion, abort,
// release and the destructor may all come through here for one transfer.
void CurlMultiService::remove(HttpTransfer& transfer) {
    if (transfer.service != this) return;
    transfer.service = nullptr;
    m_transfers.erase(&transfer);
    if (!m_shutDown) curl_multi_remove_handle(m_multi, transfer.easy);
}

int CurlMultiService::onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* self = static_cast<CurlMultiService*>(user);
    if (self->m_shutDown) return 0;
    if (what == CURL_POLL_REMOVE) {
        self->forget(socket);
        return 0;
    }
    // Creates an empty slot for a new socket, which must then be filled or erased.
    auto& watch = self->m_watches[socket];
    if (!watch) watch = std::make_shared<SocketWatch>(self->m_io, socket);
    if (!watch->assigned) {
        // A socket the loop cannot watch fails its transfers instead of being polled in a spin.
        self->m_watches.erase(socket);
        return -1;
    }
    // Replaces the earlier wish as a whole. A wait for a direction no longer wanted may still end,
    // but its handler then does nothing.
    watch->wanted = what;
    self->arm(watch, 0);
    self->arm(watch, 1);
    return 0;
}

void CurlMultiService::forget(curl_socket_t socket) {
    auto it = m_watches.find(socket);
    if (it == m_watches.end()) return;
    // Holds the watch beyond the erase. The system may give the same number to a new socket, which
    // then gets a watch of its own, while old handlers see this one inactive.
    auto watch = it->second;
    m_watches.erase(it);
    watch->active = false;
    // curl owns the socket and closes it itself: hand it back instead of closing it.
    watch->descriptor.release();
}

// Waits until the socket is ready in one direction (0: read, 1: write), then lets curl act. asio
// reports readiness by edges; curl does not always read a socket empty, so a socket that is ready
// already is acted on at once instead of waiting for an edge that may never come.
void CurlMultiService::arm(const std::shared_ptr<SocketWatch>& watch, int direction) {
    const int flag = direction == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
    // The flags are bits: CURL_POLL_INOUT passes for both directions, CURL_POLL_IN for reading
    // only. onSocket can therefore call this for both without looking.
    if (!watch->active || !(watch->wanted & flag) || watch->waiting[direction]) return;
    watch->waiting[direction] = true;
    const int select = direction == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    auto onReady = [this, watch, direction, flag, select](asio::error_code error) {
        // Cleared before curl acts, so that an onSocket call during the action can arm this
        // direction again.
        watch->waiting[direction] = false;
        if (error || !watch->active || m_shutDown || !(watch->wanted & flag)) return;
        act(watch->fd, select);
        // The action may have dropped the socket, changed what is wanted or armed this direction
        // already; arm checks all three.
        arm(watch, direction);
    };
    pollfd probe{watch->fd, static_cast<short>(direction == 0 ? POLLIN : POLLOUT), 0};
    // The timeout 0 makes this a look without waiting. An error or hang-up counts as ready too, so
    // curl gets to discover it.
    if (::poll(&probe, 1, 0) > 0) {
        // Posted, not called: arm can be running inside onSocket, and curl must not be entered
        // again from its own callback.
        asio::post(m_io, [onReady] { onReady({}); });
        return;
    }
    watch->descriptor.async_wait(direction == 0 ? asio::posix::stream_descriptor::wait_read
                                                : asio::posix::stream_descriptor::wait_write,
                                 onReady);
}

// Sockets and timer both lead here. Any action may complete transfers, so the finished ones are
// collected right after it.
void CurlMultiService::act(curl_socket_t socket, int events) {
    if (m_shutDown) return;
    int running = 0;
    curl_multi_socket_action(m_multi, socket, events, &running);
    collectFinished();
}

void CurlMultiService::collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        // Copied before remove(), because curl's message is no longer valid once the handle has
        // left the multi handle.
        CURLcode code = message->data.result;
        HttpTransfer* transfer = nullptr;
        // The pointer that setUp stored with CURLOPT_PRIVATE leads from the handle back to its
        // transfer.
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
        if (!transfer) continue;
        remove(*transfer);
        transfer->finish(code);
    }
}

void CurlMultiService::scheduleTimeout(long milliseconds) {
    // A new expiry cancels the wait before it, whose handler then sees an error and returns; only
    // the latest timeout counts. Even with 0 the handler runs later, never inside this call, so
    // curl's callbacks may use it.
    m_timer.expires_after(std::chrono::milliseconds(milliseconds));
    m_timer.async_wait([this](asio::error_code error) {
        if (error || m_shutDown) return;
        act(CURL_SOCKET_TIMEOUT, 0);
    });
}

int CurlMultiService::onTimer(CURLM*, long milliseconds, void* user) {
    auto* self = static_cast<CurlMultiService*>(user);
    if (self->m_shutDown) return 0;
    self->m_timer.cancel();
    // A negative value is curl's way of asking for no timer, so the cancel alone is enough.
    if (milliseconds >= 0) self->scheduleTimeout(milliseconds);
    return 0;
}

HttpTransfer::~HttpTransfer() {
    // The order matters: the handle leaves the multi handle first, is then cleaned up, and the
    // header list it points to goes last.
    if (service) service->remove(*this);
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
}

void HttpTransfer::setUp(HttpRequest& request) {
    initCurlOnce();
    easy = curl_easy_init();
    if (!easy) throw Error("The HTTP client could not start a request");
    // headerLine may throw halfway through; what has been built already sits in members, so the
    // destructor frees it.
    for (const auto& [name, value] : request.headers) headerList = curl_slist_append(headerList, headerLine(name, value).c_str());
    // No "Expect: 100-continue" round trip before the body.
    headerList = curl_slist_append(headerList, "Expect:");
    requestBody = std::move(request.body);
    method = request.method;

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // An address with another scheme, such as "file:", is refused by curl.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Korrin");
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // Ends a transfer that stays below one byte per second for the stall time. A long stream may
    // go on as long as bytes arrive, unless the total limit below is set; 0 there means none.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallTimeout.count()));
    if (request.timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.method == "POST") {
        // curl does not copy the body, so it has to stay unchanged in requestBody. With the size
        // given, a NUL inside does not cut it short.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, requestBody.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
    } else if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

// curl passes one header line per call; a return value other than its length would fail the
// transfer.
std::size_t HttpTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<HttpTransfer*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
        // An interim response (100 Continue, 103 Early Hints) is followed by the real one.
        if (code < 100 || code >= 200) {
            self->status = code;
            self->headersDone = true;
            self->notify();
        }
    } else if (line.starts_with("HTTP/")) {
        // A status line opens a new block, so the fields of an interim response do not mix with
        // those of the real one.
        self->responseHeaders.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && isHttpWhiteSpace(value.front())) value.remove_prefix(1);
        while (!value.empty() && isHttpWhiteSpace(value.back())) value.remove_suffix(1);
        // "Content-Type: text/plain" is stored as "content-type" and "text/plain"; header() relies
        // on the lower case.
        self->responseHeaders.emplace_back(lowerAscii(line.substr(0, colon)), std::string(value));
    }
    return bytes;
}

std::size_t HttpTransfer::onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<HttpTransfer*>(user);
    const std::size_t bytes = size * count;
    if (self->released || self->aborted) return 0; // makes curl end the transfer
    // Checked before appending, so the buffer can pass the limit by one piece. curl keeps the
    // refused piece and delivers it again after the resume.
    if (self->pending.size() >= kPauseAbove) {
        self->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!self->headersDone) {
        long code = 0;
        curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
        self->status = code;
        self->headersDone = true;
    }
    self->pending.append(data, bytes);
    self->notify();
    return bytes;
}

// Leaves `pending` alone: read() hands out the remaining bytes before it reports the end or the
// error.
void HttpTransfer::finish(CURLcode code) {
    finished = true;
    result = code;
    notify();
}

// Also works after the transfer has finished: unread bytes are dropped and the next read() throws.
void HttpTransfer::abort() {
    if (aborted) return;
    aborted = true;
    if (service) service->remove(*this);
    pending.clear();
    notify();
}

void HttpTransfer::release() {
    if (released) return;
    released = true;
    if (service) service->remove(*this);
    pending.clear();
    notify();
}

void HttpTransfer::resumeIfPaused() {
    if (!paused || !service) return;
    // Cleared before curl resumes, because onBody may pause the transfer again during that very
    // call.
    paused = false;
    // curl may hand over the data it held back right here, through onBody.
    curl_easy_pause(easy, CURLPAUSE_CONT);
    service->kick();
}

std::string HttpTransfer::errorText() const {
    // The buffer holds the details of this failure, if curl wrote any; the general text of the
    // code is the fallback.
    if (errorBuffer[0] != '\0') return std::string(errorBuffer);
    return curl_easy_strerror(result);
}

asio::awaitable<void> HttpTransfer::waitForChange() {
    // This expiry is never reached, so only notify() or another change of the timer ends the wait.
    // as_tuple returns the cancellation as a value instead of throwing it. Callers loop and check
    // the state again.
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

} // namespace detail

HttpResponse::HttpResponse(std::shared_ptr<detail::HttpTransfer> transfer) : m_transfer(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
    // Without this check, assigning a response to itself would release its own transfer.
    if (this != &other) {
        release();
        m_transfer = std::move(other.m_transfer);
    }
    return *this;
}

// Dropping a response early stops its transfer. One that was moved from holds no transfer, which
// release() allows for; status(), header() and read() do not.
HttpResponse::~HttpResponse() { release(); }

int HttpResponse::status() const { return static_cast<int>(m_transfer->status); }

bool HttpResponse::hasBody() const {
    const int code = status();
    // Statuses that the fetch standard defines as having no body.
    return code != 101 && code != 103 && code != 204 && code != 205 && code != 304;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string wanted = detail::lowerAscii(name);
    std::optional<std::string> found;
    for (const auto& [key, value] : m_transfer->responseHeaders)
        if (key == wanted) found = value;
    return found;
}

asio::awaitable<std::optional<std::string>> HttpResponse::read() {
    // Keeps the transfer alive while this coroutine is suspended, even if the response is moved or
    // destroyed meanwhile.
    auto transfer = m_transfer;
    for (;;) {
        if (transfer->aborted) throw Error::abort();
        if (transfer->released) co_return std::nullopt;
        // Comes before the check of `finished`, so bytes that arrived ahead of the end or of a
        // failure are still delivered.
        if (!transfer->pending.empty()) {
            std::string piece;
            // Taken out before resuming, since curl may refill `pending` during the resume.
            piece.swap(transfer->pending);
            transfer->resumeIfPaused();
            co_return piece;
        }
        if (transfer->finished) {
            if (transfer->result != CURLE_OK) throw Error(transfer->errorText());
            co_return std::nullopt;
        }
        co_await transfer->waitForChange();
    }
}

asio::awaitable<std::string> HttpResponse::text() {
    std::string bytes;
    while (auto piece = co_await read()) bytes += *piece;
    std::string_view view = bytes;
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    // Cleaned as a whole and not per piece, because a character's bytes may be split between two
    // pieces.
    co_return sanitizeUtf8(view);
}

void HttpResponse::release() {
    if (m_transfer) m_transfer->release();
}

asio::awaitable<HttpResponse> httpFetch(asio::any_io_executor executor, HttpRequest request, CancelSignal signal) {
    // A signal that is already set stops the request before anything is created.
    signal.throwIfAborted();
    auto& service = detail::CurlMultiService::of(executor);
    auto transfer = std::make_shared<detail::HttpTransfer>(executor);
    transfer->setUp(request);
    service.add(*transfer);
    // The callback holds a weak pointer, so a long-lived signal does not keep a transfer alive.
    std::weak_ptr<detail::HttpTransfer> weak = transfer;
    transfer->abortRegistration = signal.onAbort([weak] {
        if (auto alive = weak.lock()) alive->abort();
    });
    for (;;) {
        if (transfer->aborted) throw Error::abort();
        // Checked before `finished`: once headers are in, a later failure surfaces in read(). A
        // transfer that ends without them, such as a refused connection, throws here.
        if (transfer->headersDone) co_return HttpResponse(transfer);
        if (transfer->finished) {
            if (transfer->result != CURLE_OK) throw Error(transfer->errorText());
            co_return HttpResponse(transfer);
        }
        co_await transfer->waitForChange();
    }
}

} // namespace korrin::providers
