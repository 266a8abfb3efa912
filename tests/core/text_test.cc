/*
 * Checks the core text helpers against fixed inputs and outputs: UTF-16 lengths and cuts,
 * trimming, lower-casing, number printing, rounding, German dates, template filling and UTF-8
 * decoding. Most tests walk a table and attach the row's name or value to a failed expectation, so
 * one bad row does not hide the rows after it. Strings hold UTF-8 bytes while lengths and cuts
 * count UTF-16 code units, and malformed bytes must come out as U+FFFD. The date test sets the
 * time zone of the whole process.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace korrin {
namespace {

TEST(Utf16, LengthCountsCodeUnits) {
    struct Case { const char* name; std::string text; std::size_t units; };
    // The literal with \xFF is split because the following b is a hex digit and would otherwise be
    // read into the escape. E2 82 is the start of a three-byte sequence, so both bytes together
    // count as one unit.
    const Case cases[] = {
        {"ascii", "abc", 3},
        {"umlaut is one unit", "Größe", 5},
        {"emoji is a surrogate pair", "a😀b", 4},
        {"flag is two pairs", "🇩🇪", 4},
        {"invalid byte counts as one replacement", "a\xFF" "b", 3},
        {"truncated sequence is one replacement", "a\xE2\x82", 2},
        {"empty", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16Length(c.text), c.units) << c.name;
}

TEST(Utf16, PrefixCutsInCodeUnits) {
    struct Case { const char* name; std::string text; std::size_t units; std::string expected; };
    const Case cases[] = {
        {"shorter than the cut", "abc", 10, "abc"},
        {"plain cut", "abcdef", 3, "abc"},
        {"cut after a whole pair", "a😀b", 3, "a😀"},
        {"cut through a pair keeps a replacement", "a😀b", 2, "a\xEF\xBF\xBD"},
        {"umlauts are single units", "äöü", 2, "äö"},
        {"zero", "abc", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16Prefix(c.text, c.units), c.expected) << c.name;
        // Half a pair may not push the result past the limit: cutting "a😀b" at 2 leaves "a" and
        // one U+FFFD, exactly 2 units.
        EXPECT_LE(utf16Length(utf16Prefix(c.text, c.units)), c.units) << c.name;
    }
}

TEST(OneLine, FlattensAndCutsForATerminalRow) {
    struct Case { const char* name; std::string text; std::size_t characters; std::string expected; };
    // Each control character becomes its own space and runs are not collapsed, so \r\n leaves two.
    // The ellipsis counts towards the width: "a😀bcd" has 6 units, and at width 4 it keeps 3 of
    // them plus the ellipsis.
    const Case cases[] = {
        {"short text stays", "Wie weiter?", 70, "Wie weiter?"},
        {"breaks and tabs become spaces", "a\nb\r\nc\td", 70, "a b  c d"},
        {"ends trimmed", "\n  Frage \t", 70, "Frage"},
        {"exactly the width stays", "abcde", 5, "abcde"},
        {"longer is cut with an ellipsis", "abcdef", 5, "abcd…"},
        {"width counts UTF-16 units", "a😀bcd", 4, "a😀…"},
    };
    for (const auto& c : cases) EXPECT_EQ(oneLine(c.text, c.characters), c.expected) << c.name;
}

TEST(Trim, RemovesJavaScriptWhiteSpace) {
    struct Case { const char* name; std::string text; std::string expected; };
    // The set is JavaScript's, not Unicode's White_Space property: U+FEFF is removed, whereas
    // U+0085 stays.
    const Case cases[] = {
        {"ascii", " \t\n abc \r\n", "abc"},
        {"no-break space", "\u00A0abc\u00A0", "abc"},
        {"ideographic space", "\u3000abc\u3000", "abc"},
        {"byte order mark", "\uFEFFabc\uFEFF", "abc"},
        {"line and paragraph separators", "\u2028abc\u2029", "abc"},
        {"inner space stays", " a b ", "a b"},
        {"only white space", " \u00A0\u3000 ", ""},
        {"zero width space is not white space", "\u200Babc", "\u200Babc"},
        {"next line is not white space", "\u0085abc", "\u0085abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.expected) << c.name;
}

TEST(LowerCase, FullUnicodeMappings) {
    struct Case { const char* name; std::string text; std::string expected; };
    // A character-by-character mapping would fail here: İ grows into two code points, and the last
    // Σ of a word becomes ς while others become σ.
    const Case cases[] = {
        {"ascii", "ABC def", "abc def"},
        {"umlauts", "ÄÖÜ", "äöü"},
        {"dotted capital I gains a combining dot", "İ", "i\u0307"},
        {"capital sharp s", "ẞ", "ß"},
        {"final sigma", "ΟΔΟΣ", "οδος"},
        {"invalid bytes become replacements", "A\xFF", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(toLowerCase(c.text), c.expected) << c.name;
}

TEST(NumberToString, PrintsLikeJavaScript) {
    struct Case { double value; const char* expected; };
    // Expects the shortest digits that read back as the same double, exponents from 1e21 upwards
    // and below 1e-6, and no sign on negative zero.
    const Case cases[] = {
        {85, "85"},
        {72.5, "72.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {5e-7, "5e-7"},
        {0.000001, "0.000001"},
        {1.5e-10, "1.5e-10"},
        {-0.0, "0"},
        {-72.25, "-72.25"},
        {0.82, "0.82"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) EXPECT_EQ(numberToString(c.value), c.expected) << c.expected;
}

TEST(RoundHalfUp, MatchesMathRound) {
    struct Case { double value; double expected; };
    // Halves go towards positive infinity, so -2.5 gives -2. The value just below 0.5 rules out a
    // plain floor(x + 0.5), whose sum would round up to 1.
    const Case cases[] = {
        {2.5, 3}, {-2.5, -2}, {84.6, 85}, {84.4, 84}, {0.49999999999999994, 0}, {-0.5, -0.0}, {1e300, 1e300},
    };
    for (const auto& c : cases) EXPECT_EQ(roundHalfUp(c.value), c.expected) << c.value;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign needs its own check. NaN equals nothing,
    // itself included, and cannot stand in the table either.
    EXPECT_TRUE(std::signbit(roundHalfUp(-0.4)));
    EXPECT_TRUE(std::isnan(roundHalfUp(std::nan(""))));
}

TEST(DatesDe, ShortForms) {
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library take up the new TZ value, which stays in force for later tests in the
    // same process.
    tzset();
    // 2025-03-14 08:05:33 UTC is 09:05:33 in Berlin.
    const std::int64_t ms = 1741939533000;
    EXPECT_EQ(formatDateDe(ms), "14.3.2025");
    EXPECT_EQ(formatTimeDe(ms), "09:05:33");
    EXPECT_EQ(formatDateTimeDe(ms), "14.3.2025, 09:05:33");
}

TEST(FillTemplate, FillsOnce) {
    // Inserted text is not scanned again. Replacing one name after the other would give "x und x".
    EXPECT_EQ(fillTemplate("{a} und {b}", {{"{a}", "{b}"}, {"{b}", "x"}}), "{b} und x");
    EXPECT_EQ(fillTemplate("{a}{a}", {{"{a}", "1"}}), "11");
    EXPECT_EQ(fillTemplate("ohne", {{"{a}", "1"}}), "ohne");
}

TEST(FillTemplate, Cases) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<TemplateValue> values;
        std::string expected;
    };
    // An unmatched brace must not swallow what follows: in "{a {a}" the search goes on and still
    // fills the second name. An empty name would match at every position if it were not ruled out.
    const Case cases[] = {
        {"placeholder inside an inserted value stays literal", "Problem: {problem}\nLösung: {solution}",
         {{"{problem}", "Wie füllt man {solution}?"}, {"{solution}", "einmal"}},
         "Problem: Wie füllt man {solution}?\nLösung: einmal"},
        {"value naming an earlier placeholder stays literal", "{b} und {a}", {{"{a}", "{b}"}, {"{b}", "x"}},
         "x und {b}"},
        {"value naming itself stays literal", "{a}", {{"{a}", "{a}{a}"}}, "{a}{a}"},
        {"unknown placeholder stays as written", "{x} und {a}", {{"{a}", "1"}}, "{x} und 1"},
        {"names with signs and blanks", "cycle_{c+1}/round_{rr+1} {round number}",
         {{"{c+1}", "2"}, {"{rr+1}", "03"}, {"{round number}", "4"}}, "cycle_2/round_03 4"},
        {"a longer name beside its own prefix", "{c}{c+1}", {{"{c}", "1"}, {"{c+1}", "2"}}, "12"},
        {"unclosed brace before a placeholder", "{a {a}", {{"{a}", "1"}}, "{a 1"},
        {"empty value", "a{a}b", {{"{a}", ""}}, "ab"},
        {"empty placeholder never matches", "ab", {{"", "x"}}, "ab"},
        {"at both ends around other text", "{a}—{b}", {{"{a}", "ä"}, {"{b}", "😀"}}, "ä—😀"},
        {"no values", "{a}", {}, "{a}"},
        {"empty template", "", {{"{a}", "1"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fillTemplate(c.text, c.values), c.expected) << c.name;
}

TEST(Utf8Decoder, SplitSequencesInRandomPieces) {
    const std::string text = "Grüße 😀 an alle — ẞ\xFF!";
    const std::string expected = sanitizeUtf8(text);
    // Makes sure the sample really holds a byte that needs replacing.
    ASSERT_NE(expected, text);
    std::mt19937 random(20261215);
    for (int round = 0; round < 200; ++round) {
        Utf8Decoder decoder;
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            // Pieces of 1 to 4 bytes split the multi-byte characters at varying places. The fixed
            // seed repeats the same splits on each run, and substr shortens the last piece.
            std::size_t piece = 1 + random() % 4;
            out += decoder.decode(std::string_view(text).substr(i, piece));
            i += piece;
        }
        out += decoder.decode("", true);
        ASSERT_EQ(out, expected) << "round " << round;
    }
}

TEST(Utf8Decoder, ReplacesMaximalSubparts) {
    // WHATWG: an invalid continuation ends the sequence, and the byte is read afresh.
    EXPECT_EQ(sanitizeUtf8("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");
    // ED accepts only 80 to 9F as its next byte, so A0 ends the sequence at once, and A0 and 80
    // are then stray bytes of their own.
    EXPECT_EQ(sanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
    EXPECT_EQ(sanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");              // overlong
    Utf8Decoder decoder;
    // F0 9F could still become a four-byte character, so it is held back until the final call
    // turns both bytes into one U+FFFD.
    EXPECT_EQ(decoder.decode("a\xF0\x9F"), "a");
    EXPECT_EQ(decoder.decode("", true), "\xEF\xBF\xBD");
}

} // namespace
} // namespace korrin
