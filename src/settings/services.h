#pragma once
// The model services, one row each, in the order the settings panel, the stored record and every
// message list them. Every list, check and message about the services reads this table; what a
// service is sent and how its reply reads is its provider's own (src/providers), built by
// createProvider for the row's name. A new service is a row here plus its provider.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::settings {

// A model's price in USD per million tokens, for the prompt (input) and the answer (output).
struct ModelPrice {
    double input = 0;
    double output = 0;
    bool operator==(const ModelPrice&) const = default;
};

// How a streamed reply is framed: server-sent events ("data: {…}") or one JSON object per line.
enum class StreamForm { EventStream, JsonLines };

// A model the settings panel suggests for a service.
struct SuggestedModel {
    std::string_view id;
    std::string_view label;
    // The service's public list price; none where it is not known.
    std::optional<ModelPrice> price;
};

struct Service {
    // The key of providerConfigs, the panel's tab, activeProvider's value; the command line takes
    // it in any case.
    std::string_view name;
    // Where requests go without a baseUrl; empty for the local server (ollamaConfig's host and port).
    std::string_view publicAddress;
    // The environment variable that the service's official SDKs read its key from; empty for a
    // service that takes no key.
    std::string_view keyVariable;
    // How the service's keys begin, the key field's placeholder while none is stored (the page's
    // keyPlaceholders, checked against this column); empty without a key.
    std::string_view keyPlaceholder;
    StreamForm streamForm;
    // The catalog: the model a new entry takes, the service's model overview page, and the
    // suggested models in display order.
    std::string_view defaultModel;
    std::string_view overviewUrl;
    std::span<const SuggestedModel> models;

    constexpr bool takesKey() const { return !keyVariable.empty(); }
};

// List prices as the services published them (kModelPricesAsOf): text input without cache
// discounts, and for Gemini 2.5 Pro the price of prompts up to 200k tokens. A local Ollama model
// costs nothing per token.
inline constexpr SuggestedModel kClaudeModels[] = {
    {"claude-haiku-4-5-20251001", "Schnell & günstig — ideal für Agenten", ModelPrice{1.0, 5.0}},
    {"claude-sonnet-4-6", "Ausgewogen — Speed + Intelligenz", ModelPrice{3.0, 15.0}},
    {"claude-opus-4-6", "Bestes Modell — für Teacher empfohlen", ModelPrice{5.0, 25.0}},
};
inline constexpr SuggestedModel kOpenAIModels[] = {
    {"gpt-4.1-nano", "Schnellstes & günstigstes GPT-4.1", ModelPrice{0.10, 0.40}},
    {"gpt-4.1-mini", "Schnell & kosteneffizient", ModelPrice{0.40, 1.60}},
    {"gpt-4.1", "Bestes nicht-Reasoning-Modell", ModelPrice{2.0, 8.0}},
    {"o4-mini", "Reasoning, schnell & günstig", ModelPrice{1.10, 4.40}},
    {"o3", "Reasoning, leistungsstark", ModelPrice{2.0, 8.0}},
};
inline constexpr SuggestedModel kGeminiModels[] = {
    {"gemini-2.5-flash-lite", "Schnellstes & günstigstes", ModelPrice{0.10, 0.40}},
    {"gemini-2.5-flash", "Preis-Leistungs-Optimum", ModelPrice{0.30, 2.50}},
    {"gemini-2.5-pro", "Bestes stabiles Modell", ModelPrice{1.25, 10.0}},
};
inline constexpr SuggestedModel kOpenRouterModels[] = {
    {"anthropic/claude-haiku-4-5", "Claude Haiku via OpenRouter", ModelPrice{1.0, 5.0}},
    {"anthropic/claude-sonnet-4-6", "Claude Sonnet via OpenRouter", ModelPrice{3.0, 15.0}},
    {"openai/gpt-4.1-mini", "GPT-4.1 mini via OpenRouter", ModelPrice{0.40, 1.60}},
    {"google/gemini-2.5-flash", "Gemini 2.5 Flash via OpenRouter", ModelPrice{0.30, 2.50}},
};
inline constexpr SuggestedModel kOllamaModels[] = {
    {"llama3.2", "Meta Llama 3.2 (Standard)", ModelPrice{0, 0}},
    {"llama3.3", "Meta Llama 3.3 (neuere Version)", ModelPrice{0, 0}},
    {"mistral", "Mistral 7B", ModelPrice{0, 0}},
    {"qwen2.5", "Qwen 2.5", ModelPrice{0, 0}},
};

inline constexpr Service kServices[] = {
    {"Claude", "https://api.anthropic.com", "ANTHROPIC_API_KEY", "sk-ant-…", StreamForm::EventStream,
     "claude-haiku-4-5-20251001", "https://docs.anthropic.com/en/docs/about-claude/models/overview", kClaudeModels},
    {"OpenAI", "https://api.openai.com", "OPENAI_API_KEY", "sk-…", StreamForm::EventStream, "gpt-4.1-mini",
     "https://platform.openai.com/docs/models", kOpenAIModels},
    {"Gemini", "https://generativelanguage.googleapis.com", "GEMINI_API_KEY", "AIza…", StreamForm::EventStream,
     "gemini-2.5-flash", "https://ai.google.dev/gemini-api/docs/models", kGeminiModels},
    {"OpenRouter", "https://openrouter.ai", "OPENROUTER_API_KEY", "sk-or-…", StreamForm::EventStream,
     "anthropic/claude-haiku-4-5", "https://openrouter.ai/models", kOpenRouterModels},
    {"Ollama", "", "", "", StreamForm::JsonLines, "llama3.2", "https://ollama.com/library", kOllamaModels},
};

// The services' names in table order.
inline constexpr auto kProviderNames = [] {
    std::array<std::string_view, std::size(kServices)> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kServices[i].name;
    return names;
}();

// The row of that exact name, or none.
constexpr const Service* findService(std::string_view name) {
    for (const auto& service : kServices)
        if (service.name == name) return &service;
    return nullptr;
}

bool isProviderName(std::string_view name);
// The service's keyVariable (empty for one without a key and for unknown names).
std::string_view apiKeyEnvironmentVariable(std::string_view providerName);
// The names of the services that take a key, in table order.
std::vector<std::string_view> servicesWithKey();

} // namespace korrin::settings
