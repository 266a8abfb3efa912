#pragma once
// The team store as a process uses it: finished sessions go to the team's server (through the
// outbox, so none is lost while the server is away), the team's sessions come into the mirror and
// from there into the knowledge base's search, and the front ends ask for the status, the shared
// sessions, a transcript, a push or a deletion. Every talk with the server runs on threads of its
// own with bounded timeouts, so a slow server never holds a session. Engine thread only, unless
// said otherwise; with no team store set, it does nothing and asks nothing.

#include "history/session_history.h"
#include "knowledge/knowledge_base.h"
#include "team/team_mirror.h"
#include "team/team_outbox.h"
#include "team/team_records.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korrin {
class SerialWorker;
}

namespace korrin::team {

struct TeamStatus {
    bool configured = false;
    // The address without the password (the URI holds none).
    std::string server;
    bool connected = false;
    bool encrypted = false;
    // Why the server could not be reached or used (German); none when connected.
    std::optional<std::string> error;
    // German, when the connection to a host that is not loopback is not encrypted.
    std::optional<std::string> warning;
    int schemaVersion = 0;
    std::string login;
    std::int64_t sessionsShared = 0;
    std::int64_t claimsShared = 0;
    std::int64_t mySessions = 0;
    std::int64_t uploadsWaiting = 0;
    // Milliseconds since 1970 of the mirror's last sync; 0: none in this process.
    std::int64_t lastSync = 0;
    std::int64_t mirrorSessions = 0;
    std::int64_t mirrorClaims = 0;
    std::int64_t mirrorBytes = 0;
};

struct PushReport {
    std::int64_t sent = 0;
    std::int64_t waiting = 0;
    // Why the rest waits (German); none when everything went.
    std::optional<std::string> error;
};

class TeamService {
public:
    struct Parts {
        std::shared_ptr<knowledge::KnowledgeBase> knowledgeBase;
        // The history, opened on use; none when it cannot be opened.
        std::function<std::shared_ptr<history::SessionHistory>()> history;
        // The storage file that holds the outbox.
        std::filesystem::path storageFile;
        // The settings as they are now (read at each use: the user may change them meanwhile).
        std::function<TeamSettings()> settings;
        // The name of the embedder for a session without claims (one with claims is named by
        // their vectors' length).
        std::string embedder;
    };
    struct Options {
        std::chrono::milliseconds pushInterval{60000};
        // A poll beside LISTEN/NOTIFY, for notifications lost with a connection.
        std::chrono::milliseconds pollInterval{60000};
        std::chrono::seconds connectTimeout{5};
        std::chrono::milliseconds statementTimeout{15000};
    };

    TeamService(asio::any_io_executor executor, Parts parts);
    TeamService(asio::any_io_executor executor, Parts parts, Options options);
    ~TeamService();
    TeamService(const TeamService&) = delete;
    TeamService& operator=(const TeamService&) = delete;

    // Starts the background work (the window and serve mode; a terminal command does not): what
    // waits is pushed, the mirror synced and kept in sync, the knowledge base given the team's
    // claims. Again every interval, so a team store set later starts working too.
    void start();
    // A session that the knowledge base stored under `knowledgeId`: queued (and pushed at once by
    // a started service), unless sharing is off or the history marked it "Nicht teilen".
    void sessionFinished(const std::string& knowledgeId);

    // Sends what waits; with `all`, first queues every session of the local knowledge base.
    asio::awaitable<PushReport> push(bool all = false);
    // Asks the server (connection, counts) and tells the outbox and the mirror.
    asio::awaitable<TeamStatus> status();
    // Opens a connection with these settings and closes it again: the settings panel's test.
    asio::awaitable<TeamStatus> test(TeamSettings settings);
    // Reads the server's sessions now (the mirror is synced with them).
    asio::awaitable<std::vector<TeamSession>> sessions();
    asio::awaitable<std::optional<TeamTranscript>> transcript(std::string id);
    // Deletes one's own shared session for every member. Throws Error (German) when it is
    // another member's, unknown, or the server cannot be reached.
    asio::awaitable<void> deleteShared(std::string id);
    // Syncs the mirror now; throws Error (German) when the server cannot be reached.
    asio::awaitable<void> sync();

    // The history's mark "Nicht teilen".
    void setNotShared(const std::string& historyId, bool notShared);
    bool isNotShared(const std::string& historyId);

    // The mirror as of its last sync.
    std::shared_ptr<const MirrorSnapshot> mirror() const { return m_mirror->snapshot(); }

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::shared_ptr<TeamMirror> m_mirror;
};

} // namespace korrin::team
