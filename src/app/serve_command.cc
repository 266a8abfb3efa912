// `korrin serve [--port N] [--open]`: the page and its bridge for a browser on this machine.

#include "app/commands.h"

#include "host/serve_app.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

namespace korrin::app {

void addServeCommand(CLI::App& app, SelectedCommand& selected) {
    auto options = std::make_shared<host::ServeOptions>();
    auto* serve = app.add_subcommand(
        "serve", "Serve the page on 127.0.0.1 for a browser on this machine (the address carries a random token)");
    serve->add_option("--port", options->port, "Port to listen on; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->default_val(0);
    serve->add_flag("--open", options->open, "Open the address in the system's browser");
    serve->final_callback([options, &selected] {
        selected = [options] { return host::runServe(*options, std::cout, std::cerr); };
    });
}

} // namespace korrin::app
