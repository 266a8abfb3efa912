/*
 * Builds Claude requests from shared messages and options, and reads the replies. Streaming and
 * tool calls use the same message conversion and the same request builder for address, headers and
 * body. A streaming call hands its request to the shared stream reader, while a tool call awaits
 * the whole JSON reply and sorts its content blocks into text and calls.
 */
#include "providers/claude_provider.h"

#include "core/text.h"
#include "providers/chat_messages.h"
#include "providers/provider_requests.h"
#include "providers/usage_counts.h"

namespace korrin::providers {
namespace {

Json messageList(const std::vector<ChatMessage>& messages) {
    Json list = Json::array();
    for (const auto& message : messages) list.push_back(messageJson(message));
    return list;
}

} // namespace

// The defaults are read from `m_setup`, not from the moved-from parameter, so the class must
// declare `m_setup` before the members that use it.
ClaudeProvider::ClaudeProvider(ProviderSetup setup, asio::any_io_executor executor)
    : m_setup(std::move(setup)), m_maxTokens(m_setup.maxTokens.value_or(kDefaultMaxTokens)),
      m_temperature(m_setup.temperature.value_or(kDefaultTemperature)), m_executor(std::move(executor)) {}

// A key of only white space counts as not set.
asio::awaitable<bool> ClaudeProvider::isAvailable() { co_return !trim(m_setup.apiKey).empty(); }

namespace {
HttpRequest claudeRequest(const ProviderSetup& setup, const Json& body) {
    HttpRequest request;
    request.url = serviceUrl(setup.baseUrl, kClaudePublicAddress, "/v1/messages");
    request.headers = {{"x-api-key", setup.apiKey}, {"anthropic-version", std::string(kClaudeApiVersion)}, {"content-type", "application/json"}};
    request.body = toJsonLine(body);
    return request;
}
} // namespace

ChunkStream ClaudeProvider::chat(std::vector<ChatMessage> messages, ChatOptions options) {
    Json body = Json::object();
    // The call's model goes before the configured one; with neither, the body has no `model`
    // member.
    if (auto model = options.model ? options.model : m_setup.model) body["model"] = *model;
    // Only an absent option falls back to the provider's value; an explicit 0 is sent as 0.
    body["max_tokens"] = options.maxTokens.value_or(m_maxTokens);
    body["temperature"] = options.temperature.value_or(m_temperature);
    body["stream"] = true;
    body["messages"] = messageList(messages);
    if (auto system = chatSystemPrompt(options)) body["system"] = *system;
    return streamChat(m_executor, claudeRequest(m_setup, body), StreamService::Claude, "No response body", options.signal,
                      m_setup.apiKey, std::move(options.usage));
}

// Model, token limit and temperature come from the provider's setup here. Of the options, only
// `systemPrompt`, `signal` and `usage` are read.
asio::awaitable<InvokeResult> ClaudeProvider::invoke(std::vector<ChatMessage> messages, std::vector<ToolDefinition> tools,
                                                     ChatOptions options) {
    Json body = Json::object();
    if (m_setup.model) body["model"] = *m_setup.model;
    body["max_tokens"] = m_maxTokens;
    body["temperature"] = m_temperature;
    body["messages"] = messageList(messages);
    Json toolList = Json::array();
    for (const auto& tool : tools)
        toolList.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.parameters}});
    body["tools"] = std::move(toolList);
    if (auto system = invokeSystemPrompt(options)) body["system"] = *system;

    Json reply = co_await requestJson(m_executor, claudeRequest(m_setup, body), "Claude", options.signal,
                                      m_setup.apiKey);
    UsageCounts(options.usage.get(), name()).read(findMember(reply, "usage"), {"input_tokens"}, {"output_tokens"});
    InvokeResult result;
    const Json* listed = findMember(reply, "content");
    // A missing or malformed `content` is treated as an empty list, so the result has empty text
    // and no calls.
    Json content = listed && listed->is_array() ? *listed : Json::array();
    // Text blocks are joined without a separator. Blocks of other types add nothing to the text or
    // calls but remain in `rawContent`.
    for (const auto& block : content) {
        const auto type = textMember(block, "type");
        if (type == "text") {
            result.text += textMember(block, "text").value_or("");
        } else if (type == "tool_use") {
            ToolCall call;
            call.id = textMember(block, "id").value_or("");
            call.name = textMember(block, "name").value_or("");
            // Without an input, or with a null one, the call keeps its default empty object.
            if (const Json* input = findMember(block, "input"); input && !input->is_null()) call.input = *input;
            result.toolCalls.push_back(std::move(call));
        }
    }
    // Moved only after the loop, which still reads the blocks.
    result.rawContent = std::move(content);
    co_return result;
}

} // namespace korrin::providers
