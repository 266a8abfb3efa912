#pragma once
// Turns the body of a streamed reply into the text increments of its service, piece by piece as
// the body arrives: streaming UTF-8 decoding (a character split between pieces is joined, invalid
// bytes become U+FFFD), lines split at line feeds and trimmed, then either server-sent "data:"
// payloads (Claude, OpenAI, OpenRouter, Gemini) or one JSON object per line (Ollama), each parsed
// by itself. Unparsable lines are skipped, "[DONE]" is skipped without ending anything, a last line
// without a line feed is never parsed, and Ollama's `done` record ends the stream at once. An error
// event or error object inside the stream ends it too, with the service's account of the error
// kept for the caller to fail the request with. Given a RequestUsage, it also takes the token
// counts from the events that carry them (see UsageCounts), and looks at no other event for them.
//
// A plain class that knows nothing of sockets: it accepts byte slices of any size and gives the
// same increments however the body is cut.

#include "core/text.h"
#include "providers/usage_counts.h"
#include "settings/services.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::providers {

// The services whose stream forms differ: where the text of a payload is, and whether the body
// is an event stream or JSON lines.
enum class StreamService { Claude, OpenAI, OpenRouter, Gemini, Ollama };

// "Claude", "OpenAI", "OpenRouter", "Gemini" or "Ollama".
std::string_view streamServiceName(StreamService service);

class StreamLineReader {
public:
    // `usage`, when given, receives the counts as their events arrive; it must outlive the reader.
    explicit StreamLineReader(StreamService service, RequestUsage* usage = nullptr);

    // Reads the next piece of the body and appends the text increments of the lines it completes
    // to `texts` (an increment may be empty). Returns false once the stream has ended (Ollama's
    // `done` record, or an error event); every later call does nothing and returns false too.
    bool feed(std::string_view bytes, std::vector<std::string>& texts);

    bool ended() const { return m_ended; }
    // After an error event ended the stream: "{type}: {message}" from the service's own fields,
    // or as much of it as the service gave. The increments before it have been handed out.
    const std::optional<std::string>& error() const { return m_error; }

private:
    void handleLine(std::string_view line, std::vector<std::string>& texts);
    void handlePayload(std::string_view payload, std::vector<std::string>& texts);
    void readUsage(const nlohmann::json& payload);

    StreamService m_service;
    // Event stream or JSON lines, from the service's row of the table of services.
    settings::StreamForm m_form;
    Utf8Decoder m_decoder;
    std::string m_buffer;
    std::size_t m_scanned = 0;
    bool m_ended = false;
    std::optional<std::string> m_error;
    UsageCounts m_usage;
};

} // namespace korrin::providers
