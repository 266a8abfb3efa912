#include "providers/provider_requests.h"

#include "core/error.h"

namespace korrin::providers {

std::string serviceUrl(const std::optional<std::string>& baseUrl, std::string_view publicHost, std::string_view path) {
    std::string_view base = baseUrl && !baseUrl->empty() ? std::string_view(*baseUrl) : publicHost;
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + std::string(path);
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

std::string apiErrorText(std::string_view service, int status, const std::string& body) {
    return std::string(service) + " API error " + std::to_string(status) + ": " + body;
}

ChunkStream streamChat(asio::any_io_executor executor, HttpRequest request, StreamService service,
                       std::string noBodyText, CancelSignal signal) {
    return ChunkStream(executor, [executor, request = std::move(request), service, noBodyText = std::move(noBodyText),
                                  signal](ChunkSink sink) -> asio::awaitable<void> {
        // One signal for the request: the caller's, or a consumer that stops reading early.
        CancelSource stop;
        auto forwarded = signal.onAbort([stop]() mutable { stop.abort(); });
        sink.onStop([stop]() mutable { stop.abort(); });

        HttpResponse response = co_await httpFetch(executor, request, stop.signal());
        if (!response.ok()) {
            const std::string body = co_await response.text();
            throw Error(apiErrorText(streamServiceName(service), response.status(), body));
        }
        if (!response.hasBody()) throw Error(noBodyText);

        StreamLineReader reader(service);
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
    });
}

asio::awaitable<Json> requestJson(asio::any_io_executor executor, HttpRequest request, std::string service,
                                  CancelSignal signal) {
    HttpResponse response = co_await httpFetch(executor, std::move(request), signal);
    const std::string body = co_await response.text();
    if (!response.ok()) throw Error(apiErrorText(service, response.status(), body));
    co_return parseJson(body);
}

} // namespace korrin::providers
