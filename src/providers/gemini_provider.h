#pragma once
// GeminiProvider: the ChatProvider of the Google Gemini API (streamGenerateContent / generateContent). The key travels in the "x-goog-api-key" header, never in the address, where proxies and logs would record it.

#include "providers/chat_provider.h"
#include "providers/provider_setup.h"

namespace korrin::providers {

class GeminiProvider final : public ChatProvider {
public:
    GeminiProvider(ProviderSetup setup, asio::any_io_executor executor);

    std::string_view name() const override { return "Gemini"; }
    asio::awaitable<bool> isAvailable() override;
    ChunkStream chat(std::vector<ChatMessage> messages, ChatOptions options = {}) override;
    asio::awaitable<InvokeResult> invoke(std::vector<ChatMessage> messages, std::vector<ToolDefinition> tools,
                                         ChatOptions options = {}) override;

    // What the provider was built with.
    const ProviderSetup& setup() const { return m_setup; }

private:
    ProviderSetup m_setup;
    std::int64_t m_maxTokens;
    double m_temperature;
    asio::any_io_executor m_executor;
};

} // namespace korrin::providers
