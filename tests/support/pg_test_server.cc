/*
 * Builds a throwaway PostgreSQL cluster, drives it through pg_ctl and tears it down again. start()
 * makes the folder, then the watchdog, then the cluster, its configuration and the running server;
 * from the watchdog on, even a sudden death of this process is covered. The initdb, pg_ctl and
 * watchdog commands go through Child, which prepares their arguments before the fork and either
 * waits for the end or hands back the pid. SQL goes through short-lived superuser connections on
 * the socket in the server's folder. m_running tells stop() and the destructor whether there is a
 * server to stop.
 */
#include "support/pg_test_server.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace korrin::test {
namespace {

// initdb's superuser; it logs in only through the socket in the server's folder.
constexpr const char* kSuperuser = "postgres";

// Keeps the end of a log, where the reason for a failure usually stands. The size counts bytes:
// 3000 come back unchanged, 3001 lose the first one and gain the ellipsis.
std::string tail(const std::string& text, std::size_t size = 3000) {
    return text.size() <= size ? text : "…" + text.substr(text.size() - size);
}

// A file that cannot be opened reads as empty instead of throwing, so launch() can add the
// server's log to its message even when pg_ctl failed before there was one.
std::string readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Within single quotes the shell interprets nothing, so only the quote itself needs work: close,
// an escaped quote, open again. The word it's becomes 'it'\''s'.
std::string shellQuote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Doubles each single quote: olga's secret becomes 'olga''s secret'. Backslashes stay as they are,
// which is right while standard_conforming_strings is on, PostgreSQL's default.
std::string sqlLiteral(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

// A plain lower-case name stays as an administrator types it; anything else is quoted.
std::string sqlName(const std::string& name) {
    // The whole name must match. PostgreSQL folds unquoted names to lower case, so Team has to
    // come out as "Team" to keep its capital.
    static const std::regex plain("[a-z_][a-z0-9_]*");
    if (std::regex_match(name, plain)) return name;
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// A loopback port that nothing listens on right now.
int freePort() {
    // The port is only probed: it is free again once the socket closes, so the caller must be
    // ready to lose it to another process. start() does this by trying again.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("PgTestServer: socket: " + std::string(std::strerror(errno)));
    // Zeroed, so the port is 0 and bind lets the kernel choose one; getsockname then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("PgTestServer: no free port: " + std::string(std::strerror(errno)));
    }
    ::close(fd);
    // The kernel gives the port in network byte order.
    return ntohs(address.sin_port);
}

// Whom the child processes run as; uid and gid are applied only when drop is set.
struct Identity {
    bool drop = false; // this process is root: children become uid/gid
    uid_t uid = 0;
    gid_t gid = 0;
};

// Without root the ids are this process's own and drop stays false, so Child skips the calls that
// need root's rights.
Identity serverIdentity() {
    if (::geteuid() != 0) return {false, ::geteuid(), ::getegid()};
    const passwd* user = ::getpwnam("postgres");
    if (!user) throw std::runtime_error("PgTestServer: running as root needs the user postgres to run the server as");
    return {true, user->pw_uid, user->pw_gid};
}

// Everything a child process needs from before the fork: after it, a multi-threaded parent's
// child may only call async-signal-safe functions.
struct Child {
    // The first word is the program's full path, because execve does not search PATH. Callers fill
    // words, identity and folder by position, so the order of these three fields matters.
    std::vector<std::string> words;
    Identity identity;
    // The child's working folder, and the place where run() keeps the output for a while.
    fs::path folder;
    // The child's entire environment: nothing is inherited, so PGDATA, PGPORT and the like from
    // the caller's shell have no effect. LC_ALL=C keeps messages untranslated, and start()
    // searches them for "could not bind".
    std::vector<std::string> environment{"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C", "LANG=C"};
    int input = -1;  // standard input; -1: /dev/null
    int output = -1; // standard output and error; -1: /dev/null
    bool ownSession = false;

    pid_t spawn() const {
        // The arrays point into words and environment, so those must stay unchanged until the
        // fork. The const_cast only satisfies execve's signature; it does not write through the
        // pointers.
        std::vector<char*> argv;
        for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        // Close-on-exec applies to this descriptor alone: the copies dup2 makes on 0, 1 and 2 do
        // not carry the flag and survive the exec.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("PgTestServer: fork: " + std::string(std::strerror(errno)));
        if (pid == 0) {
            // A freshly forked child leads no process group, which is the condition for setsid to
            // work.
            if (ownSession) ::setsid();
            ::dup2(input >= 0 ? input : null, 0);
            ::dup2(output >= 0 ? output : null, 1);
            ::dup2(output >= 0 ? output : null, 2);
            // The order matters: groups first, user last, since after setuid the child no longer
            // has the right to change its groups.
            if (identity.drop &&
                (::setgroups(0, nullptr) != 0 || ::setgid(identity.gid) != 0 || ::setuid(identity.uid) != 0))
                ::_exit(126);
            // Entered after the change of user, so with that user's rights. As in a shell, 126
            // means that the program could not be started as asked and 127 that the exec failed.
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (null >= 0) ::close(null);
        return pid;
    }

    // Runs the child to its end; its exit status and what it printed.
    std::pair<int, std::string> run() {
        // The name is unique to the process, not to the call, so runs of one process in the same
        // folder must follow one another.
        fs::path log = folder / ("run-" + std::to_string(::getpid()) + ".log");
        // Opened before the user changes: the child writes through the inherited descriptor and
        // needs no right to the file itself. A file also needs no reader while the child runs,
        // whereas a full pipe would block it.
        output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (output < 0) throw std::runtime_error("PgTestServer: cannot write " + log.string());
        pid_t pid = -1;
        try {
            pid = spawn();
        } catch (...) {
            ::close(output);
            throw;
        }
        ::close(output);
        output = -1;
        int status = 0;
        // A signal handled by this process can interrupt the wait; only EINTR leads to another
        // try.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::string printed = readWhole(log);
        fs::remove(log);
        // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL (9) gives
        // 137, which cannot pass for success.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), printed};
    }
};

// One superuser connection through the server's socket.
class AdminConnection {
public:
    AdminConnection(const fs::path& folder, int port, const std::string& db) {
        const std::string portText = std::to_string(port);
        // Two parallel lists, both ended by nullptr. A host that begins with a slash is the folder
        // of a Unix socket to libpq, and the port picks the socket file in it. The final 0 makes
        // libpq take db as a plain name, not as a connection string.
        const char* keys[] = {"host", "port", "user", "dbname", "connect_timeout", nullptr};
        const char* values[] = {folder.c_str(), portText.c_str(), kSuperuser, db.c_str(), "10", nullptr};
        m_connection = PQconnectdbParams(keys, values, 0);
        if (PQstatus(m_connection) != CONNECTION_OK) {
            // Copied first, because PQfinish frees the text. The connection is closed here since a
            // constructor that throws gets no destructor call.
            std::string message = PQerrorMessage(m_connection);
            PQfinish(m_connection);
            throw std::runtime_error("PgTestServer: cannot connect as superuser to " + db + ": " + message);
        }
    }
    ~AdminConnection() { PQfinish(m_connection); }
    AdminConnection(const AdminConnection&) = delete;
    AdminConnection& operator=(const AdminConnection&) = delete;

    // The first row's first value ("" when there is none).
    std::string exec(const std::string& sql) {
        // Several statements in one string run as one implicit transaction, and PQexec gives the
        // result of the last.
        PGresult* result = PQexec(m_connection, sql.c_str());
        const auto status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            std::string message = PQresultErrorMessage(result);
            PQclear(result);
            throw std::runtime_error("PgTestServer: " + sql + ": " + message);
        }
        // A command without rows and an SQL NULL both come out as "". The value is copied before
        // PQclear frees it.
        std::string value = PQntuples(result) > 0 && PQnfields(result) > 0 ? PQgetvalue(result, 0, 0) : "";
        PQclear(result);
        return value;
    }

private:
    PGconn* m_connection = nullptr;
};

} // namespace

std::string PgTestServer::bindir() {
    // A missing pg_config only leaves the output empty, and the search goes on below.
    if (FILE* pipe = ::popen("pg_config --bindir 2>/dev/null", "r")) {
        char buffer[4096];
        std::string path;
        while (std::fgets(buffer, sizeof buffer, pipe)) path += buffer;
        ::pclose(pipe);
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
        // pg_config can be installed without the server, so its folder counts only when initdb is
        // there.
        if (!path.empty() && fs::exists(fs::path(path) / "initdb")) return path;
    }
    // Debian keeps the server's programs off PATH, one folder per major version.
    std::vector<std::pair<int, fs::path>> found;
    // With an error code, a missing folder yields an empty iteration instead of an exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
        const std::string version = entry.path().filename().string();
        // Only names made of digits reach stoi. Versions compare as numbers, so 16 beats 9, which
        // a comparison of text would reverse.
        if (fs::exists(entry.path() / "bin" / "initdb") && !version.empty() &&
            std::all_of(version.begin(), version.end(), [](unsigned char c) { return std::isdigit(c); }))
            found.emplace_back(std::stoi(version), entry.path() / "bin");
    }
    if (found.empty()) throw std::runtime_error("PgTestServer: no PostgreSQL server programs (initdb) installed");
    return std::max_element(found.begin(), found.end())->second.string();
}

std::string PgTestServer::psql() {
    std::error_code error;
    try {
        const fs::path inBindir = fs::path(bindir()) / "psql";
        if (fs::exists(inBindir, error)) return inBindir.string();
    } catch (const std::runtime_error&) {
        // Only the client may be installed; PATH is searched next.
    }
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    // An empty entry in PATH would mean the current folder; it is skipped.
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((fs::path(folder) / "psql").c_str(), X_OK) == 0)
            return (fs::path(folder) / "psql").string();
    throw std::runtime_error("PgTestServer: psql is not installed");
}

std::unique_ptr<PgTestServer> PgTestServer::start() {
    // The object exists before anything is created, so an exception further down runs the
    // destructor on whatever has been set up so far.
    std::unique_ptr<PgTestServer> server(new PgTestServer());
    const Identity identity = serverIdentity();
    server->m_uid = identity.uid;
    server->m_gid = identity.gid;
    // Looked up before the folder is made: without PostgreSQL, start() fails with nothing to
    // remove.
    server->m_bindir = bindir();

    // Under /tmp, never under a root's home that the postgres user cannot enter.
    char pattern[] = "/tmp/korrin-pg-XXXXXX";
    // mkdtemp fills in the pattern in place and creates the folder with mode 0700. Only its owner
    // and root can therefore reach the socket inside, where the superuser logs in without a
    // password.
    if (!::mkdtemp(pattern)) throw std::runtime_error("PgTestServer: mkdtemp: " + std::string(std::strerror(errno)));
    server->m_folder = pattern;
    if (identity.drop && ::chown(pattern, identity.uid, identity.gid) != 0) {
        server->removeFolder();
        throw std::runtime_error("PgTestServer: chown " + std::string(pattern) + ": " + std::strerror(errno));
    }
    // From here on the destructor (and, should this process die, the watchdog) cleans up.
    server->startWatchdog();

    const fs::path data = server->m_folder / "data";
    // -U fixes the superuser's name, which would otherwise be that of the system user. The
    // pg_hba.conf that -A trust produces is overwritten below before any server reads it.
    Child initdb{{server->m_bindir + "/initdb", "-D", data.string(), "-U", kSuperuser, "-A", "trust", "-E", "UTF8",
                  "--locale=C", "--no-sync"},
                 identity,
                 server->m_folder};
    auto [status, printed] = initdb.run();
    if (status != 0)
        throw std::runtime_error("PgTestServer: initdb failed (" + std::to_string(status) + "):\n" + tail(printed));

    // The superuser only through the socket in this folder; everyone else by password on loopback.
    std::ofstream(data / "pg_hba.conf", std::ios::trunc) << "local all " << kSuperuser << " trust\n"
                                                         << "host all all 127.0.0.1/32 scram-sha-256\n";
    // Durability is not wanted from a server that lives for one test.
    std::ofstream(data / "postgresql.conf", std::ios::app)
        << "\nlisten_addresses = '127.0.0.1'\n"
        << "unix_socket_directories = '" << server->m_folder.string() << "'\n"
        << "password_encryption = 'scram-sha-256'\n"
        << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
    if (identity.drop) {
        for (const char* file : {"pg_hba.conf", "postgresql.conf"})
            if (::chown((data / file).c_str(), identity.uid, identity.gid) != 0)
                throw std::runtime_error("PgTestServer: chown " + (data / file).string());
    }

    // Another process may take the port between the probe and the server's bind: another one then.
    for (int attempt = 1;; ++attempt) {
        // Each attempt takes a new port; the cluster itself is reused, because the port is not in
        // its configuration.
        server->m_port = freePort();
        try {
            server->launch();
            return server;
        } catch (const std::runtime_error& failure) {
            // launch() puts the end of the server's log into its message, and the bind failure is
            // reported there. Other failures are passed on at once, a bind failure after the fifth
            // attempt.
            const std::string message = failure.what();
            if (attempt == 5 || message.find("could not bind") == std::string::npos) throw;
        }
    }
}

std::pair<int, std::string> PgTestServer::pgCtl(const std::vector<std::string>& arguments) const {
    // pg_ctl refuses to run as root, so it gets the same identity as initdb.
    Child ctl{{m_bindir + "/pg_ctl", "-D", (m_folder / "data").string()}, {::geteuid() == 0, m_uid, m_gid}, m_folder};
    ctl.words.insert(ctl.words.end(), arguments.begin(), arguments.end());
    return ctl.run();
}

void PgTestServer::launch() {
    const fs::path log = m_folder / "server.log";
    // -w returns only when the server accepts connections or 60 seconds are over. The port goes on
    // the server's command line, so a retry needs no edit of postgresql.conf.
    auto [status, printed] = pgCtl({"start", "-w", "-t", "60", "-l", log.string(), "-o", "-p " + std::to_string(m_port)});
    if (status != 0) {
        // pg_ctl may leave a server that came up too late: it must not outlive the failure.
        pgCtl({"stop", "-m", "immediate", "-w"});
        throw std::runtime_error("PgTestServer: the server did not start on port " + std::to_string(m_port) + " (" +
                                 std::to_string(status) + "):\n" + tail(printed) + "\nserver log:\n" +
                                 tail(readWhole(log)));
    }
    // Set only after success: after a failed launch the destructor has no server to stop.
    m_running = true;
}

void PgTestServer::startWatchdog() {
    // A shell that waits for the end of its input: "done" when the destructor cleaned up, end of
    // file when this process died first. The pipe's write end is close-on-exec, so neither the
    // server nor any other child holds it open.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("PgTestServer: pipe: " + std::string(std::strerror(errno)));
    // Only the line "done" ends the script early. The semicolon after pg_ctl makes rm run whatever
    // pg_ctl returned, so a folder without a running server goes too.
    const std::string script = "read line; [ \"$line\" = done ] && exit 0; " + shellQuote(m_bindir + "/pg_ctl") +
                               " stop -D " + shellQuote((m_folder / "data").string()) +
                               " -m immediate -w -t 30; rm -rf " + shellQuote(m_folder.string());
    Child watchdog{{"/bin/sh", "-c", script}, {::geteuid() == 0, m_uid, m_gid}, m_folder};
    watchdog.input = ends[0];
    // Its own session: a Ctrl-C to the test's process group must not end it before it cleans up.
    watchdog.ownSession = true;
    try {
        m_watchdog = watchdog.spawn();
    } catch (...) {
        ::close(ends[0]);
        ::close(ends[1]);
        throw;
    }
    ::close(ends[0]);
    // Kept open for the object's life: closing it, or the end of this process, is the end of file
    // the shell waits for.
    m_watchdogPipe = ends[1];
}

void PgTestServer::stop() {
    // A second stop() does nothing, and restart() works on a stopped server too.
    if (!m_running) return;
    // Fast mode disconnects the clients and shuts down in order, so the data is complete on disk
    // for restart(). When it fails, m_running stays true and the destructor makes its own attempt.
    auto [status, printed] = pgCtl({"stop", "-w", "-t", "60", "-m", "fast"});
    if (status != 0) throw std::runtime_error("PgTestServer: pg_ctl stop failed:\n" + tail(printed));
    m_running = false;
}

void PgTestServer::restart() {
    stop();
    // Uses m_port again without looking for another port, so this throws if another process has
    // taken it meanwhile.
    launch();
}

PgTestServer::~PgTestServer() {
    // Turns false when the stop fails; "done" is then withheld.
    bool clean = true;
    if (m_running) {
        try {
            // Immediate mode skips the final checkpoint, which is no loss for data about to be
            // deleted.
            auto [status, printed] = pgCtl({"stop", "-w", "-t", "60", "-m", "immediate"});
            if (status != 0) {
                std::fprintf(stderr, "PgTestServer: pg_ctl stop failed:\n%s\n", tail(printed).c_str());
                clean = false;
            }
        } catch (const std::exception& failure) {
            // An exception leaving a destructor would end the program, so failures are only
            // printed.
            std::fprintf(stderr, "%s\n", failure.what());
            clean = false;
        }
    }
    removeFolder();
    if (m_watchdogPipe >= 0) {
        // Whatever did not go cleanly here, the watchdog tries again.
        if (clean && ::write(m_watchdogPipe, "done\n", 5) != 5) std::perror("PgTestServer: watchdog");
        ::close(m_watchdogPipe);
    }
    // Reaps the watchdog, so that no zombie remains and its shell has ended before the destructor
    // returns.
    if (m_watchdog > 0) {
        int status = 0;
        while (::waitpid(m_watchdog, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void PgTestServer::removeFolder() noexcept {
    std::error_code error;
    // The folder is still empty when start() failed before mkdtemp. One that is already gone is no
    // error, so a second call does no harm.
    if (!m_folder.empty()) fs::remove_all(m_folder, error);
    if (error) std::fprintf(stderr, "PgTestServer: cannot remove %s: %s\n", m_folder.c_str(), error.message().c_str());
}

void PgTestServer::admin(const std::string& sql, const std::string& db) {
    // The connection is a temporary that closes at the end of this statement, so no superuser
    // session lingers in db.
    AdminConnection(m_folder, m_port, db).exec(sql);
}

std::vector<std::pair<std::string, std::string>> PgTestServer::teamStatements(const std::string& db,
                                                                              const Member& owner,
                                                                              const std::vector<Member>& members) {
    // For max with the password max-pw: CREATE ROLE max LOGIN PASSWORD 'max-pw' IN ROLE
    // korrin_team.
    const auto role = [](const Member& member) {
        return "CREATE ROLE " + sqlName(member.name) + " LOGIN PASSWORD " + sqlLiteral(member.password) +
               " IN ROLE korrin_team";
    };
    // The order counts: the group before the roles that join it, the owner before the database
    // that names it, and the database before its grants and before the statement that runs inside
    // it.
    std::vector<std::pair<std::string, std::string>> statements{
        {"postgres", "CREATE ROLE korrin_team NOLOGIN"},
        {"postgres", role(owner)},
        {"postgres", "CREATE DATABASE " + sqlName(db) + " OWNER " + sqlName(owner.name)},
        {"postgres", "REVOKE ALL ON DATABASE " + sqlName(db) + " FROM PUBLIC"},
        {"postgres", "GRANT CONNECT ON DATABASE " + sqlName(db) + " TO korrin_team"},
        // PostgreSQL 15 grants no CREATE there already; older servers do.
        {db, "REVOKE CREATE ON SCHEMA public FROM PUBLIC"},
    };
    // Members may come last, because their right to connect comes from the group and not from a
    // grant of their own.
    for (const auto& member : members) statements.emplace_back("postgres", role(member));
    return statements;
}

void PgTestServer::createTeam(const std::string& db, const Member& owner, const std::vector<Member>& members) {
    // Role names are unique, so the count arrives as the text "0" or "1". The loop below skips the
    // group's statement by comparing its text, which must stay identical to the one in
    // teamStatements. Nothing is rolled back when a later statement fails.
    const bool groupExists =
        AdminConnection(m_folder, m_port, "postgres").exec("SELECT count(*) FROM pg_roles WHERE rolname = 'korrin_team'") ==
        "1";
    // CREATE DATABASE cannot run inside a transaction: one statement per call.
    for (const auto& [database, sql] : teamStatements(db, owner, members))
        if (!(groupExists && sql == "CREATE ROLE korrin_team NOLOGIN")) admin(sql, database);
}

std::string PgTestServer::url(const std::string& user, const std::string& db) const {
    // Both names go in as they are, so they must not need percent-encoding.
    return "postgresql://" + user + "@127.0.0.1:" + std::to_string(m_port) + "/" + db + "?sslmode=disable";
}

} // namespace korrin::test
