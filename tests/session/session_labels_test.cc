/*
 * Checks how stored session values become text for display: the reason a session ended, a single
 * teacher value, and one dimension of the teacher's breakdown as a table cell. Each test walks a
 * table of cases and adds the case's name or reason to a failure.
 */
#include "session/session_labels.h"

#include <gtest/gtest.h>

namespace korrin::session {
namespace {

TEST(SessionLabels, TerminationLabels) {
    struct Case { const char* reason; const char* label; };
    // The last two rows fix the fallback: a reason without a label comes back unchanged, and an
    // empty one stays empty.
    const Case cases[] = {
        {"teacher_approved", "Teacher genehmigt"},
        {"score_threshold", "Score erreicht"},
        {"max_iterations", "Max. Zyklen"},
        {"aborted", "Abgebrochen"},
        {"something_else", "something_else"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(terminationLabel(c.reason), c.label) << c.reason;
}

TEST(SessionLabels, TeacherValuesAsText) {
    struct Case { const char* name; Json value; std::optional<std::string> text; };
    // Text passes through without JSON quotes, a list or record becomes compact JSON, and null
    // gives no text at all, which differs from blank text.
    const Case cases[] = {
        {"text as it is", Json("a|b\nc"), "a|b\nc"},
        {"blank text", Json(" "), " "},
        {"whole number", Json(17), "17"},
        {"fraction", Json(14.5), "14.5"},
        {"null", Json(nullptr), std::nullopt},
        {"boolean", Json(true), "true"},
        {"list", Json::array({"a", 1}), "[\"a\",1]"},
        {"record", Json{{"a", 1}}, "{\"a\":1}"},
    };
    for (const auto& c : cases) EXPECT_EQ(teacherValueText(c.value), c.text) << c.name;
}

TEST(SessionLabels, DimensionCells) {
    struct Case { const char* name; std::optional<Json> breakdown; std::string cell; };
    const Case cases[] = {
        {"no breakdown", std::nullopt, "–"},
        {"breakdown not a record", Json::array({17}), "–"},
        {"dimension missing", Json{{"tiefe", 15}}, "–"},
        {"null", Json{{"robustheit", nullptr}}, "–"},
        {"number", Json{{"robustheit", 13}}, "13"},
        {"text kept unescaped", Json{{"robustheit", "a|b"}}, "a|b"},
    };
    for (const auto& c : cases) {
        TeacherFeedback feedback;
        feedback.breakdown = c.breakdown;
        EXPECT_EQ(teacherDimensionCell(feedback, "robustheit"), c.cell) << c.name;
    }
    // A cell made directly from an absent value has to show the same dash.
    EXPECT_EQ(teacherValueCell(std::nullopt), "–");
}

} // namespace
} // namespace korrin::session
