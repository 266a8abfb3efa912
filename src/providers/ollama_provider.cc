/*
 * Talks to an Ollama server: a short probe for availability, a streamed chat and a tool-calling
 * request that is answered in one piece. chat and invoke build a JSON body and share ollamaRequest
 * for address and headers; chat hands the result to streamChat, while invoke waits for the whole
 * reply and maps it to an InvokeResult. The setup supplies the defaults for model, token limit and
 * temperature.
 */
#include "providers/ollama_provider.h"

#include "core/text.h"
#include "providers/chat_messages.h"
#include "providers/provider_requests.h"
#include "providers/usage_counts.h"

namespace korrin::providers {

// The limits are read from m_setup, not from the parameter, which has been moved from by then;
// this needs m_setup to stay declared before them.
OllamaProvider::OllamaProvider(OllamaSetup setup, asio::any_io_executor executor)
    : m_setup(std::move(setup)), m_maxTokens(m_setup.maxTokens.value_or(kDefaultMaxTokens)),
      m_temperature(m_setup.temperature.value_or(kDefaultTemperature)), m_executor(std::move(executor)) {}

namespace {
std::string baseAddress(const OllamaSetup& setup) { return ollamaAddress(setup.host, setup.port); }

// The method is not set because HttpRequest defaults to POST, the one method that sends a body.
HttpRequest ollamaRequest(const OllamaSetup& setup, const Json& body) {
    HttpRequest request;
    request.url = baseAddress(setup) + "/api/chat";
    request.headers = {{"content-type", "application/json"}};
    request.body = toJsonLine(body);
    return request;
}
} // namespace

asio::awaitable<bool> OllamaProvider::isAvailable() {
    HttpRequest probe;
    probe.method = "GET";
    probe.url = baseAddress(m_setup) + "/api/tags";
    // Three seconds for the whole probe, so that an unreachable server does not hold up the caller
    // for long.
    probe.timeout = std::chrono::milliseconds(3000);
    try {
        HttpResponse response = co_await httpFetch(m_executor, std::move(probe));
        // Only a status from 200 to 299 counts as available. The body is not read; destroying the
        // response stops the transfer.
        co_return response.ok();
    } catch (const std::exception&) {
        // A server that does not answer is simply not available.
    }
    co_return false;
}

ChunkStream OllamaProvider::chat(std::vector<ChatMessage> messages, ChatOptions options) {
    Json body = Json::object();
    // The call's model wins over the configured one; with neither, the member is left out of the
    // body.
    if (auto model = options.model ? options.model : m_setup.model) body["model"] = *model;
    body["stream"] = true;
    body["messages"] = toChatCompletionMessages(messages, chatSystemPrompt(options));
    body["options"] = Json{{"num_predict", options.maxTokens.value_or(m_maxTokens)},
                           {"temperature", options.temperature.value_or(m_temperature)}};
    return streamChat(m_executor, ollamaRequest(m_setup, body), StreamService::Ollama, "No response body from Ollama API",
                      options.signal, "", std::move(options.usage));
}

asio::awaitable<InvokeResult> OllamaProvider::invoke(std::vector<ChatMessage> messages, std::vector<ToolDefinition> tools,
                                                     ChatOptions options) {
    Json toolList = Json::array();
    for (const auto& tool : tools)
        toolList.push_back(Json{{"type", "function"},
                                {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}});
    Json body = Json::object();
    // Model, token limit and temperature come from the setup alone here; of the options, the
    // system prompt, the signal and the usage record are used.
    if (m_setup.model) body["model"] = *m_setup.model;
    body["stream"] = false;
    body["messages"] = toChatCompletionMessages(messages, invokeSystemPrompt(options));
    body["tools"] = std::move(toolList);
    body["options"] = Json{{"num_predict", m_maxTokens}, {"temperature", m_temperature}};

    Json reply = co_await requestJson(m_executor, ollamaRequest(m_setup, body), "Ollama", options.signal, "");
    // The reply is the one record that ends a stream, counts included.
    UsageCounts(options.usage.get(), name()).read(&reply, {"prompt_eval_count"}, {"eval_count"});
    const Json* found = findMember(reply, "message");
    // A missing or malformed message becomes an empty object, so the lookups below find nothing
    // and the result has empty text and no tool calls.
    const Json message = found && found->is_object() ? *found : Json::object();

    InvokeResult result;
    result.text = textMember(message, "content").value_or("");
    const Json* calls = findMember(message, "tool_calls");
    if (calls && calls->is_array()) {
        const std::string time = std::to_string(nowMs());
        std::size_t index = 0;
        for (const auto& call : *calls) {
            const Json* function = findMember(call, "function");
            ToolCall toolCall;
            // The ids are made here: the time is taken once per reply and the index tells its
            // calls apart, as in "ollama-<time>-0" and "ollama-<time>-1".
            toolCall.id = "ollama-" + time + "-" + std::to_string(index++);
            toolCall.name = function ? textMember(*function, "name").value_or("") : "";
            const Json* arguments = function ? findMember(*function, "arguments") : nullptr;
            // Arguments may come as JSON text, which is parsed, or as a value, which is taken as
            // it is; null or missing ones leave the input as ToolCall initialises it.
            if (arguments && arguments->is_string()) toolCall.input = parseJson(arguments->get<std::string>());
            else if (arguments && !arguments->is_null()) toolCall.input = *arguments;
            result.toolCalls.push_back(std::move(toolCall));
        }
    }
    co_return result;
}

} // namespace korrin::providers
