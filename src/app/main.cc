// The korrin executable: the desktop window by default, and the terminal commands.

#include "app/commands.h"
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

    // One line per terminal command; each lives in its own *_command.cc.
    korrin::app::SelectedCommand selected;
    korrin::app::addConfigCommand(app, selected);

    CLI11_PARSE(app, argc, argv);

    korrin::log::useAppDataLogFile();
    if (selected) {
        // The commands print what the user must know themselves; the log file keeps the rest.
        korrin::log::setStderrLevel(korrin::log::Level::Error);
        return selected();
    }

    // FIXME: the desktop window and serve mode are not built yet.
    std::cerr << "korrin: the desktop window is not built yet; set Korrin up with `korrin config` "
                 "(see `korrin --help`).\n";
    std::cout << app.help();
    return 0;
}
