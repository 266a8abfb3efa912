#include "support/fake_model_server/fake_model_server.h"

#include "core/error.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace korrin::test {
namespace {

using asio::ip::tcp;
// Makes an awaited operation hand back its error code as the first tuple element instead of
// throwing, so a client that goes away is an ordinary branch in the coroutines below.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// A head that reaches this size without its blank line makes async_read_until fail, and the
// connection ends without a reply.
constexpr std::size_t kMaxHead = 1024 * 1024;
// Checked against the announced Content-Length before the body is read; a larger value gets a 400.
constexpr std::size_t kMaxBody = 256 * 1024 * 1024;

// Changes A to Z only and ignores the locale, so other bytes pass through as they are. Header
// names are lowered with it both when stored and when looked up.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The result is a view into the argument, so the argument must outlive it. A carriage return is
// dropped at the end only.
std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Expects a path without its query. Suffix tests let a base path stand in front, so
// "/proxy/v1/messages" is still Anthropic; Gemini's method name follows a model name, hence the
// search inside the path.
WireFormat formatOfPath(std::string_view path) {
    if (path.ends_with("/v1/messages")) return WireFormat::Anthropic;
    if (path.ends_with("/chat/completions")) return WireFormat::OpenAI;
    if (path.find(":streamGenerateContent") != std::string_view::npos ||
        path.find(":generateContent") != std::string_view::npos)
        return WireFormat::Gemini;
    if (path.ends_with("/api/chat") || path.ends_with("/api/tags")) return WireFormat::Ollama;
    return WireFormat::Unknown;
}

// The list requests share "/v1/models" between Claude and OpenAI: Claude's carries its version header.
WireFormat formatOf(const RecordedRequest& request) {
    // listsModels accepts GET only, so a POST to "/v1/models" is judged by its path and comes out
    // as Unknown.
    if (!request.listsModels()) return formatOfPath(request.path);
    // The tests run from the most telling mark to the least: a model list with none of these marks
    // counts as OpenAI.
    if (request.path.ends_with("/api/tags")) return WireFormat::Ollama;
    if (request.path.find("/v1beta/") != std::string::npos) return WireFormat::Gemini;
    if (request.header("anthropic-version")) return WireFormat::Anthropic;
    return WireFormat::OpenAI;
}

// Gives none for a body that is not JSON, so the accessors built on it can return an empty result
// for odd requests.
std::optional<Json> bodyJson(const std::string& body) { return tryParseJson(body); }

// The text of a message content: a text, or the joined texts of a list of parts.
std::string partsText(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (!content.is_array()) return text;
    // Parts without a "text" string are skipped, and nothing is put between the others: parts "a"
    // and "b" give "ab".
    for (const auto& part : content)
        if (part.is_object() && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
    return text;
}

// A status not listed still gets a phrase, so the status line keeps its three fields.
std::string reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 529: return "Overloaded";
    default: return "Status";
    }
}

// Gemini names the model in the path, the other formats in the body. In
// "/v1beta/models/m1:generateContent" the marker starts at 7 and is 8 long, and the colon is at
// 17, so the name is the 2 characters from 15. A missing or empty name gives "".
std::string modelOf(const RecordedRequest& request) {
    if (request.format == WireFormat::Gemini) {
        auto begin = request.path.find("/models/");
        auto end = request.path.rfind(':');
        if (begin != std::string::npos && end != std::string::npos && end > begin + 8)
            return request.path.substr(begin + 8, end - begin - 8);
        return "";
    }
    auto json = bodyJson(request.body);
    if (json && json->is_object() && json->contains("model") && (*json)["model"].is_string())
        return (*json)["model"].get<std::string>();
    return "";
}

// Scripts may give any JSON as the error event; where "type" is missing or no string, the caller's
// format-specific fallback is used.
std::string errorTypeOf(const Json& event, const char* fallback) {
    if (event.is_object() && event.contains("type") && event["type"].is_string()) return event["type"].get<std::string>();
    return fallback;
}

std::string errorMessageOf(const Json& event) {
    if (event.is_object() && event.contains("message") && event["message"].is_string())
        return event["message"].get<std::string>();
    return "The fake model server was told to fail";
}

} // namespace

// These names are also the vocabulary of "format" in a script's match and in the recorded
// requests' JSON, so changing one changes what scripts must say.
std::string_view wireFormatName(WireFormat format) {
    switch (format) {
    case WireFormat::Anthropic: return "anthropic";
    case WireFormat::OpenAI: return "openai";
    case WireFormat::Gemini: return "gemini";
    case WireFormat::Ollama: return "ollama";
    case WireFormat::Unknown: return "unknown";
    }
    // Reached only by a value outside the enumerators; it keeps the function returning on every
    // path.
    return "unknown";
}

// Only the end of the path counts, so base paths such as "/v1" or "/v1beta" both qualify. respond
// uses this to choose a model list over a chat reply.
bool RecordedRequest::listsModels() const {
    return method == "GET" && (path.ends_with("/models") || path.ends_with("/api/tags"));
}

// parseHead stores names in lower case, so lowering the wanted name is enough for a case-blind
// match. With repeated headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const std::string wanted = lowerAscii(name);
    for (const auto& [key, value] : headers)
        if (key == wanted) return value;
    return std::nullopt;
}

Json RecordedRequest::json() const { return parseJson(body); }

// Takes the instructions from where each format keeps them, and gives "" when the body is not a
// JSON object or has none. State::accept matches rules against the result.
std::string RecordedRequest::systemPrompt() const {
    auto parsed = bodyJson(body);
    if (!parsed || !parsed->is_object()) return "";
    const Json& root = *parsed;
    switch (format) {
    case WireFormat::Anthropic:
        return root.contains("system") ? partsText(root["system"]) : "";
    case WireFormat::Gemini:
        if (root.contains("systemInstruction") && root["systemInstruction"].is_object() &&
            root["systemInstruction"].contains("parts"))
            return partsText(root["systemInstruction"]["parts"]);
        return "";
    case WireFormat::OpenAI:
    case WireFormat::Ollama:
        // The first system message that has content is the one returned. The default for "role" is
        // a Json, not a string, so a role of another type compares unequal instead of raising a
        // type error.
        if (root.contains("messages") && root["messages"].is_array())
            for (const auto& message : root["messages"])
                if (message.is_object() && message.value("role", Json("")) == "system" && message.contains("content"))
                    return partsText(message["content"]);
        return "";
    case WireFormat::Unknown: return "";
    }
    return "";
}

// Returns the text of the last user message only, since each one found overwrites the one before.
// A rule therefore matches the latest turn and not the earlier history, and a last user message
// without text parts gives "".
std::string RecordedRequest::userText() const {
    auto parsed = bodyJson(body);
    if (!parsed || !parsed->is_object()) return "";
    const Json& root = *parsed;
    // The remaining formats, Unknown included, are read through "messages".
    const char* listName = format == WireFormat::Gemini ? "contents" : "messages";
    if (!root.contains(listName) || !root[listName].is_array()) return "";
    std::string text;
    for (const auto& message : root[listName]) {
        if (!message.is_object() || message.value("role", Json("")) != "user") continue;
        if (format == WireFormat::Gemini) text = message.contains("parts") ? partsText(message["parts"]) : "";
        else text = message.contains("content") ? partsText(message["content"]) : "";
    }
    return text;
}

// The formats ask for a stream in different ways: Gemini by the method in the path, Anthropic and
// OpenAI by "stream": true in the body.
bool RecordedRequest::streaming() const {
    switch (format) {
    case WireFormat::Gemini: return path.find(":streamGenerateContent") != std::string::npos;
    case WireFormat::Anthropic:
    case WireFormat::OpenAI: {
        auto parsed = bodyJson(body);
        return parsed && parsed->is_object() && parsed->value("stream", Json(false)) == true;
    }
    // Ollama's chat streams unless the body says "stream": false, so a missing member or an
    // unreadable body also counts as streaming.
    case WireFormat::Ollama: {
        if (!path.ends_with("/api/chat")) return false;
        auto parsed = bodyJson(body);
        return !(parsed && parsed->is_object() && parsed->value("stream", Json(true)) == false);
    }
    case WireFormat::Unknown: return false;
    }
    return false;
}

// Takes one streamed piece per entry; renderReply shapes them for the format of whichever request
// is answered.
FakeReply FakeReply::streamOf(std::vector<std::string> texts) {
    FakeReply reply;
    reply.texts = std::move(texts);
    return reply;
}

// Setting a body makes renderReply send it unchanged whatever the request's format. The status may
// be a success too: answerControl uses this with 200 to get a short reply with a Content-Length.
FakeReply FakeReply::error(int status, std::string body, std::string contentType) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    reply.framing = Framing::Length;
    return reply;
}

// Keeps the default status and framing; only the body and its type are fixed.
FakeReply FakeReply::raw(std::string body, std::string contentType) {
    FakeReply reply;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

namespace {

// Hashes the prefix followed by the content in two updates, which gives the digest of both joined
// without building a joined copy. The result has two lower-case digits per byte: 64 for SHA-256,
// 40 for SHA-1.
std::string hexDigest(const EVP_MD* algorithm, const std::string& prefix, const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), algorithm, nullptr);
    EVP_DigestUpdate(context.get(), prefix.data(), prefix.size());
    EVP_DigestUpdate(context.get(), content.data(), content.size());
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string out;
    // Two hex digits and the terminating null that snprintf writes.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

} // namespace

// Builds a file download whose checksum headers are computed from the content itself, so a client
// that verifies what it received finds a match.
FakeReply hubFileReply(const std::string& content, HubStorage storage) {
    FakeReply reply = FakeReply::raw(content, "application/octet-stream");
    reply.framing = FakeReply::Framing::Length;
    // Under the events split each newline byte would end a write, which suits text but not file
    // content. Here 150000 bytes go out as 65536, 65536 and 18928.
    reply.split = Split::every(64 * 1024);
    if (storage == HubStorage::LargeFile) {
        // A large file is identified by the SHA-256 of its plain content, with its size in a
        // header beside it.
        reply.headers.emplace_back("X-Linked-Etag", "\"" + hexDigest(EVP_sha256(), "", content) + "\"");
        reply.headers.emplace_back("X-Linked-Size", std::to_string(content.size()));
    } else {
        // The other kind is identified as a git blob: SHA-1 over "blob ", the size in decimal, a
        // null byte and the content. For "hello" the prefix is "blob 5" and the null, 7 bytes.
        std::string prefix = "blob " + std::to_string(content.size());
        // Appended by itself because a null inside a literal would end the text when it is turned
        // into a std::string.
        prefix.push_back('\0');
        reply.headers.emplace_back("ETag", "\"" + hexDigest(EVP_sha1(), prefix, content) + "\"");
    }
    return reply;
}

namespace {

// The usage reports a reply sends when its script names none: what the services count for a
// short exchange, in the places the fake server has always sent them.
std::vector<Json> builtInUsage(WireFormat format, bool streaming, std::size_t texts) {
    switch (format) {
    case WireFormat::Anthropic:
        if (!streaming) return {Json{{"input_tokens", 10}, {"output_tokens", texts}}};
        // The first report goes into message_start and the second into message_delta. The output
        // count is the number of text pieces after repetition, so two texts repeated 3 times count
        // as 6.
        return {Json{{"input_tokens", 10}, {"output_tokens", 1}}, Json{{"output_tokens", texts}}};
    case WireFormat::Gemini:
        if (!streaming) return {};
        return {Json{{"promptTokenCount", 10}, {"candidatesTokenCount", texts}}};
    case WireFormat::OpenAI:
    case WireFormat::Ollama:
    case WireFormat::Unknown: return {};
    }
    return {};
}

// Merges the members of a usage report into a record (Ollama counts at the record's top level).
void mergeMembers(Json& record, const Json* usage) {
    // A missing report is accepted and changes nothing, so callers can pass the result of usageAt
    // directly. A member with the same name as one in the record replaces it.
    if (!usage || !usage->is_object()) return;
    for (auto it = usage->begin(); it != usage->end(); ++it) record[it.key()] = it.value();
}

} // namespace

// Turns a reply into the body bytes plus the ascending offsets at which its events end, which the
// events split uses as write boundaries. A fixed body takes precedence over texts, usage and error
// event. Framing, delays and faults are left to respond.
RenderedBody renderReply(const FakeReply& reply, WireFormat format, bool streaming, const std::string& model) {
    RenderedBody out;
    auto endEvent = [&out] { out.eventEnds.push_back(out.bytes.size()); };
    if (reply.body) {
        out.bytes = *reply.body;
        // In a fixed body a newline ends an event: "a\nbc" gives the single offset 2, and
        // writeEnds adds the remaining end at 4.
        for (std::size_t i = 0; i < out.bytes.size(); ++i)
            if (out.bytes[i] == '\n') out.eventEnds.push_back(i + 1);
        return out;
    }
    // Holds pointers into reply.texts, so a high repeat count copies no text here; they stay valid
    // because the reply outlives this call. A repeat count of 0 or less still renders the texts
    // once.
    std::vector<const std::string*> texts;
    for (int round = 0; round < std::max(1, reply.repeat); ++round)
        for (const auto& text : reply.texts) texts.push_back(&text);
    std::string joined;
    if (!streaming)
        for (const auto* text : texts) joined += *text;
    // A scripted list replaces the built-in reports even when it is empty, which is how a script
    // asks for no usage at all. The vector must stay unchanged below, as usageAt hands out
    // pointers into it.
    const std::vector<Json> usage = reply.usage ? *reply.usage : builtInUsage(format, streaming, texts.size());
    // The report at a place, none for a null entry or past the end.
    auto usageAt = [&usage](std::size_t index) -> const Json* {
        return index < usage.size() && !usage[index].is_null() ? &usage[index] : nullptr;
    };
    // This is 0 both for no report and for a single one. The loops that run up to it then send no
    // early reports, and finalUsage tells the two cases apart.
    const std::size_t lastUsage = usage.empty() ? 0 : usage.size() - 1;
    const Json* finalUsage = usage.empty() ? nullptr : usageAt(lastUsage);

    // Writes one server-sent event: an optional event line, one data line and the blank line that
    // ends it. The JSON has to fit on one line, because a line break inside it would split the
    // data field.
    auto sse = [&](const char* event, const Json& data, const char* lineEnd = "\n") {
        if (event) out.bytes += std::string("event: ") + event + lineEnd;
        out.bytes += "data: " + toJsonLine(data) + lineEnd + lineEnd;
        endEvent();
    };

    switch (format) {
    case WireFormat::Anthropic: {
        // Without streaming the texts are joined into one message, only the last usage report is
        // sent and the error event has no effect. The OpenAI, Gemini and Ollama branches do the
        // same.
        if (!streaming) {
            Json message{{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                         {"content", Json::array({Json{{"type", "text"}, {"text", joined}}})},
                         {"stop_reason", "end_turn"}, {"stop_sequence", nullptr}};
            if (finalUsage) message["usage"] = *finalUsage;
            out.bytes = toJsonLine(message);
            break;
        }
        Json started{{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"},
                     {"model", model}, {"content", Json::array()}, {"stop_reason", nullptr}};
        // A null first report leaves the usage out of message_start while later reports keep their
        // places.
        if (const Json* first = usageAt(0)) started["usage"] = *first;
        sse("message_start", Json{{"type", "message_start"}, {"message", std::move(started)}});
        sse("content_block_start",
            Json{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
        sse("ping", Json{{"type", "ping"}});
        for (const auto* text : texts)
            sse("content_block_delta", Json{{"type", "content_block_delta"}, {"index", 0},
                                            {"delta", {{"type", "text_delta"}, {"text", *text}}}});
        // The error takes the place of the closing events, so the client sees a message that was
        // started and not finished.
        if (reply.errorEvent) {
            sse("error", Json{{"type", "error"},
                              {"error", {{"type", errorTypeOf(*reply.errorEvent, "overloaded_error")},
                                         {"message", errorMessageOf(*reply.errorEvent)}}}});
            break;
        }
        sse("content_block_stop", Json{{"type", "content_block_stop"}, {"index", 0}});
        // One message_delta for every report after the first; the last of them closes the message.
        for (std::size_t index = 1; index < std::max<std::size_t>(usage.size(), 2); ++index) {
            Json delta{{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}}};
            if (const Json* report = usageAt(index)) delta["usage"] = *report;
            sse("message_delta", delta);
        }
        sse("message_stop", Json{{"type", "message_stop"}});
        break;
    }
    case WireFormat::OpenAI:
        if (!streaming) {
            Json completion{{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", 0}, {"model", model},
                            {"choices", Json::array({Json{{"index", 0},
                                                          {"message", {{"role", "assistant"}, {"content", joined}}},
                                                          {"finish_reason", "stop"}}})}};
            if (finalUsage) completion["usage"] = *finalUsage;
            out.bytes = toJsonLine(completion);
            break;
        }
        for (const auto* text : texts)
            sse(nullptr, Json{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 0}, {"model", model},
                              {"choices", Json::array({Json{{"index", 0}, {"delta", {{"content", *text}}},
                                                            {"finish_reason", nullptr}}})}});
        // An error ends the stream here: no finish_reason, no usage and no [DONE] follow it.
        if (reply.errorEvent) {
            sse(nullptr, Json{{"error", {{"message", errorMessageOf(*reply.errorEvent)},
                                         {"type", errorTypeOf(*reply.errorEvent, "server_error")}, {"code", nullptr}}}});
            break;
        }
        sse(nullptr, Json{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 0}, {"model", model},
                          {"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}});
        // Reports come after the finishing chunk, each in a chunk of its own with empty choices.
        // Null entries send nothing, and without a scripted list there are none.
        for (std::size_t index = 0; index < usage.size(); ++index)
            if (const Json* report = usageAt(index))
                sse(nullptr, Json{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 0},
                                  {"model", model}, {"choices", Json::array()}, {"usage", *report}});
        // Written by hand because the end marker is not JSON and must not be quoted.
        out.bytes += "data: [DONE]\n\n";
        endEvent();
        break;
    case WireFormat::Gemini:
        if (!streaming) {
            Json response{{"candidates", Json::array({Json{{"content", {{"parts", Json::array({Json{{"text", joined}}})},
                                                                          {"role", "model"}}},
                                                            {"finishReason", "STOP"}}})}};
            if (finalUsage) response["usageMetadata"] = *finalUsage;
            response["modelVersion"] = model;
            out.bytes = toJsonLine(response);
            break;
        }
        // Gemini ends its lines with CR LF. Its chunks count as they go; the closing one has the last report.
        for (std::size_t index = 0; index < texts.size(); ++index) {
            Json chunk{{"candidates", Json::array({Json{{"content", {{"parts", Json::array({Json{{"text", *texts[index]}}})},
                                                                     {"role", "model"}}},
                                                        {"index", 0}}})}};
            // Stops short of the last report, which is kept for the closing chunk even when there
            // are more texts than reports.
            if (index < lastUsage)
                if (const Json* report = usageAt(index)) chunk["usageMetadata"] = *report;
            chunk["modelVersion"] = model;
            sse(nullptr, chunk, "\r\n");
        }
        // Sends the reports left over when they outnumber the texts. With 2 texts and 4 reports,
        // the text chunks carry reports 0 and 1, this loop sends report 2 alone and the closing
        // chunk has report 3.
        for (std::size_t index = texts.size(); index < lastUsage; ++index)
            if (const Json* report = usageAt(index))
                sse(nullptr, Json{{"usageMetadata", *report}, {"modelVersion", model}}, "\r\n");
        // Replaces the closing chunk, so the last usage report is not sent after an error.
        if (reply.errorEvent) {
            sse(nullptr, Json{{"error", {{"code", 500}, {"message", errorMessageOf(*reply.errorEvent)},
                                         {"status", errorTypeOf(*reply.errorEvent, "INTERNAL")}}}},
                "\r\n");
            break;
        }
        {
            Json closing = Json::object();
            if (finalUsage) closing["usageMetadata"] = *finalUsage;
            closing["modelVersion"] = model;
            sse(nullptr, closing, "\r\n");
        }
        break;
    case WireFormat::Ollama: {
        // Ollama streams one JSON object per line, so the newline is what ends a record and marks
        // a write boundary.
        auto line = [&](const Json& record) {
            out.bytes += toJsonLine(record) + "\n";
            endEvent();
        };
        if (!streaming) {
            Json record{{"model", model}, {"created_at", "2025-01-01T00:00:00Z"},
                        {"message", {{"role", "assistant"}, {"content", joined}}}, {"done", true}};
            mergeMembers(record, finalUsage);
            out.bytes = toJsonLine(record);
            break;
        }
        // Reports before the last ride on the text records (in records of their own past the texts).
        for (std::size_t index = 0; index < std::max(texts.size(), lastUsage); ++index) {
            Json record{{"model", model}, {"created_at", "2025-01-01T00:00:00Z"},
                        {"message", {{"role", "assistant"}, {"content", index < texts.size() ? *texts[index] : ""}}},
                        {"done", false}};
            if (index < lastUsage) mergeMembers(record, usageAt(index));
            line(record);
        }
        // The error record stands in for the one with "done": true, so the client gets no normal
        // end.
        if (reply.errorEvent) {
            line(Json{{"error", errorMessageOf(*reply.errorEvent)}});
            break;
        }
        {
            Json done{{"model", model}, {"created_at", "2025-01-01T00:00:00Z"},
                      {"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}, {"done_reason", "stop"}};
            mergeMembers(done, finalUsage);
            line(done);
        }
        break;
    }
    case WireFormat::Unknown:
        // With no known format the texts go out bare, one event per text, whether or not a stream
        // was asked for.
        for (const auto* text : texts) {
            out.bytes += *text;
            endEvent();
        }
        break;
    }
    // Closes whatever no event has closed yet, above all the single JSON bodies, so that the last
    // offset equals the size of the body.
    if (out.eventEnds.empty() || out.eventEnds.back() != out.bytes.size()) endEvent();
    return out;
}

namespace {

// Members of a script are read strictly, so a typo in a test's script fails loudly.
void expectMembers(const Json& json, std::initializer_list<std::string_view> known, const std::string& what) {
    // Callers index and iterate the value after this check, so anything but an object has to be
    // refused first. A new script member must be added to the caller's list as well as to the code
    // that reads it.
    if (!json.is_object()) throw Error(what + " must be an object");
    for (auto it = json.begin(); it != json.end(); ++it)
        if (std::find(known.begin(), known.end(), it.key()) == known.end())
            throw Error(what + ": unknown member \"" + it.key() + "\"");
}

// Values built in C++ from an int are stored as signed even when positive, hence the second test.
// Negative numbers, fractions and texts are refused.
std::size_t sizeMember(const Json& value, const std::string& name) {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        throw Error("fake reply: \"" + name + "\" must be a whole number of at least 0");
    return value.get<std::size_t>();
}

std::string textMember(const Json& value, const std::string& name) {
    if (!value.is_string()) throw Error("fake reply: \"" + name + "\" must be a text");
    return value.get<std::string>();
}

// A condition that is absent stays unset and so restricts nothing; an empty match object accepts
// any request.
ReplyMatch matchFromJson(const Json& json) {
    expectMembers(json, {"user", "system", "path", "format", "times"}, "reply match");
    ReplyMatch match;
    if (json.contains("user")) match.userContains = textMember(json["user"], "user");
    if (json.contains("system")) match.systemContains = textMember(json["system"], "system");
    if (json.contains("path")) match.pathContains = textMember(json["path"], "path");
    // With 0 the rule is spent from the start and accept passes over it.
    if (json.contains("times")) match.times = static_cast<int>(sizeMember(json["times"], "times"));
    if (json.contains("format")) {
        const auto name = textMember(json["format"], "format");
        // Unknown is left out of the list, so the name "unknown" is refused like a misspelt one.
        for (auto format : {WireFormat::Anthropic, WireFormat::OpenAI, WireFormat::Gemini, WireFormat::Ollama})
            if (wireFormatName(format) == name) match.format = format;
        if (!match.format) throw Error("reply match: \"format\" must be anthropic, openai, gemini or ollama");
    }
    return match;
}

} // namespace

// Starts from a default FakeReply and overwrites only what the script names, so absent members
// keep their defaults. Throws Error on an unknown member or a wrong type.
FakeReply fakeReplyFromJson(const Json& json) {
    expectMembers(json,
                  {"status", "texts", "repeat", "body", "errorEvent", "usage", "models", "contentType", "headers",
                   "split", "delayMs", "headersDelayMs", "framing", "fault"},
                  "fake reply");
    FakeReply reply;
    if (json.contains("status")) reply.status = static_cast<int>(sizeMember(json["status"], "status"));
    if (json.contains("texts")) {
        if (!json["texts"].is_array()) throw Error("fake reply: \"texts\" must be a list of texts");
        // The list replaces the default texts instead of adding to them, so an empty list makes a
        // reply without texts.
        reply.texts.clear();
        for (const auto& text : json["texts"]) reply.texts.push_back(textMember(text, "texts"));
    }
    if (json.contains("repeat")) reply.repeat = static_cast<int>(sizeMember(json["repeat"], "repeat"));
    if (json.contains("body")) {
        reply.body = textMember(json["body"], "body");
    }
    // Taken in any shape; errorTypeOf and errorMessageOf fill in what it lacks when it is
    // rendered.
    if (json.contains("errorEvent")) reply.errorEvent = json["errorEvent"];
    if (json.contains("usage")) {
        if (!json["usage"].is_array()) throw Error("fake reply: \"usage\" must be a list of usage reports");
        // Entries may be null, which leaves out the report at that place without shifting the
        // others.
        reply.usage = std::vector<Json>(json["usage"].begin(), json["usage"].end());
    }
    if (json.contains("models")) {
        const Json& models = json["models"];
        // Makes the list present even if it stays empty, so a script can have a service report no
        // models; without this member renderModelList falls back to one built-in id.
        reply.models.emplace();
        if (models.is_object()) {
            // {"count": N, "prefix": "m-"}: N ids numbered from 1, padded so that they sort in order.
            expectMembers(models, {"count", "prefix"}, "fake reply models");
            const std::size_t count = sizeMember(models.value("count", Json(0)), "models.count");
            const std::string prefix = models.contains("prefix") ? textMember(models["prefix"], "models.prefix") : "model-";
            for (std::size_t i = 1; i <= count; ++i) {
                char number[16];
                // With the prefix "m-" the first id is "m-00001". Five digits keep text order
                // equal to number order up to 99999.
                std::snprintf(number, sizeof number, "%05zu", i);
                reply.models->push_back(prefix + number);
            }
        } else if (models.is_array()) {
            for (const auto& id : models) reply.models->push_back(textMember(id, "models"));
        } else {
            throw Error("fake reply: \"models\" must be a list of model ids or {\"count\": N, \"prefix\": …}");
        }
    }
    if (json.contains("contentType")) reply.contentType = textMember(json["contentType"], "contentType");
    if (json.contains("headers")) {
        if (!json["headers"].is_object()) throw Error("fake reply: \"headers\" must be an object of texts");
        for (auto it = json["headers"].begin(); it != json["headers"].end(); ++it)
            reply.headers.emplace_back(it.key(), textMember(it.value(), "headers." + it.key()));
    }
    if (json.contains("split")) {
        const Json& split = json["split"];
        // Comparing with a text is simply false for other JSON types, so the forms can be tried in
        // turn. A value of 0 for "every" is raised to 1, because writeEnds advances by that number
        // and would not end with 0.
        if (split == "events") reply.split = Split::events();
        else if (split == "whole") reply.split = Split::whole();
        else if (split.is_object() && split.contains("every")) reply.split = Split::every(std::max<std::size_t>(1, sizeMember(split["every"], "split.every")));
        else if (split.is_object() && split.contains("at") && split["at"].is_array()) {
            // Offsets may come in any order and lie outside the body; writeEnds sorts them and
            // drops those it cannot use.
            std::vector<std::size_t> offsets;
            for (const auto& offset : split["at"]) offsets.push_back(sizeMember(offset, "split.at"));
            reply.split = Split::at(std::move(offsets));
        } else {
            throw Error("fake reply: \"split\" must be \"events\", \"whole\", {\"every\": N} or {\"at\": [offsets]}");
        }
    }
    if (json.contains("delayMs")) reply.delay = std::chrono::milliseconds(sizeMember(json["delayMs"], "delayMs"));
    if (json.contains("headersDelayMs"))
        reply.headersDelay = std::chrono::milliseconds(sizeMember(json["headersDelayMs"], "headersDelayMs"));
    if (json.contains("framing")) {
        const auto framing = textMember(json["framing"], "framing");
        if (framing == "chunked") reply.framing = FakeReply::Framing::Chunked;
        else if (framing == "length") reply.framing = FakeReply::Framing::Length;
        else if (framing == "close") reply.framing = FakeReply::Framing::Close;
        else throw Error("fake reply: \"framing\" must be \"chunked\", \"length\" or \"close\"");
    }
    if (json.contains("fault")) {
        const Json& fault = json["fault"];
        // The short form names just the kind and keeps the default byte count. An object may add
        // "afterBytes", the number of body bytes to send before the fault.
        std::string kind = fault.is_string() ? fault.get<std::string>() : "";
        if (fault.is_object()) {
            expectMembers(fault, {"kind", "afterBytes"}, "fake reply fault");
            kind = textMember(fault.value("kind", Json("")), "fault.kind");
            if (fault.contains("afterBytes")) reply.faultAfter = sizeMember(fault["afterBytes"], "fault.afterBytes");
        }
        // The kind is empty for other JSON types and for an object without "kind", so those cases
        // end in the error below.
        if (kind == "reset") reply.fault = FakeReply::Fault::Reset;
        else if (kind == "close") reply.fault = FakeReply::Fault::Close;
        else if (kind == "stall") reply.fault = FakeReply::Fault::Stall;
        else if (kind == "noHeaders") reply.fault = FakeReply::Fault::NoHeaders;
        else throw Error("fake reply: \"fault\" must name \"reset\", \"close\", \"stall\" or \"noHeaders\"");
    }
    return reply;
}

// What the server thread and the calling threads share. The mutex guards the rules, the default
// reply, the requests and the connection count; port is set before the thread starts and is read
// without a lock.
struct FakeModelServer::State {
    struct Rule {
        ReplyMatch match;
        FakeReply reply;
        // How often the rule has been chosen, compared with its "times" limit. It is raised in
        // accept under the mutex.
        int used = 0;
    };

    // Held by pointer so the destructor can end the connections' coroutines while the rest of the
    // state still exists.
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    // Tied to the io_context above, so it is created after it and has to be destroyed before it.
    std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*io);
    std::thread thread;
    int port = 0;

    // Mutable so that the const getters and waiting methods can lock it.
    mutable std::mutex mutex;
    // Signalled when a request is recorded and when a connection ends. Both kinds of waiter share
    // it, so each rechecks its own condition on waking.
    mutable std::condition_variable changed;
    std::vector<Rule> rules;
    FakeReply defaultReply;
    std::vector<RecordedRequest> requests;
    std::size_t open = 0;

    // Replaces the rules and the default reply as a whole. Everything is parsed into locals first,
    // so an error in the script throws with the former setup still in force. A script without
    // "default" resets the default reply, and recorded requests are kept.
    void loadScript(const Json& script) {
        expectMembers(script, {"default", "replies"}, "fake server script");
        std::vector<Rule> loaded;
        FakeReply fallback;
        if (script.contains("default")) fallback = fakeReplyFromJson(script["default"]);
        if (script.contains("replies")) {
            if (!script["replies"].is_array()) throw Error("fake server script: \"replies\" must be a list");
            for (const auto& entry : script["replies"]) {
                expectMembers(entry, {"match", "reply"}, "fake server script reply");
                Rule rule;
                if (entry.contains("match")) rule.match = matchFromJson(entry["match"]);
                // An entry may leave out "reply" and then answers with a default FakeReply; one
                // without "match" accepts any request.
                rule.reply = fakeReplyFromJson(entry.value("reply", Json::object()));
                loaded.push_back(std::move(rule));
            }
        }
        std::lock_guard lock(mutex);
        rules = std::move(loaded);
        defaultReply = std::move(fallback);
    }

    // Records the request and picks its reply; none means the fallback for its path.
    std::optional<FakeReply> accept(const RecordedRequest& request) {
        // Both texts need the body parsed, which is done before taking the lock so that a large
        // body does not hold up the threads using the server.
        const std::string user = request.userText();
        const std::string system = request.systemPrompt();
        std::lock_guard lock(mutex);
        // Recorded before any rule is tried and before the reply is sent. A client that has its
        // reply can therefore count on the request being in the list.
        requests.push_back(request);
        changed.notify_all();
        // Rules are tried in the order they were added and the first whose conditions all hold
        // wins.
        for (auto& rule : rules) {
            const auto& match = rule.match;
            // A spent rule is passed over, so later rules get their turn: with two rules for the
            // same text and "times" 1 on the first, request one gets the first reply and later
            // requests the second.
            if (match.times && rule.used >= *match.times) continue;
            if (match.format && *match.format != request.format) continue;
            if (match.userContains && user.find(*match.userContains) == std::string::npos) continue;
            if (match.systemContains && system.find(*match.systemContains) == std::string::npos) continue;
            // Searches the target, so the query string can be matched as well as the path.
            if (match.pathContains && request.target.find(*match.pathContains) == std::string::npos) continue;
            ++rule.used;
            // Returns a copy, so the rules can be replaced or cleared while this reply is still
            // being sent.
            return rule.reply;
        }
        // Ollama's list has its own built-in answer, which applies only if the default reply sets
        // neither a body nor models.
        if (request.format == WireFormat::Ollama && request.path.ends_with("/api/tags") && !defaultReply.body && !defaultReply.models) {
            return FakeReply::raw(R"({"models":[{"name":"llama3.2:latest","model":"llama3.2:latest"}]})",
                                  "application/json");
        }
        // Default texts have no meaning on an unrecognised path, so it gets a 404 unless the
        // default reply has a fixed body.
        if (request.format == WireFormat::Unknown && !defaultReply.body)
            return FakeReply::error(404, R"({"error":"The fake model server has no reply for this path"})");
        return defaultReply;
    }

    // No notification here, since the waiting methods wait for more requests or for no
    // connections, not for more connections.
    void connectionOpened() {
        std::lock_guard lock(mutex);
        ++open;
    }
    void connectionClosed() {
        std::lock_guard lock(mutex);
        --open;
        changed.notify_all();
    }

    Json requestsJson() const {
        std::lock_guard lock(mutex);
        Json list = Json::array();
        for (const auto& request : requests) {
            Json headers = Json::object();
            // An object holds one value per name, so for a repeated header the last value is
            // reported, whereas RecordedRequest::header gives the first.
            for (const auto& [name, value] : request.headers) headers[name] = value;
            list.push_back(Json{{"method", request.method}, {"target", request.target}, {"format", wireFormatName(request.format)},
                                {"headers", headers}, {"body", request.body}});
        }
        return list;
    }
};

namespace {

using StatePtr = FakeModelServer::State*;

// Ties the connection count to a scope in serveConnection's coroutine, so it falls on any exit,
// including when the coroutine is destroyed while suspended. The state must outlive that moment,
// because the destructor locks its mutex.
struct OpenConnection {
    explicit OpenConnection(StatePtr state) : state(state) { state->connectionOpened(); }
    ~OpenConnection() { state->connectionClosed(); }
    StatePtr state;
};

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    // With no delay it returns without suspending on a timer, so unpaced replies are written back
    // to back.
    if (duration.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(kTuple);
}

// Keeps the connection open, sending nothing, until the client goes away.
asio::awaitable<void> holdUntilClientCloses(tcp::socket& socket) {
    // What the client still sends is read and dropped. The read fails once the client closes or
    // resets the connection, and that is the only way out of the loop.
    char sink[512];
    for (;;) {
        auto [error, read] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (error) co_return;
    }
}

// Gives false when the write failed, usually because the client has gone; callers then stop. The
// bytes must stay valid until the awaited write is done.
asio::awaitable<bool> writeAll(tcp::socket& socket, std::string_view bytes) {
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
    co_return !error;
}

// Chunk sizes are written in hexadecimal: 300 bytes give "12c" and the line end.
std::string chunkHeader(std::size_t size) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%zx\r\n", size);
    return buffer;
}

// The write boundaries of a body.
std::vector<std::size_t> writeEnds(const RenderedBody& body, const Split& split) {
    // Returns ascending offsets whose last one is the body size, so following them sends the whole
    // body. With a size of 10, "every 4" gives 4, 8 and 10.
    std::vector<std::size_t> ends;
    const std::size_t size = body.bytes.size();
    switch (split.kind) {
    case Split::Kind::Events: ends = body.eventEnds; break;
    case Split::Kind::Whole: ends = {size}; break;
    case Split::Kind::Every:
        for (std::size_t at = split.bytes; at < size; at += split.bytes) ends.push_back(at);
        break;
    case Split::Kind::At:
        // Offsets at 0 or at and beyond the end are dropped. Duplicates may stay, as respond skips
        // a boundary it has already reached.
        for (auto offset : split.offsets)
            if (offset > 0 && offset < size) ends.push_back(offset);
        std::sort(ends.begin(), ends.end());
        break;
    }
    // Adds the end when the chosen boundaries stop short of it; for an empty body this is the
    // single offset 0.
    if (ends.empty() || ends.back() != size) ends.push_back(size);
    return ends;
}

// The value of a query parameter of the request's target ("" when absent; no decoding needed for
// the tokens this server hands out).
std::string queryParameter(const std::string& target, const std::string& name) {
    const auto query = target.find('?');
    if (query == std::string::npos) return "";
    for (std::size_t at = query + 1; at < target.size();) {
        auto end = target.find('&', at);
        if (end == std::string::npos) end = target.size();
        const std::string pair = target.substr(at, end - at);
        // Comparing with the equals sign included keeps "limit" from matching "limits=5". The
        // first match wins.
        if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

// A model list in the form of the request's service, one page of it for Claude and Gemini.
RenderedBody renderModelList(const FakeReply& reply, const RecordedRequest& request) {
    // Without scripted models the list still has one entry, so clients that need a model find one.
    const std::vector<std::string> all = reply.models ? *reply.models : std::vector<std::string>{"fake-model"};
    auto pageSize = [&](const char* parameter, std::size_t fallback) {
        const std::string asked = queryParameter(request.target, parameter);
        // A size of 0 or one that is not a number becomes 1, so a client that pages through the
        // list still moves forward.
        return asked.empty() ? fallback : std::max<std::size_t>(1, std::strtoull(asked.c_str(), nullptr, 10));
    };
    Json list = Json::array();
    Json out = Json::object();
    switch (request.format) {
    case WireFormat::Anthropic: {
        const std::string after = queryParameter(request.target, "after_id");
        std::size_t start = 0;
        // The page starts after the given id. With 45 models and a limit of 20, the first page
        // ends at index 19, and passing that id back starts the next at 20. An unknown id puts the
        // start past the end, which gives an empty page with has_more false and null ids.
        if (!after.empty())
            start = static_cast<std::size_t>(std::find(all.begin(), all.end(), after) - all.begin()) + 1;
        const std::size_t end = std::min(all.size(), start + pageSize("limit", 20));
        for (std::size_t i = start; i < end; ++i)
            list.push_back(Json{{"type", "model"}, {"id", all[i]}, {"display_name", all[i]}, {"created_at", "2025-01-01T00:00:00Z"}});
        out = Json{{"data", list}, {"has_more", end < all.size()},
                   {"first_id", start < end ? Json(all[start]) : Json()}, {"last_id", start < end ? Json(all[end - 1]) : Json()}};
        break;
    }
    case WireFormat::Gemini: {
        const std::string token = queryParameter(request.target, "pageToken");
        // The token is simply the index of the next entry in decimal: 120 models in pages of 50
        // hand out "50" and "100", and the third page has no token.
        const std::size_t start = token.empty() ? 0 : std::strtoull(token.c_str(), nullptr, 10);
        const std::size_t end = std::min(all.size(), start + pageSize("pageSize", 50));
        for (std::size_t i = start; i < end; ++i)
            list.push_back(Json{{"name", "models/" + all[i]}, {"displayName", all[i]},
                                {"supportedGenerationMethods", Json::array({"generateContent", "countTokens"})}});
        out = Json{{"models", list}};
        if (end < all.size()) out["nextPageToken"] = std::to_string(end);
        break;
    }
    case WireFormat::Ollama:
        for (const auto& id : all) list.push_back(Json{{"name", id}, {"model", id}, {"size", 0}});
        out = Json{{"models", list}};
        break;
    default:
        for (const auto& id : all) list.push_back(Json{{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "fake"}});
        out = Json{{"object", "list"}, {"data", list}};
        break;
    }
    RenderedBody body;
    body.bytes = toJsonLine(out);
    // The list counts as one event, so the events split sends it in a single write.
    body.eventEnds.push_back(body.bytes.size());
    return body;
}

// Sends one reply and sees the connection to its end: delay, head, body pieces, then either the
// fault or an orderly close. A failed write ends it early, as there is nobody left to answer.
asio::awaitable<void> respond(tcp::socket& socket, const RecordedRequest& request, const FakeReply& reply) {
    co_await pause(reply.headersDelay);
    // The client is connected and has sent its request but gets not a single byte, which lets a
    // test exercise its response timeout.
    if (reply.fault == FakeReply::Fault::NoHeaders) {
        co_await holdUntilClientCloses(socket);
        co_return;
    }
    // HTTP allows no body with these statuses, so nothing is rendered even if the script gives
    // texts.
    const bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
    RenderedBody body;
    // A request for the model list gets one in its service's form unless the reply has a fixed
    // body, which wins here too.
    if (!bodyless && request.listsModels() && !reply.body) body = renderModelList(reply, request);
    else if (!bodyless) body = renderReply(reply, request.format, request.streaming(), modelOf(request));

    std::string contentType = reply.contentType;
    if (contentType.empty()) {
        // With no type given, a fixed body that parses as JSON is labelled as such and anything
        // else as plain text.
        if (reply.body) contentType = tryParseJson(*reply.body) ? "application/json" : "text/plain; charset=utf-8";
        else if (!request.streaming()) contentType = "application/json";
        else if (request.format == WireFormat::Ollama) contentType = "application/x-ndjson";
        else contentType = "text/event-stream";
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    if (!bodyless) head += "Content-Type: " + contentType + "\r\n";
    head += "Connection: close\r\n";
    // Forced to a length for bodyless replies; with chunked framing the closing chunk would
    // otherwise still be written after the head.
    const auto framing = bodyless ? FakeReply::Framing::Length : reply.framing;
    if (framing == FakeReply::Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
    // Announces the full body even when a fault will cut it short, which is how the client can
    // tell that bytes are missing.
    if (framing == FakeReply::Framing::Length) head += "Content-Length: " + std::to_string(body.bytes.size()) + "\r\n";
    // These are added after the built-in headers and do not replace them.
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!co_await writeAll(socket, head)) co_return;

    const bool faulty = reply.fault != FakeReply::Fault::None;
    // Without a fault the limit is the whole body; with one it is the scripted byte count, capped
    // at the body size.
    const std::size_t limit = faulty ? std::min(reply.faultAfter, body.bytes.size()) : body.bytes.size();
    std::size_t sent = 0;
    bool first = true;
    // The limit cuts through the boundaries: with ends at 20, 50 and 100 and a fault after 30
    // bytes, it writes bytes 0 to 20, then 20 to 30, and stops.
    for (std::size_t end : writeEnds(body, reply.split)) {
        if (sent >= limit) break;
        end = std::min(end, limit);
        // Skips repeated boundaries. An empty piece must not be written in chunked framing, where
        // a chunk of size zero ends the body.
        if (end <= sent) continue;
        // The delay lies between writes, so the first piece follows the head at once.
        if (!first) co_await pause(reply.delay);
        first = false;
        std::string_view piece = std::string_view(body.bytes).substr(sent, end - sent);
        // Declared outside the branch because piece points into it until the write has finished.
        std::string framed;
        if (framing == FakeReply::Framing::Chunked) {
            framed = chunkHeader(piece.size());
            framed.append(piece);
            framed += "\r\n";
            piece = framed;
        }
        if (!co_await writeAll(socket, piece)) co_return;
        sent = end;
    }

    // Errors while closing are dropped, since the client may have closed its side already.
    asio::error_code ignored;
    // A fault comes after the same delay as a write, so the bytes before it have been read.
    if (reply.fault == FakeReply::Fault::Reset || reply.fault == FakeReply::Fault::Close) co_await pause(reply.delay);
    switch (reply.fault) {
    case FakeReply::Fault::Reset:
        // Lingering for zero seconds makes close discard unsent data and send a reset, so the
        // client sees a connection error and not an end of stream.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return;
    case FakeReply::Fault::Close:
        // Ends the connection in an orderly way but without the final chunk or the announced
        // length. With close framing HTTP itself gives the client no sign that the body was cut.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
    case FakeReply::Fault::Stall:
        // The body stays unfinished on an open connection, so only the client's own timeout or
        // cancellation ends it.
        co_await holdUntilClientCloses(socket);
        co_return;
    case FakeReply::Fault::None:
    case FakeReply::Fault::NoHeaders:
        break;
    }
    // The chunk of size zero tells the client that the body is complete; leaving it out would look
    // like a cut-off reply.
    if (framing == FakeReply::Framing::Chunked && !co_await writeAll(socket, "0\r\n\r\n")) co_return;
    // Closes the sending side only. With close framing this marks the end of the body, and reading
    // stays possible for the wait below.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Wait for the client to close its side, so its last bytes are never answered by a reset.
    co_await holdUntilClientCloses(socket);
}

// Splits a request head into the request's fields and reports how its body is framed. The head
// must include its closing blank line, as serveConnection passes it. On false the request may be
// partly filled and should not be used.
bool parseHead(std::string_view head, RecordedRequest& request, std::size_t& contentLength, bool& chunked) {
    auto lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    auto firstSpace = requestLine.find(' ');
    // The target is what lies between the first and the last space: "GET /v1/models?limit=2
    // HTTP/1.1" gives "/v1/models?limit=2", and the path is the part before the question mark.
    auto secondSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || secondSpace == firstSpace) return false;
    request.method = std::string(requestLine.substr(0, firstSpace));
    request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    request.path = request.target.substr(0, request.target.find('?'));
    // A request without a Content-Length is taken to have an empty body.
    contentLength = 0;
    chunked = false;
    std::size_t at = lineEnd + 2;
    while (at < head.size()) {
        auto end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(at, end - at);
        at = end + 2;
        // The blank line ends the headers.
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        // Stored in lower case, which RecordedRequest::header relies on when it looks a name up.
        std::string name = lowerAscii(trimSpaces(line.substr(0, colon)));
        std::string value(trimSpaces(line.substr(colon + 1)));
        if (name == "content-length") contentLength = std::strtoull(value.c_str(), nullptr, 10);
        if (name == "transfer-encoding" && lowerAscii(value).find("chunked") != std::string::npos) chunked = true;
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

// Serves the script and request-log paths so that a test in another process can drive the server.
// It goes through respond like a normal reply but bypasses accept, so it uses up no rule.
asio::awaitable<void> answerControl(tcp::socket& socket, const StatePtr& state, const RecordedRequest& request) {
    FakeReply reply = FakeReply::error(200, "{}", "application/json");
    if (request.path == "/_fake/script" && request.method == "POST") {
        try {
            state->loadScript(parseJson(request.body));
        } catch (const Error& error) {
            // The message goes back to whoever posted the script, and the former rules stay in
            // force because loadScript changes nothing when it throws.
            reply = FakeReply::error(400, toJsonLine(Json{{"error", error.message()}}));
        }
    } else if (request.path == "/_fake/requests" && request.method == "GET") {
        reply.body = toJsonLine(state->requestsJson());
    } else if (request.path == "/_fake/requests" && request.method == "DELETE") {
        // The lock ends with this branch, before the reply is awaited. Holding it across a
        // suspension would block the other users of the state, including coroutines on this same
        // thread.
        std::lock_guard lock(state->mutex);
        state->requests.clear();
    } else {
        reply = FakeReply::error(404, R"({"error":"unknown control request"})");
    }
    co_await respond(socket, request, reply);
}

// Handles one request and then ends; the socket is taken by value so that the coroutine owns it
// and closes it when it finishes or is destroyed.
asio::awaitable<void> serveConnection(StatePtr state, tcp::socket socket) {
    OpenConnection counted(state);
    asio::error_code ignored;
    // Sends small writes at once; otherwise the system could hold pieces back and merge them,
    // blurring the scripted splits and delays.
    socket.set_option(tcp::no_delay(true), ignored);
    std::string buffer;
    // The read may go past the blank line. headEnd counts the bytes up to and including it, and
    // anything after that is the start of the body.
    auto [readError, headEnd] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxHead), "\r\n\r\n", kTuple);
    if (readError) co_return;
    RecordedRequest request;
    std::size_t length = 0;
    bool chunked = false;
    if (!parseHead(std::string_view(buffer).substr(0, headEnd), request, length, chunked) || chunked || length > kMaxBody) {
        // The error is answered on behalf of an empty request, because the real one may have been
        // filled only in part.
        RecordedRequest bad;
        co_await respond(socket, bad, FakeReply::error(400, "The fake model server reads bodies with a Content-Length only",
                                                       "text/plain"));
        co_return;
    }
    buffer.erase(0, headEnd);
    // Part of the body may have come with the head: with a length of 1000 and 300 bytes already
    // here, exactly 700 more are read.
    if (buffer.size() < length) {
        auto [bodyError, bodyRead] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer, kMaxBody),
                                                               asio::transfer_exactly(length - buffer.size()), kTuple);
        if (bodyError) co_return;
    }
    // Bytes beyond the announced length are dropped, as a connection carries one request.
    request.body = buffer.substr(0, length);
    // Needs the method, path and headers from parseHead, and must come before accept and respond,
    // which both decide by it.
    request.format = formatOf(request);
    if (request.path.starts_with("/_fake/")) {
        co_await answerControl(socket, state, request);
        co_return;
    }
    // Each path through accept returns a reply, which is why the result is used without a check.
    auto reply = state->accept(request);
    co_await respond(socket, request, *reply);
}

asio::awaitable<void> acceptLoop(StatePtr state) {
    for (;;) {
        auto [error, socket] = co_await state->acceptor->async_accept(kTuple);
        if (error) {
            // Aborted means the acceptor was closed or its wait cancelled, so the loop ends; after
            // other errors it goes on accepting.
            if (error == asio::error::operation_aborted) co_return;
            continue;
        }
        // Each connection runs as its own coroutine, so a stalled or delayed reply does not keep
        // others from being served.
        asio::co_spawn(*state->io, serveConnection(state, std::move(socket)), asio::detached);
    }
}

} // namespace

// Listens before it returns, so a client can connect right after construction. A port of 0 lets
// the system choose a free one. Opening or binding throws on failure, for example when the port is
// taken.
FakeModelServer::FakeModelServer(int port) : m_state(std::make_shared<State>()) {
    auto& acceptor = *m_state->acceptor;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    // Has to be set before bind to have an effect; it helps a test reuse a fixed port soon after
    // an earlier server left it.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Read back from the socket, because the requested port may have been 0.
    m_state->port = acceptor.local_endpoint().port();
    // Spawned before the thread starts, since run returns at once when the context has no work.
    asio::co_spawn(*m_state->io, acceptLoop(m_state.get()), asio::detached);
    m_state->thread = std::thread([io = m_state->io.get()] { io->run(); });
}

// Once the delegated constructor has finished the object counts as built, so if the script is
// refused the destructor still runs and joins the thread.
FakeModelServer::FakeModelServer(const Json& script, int port) : FakeModelServer(port) { loadScript(script); }

FakeModelServer::~FakeModelServer() {
    // The order matters: stop makes run return, and the join ensures that no coroutine is
    // executing when the context and its coroutines are destroyed below.
    m_state->io->stop();
    if (m_state->thread.joinable()) m_state->thread.join();
    // Destroying the io_context destroys the connections' coroutines, which closes their sockets.
    m_state->acceptor.reset();
    // Must happen while the rest of the state is alive, as each destroyed connection locks the
    // mutex to lower the count.
    m_state->io.reset();
}

int FakeModelServer::port() const { return m_state->port; }

std::string FakeModelServer::url() const { return "http://127.0.0.1:" + std::to_string(m_state->port); }

// Takes effect from the next request; a reply already being sent is a copy and does not change.
void FakeModelServer::setDefaultReply(FakeReply reply) {
    std::lock_guard lock(m_state->mutex);
    m_state->defaultReply = std::move(reply);
}

// Adds the rule at the end, so rules added earlier are preferred when several match.
void FakeModelServer::addReply(ReplyMatch match, FakeReply reply) {
    std::lock_guard lock(m_state->mutex);
    m_state->rules.push_back({std::move(match), std::move(reply), 0});
}

// The substring is looked for in the last user message only, and case matters.
void FakeModelServer::whenUserSays(std::string substring, FakeReply reply) {
    ReplyMatch match;
    match.userContains = std::move(substring);
    addReply(std::move(match), std::move(reply));
}

// Matches against the system instructions wherever the request's format keeps them.
void FakeModelServer::whenSystemSays(std::string substring, FakeReply reply) {
    ReplyMatch match;
    match.systemContains = std::move(substring);
    addReply(std::move(match), std::move(reply));
}

// The substring may also lie in the query string, since accept searches the whole target.
void FakeModelServer::whenPathHas(std::string substring, FakeReply reply) {
    ReplyMatch match;
    match.pathContains = std::move(substring);
    addReply(std::move(match), std::move(reply));
}

void FakeModelServer::loadScript(const Json& script) { m_state->loadScript(script); }

// Forgets the rules and resets the default reply, but keeps the recorded requests; clearRequests
// is for those.
void FakeModelServer::clearReplies() {
    std::lock_guard lock(m_state->mutex);
    m_state->rules.clear();
    m_state->defaultReply = FakeReply();
}

// Returns a copy made under the lock, so the caller can look through it while more requests
// arrive.
std::vector<RecordedRequest> FakeModelServer::requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

RecordedRequest FakeModelServer::lastRequest() const {
    std::lock_guard lock(m_state->mutex);
    // Thrown rather than returning an empty request, so a test that expected a call fails with a
    // clear message.
    if (m_state->requests.empty()) throw Error("The fake model server has received no request");
    return m_state->requests.back();
}

std::size_t FakeModelServer::requestCount() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->requests.size();
}

void FakeModelServer::clearRequests() {
    std::lock_guard lock(m_state->mutex);
    m_state->requests.clear();
}

// Waits until at least this many requests are in the list, and returns false if the limit passes
// first. Clearing the list starts the count again, and control requests do not add to it.
bool FakeModelServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] { return m_state->requests.size() >= count; });
}

std::size_t FakeModelServer::openConnections() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->open;
}

// Returns true at once if nothing is connected, also before the first client has come, so a test
// should first make sure its request arrived. Control connections count as open too.
bool FakeModelServer::waitForNoConnections(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] { return m_state->open == 0; });
}

} // namespace korrin::test
