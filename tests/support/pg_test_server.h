#pragma once
// A PostgreSQL server of its own for a test or a benchmark: a fresh cluster in a temporary folder
// under /tmp, listening on a free loopback port with password (SCRAM) logins, and a superuser
// that reaches it through the Unix socket in the same folder. The server runs as the `postgres`
// user when this process is root (initdb and postgres refuse root), as this process's user
// otherwise.
//
// No server outlives its test: the destructor stops it and removes the folder, and a watchdog
// process started beside the server does the same when this process dies without running the
// destructor (a crash, SIGKILL, a test runner's time limit).

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace korrin::test {

class PgTestServer {
public:
    struct Member {
        std::string name;
        std::string password;
    };

    // Creates the cluster and starts the server (about a second). Throws std::runtime_error with
    // the tail of the server's log when it cannot start.
    static std::unique_ptr<PgTestServer> start();
    ~PgTestServer();
    PgTestServer(const PgTestServer&) = delete;
    PgTestServer& operator=(const PgTestServer&) = delete;

    // Stops the server and keeps its data; the port stays this server's for restart().
    void stop();
    // Stops it when it runs and starts it again on the same port and data. Throws
    // std::runtime_error like start().
    void restart();
    int port() const { return m_port; }
    // The temporary folder: the data, the socket and the server's log.
    const std::filesystem::path& folder() const { return m_folder; }

    // Runs SQL (one statement, or several without parameters in one implicit transaction) as the
    // superuser in database `db`. Throws std::runtime_error with the server's message.
    void admin(const std::string& sql, const std::string& db = "postgres");

    // The statements an administrator runs for a team, each with the database it runs in: a group
    // role korrin_team, the owner and the members in it (neither superuser), a database of the
    // owner's that only the group may connect to, and no CREATE on its public schema for others.
    static std::vector<std::pair<std::string, std::string>> teamStatements(const std::string& db, const Member& owner,
                                                                           const std::vector<Member>& members);
    // Runs teamStatements (the group role only when it does not exist yet, so that one server
    // can hold several teams).
    void createTeam(const std::string& db, const Member& owner, const std::vector<Member>& members);

    // postgresql://USER@127.0.0.1:PORT/DB?sslmode=disable; the password goes separately.
    std::string url(const std::string& user, const std::string& db) const;

    // The folder of initdb, pg_ctl and postgres: `pg_config --bindir`, else the newest
    // /usr/lib/postgresql/*/bin. Throws std::runtime_error when neither holds initdb.
    static std::string bindir();
    // The psql client: the one in bindir(), else `psql` as found on PATH.
    static std::string psql();

private:
    PgTestServer() = default;
    void launch();
    void startWatchdog();
    void removeFolder() noexcept;
    // Runs pg_ctl on this server's data as the server's user; its exit status and output.
    std::pair<int, std::string> pgCtl(const std::vector<std::string>& arguments) const;

    std::filesystem::path m_folder;
    std::string m_bindir;
    int m_port = 0;
    bool m_running = false;
    // The user the server runs as (this process's when it is not root).
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    // The write end of the watchdog's pipe and the watchdog itself.
    int m_watchdogPipe = -1;
    pid_t m_watchdog = -1;
};

} // namespace korrin::test
