// The summary's streaming call over real loopback HTTP, against the fake model server.

#include "journal/final_summary.h"

#include "core/engine_loop.h"
#include "settings/app_settings.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace korrin::journal {
namespace {

using namespace std::chrono_literals;

// Builds settings in which just the entry of `provider` is filled and its baseUrl leads to the
// loopback server, so the call reaches the fake server and nothing outside. A nullopt model or
// limit leaves that field unset in the entry, which is a different case from an empty model or a
// limit of 0.
settings::AppSettings pointedAt(const test::FakeModelServer& server, const std::string& provider,
                                std::optional<std::string> model, std::optional<std::int64_t> maxTokens) {
    settings::AppSettings config;
    config.activeProvider = provider;
    settings::ProviderConfigs configs;
    settings::ProviderConfig entry;
    entry.apiKey = "test-key";
    entry.model = std::move(model);
    entry.maxTokens = maxTokens;
    entry.baseUrl = server.url();
    configs.set(provider, entry);
    config.providerConfigs = configs;
    return config;
}

// Problem, solution and score are the three values that go into the prompt. The first test
// compares the sent text with summaryPrompt on these same literals, so a change here has to be
// made there too.
session::Session finishedSession() {
    session::Session session;
    session.problem = "Wie skaliere ich?";
    session.currentSolution = "- Sharding";
    session.finalScore = 82.5;
    session.status = "done";
    return session;
}

// Drives the coroutine to its end with runSync and hands back its result, so the tests can stay
// ordinary functions. The lambda takes its captures by reference, which works because they are
// parameters of this function and it waits for the result.
SummaryResult generate(const settings::AppSettings& config, CancelSignal signal = {},
                       std::function<void(std::string_view)> onChunk = {}) {
    return runSync<SummaryResult>([&]() -> asio::awaitable<SummaryResult> {
        co_return co_await generateSummary(finishedSession(), config, signal, providers::createProvider, onChunk);
    });
}

TEST(SummaryStream, ChunksArriveInOrderAndTheRequestIsTheSummarys) {
    test::FakeModelServer server;
    // The cuts fall inside the word "Problemstellung" and right behind a line break, so a join
    // that added a blank, trimmed a piece or dropped an empty line end would show in the text.
    server.setDefaultReply(test::FakeReply::streamOf({"## Problem", "stellung\n", "Skalierung ", "für Nutzer."}));
    std::vector<std::string> chunks;
    auto result = generate(pointedAt(server, "Claude", "claude-test", 1234), {},
                           [&](std::string_view chunk) { chunks.emplace_back(chunk); });

    EXPECT_EQ(result.text, "## Problemstellung\nSkalierung für Nutzer.");
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(chunks, (std::vector<std::string>{"## Problem", "stellung\n", "Skalierung ", "für Nutzer."}));
    // What the server received is compared, not what the client meant to send: the whole
    // instruction travels as one user message, and the body has no `system` key at all rather than
    // an empty one.
    auto request = server.lastRequest();
    EXPECT_EQ(request.userText(), summaryPrompt("Wie skaliere ich?", "- Sharding", 82.5));
    EXPECT_EQ(request.systemPrompt(), "");
    auto body = request.json();
    EXPECT_EQ(body["model"], "claude-test");
    EXPECT_EQ(body["max_tokens"], 1234);
    EXPECT_EQ(body["temperature"], 0.4);
    EXPECT_FALSE(body.contains("system"));
    EXPECT_EQ(body["messages"].size(), 1u);
}

TEST(SummaryStream, OllamaTakesModelAndLimitFromItsProviderConfigsEntry) {
    test::FakeModelServer server;
    server.setDefaultReply(test::FakeReply::streamOf({"Fazit."}));
    // Ollama's settings stand in two places, and each gets its own values: "llama-summary" with
    // 777 in the provider entry, "llama-agents" with 55 in ollamaConfig. The values in the request
    // therefore tell which place was read. Both places lead to the same server, so the address
    // tells nothing.
    auto config = pointedAt(server, "Ollama", "llama-summary", 777);
    settings::OllamaConfig ollama;
    ollama.host = "127.0.0.1";
    ollama.port = server.port();
    ollama.model = "llama-agents";
    ollama.maxTokens = 55;
    config.ollamaConfig = ollama;

    auto result = generate(config);
    EXPECT_EQ(result.text, "Fazit.");
    auto body = server.lastRequest().json();
    EXPECT_EQ(body["model"], "llama-summary");
    // Ollama takes the token limit as `num_predict` inside `options`, not as a `max_tokens` beside
    // the model.
    EXPECT_EQ(body["options"]["num_predict"], 777);
}

TEST(SummaryStream, AFailureKeepsTheTextSoFarAndShowsItsMessage) {
    test::FakeModelServer server;
    server.setDefaultReply(test::FakeReply::error(401, R"({"error":"invalid x-api-key"})"));
    // A refusal by the server comes back in `error` of the result, with the provider's name, the
    // status and the unchanged response body; the call itself still returns normally.
    auto refused = generate(pointedAt(server, "Claude", "m", std::nullopt));
    EXPECT_EQ(refused.text, "");
    EXPECT_EQ(refused.error, R"(Claude API error 401: {"error":"invalid x-api-key"})");

    auto unknown = pointedAt(server, "Claude", "m", std::nullopt);
    // The entry stays under "Claude" and just the active name changes, so the lookup of the
    // provider itself fails. That failure is reported through the result as well.
    unknown.activeProvider = "Mistral";
    EXPECT_EQ(generate(unknown).error, "Unknown provider: Mistral");
}

TEST(SummaryStream, CancellingBeforeTheAnswerShowsNoError) {
    test::FakeModelServer server;
    auto reply = test::FakeReply::streamOf({"nie"});
    reply.fault = test::FakeReply::Fault::NoHeaders;
    server.setDefaultReply(reply);
    auto config = pointedAt(server, "Claude", "m", std::nullopt);

    CancelSource source;
    auto result = runSync<SummaryResult>([&]() -> asio::awaitable<SummaryResult> {
        auto executor = co_await asio::this_coro::executor;
        // The timer runs on the executor of the call, so the abort arrives while generateSummary
        // is waiting. The 300 ms let the request reach the server first, which the count of one
        // request at the end confirms. `source` is declared outside the coroutine because the
        // handler refers to it.
        asio::steady_timer timer(executor, 300ms);
        timer.async_wait([&](std::error_code) { source.abort(); });
        co_return co_await generateSummary(finishedSession(), config, source.signal(), providers::createProvider);
    });
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(SummaryStream, CancellingAfterSomeChunksKeepsThem) {
    test::FakeModelServer server;
    auto reply = test::FakeReply::streamOf({"Erster Teil. ", "Zweiter Teil. ", "Dritter Teil."});
    // The abort comes from inside the callback for the first chunk, and the delay keeps the later
    // ones from being there already.
    reply.delay = 400ms;
    server.setDefaultReply(reply);
    CancelSource source;
    auto result = generate(pointedAt(server, "Claude", "m", std::nullopt), source.signal(),
                           [&](std::string_view) { source.abort(); });
    // The text received before the abort is kept as it came, with its blank at the end, and a
    // cancellation leaves `error` unset.
    EXPECT_EQ(result.text, "Erster Teil. ");
    EXPECT_EQ(result.error, std::nullopt);
    // Cancelling has to close the connection too; a call that merely stopped reading would leave
    // the server with an open stream.
    EXPECT_TRUE(server.waitForNoConnections(5s));
}

} // namespace
} // namespace korrin::journal
