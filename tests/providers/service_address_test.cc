// Base URLs as users copy them from a server's documentation reach the service's endpoint.
#include "providers/provider_requests.h"

#include "provider_test_support.h"

#include <gtest/gtest.h>

namespace korrin::providers::test {
namespace {

// Each case starts its own fake server, puts the suffix behind that server's address as the base
// URL, sends one chat through the provider and compares the path that arrived. A version already
// in the suffix is not doubled and a missing one is added: "/v1/" and "" both give
// /v1/chat/completions, while "/api" gives /api/v1/chat/completions.
TEST(ServiceAddress, ABaseUrlWithOrWithoutItsVersionAndSlashReachesTheSameEndpoint) {
    struct Case {
        std::string service;
        std::string suffix; // after the server's address
        std::string path;   // the path the request reaches
    };
    const Case cases[] = {
        {"OpenAI", "", "/v1/chat/completions"},
        {"OpenAI", "/", "/v1/chat/completions"},
        {"OpenAI", "/v1", "/v1/chat/completions"},
        {"OpenAI", "/v1/", "/v1/chat/completions"},
        {"OpenAI", "/openai/v1", "/openai/v1/chat/completions"},
        {"OpenRouter", "/api/v1", "/api/v1/chat/completions"},
        {"OpenRouter", "/api/v1/", "/api/v1/chat/completions"},
        {"OpenRouter", "/api", "/api/v1/chat/completions"},
        {"Claude", "/v1", "/v1/messages"},
        {"Claude", "//", "/v1/messages"},
        {"Gemini", "/v1beta", "/v1beta/models/gemini-2.5-flash:streamGenerateContent"},
        {"Gemini", "/v1beta/", "/v1beta/models/gemini-2.5-flash:streamGenerateContent"},
    };
    for (const auto& c : cases) {
        FakeModelServer server;
        auto config = settingsFor(c.service, server);
        config.providerConfigs->find(c.service)->baseUrl = server.url() + c.suffix;
        const auto outcome = runChat(config, "Hallo");
        // The message is built only when the expectation fails, so the error is dereferenced only
        // when there is one.
        EXPECT_FALSE(outcome.error) << c.service << c.suffix << ": " << outcome.error->message();
        EXPECT_EQ(server.lastRequest().path, c.path) << c.service << " " << c.suffix;
    }
}

// The second argument is the port used when the host names none. A bare IPv6 address gets
// brackets, since its own colons could not be told from the one before the port; "gpu-box:8080"
// keeps 8080 over 11434.
TEST(ServiceAddress, TheOllamaHostIsTakenAsUsersWriteIt) {
    EXPECT_EQ(ollamaAddress("localhost", "11434"), "http://localhost:11434");
    EXPECT_EQ(ollamaAddress(" http://gpu-box/ ", "11434"), "http://gpu-box:11434");
    EXPECT_EQ(ollamaAddress("https://ollama.example", "443"), "https://ollama.example:443");
    EXPECT_EQ(ollamaAddress("::1", "11434"), "http://[::1]:11434");
    EXPECT_EQ(ollamaAddress("gpu-box:8080", "11434"), "http://gpu-box:8080");

    FakeModelServer server;
    auto config = settingsFor("Ollama", server);
    // This host names no port, so the chat reaches the fake server only if the port comes from the
    // rest of the config.
    config.ollamaConfig->host = "http://127.0.0.1/";
    EXPECT_FALSE(runChat(config, "Hallo").error);
    EXPECT_EQ(server.lastRequest().path, "/api/chat");
}

} // namespace
} // namespace korrin::providers::test
