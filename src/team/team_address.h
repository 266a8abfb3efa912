#pragma once
// The team store's address: a libpq connection URI as the user typed it, checked, and the
// connection string Korrin opens it with.

#include <optional>
#include <string>
#include <string_view>

namespace korrin::team {

struct TeamAddress {
    std::string url;
    // The host as named (a name, an address or a socket folder); empty: libpq's default socket.
    std::string host;
    std::string port;
    std::string database;
    std::string user;
    // A Unix socket or a loopback address: TLS is not asked for.
    bool loopback = false;
    // The mode the URI names; none when it names none.
    std::optional<std::string> sslmode;
};

// Reads the URI (postgresql:// or postgres://). Throws Error (German) when it is not such a URI
// or holds a password: the password goes to the keyring or the environment, never the settings.
TeamAddress readTeamAddress(std::string_view url);

// Whether the address asks for encryption from a host that is not loopback (the URI's own mode,
// else "require", which Korrin adds).
std::string effectiveSslMode(const TeamAddress& address);

} // namespace korrin::team
