/*
 * Implements the chat-completions protocol once and lets two small subclasses fill in what
 * differs. chat and invoke in the base class build the JSON body, then ask the virtual url(),
 * headers() and temperature hooks for the service's own part. chat passes the request to
 * streamChat and returns its stream; invoke waits for the complete reply and reads text, usage and
 * tool calls from it. The configured key goes along with each request, both in the header and as
 * an argument of the request helpers.
 */
#include "providers/openai_provider.h"

#include "core/text.h"
#include "providers/chat_messages.h"
#include "providers/provider_requests.h"
#include "providers/usage_counts.h"

namespace korrin::providers {
namespace {

// Any name but "OpenRouter" is read as an OpenAI stream, so a further subclass with a stream form
// of its own needs a case here.
StreamService streamServiceOf(std::string_view name) {
    return name == "OpenRouter" ? StreamService::OpenRouter : StreamService::OpenAI;
}

} // namespace

bool isReasoningModel(const std::optional<std::string>& model) {
    // The size is checked before the characters are read, so "o" alone is no match. "o3" matches;
    // "gpt-4o" and "openai/o3" do not, since the digit must be the second character.
    return model && model->size() >= 2 && (*model)[0] == 'o' && (*model)[1] >= '0' && (*model)[1] <= '9';
}

ChatCompletionsProvider::ChatCompletionsProvider(ProviderSetup setup, asio::any_io_executor executor)
    : m_setup(std::move(setup)), m_maxTokens(m_setup.maxTokens.value_or(kDefaultMaxTokens)),
      m_temperature(m_setup.temperature.value_or(kDefaultTemperature)), m_executor(std::move(executor)) {}

// Sends nothing: a key that is more than white space counts as available, even if the service
// would refuse it.
asio::awaitable<bool> ChatCompletionsProvider::isAvailable() { co_return !trim(m_setup.apiKey).empty(); }

std::vector<std::pair<std::string, std::string>> ChatCompletionsProvider::headers() const {
    return {{"Authorization", "Bearer " + m_setup.apiKey}, {"content-type", "application/json"}};
}

ChunkStream ChatCompletionsProvider::chat(std::vector<ChatMessage> messages, ChatOptions options) {
    // The model of the call decides the temperature rule, not the provider's own.
    const auto model = options.model ? options.model : m_setup.model;
    const double temperature = options.temperature.value_or(m_temperature);
    const bool withTemperature = sendsTemperature(model);
    Json body = Json::object();
    if (model) body["model"] = *model;
    body["max_completion_tokens"] = options.maxTokens.value_or(m_maxTokens);
    // Decides only where the member is added. For OpenRouter the order is temperature, stream,
    // messages; for OpenAI it is stream, messages, temperature, and with a model such as "o3"
    // neither line adds one.
    if (withTemperature && temperatureBeforeStream()) body["temperature"] = temperature;
    body["stream"] = true;
    body["messages"] = toChatCompletionMessages(messages, chatSystemPrompt(options));
    if (withTemperature && !temperatureBeforeStream()) body["temperature"] = temperature;

    HttpRequest request;
    request.url = url();
    request.headers = headers();
    request.body = toJsonLine(body);
    return streamChat(m_executor, std::move(request), streamServiceOf(name()), "No response body", options.signal,
                      m_setup.apiKey, std::move(options.usage));
}

asio::awaitable<InvokeResult> ChatCompletionsProvider::invoke(std::vector<ChatMessage> messages,
                                                              std::vector<ToolDefinition> tools, ChatOptions options) {
    Json body = Json::object();
    // Unlike chat, this uses the model, token limit and temperature of the setup, and the
    // temperature rule therefore looks at the setup's model too.
    if (m_setup.model) body["model"] = *m_setup.model;
    body["max_completion_tokens"] = m_maxTokens;
    if (sendsTemperature(m_setup.model)) body["temperature"] = m_temperature;
    body["messages"] = toChatCompletionMessages(messages, invokeSystemPrompt(options));
    Json toolList = Json::array();
    for (const auto& tool : tools)
        toolList.push_back(Json{{"type", "function"},
                                {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}});
    body["tools"] = std::move(toolList);

    HttpRequest request;
    request.url = url();
    request.headers = headers();
    request.body = toJsonLine(body);
    Json reply = co_await requestJson(m_executor, std::move(request), std::string(name()), options.signal,
                                      m_setup.apiKey);

    // Usage is handed over before the message is read, so it is not lost when the arguments of a
    // tool call fail to parse further down.
    UsageCounts(options.usage.get(), name()).read(findMember(reply, "usage"), {"prompt_tokens"}, {"completion_tokens"});
    const Json* choices = findMember(reply, "choices");
    // Only the first choice is used. The check for an empty array must come before the index, and
    // a reply without choices ends as an empty result, not as an error.
    const Json* choice = choices && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
    const Json* found = choice ? findMember(*choice, "message") : nullptr;
    const Json message = found && found->is_object() ? *found : Json::object();

    InvokeResult result;
    result.text = textMember(message, "content").value_or("");
    // Each call is kept in two forms: the service's own, with the arguments as text, and a
    // ToolCall with the parsed input. Both are filled in the same pass, so their order agrees.
    Json openAICalls = Json::array();
    const Json* calls = findMember(message, "tool_calls");
    if (calls && calls->is_array()) {
        for (const auto& call : *calls) {
            const Json* function = findMember(call, "function");
            // Has to be a named object in the loop body, because fn may refer to it until the end
            // of the pass.
            const Json noFunction = Json::object();
            const Json& fn = function ? *function : noFunction;
            // Missing or null arguments stay "{}" and so parse to an empty object. A text is taken
            // as it is, and any other value is first written out as JSON, so that both forms start
            // from the same string.
            std::string arguments = "{}";
            if (const Json* raw = findMember(fn, "arguments"); raw && !raw->is_null())
                arguments = raw->is_string() ? raw->get<std::string>() : toJsonLine(*raw);
            ToolCall toolCall;
            toolCall.id = textMember(call, "id").value_or("");
            toolCall.name = textMember(fn, "name").value_or("");
            Json form = Json::object();
            form["id"] = toolCall.id;
            form["type"] = "function";
            form["function"] = Json{{"name", toolCall.name}, {"arguments", arguments}};
            openAICalls.push_back(std::move(form));
            // Arguments that are not JSON fail the call with the parser's reason.
            toolCall.input = parseJson(arguments);
            result.toolCalls.push_back(std::move(toolCall));
        }
    }
    // Set even when there were no calls, as an empty array.
    result.openAIToolCalls = std::move(openAICalls);
    co_return result;
}

OpenAIProvider::OpenAIProvider(ProviderSetup setup, asio::any_io_executor executor)
    : ChatCompletionsProvider(std::move(setup), std::move(executor)) {}

std::string OpenAIProvider::url() const { return serviceUrl(m_setup.baseUrl, kOpenAIPublicAddress, "/v1/chat/completions"); }

OpenRouterProvider::OpenRouterProvider(ProviderSetup setup, std::string referer, asio::any_io_executor executor)
    : ChatCompletionsProvider(std::move(setup), std::move(executor)), m_referer(std::move(referer)) {}

// Replaces the base list instead of extending it, so the authorization and content type have to be
// repeated. chat and invoke reach it through the virtual call.
std::vector<std::pair<std::string, std::string>> OpenRouterProvider::headers() const {
    return {{"Authorization", "Bearer " + m_setup.apiKey},
            {"content-type", "application/json"},
            {"HTTP-Referer", m_referer}};
}

std::string OpenRouterProvider::url() const {
    // The path starts with "/api", unlike OpenAI's; serviceUrl gets the configured base address
    // and the public one.
    return serviceUrl(m_setup.baseUrl, kOpenRouterPublicAddress, "/api/v1/chat/completions");
}

} // namespace korrin::providers
