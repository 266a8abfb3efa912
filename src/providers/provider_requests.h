#pragma once
// The request steps every provider shares: the streaming procedure of `chat` (status check, body
// check, stream line reader, quiet end on cancellation) and the one-shot JSON request of `invoke`.
// Internal to the providers folder.

#include "core/chunk_stream.h"
#include "core/json.h"
#include "providers/http_client.h"
#include "providers/stream_line_reader.h"

#include <optional>
#include <string>
#include <string_view>

namespace korrin::providers {

// The public host of a service, or the configured address, joined with the path.
std::string serviceUrl(const std::optional<std::string>& baseUrl, std::string_view publicHost, std::string_view path);

// The member of an object, or null when the value is no object or lacks it.
const Json* findMember(const Json& value, const std::string& key);
// The member when it holds a text.
std::optional<std::string> textMember(const Json& value, const std::string& key);

// "{service} API error {status}: {body}".
std::string apiErrorText(std::string_view service, int status, const std::string& body);

// Sends the request when the consumer starts to read and hands on the text increments of the
// reply in the service's stream form. `noBodyText` is the failure for a reply without a body.
ChunkStream streamChat(asio::any_io_executor executor, HttpRequest request, StreamService service,
                       std::string noBodyText, CancelSignal signal);

// Sends one request and gives its body parsed as JSON; fails with the service's error text on a
// non-success status and with the parser's reason when the body is not JSON.
asio::awaitable<Json> requestJson(asio::any_io_executor executor, HttpRequest request, std::string service,
                                  CancelSignal signal);

} // namespace korrin::providers
