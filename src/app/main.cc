// The korrin executable: the desktop window by default, and the terminal commands.

#include "app/commands.h"
#include "core/log.h"
#include "host/desktop_app.h"
#include "host/serve_app.h"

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
    korrin::app::addAskCommand(app, selected);
    korrin::app::addConfigCommand(app, selected);
    korrin::app::addKbCommand(app, selected);
    korrin::app::addModelCommand(app, selected);
    korrin::app::addServeCommand(app, selected);
    korrin::app::addTestConnectionCommand(app, selected);

    CLI11_PARSE(app, argc, argv);

    korrin::log::useAppDataLogFile();
    if (selected) {
        // The commands print what the user must know themselves; the log file keeps the rest. What
        // the storage and the stores say concerns the user at the terminal, though: a damaged
        // storage file kept aside, a storage that cannot be opened, a stored member that is unusable.
        korrin::log::setStderrLevel(korrin::log::Level::Error);
        korrin::log::ScopedSink storageNotices([](korrin::log::Level level, const std::string& line) {
            if (level != korrin::log::Level::Warning) return; // errors reach stderr anyway
            for (const char* tag : {"[Storage] ", "[Settings] ", "[Profiles] "})
                if (line.starts_with(tag)) std::cerr << "warning: " << line << '\n';
        });
        return selected();
    }

    // Without a command: the desktop window, or the page for a browser where no display can be
    // opened, so `korrin` does its main job on any machine.
    if (auto reason = korrin::host::openDisplay()) {
        std::cerr << "korrin: no display for the window (" << *reason << "); serving the page for a browser instead.\n";
        return korrin::host::runServe(korrin::host::ServeOptions{}, std::cout, std::cerr);
    }
    return korrin::host::runDesktop();
}
