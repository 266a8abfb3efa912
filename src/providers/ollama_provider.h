#pragma once
// OllamaProvider: the ChatProvider of an Ollama server over plain HTTP; replies stream as one JSON object per line and no key is needed.

#include "providers/chat_provider.h"
#include "providers/provider_setup.h"

namespace korrin::providers {

class OllamaProvider final : public ChatProvider {
public:
    OllamaProvider(OllamaSetup setup, asio::any_io_executor executor);

    std::string_view name() const override { return "Ollama"; }
    asio::awaitable<bool> isAvailable() override;
    ChunkStream chat(std::vector<ChatMessage> messages, ChatOptions options = {}) override;
    asio::awaitable<InvokeResult> invoke(std::vector<ChatMessage> messages, std::vector<ToolDefinition> tools,
                                         ChatOptions options = {}) override;

    // What the provider was built with.
    const OllamaSetup& setup() const { return m_setup; }

private:
    OllamaSetup m_setup;
    std::int64_t m_maxTokens;
    double m_temperature;
    asio::any_io_executor m_executor;
};

} // namespace korrin::providers
