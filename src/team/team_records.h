#pragma once
// The records of the team store: a shared session as every member sees it, the settings that
// reach the team store, and what one upload carries.

#include "knowledge/knowledge_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korrin::team {

// What the team store needs of the settings, with the password already looked up (keyring, else
// KORRIN_TEAM_PASSWORD); none leaves it to libpq (PGPASSWORD, ~/.pgpass, client certificates).
struct TeamSettings {
    std::string url; // empty: no team store
    std::string displayName;
    bool share = true;
    bool useTeamKnowledge = true;
    std::optional<std::string> password;

    bool configured() const { return !url.empty(); }
};

// A session in the team store: the knowledge-base entry, who shared it and with which embedder.
struct TeamSession {
    knowledge::KnowledgeSession entry;
    // The database login that inserted it, set by the server.
    std::string author;
    std::string displayName;
    std::string embedder;
    std::int64_t dimension = 0;
    // When the server took it, milliseconds since 1970.
    std::int64_t createdAt = 0;
    // Whether this process's login is the author (it may delete it).
    bool mine = false;
    // Whether the server holds its transcript.
    bool hasTranscript = false;
};

// One finished session on its way to the team store.
struct TeamUpload {
    knowledge::KnowledgeSession entry;
    std::vector<knowledge::KnowledgeClaim> claims;
    std::string displayName;
    std::string embedder;
    // The history's transcript and record (JSON text) without the checkpoint; empty when the
    // history has no row for the session.
    std::string markdown;
    std::string record;
};

// A shared session's transcript as the server holds it.
struct TeamTranscript {
    TeamSession session;
    std::string markdown;
    std::string record;
};

} // namespace korrin::team
