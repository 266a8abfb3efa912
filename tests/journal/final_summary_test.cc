/*
 * Checks the pieces around the summary call that need no network: the prompt, the request options
 * taken from the settings, the suggested file name, the finished Markdown document and its saving.
 * Prompt and document are compared with templates spelled out here and filled by `filled`, so a
 * changed word in the production text fails a test. The document depends on the local time zone,
 * which the tests therefore set themselves. The saving test builds on summaryDocument, whose exact
 * text the test before it pins down.
 */
#include "journal/final_summary.h"

#include "journal/journal_test_support.h"
#include "settings/app_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::journal {
namespace {

using test::filled;
using test::kMarch14At0805Utc;

// The full wording the model gets, kept here as a second copy. A deliberate change of the prompt
// has to be made in both places, with the placeholders {problem}, {solution} and {score} left in.
const std::string kPromptTemplate =
    "Du bist ein präziser technischer Redakteur. Erstelle eine strukturierte, professionelle Zusammenfassung der folgenden KI-Diskussion.\n\nPROBLEM:\n{problem}\n\nERARBEITETE LÖSUNG:\n{solution}\n\nQUALITÄTSSCORE: {score}/100\n\nDie Zusammenfassung soll enthalten:\n1. **Problemstellung** (2-3 Sätze)\n2. **Kernlösung** (die wichtigsten 4-6 Punkte als Markdown-Liste)\n3. **Stärken der Lösung** (2-3 Punkte)\n4. **Offene Punkte / Nächste Schritte** (falls relevant)\n5. **Fazit** (1-2 Sätze)\n\nSchreibe klar, präzise und auf Deutsch. Formatiere als Markdown.";
// Longer than 40 characters and with an umlaut before the cut: counted in characters the 40th is
// the "i" of "Mio.", counted in UTF-8 bytes the cut would come one letter earlier, because "ü"
// takes two.
const std::string kExampleProblem = "Wie skaliere ich eine Datenbank für 1 Mio. Nutzer?";

session::Session finishedSession(std::string problem, std::string solution, double score) {
    session::Session session;
    session.problem = std::move(problem);
    session.currentSolution = std::move(solution);
    session.finalScore = score;
    session.status = "done";
    return session;
}

// The score goes into the prompt as it is, 82.5 and not 83, while a whole number such as 85 is
// written without decimals.
TEST(SummaryPrompt, CarriesTheUnroundedScore) {
    auto prompt = summaryPrompt("Wie skaliere ich?", "- Sharding\n- Replikation", 82.5);
    EXPECT_EQ(prompt,
              filled(kPromptTemplate,
                     {{"problem", "Wie skaliere ich?"}, {"solution", "- Sharding\n- Replikation"}, {"score", "82.5"}}));
    EXPECT_NE(prompt.find(std::string("QUALITÄTSSCORE: 82.5/100") + "\n"), std::string::npos);
    // Braces in the inserted texts are not read as placeholders: fill with markers first, then
    // put the texts in, so the expectation never reads an inserted text again.
    auto expected = filled(kPromptTemplate, {{"problem", "\x01"}, {"solution", "\x02"}, {"score", "85"}});
    // The markers are single control characters that the template does not contain, so each find
    // hits exactly the place where the text belongs.
    expected.replace(expected.find('\x01'), 1, "{solution}");
    expected.replace(expected.find('\x02'), 1, "{score}");
    // Replacing one placeholder after the other over the whole text would turn the problem
    // "{solution}" into "{score}" and that in turn into "85". The prompt has to fill the template
    // in one go.
    EXPECT_EQ(summaryPrompt("{solution}", "{score}", 85), expected);
}

TEST(SummaryRequest, OptionsComeFromTheActiveProvidersEntry) {
    struct Case {
        const char* name;
        settings::AppSettings config;
        std::optional<std::string> model;
        std::int64_t maxTokens;
    };
    // Makes settings with two entries, one for the active provider and a decoy with "other-model"
    // and 7. If either decoy value turns up in a request, the wrong entry was read.
    auto withActive = [](const char* provider, std::optional<std::string> model,
                         std::optional<std::int64_t> maxTokens) {
        settings::AppSettings config;
        config.activeProvider = provider;
        settings::ProviderConfigs configs;
        settings::ProviderConfig entry;
        entry.model = std::move(model);
        entry.maxTokens = maxTokens;
        // Another provider's entry must not count.
        settings::ProviderConfig other;
        other.model = "other-model";
        other.maxTokens = 7;
        // The decoy needs a key other than the active one, as the next line would otherwise
        // overwrite it: it goes under "OpenAI" when "Claude" is active and under "Claude" in the
        // other cases.
        configs.set(std::string(provider) == "Claude" ? "OpenAI" : "Claude", other);
        configs.set(provider, entry);
        config.providerConfigs = configs;
        return config;
    };
    // Here providerConfigs exists but holds no entry, which has to give the same defaults as an
    // entry without values.
    settings::AppSettings noEntry;
    noEntry.activeProvider = "OpenAI";
    noEntry.providerConfigs = settings::ProviderConfigs{};
    // The default of 4096 stands in for a limit that is not set. An empty model and a limit of 0
    // count as set and are passed on, so the code must ask whether a value is there, not whether
    // it is empty or zero.
    const std::vector<Case> cases = {
        {"configured model and limit", withActive("Claude", "claude-x", 1234), "claude-x", 1234},
        {"no model, no limit", withActive("Gemini", std::nullopt, std::nullopt), std::nullopt, 4096},
        {"an empty model is a value", withActive("OpenAI", "", 0), "", 0},
        {"Ollama takes its providerConfigs entry too", withActive("Ollama", "llama3.1:8b", 900), "llama3.1:8b", 900},
        {"no entry for the active provider", noEntry, std::nullopt, 4096},
    };
    auto session = finishedSession("P", "L", 82.5);
    for (const auto& c : cases) {
        auto request = summaryRequest(session, c.config);
        ASSERT_EQ(request.messages.size(), 1u) << c.name;
        EXPECT_EQ(request.messages[0].role, "user") << c.name;
        EXPECT_EQ(request.messages[0].content, summaryPrompt("P", "L", 82.5)) << c.name;
        EXPECT_EQ(request.options.model, c.model) << c.name;
        EXPECT_EQ(request.options.maxTokens, c.maxTokens) << c.name;
        EXPECT_EQ(request.options.temperature, 0.4) << c.name;
        // Both ways of giving a system text stay unset, since the prompt is the user message
        // alone.
        EXPECT_FALSE(request.options.system) << c.name;
        EXPECT_FALSE(request.options.systemPrompt) << c.name;
    }
}

// The request carries a signal tied to its source, not the state at the time of building: it is
// built before the abort and still sees it. Default settings are enough here, because building a
// request does not look up a provider.
TEST(SummaryRequest, CarriesTheCancellationSignal) {
    CancelSource source;
    auto request = summaryRequest(finishedSession("P", "L", 1), settings::AppSettings{}, source.signal());
    EXPECT_FALSE(request.options.signal.aborted());
    source.abort();
    EXPECT_TRUE(request.options.signal.aborted());
}

TEST(SummaryFileName, SuggestionsForProblems) {
    struct Case {
        const char* name;
        std::string problem;
        std::string fileName;
    };
    // The rules behind the expected names: white space becomes a dash, German letters and case
    // stay, other characters are dropped, and blanks at the start leave no dash. In the last case
    // 38 letters, the blank and "b" make up the 40 characters, so "cdef" is gone. When nothing is
    // left, the name is just the suffix with its dash.
    const std::vector<Case> cases = {
        {"the example", kExampleProblem, "Wie-skaliere-ich-eine-Datenbank-für-1-Mi-Zusammenfassung.md"},
        {"punctuation only", "?!… -- ??", "-Zusammenfassung.md"},
        {"empty problem", "", "-Zusammenfassung.md"},
        {"umlauts and case stay", "  Über Größe: ÄÖÜ äöü ß!",
         "Über-Größe-ÄÖÜ-äöü-ß" + std::string("-Zusammenfassung.md")},
        {"runs of any white space become one dash", "a\t\n b\u3000\u00a0c",
         "a-b-c" + std::string("-Zusammenfassung.md")},
        {"other letters go", "Café Ñandú", "Caf-and" + std::string("-Zusammenfassung.md")},
        {"only the first 40 characters count", std::string(38, 'a') + " bcdef",
         std::string(38, 'a') + "-b" + "-Zusammenfassung.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(suggestedSummaryFileName(c.problem), c.fileName) << c.name;
}

// The date is the local one, written without leading zeros for day and month, and the score is
// unrounded as in the prompt.
TEST(SummaryDocument, HeadingScoreDateAndTheSummaryWithoutAFinalLineBreak) {
    test::ScopedTimeZone berlin("Europe/Berlin");
    auto document = summaryDocument(kExampleProblem, 82.5, "## Fazit\nGut.", kMarch14At0805Utc);
    EXPECT_EQ(
        document,
        filled(
            "# {problem}\n\n> Score: {score}/100 · {date}\n\n{summary}",
            {{"problem", kExampleProblem}, {"score", "82.5"}, {"date", "14.3.2025"}, {"summary", "## Fazit\nGut."}}));
    EXPECT_NE(document.find(filled("> Score: 82.5/100 · {date}", {{"date", "14.3.2025"}})), std::string::npos);
    // The document ends with the last character of the summary; a line break added at the end
    // would change what the user saves.
    EXPECT_TRUE(document.ends_with("Gut."));
    // Late in the evening in Berlin it is already the next day in Tokyo.
    test::ScopedTimeZone tokyo("Asia/Tokyo");
    // 15 hours, given in milliseconds, lead from 08:05 to 23:05 UTC, still 14 March there. Tokyo
    // is nine hours ahead, so its local date is the 15th, and a date taken in UTC would fail here.
    EXPECT_NE(summaryDocument("P", 90, "S", kMarch14At0805Utc + 15 * 3600 * 1000).find(" · 15.3.2025\n"),
              std::string::npos);
}

TEST(SummaryDocument, IsSavedExactlyAndReplacesAnOlderFile) {
    test::TempHome home;
    test::ScopedTimeZone berlin("Europe/Berlin");
    auto file = home.path() / "Zusammenfassung.md";
    // The old content is longer than the new one, so a write that did not cut the file would leave
    // a tail behind the new text.
    test::writeFile(file, "old and longer content than the new one, surely");
    auto session = finishedSession(kExampleProblem, "L", 82.5);
    EXPECT_TRUE(saveSummaryDocument(file, session, "Text", kMarch14At0805Utc));
    EXPECT_EQ(test::readFile(file), summaryDocument(kExampleProblem, 82.5, "Text", kMarch14At0805Utc));

    // An empty summary writes nothing.
    auto untouched = home.path() / "leer.md";
    // False means that there was nothing to write. A write that fails is reported as an error
    // instead, so callers have to tell the two apart.
    EXPECT_FALSE(saveSummaryDocument(untouched, session, "", kMarch14At0805Utc));
    EXPECT_FALSE(std::filesystem::exists(untouched));

    // A failed write names the reason and the file in German and leaves nothing behind.
    EXPECT_KORRIN_ERROR(saveSummaryDocument(home.path() / "missing" / "x.md", session, "Text", kMarch14At0805Utc),
                        "Datei konnte nicht geschrieben werden: Datei oder Ordner nicht gefunden (" +
                            (home.path() / "missing" / "x.md").string() + ")");
    // An existing folder as the target gets a reason of its own. In the case before it the missing
    // parent folder is reported and not created, unlike in writeJournalFile.
    EXPECT_KORRIN_ERROR(saveSummaryDocument(home.path(), session, "Text", kMarch14At0805Utc),
                        "Datei konnte nicht geschrieben werden: der Pfad ist ein Ordner (" + home.path().string() + ")");
}

TEST(SummaryDialog, TitleAndFilter) {
    // These texts are shown to the user as they are. The extension stands without a dot or a
    // wildcard, so code that builds a filter pattern has to add them.
    EXPECT_EQ(kSummarySaveDialogTitle, "Zusammenfassung speichern");
    EXPECT_EQ(kSummaryFileFilterName, "Markdown");
    EXPECT_EQ(kSummaryFileExtension, "md");
}

} // namespace
} // namespace korrin::journal
