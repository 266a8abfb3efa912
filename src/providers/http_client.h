#pragma once
// The HTTP client of the model providers: libcurl's multi interface driven by the engine's
// io_context, so a request never blocks the engine thread and every piece of a response body
// reaches the reader as soon as it is read.
//
// It behaves like the platform fetch the providers are written against: httpFetch completes when
// the response headers have arrived (or fails with the client's error text); a cancellation signal
// set before that fails it with AbortError, and set later makes the body reader fail with
// AbortError. TLS is verified against the system's CA store, the standard proxy variables are
// honoured, and redirects are not followed (a redirect would carry the API key header to another
// host). There is no total time limit unless the request sets one, but a connection on which no
// byte moves for `stallTimeout` fails as a network error.
//
// All of it runs on the one thread that runs the io_context; no other thread may touch a request.

#include "core/cancel.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korrin::providers {

struct HttpRequest {
    std::string method = "POST"; // "POST" sends `body`; other methods send none
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Limit for the whole request; zero means none (streamed replies may take minutes).
    std::chrono::milliseconds timeout{0};
    // A connection on which no byte arrives for this long fails with the client's error text.
    std::chrono::seconds stallTimeout{300};
};

namespace detail {
class HttpTransfer;
}

// A response whose headers have arrived; its body is read piece by piece. Destroying it (or
// release()) releases the body reader and stops the transfer.
class HttpResponse {
public:
    explicit HttpResponse(std::shared_ptr<detail::HttpTransfer> transfer);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    int status() const;
    bool ok() const { return status() >= 200 && status() <= 299; }
    // False for the statuses that carry no body (101, 103, 204, 205, 304), as fetch has it.
    bool hasBody() const;
    // The value of a response header (case-insensitive name), the last one when repeated.
    std::optional<std::string> header(std::string_view name) const;

    // The next piece of the body as it was read, or none at its end. Throws AbortError once the
    // request's signal is set, and Error with the client's text when the connection fails.
    asio::awaitable<std::optional<std::string>> read();
    // The rest of the body decoded as UTF-8 text (invalid bytes replaced, a leading byte-order
    // mark dropped), like fetch's text().
    asio::awaitable<std::string> text();

    // Stops the transfer and releases the body reader; later reads give none.
    void release();

private:
    std::shared_ptr<detail::HttpTransfer> m_transfer;
};

// Sends the request on the executor's io_context and completes when the response headers have
// arrived. Throws AbortError when the signal is (or becomes) set before that, and Error with the
// client's error text for a network failure ("Could not resolve host: …", "Failed to connect …").
// A header value with a line break fails before anything is sent.
asio::awaitable<HttpResponse> httpFetch(asio::any_io_executor executor, HttpRequest request, CancelSignal signal = {});

} // namespace korrin::providers
