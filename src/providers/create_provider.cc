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

// Throws when the settings hold no entry for `name`. Only a missing key gets a default here, empty
// text; the other fields are copied as they stand, and the provider's constructor fills what is
// unset, as GeminiProvider does with value_or.
ProviderSetup providerSetupOf(const AppSettings& config, const std::string& name) {
    // A local copy that has to outlive `entry`, the pointer that find gives; on a temporary that
    // pointer could dangle.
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

// Unlike providerSetupOf this does not throw for a missing record, so Ollama can be built from
// settings that never mention it.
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
    // The record holds the port as a number and the setup as text: 11434 becomes "11434".
    setup.port = std::to_string(ollama.get(&settings::OllamaConfig::port));
    setup.model = ollama.model;
    setup.maxTokens = ollama.maxTokens;
    setup.temperature = ollama.temperature;
    return setup;
}

// Gives an empty view for a name that is not in the table, which callers must be ready for.
std::string_view publicServiceAddress(std::string_view providerName) {
    const auto* service = settings::findService(providerName);
    return service ? service->publicAddress : std::string_view();
}

namespace {

// How each service of the table is built: its provider and the part of the settings it reads.
struct ProviderFactory {
    std::string_view service;
    // A plain function pointer, so the lambdas of the table cannot capture; that keeps kFactories
    // constexpr.
    std::unique_ptr<ChatProvider> (*make)(const AppSettings& config, asio::any_io_executor executor);
};

// For providers whose constructor takes just a setup and an executor. The pointer in the table
// does not pass the service on, so each row names it again, and that second name picks the
// configuration entry.
template <typename Provider>
std::unique_ptr<ChatProvider> keyed(const AppSettings& config, asio::any_io_executor executor, std::string name) {
    return std::make_unique<Provider>(providerSetupOf(config, name), executor);
}

constexpr ProviderFactory kFactories[] = {
    {"Claude", [](const AppSettings& c, asio::any_io_executor e) { return keyed<ClaudeProvider>(c, e, "Claude"); }},
    {"OpenAI", [](const AppSettings& c, asio::any_io_executor e) { return keyed<OpenAIProvider>(c, e, "OpenAI"); }},
    {"Gemini", [](const AppSettings& c, asio::any_io_executor e) { return keyed<GeminiProvider>(c, e, "Gemini"); }},
    {"OpenRouter",
     [](const AppSettings& c, asio::any_io_executor e) -> std::unique_ptr<ChatProvider> {
         // The referer is a third argument, which keyed() has no place for.
         return std::make_unique<OpenRouterProvider>(providerSetupOf(c, "OpenRouter"),
                                                     c.get(&AppSettings::openRouterReferer), e);
     }},
    {"Ollama",
     [](const AppSettings& c, asio::any_io_executor e) -> std::unique_ptr<ChatProvider> {
         return std::make_unique<OllamaProvider>(ollamaSetupOf(c), e);
     }},
};

// The comparison is exact, so "claude" finds nothing. Being constexpr, the same search serves the
// check below and the calls at run time.
constexpr const ProviderFactory* factoryFor(std::string_view service) {
    for (const auto& factory : kFactories)
        if (factory.service == service) return &factory;
    return nullptr;
}

// A row of the table of services without a provider does not build.
static_assert([] {
    for (const auto& service : settings::kServices)
        if (!factoryFor(service.name)) return false;
    // The loop finds a service without a factory; the equal sizes also rule out a sixth factory
    // that belongs to no service.
    return std::size(kFactories) == std::size(settings::kServices);
}());

} // namespace

std::unique_ptr<ChatProvider> createProvider(const AppSettings& config, asio::any_io_executor executor) {
    return createServiceProvider(config, config.get(&AppSettings::activeProvider), executor);
}

// A name without a factory fails here; a known service without a configuration entry fails inside
// its factory, with the message of providerSetupOf.
std::unique_ptr<ChatProvider> createServiceProvider(const AppSettings& config, const std::string& active,
                                                    asio::any_io_executor executor) {
    if (const auto* factory = factoryFor(active)) return factory->make(config, executor);
    throw Error("Unknown provider: " + active);
}

} // namespace korrin::providers
