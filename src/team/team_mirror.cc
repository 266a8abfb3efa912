#include "team/team_mirror.h"

#include "team/team_server.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace korrin::team {
namespace {

// The claims of this many stored claims at most are read in one statement, so the memory a sync
// holds beside the mirror stays small however large the team's store is.
constexpr std::int64_t kClaimsPerRead = 4000;

} // namespace

TeamMirror::TeamMirror() : m_snapshot(std::make_shared<const MirrorSnapshot>()) {}

std::shared_ptr<const MirrorSnapshot> TeamMirror::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_snapshot;
}

void TeamMirror::clear() {
    std::lock_guard lock(m_mutex);
    m_snapshot = std::make_shared<const MirrorSnapshot>();
}

SyncResult TeamMirror::sync(PgConnection& connection) {
    const auto before = snapshot();
    // One snapshot of the server for the whole sync: the ids, the sessions and their claims agree,
    // whatever commits meanwhile and in whichever order.
    connection.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    SyncResult result;
    auto next = std::make_shared<MirrorSnapshot>();
    std::unordered_map<std::string, std::shared_ptr<const knowledge::ClaimBlock>> blocks;
    try {
        const auto ids = listSessionIds(connection);
        const std::set<std::string> onServer(ids.begin(), ids.end());
        std::set<std::string> held;
        for (const auto& session : before->sessions) held.insert(session.entry.id);

        // What stays: every session the server still has.
        for (std::size_t i = 0; i < before->blocks.size(); ++i)
            if (onServer.contains(before->blockSessions[i])) blocks.emplace(before->blockSessions[i], before->blocks[i]);
        for (const auto& session : before->sessions) {
            if (onServer.contains(session.entry.id)) next->sessions.push_back(session);
            else ++result.removed;
        }

        std::vector<std::string> missing;
        for (const auto& id : ids)
            if (!held.contains(id)) missing.push_back(id);
        auto added = readSessions(connection, missing);
        result.added = static_cast<std::int64_t>(added.size());

        // Their claims, a few thousand at a time.
        std::unordered_map<std::string, const std::string*> problems;
        for (const auto& session : added) problems.emplace(session.entry.id, &session.entry.problem);
        std::vector<std::string> batch;
        std::int64_t batchClaims = 0;
        auto readBatch = [&] {
            readClaims(connection, batch, [&](std::string sessionId, std::vector<knowledge::KnowledgeClaim> claims) {
                const auto problem = problems.find(sessionId);
                for (auto& claim : claims)
                    if (problem != problems.end()) claim.sessionProblem = *problem->second;
                blocks[sessionId] = knowledge::ClaimBlock::fromClaims(claims);
            });
            batch.clear();
            batchClaims = 0;
        };
        for (const auto& session : added) {
            if (session.entry.claimCount <= 0) continue;
            if (!batch.empty() && batchClaims + session.entry.claimCount > kClaimsPerRead) readBatch();
            batch.push_back(session.entry.id);
            batchClaims += session.entry.claimCount;
        }
        if (!batch.empty()) readBatch();
        connection.exec("COMMIT");
        for (auto& session : added) next->sessions.push_back(std::move(session));
    } catch (...) {
        if (!connection.broken()) connection.exec("ROLLBACK");
        throw;
    }

    // Newest first for the lists; the blocks oldest first, as the local index orders its own.
    std::stable_sort(next->sessions.begin(), next->sessions.end(), [](const TeamSession& a, const TeamSession& b) {
        if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
        return a.entry.id > b.entry.id;
    });
    for (auto session = next->sessions.rbegin(); session != next->sessions.rend(); ++session) {
        auto block = blocks.find(session->entry.id);
        if (block == blocks.end() || !block->second) continue;
        next->blocks.push_back(block->second);
        next->blockSessions.push_back(session->entry.id);
        next->claimCount += static_cast<std::int64_t>(block->second->size());
        next->vectorBytes += block->second->vectorBytes();
    }
    std::lock_guard lock(m_mutex);
    m_snapshot = std::move(next);
    return result;
}

} // namespace korrin::team
