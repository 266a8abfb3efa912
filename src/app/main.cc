// The korrin executable: the desktop window by default, and the terminal commands.
//
// Exit status of every command: 0 when it did its job (help included, and a command of
// subcommands given without one, which prints its help), 2 for a usage error (CLI11's message on
// stderr), otherwise the command's own (see each *_command.cc).

#include "app/app_texts.h"
#include "app/commands.h"
#include "app/terminal_output.h"
#include "core/log.h"
#include "core/version.h"
#include "host/desktop_app.h"
#include "host/serve_app.h"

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

    korrin::log::useAppDataLogFile();
    if (selected) {
        // The commands print what the user must know themselves; the log file keeps the rest. Of
        // the log's lines the terminal shows the errors and the warnings that concern the user at
        // the terminal, each once (`ask` puts them between the lines it streams).
        korrin::log::setStderrLevel(korrin::log::Level::Warning);
        korrin::log::setTerminalWriter(korrin::app::commandLogWriter());
        return selected();
    }

    // Without a command: the desktop window, or the page for a browser where no display can be
    // opened, so `korrin` does its main job on any machine. The page in a terminal logs like
    // `korrin serve`; the window keeps all its lines on stderr for the one who started it there.
    if (auto reason = korrin::host::openDisplay()) {
        korrin::log::setStderrLevel(korrin::log::Level::Warning);
        korrin::log::setTerminalWriter(korrin::app::commandLogWriter());
        std::cerr << korrin::app::noDisplayMessage(*reason) << '\n';
        return korrin::host::runServe(korrin::host::ServeOptions{}, std::cout, std::cerr);
    }
    return korrin::host::runDesktop();
}
