#include "providers/stream_line_reader.h"

#include <nlohmann/json.hpp>

namespace korrin::providers {
namespace {

// Payloads are only looked into, never written back, so the faster unordered form serves.
using Payload = nlohmann::json;

// The code point that ends at `end` (exclusive) of valid UTF-8 text, with its width in bytes.
std::pair<std::uint32_t, std::size_t> lastCodePoint(std::string_view text, std::size_t end) {
    std::size_t begin = end - 1;
    while (begin > 0 && (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    std::uint32_t cp = static_cast<std::uint8_t>(text[begin]);
    const std::size_t width = end - begin;
    if (width == 2) cp &= 0x1F;
    else if (width == 3) cp &= 0x0F;
    else if (width == 4) cp &= 0x07;
    for (std::size_t i = begin + 1; i < end; ++i) cp = (cp << 6) | (static_cast<std::uint8_t>(text[i]) & 0x3F);
    return {cp, width};
}

std::pair<std::uint32_t, std::size_t> firstCodePoint(std::string_view text, std::size_t begin) {
    auto lead = static_cast<std::uint8_t>(text[begin]);
    std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (begin + width > text.size()) width = text.size() - begin;
    return lastCodePoint(text, begin + width);
}

// JavaScript's trim on decoded (valid UTF-8) text, without copying it.
std::string_view trimView(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        auto [cp, width] = firstCodePoint(text, begin);
        if (!isJsWhiteSpace(cp)) break;
        begin += width;
    }
    while (end > begin) {
        auto [cp, width] = lastCodePoint(text, end);
        if (!isJsWhiteSpace(cp)) break;
        end -= width;
    }
    return text.substr(begin, end - begin);
}

const Payload* member(const Payload* value, const char* key) {
    if (!value || !value->is_object()) return nullptr;
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
}

const Payload* first(const Payload* value) {
    if (!value || !value->is_array() || value->empty()) return nullptr;
    return &(*value)[0];
}

// The text increment of a parsed payload, when the service's text field holds a text.
const Payload* textOf(StreamService service, const Payload& payload) {
    switch (service) {
    case StreamService::Claude: {
        const Payload* type = member(&payload, "type");
        if (!type || *type != "content_block_delta") return nullptr;
        const Payload* delta = member(&payload, "delta");
        const Payload* deltaType = member(delta, "type");
        if (!deltaType || *deltaType != "text_delta") return nullptr;
        return member(delta, "text");
    }
    case StreamService::OpenAI:
    case StreamService::OpenRouter:
        return member(member(first(member(&payload, "choices")), "delta"), "content");
    case StreamService::Gemini:
        return member(first(member(member(first(member(&payload, "candidates")), "content"), "parts")), "text");
    case StreamService::Ollama:
        return member(member(&payload, "message"), "content");
    }
    return nullptr;
}

const Payload* nonEmptyText(const Payload* value, const char* key) {
    const Payload* found = member(value, key);
    return found && found->is_string() && !found->get_ref<const std::string&>().empty() ? found : nullptr;
}

std::string jsonText(const Payload& value) { return value.dump(-1, ' ', false, Payload::error_handler_t::replace); }

// The account of an error that a payload carries, in the service's own fields:
//   Claude      {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}
//   OpenAI      {"error":{"message":"…","type":"server_error","code":null}}
//   OpenRouter  {"error":{"code":502,"message":"…"}}: no type, so its code stands in
//   Gemini      {"error":{"code":503,"message":"…","status":"UNAVAILABLE"}}: the status names the
//               kind (the code only repeats an HTTP status)
//   Ollama      {"error":"…"}: a text and nothing else, which is then the whole account
// The kind is the first of type, status and code that is set. An error in any other shape is
// given as its JSON, so no part of it is lost.
std::optional<std::string> errorOf(const Payload& payload) {
    const Payload* error = member(&payload, "error");
    if (error && error->is_null()) error = nullptr;
    if (!error) {
        const Payload* type = member(&payload, "type");
        if (!type || *type != "error") return std::nullopt;
        return jsonText(payload);
    }
    if (error->is_string()) return error->get<std::string>();
    std::optional<std::string> kind;
    for (const char* key : {"type", "status", "code"}) {
        if (const Payload* text = nonEmptyText(error, key)) {
            kind = text->get<std::string>();
            break;
        }
        if (const Payload* number = member(error, key); number && number->is_number()) {
            kind = jsonText(*number);
            break;
        }
    }
    const Payload* message = nonEmptyText(error, "message");
    if (kind && message) return *kind + ": " + message->get<std::string>();
    if (message) return message->get<std::string>();
    if (kind) return kind;
    return jsonText(*error);
}

} // namespace

std::string_view streamServiceName(StreamService service) {
    switch (service) {
    case StreamService::Claude: return "Claude";
    case StreamService::OpenAI: return "OpenAI";
    case StreamService::OpenRouter: return "OpenRouter";
    case StreamService::Gemini: return "Gemini";
    case StreamService::Ollama: return "Ollama";
    }
    return "";
}

StreamLineReader::StreamLineReader(StreamService service, RequestUsage* usage)
    : m_service(service), m_form(settings::findService(streamServiceName(service))->streamForm),
      m_usage(usage, streamServiceName(service)) {}

bool StreamLineReader::feed(std::string_view bytes, std::vector<std::string>& texts) {
    if (m_ended) return false;
    m_buffer += m_decoder.decode(bytes);
    std::size_t start = 0;
    // The bytes before m_scanned hold no line feed; a long line that arrives in small pieces is
    // searched once, not once per piece.
    std::size_t searchFrom = m_scanned;
    for (;;) {
        std::size_t lineEnd = m_buffer.find('\n', searchFrom);
        if (lineEnd == std::string::npos) break;
        handleLine(std::string_view(m_buffer).substr(start, lineEnd - start), texts);
        start = searchFrom = lineEnd + 1;
        if (m_ended) {
            m_buffer.clear();
            m_buffer.shrink_to_fit();
            return false;
        }
    }
    // The piece after the last line feed waits for the rest of its line.
    m_buffer.erase(0, start);
    m_scanned = m_buffer.size();
    return true;
}

void StreamLineReader::handleLine(std::string_view rawLine, std::vector<std::string>& texts) {
    std::string_view line = trimView(rawLine);
    if (m_form == settings::StreamForm::JsonLines) {
        if (line.empty()) return;
        handlePayload(line, texts);
        return;
    }
    if (!line.starts_with("data:")) return;
    std::string_view payload = trimView(line.substr(5));
    if (payload.empty() || payload == "[DONE]") return;
    handlePayload(payload, texts);
}

// Where each service reports its counts in a stream:
//   Claude      message_start's message.usage (input_tokens; its output_tokens is a placeholder and not read) and
//               message_delta's usage (output_tokens; lately input_tokens too), both cumulative
//   OpenAI      a `usage` object with prompt_tokens and completion_tokens in a chunk of its own:
//   OpenRouter  OpenAI sends it only when the request asks (ours do not), OpenRouter and many
//               compatible servers without being asked
//   Gemini      usageMetadata in any chunk; candidatesTokenCount is absent before the first text
//   Ollama      prompt_eval_count and eval_count in the done record (read where it ends the stream)
// A later report replaces an earlier one. It costs a member lookup or two per event.
void StreamLineReader::readUsage(const Payload& payload) {
    switch (m_service) {
    case StreamService::Claude: {
        const Payload* type = member(&payload, "type");
        if (!type || !type->is_string()) return;
        const auto& name = type->get_ref<const std::string&>();
        // message_start's output count is a placeholder (1) before any text: only message_delta's
        // counts, so a stream cut before it gets the estimate instead.
        if (name == "message_start")
            m_usage.read(member(member(&payload, "message"), "usage"), {"input_tokens"}, {"", false});
        else if (name == "message_delta")
            m_usage.read(member(&payload, "usage"), {"input_tokens", false}, {"output_tokens"});
        return;
    }
    case StreamService::OpenAI:
    case StreamService::OpenRouter:
        m_usage.read(member(&payload, "usage"), {"prompt_tokens"}, {"completion_tokens"});
        return;
    case StreamService::Gemini:
        m_usage.read(member(&payload, "usageMetadata"), {"promptTokenCount"}, {"candidatesTokenCount", false});
        return;
    case StreamService::Ollama:
        return;
    }
}

void StreamLineReader::handlePayload(std::string_view text, std::vector<std::string>& texts) {
    Payload payload = Payload::parse(text, nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) return;
    // Before the text: OpenRouter's error chunk also carries an empty delta.
    if (auto error = errorOf(payload)) {
        m_error = std::move(error);
        m_ended = true;
        return;
    }
    if (m_service == StreamService::Ollama) {
        const Payload* done = member(&payload, "done");
        if (done && done->is_boolean() && done->get<bool>()) {
            m_usage.read(&payload, {"prompt_eval_count"}, {"eval_count"});
            m_ended = true;
            return;
        }
    } else if (m_usage.wanted()) {
        readUsage(payload);
    }
    if (const Payload* chunk = textOf(m_service, payload); chunk && chunk->is_string())
        texts.push_back(chunk->get<std::string>());
}

} // namespace korrin::providers
