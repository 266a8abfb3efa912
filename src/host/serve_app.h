#pragma once
// `korrin serve`: the page and its bridge over HTTP on 127.0.0.1, until the process is
// interrupted. Also what `korrin` runs where no display can be opened.

#include <iosfwd>

namespace korrin::host {

struct ServeOptions {
    int port = 0;        // 0: any free port
    bool open = false;   // open the address in the system's browser
};

// Prints the address (with its token) on `out` and serves until SIGINT or SIGTERM. Returns the
// exit status; a port that cannot be bound is reported on `err` with status 1.
int runServe(const ServeOptions& options, std::ostream& out, std::ostream& err);

} // namespace korrin::host
