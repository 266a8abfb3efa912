/*
 * Checks the parts of claim extraction that need no network: reading a model's answer, splitting a
 * text into sentence claims and building the user message. Reading an answer has outcomes that
 * must stay apart: nullopt when no list can be parsed, and a list, possibly empty, when one can.
 * Length limits count UTF-16 units, so an umlaut counts once.
 */
#include "engine/claims.h"

#include "core/text.h"

#include <gtest/gtest.h>

namespace korrin::engine {
namespace {

using Texts = std::vector<std::string>;

TEST(Claims, ExtractionAnswers) {
    const std::string twenty = "Genau zwanzig Zeiche";     // 20 characters
    const std::string twentyOne = "Genau einundzwanzig Z"; // 21 characters
    // The table depends on these two lengths, which sit on either side of the limit: 20 units are
    // dropped, 21 are kept.
    ASSERT_EQ(utf16Length(twenty), 20u);
    ASSERT_EQ(utf16Length(twentyOne), 21u);
    // Length is measured without the outer blanks, but the text is kept with them: twenty
    // characters padded to 26 still drop out.
    struct Case {
        const char* name;
        std::string answer;
        std::optional<Texts> expected;
    };
    // The expectations fit a slice from the first "[" to the last "]". With "siehe [1]" behind the
    // list the slice runs on into the prose and does not parse; with "siehe [1" it ends at the
    // list's own bracket. A number too large for a double spoils the whole list, not just its
    // element.
    const std::vector<Case> cases = {
        {"list", R"(["Die Datenbank braucht Sharding.", "Caching senkt die Latenz deutlich."])",
         Texts{"Die Datenbank braucht Sharding.", "Caching senkt die Latenz deutlich."}},
        {"twenty and twenty-one characters", "[\"" + twenty + "\", \"" + twentyOne + "\"]", Texts{twentyOne}},
        {"kept untrimmed", "[\"   " + twentyOne + "  \", \"   " + twenty + "   \"]", Texts{"   " + twentyOne + "  "}},
        {"numbers and objects dropped", "[1, {\"a\": \"Ein langer Text im Objekt selbst\"}, null, \"" + twentyOne + "\"]",
         Texts{twentyOne}},
        {"prose around the list", "Hier die Argumente:\n```json\n[\"" + twentyOne + "\"]\n```\nFertig.", Texts{twentyOne}},
        {"empty list", "[]", Texts{}},
        {"umlauts count once", "[\"Größenänderungen überall\"]", Texts{"Größenänderungen überall"}},
        {"prose only", "Keine Argumente gefunden.", std::nullopt},
        {"object around a list", "{\"claims\": []}", Texts{}},
        {"object", "{\"claims\": 1}", std::nullopt},
        {"cut off", "[\"" + twentyOne + "\", \"Ein abgeschnitt", std::nullopt},
        {"bracket in the prose after the list", "[\"" + twentyOne + "\"] siehe [1]", std::nullopt},
        {"opening bracket in the prose after the list", "[\"" + twentyOne + "\"] siehe [1", Texts{twentyOne}},
        {"closing before opening", "] [", std::nullopt},
        {"number beyond a double", "[1e400, \"" + twentyOne + "\"]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(claimsFromExtractionAnswer(c.answer), c.expected) << c.name;
}

TEST(Claims, SentenceFallback) {
    EXPECT_EQ(sentenceClaims("Die Datenbank muss horizontal skalieren können. Kurzer Satz hier. "
                             "  Caching reduziert die Last auf den Primärknoten.  "),
              (Texts{"Die Datenbank muss horizontal skalieren können",
                     "Caching reduziert die Last auf den Primärknoten"}));
    // Exactly 30 characters drop out, 31 stay.
    const std::string thirty(30, 'a'), thirtyOne(31, 'b');
    // The split needs only the full stop, no blank after it.
    EXPECT_EQ(sentenceClaims(thirty + "." + thirtyOne), Texts{thirtyOne});
    std::string many;
    // Each of the 14 sentences has more than 30 characters, so only the cap of ten can shorten the
    // list, and it keeps the first ones.
    for (int i = 0; i < 14; ++i) many += "Satz Nummer " + std::to_string(i) + " ist lang genug für die Liste. ";
    const Texts ten = sentenceClaims(many);
    ASSERT_EQ(ten.size(), 10u);
    EXPECT_EQ(ten.front(), "Satz Nummer 0 ist lang genug für die Liste");
    EXPECT_EQ(ten.back(), "Satz Nummer 9 ist lang genug für die Liste");
    EXPECT_TRUE(sentenceClaims("").empty());
    EXPECT_TRUE(sentenceClaims("....").empty());
}

TEST(Claims, UserMessageTakesTheFirst3000Characters) {
    EXPECT_EQ(extractionUserMessage("Kurze Antwort."), "Kurze Antwort.\n\nExtrahiere als JSON-Array:");
    // 2999 units, then an emoji of two units: the cut keeps the first half as U+FFFD.
    const std::string reply = std::string(2999, 'x') + "😀" + "Rest";
    EXPECT_EQ(extractionUserMessage(reply), std::string(2999, 'x') + "\xEF\xBF\xBD" + "\n\nExtrahiere als JSON-Array:");
    // Only the opening sentence and one later rule are pinned, so other wording of the prompt can
    // change without failing here.
    EXPECT_EQ(kExtractionSystemPrompt.substr(0, 58), "Extrahiere alle atomaren Argumente aus dem folgenden Text.");
    EXPECT_NE(kExtractionSystemPrompt.find("- \"AKTUELLER LÖSUNGSSTAND:\" als Trenner nutzen"), std::string_view::npos);
}

} // namespace
} // namespace korrin::engine
