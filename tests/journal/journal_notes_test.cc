/*
 * Pins down the text of the notes a session leaves behind: folder and file names, turn notes,
 * argument graph, teacher feedback, final note, usage table, convergence and single answer. Each
 * note is a string computed from plain session records, so records are built by hand and the
 * result compared with a whole text or with the parts that matter. Cycles and rounds count from 0
 * in the records and from 1 in the notes. The usage tests share one session whose numbers come
 * back in the terminal table, the usage note and the single answer's comparison, so changing one
 * of them moves the sums in all three.
 */
#include "journal/journal_notes.h"

#include "core/json.h"
#include "session/session.h"
#include "journal/journal_test_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korrin::journal {
namespace {

using test::filled;
using test::kMarch14At0805Utc;
using test::ScopedTimeZone;

// These templates repeat the notes' wording with named placeholders, which `filled` replaces. They
// let a test name the one line it is about without spelling out the rest of the note.
const std::string kTurnHeading = "# Zyklus {c} · Runde {r} · {agentLabel}";
const std::string kTimeLine = "**Zeitstempel:** {time}";
const std::string kTurnLink = "*→ Weiter: [[{nextNote}]]*";
const std::string kConstructorLabel = "Agent A (Konstrukteur)";
const std::string kDevilLabel = "Agent B (Advocatus Diaboli)";
const std::string kGraphTitle = "# Argumentgraph";
// The dots stand behind the feedback's start in each row, also when the text was short enough to
// fit: "kurz" becomes "kurz...".
const std::string kFeedbackRow = "| {n} | {score} | {mark} | {feedbackStart}... |";
const std::string kNotApprovedMark = "❌";

TEST(SessionFolder, SlugsOfTheExamples) {
    struct Case {
        const char* name;
        std::string problem;
        std::string slug;
    };
    // The slug is lower case and keeps ASCII letters and digits. A run of anything else becomes
    // one dash, and dashes at either end go, so "für" turns into "f-r" and "Über" at the start
    // into "ber". This is stricter than the summary's file name, which keeps umlauts and case.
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
    // The stamp is in UTC although the zone is set to Berlin, where it is 09:05 at that moment. A
    // local stamp would fail here.
    EXPECT_EQ(sessionStamp(kMarch14At0805Utc), "2025-03-14_0805");
    // 16 hours after 08:05 is 00:05 of the next day, so the date has to move along with the time.
    EXPECT_EQ(sessionStamp(kMarch14At0805Utc + 16 * 3600 * 1000), "2025-03-15_0005");
    EXPECT_EQ(sessionFolder("/vault", "Wie skaliere ich eine Datenbank für 1 Mio. Nutzer?", kMarch14At0805Utc),
              "/vault/sessions/2025-03-14_0805_" + std::string("wie-skaliere-ich-eine-datenbank-f-r-1-mi"));
    // No separator is added or removed, and an empty slug leaves the underscore at the end.
    EXPECT_EQ(sessionFolder("/vault/", "???", kMarch14At0805Utc), "/vault//sessions/2025-03-14_0805_");
    // However long the problem is, the slug takes 40 characters at most, which keeps the folder's
    // name within the limits of a file system.
    std::string longProblem(10000, 'q');
    EXPECT_EQ(sessionFolder("out", longProblem, kMarch14At0805Utc),
              "out/sessions/2025-03-14_0805_" + std::string(40, 'q'));
    // A taken name gets its number after a blank, also behind an empty slug.
    EXPECT_EQ(numberedSessionFolder("/vault/sessions/2025-03-14_0805_", 2), "/vault/sessions/2025-03-14_0805_ (2)");
    // The number is appended as it is, without padding. This is the form in which
    // claimSessionFolder names its folders, so both have to change together.
    EXPECT_EQ(numberedSessionFolder("out/sessions/s", 10), "out/sessions/s (10)");
}

// Two digits are the least width and not a limit. Round 100 therefore has three, and sorting by
// name puts it before round 11.
TEST(NotePaths, RoundsArePaddedToTwoDigits) {
    EXPECT_EQ(paddedRound(1), "01");
    EXPECT_EQ(paddedRound(9), "09");
    EXPECT_EQ(paddedRound(10), "10");
    EXPECT_EQ(paddedRound(99), "99");
    EXPECT_EQ(paddedRound(100), "100");
    // Cycle 0 and round 8 are indexes and give cycle_1 and round_09. The round is padded and the
    // cycle is not, and the role "constructor" gets its German name while "devil" stays.
    EXPECT_EQ(turnNotePath(0, 8, "constructor"), "cycle_1/round_09_konstrukteur.md");
    EXPECT_EQ(turnNotePath(9, 9, "devil"), "cycle_10/round_10_devil.md");
    EXPECT_EQ(distilledSolutionNotePath(9), "cycle_10/loesung_destilliert.md");
    EXPECT_EQ(teacherFeedbackNotePath(0), "cycle_1/lehrer_feedback.md");
}

TEST(TurnNote, LinksToTheNextNote) {
    ScopedTimeZone berlin("Europe/Berlin");
    // The devil speaks last in a round, so his note leads to the constructor of the next one:
    // index 8 is round 9, and the link names round 10. The heading shows the plain number 9, while
    // the link uses the padded form of the file name.
    auto devilOfRound9 = turnNote(0, 8, "devil", "x", "[CHALLENGING]", kMarch14At0805Utc);
    EXPECT_TRUE(devilOfRound9.ends_with(filled(kTurnLink, {{"nextNote", "round_10_konstrukteur"}}) + "\n"))
        << devilOfRound9;
    // The time in a note is local, 09:05:33 in Berlin for 08:05:33 UTC, whereas the folder's stamp
    // is in UTC.
    EXPECT_TRUE(devilOfRound9.starts_with(filled(kTurnHeading, {{"c", "1"}, {"r", "9"}, {"agentLabel", kDevilLabel}}) +
                                          "\n" + filled(kTimeLine, {{"time", "09:05:33"}}) + "\n"))
        << devilOfRound9;
    // The constructor's note leads to the devil of the same round, so the number stays at 10.
    auto constructorOfRound10 = turnNote(2, 9, "constructor", "x", "[ELABORATING]", kMarch14At0805Utc);
    EXPECT_TRUE(constructorOfRound10.ends_with(filled(kTurnLink, {{"nextNote", "round_10_devil"}}) + "\n"));
    EXPECT_TRUE(constructorOfRound10.starts_with(
        filled(kTurnHeading, {{"c", "3"}, {"r", "10"}, {"agentLabel", kConstructorLabel}}) + "\n"));
    // Going from two digits to three must not break the link: index 98 is round 99, and the next
    // note is round_100.
    auto devilOfRound99 = turnNote(0, 98, "devil", "x", "[CHALLENGING]", kMarch14At0805Utc);
    EXPECT_TRUE(devilOfRound99.ends_with(filled(kTurnLink, {{"nextNote", "round_100_konstrukteur"}}) + "\n"));
}

TEST(TurnNote, RemovesEverySignalTokenAndNothingElse) {
    struct Case {
        const char* name;
        std::string text;
        std::string body;
    };
    // A token counts only in its brackets and in upper case. In the one-pass case, removing the
    // inner [ELABORATING] joins the rest to "[READY_FOR_REVIEW]", which stays, because the result
    // is not searched again. Trimming comes after the removal and takes the ideographic space
    // U+3000 too.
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
    // The keys are cycle indexes, so 0 becomes "Zyklus 1". The claims go in as constructor, devil,
    // constructor and come out grouped by agent, each group in its own order. Cycle 2 has no claim
    // of Agent A and gets no heading for him.
    ClaimsByCycle claims;
    claims[0] = {{"constructor", "{first claim of Agent A}"},
                 {"devil", "{claim of Agent B}"},
                 {"constructor", "{second claim of Agent A}"}};
    claims[1] = {{"devil", "{claim of Agent B}"}};
    EXPECT_EQ(argumentGraphNote(claims, 4), expected);
}

TEST(ArgumentGraph, WithoutClaimsAndWithLongClaims) {
    // Without claims the title is followed directly by the closing line; no cycle heading appears.
    EXPECT_EQ(argumentGraphNote({}, 0), kGraphTitle + "\n\n---\n" + "*Gesamt: 0 Claims*" + "\n");

    // The limit is 200 characters, and the two-byte "ä" is the 200th. A cut after 200 bytes would
    // split it and leave broken UTF-8. The "tail" is dropped, and no dots mark the cut.
    std::string longClaim = std::string(199, 'x') + "\xC3\xA4" + "tail";
    ClaimsByCycle claims;
    claims[4] = {{"devil", longClaim}};
    // The total comes from the argument and is not counted from the claims: 7 is printed although
    // one claim is listed. Index 4 becomes "Zyklus 5".
    EXPECT_EQ(argumentGraphNote(claims, 7), kGraphTitle + "\n\n" + filled("## Zyklus {c}", {{"c", "5"}}) + "\n\n" +
                                                "### Agent B (Advocatus Diaboli)" + "\n- " + std::string(199, 'x') +
                                                "\xC3\xA4" + "\n\n---\n" +
                                                filled("*Gesamt: {count} Claims*", {{"count", "7"}}) + "\n");
}

// A null for the breakdown or the text leaves that field untouched, as in a record that lacks it.
// The missing aspects are taken as given, whatever JSON they are, because the notes have to cope
// with that too.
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
    // The parts of the breakdown are printed as they are, 10.25, while the total score is rounded
    // to a whole number, 50.5 to 51.
    Json breakdown = {
        {"vollstaendigkeit", 10}, {"umsetzbarkeit", 10}, {"robustheit", 10}, {"tiefe", 10}, {"konsistenz", 10.25}};
    // Index 4 is the fifth cycle, and without approval the link points to cycle_6, whether or not
    // such a cycle follows. The note is built from this one record and does not know how many
    // cycles there are.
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
    // A missing value, a null and a breakdown that is no object each give "–", but a score that is
    // no number shows as "NaN". Values that are not texts are printed as JSON. A pipe is escaped
    // and a line break becomes a blank, because either would break the table: "a|b\nc" turns into
    // "a\|b c". A single text in place of the list of aspects becomes one bullet.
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
    // The index of the last cycle, so the note says three cycles and links to cycle_1 up to
    // cycle_3.
    session.currentCycle = 2;
    session.finalScore = 84.5;
    session.terminationReason = "max_iterations";
    session.argumentCount = 0;
    session.currentSolution = "S";
    auto feedbacks = std::make_shared<session::FeedbackVector>();
    feedbacks->push_back(
        std::make_shared<session::TeacherFeedback>(feedback(12.4, false, nullptr, "kurz", Json::array())));
    // The text before the z's has 26 characters, with the pipe as one and "\r\n" as two, so 54 of
    // the 100 z's fit into the 80. Escaping first would shift the cut, as it adds a backslash and
    // turns the two line-end characters into one blank.
    feedbacks->push_back(std::make_shared<session::TeacherFeedback>(
        feedback(40, false, nullptr, "Spalte | mit\nUmbruch\r\nund " + std::string(100, 'z'), Json::array())));
    // The third record has no text, which gives "–" in its row. Its score of 84.5 is rounded to
    // 85, like the final score above the table; the 12.4 of the first record becomes 12.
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
    // The links end the note: one to the first round of each cycle, then the argument graph.
    EXPECT_TRUE(note.ends_with("\n\n" + links + "- [[argument_graph]]" + "\n")) << note;
}

TEST(FinalNote, WithoutFeedbackHasOneEmptyRow) {
    session::Session session;
    session.problem = "P";
    // A session without feedback still gets the table's head. The empty row leaves one more line
    // break than usual before the next heading, which is why three follow the separator.
    auto note = finalSolutionNote(session);
    EXPECT_NE(note.find(std::string("| Zyklus | Score | Freigabe | Feedback |") + "\n" + "|---|---|---|---|" +
                        "\n\n\n" + "## Denkprozess-Referenzen" + "\n"),
              std::string::npos)
        << note;
}

TEST(UsageTable, NumbersInTheirGermanForm) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The smallest 64-bit integer is a case of its own, because its positive value does not fit
    // into the type and simply negating it would overflow. Rounding comes before grouping and
    // before the sign: 1999.6 becomes 2.000, and -0.0001 becomes 0,000 without a minus. NaN and
    // infinity give a dash, and estimated tokens stay a separate part instead of being added.
    const std::vector<Case> cases = {
        {"zero", germanInteger(0), "0"},
        {"three digits", germanInteger(999), "999"},
        {"thousands", germanInteger(1000), "1.000"},
        {"millions", germanInteger(1234567), "1.234.567"},
        {"negative", germanInteger(-12345), "-12.345"},
        {"the smallest integer", germanInteger(std::numeric_limits<std::int64_t>::min()), "-9.223.372.036.854.775.808"},
        {"decimal comma", germanDecimal(0.5, 3), "0,500"},
        {"grouped decimals", germanDecimal(1234.5, 3), "1.234,500"},
        {"rounded", germanDecimal(0.01236, 4), "0,0124"},
        {"negative rounding to zero has no sign", germanDecimal(-0.0001, 3), "0,000"},
        {"negative", germanDecimal(-2.5, 1), "-2,5"},
        {"no decimals", germanDecimal(1999.6, 0), "2.000"},
        {"NaN", germanDecimal(std::nan(""), 3), "–"},
        {"infinity", germanDecimal(INFINITY, 3), "–"},
        {"counted tokens", tokenCountText(1234, 0), "1.234"},
        {"estimated tokens only", tokenCountText(0, 56), "≈ 56"},
        {"counted and estimated kept apart", tokenCountText(1234, 56), "1.234 + ≈ 56"},
        {"no tokens", tokenCountText(0, 0), "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

TEST(UsageTable, CostCells) {
    struct Case {
        const char* name;
        session::RoleUsage usage;
        std::string expected;
    };
    // The cell depends on how many requests had no price. If that is all of them, or there was no
    // request, a dash appears; if it is some, their number follows the sum. One request that cost
    // nothing is different from one without a price and shows 0,0000 US$.
    const std::vector<Case> cases = {
        {"all priced", {.requests = 3, .costUsd = 0.01234}, "0,0123 US$"},
        {"some unpriced", {.requests = 3, .costUsd = 0.0204, .unpricedRequests = 1}, "0,0204 US$ (1 ohne Preis)"},
        {"none priced", {.requests = 3, .unpricedRequests = 3}, "–"},
        {"no requests", {}, "–"},
        {"priced at nothing", {.requests = 1}, "0,0000 US$"},
        {"large", {.requests = 1, .costUsd = 1234.5}, "1.234,5000 US$"},
    };
    for (const auto& c : cases) EXPECT_EQ(costText(c.usage), c.expected) << c.name;
}

// Score and message stay optional, so the cases can tell an answer that was not evaluated from one
// with a score, and a failure without a message from one with it.
session::SingleAnswer singleAnswer(std::string status, std::string text, std::optional<double> score,
                                   std::optional<std::string> errorMessage) {
    session::SingleAnswer answer;
    answer.status = std::move(status);
    answer.text = std::move(text);
    answer.score = score;
    answer.errorMessage = std::move(errorMessage);
    return answer;
}

// A finished session with every kind of usage: reported counts, estimates only, both, roles
// without a price, a role without a known model, and a single answer on Agent A's model. The
// roles are listed out of order, as a record read back from JSON may hold them.
session::Session usageSession() {
    session::Session session;
    session.problem = "Wie skaliere ich eine Datenbank?";
    session.status = "done";
    session.finalScore = 88;
    // The single answer's note takes the debate's score from this evaluation and not from
    // finalScore: with an empty list it shows a dash although finalScore is still 88.
    auto feedbacks = std::make_shared<session::FeedbackVector>();
    auto evaluation = std::make_shared<session::TeacherFeedback>();
    evaluation->score = 88;
    feedbacks->push_back(evaluation);
    session.teacherFeedbacks = feedbacks;
    // The single answer has to stay the first entry, because a later test removes it by its
    // position. The teacher's row mixes all kinds: reported and estimated output tokens, and one
    // of two requests without a price.
    session.usage = {
        {"singleAnswer", {.requests = 2, .inputTokens = 800, .outputTokens = 1200, .costUsd = 0.00312}},
        {"extraction", {.requests = 6, .inputTokens = 1234567, .outputTokens = 890, .unpricedRequests = 6}},
        {"constructor", {.requests = 3, .inputTokens = 1234, .outputTokens = 567, .costUsd = 0.01234}},
        {"devil",
         {.requests = 3, .estimatedInputTokens = 2100, .estimatedOutputTokens = 456, .unpricedRequests = 3}},
        {"teacher",
         {.requests = 2,
          .inputTokens = 5000,
          .outputTokens = 300,
          .estimatedOutputTokens = 40,
          .costUsd = 0.0204,
          .unpricedRequests = 1}},
    };
    // No model is listed for the single answer; its row borrows the constructor's. The extraction
    // has a service but an empty model name, which shows as a dash in the model column.
    session.models = {{"constructor", {"Claude", "claude-sonnet-4-5"}},
                      {"devil", {"OpenAI", "gpt-4o"}},
                      {"teacher", {"Gemini", "gemini-2.5-pro"}},
                      {"extraction", {"Ollama", ""}}};
    session.singleAnswer = singleAnswer("done", "Einmal gefragt: Sharding.", 71.4, std::nullopt);
    return session;
}

TEST(UsageTable, RowsOfASessionAsTerminalText) {
    auto rows = usageRows(usageSession());
    // Five roles with usage and the total, which comes last, has an empty role and is marked by
    // `total`. The order is fixed and does not follow that of the records.
    ASSERT_EQ(rows.size(), 6u);
    std::vector<std::string> roles;
    for (const auto& row : rows) roles.push_back(row.role);
    EXPECT_EQ(roles, (std::vector<std::string>{"constructor", "devil", "teacher", "extraction", "singleAnswer", ""}));
    EXPECT_TRUE(rows.back().total);
    // The sum over the five roles is 2 + 6 + 3 + 3 + 2. The single answer counts in the total like
    // the others.
    EXPECT_EQ(rows.back().usage.requests, 16);
    EXPECT_EQ(rows.back().usage.estimatedInputTokens, 2100);
    // Reported counts never take in the estimates.
    EXPECT_EQ(rows.back().usage.inputTokens, 1241601);

    // Each column is as wide as its widest cell, counted in characters: "≈" and "–" take three
    // bytes in UTF-8, and a width in bytes would push the rows apart. Names stand on the left,
    // numbers on the right. The total cost comes from the unrounded sums, 0.00312 + 0.01234 +
    // 0.0204 = 0.03586, shown as 0,0359.
    std::string expected =
        "Rolle                Dienst  Modell             Anfragen              Eingabe        Ausgabe                      Kosten\n"
        "Agent A              Claude  claude-sonnet-4-5         3                1.234            567                  0,0123 US$\n"
        "Agent B              OpenAI  gpt-4o                    3              ≈ 2.100          ≈ 456                           –\n"
        "Lehrer               Gemini  gemini-2.5-pro            2                5.000     300 + ≈ 40   0,0204 US$ (1 ohne Preis)\n"
        "Argument-Extraktion  Ollama  –                         6            1.234.567            890                           –\n"
        "Einzelantwort        Claude  claude-sonnet-4-5         2                  800          1.200                  0,0031 US$\n"
        "------------------------------------------------------------------------------------------------------------------------\n"
        "Gesamt                                                16  1.241.601 + ≈ 2.100  2.957 + ≈ 496  0,0359 US$ (10 ohne Preis)\n";
    EXPECT_EQ(usageTableText(rows), expected);
}

TEST(UsageTable, NamesModelsAndRolesThatAreNotThere) {
    // Even an empty session gets its total row, so code that reads the last row can rely on
    // finding one.
    session::Session session;
    // Only the total row for a session that has sent nothing yet.
    auto empty = usageRows(session);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].label, "Gesamt");
    EXPECT_EQ(empty[0].cost, "–");
    EXPECT_EQ(usageTableMarkdown(empty),
              "| Rolle | Dienst | Modell | Anfragen | Eingabe | Ausgabe | Kosten |\n|---|---|---|---:|---:|---:|---:|\n"
              "| **Gesamt** | | | 0 | 0 | 0 | – |\n");

    // A role with a model and no request yet shows; a table breaker in a model is escaped; the
    // agents may carry their profiles' names; an unknown role keeps its key.
    session.models = {{"devil", {"OpenRouter", "vendor/model|beta\nx"}}};
    // Neither role has a model entry, so service and model show a dash, yet their numbers still go
    // into the total. "verifier" is a key without a label and comes after the known roles.
    session.usage = {{"summary", {.requests = 1, .inputTokens = 10, .outputTokens = 20, .costUsd = 0.5}},
                     {"verifier", {.requests = 1, .estimatedOutputTokens = 7, .unpricedRequests = 1}}};
    // The profile names replace the agents' labels. Agent A has neither usage nor a model here, so
    // "Sokrates" gets no row, and three roles plus the total make four.
    auto rows = usageRows(session, {.constructor = "Sokrates", .devil = "Skeptikerin"});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(usageTableMarkdown(rows),
              "| Rolle | Dienst | Modell | Anfragen | Eingabe | Ausgabe | Kosten |\n|---|---|---|---:|---:|---:|---:|\n"
              "| Skeptikerin | OpenRouter | vendor/model\\|beta x | 0 | 0 | 0 | – |\n"
              "| Zusammenfassung | – | – | 1 | 10 | 20 | 0,5000 US$ |\n"
              "| verifier | – | – | 1 | 0 | ≈ 7 | – |\n"
              "| **Gesamt** | | | 2 | 10 | 20 + ≈ 7 | 0,5000 US$ (1 ohne Preis) |\n");
    // Without profile names the fixed German labels apply.
    EXPECT_EQ(usageRoleLabel("constructor"), "Agent A");
    EXPECT_EQ(usageRoleLabel("extraction"), "Argument-Extraktion");
    // This text is not made for a table cell, so the pipe and the line break stay as they are;
    // escaping belongs to the Markdown table.
    EXPECT_EQ(usageModelText(session, "devil"), "OpenRouter · vendor/model|beta\nx");
    // The single answer uses Agent A's model; none is known here.
    EXPECT_EQ(usageModelText(session, "singleAnswer"), "–");
    // An empty model name leaves just the service, without the dot that would otherwise join the
    // two.
    session.models.push_back({"constructor", {"Ollama", ""}});
    EXPECT_EQ(usageModelText(session, "singleAnswer"), "Ollama");
    // Without a single answer asked for, its row does not show even though Agent A has a model.
    for (const auto& row : usageRows(session)) EXPECT_NE(row.role, "singleAnswer");
}

TEST(UsageNote, IsTheTableWithWhatItsNumbersMean) {
    auto session = usageSession();
    // Adds the paragraph about the budget between the explanations and the closing link; the rest
    // of the note does not depend on it.
    session.budgetReached = true;
    std::string expected =
        "# Nutzung\n"
        "**Anfragen:** 16 · **Tokens:** 1.244.558 + ≈ 2.596 · **Kosten:** 0,0359 US$ (10 ohne Preis)\n"
        "\n"
        "| Rolle | Dienst | Modell | Anfragen | Eingabe | Ausgabe | Kosten |\n"
        "|---|---|---|---:|---:|---:|---:|\n"
        "| Agent A | Claude | claude-sonnet-4-5 | 3 | 1.234 | 567 | 0,0123 US$ |\n"
        "| Agent B | OpenAI | gpt-4o | 3 | ≈ 2.100 | ≈ 456 | – |\n"
        "| Lehrer | Gemini | gemini-2.5-pro | 2 | 5.000 | 300 + ≈ 40 | 0,0204 US$ (1 ohne Preis) |\n"
        "| Argument-Extraktion | Ollama | – | 6 | 1.234.567 | 890 | – |\n"
        "| Einzelantwort | Claude | claude-sonnet-4-5 | 2 | 800 | 1.200 | 0,0031 US$ |\n"
        "| **Gesamt** | | | 16 | 1.241.601 + ≈ 2.100 | 2.957 + ≈ 496 | 0,0359 US$ (10 ohne Preis) |\n"
        "\n"
        "*Kosten sind eine Schätzung aus der Preistabelle der Einstellungen (US-Dollar je Million Tokens, für "
        "Eingabe und Ausgabe getrennt); „–“ heißt: für das Modell ist kein Preis eingetragen, gezählt sind nur die "
        "Tokens.*  \n"
        "*„≈“ markiert Schätzungen aus der Textlänge (etwa vier Zeichen je Token) für Anfragen, deren Dienst keine "
        "Token-Zahlen gemeldet hat; sie sind nie in die gemeldeten Zahlen eingerechnet.*\n"
        "\n"
        "**Budget erreicht:** Die Tokens der Sitzung hatten das Sitzungsbudget überschritten; der Lauf hielt an der "
        "nächsten Zuggrenze an wie bei einem Abbruch.\n"
        "\n"
        "---\n"
        "*→ Zurück: [[finale_loesung]]*\n";
    // The head line adds input and output: 1.241.601 + 2.957 = 1.244.558 reported tokens, and
    // 2.100 + 496 = 2.596 estimated ones. The two sums stay apart here as well.
    EXPECT_EQ(usageNote(session), expected);

    session.budgetReached = false;
    auto withoutBudget = usageNote(session);
    // The word must not appear anywhere in the note, so a fixed sentence that mentions "Budget"
    // would fail here even without the paragraph.
    EXPECT_EQ(withoutBudget.find("Budget"), std::string::npos);
    EXPECT_TRUE(withoutBudget.ends_with("eingerechnet.*\n\n---\n*→ Zurück: [[finale_loesung]]*\n")) << withoutBudget;
}

// The threshold is the same for all points, so the cases differ in entropy and flags. Whether the
// round converged and whether the loop ended are given separately, because a loop can end without
// convergence.
session::ConvergencePoint point(int cycle, int round, std::int64_t claims, double entropy, bool converged,
                                bool loopEnded) {
    return {.cycle = cycle,
            .round = round,
            .entropy = entropy,
            .threshold = 0.35,
            .converged = converged,
            .loopEnded = loopEnded,
            .claimCount = claims};
}

TEST(ConvergenceNote, ATablePerCycleWithWhereTheLoopEnded) {
    session::Session session;
    // One flat list, which the note splits into a table for each cycle. The second point has no
    // measured entropy and shows a dash, not 0, which would read as full agreement. The last one
    // ends its loop at entropy 1 without having converged, so "Nein" and "beendet" have to stand
    // side by side.
    session.convergence = std::make_shared<const std::vector<session::ConvergencePoint>>(std::vector{
        point(0, 0, 4, 0.91234, false, false), point(0, 1, 8, std::nan(""), false, false),
        point(0, 2, 11, 0.2104, true, true), point(1, 0, 1013, 1, false, true)});
    const std::string cycleHead = "| Runde | Claims | Entropie | Schwelle | Konvergiert | Schleife |\n"
                                  "|---:|---:|---:|---:|---|---|\n";
    std::string expected =
        "# Konvergenz\n"
        "Die Cluster-Entropie der Claims eines Zyklus nach jeder Runde (nahe 1: über viele Ideen verteilt, nahe 0: "
        "eine Idee). Liegt sie unter der Schwelle, ist der Zyklus konvergiert und seine innere Schleife endet.\n"
        "\n"
        "## Zyklus 1\n"
        "\n" +
        cycleHead +
        "| 1 | 4 | 0,912 | 0,350 | Nein | weiter |\n"
        "| 2 | 8 | – | 0,350 | Nein | weiter |\n"
        "| 3 | 11 | 0,210 | 0,350 | Ja | beendet |\n"
        "\n"
        "## Zyklus 2\n"
        "\n" +
        cycleHead +
        "| 1 | 1.013 | 1,000 | 0,350 | Nein | beendet |\n"
        "\n"
        "„–“: in dieser Runde kein Messwert der Entropie.\n"
        "\n"
        "---\n"
        "*→ Zurück: [[finale_loesung]]*\n";
    // Entropy and threshold are shown with three decimals and a comma, 0.91234 as 0,912, and claim
    // counts are grouped, 1013 as 1.013.
    EXPECT_EQ(convergenceNote(session), expected);

    // No round measured (a run that failed in its first turn).
    EXPECT_EQ(convergenceNote(session::Session{}),
              expected.substr(0, expected.find("## Zyklus 1")) + "Keine Runde gemessen.\n\n---\n" +
                  "*→ Zurück: [[finale_loesung]]*\n");
}

TEST(SingleAnswerNote, BothScoresTheUsageOfEachAndTheAnswer) {
    // The debate's share is the total without the single answer: 1.244.558 - 2.000 = 1.242.558
    // tokens. The cost is subtracted before rounding, 0.03586 - 0.00312 = 0.03274, shown as
    // 0,0327; subtracting the rounded values would give 0,0328. Both scores are whole numbers, so
    // 71.4 becomes 71.
    std::string expected =
        "# Einzelantwort\n"
        "**Modell:** Claude · claude-sonnet-4-5  \n"
        "**Score:** Debatte 88 · Einzelantwort 71  \n"
        "**Tokens:** Debatte 1.242.558 + ≈ 2.596 · Einzelantwort 2.000  \n"
        "**Kosten:** Debatte 0,0327 US$ (10 ohne Preis) · Einzelantwort 0,0031 US$\n"
        "\n"
        "Das Modell von Agent A, einmal allein nach dem Problem gefragt; der Lehrer bewertete die Antwort wie die "
        "finale Lösung. Sie ging weder in die Prompts der Debatte noch in die Wissensdatenbank oder eine andere "
        "Notiz ein.\n"
        "\n"
        "## Antwort\n"
        "\n"
        "Einmal gefragt: Sharding.\n"
        "\n"
        "---\n"
        "*→ Zurück: [[finale_loesung]]*\n";
    EXPECT_EQ(singleAnswerNote(usageSession()), expected);
}

TEST(SingleAnswerNote, AFailedOrUnfinishedAnswer) {
    // The paragraph that starts here is in the note in each case, so it serves as the seam: what
    // stands before it is compared with `head`, what follows it with `body`.
    const std::string about = "\n\nDas Modell von Agent A";
    const std::string back = "\n\n---\n*→ Zurück: [[finale_loesung]]*\n";
    struct Case {
        const char* name;
        session::SingleAnswer answer;
        bool debateScored;
        std::string head;
        std::string body;
    };
    // A failure shows its message with one "Einzelantwort fehlgeschlagen: " in front, added when
    // the message lacks it and not repeated when it is there. A text that arrived before the
    // failure is still shown under its heading. "running" in a stored session means that the
    // answer was not finished, and a score that is NaN stays visible as such.
    const std::vector<Case> cases = {
        {"the request failed",
         singleAnswer("error", "", std::nullopt, "Einzelantwort fehlgeschlagen: HTTP 500"),
         true,
         "**Score:** Debatte 88 · Einzelantwort –",
         "Einzelantwort fehlgeschlagen: HTTP 500"},
        {"a bare message gets the comparison's words",
         singleAnswer("error", "", std::nullopt, "Zeitüberschreitung"),
         true,
         "**Score:** Debatte 88 · Einzelantwort –",
         "Einzelantwort fehlgeschlagen: Zeitüberschreitung"},
        {"no message at all",
         singleAnswer("error", "", std::nullopt, std::nullopt),
         true,
         "**Score:** Debatte 88 · Einzelantwort –",
         "Einzelantwort fehlgeschlagen: unbekannter Fehler"},
        {"the evaluation failed: the answer still shows",
         singleAnswer("error", "Antwort.", std::nullopt, "Einzelantwort fehlgeschlagen: kaputt"),
         true,
         "**Score:** Debatte 88 · Einzelantwort –",
         "Einzelantwort fehlgeschlagen: kaputt\n\n## Antwort\n\nAntwort."},
        {"the session ended first",
         singleAnswer("running", "", std::nullopt, std::nullopt),
         true,
         "**Score:** Debatte 88 · Einzelantwort –",
         "Die Einzelantwort wurde nicht fertig: die Sitzung endete vorher."},
        {"no evaluation of the debate, a score that is no number",
         singleAnswer("done", "A", std::nan(""), std::nullopt),
         false,
         "**Score:** Debatte – · Einzelantwort NaN",
         "## Antwort\n\nA"},
    };
    for (const auto& c : cases) {
        auto session = usageSession();
        // Removes the first entry, which is the single answer's in usageSession. Without usage for
        // it the comparison of tokens and costs is left out, so the head ends with the line of
        // scores.
        session.usage.erase(session.usage.begin()); // the single answer's request was not billed
        session.singleAnswer = c.answer;
        // An empty list of evaluations takes away the debate's score although finalScore is still
        // set.
        if (!c.debateScored) session.teacherFeedbacks = std::make_shared<const session::FeedbackVector>();
        auto note = singleAnswerNote(session);
        EXPECT_EQ(note.substr(0, note.find(about)), "# Einzelantwort\n**Modell:** Claude · claude-sonnet-4-5  \n" + c.head)
            << c.name;
        // `about` itself begins with an empty line, so the search starts two characters later. The
        // next empty line is then the end of that paragraph, and the body begins there.
        auto bodyStart = note.find("\n\n", note.find(about) + 2);
        ASSERT_NE(bodyStart, std::string::npos) << c.name;
        EXPECT_EQ(note.substr(bodyStart), "\n\n" + c.body + back) << c.name;
    }
}

} // namespace
} // namespace korrin::journal
