#pragma once
// The commands "team.*" through which the settings panel tests the team store's connection, the
// history's Team view lists, opens, exports and deletes the team's shared sessions, and a history
// row is marked "Nicht teilen". Every talk with the server runs on the team service's own threads.

#include "core/json.h"
#include "team/team_records.h"
#include "team/team_service.h"

namespace korrin::host {

class CommandRegistry;
class CoreServices;

void registerTeamCommands(CommandRegistry& commands, CoreServices& services);

// The status as the page reads it: the struct's members in camelCase; `error` and `warning` only
// when there is one.
Json teamStatusJson(const team::TeamStatus& status);
// A shared session as the Team view lists it: the knowledge-base entry's members beside author,
// displayName, createdAt, mine and hasTranscript.
Json teamSessionJson(const team::TeamSession& session);

} // namespace korrin::host
