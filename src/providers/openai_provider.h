#pragma once
// The two ChatProviders of the chat-completions protocol: OpenAIProvider for the OpenAI API and
// OpenRouterProvider for OpenRouter, which routes a request to models of many vendors. They share
// the message form and the stream form, and differ in address, headers and the temperature rule.

#include "providers/chat_provider.h"
#include "providers/provider_setup.h"

namespace korrin::providers {

// A model id that begins with "o" and a digit ("o3", "o4-mini"): OpenAI refuses a temperature
// for these.
bool isReasoningModel(const std::optional<std::string>& model);

class ChatCompletionsProvider : public ChatProvider {
public:
    asio::awaitable<bool> isAvailable() override;
    ChunkStream chat(std::vector<ChatMessage> messages, ChatOptions options = {}) override;
    asio::awaitable<InvokeResult> invoke(std::vector<ChatMessage> messages, std::vector<ToolDefinition> tools,
                                         ChatOptions options = {}) override;

    // What the provider was built with.
    const ProviderSetup& setup() const { return m_setup; }

protected:
    ChatCompletionsProvider(ProviderSetup setup, asio::any_io_executor executor);

    virtual std::string url() const = 0;
    virtual std::vector<std::pair<std::string, std::string>> headers() const;
    // Whether the request for this model carries a temperature, and where: OpenAI after the
    // messages (never for a reasoning model), OpenRouter before `stream`.
    virtual bool sendsTemperature(const std::optional<std::string>& model) const = 0;
    virtual bool temperatureBeforeStream() const = 0;

    ProviderSetup m_setup;
    std::int64_t m_maxTokens;
    double m_temperature;
    asio::any_io_executor m_executor;
};

class OpenAIProvider final : public ChatCompletionsProvider {
public:
    OpenAIProvider(ProviderSetup setup, asio::any_io_executor executor);
    std::string_view name() const override { return "OpenAI"; }

private:
    std::string url() const override;
    bool sendsTemperature(const std::optional<std::string>& model) const override { return !isReasoningModel(model); }
    bool temperatureBeforeStream() const override { return false; }
};

class OpenRouterProvider final : public ChatCompletionsProvider {
public:
    // `referer` is the application's web address, sent as "HTTP-Referer".
    OpenRouterProvider(ProviderSetup setup, std::string referer, asio::any_io_executor executor);
    std::string_view name() const override { return "OpenRouter"; }

    // The headers of both of its requests.
    std::vector<std::pair<std::string, std::string>> headers() const override;

private:
    std::string url() const override;
    bool sendsTemperature(const std::optional<std::string>&) const override { return true; }
    bool temperatureBeforeStream() const override { return true; }

    std::string m_referer;
};

} // namespace korrin::providers
