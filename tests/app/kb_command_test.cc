// `korrin kb` run as a user runs it, against knowledge files written by the knowledge base in a
// temporary home.
#include "core/engine_loop.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "knowledge/hashing_embedder.h"
#include "knowledge/knowledge_base.h"

#include "support/korrin_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>


namespace korrin::knowledge {
namespace {

using Result = test::KorrinRun;

class KbCommand : public ::testing::Test {
protected:
    test::TempHome home;
    // No model files and no hub (a loopback port where nothing listens): the fallback embeds.
    test::ScopedEnv hub{"KORRIN_MODEL_HUB_URL", "http://127.0.0.1:1"};

    Result run(const std::string& arguments) { return test::runKorrin(arguments, home.path()); }

    // Two finished sessions, stored as a session stores them.
    void storeSessions() {
        KnowledgeBase base(paths::appDataDir());
        runSync([&] { return base.init(); });
        auto claim = [](std::string id, std::string text, std::string agent) {
            auto embedding = HashingEmbedder::embedText(text);
            return SessionClaim{std::move(id), std::move(text), std::move(agent), std::move(embedding), 1700000000000};
        };
        SessionToSave first{"s-datenbank",
                            "Datenbank für eine Million Nutzer skalieren",
                            {claim("c1", "Die Datenbank braucht horizontales Sharding nach Kundennummer", "constructor"),
                             claim("c2", "Sharding erschwert Transaktionen über mehrere Kunden", "devil")},
                            80,
                            "score_threshold",
                            "analytiker",
                            "stratege"};
        SessionToSave second{"s-cache", "Wie cachen wir Produktseiten?",
                             {claim("c3", "Ein CDN cacht statische Produktseiten am Rand", "constructor")},
                             40, "max_iterations", "", ""};
        runSync([&] { return base.saveSession(first); });
        runSync([&] { return base.saveSession(second); });
    }
};

TEST_F(KbCommand, EmptyKnowledgeBase) {
    Result stats = run("kb stats");
    EXPECT_EQ(stats.status, 0) << stats.err;
    EXPECT_EQ(stats.out, "Sessions: 0\nClaims gesamt: 0\nValidiert: 0 (0%)\nØ Score: 0/100\n");
    Result list = run("kb list");
    EXPECT_EQ(list.out, "Alle Sessions (0)\nNoch keine Sessions gespeichert.\n");
    Result blanks = run("kb list --search '   '");
    EXPECT_EQ(blanks.out, "Alle Sessions (0)\nKeine Sessions gefunden.\n");
}

TEST_F(KbCommand, StatsListAndShow) {
    storeSessions();
    const std::string today = formatDateDe(nowMs());
    Result stats = run("kb stats");
    EXPECT_EQ(stats.status, 0) << stats.err;
    EXPECT_EQ(stats.out, "Sessions: 2\nClaims gesamt: 3\nValidiert: 2 (67%)\nØ Score: 60/100\n\n"
                         "Top 5 Sessions nach Score\n"
                         "#1  " + today + "  80/100  s-datenbank  Datenbank für eine Million Nutzer skalieren\n"
                         "#2  " + today + "  40/100  s-cache  Wie cachen wir Produktseiten?\n");

    Json json = parseJson(run("kb stats --json").out);
    EXPECT_EQ(json["totalClaims"], 3);
    EXPECT_EQ(json["validationRate"], 67);
    EXPECT_EQ(json["sessions"][0]["id"], "s-cache"); // newest first
    EXPECT_EQ(json["isLoaded"], true);

    // The browser's search: lower-cased, not trimmed.
    EXPECT_EQ(run("kb list --search datenbank").out,
              "Alle Sessions (2)\n" + today + "  80/100  s-datenbank  Datenbank für eine Million Nutzer skalieren\n");
    EXPECT_EQ(run("kb list --search ' datenbank'").out, "Alle Sessions (2)\nKeine Sessions gefunden.\n");
    EXPECT_EQ(parseJson(run("kb list --search '  ' --json").out).size(), 2u);

    Result show = run("kb show s-datenbank");
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out, "Datenbank für eine Million Nutzer skalieren\n\n"
                        "Score: 80/100\nBeendet: Score erreicht\nClaims: 2\nDatum: " + today +
                            "\nAgent A: analytiker\nAgent B: stratege\n\n"
                            "A ✓  Die Datenbank braucht horizontales Sharding nach Kundennummer\n"
                            "B ✓  Sharding erschwert Transaktionen über mehrere Kunden\n");
    Json shown = parseJson(run("kb show s-cache --json").out);
    EXPECT_EQ(shown["session"]["terminationReason"], "max_iterations");
    EXPECT_EQ(shown["claims"][0]["embeddingLength"], 256);

    Result missing = run("kb show s-unbekannt");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Session nicht gefunden.\n");
}

TEST_F(KbCommand, ShowTakesAStartOfTheIdThatOnlyOneSessionHas) {
    storeSessions();
    const std::string today = formatDateDe(nowMs());
    struct Case {
        const char* id;
        int status;
        std::string shown; // the first line shown, or the error
    };
    const Case cases[] = {
        {"s-d", 0, "Datenbank für eine Million Nutzer skalieren\n"},
        {"s-cache", 0, "Wie cachen wir Produktseiten?\n"},
        {"s-", 1,
         "kb show: \"s-\" ist der Anfang der Ids von 2 Sessions; bitte mehr davon angeben:\n" + today +
             "  40/100  s-cache  Wie cachen wir Produktseiten?\n" + today +
             "  80/100  s-datenbank  Datenbank für eine Million Nutzer skalieren\n"},
        {"datenbank", 1, "Session nicht gefunden.\n"},
        {"''", 1, "Session nicht gefunden.\n"},
    };
    for (const auto& c : cases) {
        Result result = run(std::string("kb show ") + c.id);
        EXPECT_EQ(result.status, c.status) << c.id;
        if (c.status == 0) EXPECT_TRUE(result.out.starts_with(c.shown)) << c.id << ": " << result.out;
        else EXPECT_EQ(result.err, c.shown) << c.id;
    }
    EXPECT_EQ(parseJson(run("kb show s-d --json").out)["session"]["id"], "s-datenbank");
}

TEST_F(KbCommand, Search) {
    storeSessions();
    Result hits = run("kb search 'Datenbank Sharding Kundennummer' --min-similarity 0.3");
    EXPECT_EQ(hits.status, 0) << hits.err;
    EXPECT_TRUE(hits.out.starts_with("0.")) << hits.out;
    EXPECT_NE(hits.out.find("✓  A  Die Datenbank braucht horizontales Sharding nach Kundennummer\n"), std::string::npos)
        << hits.out;
    // Without the model the text is embedded by the fallback, as in a session, and the log says so.
    EXPECT_NE(hits.err.find("using the fallback provider (HashingEmbedder)"), std::string::npos) << hits.err;

    Json json = parseJson(run("kb search 'Produktseiten CDN' --min-similarity 0.1 --limit 1 --json").out);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["claim"]["id"], "c3");
    EXPECT_GT(json[0]["similarity"].get<double>(), 0.1);

    EXPECT_EQ(run("kb search 'völlig anderes Thema' ").out, "Kein gespeicherter Claim erreicht eine Ähnlichkeit von 0.62.\n");
    EXPECT_NE(run("kb search x --limit 0").status, 0);
}

TEST_F(KbCommand, DamagedFilesAreReported) {
    storeSessions();
    test::writeFile(paths::appDataDir() / "knowledge" / "sessions" / "s-cache.json", "{kaputt");
    Result stats = run("kb stats");
    EXPECT_EQ(stats.status, 0);
    EXPECT_TRUE(stats.out.starts_with("Sessions: 2\nClaims gesamt: 2\n")) << stats.out;
    EXPECT_NE(stats.err.find("warning: [KnowledgeStore] sessions/s-cache.json is not JSON"), std::string::npos) << stats.err;
}

} // namespace
} // namespace korrin::knowledge
