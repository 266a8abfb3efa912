/*
 * Checks PgTestServer against real servers: who may log in and create tables, what a restart
 * keeps, and that nothing is left behind. The logins use loopback TCP with a password, as a client
 * would, while the setup goes through the superuser's socket. Each test starts its own server, so
 * none depends on another's data. The last test also kills a forked owner to see the watchdog at
 * work.
 */
#include "support/pg_test_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korrin::test {
namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// A login over loopback TCP as Korrin makes it: the URL, and the password beside it. No password
// file or environment of the machine takes part.
Connection login(const PgTestServer& server, const std::string& user, const std::string& password,
                 const std::string& db = "team") {
    const std::string url = server.url(user, db);
    // The final 1 in the call below lets libpq expand the URL given as dbname. The password
    // follows as its own key, and /dev/null as the password file supplies none.
    const char* keys[] = {"dbname", "password", "passfile", "connect_timeout", nullptr};
    const char* values[] = {url.c_str(), password.c_str(), "/dev/null", "10", nullptr};
    return Connection(PQconnectdbParams(keys, values, 1), &PQfinish);
}

// The first value of the query's result, or "error: " and the server's message.
std::string query(PGconn* connection, const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection, sql.c_str()), &PQclear);
    // The primary message comes without the "ERROR:" prefix or a position, so tests can compare it
    // exactly.
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        return "error: " + std::string(PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY));
    return PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
}

// The apostrophe makes the setup depend on correct quoting of the password in CREATE ROLE.
const PgTestServer::Member kOwner{"olga", "olga's secret"};
const std::vector<PgTestServer::Member> kMembers{{"max", "max-pw"}, {"erika", "erika-pw"}};

std::unique_ptr<PgTestServer> startTeamServer() {
    auto server = PgTestServer::start();
    server->createTeam("team", kOwner, kMembers);
    // A login of the server that is not in the team.
    server->admin("CREATE ROLE outsider LOGIN PASSWORD 'outsider-pw'");
    return server;
}

TEST(PgTestServer, OnlyTheTeamLogsInOverLoopbackEachWithItsOwnPassword) {
    auto server = startTeamServer();
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        const char* refusal; // none: the login works
    };
    // The refusals come from different stages. The outsider's password is accepted, and the
    // missing CONNECT right on the database stops it. An unknown login gets the same answer as a
    // wrong password. For the superuser the loopback rule asks for a password, and libpq treats an
    // empty one as none.
    const Case cases[] = {
        {"owner", "olga", "olga's secret", nullptr},
        {"member", "max", "max-pw", nullptr},
        {"another member", "erika", "erika-pw", nullptr},
        {"a member with another member's password", "max", "erika-pw", "password authentication failed"},
        {"a login outside the team", "outsider", "outsider-pw", "permission denied for database"},
        {"an unknown login", "nobody", "max-pw", "password authentication failed"},
        {"the superuser, which has no password", "postgres", "", "no password supplied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = login(*server, c.user, c.password);
        if (c.refusal) {
            EXPECT_NE(PQstatus(connection.get()), CONNECTION_OK);
            // Only a fragment is compared, because libpq puts details of the connection around the
            // server's text.
            EXPECT_NE(std::string(PQerrorMessage(connection.get())).find(c.refusal), std::string::npos)
                << PQerrorMessage(connection.get());
            continue;
        }
        ASSERT_EQ(PQstatus(connection.get()), CONNECTION_OK) << PQerrorMessage(connection.get());
        EXPECT_EQ(query(connection.get(), "SELECT current_user"), c.user);
        EXPECT_EQ(query(connection.get(), "SELECT rolsuper FROM pg_roles WHERE rolname = current_user"), "f");
        EXPECT_EQ(query(connection.get(), "SELECT pg_has_role(current_user, 'korrin_team', 'member')"), "t");
        // Passwords were stored as SCRAM verifiers, which the loopback rule asks for.
        EXPECT_EQ(query(connection.get(), "SHOW password_encryption"), "scram-sha-256");
    }
}

TEST(PgTestServer, OnlyTheOwnerCreatesTablesInTheTeamDatabase) {
    auto server = startTeamServer();
    struct Case {
        std::string user;
        std::string password;
        std::string outcome;
    };
    const Case cases[] = {
        {"olga", "olga's secret", ""},
        {"max", "max-pw", "error: permission denied for schema public"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        auto connection = login(*server, c.user, c.password);
        ASSERT_EQ(PQstatus(connection.get()), CONNECTION_OK) << PQerrorMessage(connection.get());
        // A successful CREATE TABLE has no rows, so query() gives "". Only the right to create
        // differs here: both users have connected by this point.
        EXPECT_EQ(query(connection.get(), "CREATE TABLE public.made_by_" + c.user + " (x int)"), c.outcome);
    }
}

TEST(PgTestServer, StopAndRestartKeepTheRowsAndThePort) {
    auto server = startTeamServer();
    const int port = server->port();
    {
        // The block closes this connection before the server stops.
        auto owner = login(*server, "olga", "olga's secret");
        ASSERT_EQ(PQstatus(owner.get()), CONNECTION_OK) << PQerrorMessage(owner.get());
        // Both statements run in one implicit transaction, and the result is that of the INSERT,
        // which has no rows.
        EXPECT_EQ(query(owner.get(), "CREATE TABLE kept (x int); INSERT INTO kept SELECT generate_series(1, 3)"), "");
    }
    server->stop();
    // Shows that the server is really down, so the login after restart() reaches a new start.
    EXPECT_NE(PQstatus(login(*server, "olga", "olga's secret").get()), CONNECTION_OK);
    server->restart();
    EXPECT_EQ(server->port(), port);
    auto owner = login(*server, "olga", "olga's secret");
    ASSERT_EQ(PQstatus(owner.get()), CONNECTION_OK) << PQerrorMessage(owner.get());
    // 1 + 2 + 3, as text: the rows written before the stop are still there.
    EXPECT_EQ(query(owner.get(), "SELECT sum(x) FROM kept"), "6");
}

bool answers(int port) {
    // PQping needs no valid login: a server that would refuse the user has still answered.
    const std::string conninfo = "host=127.0.0.1 connect_timeout=5 port=" + std::to_string(port);
    return PQping(conninfo.c_str()) != PQPING_NO_RESPONSE;
}

// Waits for the folder to go; a watchdog needs a moment after the process it watched died.
bool goneWithin(const std::filesystem::path& folder, std::chrono::seconds limit) {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::filesystem::exists(folder)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST(PgTestServer, NoServerOrFolderOutlivesItsOwner) {
    // Destroyed as a test ends.
    {
        auto server = PgTestServer::start();
        // A copy, not a reference: it is used after the server object is gone.
        const auto folder = server->folder();
        const int port = server->port();
        ASSERT_TRUE(answers(port));
        server.reset();
        EXPECT_FALSE(std::filesystem::exists(folder));
        EXPECT_FALSE(answers(port));
    }
    // Killed before any destructor could run: the watchdog cleans up.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The child owns the second server, so it can be killed without ending the test runner.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child never returns into the test runner: it dies here, one way or the other.
        ::close(ends[0]);
        try {
            auto server = PgTestServer::start();
            const std::string said = std::to_string(server->port()) + " " + server->folder().string();
            // Port and folder are sent first, because nothing can be sent after SIGKILL. That
            // signal cannot be caught, so no destructor runs and only the watchdog is left to
            // clean up.
            if (::write(ends[1], said.data(), said.size()) == static_cast<ssize_t>(said.size())) ::raise(SIGKILL);
        } catch (const std::exception& failure) {
            // A failed start sends its reason through the same pipe; the child then exits with 2,
            // and the check for a signal below prints that reason.
            const std::string said = failure.what();
            (void)!::write(ends[1], said.data(), said.size());
        }
        ::_exit(2);
    }
    ::close(ends[1]);
    std::string said;
    char buffer[512];
    // read returns 0 only when no write end is open any more, which is why the parent closed its
    // own copy first.
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << said;
    // The text looks like "54321 /tmp/korrin-pg-ab12cd". The port holds no space, so the first one
    // separates the two.
    const auto space = said.find(' ');
    ASSERT_NE(space, std::string::npos) << said;
    const int port = std::stoi(said.substr(0, space));
    const std::filesystem::path folder = said.substr(space + 1);
    // The watchdog removes the folder only after its pg_ctl stop has returned, which may take up
    // to 30 seconds; the limit leaves room for that. Once the folder is gone, the port can be
    // checked without further waiting.
    EXPECT_TRUE(goneWithin(folder, std::chrono::seconds(60))) << folder;
    EXPECT_FALSE(answers(port));
}

} // namespace
} // namespace korrin::test
