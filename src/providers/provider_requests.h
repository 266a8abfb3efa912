#pragma once
// The request steps every provider shares: the streaming procedure of `chat` (status check, body
// check, stream line reader, quiet end on cancellation) and the one-shot JSON request of `invoke`.
// Internal to the providers folder.

#include "core/chunk_stream.h"
#include "core/json.h"
#include "providers/http_client.h"
#include "providers/chat_provider.h"
#include "providers/key_mask.h"
#include "providers/provider_setup.h"
#include "providers/stream_line_reader.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::providers {

// The public host of a service, or the configured address, joined with the path. An address that
// already ends with the path's leading part ("http://host/v1" for "/v1/chat/completions") or with a
// slash reaches the same endpoint as the bare host.
std::string serviceUrl(const std::optional<std::string>& baseUrl, std::string_view publicHost, std::string_view path);

// The member of an object, or null when the value is no object or lacks it.
const Json* findMember(const Json& value, const std::string& key);
// The member when it holds a text.
std::optional<std::string> textMember(const Json& value, const std::string& key);

// How much of a service's own words a failure quotes: the message shows the first
// kQuotedUnits UTF-16 units and "…"; a longer quote goes into the log once, up to kLoggedBytes.
// Only that much of an error body is read at all.
inline constexpr std::size_t kQuotedUnits = 500;
inline constexpr std::size_t kLoggedBytes = 64 * 1024;

// "{head}: {quoted}" with the request's keys masked and the quote cut to kQuotedUnits units; a cut
// quote is logged once ("{what}" names it), as much of it as there is up to kLoggedBytes.
// `complete` says whether `quoted` is all the service sent.
std::string failureText(std::string_view head, std::string quoted, bool complete, std::string_view what,
                        const KeyMask& keys);

// "{service} API error {status}: {body}", the body cut and masked as above.
asio::awaitable<std::string> apiErrorText(std::string_view service, HttpResponse& response, const KeyMask& keys);

// Sends the request when the consumer starts to read and hands on the text increments of the
// reply in the service's stream form. `noBodyText` is the failure for a reply without a body; an
// error event in the stream fails it with "{service} API error: {type}: {message}" after the
// increments before it. `apiKey` is the configured key, masked in every failure. `usage`, when
// set, receives the token counts the stream reports, as they arrive.
ChunkStream streamChat(asio::any_io_executor executor, HttpRequest request, StreamService service,
                       std::string noBodyText, CancelSignal signal, std::string_view apiKey,
                       std::shared_ptr<RequestUsage> usage);

// Sends one request and gives its body parsed as JSON; fails with the service's error text on a
// non-success status and with the parser's reason when the body is not JSON.
asio::awaitable<Json> requestJson(asio::any_io_executor executor, HttpRequest request, std::string service,
                                  CancelSignal signal, std::string_view apiKey);

} // namespace korrin::providers
