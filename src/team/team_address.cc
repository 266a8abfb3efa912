/*
 * Reads a PostgreSQL URL into a TeamAddress with libpq's own parser and settles how its connection
 * is encrypted. readTeamAddress refuses other schemes and addresses that carry a password, then
 * records whether the hosts are local. effectiveSslMode builds on that record: a mode named in the
 * URL wins, otherwise the loopback flag decides.
 */
#include "team/team_address.h"

#include "core/error.h"
#include "team/team_texts.h"

#include <libpq-fe.h>

#include <memory>
#include <sstream>

namespace korrin::team {
namespace {

bool isLoopbackHost(std::string_view host) {
    if (host.empty() || host.front() == '/' || host.front() == '@') return true; // a Unix socket
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    return host.starts_with("127.");
}

} // namespace

TeamAddress readTeamAddress(std::string_view url) {
    // Tested before parsing, because libpq would also accept the form "host=... dbname=...".
    if (!url.starts_with("postgresql://") && !url.starts_with("postgres://"))
        throw Error(notAPostgresAddressMessage(url));
    char* failure = nullptr;
    const std::string text(url);
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(text.c_str(), &failure),
                                                                          &PQconninfoFree);
    if (!options) {
        // The text belongs to libpq, so it is copied before being freed.
        std::string reason = failure ? failure : "";
        if (failure) PQfreemem(failure);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
        throw Error(notAPostgresAddressMessage(url) + (reason.empty() ? "" : ": " + reason));
    }
    TeamAddress address;
    address.url = text;
    for (auto* option = options.get(); option->keyword; ++option) {
        // The list holds every option libpq knows; those the URL does not set have no value.
        if (!option->val) continue;
        const std::string_view keyword = option->keyword;
        const std::string value = option->val;
        if (keyword == "password" && !value.empty()) throw Error(passwordInAddressMessage());
        if (keyword == "host") address.host = value;
        else if (keyword == "hostaddr" && address.host.empty()) address.host = value;
        else if (keyword == "port") address.port = value;
        else if (keyword == "dbname") address.database = value;
        else if (keyword == "user") address.user = value;
        else if (keyword == "sslmode") address.sslmode = value;
    }
    // Every host of a list must be local for the connection to stay on this machine.
    address.loopback = true;
    // "localhost,db" is split into two hosts, and the second clears the flag. An empty host yields
    // no pieces, so the flag stays true, matching libpq's default of a local connection.
    std::stringstream hosts(address.host);
    for (std::string host; std::getline(hosts, host, ',');)
        if (!isLoopbackHost(host)) address.loopback = false;
    return address;
}

std::string effectiveSslMode(const TeamAddress& address) {
    if (address.sslmode) return *address.sslmode;
    return address.loopback ? "prefer" : "require";
}

} // namespace korrin::team
