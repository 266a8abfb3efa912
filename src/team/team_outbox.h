#pragma once
// The uploads that wait for the team's server, in the application's storage file (its own table
// beside the settings and the history), so that a session finished while the server cannot be
// reached is sent later and never lost: at the next start, every minute while Korrin runs, and by
// `korrin team push`. An entry is a knowledge-base id; what is sent is read when it is sent. The
// same table file keeps the sessions marked "Nicht teilen" in the history.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::team {

struct WaitingUpload {
    std::string sessionId;
    std::int64_t queuedAt = 0;
    std::int64_t attempts = 0;
    std::optional<std::string> lastError;
};

class TeamOutbox {
public:
    // Opens (creating) the tables in the storage file. Throws Error (German) when the file cannot
    // be opened.
    static std::unique_ptr<TeamOutbox> open(const std::filesystem::path& storageFile);
    ~TeamOutbox();
    TeamOutbox(const TeamOutbox&) = delete;
    TeamOutbox& operator=(const TeamOutbox&) = delete;

    // Queues the session; a session already waiting stays as it is. Throws Error when the write
    // fails (a full disk).
    void enqueue(std::string_view sessionId);
    // The uploads waiting, oldest first.
    std::vector<WaitingUpload> waiting();
    std::int64_t count();
    // The upload was sent: it waits no more.
    void remove(std::string_view sessionId);
    // An attempt failed: counted, with its reason.
    void failed(std::string_view sessionId, std::string_view reason);

    // The history's mark "Nicht teilen", by the history's id of the session.
    void setNotShared(std::string_view historyId, bool notShared);
    bool isNotShared(std::string_view historyId);
    std::vector<std::string> notShared();

    struct Impl;

private:
    explicit TeamOutbox(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace korrin::team
