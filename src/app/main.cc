// The korrin executable: the terminal commands, and without one the desktop window (in
// korrin-window, see app/window_launch.h) or, where no display can be opened, the page for a
// browser, so `korrin` does its main job on any machine.
//
// Exit status of every command: 0 when it did its job (help included, and a command of
// subcommands given without one, which prints its help), 2 for a usage error (CLI11's message on
// stderr), otherwise the command's own (see each *_command.cc).

#include "app/app_texts.h"
#include "app/commands.h"
#include "app/terminal_output.h"
#include "app/window_launch.h"
#include "core/log.h"
#include "core/version.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace {

constexpr int kExitUsage = 2;

// Whether the command the user chose has subcommands of its own but was given none.
bool subcommandMissing(const CLI::App& app) {
    const CLI::App* chosen = &app;
    while (!chosen->get_subcommands().empty()) chosen = chosen->get_subcommands().front();
    return chosen != &app && !chosen->get_subcommands([](const CLI::App*) { return true; }).empty();
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Korrin: two language-model agents deliberate over a problem; a teacher model scores the result.",
                 "korrin"};
    app.set_version_flag("--version", std::string("korrin ") + korrin::kVersion);

    // One line per terminal command; each lives in its own *_command.cc.
    korrin::app::SelectedCommand selected;
    korrin::app::addAskCommand(app, selected);
    korrin::app::addConfigCommand(app, selected);
    korrin::app::addHistoryCommand(app, selected);
    korrin::app::addKbCommand(app, selected);
    korrin::app::addModelCommand(app, selected);
    korrin::app::addServeCommand(app, selected);
    korrin::app::addTeamCommand(app, selected);
    korrin::app::addTestConnectionCommand(app, selected);
    // Set after the commands are added, which would each take it over: only the top level's help says it.
    app.footer("Without a command, korrin opens the desktop window.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end here with 0; every usage error with CLI11's message and 2.
        return app.exit(e) == 0 ? 0 : kExitUsage;
    }
    if (subcommandMissing(app)) {
        // The help of the chosen command, as its --help prints it.
        std::cout << app.help();
        return 0;
    }

    if (!selected) return korrin::app::openWindowOrServe(argv);

    korrin::log::useAppDataLogFile();
    // The commands print what the user must know themselves; the log file keeps the rest. Of the
    // log's lines the terminal shows the errors and the warnings that concern the user at the
    // terminal, each once (`ask` puts them between the lines it streams).
    korrin::log::setStderrLevel(korrin::log::Level::Warning);
    korrin::log::setTerminalWriter(korrin::app::commandLogWriter());
    return selected();
}
