#pragma once
// What Korrin asks of the team's server, each in one statement or one transaction: upload a
// finished session (idempotent by id), delete one's own, list the sessions, read a transcript,
// and the reads the mirror syncs with. Statements take their values as parameters only.

#include "team/pg_connection.h"
#include "team/team_records.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::team {

// Stores the session, its claims and its transcript in one transaction. A session of the same id
// that this login shared before is replaced, so a retry never duplicates; one of another author
// is refused.
void uploadSession(PgConnection& connection, const TeamUpload& upload);

// Deletes this login's shared session (its claims and transcript with it). False when no session
// of this id is this login's to delete (another member's, or none).
bool deleteSession(PgConnection& connection, std::string_view id);

// Every shared session, newest first (by the time the server took it).
std::vector<TeamSession> listSessions(PgConnection& connection);
// The ids of every shared session.
std::vector<std::string> listSessionIds(PgConnection& connection);
// The sessions with these ids.
std::vector<TeamSession> readSessions(PgConnection& connection, const std::vector<std::string>& ids);
// The claims of these sessions, handed over one session at a time (in binary form, vectors bit
// for bit as they were uploaded).
void readClaims(PgConnection& connection, const std::vector<std::string>& ids,
                const std::function<void(std::string sessionId, std::vector<knowledge::KnowledgeClaim> claims)>& take);
std::optional<TeamTranscript> readTranscript(PgConnection& connection, std::string_view id);

struct ServerCounts {
    std::int64_t sessions = 0;
    std::int64_t claims = 0;
    std::int64_t mine = 0;
};
ServerCounts countShared(PgConnection& connection);

} // namespace korrin::team
