#pragma once
// This process's copy of the team's shared sessions and their claims, for the knowledge base's
// search and the browser. A sync reads the set of ids on the server in one snapshot, fetches the
// sessions it lacks and drops those gone: commits that arrive out of order cannot be skipped, and
// deletions reach every mirror. Syncs run on one thread; snapshots may be taken on any.

#include "knowledge/claim_block.h"
#include "team/pg_connection.h"
#include "team/team_records.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korrin::team {

// What the mirror holds at one moment; never changes once made.
struct MirrorSnapshot {
    // Newest first (by the server's time).
    std::vector<TeamSession> sessions;
    // One block per session that has claims, beside its id.
    std::vector<std::shared_ptr<const knowledge::ClaimBlock>> blocks;
    std::vector<std::string> blockSessions;
    std::int64_t claimCount = 0;
    std::size_t vectorBytes = 0;
};

struct SyncResult {
    std::int64_t added = 0;
    std::int64_t removed = 0;
};

class TeamMirror {
public:
    TeamMirror();
    // Brings the mirror to what the server holds. Throws Error when the server fails; the mirror
    // then stays as it was.
    SyncResult sync(PgConnection& connection);
    std::shared_ptr<const MirrorSnapshot> snapshot() const;
    // Forgets everything (another team store was set).
    void clear();

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const MirrorSnapshot> m_snapshot;
};

} // namespace korrin::team
