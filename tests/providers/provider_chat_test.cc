// chat over real loopback HTTP against the fake model server: the increments of every wire
// format however the network cuts them, error statuses, missing bodies, cancellation before and
// during the body, consumers that stop early, and the network's faults.
#include "providers/chat_provider.h"

#include "core/text.h"
#include "providers/provider_requests.h"
#include "provider_test_support.h"
#include "support/test_support.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace korrin::providers {
namespace {

using namespace test;
using namespace std::chrono_literals;

const std::vector<std::string> kTexts = {"Hal", "lo ", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", "", "Ende."};

class EveryService : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryService, IncrementsArriveInOrderHoweverTheNetworkCutsThem) {
    struct Cut {
        const char* name;
        Split split;
        std::chrono::milliseconds delay;
        FakeReply::Framing framing;
    };
    const std::vector<Cut> cuts = {
        {"one write per event", Split::events(), 0ms, FakeReply::Framing::Chunked},
        {"the whole body at once", Split::whole(), 0ms, FakeReply::Framing::Length},
        {"one byte at a time", Split::every(1), 0ms, FakeReply::Framing::Chunked},
        {"dripping with pauses", Split::every(5), 1ms, FakeReply::Framing::Close},
    };
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.name);
        FakeModelServer server;
        FakeReply reply = FakeReply::streamOf(kTexts);
        reply.split = cut.split;
        reply.delay = cut.delay;
        reply.framing = cut.framing;
        server.setDefaultReply(reply);
        auto outcome = runChat(settingsFor(GetParam(), server), "Hallo");
        ASSERT_FALSE(outcome.error) << outcome.error->message();
        EXPECT_EQ(outcome.chunks, kTexts);
    }
}

TEST_P(EveryService, ALineAndACharacterSplitAcrossNetworkWritesArriveWhole) {
    FakeModelServer server;
    const std::string text = "\xF0\x9F\x98\x80\xC3\xA4";
    FakeReply reply = FakeReply::streamOf({text});
    const auto body = renderedFor(GetParam(), reply);
    const auto character = body.find(text);
    const auto lineStart = body.rfind('\n', character) == std::string::npos ? 0 : body.rfind('\n', character) + 1;
    // Cut inside the line, inside the 4-byte character and inside the 2-byte one.
    reply.split = Split::at({lineStart + 3, character + 1, character + 5});
    reply.delay = 5ms;
    server.setDefaultReply(reply);
    auto outcome = runChat(settingsFor(GetParam(), server), "Hallo");
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.chunks, std::vector<std::string>{text});
}

TEST_P(EveryService, AnErrorStatusFailsWithServiceStatusAndTheWholeBody) {
    struct Case {
        int status;
        std::string body;
        std::string contentType;
    };
    const std::vector<Case> cases = {
        {401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})", "application/json"},
        {502, "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\xC3\xBC\xFF</body>\r\n</html>\r\n", "text/html"},
    };
    for (const auto& c : cases) {
        FakeModelServer server;
        server.setDefaultReply(FakeReply::error(c.status, c.body, c.contentType));
        auto outcome = runChat(settingsFor(GetParam(), server), "Hallo");
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->name(), "Error");
        // The body is decoded as text: invalid bytes become U+FFFD.
        EXPECT_EQ(outcome.error->message(),
                  GetParam() + " API error " + std::to_string(c.status) + ": " + sanitizeUtf8(c.body));
        EXPECT_TRUE(outcome.chunks.empty());
    }
}

TEST_P(EveryService, AReplyWithoutBodyFails) {
    FakeModelServer server;
    FakeReply reply;
    reply.status = 204;
    server.setDefaultReply(reply);
    auto outcome = runChat(settingsFor(GetParam(), server), "Hallo");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message(), GetParam() == "Ollama" ? "No response body from Ollama API" : "No response body");
}

TEST_P(EveryService, CancellingBeforeTheHeadersFailsWithAbortError) {
    FakeModelServer server;
    FakeReply reply;
    reply.fault = FakeReply::Fault::NoHeaders;
    server.setDefaultReply(reply);
    auto config = settingsFor(GetParam(), server);
    CancelSource source;
    ChatOptions options;
    options.signal = source.signal();
    auto error = runSync<std::optional<Error>>([&]() -> asio::awaitable<std::optional<Error>> {
        auto executor = co_await asio::this_coro::executor;
        auto provider = createProvider(config, executor);
        std::vector<ChatMessage> messages = {userMessage("Hallo")};
        auto stream = provider->chat(std::move(messages), options);
        // Abort once the server holds the request.
        // Parameters, not captures: the coroutine outlives the lambda object.
        auto abortOnceHeld = [](asio::any_io_executor executor, FakeModelServer* held,
                                CancelSource abort) -> asio::awaitable<void> {
            asio::steady_timer poll(executor);
            while (held->requestCount() == 0) {
                poll.expires_after(5ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
            abort.abort();
        };
        spawnLogged(executor, abortOnceHeld(executor, &server, source), "Test");
        try {
            co_await stream.next();
        } catch (const Error& e) {
            co_return e;
        }
        co_return std::nullopt;
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->name(), "AbortError");
    EXPECT_TRUE(server.waitForNoConnections()) << "the request was not released";
}

TEST_P(EveryService, CancellingWhileTokensArriveEndsQuietlyWithTheTextSoFar) {
    FakeModelServer server;
    // Two increments, then the service keeps the connection open and silent.
    FakeReply reply = FakeReply::streamOf({"eins ", "zwei ", "drei"});
    reply.fault = FakeReply::Fault::Stall;
    reply.faultAfter = bytesThroughLineWith(GetParam(), reply, "zwei ");
    server.setDefaultReply(reply);
    CancelSource source;
    ChatOptions options;
    options.signal = source.signal();
    auto outcome = runChat(settingsFor(GetParam(), server), {userMessage("Hallo")}, options, [&](const ChatOutcome& so) {
        if (so.chunks.size() == 2) source.abort();
        return true;
    });
    EXPECT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.chunks, (std::vector<std::string>{"eins ", "zwei "}));
    EXPECT_TRUE(server.waitForNoConnections()) << "the request was not released";
}

TEST_P(EveryService, AConsumerThatStopsEarlyReleasesTheRequest) {
    FakeModelServer server;
    FakeReply reply = FakeReply::streamOf({"a", "b", "c"});
    reply.fault = FakeReply::Fault::Stall;
    reply.faultAfter = bytesThroughLineWith(GetParam(), reply, "\"b\"");
    server.setDefaultReply(reply);
    auto outcome = runChat(settingsFor(GetParam(), server), {userMessage("Hallo")}, {},
                           [](const ChatOutcome& so) { return so.chunks.size() < 2; });
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.chunks, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(server.waitForNoConnections()) << "the request was not released";
}

TEST_P(EveryService, ABodyCutOffInTheMiddleFailsWithTheClientsError) {
    struct Case {
        FakeReply::Fault fault;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{{FakeReply::Fault::Reset, "Recv failure: Connection reset by peer"},
                                           {FakeReply::Fault::Close, "transfer closed with outstanding read data remaining"}}) {
        FakeModelServer server;
        FakeReply reply = FakeReply::streamOf({"vorher", "nachher"});
        // Cut just after the line that carries "vorher".
        reply.faultAfter = bytesThroughLineWith(GetParam(), reply, "vorher");
        reply.fault = c.fault;
        reply.delay = 5ms;
        server.setDefaultReply(reply);
        auto outcome = runChat(settingsFor(GetParam(), server), "Hallo");
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->name(), "Error");
        EXPECT_EQ(outcome.error->message(), c.message);
        EXPECT_EQ(outcome.chunks, std::vector<std::string>{"vorher"});
    }
}

// The error event as each service sends it in the middle of a reply, and the failure it becomes.
struct ErrorEventCase {
    std::string line;
    std::string message;
};

ErrorEventCase errorEventOf(const std::string& provider) {
    if (provider == "Claude")
        return {"event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
                "Claude API error: overloaded_error: Overloaded"};
    if (provider == "OpenAI")
        return {"data: {\"error\":{\"message\":\"The server had an error while processing your request.\","
                "\"type\":\"server_error\",\"param\":null,\"code\":null}}\n\n",
                "OpenAI API error: server_error: The server had an error while processing your request."};
    if (provider == "OpenRouter")
        return {"data: {\"id\":\"gen-1\",\"object\":\"chat.completion.chunk\",\"error\":{\"code\":\"server_error\","
                "\"message\":\"Provider disconnected unexpectedly\"},\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\"},"
                "\"finish_reason\":\"error\"}]}\n\n",
                "OpenRouter API error: server_error: Provider disconnected unexpectedly"};
    if (provider == "Gemini")
        return {"data: {\"error\":{\"code\":503,\"message\":\"The model is overloaded. Please try again later.\","
                "\"status\":\"UNAVAILABLE\"}}\r\n\r\n",
                "Gemini API error: UNAVAILABLE: The model is overloaded. Please try again later."};
    return {"{\"error\":\"an error was encountered while running the model: unexpected EOF\"}\n",
            "Ollama API error: an error was encountered while running the model: unexpected EOF"};
}

TEST_P(EveryService, AnErrorEventAfterSomeTextFailsTheRequestAfterHandingOnTheText) {
    // The reply's first two increments, the service's error event, and then a connection that
    // stays open: the request must end at the event, not wait for the body's end.
    const FakeReply text = FakeReply::streamOf({"Erst", "Zweites", "nie"});
    const std::string rendered = renderedFor(GetParam(), text);
    const auto event = errorEventOf(GetParam());
    const std::string before = rendered.substr(0, bytesThroughLineWith(GetParam(), text, "Zweites"));
    FakeModelServer server;
    FakeReply reply = FakeReply::raw(before + event.line + rendered.substr(before.size()),
                                     GetParam() == "Ollama" ? "application/x-ndjson" : "text/event-stream");
    reply.fault = FakeReply::Fault::Stall;
    reply.faultAfter = std::numeric_limits<std::size_t>::max();
    server.setDefaultReply(reply);

    auto outcome = runChat(settingsFor(GetParam(), server), "Hallo");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->name(), "Error");
    EXPECT_EQ(outcome.error->message(), event.message);
    EXPECT_EQ(outcome.chunks, (std::vector<std::string>{"Erst", "Zweites"}));
    EXPECT_TRUE(server.waitForNoConnections()) << "the request was not released";
}

TEST_P(EveryService, TheFakeServersErrorEventFailsTheRequestToo) {
    FakeModelServer server;
    FakeReply reply = FakeReply::streamOf({"Anfang"});
    reply.errorEvent = Json{{"type", "overloaded_error"}, {"message", "Overloaded"}};
    server.setDefaultReply(reply);
    auto outcome = runChat(settingsFor(GetParam(), server), "Hallo");
    ASSERT_TRUE(outcome.error);
    // Ollama's error lines carry only a message; Gemini's error names its kind by status.
    EXPECT_EQ(outcome.error->message(), GetParam() + " API error: " + (GetParam() == "Ollama" ? "" : "overloaded_error: ") +
                                            "Overloaded");
    EXPECT_EQ(outcome.chunks, std::vector<std::string>{"Anfang"});
}

TEST_P(EveryService, ALongErrorBodyIsCutInTheMessageAndLoggedOnce) {
    struct Case {
        const char* name;
        std::string body;
        std::string quoted; // what the message shows after "{service} API error 500: "
        bool logged;        // whether the whole body goes into the log
    };
    const std::string fits(kQuotedUnits, 'a');
    const std::string emoji = std::string(kQuotedUnits - 1, 'b') + "\xF0\x9F\x98\x80" + "c";
    std::string umlauts;
    for (std::size_t i = 0; i < kQuotedUnits + 10; ++i) umlauts += "\xC3\xA4";
    const std::string page = "<html>\r\n" + std::string(kQuotedUnits, 'h') + "\n</html>";
    const std::vector<Case> cases = {
        {"a body of exactly the quoted length is whole and not logged", fits, fits, false},
        {"one unit more is cut: half an emoji becomes U+FFFD", emoji,
         std::string(kQuotedUnits - 1, 'b') + "\xEF\xBF\xBD" "…", true},
        {"characters are counted in UTF-16 units", umlauts, utf16Prefix(umlauts, kQuotedUnits) + "…", true},
        {"line breaks stay on the one log line", page, "<html>\r\n" + std::string(kQuotedUnits - 8, 'h') + "…", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        server.setDefaultReply(FakeReply::error(500, c.body, "text/html"));
        QuietStderr quiet;
        korrin::test::LogCapture capture;
        auto outcome = runChat(settingsFor(GetParam(), server), "Hallo");
        ASSERT_TRUE(outcome.error);
        const std::string head = GetParam() + " API error 500";
        EXPECT_EQ(outcome.error->message(), head + ": " + c.quoted);
        std::vector<std::string> providerLines;
        for (const auto& line : capture.lines())
            if (line.starts_with("[Providers] ")) providerLines.push_back(line);
        if (c.logged) {
            EXPECT_EQ(providerLines, std::vector<std::string>{"[Providers] " + head + ", the whole body (" +
                                                              std::to_string(c.body.size()) + " bytes): " + quoteJson(c.body)});
        } else {
            EXPECT_EQ(providerLines, std::vector<std::string>{});
        }
    }
}

TEST_P(EveryService, AFiveMegabyteHtmlPageIsReadOnlyAsFarAsTheLogKeepsIt) {
    std::string page = "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>\n<body>\n";
    while (page.size() < 5 * 1024 * 1024) page += "<p>Es ist ein Fehler aufgetreten. Bitte später erneut versuchen.</p>\n";
    page += "<p>ENDE DER SEITE</p></body></html>\n";
    FakeModelServer server;
    FakeReply reply = FakeReply::error(500, page, "text/html");
    reply.split = Split::every(16 * 1024);
    server.setDefaultReply(reply);
    QuietStderr quiet;
    korrin::test::LogCapture capture;

    // The key's first letter is nowhere in the page, so no cut can look like the start of a key.
    auto outcome = runChat(settingsFor(GetParam(), server, "Q9-schluessel-fuer-den-test"), "Hallo");
    ASSERT_TRUE(outcome.error);
    const std::string head = GetParam() + " API error 500";
    EXPECT_EQ(outcome.error->message(), head + ": " + utf16Prefix(page, kQuotedUnits) + "…");

    std::vector<std::string> providerLines;
    for (const auto& line : capture.lines())
        if (line.starts_with("[Providers] ")) providerLines.push_back(line);
    ASSERT_EQ(providerLines.size(), 1u) << "the body must be logged exactly once";
    // Whole characters up to the cap: "ä" is two bytes, so the cut may fall one byte short.
    const std::string kept = Utf8Decoder().decode(std::string_view(page).substr(0, kLoggedBytes));
    EXPECT_EQ(providerLines[0], "[Providers] " + head + ", the first " + std::to_string(kept.size()) +
                                    " bytes of the body: " + quoteJson(kept));
    EXPECT_EQ(providerLines[0].find("ENDE DER SEITE"), std::string::npos);
    EXPECT_TRUE(server.waitForNoConnections()) << "the rest of the page was not given up";
}

INSTANTIATE_TEST_SUITE_P(Providers, EveryService, ::testing::ValuesIn(allServices()),
                         [](const auto& info) { return info.param; });

TEST(ChatStreams, RawEventStreamEdgeCasesOverTheNetwork) {
    // Comments, event names, CRLF endings, a CR/LF pair split between two writes, a byte-order
    // mark, "[DONE]" in the middle, invalid UTF-8, and a last line without a line feed.
    const std::string body = "\xEF\xBB\xBF: keep-alive\r\n\r\nevent: delta\r\n"
                             "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}\r\n\r\n"
                             "data: [DONE]\r\n\r\n"
                             "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\r\n"
                             "data: {\"choices\":[{\"delta\":{\"content\":\"verloren\"}}]}";
    FakeModelServer server;
    FakeReply reply = FakeReply::raw(body, "text/event-stream");
    const auto crlf = body.find("\r\n\r\ndata: [DONE]");
    reply.split = Split::at({2, crlf + 1, crlf + 3});
    reply.delay = 3ms;
    server.setDefaultReply(reply);
    auto outcome = runChat(settingsFor("OpenAI", server), "Hallo");
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.chunks, (std::vector<std::string>{"a\xEF\xBF\xBD", "b"}));
}

// The reading path is the same for every service; one of them carries the large reply.
TEST(ChatStreams, ATwentyMegabyteReplyStreamsWhole) {
    FakeModelServer server;
    const std::string piece(1000, 'x');
    FakeReply reply = FakeReply::streamOf({piece + "\xC3\xA4"});
    reply.repeat = 20000;
    reply.split = Split::every(64 * 1024 + 1);
    server.setDefaultReply(reply);
    std::size_t chunks = 0;
    std::size_t bytes = 0;
    auto outcome = runChat(settingsFor("Claude", server), {userMessage("Hallo")}, {}, [&](const ChatOutcome& so) {
        ++chunks;
        bytes += so.chunks.back().size();
        return true;
    });
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(chunks, 20000u);
    EXPECT_EQ(bytes, 20000u * 1002u);
    EXPECT_EQ(outcome.chunks.back(), piece + "\xC3\xA4");
}

TEST(ChatStreams, OllamaEndsAtTheDoneRecordEvenWhenMoreLinesFollowInTheSameWrite) {
    FakeModelServer server;
    FakeReply reply = FakeReply::raw("{\"message\":{\"content\":\"x\"},\"done\":false}\n{\"done\":true}\n"
                                     "{\"message\":{\"content\":\"danach\"},\"done\":false}\n",
                                     "application/x-ndjson");
    reply.split = Split::whole();
    reply.fault = FakeReply::Fault::Stall; // the stream must end without waiting for the body's end
    reply.faultAfter = std::numeric_limits<std::size_t>::max();
    server.setDefaultReply(reply);
    auto outcome = runChat(settingsFor("Ollama", server), "Hallo");
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.chunks, std::vector<std::string>{"x"});
    EXPECT_TRUE(server.waitForNoConnections()) << "the request was not released";
}

TEST(ChatStreams, ScriptedRepliesAreChosenByUserMessageAndSystemPrompt) {
    FakeModelServer server;
    server.whenUserSays("Kosten", FakeReply::streamOf({"Kostenantwort"}));
    server.whenSystemSays("Lehrer", FakeReply::streamOf({"Lehrerantwort"}));
    auto config = settingsFor("Claude", server);
    ChatOptions teacher;
    teacher.system = "Du bist ein Lehrer.";
    EXPECT_EQ(runChat(config, "Wie senken wir die Kosten?").text(), "Kostenantwort");
    EXPECT_EQ(runChat(config, "Bewerte das", teacher).text(), "Lehrerantwort");
    EXPECT_EQ(runChat(config, "Etwas anderes").text(), "OK");
}

TEST(ChatStreams, NetworkFailuresRaiseTheClientsErrorUnchanged) {
    const int port = closedPort();
    FakeModelServer server;
    auto refused = settingsFor("OpenAI", server);
    refused.providerConfigs->find("OpenAI")->baseUrl = "http://127.0.0.1:" + std::to_string(port);
    auto outcome = runChat(refused, "Hallo");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->name(), "Error");
    EXPECT_TRUE(outcome.error->message().starts_with("Failed to connect to 127.0.0.1 port " + std::to_string(port)))
        << outcome.error->message();
    EXPECT_TRUE(outcome.error->message().ends_with("Couldn't connect to server")) << outcome.error->message();

    auto unresolvable = settingsFor("Claude", server);
    unresolvable.providerConfigs->find("Claude")->baseUrl = "http://korrin-test.invalid";
    outcome = runChat(unresolvable, "Hallo");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message(), "Could not resolve host: korrin-test.invalid");

    auto notHttp = settingsFor("Claude", server);
    notHttp.providerConfigs->find("Claude")->baseUrl = "file:///etc";
    outcome = runChat(notHttp, "Hallo");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message(), "Protocol \"file\" not supported or disabled in libcurl");
}

// Token usage: what each service reports in its stream, in the forms its documentation shows, and
// reports that do not fit, which leave their count out and log one line for the request.
struct UsageCase {
    const char* name;
    std::string provider;
    std::optional<std::vector<Json>> usage; // the fake server's reports; none: its built-in ones
    std::optional<std::int64_t> input;
    std::optional<std::int64_t> output;
    std::optional<std::string> unfit; // what the one log line says
};

std::vector<UsageCase> streamUsageCases() {
    const auto none = std::nullopt;
    return {
        {"ClaudeStartCountsThePromptAndTheDeltaTheReply", "Claude",
         reports(R"([{"input_tokens":25,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1},)"
                 R"({"output_tokens":15}])"),
         25, 15, none},
        {"ClaudeCumulativeDeltasTheLastWins", "Claude",
         reports(R"([{"input_tokens":25,"output_tokens":1},{"input_tokens":25,"output_tokens":6},)"
                 R"({"input_tokens":27,"cache_read_input_tokens":0,"output_tokens":15}])"),
         27, 15, none},
        {"ClaudeTheFakeServersOwnReports", "Claude", none, 10, 2, none},
        {"GeminiEveryChunkCountsTheLastWins", "Gemini",
         reports(R"([{"promptTokenCount":8,"totalTokenCount":8},)"
                 R"({"promptTokenCount":8,"candidatesTokenCount":3,"totalTokenCount":11},)"
                 R"({"promptTokenCount":8,"candidatesTokenCount":17,"totalTokenCount":25,)"
                 R"("promptTokensDetails":[{"modality":"TEXT","tokenCount":8}]}])"),
         8, 17, none},
        {"OpenAICompatibleServerSendsAUsageChunk", "OpenAI",
         reports(R"([{"prompt_tokens":19,"completion_tokens":10,"total_tokens":29,"prompt_tokens_details":{"cached_tokens":0}}])"),
         19, 10, none},
        {"OpenRouterSendsAUsageChunk", "OpenRouter",
         reports(R"([{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46,"cost":0.00012}])"), 12, 34, none},
        {"OllamaDoneRecord", "Ollama",
         reports(R"([{"total_duration":5043500667,"load_duration":5025959,"prompt_eval_count":26,)"
                 R"("prompt_eval_duration":325953000,"eval_count":290,"eval_duration":4709213000}])"),
         26, 290, none},
        // Counts on a record before the done record are not Ollama's report.
        {"OllamaCountsOnlyInTheDoneRecord", "Ollama", reports(R"([{"prompt_eval_count":999,"eval_count":999},null])"),
         none, none, none},

        {"ClaudeWithoutUsage", "Claude", reports("[]"), none, none, none},
        {"GeminiWithoutUsage", "Gemini", reports("[]"), none, none, none},
        {"OpenAIPublicStreamSendsNone", "OpenAI", none, none, none, none},
        {"OpenRouterWithoutUsage", "OpenRouter", reports("[]"), none, none, none},
        {"OllamaDoneRecordWithoutCounts", "Ollama", none, none, none, none},

        {"ClaudeNegativeAndTextCounts", "Claude",
         reports(R"([{"input_tokens":-5,"output_tokens":1},{"output_tokens":"15"}])"), none, none,
         R"("input_tokens" is -5, no whole number of at least 0)"},
        {"ClaudeDeltaWithoutTheReplysCount", "Claude",
         reports(R"([{"input_tokens":25,"output_tokens":1},{"input_tokens":25}])"), 25, none,
         R"("output_tokens" is missing)"},
        {"OpenAIFractionAndNegativeCounts", "OpenAI", reports(R"([{"prompt_tokens":12.5,"completion_tokens":-1}])"), none,
         none, R"("prompt_tokens" is 12.5, no whole number of at least 0)"},
        {"OpenAIUsageThatIsNoObject", "OpenAI", reports(R"(["viele"])"), none, none, R"(it is "viele", no object)"},
        {"OpenRouterNullCount", "OpenRouter", reports(R"([{"prompt_tokens":12,"completion_tokens":null}])"), 12, none,
         R"("completion_tokens" is missing)"},
        {"GeminiWithoutThePromptCount", "Gemini", reports(R"([{"candidatesTokenCount":4,"totalTokenCount":4}])"), none, 4,
         R"("promptTokenCount" is missing)"},
        {"GeminiTextCount", "Gemini", reports(R"([{"promptTokenCount":"8","candidatesTokenCount":4}])"), none, 4,
         R"("promptTokenCount" is "8", no whole number of at least 0)"},
        {"OllamaTextCountAndAWholeNumberWrittenWithAFraction", "Ollama",
         reports(R"([{"prompt_eval_count":"26","eval_count":290.0}])"), none, 290,
         R"("prompt_eval_count" is "26", no whole number of at least 0)"},
        {"OllamaCountBeyondRange", "Ollama", reports(R"([{"prompt_eval_count":9223372036854775808,"eval_count":7}])"), none,
         7, R"("prompt_eval_count" is 9223372036854775808, no whole number of at least 0)"},
        {"OllamaWithoutTheReplysCount", "Ollama", reports(R"([{"prompt_eval_count":26}])"), 26, none,
         R"("eval_count" is missing)"},
    };
}

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class StreamUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(StreamUsage, TheSinkHoldsWhatTheServiceReported) {
    const auto& c = GetParam();
    QuietStderr quiet;
    korrin::test::LogCapture log;
    FakeModelServer server;
    FakeReply reply = FakeReply::streamOf({"Hallo", " Welt"});
    reply.usage = c.usage;
    // Reports cut between network writes arrive whole like the text.
    reply.split = Split::every(7);
    server.setDefaultReply(reply);
    ChatOptions options;
    options.usage = std::make_shared<RequestUsage>();
    auto outcome = runChat(settingsFor(c.provider, server), "Hallo", options);
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.text(), "Hallo Welt");
    EXPECT_EQ(options.usage->inputTokens, c.input);
    EXPECT_EQ(options.usage->outputTokens, c.output);
    if (c.unfit) EXPECT_EQ(usageLines(log), std::vector<std::string>{unfitLine(c.provider, *c.unfit)});
    else EXPECT_TRUE(usageLines(log).empty()) << usageLines(log)[0];
}

INSTANTIATE_TEST_SUITE_P(Chat, StreamUsage, ::testing::ValuesIn(streamUsageCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChatStreams, AStreamCutOffBeforeItsUsageReportKeepsOnlyWhatArrived) {
    struct Case {
        std::string provider;
        std::vector<Json> usage;
        std::optional<std::int64_t> input;
        std::optional<std::int64_t> output;
    };
    const std::vector<Case> cases = {
        // message_start has come, the closing message_delta has not: its output count of 1 is a
        // placeholder, so the reply's count stays unknown (the caller estimates it).
        {"Claude", reports(R"([{"input_tokens":25,"output_tokens":1},{"output_tokens":15}])"), 25, std::nullopt},
        {"OpenRouter", reports(R"([{"prompt_tokens":12,"completion_tokens":34}])"), std::nullopt, std::nullopt},
        {"Gemini", reports(R"([{"promptTokenCount":8,"candidatesTokenCount":17}])"), std::nullopt, std::nullopt},
        {"Ollama", reports(R"([{"prompt_eval_count":26,"eval_count":290}])"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        korrin::test::LogCapture log;
        FakeModelServer server;
        FakeReply reply = FakeReply::streamOf({"Hallo", " Welt"});
        reply.usage = c.usage;
        reply.fault = FakeReply::Fault::Close;
        reply.faultAfter = bytesThroughLineWith(c.provider, reply, " Welt");
        server.setDefaultReply(reply);
        ChatOptions options;
        options.usage = std::make_shared<RequestUsage>();
        auto outcome = runChat(settingsFor(c.provider, server), "Hallo", options);
        EXPECT_EQ(outcome.text(), "Hallo Welt");
        EXPECT_EQ(options.usage->inputTokens, c.input);
        EXPECT_EQ(options.usage->outputTokens, c.output);
        EXPECT_TRUE(usageLines(log).empty());
    }
}

} // namespace
} // namespace korrin::providers
