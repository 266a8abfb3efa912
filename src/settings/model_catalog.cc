#include "settings/model_catalog.h"

namespace korrin::settings {

const std::vector<ModelCatalogEntry>& modelCatalog() {
    static const std::vector<ModelCatalogEntry> catalog = {
        {"Claude",
         "claude-haiku-4-5-20251001",
         "https://docs.anthropic.com/en/docs/about-claude/models/overview",
         {{"claude-haiku-4-5-20251001", "Schnell & günstig — ideal für Agenten"},
          {"claude-sonnet-4-6", "Ausgewogen — Speed + Intelligenz"},
          {"claude-opus-4-6", "Bestes Modell — für Teacher empfohlen"}}},
        {"OpenAI",
         "gpt-4.1-mini",
         "https://platform.openai.com/docs/models",
         {{"gpt-4.1-nano", "Schnellstes & günstigstes GPT-4.1"},
          {"gpt-4.1-mini", "Schnell & kosteneffizient"},
          {"gpt-4.1", "Bestes nicht-Reasoning-Modell"},
          {"o4-mini", "Reasoning, schnell & günstig"},
          {"o3", "Reasoning, leistungsstark"}}},
        {"Gemini",
         "gemini-2.5-flash",
         "https://ai.google.dev/gemini-api/docs/models",
         {{"gemini-2.5-flash-lite", "Schnellstes & günstigstes"},
          {"gemini-2.5-flash", "Preis-Leistungs-Optimum"},
          {"gemini-2.5-pro", "Bestes stabiles Modell"}}},
        {"OpenRouter",
         "anthropic/claude-haiku-4-5",
         "https://openrouter.ai/models",
         {{"anthropic/claude-haiku-4-5", "Claude Haiku via OpenRouter"},
          {"anthropic/claude-sonnet-4-6", "Claude Sonnet via OpenRouter"},
          {"openai/gpt-4.1-mini", "GPT-4.1 mini via OpenRouter"},
          {"google/gemini-2.5-flash", "Gemini 2.5 Flash via OpenRouter"}}},
        {"Ollama",
         "llama3.2",
         "https://ollama.com/library",
         {{"llama3.2", "Meta Llama 3.2 (Standard)"},
          {"llama3.3", "Meta Llama 3.3 (neuere Version)"},
          {"mistral", "Mistral 7B"},
          {"qwen2.5", "Qwen 2.5"}}},
    };
    return catalog;
}

const ModelCatalogEntry* modelCatalogFor(std::string_view provider) {
    for (const auto& entry : modelCatalog())
        if (entry.provider == provider) return &entry;
    return nullptr;
}

} // namespace korrin::settings
