#pragma once
// How a session's records read for people, in one table each so that the journal, the terminal
// (`korrin ask`, `korrin kb`) and the end-of-session summary say the same: the labels of the
// termination reasons, the teacher's five dimensions, and a value of the teacher's answer as text.

#include "core/json.h"
#include "core/text.h"
#include "session/session.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::session {

struct TerminationLabel {
    std::string_view reason;
    std::string_view label;
};
// terminationLabel of the end-of-session view.
inline constexpr std::array<TerminationLabel, 4> kTerminationLabels = {{
    {TerminationReason::teacherApproved, "Teacher genehmigt"},
    {TerminationReason::scoreThreshold, "Score erreicht"},
    {TerminationReason::maxIterations, "Max. Zyklen"},
    {TerminationReason::aborted, "Abgebrochen"},
}};

// The label of a termination reason; an unknown reason is shown as it is.
inline std::string terminationLabel(std::string_view reason) {
    for (const auto& entry : kTerminationLabels)
        if (entry.reason == reason) return std::string(entry.label);
    return std::string(reason);
}

struct TeacherDimension {
    std::string_view key;   // in TeacherFeedback::breakdown
    std::string_view label; // its German name
};
// The five dimensions the teacher scores, in the order of its prompt.
inline constexpr std::array<TeacherDimension, 5> kTeacherDimensions = {{
    {"vollstaendigkeit", "Vollständigkeit"},
    {"umsetzbarkeit", "Umsetzbarkeit"},
    {"robustheit", "Robustheit"},
    {"tiefe", "Tiefe/Originalität"},
    {"konsistenz", "Konsistenz"},
}};

// What a table shows where the teacher gave no value.
inline constexpr std::string_view kMissingTeacherValue = "–";

// A value of the teacher's answer as text. The answer is kept as the teacher wrote it, so any JSON
// value may stand where a number or a text belongs: texts as they are, numbers in their shortest
// form, other values in their compact JSON form; none for null.
inline std::optional<std::string> teacherValueText(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return jsonNumberText(value);
    if (value.is_null()) return std::nullopt;
    return toJsonLine(value);
}

// The same in a table cell: kMissingTeacherValue for an absent or null value.
inline std::string teacherValueCell(const std::optional<Json>& value) {
    if (!value) return std::string(kMissingTeacherValue);
    return teacherValueText(*value).value_or(std::string(kMissingTeacherValue));
}

// One dimension's value in a table cell: kMissingTeacherValue when the breakdown is no record or
// lacks the dimension.
inline std::string teacherDimensionCell(const TeacherFeedback& feedback, std::string_view key) {
    if (!feedback.breakdown || !feedback.breakdown->is_object()) return std::string(kMissingTeacherValue);
    const auto found = feedback.breakdown->find(key);
    if (found == feedback.breakdown->end()) return std::string(kMissingTeacherValue);
    return teacherValueCell(*found);
}

// The header's note when the run stopped at the session's token budget.
inline constexpr std::string_view kBudgetReached = "Budget erreicht";

// The comparison of a finished session with its single answer: "Debatte 88 · Einzelantwort 71",
// or the single answer's failure; none without a single answer or while it is not scored.
inline std::optional<std::string> comparisonLine(const Session& session) {
    if (!session.singleAnswer || session.status != SessionStatus::done) return std::nullopt;
    const SingleAnswer& answer = *session.singleAnswer;
    if (answer.status == "error") return answer.errorMessage.value_or("Einzelantwort fehlgeschlagen");
    if (!answer.score) return std::nullopt;
    return "Debatte " + numberToString(session.finalScore) + " · Einzelantwort " + numberToString(*answer.score);
}

} // namespace korrin::session
