#pragma once
// How the teacher's answer becomes a TeacherFeedback: the span from the first "{" to the last "}"
// is parsed as JSON once, and its members are converted with JavaScript's rules for numbers and
// truth, so that a record with missing or oddly typed members is still a record ("78" gives 78, a
// blank text 0, the text "false" counts as approved, a missing score is NaN). An answer that does
// not parse gives the fallback record. No file here depends on the network or on asio, so the
// conversion can be fuzzed on its own.

#include "core/json.h"
#include "session/session.h"

#include <string>
#include <string_view>

namespace korrin::engine {

// The teacher's system prompt and the text of its one user message.
extern const std::string_view kTeacherSystemPrompt;
std::string teacherUserMessage(std::string_view problem, std::string_view solution);

// JavaScript's Number(value) for a parsed JSON value (an object gives NaN, a list its joined text).
double javascriptNumber(const Json& value);
// JavaScript's Number(text): white space trimmed, "" gives 0, decimal, "Infinity", 0x/0o/0b forms.
double javascriptNumberFromText(std::string_view text);
// JavaScript's truth of a parsed JSON value: false, 0, NaN, "" and null are false.
bool javascriptTruthy(const Json& value);

session::TeacherFeedback fallbackTeacherFeedback(int cycle);
// The record for a parsed answer object, by the conversion table.
session::TeacherFeedback teacherFeedbackFromJson(const Json& answer, int cycle);
// The record for the teacher's whole answer text; never fails.
session::TeacherFeedback teacherFeedbackFromAnswer(std::string_view answer, int cycle);

} // namespace korrin::engine
