#pragma once
// One interface for every request to a language model: the agents' turns, the teacher, claim
// extraction, the final summary and the connection test. Five implementations talk to the model
// services; createProvider builds the one the settings select. A provider holds only its
// configuration; callers build a fresh one for every request.

#include "core/cancel.h"
#include "core/chunk_stream.h"
#include "core/json.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::settings {
struct AppSettings;
}

namespace korrin::providers {

// One message of the conversation given to a provider.
struct ChatMessage {
    std::string role;                       // "user", "assistant", "system" or "tool"
    Json content;                           // a text, or a list of content parts ({type, text, ...})
    std::optional<std::string> tool_call_id; // role "tool": the call it answers
    std::optional<std::string> name;         // role "tool": the tool's name
    std::optional<Json> tool_calls;          // assistant: calls in the chat-completions form, passed on unchanged
};

// A single user message with text content: what every caller in the system sends.
ChatMessage userMessage(std::string text);

// The token counts a service reported for one request, in its own words: the prompt's tokens and
// the reply's. A count the service did not report (or reported as something other than a
// non-negative whole number) stays absent; callers estimate it and mark it as an estimate.
struct RequestUsage {
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> outputTokens;
};

// Options of one call; absent means "use the provider's own value". 0, "" and false are values.
struct ChatOptions {
    std::optional<std::string> model;
    std::optional<std::int64_t> maxTokens;
    std::optional<double> temperature;
    std::optional<std::string> system;
    std::optional<std::string> systemPrompt; // used only when `system` is absent
    CancelSignal signal;                     // a default signal is never aborted
    // Filled with what the service reports about the request's tokens, as it arrives in the
    // reply; never sent. Left alone when empty.
    std::shared_ptr<RequestUsage> usage;
};

struct ToolDefinition {
    std::string name;
    std::string description;
    Json parameters; // JSON Schema of the arguments
};

struct ToolCall {
    std::string id;
    std::string name;
    Json input = Json::object();
};

struct InvokeResult {
    std::string text;
    std::vector<ToolCall> toolCalls;
    std::optional<Json> rawContent;      // Claude only: the reply's content blocks as received
    std::optional<Json> openAIToolCalls; // OpenAI and OpenRouter only: calls in the chat-completions form
};

class ChatProvider {
public:
    virtual ~ChatProvider() = default;

    // "Claude", "OpenAI", "Gemini", "OpenRouter" or "Ollama".
    virtual std::string_view name() const = 0;
    // Key-based services: whether the key is set (no request). Ollama: a probe of the server.
    virtual asio::awaitable<bool> isAvailable() = 0;
    // The reply as a stream of text chunks in arrival order. The request is sent at the first
    // pull. Failures ("{service} API error {status}: {body}", "No response body", network errors,
    // AbortError before the response, and "{service} API error: {type}: {message}" for an error
    // event inside the stream, after the chunks before it) are thrown by ChunkStream::next; a
    // cancellation while the body is read ends the stream quietly. A service's own words in a
    // failure are cut to a few hundred characters, and the API key in them is masked.
    virtual ChunkStream chat(std::vector<ChatMessage> messages, ChatOptions options = {}) = 0;
    // One request without streaming, in which the model may call tools.
    virtual asio::awaitable<InvokeResult> invoke(std::vector<ChatMessage> messages, std::vector<ToolDefinition> tools,
                                                 ChatOptions options = {}) = 0;
};

// Builds the provider of `activeProvider` from the settings; its requests run on the executor
// (the engine loop). Throws Error("Unknown provider: {activeProvider}") for any other name.
std::unique_ptr<ChatProvider> createProvider(const settings::AppSettings& config, asio::any_io_executor executor);

// Where a hosted service's requests go without a `baseUrl`; empty for Ollama and unknown names.
std::string_view publicServiceAddress(std::string_view providerName);

} // namespace korrin::providers
