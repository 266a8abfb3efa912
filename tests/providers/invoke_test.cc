// invoke: one request without streaming in which the model may call tools. Its body uses the
// provider's own model, token limit and temperature and only `systemPrompt`; its reply becomes
// text, tool calls and the service's own forms of them.
#include "providers/chat_provider.h"

#include "provider_test_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace korrin::providers {
namespace {

using namespace test;

// Spliced as text into the expected bodies, which are compared character by character, so it has
// to stay compact and in the member order in which the provider writes it back.
const char* kSchema = R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})";

std::vector<ToolDefinition> tools() { return {{"suche", "Sucht im Archiv", Json::parse(kSchema)}}; }

// Options whose per-call fields invoke must not read.
ChatOptions invokeOptions() {
    // Each value differs from what the settings give, so a request that read one of them would
    // show it: the bodies below expect the settings' model, 4096 tokens and a temperature of 0.7,
    // and "Nutze Werkzeuge." as the system text.
    ChatOptions options;
    options.model = "nicht-dieses";
    options.maxTokens = 1;
    options.temperature = 0.1;
    options.system = "nicht dieser";
    options.systemPrompt = "Nutze Werkzeuge.";
    return options;
}

// Provider and messages live in the coroutine frame, which lasts until invoke has finished. The
// default argument is built anew for each call.
InvokeResult runInvoke(const settings::AppSettings& config, ChatOptions options = invokeOptions()) {
    return runSync<InvokeResult>([&]() -> asio::awaitable<InvokeResult> {
        auto provider = createProvider(config, co_await asio::this_coro::executor);
        // Built before the co_await: g++ 12 mishandles brace lists that live across one.
        std::vector<ChatMessage> messages = {userMessage("Hallo")};
        co_return co_await provider->invoke(std::move(messages), tools(), options);
    });
}

std::vector<std::string> callIds(const InvokeResult& result) {
    std::vector<std::string> ids;
    for (const auto& call : result.toolCalls) ids.push_back(call.id);
    return ids;
}

TEST(Invoke, ClaudeToolUseBlocks) {
    FakeModelServer server;
    // Kept in its own string because it serves twice: as the content the server sends and as the
    // form in which rawContent has to come back, with blocks and member order unchanged.
    const std::string content =
        R"([{"type":"text","text":"Ich "},{"type":"tool_use","id":"toolu_1","name":"suche","input":{"q":"x"}},)"
        R"({"type":"text","text":"suche."},{"type":"tool_use","id":"toolu_2","name":"leer"}])";
    server.setDefaultReply(FakeReply::raw(R"({"id":"msg_1","content":)" + content + R"(,"stop_reason":"tool_use"})"));
    auto result = runInvoke(settingsFor("Claude", server));
    EXPECT_EQ(server.lastRequest().target, "/v1/messages");
    // Compared as text, so the order of the members counts too. The system prompt is a member of
    // its own here and not a message.
    EXPECT_EQ(server.lastRequest().body,
              std::string(R"({"model":"claude-haiku-4-5-20251001","max_tokens":4096,"temperature":0.7,)"
                          R"("messages":[{"role":"user","content":"Hallo"}],)"
                          R"("tools":[{"name":"suche","description":"Sucht im Archiv","input_schema":)") +
                  kSchema + R"(}],"system":"Nutze Werkzeuge."})");
    // The two text blocks are joined across the tool call that stands between them: "Ich " and
    // "suche.".
    EXPECT_EQ(result.text, "Ich suche.");
    ASSERT_EQ(result.toolCalls.size(), 2u);
    EXPECT_EQ(result.toolCalls[0].id, "toolu_1");
    EXPECT_EQ(result.toolCalls[0].name, "suche");
    EXPECT_EQ(result.toolCalls[0].input, Json::parse(R"({"q":"x"})"));
    // toolu_2 came without input; the caller gets an empty object, not null.
    EXPECT_EQ(result.toolCalls[1].input, Json::object());
    ASSERT_TRUE(result.rawContent);
    EXPECT_EQ(toJsonLine(*result.rawContent), content);
    // Each family fills its own raw form: Claude rawContent, the chat completions services
    // openAIToolCalls, and Gemini neither.
    EXPECT_FALSE(result.openAIToolCalls);
}

TEST(Invoke, ClaudeReplyWithoutContent) {
    FakeModelServer server;
    server.setDefaultReply(FakeReply::raw(R"({"id":"msg_1","stop_reason":"end_turn"})"));
    // Only system is set. invoke reads systemPrompt, so the request must go out without any system
    // member.
    ChatOptions noSystem;
    noSystem.system = "nur system, kein systemPrompt";
    auto result = runInvoke(settingsFor("Claude", server), noSystem);
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.toolCalls.empty());
    ASSERT_TRUE(result.rawContent);
    EXPECT_EQ(*result.rawContent, Json::array());
    EXPECT_EQ(server.lastRequest().json().contains("system"), false);
}

TEST(Invoke, ChatCompletionsToolCalls) {
    for (const std::string provider : {"OpenAI", "OpenRouter"}) {
        SCOPED_TRACE(provider);
        FakeModelServer server;
        server.setDefaultReply(FakeReply::raw(
            R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Moment.","tool_calls":[)"
            R"({"id":"call_1","type":"function","function":{"name":"suche","arguments":"{\"q\":\"Kosten\"}"}},)"
            R"({"id":"call_2","type":"function","function":{"name":"leer"}}]}}]})"));
        auto result = runInvoke(settingsFor(provider, server));
        const auto request = server.lastRequest();
        EXPECT_EQ(request.target, provider == "OpenAI" ? "/v1/chat/completions" : "/api/v1/chat/completions");
        const std::string model = provider == "OpenAI" ? "gpt-4.1-mini" : "anthropic/claude-haiku-4-5";
        // The system prompt becomes the first message, and the token limit is sent as
        // max_completion_tokens.
        EXPECT_EQ(request.body, R"({"model":")" + model +
                                    R"(","max_completion_tokens":4096,"temperature":0.7,"messages":[{"role":"system","content":"Nutze Werkzeuge."},{"role":"user","content":"Hallo"}],)"
                                    R"("tools":[{"type":"function","function":{"name":"suche","description":"Sucht im Archiv","parameters":)" +
                                    kSchema + "}}]}");
        EXPECT_EQ(result.text, "Moment.");
        EXPECT_EQ(callIds(result), (std::vector<std::string>{"call_1", "call_2"}));
        // The service sends arguments as a JSON text inside the JSON; the input handed on is the
        // parsed value. A call without arguments, like call_2, gets an empty object.
        EXPECT_EQ(result.toolCalls[0].input, Json::parse(R"({"q":"Kosten"})"));
        EXPECT_EQ(result.toolCalls[1].name, "leer");
        EXPECT_EQ(result.toolCalls[1].input, Json::object());
        ASSERT_TRUE(result.openAIToolCalls);
        // The list is not a plain copy of the reply: call_2 had no arguments, and its entry is
        // completed with the text "{}".
        EXPECT_EQ(toJsonLine(*result.openAIToolCalls),
                  R"([{"id":"call_1","type":"function","function":{"name":"suche","arguments":"{\"q\":\"Kosten\"}"}},)"
                  R"({"id":"call_2","type":"function","function":{"name":"leer","arguments":"{}"}}])");
        EXPECT_FALSE(result.rawContent);
    }
}

TEST(Invoke, ChatCompletionsReplyWithoutToolCallsOrMessage) {
    FakeModelServer server;
    server.whenUserSays("Hallo", FakeReply::raw(R"({"choices":[{"message":{"role":"assistant","content":"Nur Text"}}]})"));
    auto result = runInvoke(settingsFor("OpenAI", server));
    EXPECT_EQ(result.text, "Nur Text");
    EXPECT_TRUE(result.toolCalls.empty());
    // A reply without tool_calls gives an empty list, not an unset one.
    ASSERT_TRUE(result.openAIToolCalls);
    EXPECT_EQ(*result.openAIToolCalls, Json::array());

    FakeModelServer empty;
    empty.setDefaultReply(FakeReply::raw(R"({"choices":[]})"));
    auto nothing = runInvoke(settingsFor("OpenRouter", empty));
    EXPECT_EQ(nothing.text, "");
    EXPECT_TRUE(nothing.toolCalls.empty());
}

TEST(Invoke, OpenAIDecidesTheReasoningRuleByItsOwnModel) {
    FakeModelServer server;
    server.setDefaultReply(FakeReply::raw(R"({"choices":[{"message":{"content":"ok"}}]})"));
    auto config = settingsFor("OpenAI", server);
    // For OpenAI the model name o3 takes the temperature out of the request. OpenRouter sends it
    // for the same name, so the rule belongs to the service and not to the shared format. The name
    // has to come from the settings, because options.model says "nicht-dieses".
    config.providerConfigs->find("OpenAI")->model = "o3";
    runInvoke(config);
    EXPECT_FALSE(server.lastRequest().json().contains("temperature"));
    config.activeProvider = "OpenRouter";
    config.providerConfigs->find("OpenRouter")->model = "o3";
    runInvoke(config);
    EXPECT_EQ(server.lastRequest().json()["temperature"], 0.7);
}

TEST(Invoke, ToolArgumentsThatAreNotJsonFailTheCall) {
    FakeModelServer server;
    // The arguments text is "{kaputt", broken JSON inside a valid reply. The whole call fails, so
    // no tool runs with an empty input in place of the unreadable one.
    server.setDefaultReply(FakeReply::raw(
        R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"suche","arguments":"{kaputt"}}]}}]})"));
    try {
        runInvoke(settingsFor("OpenAI", server));
        ADD_FAILURE() << "expected the parser's error";
    } catch (const Error& error) {
        EXPECT_EQ(error.name(), "Error");
        EXPECT_TRUE(error.message().starts_with("Invalid JSON: ")) << error.message();
    }
}

TEST(Invoke, GeminiFunctionCalls) {
    FakeModelServer server;
    server.setDefaultReply(FakeReply::raw(
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Ich "},{"functionCall":{"name":"suche","args":{"q":"x"}}},)"
        R"({"text":""},{"text":"suche."},{"functionCall":{"name":"leer"}}]}}]})"));
    auto result = runInvoke(settingsFor("Gemini", server));
    const auto request = server.lastRequest();
    // Gemini takes the model in the path, so the body has none, and the key goes into a header of
    // its own.
    EXPECT_EQ(request.target, "/v1beta/models/gemini-2.5-flash:generateContent");
    EXPECT_EQ(request.header("x-goog-api-key"), "sk-test-key");
    EXPECT_EQ(request.body, std::string(R"({"contents":[{"role":"user","parts":[{"text":"Hallo"}]}],)"
                                        R"("tools":[{"functionDeclarations":[{"name":"suche","description":"Sucht im Archiv","parameters":)") +
                                kSchema +
                                R"(}]}],"generationConfig":{"maxOutputTokens":4096,"temperature":0.7},)"
                                R"("systemInstruction":{"parts":[{"text":"Nutze Werkzeuge."}]}})");
    EXPECT_EQ(result.text, "Ich suche.");
    ASSERT_EQ(result.toolCalls.size(), 2u);
    // The reply has no ids for its calls, so the provider makes them: "gemini-", 13 digits, and a
    // suffix of digits and small letters. Two calls of one reply must differ.
    const std::regex id("gemini-[0-9]{13}-[0-9a-z]+");
    for (const auto& call : result.toolCalls) EXPECT_TRUE(std::regex_match(call.id, id)) << call.id;
    EXPECT_NE(result.toolCalls[0].id, result.toolCalls[1].id);
    EXPECT_EQ(result.toolCalls[0].input, Json::parse(R"({"q":"x"})"));
    EXPECT_EQ(result.toolCalls[1].name, "leer");
    EXPECT_EQ(result.toolCalls[1].input, Json::object());
    EXPECT_FALSE(result.rawContent);
    EXPECT_FALSE(result.openAIToolCalls);
}

TEST(Invoke, OllamaToolCallsWithObjectOrTextArguments) {
    FakeModelServer server;
    // Three forms of arguments: an object, which is taken as it is; JSON text, which is parsed;
    // and none, which gives an empty object.
    server.setDefaultReply(FakeReply::raw(
        R"({"model":"llama3.2","message":{"role":"assistant","content":"","tool_calls":[)"
        R"({"function":{"name":"suche","arguments":{"q":"Objekt","n":2}}},)"
        R"({"function":{"name":"suche","arguments":"{\"q\":\"Text\"}"}},)"
        R"({"function":{"name":"leer"}}]},"done":true})"));
    auto result = runInvoke(settingsFor("Ollama", server));
    const auto request = server.lastRequest();
    EXPECT_EQ(request.target, "/api/chat");
    // stream is written out as false, because Ollama streams when it is missing. The limits go
    // into options, with the token limit named num_predict.
    EXPECT_EQ(request.body, std::string(R"({"model":"llama3.2","stream":false,"messages":[{"role":"system","content":"Nutze Werkzeuge."},{"role":"user","content":"Hallo"}],)"
                                        R"("tools":[{"type":"function","function":{"name":"suche","description":"Sucht im Archiv","parameters":)") +
                                kSchema + R"(}}],"options":{"num_predict":4096,"temperature":0.7}})");
    EXPECT_EQ(result.text, "");
    ASSERT_EQ(result.toolCalls.size(), 3u);
    EXPECT_EQ(toJsonLine(result.toolCalls[0].input), R"({"q":"Objekt","n":2})");
    EXPECT_EQ(result.toolCalls[1].input, Json::parse(R"({"q":"Text"})"));
    EXPECT_EQ(result.toolCalls[2].input, Json::object());
    // These calls have no ids either. The last group is the position of the call in the reply, so
    // the three ids end in 0, 1 and 2.
    const std::regex id("ollama-([0-9]{13})-([0-9])");
    for (std::size_t i = 0; i < 3; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(result.toolCalls[i].id, match, id)) << result.toolCalls[i].id;
        EXPECT_EQ(match[2].str(), std::to_string(i));
    }
}

TEST(Invoke, ErrorStatusesAndBodiesThatAreNotJson) {
    for (const auto& provider : allServices()) {
        SCOPED_TRACE(provider);
        FakeModelServer server;
        server.whenUserSays("Hallo", FakeReply::error(400, R"({"error":{"message":"unknown model"}})"));
        // The error text is built from the service name, the status and the unchanged body:
        // "Claude API error 400: " and then the JSON.
        EXPECT_KORRIN_ERROR(runInvoke(settingsFor(provider, server)),
                            provider + R"( API error 400: {"error":{"message":"unknown model"}})");

        FakeModelServer html;
        // This reply has a good status, so the failure comes from reading it as JSON and not from
        // the status check.
        html.setDefaultReply(FakeReply::raw("<html>kein JSON</html>", "text/html"));
        try {
            runInvoke(settingsFor(provider, html));
            ADD_FAILURE() << "a body that is not JSON must fail";
        } catch (const Error& error) {
            EXPECT_TRUE(error.message().starts_with("Invalid JSON: ")) << error.message();
        }
    }
}

// Token usage of a reply that is not streamed: the service's one report, in its documented form.
TEST(Invoke, TheUsageSinkHoldsTheCountsOfTheReply) {
    struct Case {
        std::string provider;
        std::optional<std::vector<Json>> usage; // none: the fake server's own reply
        std::optional<std::int64_t> input;
        std::optional<std::int64_t> output;
        std::optional<std::string> unfit;
    };
    const auto none = std::nullopt;
    // Claude's built-in reply has counts, 10 and 1; those of OpenAI, Gemini and Ollama have none,
    // which leaves both empty and logs nothing. A count that is no whole number of at least 0
    // stays unset and does not spoil the other: input "11" is dropped, output 7 stays. When both
    // are bad, as with -8 and 17.5, one line names the first. A report that lacks one count is
    // logged too, unlike a reply with no report at all.
    const std::vector<Case> cases = {
        {"Claude", reports(R"([{"input_tokens":11,"cache_read_input_tokens":0,"output_tokens":7}])"), 11, 7, none},
        {"Claude", none, 10, 1, none},
        {"OpenAI", reports(R"([{"prompt_tokens":19,"completion_tokens":10,"total_tokens":29}])"), 19, 10, none},
        {"OpenAI", none, none, none, none},
        {"OpenRouter", reports(R"([{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46,"cost":0.1}])"), 12, 34, none},
        {"Gemini", reports(R"([{"promptTokenCount":8,"candidatesTokenCount":17,"totalTokenCount":25}])"), 8, 17, none},
        {"Gemini", none, none, none, none},
        {"Ollama", reports(R"([{"prompt_eval_count":26,"eval_count":290,"eval_duration":4709213000}])"), 26, 290, none},
        {"Ollama", none, none, none, none},

        {"Claude", reports(R"([{"input_tokens":"11","output_tokens":7}])"), none, 7,
         R"("input_tokens" is "11", no whole number of at least 0)"},
        {"OpenRouter", reports(R"([{"prompt_tokens":12}])"), 12, none, R"("completion_tokens" is missing)"},
        {"Gemini", reports(R"([{"promptTokenCount":-8,"candidatesTokenCount":17.5}])"), none, none,
         R"("promptTokenCount" is -8, no whole number of at least 0)"},
        {"Ollama", reports(R"([{"prompt_eval_count":26,"eval_count":[290]}])"), 26, none,
         R"("eval_count" is [290], no whole number of at least 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider + " " + (c.usage ? toJsonLine(Json(*c.usage)) : "built-in"));
        QuietStderr quiet;
        korrin::test::LogCapture log;
        FakeModelServer server;
        FakeReply reply = FakeReply::streamOf({"Hallo"});
        reply.usage = c.usage;
        server.setDefaultReply(reply);
        ChatOptions options = invokeOptions();
        // runInvoke takes the options by value, but the copied shared_ptr still points to this
        // object, so the counts can be read here afterwards. A new one per case keeps counts from
        // carrying over.
        options.usage = std::make_shared<RequestUsage>();
        // The text has to arrive even when the usage report is unfit: bad counts are logged, and
        // the call goes on.
        EXPECT_EQ(runInvoke(settingsFor(c.provider, server), options).text, "Hallo");
        EXPECT_EQ(options.usage->inputTokens, c.input);
        EXPECT_EQ(options.usage->outputTokens, c.output);
        if (c.unfit) EXPECT_EQ(usageLines(log), std::vector<std::string>{unfitLine(c.provider, *c.unfit)});
        else EXPECT_TRUE(usageLines(log).empty());
    }
}

} // namespace
} // namespace korrin::providers
