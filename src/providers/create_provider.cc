// createProvider: the provider that the settings' activeProvider names, and createServiceProvider:
// the one of a named service, each built from that service's configuration.

#include "providers/create_provider.h"
#include "providers/claude_provider.h"
#include "providers/gemini_provider.h"
#include "providers/ollama_provider.h"
#include "providers/openai_provider.h"

#include "core/error.h"
#include "settings/app_settings.h"
#include "settings/settings_texts.h"

namespace korrin::providers {

using settings::AppSettings;

ProviderSetup providerSetupOf(const AppSettings& config, const std::string& name) {
    const auto configs = config.get(&AppSettings::providerConfigs);
    const settings::ProviderConfig* entry = configs.find(name);
    if (!entry) throw Error(settings::noProviderEntryMessage(name));
    ProviderSetup setup;
    setup.apiKey = entry->apiKey.value_or("");
    setup.model = entry->model;
    setup.maxTokens = entry->maxTokens;
    setup.temperature = entry->temperature;
    setup.baseUrl = entry->baseUrl;
    return setup;
}

OllamaSetup ollamaSetupOf(const AppSettings& config) {
    OllamaSetup setup;
    if (!config.ollamaConfig) {
        // Without an Ollama record the factory uses fixed values of its own.
        setup.host = "localhost";
        setup.port = "11434";
        setup.model = "llama3";
        setup.maxTokens = 4096;
        setup.temperature = 0.7;
        return setup;
    }
    const auto& ollama = *config.ollamaConfig;
    setup.host = ollama.get(&settings::OllamaConfig::host);
    setup.port = std::to_string(ollama.get(&settings::OllamaConfig::port));
    setup.model = ollama.model;
    setup.maxTokens = ollama.maxTokens;
    setup.temperature = ollama.temperature;
    return setup;
}

std::string_view publicServiceAddress(std::string_view providerName) {
    if (providerName == "Claude") return kClaudePublicAddress;
    if (providerName == "OpenAI") return kOpenAIPublicAddress;
    if (providerName == "OpenRouter") return kOpenRouterPublicAddress;
    if (providerName == "Gemini") return kGeminiPublicAddress;
    return {};
}

std::unique_ptr<ChatProvider> createProvider(const AppSettings& config, asio::any_io_executor executor) {
    return createServiceProvider(config, config.get(&AppSettings::activeProvider), executor);
}

std::unique_ptr<ChatProvider> createServiceProvider(const AppSettings& config, const std::string& active,
                                                    asio::any_io_executor executor) {
    if (active == "Claude") return std::make_unique<ClaudeProvider>(providerSetupOf(config, active), executor);
    if (active == "OpenAI") return std::make_unique<OpenAIProvider>(providerSetupOf(config, active), executor);
    if (active == "Gemini") return std::make_unique<GeminiProvider>(providerSetupOf(config, active), executor);
    if (active == "OpenRouter")
        return std::make_unique<OpenRouterProvider>(providerSetupOf(config, active),
                                                    config.get(&AppSettings::openRouterReferer), executor);
    if (active == "Ollama") return std::make_unique<OllamaProvider>(ollamaSetupOf(config), executor);
    throw Error("Unknown provider: " + active);
}

} // namespace korrin::providers
