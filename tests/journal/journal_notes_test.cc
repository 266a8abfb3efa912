#include "journal/journal_notes.h"

#include "core/json.h"
#include "session/session.h"
#include "journal/journal_test_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korrin::journal {
namespace {

using test::filled;
using test::kMarch14At0805Utc;
using test::ScopedTimeZone;

const std::string kTurnHeading = "# Zyklus {c} · Runde {r} · {agentLabel}";
const std::string kTimeLine = "**Zeitstempel:** {time}";
const std::string kTurnLink = "*→ Weiter: [[{nextNote}]]*";
const std::string kConstructorLabel = "Agent A (Konstrukteur)";
const std::string kDevilLabel = "Agent B (Advocatus Diaboli)";
const std::string kGraphTitle = "# Argumentgraph";
const std::string kFeedbackRow = "| {n} | {score} | {mark} | {feedbackStart}... |";
const std::string kNotApprovedMark = "❌";

TEST(SessionFolder, SlugsOfTheExamples) {
    struct Case {
        const char* name;
        std::string problem;
        std::string slug;
    };
    const std::vector<Case> cases = {
        {"example", "Wie skaliere ich eine Datenbank für 1 Mio. Nutzer?", "wie-skaliere-ich-eine-datenbank-f-r-1-mi"},
        {"leading umlaut and blanks", "  Über-Effizienz!!", "ber-effizienz"},
        {"punctuation only", "???", ""},
        {"only the first 40 characters count", std::string(39, 'a') + "Bcd", std::string(39, 'a') + "b"},
        {"a cut through an emoji leaves no trace", std::string(39, 'x') + "\xF0\x9F\x98\x80" + "yz",
         std::string(39, 'x')},
        {"runs become one dash", "a  --  b__c", "a-b-c"},
        {"digits stay", "2024: 3 Fälle", "2024-3-f-lle"},
        {"empty problem", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sessionSlug(c.problem), c.slug) << c.name;
}

TEST(SessionFolder, TakesTheUtcStampAndTheOutputPathAsItIs) {
    ScopedTimeZone berlin("Europe/Berlin");
    EXPECT_EQ(sessionStamp(kMarch14At0805Utc), "2025-03-14_0805");
    EXPECT_EQ(sessionStamp(kMarch14At0805Utc + 16 * 3600 * 1000), "2025-03-15_0005");
    EXPECT_EQ(sessionFolder("/vault", "Wie skaliere ich eine Datenbank für 1 Mio. Nutzer?", kMarch14At0805Utc),
              "/vault/sessions/2025-03-14_0805_" + std::string("wie-skaliere-ich-eine-datenbank-f-r-1-mi"));
    // No separator is added or removed, and an empty slug leaves the underscore at the end.
    EXPECT_EQ(sessionFolder("/vault/", "???", kMarch14At0805Utc), "/vault//sessions/2025-03-14_0805_");
    std::string longProblem(10000, 'q');
    EXPECT_EQ(sessionFolder("out", longProblem, kMarch14At0805Utc),
              "out/sessions/2025-03-14_0805_" + std::string(40, 'q'));
}

TEST(NotePaths, RoundsArePaddedToTwoDigits) {
    EXPECT_EQ(paddedRound(1), "01");
    EXPECT_EQ(paddedRound(9), "09");
    EXPECT_EQ(paddedRound(10), "10");
    EXPECT_EQ(paddedRound(99), "99");
    EXPECT_EQ(paddedRound(100), "100");
    EXPECT_EQ(turnNotePath(0, 8, "constructor"), "cycle_1/round_09_konstrukteur.md");
    EXPECT_EQ(turnNotePath(9, 9, "devil"), "cycle_10/round_10_devil.md");
    EXPECT_EQ(distilledSolutionNotePath(9), "cycle_10/loesung_destilliert.md");
    EXPECT_EQ(teacherFeedbackNotePath(0), "cycle_1/lehrer_feedback.md");
}

TEST(TurnNote, LinksToTheNextNote) {
    ScopedTimeZone berlin("Europe/Berlin");
    auto devilOfRound9 = turnNote(0, 8, "devil", "x", "[CHALLENGING]", kMarch14At0805Utc);
    EXPECT_TRUE(devilOfRound9.ends_with(filled(kTurnLink, {{"nextNote", "round_10_konstrukteur"}}) + "\n"))
        << devilOfRound9;
    EXPECT_TRUE(devilOfRound9.starts_with(filled(kTurnHeading, {{"c", "1"}, {"r", "9"}, {"agentLabel", kDevilLabel}}) +
                                          "\n" + filled(kTimeLine, {{"time", "09:05:33"}}) + "\n"))
        << devilOfRound9;
    auto constructorOfRound10 = turnNote(2, 9, "constructor", "x", "[ELABORATING]", kMarch14At0805Utc);
    EXPECT_TRUE(constructorOfRound10.ends_with(filled(kTurnLink, {{"nextNote", "round_10_devil"}}) + "\n"));
    EXPECT_TRUE(constructorOfRound10.starts_with(
        filled(kTurnHeading, {{"c", "3"}, {"r", "10"}, {"agentLabel", kConstructorLabel}}) + "\n"));
    auto devilOfRound99 = turnNote(0, 98, "devil", "x", "[CHALLENGING]", kMarch14At0805Utc);
    EXPECT_TRUE(devilOfRound99.ends_with(filled(kTurnLink, {{"nextNote", "round_100_konstrukteur"}}) + "\n"));
}

TEST(TurnNote, RemovesEverySignalTokenAndNothingElse) {
    struct Case {
        const char* name;
        std::string text;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"all four, repeated", "[READY_FOR_REVIEW]a[ELABORATING]b[CHALLENGING]c[INNER_LOOP_DONE]d[ELABORATING]",
         "abcd"},
        {"trimmed afterwards", " \n Text [READY_FOR_REVIEW]\n\u3000", "Text"},
        {"a signal in words stays", "SIGNAL: READY_FOR_REVIEW\n[READY_FOR_REVIEW]", "SIGNAL: READY_FOR_REVIEW"},
        {"other brackets stay", "[Hinweis] [ready_for_review] [DONE]", "[Hinweis] [ready_for_review] [DONE]"},
        {"one pass: a token inside a token", "[READY_[ELABORATING]FOR_REVIEW]", "[READY_FOR_REVIEW]"},
        {"only a token", "[INNER_LOOP_DONE]", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(stripSignals(c.text), c.body) << c.name;
}

TEST(ArgumentGraph, IsTheExampleOfTheFormat) {
    // The example's own placeholder texts serve as claims, so a value with braces is shown as it is.
    std::string expected =
        std::string(
            "# Argumentgraph\n\n## Zyklus 1\n\n### Agent A (Konstrukteur)\n- {first claim of Agent A}\n- {second claim of Agent A}\n\n### Agent B (Advocatus Diaboli)\n- {claim of Agent B}\n\n## Zyklus 2\n\n### Agent B (Advocatus Diaboli)\n- {claim of Agent B}\n\n---\n*Gesamt: 4 Claims*") +
        "\n";
    ClaimsByCycle claims;
    claims[0] = {{"constructor", "{first claim of Agent A}"},
                 {"devil", "{claim of Agent B}"},
                 {"constructor", "{second claim of Agent A}"}};
    claims[1] = {{"devil", "{claim of Agent B}"}};
    EXPECT_EQ(argumentGraphNote(claims, 4), expected);
}

TEST(ArgumentGraph, WithoutClaimsAndWithLongClaims) {
    EXPECT_EQ(argumentGraphNote({}, 0), kGraphTitle + "\n\n---\n" + "*Gesamt: 0 Claims*" + "\n");

    std::string longClaim = std::string(199, 'x') + "\xC3\xA4" + "tail";
    ClaimsByCycle claims;
    claims[4] = {{"devil", longClaim}};
    EXPECT_EQ(argumentGraphNote(claims, 7), kGraphTitle + "\n\n" + filled("## Zyklus {c}", {{"c", "5"}}) + "\n\n" +
                                                "### Agent B (Advocatus Diaboli)" + "\n- " + std::string(199, 'x') +
                                                "\xC3\xA4" + "\n\n---\n" +
                                                filled("*Gesamt: {count} Claims*", {{"count", "7"}}) + "\n");
}

session::TeacherFeedback feedback(double score, bool approved, Json breakdown, Json feedbackText, Json missing) {
    session::TeacherFeedback record;
    record.score = score;
    record.approved = approved;
    if (!breakdown.is_null()) record.breakdown = std::move(breakdown);
    if (!feedbackText.is_null()) record.feedbackText = std::move(feedbackText);
    record.missingAspects = std::move(missing);
    return record;
}

TEST(TeacherFeedbackNote, LastCycleWithoutApprovalLinksToACycleThatIsNeverWritten) {
    Json breakdown = {
        {"vollstaendigkeit", 10}, {"umsetzbarkeit", 10}, {"robustheit", 10}, {"tiefe", 10}, {"konsistenz", 10.25}};
    auto note = teacherFeedbackNote(4, feedback(50.5, false, breakdown, "Zu knapp.", Json::array()));
    EXPECT_NE(note.find(filled("**Score: {score} / 100**", {{"score", "51"}}) + "\n"), std::string::npos) << note;
    EXPECT_NE(note.find(filled("| Konsistenz | {konsistenz}/20 |", {{"konsistenz", "10.25"}}) + "\n"),
              std::string::npos)
        << note;
    EXPECT_NE(note.find(std::string("## Fehlende Aspekte") + "\n" + "- keine" + "\n"), std::string::npos) << note;
    EXPECT_TRUE(
        note.ends_with(filled("**Freigabe:** {mark} {approval}  ", {{"mark", "❌"}, {"approval", "Noch nicht"}}) + "\n" +
                       filled("*→ Weiter: {nextLink}*", {{"nextLink", "[[../cycle_6/round_01_konstrukteur]]"}}) + "\n"))
        << note;
}

TEST(TeacherFeedbackNote, AnIncompleteRecordStillGivesAReadableNote) {
    struct Case {
        const char* name;
        session::TeacherFeedback record;
        std::vector<std::string> parts;
    };
    const std::string feedbackHeading = std::string("## Feedback") + "\n";
    const std::string noAspects = "- keine";
    const std::vector<Case> cases = {
        {"no breakdown, no feedback text, no aspects",
         feedback(NAN, false, nullptr, nullptr, Json::array()),
         {filled("**Score: {score} / 100**", {{"score", "NaN"}}),
          filled("| Vollständigkeit | {vollstaendigkeit}/20 |", {{"vollstaendigkeit", "–"}}),
          filled("| Konsistenz | {konsistenz}/20 |", {{"konsistenz", "–"}}), feedbackHeading + "–\n", noAspects}},
        {"breakdown with gaps, texts and a table breaker",
         feedback(80, true, Json{{"vollstaendigkeit", "17"}, {"tiefe", nullptr}, {"robustheit", "a|b\nc"}}, "Gut.",
                  Json::array()),
         {filled("| Vollständigkeit | {vollstaendigkeit}/20 |", {{"vollstaendigkeit", "17"}}),
          filled("| Umsetzbarkeit | {umsetzbarkeit}/20 |", {{"umsetzbarkeit", "–"}}),
          filled("| Tiefe/Originalität | {tiefe}/20 |", {{"tiefe", "–"}}),
          filled("| Robustheit | {robustheit}/20 |", {{"robustheit", "a\\|b c"}}), "[[../finale_loesung]]"}},
        {"breakdown that is not an object",
         feedback(80, false, Json::array({1, 2}), Json{{"text", "x"}}, Json("Monitoring")),
         {filled("| Vollständigkeit | {vollstaendigkeit}/20 |", {{"vollstaendigkeit", "–"}}),
          feedbackHeading + "{\"text\":\"x\"}\n", std::string("## Fehlende Aspekte") + "\n- Monitoring\n"}},
        {"aspects that are not texts",
         feedback(80, false, nullptr, 42, Json::array({"Caching", 3, nullptr})),
         {feedbackHeading + "42\n", "- Caching\n- 3\n- –\n"}},
    };
    for (const auto& c : cases) {
        auto note = teacherFeedbackNote(0, c.record);
        for (const auto& part : c.parts)
            EXPECT_NE(note.find(part), std::string::npos) << c.name << ": " << part << "\n" << note;
    }
}

TEST(FinalNote, FeedbackRowsAndCycleLinks) {
    session::Session session;
    session.problem = "P";
    session.currentCycle = 2;
    session.finalScore = 84.5;
    session.terminationReason = "max_iterations";
    session.argumentCount = 0;
    session.currentSolution = "S";
    auto feedbacks = std::make_shared<session::FeedbackVector>();
    feedbacks->push_back(
        std::make_shared<session::TeacherFeedback>(feedback(12.4, false, nullptr, "kurz", Json::array())));
    feedbacks->push_back(std::make_shared<session::TeacherFeedback>(
        feedback(40, false, nullptr, "Spalte | mit\nUmbruch\r\nund " + std::string(100, 'z'), Json::array())));
    feedbacks->push_back(
        std::make_shared<session::TeacherFeedback>(feedback(84.5, false, nullptr, nullptr, Json::array())));
    session.teacherFeedbacks = feedbacks;

    auto note = finalSolutionNote(session);
    // The first 80 characters are cut before the table's escapes are applied.
    std::string second = "Spalte \\| mit Umbruch und " + std::string(80 - 26, 'z');
    auto row = [](const char* n, const char* score, std::string start) {
        return filled(kFeedbackRow, {{"n", n}, {"score", score}, {"mark", kNotApprovedMark}, {"feedbackStart", start}});
    };
    EXPECT_NE(note.find(filled("**Score:** {finalScore}/100 · **Terminierung:** `{terminationReason}`  ",
                               {{"finalScore", "85"}, {"terminationReason", "max_iterations"}}) +
                        "\n" +
                        filled("**Zyklen:** {cycles} · **Claims in VDB:** {argumentCount}",
                               {{"cycles", "3"}, {"argumentCount", "0"}}) +
                        "\n"),
              std::string::npos)
        << note;
    EXPECT_NE(note.find(std::string("|---|---|---|---|") + "\n" + row("1", "12", "kurz") + "\n" +
                        row("2", "40", second) + "\n" + row("3", "85", "–") + "\n\n" + "## Denkprozess-Referenzen" +
                        "\n"),
              std::string::npos)
        << note;
    std::string links;
    for (const char* n : {"1", "2", "3"}) links += filled("- [[cycle_{n}/round_01_konstrukteur]]", {{"n", n}}) + "\n";
    EXPECT_TRUE(note.ends_with("\n\n" + links + "- [[argument_graph]]" + "\n")) << note;
}

TEST(FinalNote, WithoutFeedbackHasOneEmptyRow) {
    session::Session session;
    session.problem = "P";
    auto note = finalSolutionNote(session);
    EXPECT_NE(note.find(std::string("| Zyklus | Score | Freigabe | Feedback |") + "\n" + "|---|---|---|---|" +
                        "\n\n\n" + "## Denkprozess-Referenzen" + "\n"),
              std::string::npos)
        << note;
}

} // namespace
} // namespace korrin::journal
