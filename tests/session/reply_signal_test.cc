// What a reply shows: its body and signal at once and chunk by chunk, and how a body changed.
#include "session/reply_signal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korrin::session {
namespace {

// What a reply shows: the cases of the conversation view, and the edges of the "SIGNAL:" rule.
TEST(ParseSignal, BodyAndLeftmostToken) {
    struct Case {
        const char* name;
        std::string text;
        std::string body;
        std::optional<std::string> signal;
    };
    // Two rules work side by side. Signal parts, "SIGNAL:" with a bracket closed on the same line,
    // leave the body together with the line break before them, whatever the bracket says:
    // "a\nSIGNAL: [X] b" becomes "a b". The signal is the leftmost of the four known tokens in the
    // whole text, so [X] gives none, and [ELABORATING] in a sentence wins over a later signal
    // line.
    const std::vector<Case> cases = {
        {"no token", "Ein Vorschlag.\n\n", "Ein Vorschlag.", std::nullopt},
        {"signal line at the end", "Punkt eins.\nSIGNAL: [CHALLENGING]", "Punkt eins.", "[CHALLENGING]"},
        {"leftmost token wins, the mention goes",
         "Ich [ELABORATING] weiter.\nSIGNAL: [READY_FOR_REVIEW]", "Ich  weiter.", "[ELABORATING]"},
        {"only the first bare token goes", "[CHALLENGING] a [CHALLENGING] b", " a [CHALLENGING] b", "[CHALLENGING]"},
        {"white space after SIGNAL: may span lines", "a\nSIGNAL:\n  [INNER_LOOP_DONE]\n", "a", "[INNER_LOOP_DONE]"},
        {"SIGNAL: without a line break before it", "a SIGNAL: [FREI] b", "a  b", std::nullopt},
        {"shortest bracket", "SIGNAL: [A] [B]", " [B]", std::nullopt},
        {"every signal line goes", "a\nSIGNAL: [X] b\nSIGNAL: [Y]", "a b", std::nullopt},
        {"a bracket cut by a line break stays", "SIGNAL: [offen\n]", "SIGNAL: [offen\n]", std::nullopt},
        {"an unfinished signal line while it streams", "a\nSIGNAL: [CHALL", "a\nSIGNAL: [CHALL", std::nullopt},
        {"unicode white space", "a\nSIGNAL:\u00a0[CHALLENGING]\u3000\u2028", "a", "[CHALLENGING]"},
        {"markup stays text", "<b>fett</b> <script>x</script>", "<b>fett</b> <script>x</script>", std::nullopt},
        {"invalid bytes are no white space", "a \xff", "a \xff", std::nullopt},
        {"a cut character at the end is no white space", "a\u3000\xe3\x80", "a\u3000\xe3\x80", std::nullopt},
        {"a prefix right before a signal part", "SIGNAL:SIGNAL: [X]", "SIGNAL:", std::nullopt},
        {"a signal part right after a removed one", "a\nSIGNAL: [X]\nSIGNAL: [Y]SIGNAL: [Z] b", "a b", std::nullopt},
        {"empty", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parseSignal(c.text);
        EXPECT_EQ(parsed.body, c.body) << c.name;
        // Both sides are brought to an optional std::string, so that a missing signal and a
        // present one compare in one expression.
        EXPECT_EQ(parsed.signal ? std::optional<std::string>(*parsed.signal) : std::nullopt, c.signal) << c.name;
    }
}

// A token is looked up with its brackets; without them, or with an unknown word inside them, there
// is no label.
TEST(ParseSignal, LabelsOfTheFourTokens) {
    const std::vector<std::pair<std::string, std::string>> labels = {
        {"[READY_FOR_REVIEW]", "Lösung bereit"},
        {"[ELABORATING]", "Denkt weiter"},
        {"[CHALLENGING]", "Hinterfragt"},
        {"[INNER_LOOP_DONE]", "Keine Einwände mehr"},
    };
    for (const auto& [token, label] : labels) EXPECT_EQ(signalLabel(token), label) << token;
    EXPECT_FALSE(signalLabel("CHALLENGING"));
    EXPECT_FALSE(signalLabel("[SONSTIGES]"));
}

// The splice says: keep the first from UTF-16 units of the old body and put the tail behind them.
// In "Grüße" and "Grüne" three units are shared, though they take four bytes. "é" and "è" begin
// with the same byte, so a comparison by bytes alone would split them; from must stay at 1. The
// emoji counts as two units, which puts the "y" after "x😀" at 3.
TEST(BodySplice, KeepsWholeCharactersAndCountsUtf16) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
        std::size_t from;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"growth", "abc", "abcdé", 3, "dé"},
        {"no change", "ab", "ab", 2, ""},
        {"a completed signal line shortens the body", "a\nSIGNAL: [CHALL", "a", 1, ""},
        {"different character after a shared one", "Grüße", "Grüne", 3, "ne"},
        {"same lead byte, other character", "aé", "aè", 1, "è"},
        {"astral characters count two", "x😀", "x😀y", 3, "y"},
        {"from empty", "", "Hallo", 0, "Hallo"},
    };
    for (const auto& c : cases) {
        auto splice = bodySplice(c.before, c.after);
        EXPECT_EQ(splice.from, c.from) << c.name;
        EXPECT_EQ(splice.tail, c.tail) << c.name;
    }
}

// Fed in every way a reply can be cut, a growing reply shows after each piece what parseSignal
// gives for the text so far, and says how its body changed as bodySplice would: at every byte,
// so also inside a character, and at every pair of cuts.
TEST(GrowingReply, ShowsWhatParseSignalGivesAtEveryCut) {
    // No results are listed because parseSignal serves as the reference; its rules are fixed by
    // the table in the first test. What counts here are texts whose body changes backwards as they
    // grow, such as a bracket that closes late or a token that becomes whole only once a signal
    // part inside it is gone.
    const std::vector<std::string> replies = {
        "Punkt eins.\nSIGNAL: [CHALLENGING]",
        "a\nSIGNAL:\n  [INNER_LOOP_DONE]\n",
        "a\nSIGNAL: [X] b\nSIGNAL: [Y]\nSIGNAL: [READY_FOR_REVIEW] und noch mehr\nText",
        "SIGNAL: [offen\n] danach",
        "SIGNAL:SIGNAL: [X]",
        "a\nSIGNAL: [X]\nSIGNAL: [Y]SIGNAL: [Z] b",
        "x\nSIGNAL:\nSIGNAL: [A] [B] c",
        "[CHALL\nSIGNAL: [X]ENGING] d [ELABORATING]",
        "Ich [ELABORATING] weiter.\nSIGNAL: [READY_FOR_REVIEW]",
        "Zeile\r\nSIGNAL: [READY_FOR_REVIEW]\r\n",
        "Zeile\r\nSIGNAL: [X\r] bleibt",
        "a\nSIGNAL:\u00a0[CHALLENGING]\u3000\u2028",
        "a\nSIGNAL: [X\u2028Y] b\nSIGNAL:\u3000\u2029[Z]",
        "Grüße 😀  \n\n \t\u3000",
        "<img src=x onerror=alert(1)>\nSIGNAL: [offen",
        "a \xff\nSIGNAL: [\xe3\x80] b\xe3\x80",
        "\n\nSIGNAL: [A]\n\nSIGNAL",
    };
    // The cuts must ascend, and only the text up to the last one is read. A failed assertion
    // returns from this lambda only, so the loops below go on with the next cuts.
    auto check = [](const std::string& text, const std::vector<std::size_t>& cuts) {
        GrowingReply reply;
        std::string body;
        std::size_t from = 0;
        for (auto cut : cuts) {
            // The splice covers this piece alone, measured against the body as it was after the
            // piece before.
            const auto splice = reply.append(std::string_view(text).substr(from, cut - from));
            from = cut;
            // The prefix is a temporary that is gone after this statement, while the result is
            // used further down, so what parseSignal returns must not point into its argument.
            const auto expected = parseSignal(text.substr(0, cut));
            const auto reference = bodySplice(body, expected.body);
            ASSERT_EQ(reply.body(), expected.body) << "after " << cut << " bytes";
            ASSERT_EQ(reply.signal(), expected.signal) << "after " << cut << " bytes";
            ASSERT_EQ(splice.from, reference.from) << "after " << cut << " bytes";
            ASSERT_EQ(splice.tail, reference.tail) << "after " << cut << " bytes";
            // The next reference splice starts from parseSignal's body, which keeps the comparison
            // independent of the reply under test.
            body = expected.body;
        }
    };
    for (const auto& text : replies) {
        SCOPED_TRACE(text);
        std::vector<std::size_t> everyByte;
        for (std::size_t cut = 1; cut <= text.size(); ++cut) everyByte.push_back(cut);
        check(text, everyByte);
        // The pairs grow with the square of the length: the 18 bytes of "SIGNAL:SIGNAL: [X]" have
        // 17 inner positions and so 136 pairs, each with its own growing reply. Texts added to the
        // list should stay short.
        for (std::size_t first = 1; first < text.size(); ++first)
            for (std::size_t second = first + 1; second < text.size(); ++second) check(text, {first, second, text.size()});
    }
    // A reply read at once, as the patcher does for a record it has not seen grow.
    const GrowingReply whole(replies[2]);
    // The reply is picked by its index, so a text inserted before it in the list changes what is
    // checked here.
    EXPECT_EQ(whole.body(), parseSignal(replies[2]).body);
}

} // namespace
} // namespace korrin::session
