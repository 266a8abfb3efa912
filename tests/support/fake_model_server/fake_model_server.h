#pragma once
// A stand-in for the model services on 127.0.0.1: it speaks the Anthropic, OpenAI/OpenRouter,
// Gemini and Ollama wire formats, answers from a script and records every request it received.
// Tests start one on a free port and point the providers' `baseUrl` (or Ollama's host and port)
// at it; no test reaches the internet.
//
// The script says which reply answers which request (matched by a substring of the user message,
// the system prompt or the path, by wire format, and how many times), and how the reply travels:
// its status and body or its text increments in the request's wire format, how the body is cut
// into network writes (inside a line or a multi-byte character, too), delays, and faults (a reset
// or a close in the middle of the body, a stall, headers that never come). docs/testing.md
// describes the JSON form of the script; the standalone executable reads the same form.
//
// The server runs on a thread of its own; every method may be called from any thread.

#include "core/json.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korrin::test {

// Which service a request speaks to, told by its path.
enum class WireFormat { Anthropic, OpenAI, Gemini, Ollama, Unknown };

std::string_view wireFormatName(WireFormat format); // "anthropic", "openai", "gemini", "ollama", "unknown"

struct RecordedRequest {
    std::string method;
    std::string target; // path and query as sent
    std::string path;   // without the query
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case, in order
    std::string body;
    WireFormat format = WireFormat::Unknown;

    // The value of a header (case-insensitive), when present.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON, member order kept. Throws when it is not JSON.
    Json json() const;
    // The system prompt in the request's wire format ("" when it has none).
    std::string systemPrompt() const;
    // The text of the last user message in the request's wire format ("" when there is none).
    std::string userText() const;
    // Whether the request asked for a streamed reply.
    bool streaming() const;
    // Whether it asks for the service's model list (GET "…/models", Ollama's "/api/tags").
    bool listsModels() const;
};

// How a reply's body is cut into network writes.
struct Split {
    enum class Kind { Events, Whole, Every, At };
    Kind kind = Kind::Events; // Events: one write per event (per line of a raw body)
    std::size_t bytes = 0;    // Every: the size of each write
    std::vector<std::size_t> offsets; // At: the body offsets where a write ends

    static Split events() { return {}; }
    static Split whole() { return {Kind::Whole, 0, {}}; }
    static Split every(std::size_t bytes) { return {Kind::Every, bytes, {}}; }
    static Split at(std::vector<std::size_t> offsets) { return {Kind::At, 0, std::move(offsets)}; }
};

struct FakeReply {
    enum class Framing { Chunked, Length, Close };
    enum class Fault {
        None,
        Reset,     // after `faultAfter` body bytes the connection is reset (RST)
        Close,     // after `faultAfter` body bytes the connection is closed, the body unfinished
        Stall,     // after `faultAfter` body bytes nothing more is sent; the connection stays open
        NoHeaders, // the request is read and recorded, and no response ever comes
    };

    int status = 200;
    // Text increments, written as events of the request's wire format (or as one complete reply
    // when the request did not ask for a stream). Repeated `repeat` times.
    std::vector<std::string> texts = {"OK"};
    int repeat = 1;
    // A raw body sent exactly as given instead of the texts.
    std::optional<std::string> body;
    // An error event after the texts, in the wire format ({"type": …, "message": …}).
    std::optional<Json> errorEvent;
    // The token usage reports, each sent as given where the wire format carries one, in place of
    // the built-in ones; an empty list sends none, a null entry leaves its place without one.
    //   Anthropic  the first in message_start's message, each further one in a message_delta
    //              (the last in the closing one)
    //   OpenAI     each in a chunk of its own after the texts, before [DONE] (choices empty)
    //   Gemini     the last in the closing chunk, the ones before it on the text chunks in
    //              order (in chunks of their own when there are more than texts)
    //   Ollama     the last one's members merged into the done record, the ones before it into
    //              the text records in order (the service counts only in the done record)
    // A reply that is not streamed carries the last one (Ollama: its members at the top).
    std::optional<std::vector<Json>> usage;
    // The model ids a model-list request gets, in the list form of its service (Claude and Gemini
    // in pages, as their `limit`/`pageSize` asks, 20 and 50 by default); none: one, "fake-model".
    std::optional<std::vector<std::string>> models;
    std::string contentType; // empty: chosen by the body
    std::vector<std::pair<std::string, std::string>> headers;
    Split split;
    std::chrono::milliseconds delay{0};        // before every write of the body but the first
    std::chrono::milliseconds headersDelay{0}; // before the response head
    Framing framing = Framing::Chunked;
    Fault fault = Fault::None;
    std::size_t faultAfter = 0;

    static FakeReply streamOf(std::vector<std::string> texts);
    static FakeReply error(int status, std::string body, std::string contentType = "application/json");
    static FakeReply raw(std::string body, std::string contentType = "");
};

// How a model hub names a file's checksum: the git blob id as its ETag (small files), or, for
// files in large-file storage, the SHA-256 in X-Linked-Etag and the size in X-Linked-Size.
enum class HubStorage { Git, LargeFile };

// The model hub's answer for a file of this content, sent whole with its Content-Length and the
// checksum headers of the storage. Serve it with whenPathHas("/resolve/main/<name>", …).
FakeReply hubFileReply(const std::string& content, HubStorage storage);

// Which requests a reply answers; an absent field matches every request.
struct ReplyMatch {
    std::optional<std::string> userContains;
    std::optional<std::string> systemContains;
    std::optional<std::string> pathContains;
    std::optional<WireFormat> format;
    std::optional<int> times; // answers this many requests, then no more
};

// Reads a reply or a whole script from its JSON form; throws Error naming a member that does
// not fit.
FakeReply fakeReplyFromJson(const Json& json);

// The body of a reply in a wire format, and the offsets where its events end.
struct RenderedBody {
    std::string bytes;
    std::vector<std::size_t> eventEnds;
};
RenderedBody renderReply(const FakeReply& reply, WireFormat format, bool streaming, const std::string& model);

class FakeModelServer {
public:
    // Listens on 127.0.0.1 at a free port (or the given one); the default reply is the stream
    // of the text "OK".
    explicit FakeModelServer(int port = 0);
    explicit FakeModelServer(const Json& script, int port = 0);
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    int port() const;
    // "http://127.0.0.1:{port}", the `baseUrl` for the providers.
    std::string url() const;

    // The reply for requests that no rule matches.
    void setDefaultReply(FakeReply reply);
    // Rules are tried in the order they were added; the first that matches answers.
    void addReply(ReplyMatch match, FakeReply reply);
    void whenUserSays(std::string substring, FakeReply reply);
    void whenSystemSays(std::string substring, FakeReply reply);
    void whenPathHas(std::string substring, FakeReply reply);
    // Replaces the rules and the default reply with those of a JSON script.
    void loadScript(const Json& script);
    void clearReplies();

    std::vector<RecordedRequest> requests() const;
    RecordedRequest lastRequest() const; // throws when there is none
    std::size_t requestCount() const;
    void clearRequests();
    // Waits until at least `count` requests have arrived; false on the time limit.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Connections that are open right now, and a wait until none is (a released request closes).
    std::size_t openConnections() const;
    bool waitForNoConnections(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The server's insides; public only so that its connection code can name it.
    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace korrin::test
