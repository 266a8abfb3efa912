#pragma once
// The texts of the reasoning journal as plain functions: the session folder's name, the file
// names and every note. They depend only on their arguments (times included), so the writer can
// build a note at the moment of the call and tests can compare notes byte for byte.

#include "journal/usage_table.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::session {
struct Session;
struct TeacherFeedback;
} // namespace korrin::session

namespace korrin::journal {

// One claim as the argument graph needs it. The views must outlive only the call they are
// passed to, since every note is built before the call returns.
struct GraphClaim {
    std::string_view agent; // "constructor" or "devil"
    std::string_view text;
};
// Claims by cycle index, cycles in ascending order, each list in the order the claims were added.
using ClaimsByCycle = std::map<int, std::vector<GraphClaim>>;

// "YYYY-MM-DD_HHMM" of the UTC time.
std::string sessionStamp(std::int64_t epochMs);
// The first 40 characters of the problem, lower-cased, every run of characters other than a-z and
// 0-9 turned into one "-", one "-" at either end removed; may be empty.
std::string sessionSlug(std::string_view problem);
// "{outputPath}/sessions/{stamp}_{slug}"; the output path is taken as it is.
std::string sessionFolder(std::string_view outputPath, std::string_view problem, std::int64_t epochMs);
// The folder a session takes when an earlier one holds its name: "{folder} ({number})", number 2
// and up. The notes link to each other relative to their own folder, so none names it.
std::string numberedSessionFolder(std::string_view folder, int number);

// A round number counted from 1, with at least two digits ("01", "10", "100").
std::string paddedRound(int roundNumber);

// Paths relative to the session folder. Cycle and round are indexes counted from 0.
std::string problemNotePath();
std::string turnNotePath(int cycle, int round, std::string_view agent);
std::string distilledSolutionNotePath(int cycle);
std::string teacherFeedbackNotePath(int cycle);
std::string argumentGraphNotePath();
std::string finalSolutionNotePath();

// The notes; each ends with a line break. Times are milliseconds since 1970, shown in local time.
std::string problemNote(std::string_view problem, std::int64_t epochMs);
std::string turnNote(int cycle, int round, std::string_view agent, std::string_view text, std::string_view signal,
                     std::int64_t epochMs);
std::string distilledSolutionNote(int cycle, std::string_view solution, std::int64_t epochMs);
std::string teacherFeedbackNote(int cycle, const session::TeacherFeedback& feedback);
std::string argumentGraphNote(const ClaimsByCycle& claims, std::size_t count);
std::string finalSolutionNote(const session::Session& session);

// Notes added beside the ones above, which keep their bytes and their links; these link only back
// to the final note. Paths relative to the session folder.
std::string usageNotePath();
std::string convergenceNotePath();
std::string singleAnswerNotePath();
// The usage table with what its costs and estimates mean, and the budget's stop when it came.
std::string usageNote(const session::Session& session, const UsageRoleNames& names = {});
// A table per cycle of the entropy after each round against its threshold, and where the loop ended.
std::string convergenceNote(const session::Session& session);
// The single answer beside the debate: both scores, the usage of each when known, the answer, or
// why there is none.
std::string singleAnswerNote(const session::Session& session);

// The turn's text without its signal tokens, trimmed.
std::string stripSignals(std::string_view text);

} // namespace korrin::journal
