#include "settings/model_catalog.h"

#include <algorithm>

namespace korrin::settings {

// List prices in USD per million tokens as the services published them (kModelPricesAsOf): text
// input without cache discounts, and for Gemini 2.5 Pro the price of prompts up to 200k tokens.
// A local Ollama model costs nothing per token.
const std::vector<ModelCatalogEntry>& modelCatalog() {
    static const std::vector<ModelCatalogEntry> catalog = {
        {"Claude",
         "claude-haiku-4-5-20251001",
         "https://docs.anthropic.com/en/docs/about-claude/models/overview",
         {{"claude-haiku-4-5-20251001", "Schnell & günstig — ideal für Agenten", ModelPrice{1.0, 5.0}},
          {"claude-sonnet-4-6", "Ausgewogen — Speed + Intelligenz", ModelPrice{3.0, 15.0}},
          {"claude-opus-4-6", "Bestes Modell — für Teacher empfohlen", ModelPrice{5.0, 25.0}}}},
        {"OpenAI",
         "gpt-4.1-mini",
         "https://platform.openai.com/docs/models",
         {{"gpt-4.1-nano", "Schnellstes & günstigstes GPT-4.1", ModelPrice{0.10, 0.40}},
          {"gpt-4.1-mini", "Schnell & kosteneffizient", ModelPrice{0.40, 1.60}},
          {"gpt-4.1", "Bestes nicht-Reasoning-Modell", ModelPrice{2.0, 8.0}},
          {"o4-mini", "Reasoning, schnell & günstig", ModelPrice{1.10, 4.40}},
          {"o3", "Reasoning, leistungsstark", ModelPrice{2.0, 8.0}}}},
        {"Gemini",
         "gemini-2.5-flash",
         "https://ai.google.dev/gemini-api/docs/models",
         {{"gemini-2.5-flash-lite", "Schnellstes & günstigstes", ModelPrice{0.10, 0.40}},
          {"gemini-2.5-flash", "Preis-Leistungs-Optimum", ModelPrice{0.30, 2.50}},
          {"gemini-2.5-pro", "Bestes stabiles Modell", ModelPrice{1.25, 10.0}}}},
        {"OpenRouter",
         "anthropic/claude-haiku-4-5",
         "https://openrouter.ai/models",
         {{"anthropic/claude-haiku-4-5", "Claude Haiku via OpenRouter", ModelPrice{1.0, 5.0}},
          {"anthropic/claude-sonnet-4-6", "Claude Sonnet via OpenRouter", ModelPrice{3.0, 15.0}},
          {"openai/gpt-4.1-mini", "GPT-4.1 mini via OpenRouter", ModelPrice{0.40, 1.60}},
          {"google/gemini-2.5-flash", "Gemini 2.5 Flash via OpenRouter", ModelPrice{0.30, 2.50}}}},
        {"Ollama",
         "llama3.2",
         "https://ollama.com/library",
         {{"llama3.2", "Meta Llama 3.2 (Standard)", ModelPrice{0, 0}},
          {"llama3.3", "Meta Llama 3.3 (neuere Version)", ModelPrice{0, 0}},
          {"mistral", "Mistral 7B", ModelPrice{0, 0}},
          {"qwen2.5", "Qwen 2.5", ModelPrice{0, 0}}}},
    };
    return catalog;
}

const ModelCatalogEntry* modelCatalogFor(std::string_view provider) {
    for (const auto& entry : modelCatalog())
        if (entry.provider == provider) return &entry;
    return nullptr;
}

namespace {

bool lists(const ModelCatalogEntry& entry, std::string_view model) {
    return std::any_of(entry.models.begin(), entry.models.end(), [&](const ModelEntry& m) { return m.id == model; });
}

} // namespace

std::optional<ModelPrice> catalogPriceFor(std::string_view service, std::string_view model) {
    if (const auto* entry = modelCatalogFor(service))
        for (const auto& candidate : entry->models)
            if (candidate.id == model) return candidate.price;
    return std::nullopt;
}

bool modelFitsService(std::string_view service, std::string_view model) {
    if (model.empty()) return false;
    if (const auto* own = modelCatalogFor(service); own && lists(*own, model)) return true;
    for (const auto& entry : modelCatalog())
        if (entry.provider != service && lists(entry, model)) return false;
    if (service == "OpenRouter") return model.find('/') != std::string_view::npos;
    return service == "Claude" || !model.starts_with("claude-");
}

} // namespace korrin::settings
