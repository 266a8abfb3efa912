// `korrin test-connection`: the settings panel's connection test in the terminal. It sends one
// short request to the active service of the stored settings (or the one named with --provider)
// and prints the reply, or the service's error cut to 120 characters.

#include "app/commands.h"
#include "app/app_texts.h"
#include "app/config_command.h"

#include "core/credential_store.h"
#include "core/engine_loop.h"
#include "core/error.h"
#include "core/kv_storage.h"
#include "providers/connection_test.h"
#include "settings/settings_store.h"
#include "settings/settings_texts.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>

namespace korrin::app {
namespace {

using settings::AppSettings;

int runTestConnection(const std::string& providerName, std::ostream& out, std::ostream& err) {
    auto storage = openAppStorage();
    auto credentials = openCredentialStore();
    settings::SettingsStore store(storage.get(), *credentials);
    AppSettings config = store.config();
    if (!providerName.empty()) {
        // Any case, as everywhere on the command line ("ollama" is "Ollama").
        const auto named = providerNamed(providerName);
        if (!named) {
            err << "test-connection: " << settings::notAProviderMessage(providerName) << '\n';
            return 2;
        }
        config.activeProvider = *named;
    }
    const std::string active = config.get(&AppSettings::activeProvider);
    // The panel offers the test only with a key, except for Ollama, which needs none.
    if (settings::isProviderName(active) && !config.activeServiceHasKey()) {
        err << testWithoutKeyMessage(active, settings::apiKeyEnvironmentVariable(active)) << '\n';
        return 1;
    }

    try {
        auto line = runSync<std::string>([&]() { return providers::testConnection(config); });
        out << line << '\n';
        return 0;
    } catch (const Error& e) {
        err << e.message() << '\n';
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
