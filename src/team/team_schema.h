#pragma once
// The team store's tables on the server, their version, and `korrin team init`, which creates and
// migrates them. Members insert and read; each deletes only the sessions whose author is their
// own login (row-level security on `author`, which the server sets to current_user).

#include "team/pg_connection.h"

#include <string_view>

namespace korrin::team {

// The schema version this program writes and reads.
inline constexpr int kTeamSchemaVersion = 1;
// The group role every member belongs to; the tables are granted to it.
inline constexpr std::string_view kMemberRole = "korrin_team";
// The channel the server notifies on when a session is added or deleted.
inline constexpr std::string_view kNotifyChannel = "korrin_team";

struct InitResult {
    int before = 0; // 0: there were no tables
    int after = 0;
};

// Creates the tables, or migrates them to this program's version; idempotent. Refuses (Error,
// German) a schema newer than this program knows and writes nothing then.
InitResult initSchema(PgConnection& connection);
// The schema version on the server; 0 when `korrin team init` never ran there. Throws Error
// (German) for a version newer than this program knows.
int checkSchema(PgConnection& connection);

} // namespace korrin::team
