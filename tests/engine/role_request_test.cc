// What each role's requests are sent with, resolved from the stored settings record alone.
#include "engine/role_request.h"

#include "core/json.h"
#include "engine/session_orchestrator.h"

#include <gtest/gtest.h>

namespace korrin::engine {
namespace {

using settings::AppSettings;

AppSettings lenient(const char* json) {
    return settings::appSettingsFromJson(parseJson(json), settings::ReadMode::Lenient);
}

constexpr const char* kBase =
    R"({"activeProvider":"Claude","agentModel":"claude-haiku-4-5-20251001",)"
    R"("providerConfigs":{"Claude":{"apiKey":"sk-c","model":"claude-haiku-4-5-20251001"},)"
    R"("OpenAI":{"apiKey":"sk-o","model":"gpt-4.1-mini","maxTokens":2000,"temperature":0.3}},)"
    R"("roleModels":{"constructor":{"model":"claude-sonnet-4-6"},"devil":{"service":"OpenAI"},)"
    R"("teacher":{"service":"Gemini","model":"gemini-2.5-pro"},"extraction":{"service":"OpenAI"}}})";

// Role × service (active or another) × role entry (present or absent, with or without a model) ×
// a model that fits the service or not.
TEST(RoleRequest, EachRoleIsResolvedFromTheRecordAsStored) {
    struct Case {
        const char* record;
        const char* role;
        std::string service;
        std::string model;
        std::optional<std::string> entryModel; // the model in the entry the requests read
        std::optional<std::string> apiKey;     // the key of that entry
        std::int64_t maxTokens;
        double temperature;
    };
    const char* gemini = R"({"providerConfigs":{"Gemini":{"apiKey":"sk-g"}},"roleModels":{"teacher":{"service":"Gemini"},)"
                         R"("extraction":{"service":"Gemini"}}})";
    const char* same = R"({"providerConfigs":{"Claude":{"apiKey":"sk"}},"roleModels":{"teacher":{"service":"Claude"}}})";
    const char* plain = R"({"activeProvider":"Gemini","agentModel":"x"})";
    const Case cases[] = {
        // The role's own model on the active service, in place of the entry's.
        {kBase, "constructor", "Claude", "claude-sonnet-4-6", "claude-sonnet-4-6", "sk-c", 4096, 0.7},
        // Another service without a model: its entry's model, limits and key.
        {kBase, "devil", "OpenAI", "gpt-4.1-mini", "gpt-4.1-mini", "sk-o", 2000, 0.3},
        // Another service without an entry: one that holds only the role's model.
        {kBase, "teacher", "Gemini", "gemini-2.5-pro", "gemini-2.5-pro", std::nullopt, 4096, 0},
        // The extraction's agentModel names a Claude model: the service's own is asked instead.
        {kBase, "extraction", "OpenAI", "gpt-4.1-mini", "gpt-4.1-mini", "sk-o", 800, 0},
        // Another service without a model anywhere: its catalog default, not agentModel or
        // teacherModel, which name the active service's models.
        {gemini, "teacher", "Gemini", "gemini-2.5-flash", "gemini-2.5-flash", "sk-g", 4096, 0},
        {gemini, "extraction", "Gemini", "gemini-2.5-flash", std::nullopt, "sk-g", 800, 0},
        // A role without an entry runs on the active service as before.
        {gemini, "constructor", "Claude", "claude-haiku-4-5-20251001", std::nullopt, std::nullopt, 4096, 0.7},
        // The active service named as a role's service changes nothing of what is sent.
        {same, "teacher", "Claude", "claude-opus-4-6", std::nullopt, "sk", 4096, 0},
        // Only a model for the extraction: the active service, that model.
        {R"({"roleModels":{"extraction":{"model":"claude-sonnet-4-6"}}})", "extraction", "Claude", "claude-sonnet-4-6",
         std::nullopt, std::nullopt, 800, 0},
        // Ollama's entry of the defaults, with the role's model.
        {R"({"roleModels":{"devil":{"service":"Ollama","model":"qwen2.5"}}})", "devil", "Ollama", "qwen2.5", "qwen2.5", "",
         4096, 0.7},
        // A record without roleModels, and a name that is no role: the active service's models.
        {plain, "constructor", "Gemini", "x", std::nullopt, std::nullopt, 4096, 0.7},
        {plain, "devil", "Gemini", "x", std::nullopt, std::nullopt, 4096, 0.7},
        {plain, "teacher", "Gemini", "claude-opus-4-6", std::nullopt, std::nullopt, 4096, 0},
        {plain, "extraction", "Gemini", "x", std::nullopt, std::nullopt, 800, 0},
        {kBase, "judge", "Claude", "claude-haiku-4-5-20251001", "claude-haiku-4-5-20251001", "sk-c", 4096, 0.7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.role) + " " + c.record);
        const auto config = lenient(c.record);
        const RoleRequest request = resolveRole(config, c.role);
        EXPECT_EQ(request.service, c.service);
        EXPECT_EQ(request.model, c.model);
        EXPECT_EQ(request.options.model, c.model);
        EXPECT_EQ(request.entry ? request.entry->model : std::nullopt, c.entryModel);
        EXPECT_EQ(request.entry ? request.entry->apiKey : std::nullopt, c.apiKey);
        EXPECT_EQ(request.options.maxTokens, c.maxTokens);
        EXPECT_EQ(request.options.temperature, c.temperature);
        // The record is read, never rewritten for a role.
        EXPECT_EQ(config, lenient(c.record));
    }
    // What the session names per role is the resolution's.
    const auto base = lenient(kBase);
    for (const auto& [role, model] : roleModels(base)) {
        SCOPED_TRACE(role);
        const RoleRequest request = resolveRole(base, role);
        EXPECT_EQ(model.service, request.service);
        EXPECT_EQ(model.model, request.model);
    }
}

// The extraction asks each service for a model of its own: agentModel at Claude and where it fits,
// else the model the service's agent turns send, else the catalog's default. A Claude name never
// reaches another service.
TEST(RoleRequest, TheExtractionAsksEachServiceForAModelOfItsOwn) {
    struct Case {
        std::string record;
        std::string model;
    };
    const Case cases[] = {
        // Every model setting at its default.
        {R"({})", "claude-haiku-4-5-20251001"},
        {R"({"activeProvider":"OpenAI"})", "gpt-4.1-mini"},
        {R"({"activeProvider":"Gemini"})", "gemini-2.5-flash"},
        {R"({"activeProvider":"OpenRouter"})", "anthropic/claude-haiku-4-5"},
        {R"({"activeProvider":"Ollama"})", "llama3.2"},
        // Claude takes agentModel as it stands.
        {R"({"agentModel":"mein-modell"})", "mein-modell"},
        // agentModel names a model of the active service: it is asked.
        {R"({"activeProvider":"OpenAI","agentModel":"gpt-4.1-nano"})", "gpt-4.1-nano"},
        {R"({"activeProvider":"OpenRouter","agentModel":"openai/gpt-4.1-mini"})", "openai/gpt-4.1-mini"},
        {R"({"activeProvider":"Ollama","agentModel":"qwen2.5:7b"})", "qwen2.5:7b"},
        // … a model of another service or a bare Claude name: the service's own.
        {R"({"activeProvider":"Gemini","agentModel":"gpt-4.1"})", "gemini-2.5-flash"},
        {R"({"activeProvider":"OpenRouter","agentModel":"gpt-4o"})", "anthropic/claude-haiku-4-5"},
        {R"({"activeProvider":"OpenAI","agentModel":"claude-3-opus"})", "gpt-4.1-mini"},
        {R"({"activeProvider":"OpenAI","providerConfigs":{"OpenAI":{"model":"lokal-7b"}}})", "lokal-7b"},
        // Ollama without a model in its entry: the Ollama address's model.
        {R"({"activeProvider":"Ollama","providerConfigs":{"Ollama":{}},"ollamaConfig":{"model":"mistral"}})", "mistral"},
        {R"({"activeProvider":"OpenAI","providerConfigs":{"OpenAI":{"model":""}}})", "gpt-4.1-mini"},
        // The extraction's own model wins everywhere.
        {R"({"activeProvider":"Ollama","roleModels":{"extraction":{"model":"claude-x"}}})", "claude-x"},
        {R"({"roleModels":{"extraction":{"service":"Ollama"}}})", "llama3.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(resolveRole(lenient(c.record.c_str()), "extraction").model, c.model);
    }
}

} // namespace
} // namespace korrin::engine
