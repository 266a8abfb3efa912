/*
 * Checks how a model's free-form reply becomes a TeacherFeedback, and the two prompt texts that
 * ask for that reply. The parser takes the text from the first "{" to the last "}" and reads it as
 * JSON. If that fails, a fixed fallback with score 0 is returned and one log line says why. If it
 * succeeds, the members are converted by JavaScript's rules for numbers and truth, so oddly typed
 * values are accepted rather than rejected. The cycle number passes through unchanged in both
 * outcomes.
 */
#include "engine/teacher_answer.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korrin::engine {

using session::TeacherFeedback;

namespace {

// The fallback's breakdown must hold exactly these five members, so adding or renaming a criterion
// there means changing this constant too.
const Json kFiveZeros = Json::parse(R"({"vollstaendigkeit":0,"umsetzbarkeit":0,"robustheit":0,"tiefe":0,"konsistenz":0})");

// Compares each member of the fallback, so a half-filled result from a failed parse cannot pass.
// The name labels the failing case, since many cases share these lines.
void expectFallback(const TeacherFeedback& feedback, int cycle, const std::string& name) {
    EXPECT_EQ(feedback.score, 0) << name;
    // ASSERT leaves this helper before the next line dereferences an empty optional; the calling
    // test still goes on with its next case.
    ASSERT_TRUE(feedback.breakdown) << name;
    EXPECT_EQ(*feedback.breakdown, kFiveZeros) << name;
    EXPECT_FALSE(feedback.approved) << name;
    EXPECT_EQ(feedback.feedbackText, Json("JSON-Parsing fehlgeschlagen.")) << name;
    EXPECT_EQ(feedback.missingAspects, Json::array({"Parsing-Fehler"})) << name;
    EXPECT_EQ(feedback.cycle, cycle) << name;
}

TEST(TeacherAnswer, WellFormedAnswerInProseAndFences) {
    const std::string object = R"({
  "score": 78,
  "breakdown": {"vollstaendigkeit": 16, "umsetzbarkeit": 15, "robustheit": 14, "tiefe": 17, "konsistenz": 16},
  "approved": false,
  "feedback": "Solide, aber Lasttests fehlen.",
  "missing_aspects": ["Lasttests", "Kosten"]
})";
    // Neither the prose nor the code fence holds a brace, so the outermost braces still enclose
    // exactly the object in all three forms.
    for (const std::string& answer : {object, "Hier ist meine Bewertung:\n```json\n" + object + "\n```\nViel Erfolg!",
                                      "\n\t  " + object + "  \n"}) {
        const TeacherFeedback feedback = teacherFeedbackFromAnswer(answer, 2);
        EXPECT_EQ(feedback.score, 78);
        EXPECT_EQ((*feedback.breakdown)["tiefe"], 17);
        EXPECT_FALSE(feedback.approved);
        EXPECT_EQ(feedback.feedbackText, Json("Solide, aber Lasttests fehlen."));
        EXPECT_EQ(feedback.missingAspects, Json::array({"Lasttests", "Kosten"}));
        EXPECT_EQ(feedback.cycle, 2);
    }
}

TEST(TeacherAnswer, UnparsableAnswersGiveTheFallback) {
    // Several cases follow from taking the outermost braces: a stray "}" after the object, or a
    // second object, pulls foreign text into the span and breaks the parse. In "} dann {" the last
    // "}" lies before the first "{", so there is no span at all. A bare 1e400 fails the whole
    // answer, while the text "1e999" is a valid score of infinity.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"blank", " \n\t "},
        {"prose only", "Die Lösung ist gut, aber nicht perfekt."},
        {"brace in the prose after the object", R"({"score": 90, "approved": true} und noch eine Klammer })"},
        {"only a closing brace", "Ende }"},
        {"closing before opening", "} dann {"},
        {"unfinished object", R"({"score": 90, "approved": tr)"},
        {"two objects", R"({"score": 1} {"score": 2})"},
        {"number beyond a double", R"({"score": 1e400})"},
        {"lone surrogate", R"({"feedback": "\ud800"})"},
        {"huge prose", std::string(1 << 20, 'x') + "{" + std::string(1 << 20, '[')},
    };
    for (const auto& [name, answer] : cases) {
        // A fresh capture per case keeps a log line from an earlier case from satisfying this
        // check.
        test::LogCapture logs;
        // Cycles count from 0 in the data but from 1 in the log, so cycle 3 is reported as cycle
        // 4.
        expectFallback(teacherFeedbackFromAnswer(answer, 3), 3, name);
        EXPECT_TRUE(logs.contains("[Teacher] answer of cycle 4 not usable (")) << name;
    }
    // Comparing the whole list also proves that a failed answer logs exactly one line. The length
    // in it is that of the reply: "Gut." has 4 characters.
    test::LogCapture logs;
    teacherFeedbackFromAnswer("Gut.", 0);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[Teacher] answer of cycle 1 not usable (no \"{\" in 4 characters); "
                                                     "the evaluation counts as failed with score 0"});
}

TEST(TeacherAnswer, ScoreConversion) {
    const double nan = std::nan("");
    // Expected values match JavaScript's Number(). Blank text and null give 0, but an absent
    // member gives NaN. A list is first turned into text: [[" 9 "]] becomes " 9 " and then 9, []
    // becomes "" and then 0, while [1, 2] becomes "1,2", which is no number. Prefixes work without
    // a sign only, so "0x1A" is 26 and "-0x10" is NaN. Scores are not clamped to 0..100, as -3 and
    // 250 show.
    const std::vector<std::pair<std::string, double>> cases = {
        {R"("score": 78)", 78},
        {R"("score": 72.5)", 72.5},
        {R"("score": -3)", -3},
        {R"("score": 250)", 250},
        {R"("score": "78")", 78},
        {R"("score": "  78 \n")", 78},
        {R"("score": "")", 0},
        {R"("score": "   ")", 0},
        {R"("score": "7e1")", 70},
        {R"("score": ".5")", 0.5},
        {R"("score": "5.")", 5},
        {R"("score": "+12")", 12},
        {R"("score": "-0.5")", -0.5},
        {R"("score": "0x1A")", 26},
        {R"("score": "0b101")", 5},
        {R"("score": "0o17")", 15},
        {R"("score": "Infinity")", INFINITY},
        {R"("score": "-Infinity")", -INFINITY},
        {R"("score": "1e999")", INFINITY},
        {R"("score": "78 Punkte")", nan},
        {R"("score": "1_000")", nan},
        {R"("score": "0x")", nan},
        {R"("score": "-0x10")", nan},
        {R"("score": "infinity")", nan},
        {R"("score": "٧٨")", nan},
        {R"("score": true)", 1},
        {R"("score": false)", 0},
        {R"("score": null)", 0},
        {R"("score": {"value": 78})", nan},
        {R"("score": [])", 0},
        {R"("score": [78])", 78},
        {R"("score": [[" 9 "]])", 9},
        {R"("score": [1, 2])", nan},
        {R"("other": 1)", nan},
    };
    for (const auto& [member, expected] : cases) {
        const double score = teacherFeedbackFromAnswer("{" + member + "}", 0).score;
        // NaN equals nothing, itself included, so EXPECT_EQ could not confirm it.
        if (std::isnan(expected)) EXPECT_TRUE(std::isnan(score)) << member << " gave " << score;
        else EXPECT_EQ(score, expected) << member;
    }
}

TEST(TeacherAnswer, ApprovalFollowsJavaScriptTruth) {
    // Any non-empty text is true, even "false", and so are an empty list and an empty object. Only
    // false, zero of either sign, "", null and an absent member leave the answer unapproved.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true},    {"false", false},     {"1", true},      {"-2.5", true},   {"0", false},
        {"0.0", false},    {"-0.0", false},      {R"("ja")", true}, {R"("false")", true}, {R"("")", false},
        {"null", false},   {"[]", true},         {"{}", true},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(teacherFeedbackFromAnswer(R"({"approved": )" + value + "}", 0).approved, expected) << value;
    EXPECT_FALSE(teacherFeedbackFromAnswer("{}", 0).approved);
}

TEST(TeacherAnswer, OtherMembersAsParsed) {
    // Absent members stay empty optionals, except the missing aspects, which become an empty list.
    const TeacherFeedback missing = teacherFeedbackFromAnswer(R"({"score": 50})", 1);
    EXPECT_FALSE(missing.breakdown);
    EXPECT_FALSE(missing.feedbackText);
    EXPECT_EQ(missing.missingAspects, Json::array());

    // Members of an unexpected type are kept as they came, and unknown members such as "extra" are
    // ignored.
    const TeacherFeedback odd = teacherFeedbackFromAnswer(
        R"({"breakdown": "gut", "feedback": 42, "missing_aspects": "Lasttests", "extra": 1})", 1);
    EXPECT_EQ(odd.breakdown, Json("gut"));
    EXPECT_EQ(odd.feedbackText, Json(42));
    EXPECT_EQ(odd.missingAspects, Json("Lasttests"));

    // An explicit null is kept as a JSON null inside a filled optional, which callers can tell
    // apart from an absent member.
    const TeacherFeedback nulls = teacherFeedbackFromAnswer(R"({"breakdown": null, "feedback": null})", 1);
    ASSERT_TRUE(nulls.breakdown);
    EXPECT_TRUE(nulls.breakdown->is_null());
    ASSERT_TRUE(nulls.feedbackText);
    EXPECT_TRUE(nulls.feedbackText->is_null());

    // Falsy values are replaced by an empty list, like "value || []" in JavaScript; a non-empty
    // text such as "Lasttests" is truthy and stays.
    for (const char* falsy : {"false", "0", R"("")", "null"})
        EXPECT_EQ(teacherFeedbackFromAnswer(std::string(R"({"missing_aspects": )") + falsy + "}", 0).missingAspects,
                  Json::array())
            << falsy;
    EXPECT_EQ(teacherFeedbackFromAnswer(R"({"missing_aspects": []})", 0).missingAspects, Json::array());
    // The last of repeated members counts, as JSON.parse reads them.
    EXPECT_EQ(teacherFeedbackFromAnswer(R"({"score": 10, "score": 20})", 0).score, 20);
}

TEST(TeacherAnswer, DeeplyNestedAnswersAreUnusable) {
    // The answer object itself is one level, so nested(255) reaches 256 levels and nested(256)
    // reaches 257, the first depth refused.
    auto nested = [](int depth) {
        return R"({"score": 70, "breakdown": )" + std::string(static_cast<std::size_t>(depth), '[') + "1" +
               std::string(static_cast<std::size_t>(depth), ']') + "}";
    };
    // 255 lists inside the answer object: 256 levels, still taken.
    const TeacherFeedback deep = teacherFeedbackFromAnswer(nested(255), 0);
    EXPECT_EQ(deep.score, 70);
    ASSERT_TRUE(deep.breakdown);
    EXPECT_TRUE(deep.breakdown->is_array());
    expectFallback(teacherFeedbackFromAnswer(nested(256), 0), 0, "257 levels");
    expectFallback(teacherFeedbackFromAnswer(nested(100000), 0), 0, "100001 levels");
    // Brackets inside texts do not count.
    const TeacherFeedback brackets =
        teacherFeedbackFromAnswer(R"({"score": 1, "feedback": ")" + std::string(1000, '[') + R"(\"]"})", 0);
    EXPECT_EQ(brackets.score, 1);
}

// Both texts must go in without rescanning: replacing one placeholder after the other would fill
// the "{solution}" that came in as the problem text.
TEST(TeacherAnswer, Prompts) {
    EXPECT_EQ(teacherUserMessage("Wie skaliere ich?", "- Sharding\n- Caching"),
              "Problem: Wie skaliere ich?\n\nLösung:\n- Sharding\n- Caching");
    // Placeholder names inside the inserted texts stay as they are.
    EXPECT_EQ(teacherUserMessage("{solution}", "{problem}"), "Problem: {solution}\n\nLösung:\n{problem}");
    EXPECT_TRUE(kTeacherSystemPrompt.starts_with("Du bist der Lehrer-Agent — Evaluator.\n\nBewerte die Lösung"));
    EXPECT_NE(kTeacherSystemPrompt.find("\"missing_aspects\": [\"<Aspekt>\"]\n}"), std::string_view::npos);
    EXPECT_EQ(kTeacherSystemPrompt.back(), '}');
}

} // namespace
} // namespace korrin::engine
