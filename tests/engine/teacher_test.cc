// The teacher's request over real loopback HTTP, against the fake model server.

#include "engine/teacher.h"

#include "core/engine_loop.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korrin::engine {

using session::TeacherFeedback;

namespace {

// Builds settings whose active provider sends its requests to the fake server. Leaving model or
// maxTokens empty lets a test reach the fallback values.
settings::AppSettings pointedAt(const test::FakeModelServer& server, const std::string& provider,
                                std::optional<std::string> model, std::optional<std::int64_t> maxTokens) {
    settings::AppSettings config;
    config.activeProvider = provider;
    settings::ProviderConfig entry;
    entry.apiKey = "test-key";
    entry.model = std::move(model);
    entry.maxTokens = maxTokens;
    entry.baseUrl = server.url();
    settings::ProviderConfigs configs;
    // The entry is stored under the same name as activeProvider, which ties the key, model and
    // address to the provider in use.
    configs.set(provider, entry);
    config.providerConfigs = configs;
    return config;
}

// Runs the coroutine to its end and hands back the result, so tests can stay ordinary functions.
// Errors thrown inside must come out here, as the failure test relies on them.
TeacherFeedback evaluate(const settings::AppSettings& config, const std::string& problem, const std::string& solution,
                         int cycle) {
    // Capturing by reference works because runSync returns only once the result is there, while
    // the arguments are still alive.
    return runSync<TeacherFeedback>([&]() -> asio::awaitable<TeacherFeedback> {
        auto executor = co_await asio::this_coro::executor;
        co_return co_await runTeacherEvaluation(config, executor, problem, solution, cycle);
    });
}

TEST(TeacherRequest, RequestAndStreamedAnswer) {
    test::FakeModelServer server;
    // The answer arrives in pieces that cut through the JSON and through a multi-byte character.
    server.setDefaultReply(test::FakeReply::streamOf(
        {"Meine Bewertung:\n```json\n{\"score\": \"8", "1\", \"breakdown\": {\"tiefe\": 17}, \"approved\": \"false\", ",
         "\"feedback\": \"Gut durchdacht, Lasttests fe", "hlen.\", \"missing_aspects\": [\"Lasttests\"]}\n```"}));
    // The pieces must be joined before parsing: the score text is split into "8" and "1", and only
    // together do they give 81.
    const TeacherFeedback feedback =
        evaluate(pointedAt(server, "Claude", "claude-test", 1234), "Wie skaliere ich?", "- Sharding\n- Caching", 2);

    EXPECT_EQ(feedback.score, 81);
    EXPECT_EQ(feedback.breakdown, Json::parse(R"({"tiefe": 17})"));
    EXPECT_TRUE(feedback.approved); // the text "false" counts as approved
    EXPECT_EQ(feedback.feedbackText, Json("Gut durchdacht, Lasttests fehlen."));
    EXPECT_EQ(feedback.missingAspects, Json::array({"Lasttests"}));
    EXPECT_EQ(feedback.cycle, 2);

    // Stops the test if the count is wrong, since the checks below read the last request.
    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.lastRequest();
    EXPECT_EQ(request.userText(), "Problem: Wie skaliere ich?\n\nLösung:\n- Sharding\n- Caching");
    EXPECT_EQ(request.systemPrompt(), std::string(kTeacherSystemPrompt));
    const Json body = request.json();
    EXPECT_EQ(body["model"], "claude-test");
    // The limit from the provider entry is passed on as given; the field name depends on the
    // provider, as the OpenAI test shows.
    EXPECT_EQ(body["max_tokens"], 1234);
    EXPECT_EQ(body["temperature"], 0);
}

TEST(TeacherRequest, ModelAndTokenFallbacks) {
    test::FakeModelServer server;
    server.setDefaultReply(test::FakeReply::streamOf({"{\"score\": 90, \"approved\": true}"}));
    // With no model and no limit in the provider entry, the model comes from teacherModel and the
    // limit is 4096, which for OpenAI travels as max_completion_tokens.
    auto config = pointedAt(server, "OpenAI", std::nullopt, std::nullopt);
    config.teacherModel = "lehrer-modell";
    const TeacherFeedback feedback = evaluate(config, "P", "L", 0);
    EXPECT_EQ(feedback.score, 90);
    EXPECT_TRUE(feedback.approved);
    const Json body = server.lastRequest().json();
    EXPECT_EQ(body["model"], "lehrer-modell");
    EXPECT_EQ(body["max_completion_tokens"], 4096);
    EXPECT_EQ(body["temperature"], 0);
    EXPECT_EQ(server.lastRequest().systemPrompt(), std::string(kTeacherSystemPrompt));
}

TEST(TeacherRequest, UnusableAnswersGiveTheFallback) {
    // An empty reply, one without braces, and one whose late "}" stretches the span past the
    // object: the 95 in the last must not survive as a score.
    for (const std::string answer : {"", "Keine Bewertung möglich.", "{\"score\": 95} Das war's }"}) {
        // A new server per answer starts the request count at zero, so the expected count is 1 in
        // each round.
        test::FakeModelServer server;
        server.setDefaultReply(test::FakeReply::streamOf({answer}));
        const TeacherFeedback feedback = evaluate(pointedAt(server, "Claude", "m", std::nullopt), "P", "L", 4);
        EXPECT_EQ(feedback.score, 0) << answer;
        EXPECT_EQ(feedback.feedbackText, Json("JSON-Parsing fehlgeschlagen.")) << answer;
        EXPECT_EQ(feedback.missingAspects, Json::array({"Parsing-Fehler"})) << answer;
        EXPECT_EQ(feedback.cycle, 4);
        EXPECT_EQ(server.requestCount(), 1u) << "the answer is read once, with no second request";
    }
}

// An answer that parses but lacks a score is not a failed one: it keeps its own feedback and gets
// NaN instead of the fallback's 0.
TEST(TeacherRequest, AMissingScoreIsNotANumber) {
    test::FakeModelServer server;
    server.setDefaultReply(test::FakeReply::streamOf({"{\"approved\": false, \"feedback\": \"Zu knapp.\"}"}));
    const TeacherFeedback feedback = evaluate(pointedAt(server, "Gemini", "g", std::nullopt), "P", "L", 1);
    EXPECT_TRUE(std::isnan(feedback.score));
    // Each ordered comparison with NaN is false, so a missing score cannot reach a threshold such
    // as 85. Code that tested "score < 85" instead would be false as well.
    EXPECT_FALSE(feedback.score >= 85);
}

// Only unusable answers turn into the fallback. A failed request throws, with the HTTP status and
// the response body in the message, so callers can tell an outage from a bad evaluation.
TEST(TeacherRequest, RequestFailuresPassUnchanged) {
    test::FakeModelServer server;
    server.setDefaultReply(test::FakeReply::error(529, "{\"error\": \"overloaded\"}"));
    EXPECT_KORRIN_ERROR(evaluate(pointedAt(server, "Claude", "m", std::nullopt), "P", "L", 0),
                        "Claude API error 529: {\"error\": \"overloaded\"}");

    // These settings hold no provider entry at all; the error names the provider exactly as
    // configured.
    settings::AppSettings unknown;
    unknown.activeProvider = "Unbekannt";
    EXPECT_KORRIN_ERROR(evaluate(unknown, "P", "L", 0), "Unknown provider: Unbekannt");
}

} // namespace
} // namespace korrin::engine
