#pragma once
// What a provider holds, fixed at construction. Absent token limits and temperatures take the
// constructor defaults of the service (2048 tokens; temperature 0.7, Gemini 1.0).

#include "settings/services.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::settings {
struct AppSettings;
}

namespace korrin::providers {

struct ProviderSetup {
    std::string apiKey;
    std::optional<std::string> model; // absent: requests without a model unless the call names one
    std::optional<std::int64_t> maxTokens;
    std::optional<double> temperature;
    // Address of the service or a compatible endpoint ("http://127.0.0.1:8080"); absent: the
    // service's public host.
    std::optional<std::string> baseUrl;
};

struct OllamaSetup {
    std::string host = "localhost";
    std::string port = "11434";
    std::optional<std::string> model;
    std::optional<std::int64_t> maxTokens;
    std::optional<double> temperature;
};

// What createProvider builds a key-based service's client from: its entry of providerConfigs
// (throws Error when there is none), and the Ollama server's from ollamaConfig.
ProviderSetup providerSetupOf(const settings::AppSettings& config, const std::string& name);
OllamaSetup ollamaSetupOf(const settings::AppSettings& config);

// "http://{host}:{port}" of an Ollama server. A host typed with a scheme or a trailing slash, an
// IPv6 address and a "host:port" pair are taken as users write them.
std::string ollamaAddress(std::string_view host, std::string_view port);

// The public address of each hosted service (its row of the table of services): where a request
// goes without a `baseUrl`.
inline constexpr std::string_view kClaudePublicAddress = settings::findService("Claude")->publicAddress;
// The Messages API version every request to Claude names ("anthropic-version").
inline constexpr std::string_view kClaudeApiVersion = "2023-06-01";
inline constexpr std::string_view kOpenAIPublicAddress = settings::findService("OpenAI")->publicAddress;
inline constexpr std::string_view kOpenRouterPublicAddress = settings::findService("OpenRouter")->publicAddress;
inline constexpr std::string_view kGeminiPublicAddress = settings::findService("Gemini")->publicAddress;

inline constexpr std::int64_t kDefaultMaxTokens = 2048;
inline constexpr double kDefaultTemperature = 0.7;
inline constexpr double kDefaultGeminiTemperature = 1.0;

} // namespace korrin::providers
