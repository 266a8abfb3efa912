// `korrin test-connection`: the settings panel's connection test in the terminal. It sends one
// short request to the active service of the stored settings (or the one named with --provider)
// and prints the reply, or the service's error cut to 120 characters.

#include "app/commands.h"

#include "core/credential_store.h"
#include "core/engine_loop.h"
#include "core/error.h"
#include "core/kv_storage.h"
#include "core/text.h"
#include "providers/chat_provider.h"
#include "settings/settings_store.h"

#include <CLI/CLI.hpp>

#include <asio/this_coro.hpp>

#include <iostream>
#include <memory>
#include <string>

namespace korrin::app {
namespace {

using settings::AppSettings;

constexpr const char* kPrompt = "Reply with exactly: OK";
constexpr const char* kSystem = "You are a test assistant.";
constexpr const char* kSuccess = "Verbindung OK · Antwort: ";
constexpr const char* kUnknownError = "Unbekannter Fehler";
// The test stops reading once the reply is longer than this many characters.
constexpr std::size_t kEnoughCharacters = 50;

// Reads the reply until it ends or is long enough to show that the service answers.
std::string collectReply(const AppSettings& config, const providers::ChatOptions& options) {
    return runSync<std::string>([&]() -> asio::awaitable<std::string> {
        auto provider = providers::createProvider(config, co_await asio::this_coro::executor);
        std::vector<providers::ChatMessage> messages = {providers::userMessage(kPrompt)};
        auto stream = provider->chat(std::move(messages), options);
        std::string collected;
        while (auto chunk = co_await stream.next()) {
            collected += *chunk;
            if (utf16Length(collected) > kEnoughCharacters) {
                stream.stop();
                break;
            }
        }
        co_return collected;
    });
}

int runTestConnection(const std::string& providerName, std::ostream& out, std::ostream& err) {
    auto storage = openAppStorage();
    auto credentials = openCredentialStore();
    settings::SettingsStore store(storage.get(), *credentials);
    AppSettings config = store.config();
    if (!providerName.empty()) {
        if (!settings::isProviderName(providerName)) {
            err << "test-connection: \"" << providerName
                << "\" is not a provider (Claude, OpenAI, Gemini, OpenRouter or Ollama)\n";
            return 2;
        }
        config.activeProvider = providerName;
    }
    const std::string active = config.get(&AppSettings::activeProvider);
    const settings::ProviderConfig* entry = config.activeProviderConfig();
    // The panel offers the test only with a key, except for Ollama, which needs none.
    if (active != "Ollama" && settings::isProviderName(active) && (!entry || trim(entry->apiKey.value_or("")).empty())) {
        err << "test-connection: no API key for " << active << "; store one with `korrin config set-key " << active
            << "` or set " << settings::apiKeyEnvironmentVariable(active) << "\n";
        return 1;
    }

    providers::ChatOptions options;
    options.model = entry ? entry->model : std::nullopt;
    options.maxTokens = 20;
    options.temperature = 0.0;
    options.system = kSystem;
    try {
        const std::string reply = collectReply(config, options);
        out << kSuccess << '"' << utf16Prefix(trim(reply), 60) << '"' << '\n';
        return 0;
    } catch (const std::exception&) {
        const std::string message = errorMessage(std::current_exception());
        err << (message.empty() ? std::string(kUnknownError) : utf16Prefix(message, 120)) << '\n';
        return 1;
    }
}

} // namespace

void addTestConnectionCommand(CLI::App& app, SelectedCommand& selected) {
    auto provider = std::make_shared<std::string>();
    auto* command = app.add_subcommand("test-connection",
                                       "Send a short test request to the active model service and print its reply");
    command->add_option("--provider", *provider, "Test this service instead of the active one");
    command->final_callback([provider, &selected] {
        selected = [provider] { return runTestConnection(*provider, std::cout, std::cerr); };
    });
}

} // namespace korrin::app
