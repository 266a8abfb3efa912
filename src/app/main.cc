// The korrin executable: the desktop window by default, and the terminal commands.

#include "app/config_command.h"
#include "core/log.h"

#include <CLI/CLI.hpp>

#include <iostream>

#ifndef KORRIN_VERSION
#define KORRIN_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
    CLI::App app{"Korrin: two language-model agents deliberate over a problem; a teacher model scores the result.",
                 "korrin"};
    app.set_version_flag("--version", std::string("korrin ") + KORRIN_VERSION);
    app.footer("Without a command, korrin opens the desktop window.");

    korrin::app::ConfigRequest config;
    auto* configCommand = app.add_subcommand("config", "Show and change the settings, keys and agent profiles");
    configCommand->require_subcommand(1);
    configCommand->add_subcommand("show", "Print the settings as JSON (API keys masked)")
        ->callback([&] { config.action = "show"; });
    auto* get = configCommand->add_subcommand("get", "Print one setting, e.g. providerConfigs.Claude.model");
    get->add_option("key", config.arguments, "Setting name, dotted for nested ones")->required()->expected(1);
    get->callback([&] { config.action = "get"; });
    auto* set = configCommand->add_subcommand("set", "Change one setting, e.g. `set scoreThreshold 90`");
    set->add_option("key value", config.arguments, "Setting name and its value (JSON where it is not text)")
        ->required()
        ->expected(2);
    set->callback([&] { config.action = "set"; });
    auto* setKey = configCommand->add_subcommand(
        "set-key", "Store the API key of a service (Claude, OpenAI, Gemini, OpenRouter); reads it from standard input");
    setKey->add_option("provider", config.arguments, "Service name")->required()->expected(1);
    setKey->callback([&] { config.action = "set-key"; });
    auto* profiles = configCommand->add_subcommand(
        "profiles", "List the agent profiles, or choose one: `profiles use-a ID`, `profiles use-b ID`");
    profiles->add_option("action", config.arguments, "list | use-a ID | use-b ID")->expected(0, 2);
    profiles->callback([&] { config.action = "profiles"; });

    CLI11_PARSE(app, argc, argv);

    korrin::log::useAppDataLogFile();
    if (*configCommand) {
        // The commands print what the user must know themselves; the log file keeps the rest.
        korrin::log::setStderrLevel(korrin::log::Level::Error);
        return korrin::app::runConfigCommand(config, std::cin, std::cout, std::cerr);
    }

    // FIXME: the desktop window and serve mode are not built yet.
    std::cerr << "korrin: the desktop window is not built yet; set Korrin up with `korrin config` "
                 "(see `korrin --help`).\n";
    std::cout << app.help();
    return 0;
}
