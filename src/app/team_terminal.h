#pragma once
// The team store's sessions in the terminal, as `korrin kb list --team` and `korrin history list
// --team` print them (team_command.cc).

#include "team/team_records.h"

#include <ostream>
#include <string_view>
#include <vector>

namespace korrin::app {

// The shared sessions, newest first, read from the server now. Throws Error (German) when no team
// store is set or the server cannot be reached.
std::vector<team::TeamSession> readTeamSessions();
// One row: date, score, id, who shared it, the problem.
void printTeamRow(std::ostream& out, const team::TeamSession& session);
// The sessions whose problem contains the text (the browser's rule); all for a blank one.
std::vector<team::TeamSession> teamSessionsMatching(std::vector<team::TeamSession> sessions, std::string_view search);

} // namespace korrin::app
