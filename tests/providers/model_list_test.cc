#include "providers/model_list.h"

#include "provider_test_support.h"

#include <gtest/gtest.h>

namespace korrin::providers::test {
namespace {

std::vector<std::string> listOf(const settings::AppSettings& config, const std::string& service) {
    return runSync<std::vector<std::string>>([&]() { return listModels(config, service); });
}

std::string failureOf(const settings::AppSettings& config, const std::string& service) {
    try {
        listOf(config, service);
    } catch (const Error& error) {
        return error.message();
    }
    return "no failure";
}

FakeReply modelsReply(std::vector<std::string> ids) {
    FakeReply reply;
    reply.models = std::move(ids);
    return reply;
}

TEST(ModelList, AsksEachServiceAtItsListEndpointWithItsKeyHeader) {
    struct Case {
        std::string service;
        std::string target;
        std::string header;
        std::string value;
    };
    const Case cases[] = {
        {"Claude", "/v1/models?limit=1000", "x-api-key", "sk-test-key"},
        {"OpenAI", "/v1/models", "authorization", "Bearer sk-test-key"},
        {"Gemini", "/v1beta/models?pageSize=1000", "x-goog-api-key", "sk-test-key"},
        {"OpenRouter", "/api/v1/models", "authorization", "Bearer sk-test-key"},
        {"Ollama", "/api/tags", "", ""},
    };
    for (const auto& c : cases) {
        FakeModelServer server;
        server.setDefaultReply(modelsReply({"zeta", "alpha", "mid", "alpha"}));
        EXPECT_EQ(listOf(settingsFor(c.service, server), c.service), (std::vector<std::string>{"alpha", "mid", "zeta"}))
            << c.service;
        const auto request = server.lastRequest();
        EXPECT_EQ(request.method, "GET") << c.service;
        EXPECT_EQ(request.target, c.target) << c.service;
        if (!c.header.empty()) EXPECT_EQ(request.header(c.header).value_or(""), c.value) << c.service;
        if (c.service == "Claude") EXPECT_EQ(request.header("anthropic-version").value_or(""), "2023-06-01");
        EXPECT_FALSE(request.header("authorization") && c.service != "OpenAI" && c.service != "OpenRouter") << c.service;
    }
}

TEST(ModelList, FollowsThePagesOfTenThousandModels) {
    for (const std::string service : {"Claude", "Gemini", "OpenAI", "Ollama"}) {
        FakeModelServer server;
        FakeReply reply;
        reply.models.emplace();
        for (int i = 10000; i >= 1; --i) reply.models->push_back("model-" + std::to_string(100000 + i).substr(1));
        server.setDefaultReply(reply);
        const auto ids = listOf(settingsFor(service, server), service);
        ASSERT_EQ(ids.size(), 10000u) << service;
        EXPECT_EQ(ids.front(), "model-00001") << service;
        EXPECT_EQ(ids.back(), "model-10000") << service;
        // Pages of 1000 for the services that page their list, one request for the others.
        EXPECT_EQ(server.requestCount(), service == "Claude" || service == "Gemini" ? 10u : 1u) << service;
    }
}

TEST(ModelList, GeminiListsOnlyModelsThatGenerateAndWithoutTheirPrefix) {
    FakeModelServer server;
    server.setDefaultReply(FakeReply::raw(
        R"({"models":[{"name":"models/gemini-2.5-flash","supportedGenerationMethods":["generateContent"]},)"
        R"({"name":"models/text-embedding-004","supportedGenerationMethods":["embedContent"]},{"name":"models/bare"}]})",
        "application/json"));
    EXPECT_EQ(listOf(settingsFor("Gemini", server), "Gemini"), (std::vector<std::string>{"bare", "gemini-2.5-flash"}));
}

TEST(ModelList, SaysWhyInGerman) {
    struct Case {
        std::string name;
        FakeReply reply;
        std::string service;
        std::string expected; // {url}: the list's address
    };
    const Case cases[] = {
        {"a refused key", FakeReply::error(401, R"({"error":{"message":"invalid x-api-key"}})"), "Claude",
         "Der API-Key für Claude wurde abgelehnt (HTTP 401). Bitte den Key prüfen."},
        {"a forbidden key", FakeReply::error(403, R"({"error":"forbidden"})"), "OpenRouter",
         "Der API-Key für OpenRouter wurde abgelehnt (HTTP 403). Bitte den Key prüfen."},
        {"an HTML page", FakeReply::raw("<!doctype html><html><body>Open WebUI</body></html>", "text/html"), "OpenAI",
         "Unter {url}/v1/models kam keine Modellliste (die Antwort ist kein JSON). Stimmt die Basis-URL bzw. die "
         "Adresse des Servers?"},
        {"JSON of another kind", FakeReply::raw(R"({"status":"ok"})", "application/json"), "Ollama",
         "Unter {url}/api/tags kam keine Modellliste (kein Feld „models“). Stimmt die Basis-URL bzw. die Adresse des "
         "Servers?"},
        {"an empty list", modelsReply({}), "OpenAI", "OpenAI meldet keine Modelle."},
        {"a server error", FakeReply::error(500, R"({"error":"down"})"), "Gemini",
         "Die Modellliste kam nicht: Gemini API error 500: {\"error\":\"down\"}"},
    };
    for (const auto& c : cases) {
        FakeModelServer server;
        server.setDefaultReply(c.reply);
        std::string expected = c.expected;
        if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, server.url());
        EXPECT_EQ(failureOf(settingsFor(c.service, server), c.service), expected) << c.name;
    }
}

TEST(ModelList, NamesTheAddressThatRefusedTheConnection) {
    const int port = closedPort();
    FakeModelServer server;
    auto config = settingsFor("OpenAI", server);
    config.providerConfigs->find("OpenAI")->baseUrl = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    const auto failure = failureOf(config, "OpenAI");
    EXPECT_TRUE(failure.starts_with("Keine Verbindung zu http://127.0.0.1:" + std::to_string(port) + "/v1/models: "))
        << failure;
}

} // namespace
} // namespace korrin::providers::test
