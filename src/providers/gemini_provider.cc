/*
 * Speaks to the Gemini API in two ways: chat streams a reply, and invoke offers tools and waits
 * for one whole JSON reply. Both convert the messages with the same helper, add the generation
 * limits and an optional system prompt, and build their request in geminiRequest. chat leaves the
 * reading to streamChat, while invoke picks text and function calls out of the reply itself.
 * Model, limits and key are stored at construction and only read afterwards, so the methods need
 * no order of calls.
 */
#include "providers/gemini_provider.h"

#include "core/text.h"
#include "providers/chat_messages.h"
#include "providers/provider_requests.h"
#include "providers/usage_counts.h"

#include <cmath>
#include <random>

namespace korrin::providers {
namespace {

// Every message becomes one element: "model" for the assistant, "user" for every other role.
Json toContents(const std::vector<ChatMessage>& messages) {
    Json contents = Json::array();
    for (const auto& message : messages) {
        Json element = Json::object();
        element["role"] = message.role == "assistant" ? "model" : "user";
        element["parts"] = Json::array({Json{{"text", contentText(message.content)}}});
        contents.push_back(std::move(element));
    }
    return contents;
}

// The system prompt goes into a field of its own, without a role; among the contents it would be
// sent as "user".
Json systemInstruction(const std::string& prompt) {
    return Json{{"parts", Json::array({Json{{"text", prompt}}})}};
}

// The digits after "0." of a random fraction in base 36, as JavaScript's
// Math.random().toString(36) writes them: the shortest digits that identify the double.
std::string randomBase36Digits() {
    // One engine per thread, seeded at its first use, so no lock is needed.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    // Keeps the top 53 of 64 bits, as many as a double holds exactly, and scales them into [0, 1):
    // 2^52 becomes 0.5.
    double fraction = static_cast<double>(engine() >> 11) * 0x1.0p-53;
    if (fraction == 0) return "0";
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Half the distance to the next double. Once the rest is smaller than this, the digits written
    // already identify the number.
    double delta = std::max(0.5 * (std::nextafter(fraction, 1.0) - fraction), std::nextafter(0.0, 1.0));
    std::string digits;
    do {
        // Each pass moves one digit in front of the point and scales delta with it. 0.5 gives 18,
        // the digit "i", with rest 0, so the loop ends with "i".
        fraction *= 36;
        delta *= 36;
        int digit = static_cast<int>(fraction);
        digits += kDigits[digit];
        fraction -= digit;
        // A rest above one half, or exactly one half after an odd digit, is rounded up, but only
        // if the rounded value still lies within delta.
        if (fraction > 0.5 || (fraction == 0.5 && (digit & 1))) {
            if (fraction + delta > 1) {
                // Round up, carrying through digits that were 'z'.
                while (!digits.empty()) {
                    // The last digit goes up by one, and a "z" is dropped and carried: "az"
                    // becomes "b". Digits that are all "z" leave the text empty, which the return
                    // turns into "0".
                    char last = digits.back();
                    int value = last <= '9' ? last - '0' : last - 'a' + 10;
                    digits.pop_back();
                    if (value + 1 < 36) {
                        digits += kDigits[value + 1];
                        break;
                    }
                }
                break;
            }
        }
    } while (fraction >= delta);
    return digits.empty() ? "0" : digits;
}

} // namespace

// The defaults are read from m_setup, since `setup` has been moved from by then; this relies on
// m_setup being declared first.
GeminiProvider::GeminiProvider(ProviderSetup setup, asio::any_io_executor executor)
    : m_setup(std::move(setup)), m_maxTokens(m_setup.maxTokens.value_or(kDefaultMaxTokens)),
      m_temperature(m_setup.temperature.value_or(kDefaultGeminiTemperature)), m_executor(std::move(executor)) {}

// Sends nothing: a key of white space alone counts as missing.
asio::awaitable<bool> GeminiProvider::isAvailable() { co_return !trim(m_setup.apiKey).empty(); }

namespace {
// The key goes into the x-goog-api-key header, the service's documented alternative to the
// query string: an address ends up in proxy logs and error texts, a header does not.
HttpRequest geminiRequest(const ProviderSetup& setup, const std::string& model, std::string_view method,
                          std::string_view query, const Json& body) {
    HttpRequest request;
    // For a model "m" the path is "/v1beta/models/m:generateContent"; the query is appended after
    // the address has been put together.
    request.url = serviceUrl(setup.baseUrl, kGeminiPublicAddress, "/v1beta/models/" + model + ":" + std::string(method)) +
                  std::string(query);
    request.headers = {{"content-type", "application/json"}, {"x-goog-api-key", setup.apiKey}};
    request.body = toJsonLine(body);
    return request;
}
} // namespace

ChunkStream GeminiProvider::chat(std::vector<ChatMessage> messages, ChatOptions options) {
    // A model in the options wins over the configured one, as do the token limit and temperature
    // below.
    const std::string model = options.model ? *options.model : m_setup.model.value_or("");
    Json body = Json::object();
    body["contents"] = toContents(messages);
    body["generationConfig"] = Json{{"maxOutputTokens", options.maxTokens.value_or(m_maxTokens)},
                                    {"temperature", options.temperature.value_or(m_temperature)}};
    if (auto system = chatSystemPrompt(options)) body["systemInstruction"] = systemInstruction(*system);
    // "alt=sse" asks for server-sent events instead of one JSON array.
    return streamChat(m_executor, geminiRequest(m_setup, model, "streamGenerateContent", "?alt=sse", body),
                      StreamService::Gemini, "No response body", options.signal, m_setup.apiKey, std::move(options.usage));
}

// Model, token limit and temperature are those of construction here; the options supply the system
// prompt, signal and usage.
asio::awaitable<InvokeResult> GeminiProvider::invoke(std::vector<ChatMessage> messages, std::vector<ToolDefinition> tools,
                                                     ChatOptions options) {
    Json declarations = Json::array();
    for (const auto& tool : tools)
        declarations.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}});
    Json body = Json::object();
    body["contents"] = toContents(messages);
    body["tools"] = Json::array({Json{{"functionDeclarations", std::move(declarations)}}});
    body["generationConfig"] = Json{{"maxOutputTokens", m_maxTokens}, {"temperature", m_temperature}};
    if (auto system = invokeSystemPrompt(options)) body["systemInstruction"] = systemInstruction(*system);

    Json reply = co_await requestJson(
        m_executor, geminiRequest(m_setup, m_setup.model.value_or(""), "generateContent", "", body), "Gemini",
        options.signal, m_setup.apiKey);

    // Counted before the reply is taken apart, so a reply without content still reports its
    // tokens.
    UsageCounts(options.usage.get(), name())
        .read(findMember(reply, "usageMetadata"), {"promptTokenCount"}, {"candidatesTokenCount", false});
    InvokeResult result;
    const Json* candidates = findMember(reply, "candidates");
    // Only the first candidate is read. A missing level passes null on to the next step, and the
    // result then comes back empty instead of throwing.
    const Json* candidate = candidates && candidates->is_array() && !candidates->empty() ? &(*candidates)[0] : nullptr;
    const Json* content = candidate ? findMember(*candidate, "content") : nullptr;
    const Json* parts = content ? findMember(*content, "parts") : nullptr;
    if (!parts || !parts->is_array()) co_return result;
    for (const auto& part : *parts) {
        // Text parts are joined without a separator, "Hel" and "lo" giving "Hello". The same part
        // may also carry a call.
        if (auto text = textMember(part, "text"); text && !text->empty()) result.text += *text;
        if (const Json* call = findMember(part, "functionCall"); call && call->is_object()) {
            ToolCall toolCall;
            // The id is made here, not read from the reply; the random digits tell apart calls
            // made in the same millisecond.
            toolCall.id = "gemini-" + std::to_string(nowMs()) + "-" + randomBase36Digits();
            toolCall.name = textMember(*call, "name").value_or("");
            // Absent or null arguments leave `input` at its default.
            if (const Json* args = findMember(*call, "args"); args && !args->is_null()) toolCall.input = *args;
            result.toolCalls.push_back(std::move(toolCall));
        }
    }
    co_return result;
}

} // namespace korrin::providers
