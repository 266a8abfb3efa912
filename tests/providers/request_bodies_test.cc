// What each client sends: the exact request body (fields in their order), the address and the
// headers, as the fake model server received them over loopback HTTP.
#include "providers/chat_provider.h"

#include "provider_test_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::providers {
namespace {

using namespace test;

// Takes the options by position, so a case in the table fits on one line. std::nullopt leaves a
// field unset, and the request then falls back to the configured value; an empty string counts as
// set. For example, options("", ...) makes Claude send "model":"", while options(std::nullopt,
// ...) makes it send the configured model. The same distinction decides between system and
// systemPrompt: a system of "" still keeps systemPrompt "P" out of the body.
ChatOptions options(std::optional<std::string> model, std::optional<std::int64_t> maxTokens,
                    std::optional<double> temperature, std::optional<std::string> system,
                    std::optional<std::string> systemPrompt = std::nullopt) {
    ChatOptions o;
    o.model = std::move(model);
    o.maxTokens = maxTokens;
    o.temperature = temperature;
    o.system = std::move(system);
    o.systemPrompt = std::move(systemPrompt);
    return o;
}

// Content is Json because a message may hold plain text or a list of parts. Fields other than role
// and content keep their defaults; conversation() fills in the tool fields where it needs them.
ChatMessage message(std::string role, Json content) {
    ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

// A conversation with every kind of message the clients convert.
std::vector<ChatMessage> conversation() {
    ChatMessage system = message("system", "Regel im Verlauf");
    // The image between two texts shows how each service treats parts. Claude's expected body
    // keeps the list as it is; the OpenAI and Gemini bodies drop the image and join the texts to
    // "Teil 1, Teil 2".
    ChatMessage user = message("user", Json::parse(R"([{"type":"text","text":"Teil 1, "},{"type":"image","source":{"data":"x"}},{"type":"text","text":"Teil 2"}])"));
    ChatMessage assistant = message("assistant", "Ich rufe ein Werkzeug.");
    // The arguments are a string that itself holds JSON, so the expected bodies must show them
    // still escaped and not expanded into an object.
    assistant.tool_calls = Json::parse(R"([{"id":"call_1","type":"function","function":{"name":"suche","arguments":"{\"q\":\"x\"}"}}])");
    ChatMessage tool = message("tool", "Ergebnis");
    tool.tool_call_id = "call_1";
    tool.name = "suche";
    // A tool result with no tool_call_id and a name that is set but empty. Claude's body passes
    // this on as "name":"" without an id, whereas OpenAI's has "tool_call_id":"" and no name.
    // Gemini's body carries neither field, and the tool result appears there under the role
    // "user".
    ChatMessage anonymousTool = message("tool", "ohne Id");
    anonymousTool.name = "";
    return {system, user, assistant, tool, anonymousTool};
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores. An empty adjust leaves the settings from settingsFor as they
// are. The target includes the query string, and target and body are both compared as whole
// strings.
struct BodyCase {
    const char* name;
    std::string provider;
    std::vector<ChatMessage> messages;
    ChatOptions options;
    std::function<void(settings::AppSettings&)> adjust;
    std::string target;
    std::string body;
};

// Returns a reference into the given settings, so an assignment through it changes what the client
// is later built from. The result of find is dereferenced unchecked: the name must exist in
// providerConfigs.
settings::ProviderConfig& entry(settings::AppSettings& config, const std::string& name) {
    return *config.providerConfigs->find(name);
}

std::vector<BodyCase> bodyCases() {
    const std::vector<ChatMessage> hallo = {userMessage("Hallo")};
    // Rows are best read in contrast. OpenAI leaves the temperature out for o4-mini and o3, even
    // when the call asks for 0.0, and a per-call gpt-4.1 over a stored o3 brings it back;
    // OpenRouter sends it for o4-mini too. Gemini's model appears in the target rather than in the
    // body. A temperature of 0.0 must arrive as 0, which proves that zero is not taken for
    // "unset".
    return {
        {"ClaudeAllOptions", "Claude", hallo, options("claude-sonnet-4-6", 100, 0.0, "Sei knapp."), {}, "/v1/messages",
         R"({"model":"claude-sonnet-4-6","max_tokens":100,"temperature":0,"stream":true,"messages":[{"role":"user","content":"Hallo"}],"system":"Sei knapp."})"},
        {"ClaudeProviderValues", "Claude", hallo, {}, {}, "/v1/messages",
         R"({"model":"claude-haiku-4-5-20251001","max_tokens":4096,"temperature":0.7,"stream":true,"messages":[{"role":"user","content":"Hallo"}]})"},
        {"ClaudeEmptySystemWinsOverSystemPrompt", "Claude", hallo, options(std::nullopt, std::nullopt, std::nullopt, "", "P"),
         {}, "/v1/messages",
         R"({"model":"claude-haiku-4-5-20251001","max_tokens":4096,"temperature":0.7,"stream":true,"messages":[{"role":"user","content":"Hallo"}]})"},
        {"ClaudeSystemPromptWhenSystemIsAbsent", "Claude", hallo,
         options(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Prompt"), {}, "/v1/messages",
         R"({"model":"claude-haiku-4-5-20251001","max_tokens":4096,"temperature":0.7,"stream":true,"messages":[{"role":"user","content":"Hallo"}],"system":"Prompt"})"},
        {"ClaudeEmptyModelIsSentEmpty", "Claude", hallo, options("", std::nullopt, std::nullopt, std::nullopt), {},
         "/v1/messages",
         R"({"model":"","max_tokens":4096,"temperature":0.7,"stream":true,"messages":[{"role":"user","content":"Hallo"}]})"},
        {"ClaudeConstructorDefaultsForAStoredConfigWithoutThem", "Claude", hallo, {},
         [](settings::AppSettings& c) {
             // With both values gone from the stored entry, the client's own defaults show. Only
             // max_tokens tells them apart, 2048 here against 4096 from the default settings; the
             // temperature is 0.7 either way.
             entry(c, "Claude").maxTokens.reset();
             entry(c, "Claude").temperature.reset();
         },
         "/v1/messages",
         R"({"model":"claude-haiku-4-5-20251001","max_tokens":2048,"temperature":0.7,"stream":true,"messages":[{"role":"user","content":"Hallo"}]})"},
        {"ClaudeMessagesPassUnchanged", "Claude", conversation(), options("m", 5, 0.5, std::nullopt), {}, "/v1/messages",
         R"({"model":"m","max_tokens":5,"temperature":0.5,"stream":true,"messages":[)"
         R"({"role":"system","content":"Regel im Verlauf"},)"
         R"({"role":"user","content":[{"type":"text","text":"Teil 1, "},{"type":"image","source":{"data":"x"}},{"type":"text","text":"Teil 2"}]},)"
         R"({"role":"assistant","content":"Ich rufe ein Werkzeug.","tool_calls":[{"id":"call_1","type":"function","function":{"name":"suche","arguments":"{\"q\":\"x\"}"}}]},)"
         R"({"role":"tool","content":"Ergebnis","tool_call_id":"call_1","name":"suche"},)"
         R"({"role":"tool","content":"ohne Id","name":""}]})"},
        {"OpenAITemperatureZeroAfterTheMessages", "OpenAI", hallo, options("gpt-4.1-mini", 20, 0.0, "S"), {},
         "/v1/chat/completions",
         R"({"model":"gpt-4.1-mini","max_completion_tokens":20,"stream":true,"messages":[{"role":"system","content":"S"},{"role":"user","content":"Hallo"}],"temperature":0})"},
        {"OpenAIReasoningModelSendsNoTemperature", "OpenAI", hallo, options("o4-mini", 20, 0.0, ""), {},
         "/v1/chat/completions",
         R"({"model":"o4-mini","max_completion_tokens":20,"stream":true,"messages":[{"role":"user","content":"Hallo"}]})"},
        {"OpenAIThePerCallModelDecidesTheReasoningRule", "OpenAI", hallo, options("gpt-4.1", std::nullopt, std::nullopt, std::nullopt),
         [](settings::AppSettings& c) { entry(c, "OpenAI").model = "o3"; }, "/v1/chat/completions",
         R"({"model":"gpt-4.1","max_completion_tokens":4096,"stream":true,"messages":[{"role":"user","content":"Hallo"}],"temperature":0.7})"},
        {"OpenAIProviderReasoningModelWithoutCallModel", "OpenAI", hallo, {},
         [](settings::AppSettings& c) { entry(c, "OpenAI").model = "o3"; }, "/v1/chat/completions",
         R"({"model":"o3","max_completion_tokens":4096,"stream":true,"messages":[{"role":"user","content":"Hallo"}]})"},
        {"OpenAIChatCompletionMessages", "OpenAI", conversation(), options("gpt-4.1", 7, 1.0, "Oben"), {},
         "/v1/chat/completions",
         R"({"model":"gpt-4.1","max_completion_tokens":7,"stream":true,"messages":[)"
         R"({"role":"system","content":"Oben"},{"role":"system","content":"Regel im Verlauf"},)"
         R"({"role":"user","content":"Teil 1, Teil 2"},)"
         R"({"role":"assistant","content":"Ich rufe ein Werkzeug.","tool_calls":[{"id":"call_1","type":"function","function":{"name":"suche","arguments":"{\"q\":\"x\"}"}}]},)"
         R"({"role":"tool","content":"Ergebnis","tool_call_id":"call_1","name":"suche"},)"
         R"({"role":"tool","content":"ohne Id","tool_call_id":""}],"temperature":1})"},
        {"OpenRouterAlwaysSendsTemperatureBeforeStream", "OpenRouter", hallo, options("o4-mini", std::nullopt, std::nullopt, "S"),
         {}, "/api/v1/chat/completions",
         R"({"model":"o4-mini","max_completion_tokens":4096,"temperature":0.7,"stream":true,"messages":[{"role":"system","content":"S"},{"role":"user","content":"Hallo"}]})"},
        {"GeminiContentsConfigAndInstruction", "Gemini", hallo, options(std::nullopt, 20, 0.0, "S"), {},
         "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse",
         R"({"contents":[{"role":"user","parts":[{"text":"Hallo"}]}],"generationConfig":{"maxOutputTokens":20,"temperature":0},"systemInstruction":{"parts":[{"text":"S"}]}})"},
        {"GeminiRolesAndJoinedParts", "Gemini", conversation(), options("gemini-2.5-pro", 9, 0.25, ""), {},
         "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse",
         R"({"contents":[{"role":"user","parts":[{"text":"Regel im Verlauf"}]},{"role":"user","parts":[{"text":"Teil 1, Teil 2"}]},)"
         R"({"role":"model","parts":[{"text":"Ich rufe ein Werkzeug."}]},{"role":"user","parts":[{"text":"Ergebnis"}]},)"
         R"({"role":"user","parts":[{"text":"ohne Id"}]}],"generationConfig":{"maxOutputTokens":9,"temperature":0.25}})"},
        {"GeminiStoredConfigWithoutTemperatureUsesOne", "Gemini", hallo, {},
         [](settings::AppSettings& c) { entry(c, "Gemini").temperature.reset(); },
         "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse",
         R"({"contents":[{"role":"user","parts":[{"text":"Hallo"}]}],"generationConfig":{"maxOutputTokens":4096,"temperature":1}})"},
        {"OllamaBody", "Ollama", hallo, options("llama3.2", 20, 0.0, "S"), {}, "/api/chat",
         R"({"model":"llama3.2","stream":true,"messages":[{"role":"system","content":"S"},{"role":"user","content":"Hallo"}],"options":{"num_predict":20,"temperature":0}})"},
        {"OllamaValuesOfItsConfiguration", "Ollama", hallo, {},
         [](settings::AppSettings& c) {
             // Ollama takes its values from ollamaConfig, not from an entry in providerConfigs. As
             // the call passes no options, 512 must come out as num_predict and 0.2 as
             // temperature, both nested under "options".
             c.ollamaConfig->model = "mistral";
             c.ollamaConfig->maxTokens = 512;
             c.ollamaConfig->temperature = 0.2;
         },
         "/api/chat",
         R"({"model":"mistral","stream":true,"messages":[{"role":"user","content":"Hallo"}],"options":{"num_predict":512,"temperature":0.2}})"},
    };
}

class RequestBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RequestBodies, ChatSendsExactlyThisBody) {
    const auto& c = GetParam();
    // Each case gets its own server, so the request count below starts at zero.
    FakeModelServer server;
    auto config = settingsFor(c.provider, server);
    // Runs after settingsFor, so a case's change has the last word over the defaults and the
    // server address.
    if (c.adjust) c.adjust(config);
    auto outcome = runChat(config, c.messages, c.options);
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.text(), "OK");
    // Exactly one request also means that the chat was not sent twice, and it makes lastRequest()
    // the one under test.
    ASSERT_EQ(server.requestCount(), 1u);
    auto request = server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.target);
    // Compares text, not parsed JSON: a different field order or a number written as 0.0 instead
    // of 0 fails the test.
    EXPECT_EQ(request.body, c.body);
}

// Names each test after its row instead of its index, so a failure or a filter points at the case
// directly.
INSTANTIATE_TEST_SUITE_P(Chat, RequestBodies, ::testing::ValuesIn(bodyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The counts a caller asks for come only from the reply: both requests of every service are the
// same bytes with and without a usage sink.
TEST(RequestBodies, AUsageSinkChangesNoRequest) {
    for (const auto& provider : allServices()) {
        SCOPED_TRACE(provider);
        FakeModelServer server;
        const auto config = settingsFor(provider, server);
        // Sends one streamed chat and then one invoke with the same options, so each call adds two
        // requests to the server's list. The sink is the only difference between the two passes.
        auto send = [&](bool withSink) {
            ChatOptions callOptions = options("m", 20, 0.5, "S");
            if (withSink) callOptions.usage = std::make_shared<RequestUsage>();
            EXPECT_FALSE(runChat(config, "Hallo", callOptions).error);
            runSync<InvokeResult>([&]() -> asio::awaitable<InvokeResult> {
                // The client is created inside the coroutine because it needs the executor that
                // runs the call.
                auto client = createProvider(config, co_await asio::this_coro::executor);
                std::vector<ChatMessage> messages = {userMessage("Hallo")};
                std::vector<ToolDefinition> tools = {{"suche", "Sucht", Json::parse(R"({"type":"object"})")}};
                co_return co_await client->invoke(std::move(messages), std::move(tools), callOptions);
            });
        };
        send(false);
        send(true);
        const auto requests = server.requests();
        // The loop below indexes up to 3, so a wrong count has to end the test here.
        ASSERT_EQ(requests.size(), 4u);
        // The order is chat, invoke without a sink, then chat, invoke with one. Request 0 is
        // therefore paired with 2 and request 1 with 3. Both passes use one server, so the address
        // cannot make the headers differ.
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(requests[i + 2].target, requests[i].target);
            EXPECT_EQ(requests[i + 2].body, requests[i].body);
            EXPECT_EQ(requests[i + 2].headers, requests[i].headers);
        }
    }
}

// Headers in present must arrive with exactly the given value; those in absent must not arrive at
// all. The absent lists mainly name the key headers of other services, so a key sent under the
// wrong header is noticed.
struct HeaderCase {
    std::string provider;
    std::vector<std::pair<std::string, std::string>> present;
    std::vector<std::string> absent;
};

TEST(RequestHeaders, EachServiceSendsItsHeadersAndNoOthers) {
    const std::vector<HeaderCase> cases = {
        {"Claude",
         {{"x-api-key", "sk-test-key"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
         {"authorization", "x-goog-api-key", "http-referer"}},
        {"OpenAI", {{"authorization", "Bearer sk-test-key"}, {"content-type", "application/json"}},
         {"x-api-key", "http-referer", "x-goog-api-key"}},
        {"OpenRouter",
         {{"authorization", "Bearer sk-test-key"}, {"content-type", "application/json"}, {"http-referer", "https://korrin.app"}},
         {"x-api-key"}},
        {"Gemini", {{"content-type", "application/json"}, {"x-goog-api-key", "sk-test-key"}},
         {"authorization", "x-api-key"}},
        {"Ollama", {{"content-type", "application/json"}}, {"authorization", "x-api-key", "x-goog-api-key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        FakeModelServer server;
        // settingsFor writes the test key into every provider entry, yet the Ollama row expects no
        // key header.
        auto outcome = runChat(settingsFor(c.provider, server), "Hallo");
        ASSERT_FALSE(outcome.error) << outcome.error->message();
        auto request = server.lastRequest();
        for (const auto& [name, value] : c.present) EXPECT_EQ(request.header(name), value) << name;
        for (const auto& name : c.absent) EXPECT_FALSE(request.header(name)) << name;
        // The key never travels in the address.
        EXPECT_EQ(request.target.find("sk-test-key"), std::string::npos) << request.target;
    }
}

TEST(RequestHeaders, TheRefererComesFromTheSettings) {
    FakeModelServer server;
    auto config = settingsFor("OpenRouter", server);
    config.openRouterReferer = "https://example.org/korrin";
    ASSERT_FALSE(runChat(config, "Hallo").error);
    // The name is in mixed case here and in lower case in the table above; both tests rely on a
    // lookup that ignores case.
    EXPECT_EQ(server.lastRequest().header("HTTP-Referer"), "https://example.org/korrin");
}

// Trimming comes before the check for line breaks: the newline at the end of "  sk-pasted\n"
// disappears and the request goes out, while a break in the middle of a key survives trimming and
// would begin a second header line.
TEST(RequestHeaders, AKeyWithSurroundingWhiteSpaceIsSentTrimmedAndOneWithALineBreakIsRefused) {
    FakeModelServer server;
    auto pasted = settingsFor("Claude", server, "  sk-pasted\n");
    ASSERT_FALSE(runChat(pasted, "Hallo").error);
    EXPECT_EQ(server.lastRequest().header("x-api-key"), "sk-pasted");

    auto broken = settingsFor("Claude", server, "sk-one\r\nX-Injected: yes");
    auto outcome = runChat(broken, "Hallo");
    ASSERT_TRUE(outcome.error);
    // The whole message is compared, including the header's name, so a change to its wording has
    // to be made here too.
    EXPECT_EQ(outcome.error->message(), "Ungültiger Wert für den HTTP-Header \"x-api-key\": er enthält einen Zeilenumbruch");
    // Still the one request from the trimmed key: the refused key fails before anything reaches
    // the server.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(RequestAddresses, ABaseUrlWithATrailingSlashOrAPathPrefixIsJoinedWithThePath) {
    FakeModelServer server;
    struct Case {
        std::string baseUrl;
        std::string target;
    };
    // Every slash at the end of the base URL is dropped and a path prefix is kept:
    // "/proxy/anthropic//" plus "/v1/messages" gives "/proxy/anthropic/v1/messages", without a
    // doubled slash.
    for (const auto& c : std::vector<Case>{{server.url() + "/", "/v1/messages"},
                                           {server.url() + "/proxy/anthropic//", "/proxy/anthropic/v1/messages"}}) {
        auto config = settingsFor("Claude", server);
        // Replaces the plain server address that settingsFor has just written; both variants still
        // lead to the same server.
        entry(config, "Claude").baseUrl = c.baseUrl;
        ASSERT_FALSE(runChat(config, "Hallo").error);
        EXPECT_EQ(server.lastRequest().target, c.target);
    }
}

} // namespace
} // namespace korrin::providers
