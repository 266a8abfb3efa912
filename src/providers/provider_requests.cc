#include "providers/provider_requests.h"

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"

#include <algorithm>

namespace korrin::providers {

std::string serviceUrl(const std::optional<std::string>& baseUrl, std::string_view publicHost, std::string_view path) {
    std::string_view base = baseUrl && !baseUrl->empty() ? std::string_view(*baseUrl) : publicHost;
    while (base.ends_with('/')) base.remove_suffix(1);
    // Servers document their address with the version in it ("…/v1", OpenRouter's "…/api/v1"),
    // and users copy it so: the part of the path the address already ends with is not repeated.
    const auto scheme = base.find("://");
    const auto pathStart = base.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    const std::string_view basePath = pathStart == std::string_view::npos ? std::string_view() : base.substr(pathStart);
    for (auto end = path.size(); end != std::string_view::npos && end > 0; end = path.rfind('/', end - 1)) {
        const std::string_view leading = path.substr(0, end);
        if (leading.size() > 1 && basePath.ends_with(leading)) {
            base.remove_suffix(leading.size());
            break;
        }
    }
    return std::string(base) + std::string(path);
}

std::string ollamaAddress(std::string_view host, std::string_view port) {
    std::string name = trim(host);
    while (name.ends_with('/')) name.pop_back();
    // A host typed as an address ("http://gpu-box", "https://ollama.example") keeps its scheme.
    std::string scheme = "http://";
    for (std::string_view prefix : {"http://", "https://"})
        if (toLowerCase(std::string_view(name).substr(0, prefix.size())) == prefix) {
            scheme = prefix;
            name.erase(0, prefix.size());
        }
    // An IPv6 address needs brackets before its port; "host:port" brings its own port.
    const auto colons = std::count(name.begin(), name.end(), ':');
    if (colons > 1 && !name.starts_with('[')) return scheme + "[" + name + "]:" + std::string(port);
    if (colons == 1 && !name.starts_with('[')) return scheme + name;
    return scheme + name + ":" + std::string(port);
}

const Json* findMember(const Json& value, const std::string& key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> textMember(const Json& value, const std::string& key) {
    const Json* member = findMember(value, key);
    if (!member || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

namespace {

constexpr std::string_view kTag = "Providers";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The first `limit` bytes of a body, and whether they are all of it. A body that goes on is not
// read further: a service that answers an error with megabytes of HTML costs no more than this.
struct BodyStart {
    std::string bytes;
    bool complete = true;
};

asio::awaitable<BodyStart> readBodyStart(HttpResponse& response, std::size_t limit) {
    BodyStart start;
    while (auto piece = co_await response.read()) {
        start.bytes += *piece;
        if (start.bytes.size() > limit) {
            start.complete = false;
            start.bytes.resize(limit);
            response.release();
            break;
        }
    }
    co_return start;
}

// Valid UTF-8 of at most `limit` bytes from the start of the text, never ending inside a character.
std::string utf8Prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    return Utf8Decoder().decode(text.substr(0, limit));
}

} // namespace

std::string failureText(std::string_view head, std::string quoted, bool complete, std::string_view what,
                        const KeyMask& keys) {
    quoted = keys.apply(std::move(quoted));
    std::string text = std::string(head) + ": ";
    if (complete && utf16Length(quoted) <= kQuotedUnits) return text + quoted;
    text += utf16Prefix(quoted, kQuotedUnits) + "…";
    // The message shows only the start; the log keeps the rest, once.
    const bool whole = complete && quoted.size() <= kLoggedBytes;
    const std::string logged = utf8Prefix(quoted, kLoggedBytes);
    const std::string size = std::to_string(logged.size());
    const std::string label = whole ? ", the whole " + std::string(what) + " (" + size + " bytes): "
                                    : ", the first " + size + " bytes of the " + std::string(what) + ": ";
    // Quoted as JSON, so a body's line breaks stay on the one log line.
    log::warning(kTag, std::string(head) + label + quoteJson(logged));
    return text;
}

asio::awaitable<std::string> apiErrorText(std::string_view service, HttpResponse& response, const KeyMask& keys) {
    const std::string head = std::string(service) + " API error " + std::to_string(response.status());
    BodyStart body = co_await readBodyStart(response, kLoggedBytes);
    std::string_view bytes = body.bytes;
    if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
    std::string text;
    if (body.complete) {
        text = sanitizeUtf8(bytes);
    } else {
        // The cut may fall inside a key or a character; neither half is kept.
        text = Utf8Decoder().decode(keys.withoutKeyStartAtEnd(bytes));
    }
    co_return failureText(head, std::move(text), body.complete, "body", keys);
}

ChunkStream streamChat(asio::any_io_executor executor, HttpRequest request, StreamService service,
                       std::string noBodyText, CancelSignal signal, std::string_view apiKey,
                       std::shared_ptr<RequestUsage> usage) {
    KeyMask keys(request, apiKey);
    return ChunkStream(executor, [executor, request = std::move(request), service, noBodyText = std::move(noBodyText),
                                  signal, keys = std::move(keys),
                                  usage = std::move(usage)](ChunkSink sink) -> asio::awaitable<void> {
        // One signal for the request: the caller's, or a consumer that stops reading early.
        CancelSource stop;
        auto forwarded = signal.onAbort([stop]() mutable { stop.abort(); });
        sink.onStop([stop]() mutable { stop.abort(); });

        HttpResponse response = co_await httpFetch(executor, request, stop.signal());
        if (!response.ok()) {
            std::string failure = co_await apiErrorText(streamServiceName(service), response, keys);
            throw Error(std::move(failure));
        }
        if (!response.hasBody()) throw Error(noBodyText);

        StreamLineReader reader(service, usage.get());
        std::vector<std::string> texts;
        try {
            while (auto piece = co_await response.read()) {
                texts.clear();
                const bool more = reader.feed(*piece, texts);
                for (auto& text : texts) sink.push(std::move(text));
                if (!more || sink.stopped()) break;
            }
        } catch (const Error& error) {
            // A cancellation while the body is read ends the stream as if the body had ended.
            if (!error.isAbort()) throw;
        }
        response.release();
        // A service that breaks off a reply says so in the stream: the reply is not complete, so
        // the request fails, after the text before the error has been handed on.
        if (reader.error())
            throw Error(failureText(std::string(streamServiceName(service)) + " API error", *reader.error(), true,
                                    "error text", keys));
    });
}

asio::awaitable<Json> requestJson(asio::any_io_executor executor, HttpRequest request, std::string service,
                                  CancelSignal signal, std::string_view apiKey) {
    const KeyMask keys(request, apiKey);
    HttpResponse response = co_await httpFetch(executor, std::move(request), signal);
    if (!response.ok()) {
        std::string failure = co_await apiErrorText(service, response, keys);
        throw Error(std::move(failure));
    }
    const std::string body = co_await response.text();
    Json reply;
    try {
        reply = parseJson(body);
    } catch (const Error& error) {
        // The parser quotes the text near the fault, which may be an echoed key.
        throw Error(keys.apply(error.message()), error.name());
    }
    co_return reply;
}

} // namespace korrin::providers
