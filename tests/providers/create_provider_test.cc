// createProvider and isAvailable: which implementation the settings select, what it is built
// from, and how each one tells whether it can be used.
#include "providers/chat_provider.h"

#include "providers/claude_provider.h"
#include "providers/gemini_provider.h"
#include "providers/ollama_provider.h"
#include "providers/openai_provider.h"

#include "provider_test_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace korrin::providers {
namespace {

using namespace test;

// isAvailable may send a request, as Ollama's does, so the provider is built on the executor of
// the loop that runSync runs and is awaited there. It lives in the coroutine frame until the
// answer is in.
bool available(const settings::AppSettings& config) {
    return runSync<bool>([&]() -> asio::awaitable<bool> {
        auto provider = createProvider(config, co_await asio::this_coro::executor);
        co_return co_await provider->isAvailable();
    });
}

// The context is never run and ends with this function, so callers only look at the result: its
// name, its type, its setup. Whatever has to be awaited goes through available() instead.
std::unique_ptr<ChatProvider> build(const settings::AppSettings& config) {
    asio::io_context context;
    return createProvider(config, context.get_executor());
}

TEST(CreateProvider, EveryServiceOfTheTableHasItsProviderAndItsTests) {
    FakeModelServer server;
    std::vector<std::string> names;
    for (const auto& service : settings::kServices) {
        names.emplace_back(service.name);
        auto provider = build(settingsFor(std::string(service.name), server));
        EXPECT_EQ(provider->name(), service.name);
    }
    // The request and reply tests run for each service of the table.
    EXPECT_EQ(allServices(), names);
}

TEST(CreateProvider, EachNameBuildsItsImplementation) {
    FakeModelServer server;
    for (const auto& name : allServices()) {
        auto provider = build(settingsFor(name, server));
        EXPECT_EQ(provider->name(), name);
    }
    // name() alone does not prove the class, so the type is checked as well. Only activeProvider
    // changes between the two builds; the rest of the settings stays the same.
    auto config = settingsFor("OpenRouter", server);
    EXPECT_NE(dynamic_cast<OpenRouterProvider*>(build(config).get()), nullptr);
    config.activeProvider = "OpenAI";
    EXPECT_NE(dynamic_cast<OpenAIProvider*>(build(config).get()), nullptr);
}

TEST(CreateProvider, KeyBasedProvidersTakeTheirFourFieldsAndAddress) {
    FakeModelServer server;
    auto config = settingsFor("Gemini", server, "sk-gemini");
    auto& gemini = *config.providerConfigs->find("Gemini");
    gemini.model = "gemini-2.5-pro";
    gemini.maxTokens = 123;
    // Zero is a valid temperature here: code that took 0.0 for "not set" would put a default in
    // its place and fail the comparison below.
    gemini.temperature = 0.0;
    auto provider = build(config);
    const auto& setup = dynamic_cast<GeminiProvider&>(*provider).setup();
    EXPECT_EQ(setup.apiKey, "sk-gemini");
    EXPECT_EQ(setup.model, "gemini-2.5-pro");
    EXPECT_EQ(setup.maxTokens, 123);
    EXPECT_EQ(setup.temperature, 0.0);
    EXPECT_EQ(setup.baseUrl, server.url());
}

TEST(CreateProvider, OllamaComesFromOllamaConfigOrFixedValues) {
    settings::AppSettings config = settings::AppSettings::defaults();
    config.activeProvider = "Ollama";
    config.ollamaConfig = settings::OllamaConfig{};
    config.ollamaConfig->host = "gpu-box";
    // A number in the settings but text in the setup: 11500 is expected back as "11500".
    config.ollamaConfig->port = 11500;
    config.ollamaConfig->model = "qwen3";
    auto provider = build(config);
    const auto& setup = dynamic_cast<OllamaProvider&>(*provider).setup();
    EXPECT_EQ(setup.host, "gpu-box");
    EXPECT_EQ(setup.port, "11500");
    EXPECT_EQ(setup.model, "qwen3");
    EXPECT_FALSE(setup.maxTokens); // the constructor default (2048) applies
    EXPECT_FALSE(setup.temperature);

    // Without ollamaConfig the provider gets fixed values, and these include a token limit of 4096
    // and a temperature of 0.7, which the configured route above leaves empty.
    config.ollamaConfig.reset();
    auto fallback = build(config);
    const auto& fixed = dynamic_cast<OllamaProvider&>(*fallback).setup();
    EXPECT_EQ(fixed.host, "localhost");
    EXPECT_EQ(fixed.port, "11434");
    EXPECT_EQ(fixed.model, "llama3");
    EXPECT_EQ(fixed.maxTokens, 4096);
    EXPECT_EQ(fixed.temperature, 0.7);
}

TEST(CreateProvider, UnknownNamesAndMissingEntriesFail) {
    settings::AppSettings config = settings::AppSettings::defaults();
    // "claude" fails although "Claude" is a service: names are compared with their case.
    for (const std::string name : {"Mistral", "claude", ""}) {
        config.activeProvider = name;
        EXPECT_KORRIN_ERROR(build(config), "Unknown provider: " + name);
    }
    config.activeProvider = "OpenAI";
    // A known service whose entry is absent gets its own message rather than "Unknown provider",
    // so the two causes stay apart.
    settings::ProviderConfigs onlyClaude;
    onlyClaude.set("Claude", *settings::AppSettings::defaults().providerConfigs->find("Claude"));
    config.providerConfigs = onlyClaude;
    EXPECT_KORRIN_ERROR(build(config), "\"providerConfigs\" hat keinen Eintrag für OpenAI; ohne ihn kann der Dienst nicht angesprochen werden");
}

TEST(IsAvailable, KeyBasedServicesLookAtTheTrimmedKeyAndSendNothing) {
    FakeModelServer server;
    struct Case {
        std::string key;
        bool expected;
    };
    for (const std::string name : {"Claude", "OpenAI", "Gemini", "OpenRouter"}) {
        // The bytes C2 A0 are a no-break space in UTF-8, so trimming has to go beyond the ASCII
        // blanks. "  sk  " still has two characters left and counts as a key.
        for (const auto& c : std::vector<Case>{{"", false}, {" \t\n\xC2\xA0", false}, {"sk", true}, {"  sk  ", true}}) {
            EXPECT_EQ(available(settingsFor(name, server, c.key)), c.expected) << name << " with key \"" << c.key << "\"";
        }
    }
    // Sixteen checks, four services with four keys each, and no request: the answer comes from the
    // key alone and does not tell whether the service accepts it.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(IsAvailable, OllamaProbesTheServer) {
    FakeModelServer server;
    EXPECT_TRUE(available(settingsFor("Ollama", server)));
    auto probe = server.lastRequest();
    EXPECT_EQ(probe.method, "GET");
    EXPECT_EQ(probe.target, "/api/tags");

    FakeModelServer failing;
    // An error status has to come back as false. An exception from isAvailable would also fail
    // this expectation.
    failing.whenPathHas("/api/tags", FakeReply::error(500, "kaputt", "text/plain"));
    EXPECT_FALSE(available(settingsFor("Ollama", failing)));

    int closedPort = 0;
    {
        // The inner block destroys this server before its port is used, which leaves a port number
        // that was in use a moment ago and should have no listener now.
        FakeModelServer gone;
        closedPort = gone.port();
    }
    auto nothingListens = settingsFor("Ollama", server);
    nothingListens.ollamaConfig->port = closedPort;
    EXPECT_FALSE(available(nothingListens));
}

TEST(IsAvailable, OllamaGivesUpAfterThreeSecondsWithoutAnswer) {
    FakeModelServer silent;
    FakeReply never;
    // No headers come back, so only the probe's own limit can end the wait.
    never.fault = FakeReply::Fault::NoHeaders;
    silent.whenPathHas("/api/tags", never);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(available(settingsFor("Ollama", silent)));
    const auto waited = std::chrono::steady_clock::now() - started;
    // It waited for its time limit of 3000 ms, and not much longer.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::seconds(20));
}

} // namespace
} // namespace korrin::providers
