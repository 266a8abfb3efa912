// Claim extraction over real loopback HTTP, against the fake model server.

#include "engine/claim_extraction.h"

#include "core/engine_loop.h"
#include "engine/claims.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::engine {
namespace {

using Texts = std::vector<std::string>;

// The middle sentence is too short to count as a claim, so the sentence fallback yields two texts
// from this reply.
const std::string kReply = "Die Datenbank muss horizontal skalieren können. Kurz. "
                           "Caching reduziert die Last auf den Primärknoten.";

// Builds settings for one provider whose base URL leads to the fake server, so the real HTTP path
// runs on loopback.
settings::AppSettings pointedAt(const test::FakeModelServer& server, const std::string& provider) {
    settings::AppSettings config;
    config.activeProvider = provider;
    config.agentModel = "agenten-modell";
    settings::ProviderConfig entry;
    entry.apiKey = "test-key";
    entry.model = "konfiguriertes-modell"; // extraction takes agentModel all the same
    // Must not show up in the request, which is expected to ask for 800 tokens.
    entry.maxTokens = 9999;
    entry.baseUrl = server.url();
    settings::ProviderConfigs configs;
    configs.set(provider, entry);
    config.providerConfigs = configs;
    return config;
}

Texts extract(const std::string& reply, const settings::AppSettings& config) {
    return runSync<Texts>([&]() -> asio::awaitable<Texts> {
        // The executor is taken from the running coroutine, so extractClaims works on the loop
        // that runSync drives.
        auto executor = co_await asio::this_coro::executor;
        co_return co_await extractClaims(reply, config, executor);
    });
}

TEST(ClaimExtraction, RequestAndAnswer) {
    test::FakeModelServer server;
    // The fenced list arrives in two pieces, split between elements, so it parses only once
    // joined. The number and the short text are dropped.
    server.setDefaultReply(test::FakeReply::streamOf(
        {"```json\n[\"Die Datenbank braucht horizontale Skalierung.\", 42, ", "\"zu kurz\", \"Caching entlastet den Primärknoten.\"]\n```"}));
    // 2990 units plus a space and the nine letters of "Überlänge" make exactly 3000. Counting
    // UTF-8 bytes would cut earlier, as each umlaut takes two.
    const std::string reply = std::string(2990, 'x') + " Überlänge, die abgeschnitten wird.";
    const Texts claims = extract(reply, pointedAt(server, "Claude"));
    EXPECT_EQ(claims, (Texts{"Die Datenbank braucht horizontale Skalierung.", "Caching entlastet den Primärknoten."}));

    // Exactly one request: the extraction neither repeats itself nor asks twice.
    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.lastRequest();
    EXPECT_EQ(request.userText(), extractionUserMessage(reply));
    EXPECT_EQ(request.userText(), std::string(2990, 'x') + " Überlänge\n\nExtrahiere als JSON-Array:");
    EXPECT_EQ(request.systemPrompt(), std::string(kExtractionSystemPrompt));
    const Json body = request.json();
    EXPECT_EQ(body["model"], "agenten-modell");
    EXPECT_EQ(body["max_tokens"], 800);
    EXPECT_EQ(body["temperature"], 0);
}

TEST(ClaimExtraction, EveryFailureFallsBackToSentences) {
    const Texts sentences = {"Die Datenbank muss horizontal skalieren können",
                             "Caching reduziert die Last auf den Primärknoten"};
    struct Case {
        const char* name;
        test::FakeReply reply;
    };
    // Received in full, this would be a valid list with one claim, so the broken connection alone
    // must cause the fallback.
    test::FakeReply reset = test::FakeReply::streamOf({"[\"Die Datenbank braucht ", "horizontale Skalierung.\"]"});
    reset.fault = test::FakeReply::Fault::Reset;
    reset.faultAfter = 20;
    const std::vector<Case> cases = {
        {"prose", test::FakeReply::streamOf({"Ich habe keine Argumente gefunden."})},
        {"cut-off list", test::FakeReply::streamOf({"[\"Die Datenbank braucht horizontale Skalierung.\", \"Cach"})},
        {"error status", test::FakeReply::error(500, "{\"error\": \"kaputt\"}")},
        {"connection reset", reset},
    };
    for (const auto& c : cases) {
        test::FakeModelServer server;
        server.setDefaultReply(c.reply);
        EXPECT_EQ(extract(kReply, pointedAt(server, "OpenAI")), sentences) << c.name;
    }

    // A provider without a configuration must also end in the fallback and not in an exception.
    settings::AppSettings unknown;
    unknown.activeProvider = "Unbekannt";
    EXPECT_EQ(extract(kReply, unknown), sentences);
}

TEST(ClaimExtraction, AListWithoutLongTextsIsEmptyNotAFallback) {
    test::FakeModelServer server;
    // The list parses, so its emptiness is the answer. A fallback would return the two sentences
    // of kReply instead.
    server.setDefaultReply(test::FakeReply::streamOf({"[\"kurz\", 1, {}]"}));
    EXPECT_EQ(extract(kReply, pointedAt(server, "Gemini")), Texts{});
}

} // namespace
} // namespace korrin::engine
