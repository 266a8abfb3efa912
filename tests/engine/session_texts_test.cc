// The texts of a session run that depend only on their arguments.

#include "engine/session_texts.h"

#include <gtest/gtest.h>

namespace korrin::engine {

using session::TeacherFeedback;

namespace {

// With a marker, the solution runs from just after the first marker to the earliest "SIGNAL:" or
// signal tag, then is trimmed. Without one, the whole reply is kept, minus its bracketed spans.
TEST(ExtractSolution, TakesTheTextAfterTheMarkerOrTheReplyWithoutTags) {
    struct Case {
        const char* name;
        std::string reply;
        std::string solution;
    };
    // Removing a span leaves the blanks on both sides, hence the double space in "Ein Plan
    // hier.". A span runs from "[" to the nearest "]": in "a [b [c] d] e" the piece "[b [c]" goes
    // and "a  d] e" remains. U+2028 ends a line here just as "\n" does, so neither may lie inside
    // a span.
    const Case cases[] = {
        {"two bullet lines before the signal line",
         "ARGUMENTATION:\nWeil.\n\nAKTUELLER LÖSUNGSSTAND:\n- Erstens\n- Zweitens\n\nSIGNAL: [READY_FOR_REVIEW]", "- Erstens\n- Zweitens"},
        {"only the first marker counts", "AKTUELLER LÖSUNGSSTAND: A\nAKTUELLER LÖSUNGSSTAND: B", "A\nAKTUELLER LÖSUNGSSTAND: B"},
        {"a tag without SIGNAL: ends it", "AKTUELLER LÖSUNGSSTAND:\nLösung [ELABORATING] Rest", "Lösung"},
        {"the earliest end marker wins", "AKTUELLER LÖSUNGSSTAND: x [READY_FOR_REVIEW] y SIGNAL: z", "x"},
        {"no marker: tags removed", "  [ELABORATING] Ein Plan [READY_FOR_REVIEW] hier. ", "Ein Plan  hier."},
        {"a bracket never spans lines", "Links [offen\nbleibt] so", "Links [offen\nbleibt] so"},
        {"nearest closing bracket", "a [b [c] d] e", "a  d] e"},
        {"a tag across U+2028 stays", "a [b\u2028c] d", "a [b\u2028c] d"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(extractSolution(c.reply), c.solution) << c.name;
}

TEST(ExtractSignal, StrongestSignalWins) {
    // Rank decides, not position: the winner stands last in the first two replies and first in the
    // third. A reply without a tag counts as [ELABORATING].
    const std::pair<std::string, std::string> cases[] = {
        {"[ELABORATING] [CHALLENGING]", "[CHALLENGING]"},
        {"[CHALLENGING] [READY_FOR_REVIEW]", "[READY_FOR_REVIEW]"},
        {"x[INNER_LOOP_DONE]y [READY_FOR_REVIEW]", "[INNER_LOOP_DONE]"},
        {"kein Signal", "[ELABORATING]"},
    };
    for (const auto& [reply, signal] : cases) EXPECT_EQ(extractSignal(reply), signal) << reply;
}

TEST(FormatTeacherFeedback, AnswersInAnyForm) {
    struct Case {
        const char* name;
        double score;
        std::optional<Json> feedback;
        // A list is joined with ", " and a null entry becomes empty text, so [1, null, "x"] gives
        // "1, , x". When the joined text is empty, as for [] and [""], "keine" stands in its
        // place.
        Json missing;
        std::string text;
    };
    // Absent feedback leaves its place empty, which is why two blanks precede "Fehlend" in the NaN
    // case.
    const Case cases[] = {
        {"list", 72.5, Json("Gut."), Json::array({"Kosten", "Tests"}), "Score: 72.5/100. Gut. Fehlend: Kosten, Tests"},
        {"empty list", 80, Json("Gut."), Json::array(), "Score: 80/100. Gut. Fehlend: keine"},
        {"list of empty texts", 80, Json("Gut."), Json::array({""}), "Score: 80/100. Gut. Fehlend: keine"},
        {"one aspect as a text", 60, Json("Knapp."), Json("Kosten"), "Score: 60/100. Knapp. Fehlend: Kosten"},
        {"no feedback, odd values", NAN, std::nullopt, Json::array({1, nullptr, "x"}), "Score: NaN/100.  Fehlend: 1, , x"},
        {"feedback as a number", 1, Json(3), Json::array(), "Score: 1/100. 3 Fehlend: keine"},
    };
    for (const auto& c : cases) {
        TeacherFeedback feedback;
        feedback.score = c.score;
        feedback.feedbackText = c.feedback;
        feedback.missingAspects = c.missing;
        EXPECT_EQ(formatTeacherFeedback(feedback), c.text) << c.name;
    }
}

// The prompt check compares 30 characters: 9 for "Problem: ", 19 for the inserted text and 2 line
// breaks.
TEST(SessionTexts, MissingKeyAndPriorLines) {
    EXPECT_EQ(missingApiKeyMessage("Gemini"), "Kein API-Key für Gemini konfiguriert. Bitte in den Einstellungen eintragen.");
    EXPECT_EQ(priorKnowledgeLogMessage(8), "8 relevante Claims aus Wissensbasis geladen");
    // A value that looks like a placeholder is inserted as it is.
    EXPECT_EQ(buildDevilPrompt("{constructor reply}", "R", "S", "", 0, 2).substr(0, 30), "Problem: {constructor reply}\n\n");
}

} // namespace
} // namespace korrin::engine
