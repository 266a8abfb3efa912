#pragma once
// Helpers of the provider tests: settings that point a service at the fake model server, and a
// chat call run to its end (or its failure) on a private io_context.

#include "core/engine_loop.h"
#include "core/error.h"
#include "core/log.h"
#include "providers/chat_provider.h"
#include "settings/app_settings.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <asio/this_coro.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korrin::providers::test {

using korrin::test::FakeModelServer;
using korrin::test::FakeReply;
using korrin::test::RecordedRequest;
using korrin::test::Split;

inline const std::vector<std::string>& allServices() {
    static const std::vector<std::string> names = {"Claude", "OpenAI", "Gemini", "OpenRouter", "Ollama"};
    return names;
}

inline korrin::test::WireFormat wireFormatOf(const std::string& provider) {
    if (provider == "Claude") return korrin::test::WireFormat::Anthropic;
    if (provider == "Gemini") return korrin::test::WireFormat::Gemini;
    if (provider == "Ollama") return korrin::test::WireFormat::Ollama;
    return korrin::test::WireFormat::OpenAI;
}

// The model the fake server sees in a request with the default settings (it appears in the
// rendered events, so byte offsets into a rendered reply depend on it).
inline std::string defaultModelOf(const std::string& provider) {
    if (provider == "Ollama") return *settings::OllamaConfig::defaults().model;
    return *settings::AppSettings::defaults().providerConfigs->find(provider)->model;
}

// The reply as the fake server renders it for the provider with the default settings.
inline std::string renderedFor(const std::string& provider, const FakeReply& reply) {
    return korrin::test::renderReply(reply, wireFormatOf(provider), true, defaultModelOf(provider)).bytes;
}

// The number of body bytes up to and including the line that carries the text.
inline std::size_t bytesThroughLineWith(const std::string& provider, const FakeReply& reply, const std::string& text) {
    const auto body = renderedFor(provider, reply);
    return body.find('\n', body.find(text)) + 1;
}

// The default settings with `provider` active and pointed at the server.
inline settings::AppSettings settingsFor(const std::string& provider, const FakeModelServer& server,
                                         const std::string& apiKey = "sk-test-key") {
    settings::AppSettings config = settings::AppSettings::defaults();
    config.activeProvider = provider;
    auto configs = *config.providerConfigs;
    for (auto& [name, entry] : configs.entries()) {
        entry.apiKey = apiKey;
        entry.baseUrl = server.url();
    }
    config.providerConfigs = configs;
    settings::OllamaConfig ollama = settings::OllamaConfig::defaults();
    ollama.host = "127.0.0.1";
    ollama.port = server.port();
    config.ollamaConfig = ollama;
    return config;
}

// A loopback port where nothing listens any more: a server's, after it has gone.
inline int closedPort() {
    FakeModelServer gone;
    return gone.port();
}

// Keeps warnings off the terminal while a test makes the providers log long bodies on purpose;
// sinks (LogCapture) still receive every line.
struct QuietStderr {
    QuietStderr() { log::setStderrLevel(log::Level::Error); }
    ~QuietStderr() { log::setStderrLevel(log::Level::Log); }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;
};

struct ChatOutcome {
    std::vector<std::string> chunks;
    std::optional<Error> error;
    std::string text() const {
        std::string joined;
        for (const auto& chunk : chunks) joined += chunk;
        return joined;
    }
};

// Reads a chat stream to its end; `afterChunk` may stop reading (return false) or abort.
inline ChatOutcome runChat(const settings::AppSettings& config, std::vector<ChatMessage> messages, ChatOptions options = {},
                           std::function<bool(const ChatOutcome&)> afterChunk = {}) {
    return runSync<ChatOutcome>([&]() -> asio::awaitable<ChatOutcome> {
        ChatOutcome outcome;
        auto provider = createProvider(config, co_await asio::this_coro::executor);
        auto stream = provider->chat(std::move(messages), std::move(options));
        try {
            while (auto chunk = co_await stream.next()) {
                outcome.chunks.push_back(std::move(*chunk));
                if (afterChunk && !afterChunk(outcome)) {
                    stream.stop();
                    break;
                }
            }
        } catch (const Error& error) {
            outcome.error = error;
        }
        co_return outcome;
    });
}

inline ChatOutcome runChat(const settings::AppSettings& config, const std::string& userText, ChatOptions options = {}) {
    return runChat(config, {userMessage(userText)}, std::move(options));
}

// Usage reports for the fake server from a JSON list.
inline std::vector<Json> reports(const char* json) {
    const Json list = Json::parse(json);
    return {list.begin(), list.end()};
}

// The line a request logs about the first usage report of its reply that does not fit.
inline std::string unfitLine(const std::string& provider, const std::string& what) {
    return "[Providers] " + provider + "'s usage report does not fit, so a token count stays unknown: " + what;
}

inline std::vector<std::string> usageLines(const korrin::test::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines())
        if (line.find("usage report does not fit") != std::string::npos) lines.push_back(line);
    return lines;
}

} // namespace korrin::providers::test
