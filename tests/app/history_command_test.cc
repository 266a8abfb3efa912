// `korrin history` run as a user runs it, against rows the session history stored in a temporary
// home.
#include "core/json.h"
#include "core/kv_storage.h"
#include "core/text.h"
#include "history/session_history.h"
#include "history/transcript.h"

#include "support/korrin_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>

namespace korrin::history {
namespace {

using Result = test::KorrinRun;

session::Session makeSession(std::string id, std::string problem, std::string status) {
    session::Session session;
    session.id = std::move(id);
    session.problem = std::move(problem);
    session.status = std::move(status);
    session.finalScore = std::nan("");
    session::MessageVector messages;
    for (int i = 0; i < 2; ++i) {
        session::AgentMessage message;
        message.id = "m" + std::to_string(i);
        message.agent = i == 0 ? "constructor" : "devil";
        message.text = i == 0 ? "Vorschlag von A" : "Einwand von B";
        message.timestamp = 1700000000000 + i;
        messages.push_back(std::make_shared<const session::AgentMessage>(message));
    }
    session.messages = std::make_shared<const session::MessageVector>(std::move(messages));
    return session;
}

class HistoryCommand : public ::testing::Test {
protected:
    test::TempHome home;

    Result run(const std::string& arguments, const std::string& folder = "") {
        return test::runKorrin(arguments, home.path(), {.folder = folder});
    }

    // A failed session that can be continued and a finished one, stored as a session stores them.
    void storeSessions() {
        auto history = SessionHistory::open();
        session::Session failed = makeSession("1700000000000", "Datenbank für eine Million Nutzer skalieren", "error");
        failed.errorMessage = "HTTP 529: Overloaded";
        engine::RunCheckpoint checkpoint;
        checkpoint.next = engine::RunCheckpoint::Step::devilTurn;
        history->save({failed, checkpoint});
        session::Session done = makeSession("1700000900000", "Wie cachen wir Produktseiten?", "done");
        done.terminationReason = "score_threshold";
        done.finalScore = 82.5;
        history->save({done, std::nullopt});
    }
};

TEST_F(HistoryCommand, AnEmptyHistory) {
    Result list = run("history list");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "Noch keine Sessions im Verlauf.\n");
    EXPECT_EQ(run("history list --json").out, "[]\n");
    EXPECT_EQ(run("history list --search x").out, "Keine Sessions gefunden.\n");
}

TEST_F(HistoryCommand, ListShowExportAndDelete) {
    storeSessions();
    const std::string failedDate = formatDateTimeDe(1700000000000);
    const std::string doneDate = formatDateTimeDe(1700000900000);

    Result list = run("history list");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "Verlauf (2 Sessions)\n" + doneDate + "  82.5/100  Score erreicht  1700000900000  Wie cachen wir Produktseiten?\n" +
                            failedDate + "  –  Fehler (fortsetzbar)  1700000000000  Datenbank für eine Million Nutzer skalieren\n");
    const Json json = parseJson(run("history list --json --search DATENBANK").out);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["id"], "1700000000000");
    EXPECT_EQ(json[0]["finalScore"], Json(nullptr));
    EXPECT_EQ(json[0]["errorMessage"], "HTTP 529: Overloaded");
    EXPECT_EQ(json[0]["resumable"], true);
    EXPECT_EQ(json[0]["running"], false);
    EXPECT_EQ(json[0]["readable"], true);

    // A start of the id that only one has will do.
    Result show = run("history show 17000000");
    EXPECT_EQ(show.status, 0) << show.err;
    const auto stored = SessionHistory::open()->load("1700000000000");
    EXPECT_EQ(show.out, "Status: Fehler (fortsetzbar)\nScore: –\nDatum: " + failedDate + "\nGespeichert: " +
                            formatDateTimeDe(SessionHistory::open()->entry("1700000000000")->updatedAt) +
                            "\nFehlermeldung: HTTP 529: Overloaded\nFortsetzen: korrin ask --resume 1700000000000\n\n" +
                            transcriptMarkdown(stored->session));
    const Json shown = parseJson(run("history show 1700000000000 --json").out);
    EXPECT_EQ(shown["session"]["problem"], "Datenbank für eine Million Nutzer skalieren");
    EXPECT_EQ(shown["checkpoint"]["next"], "devilTurn");

    // Export: to a named file, to standard output, and under its own name in the current folder.
    const auto file = home.path() / "export.md";
    Result exported = run("history export 1700000000000 --output " + file.string());
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, "Exportiert nach " + file.string() + "\n");
    EXPECT_EQ(test::readFile(file), transcriptMarkdown(stored->session));
    EXPECT_EQ(run("history export 1700000000000 -o -").out, transcriptMarkdown(stored->session));
    Result named = run("history export 1700000000000", home.path().string());
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "Exportiert nach Datenbank-für-eine-Million-Nutzer-skalie-Verlauf.md\n");
    EXPECT_EQ(test::readFile(home.path() / transcriptFileName(stored->session.problem)), transcriptMarkdown(stored->session));

    Result removed = run("history delete 1700000000000");
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "Session 1700000000000 gelöscht.\n");
    Result gone = run("history show 1700000000000");
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "Session nicht gefunden: 1700000000000\n");
    EXPECT_EQ(parseJson(run("history delete 1700000900000 --json").out), (Json{{"deleted", "1700000900000"}}));
    EXPECT_EQ(run("history list").out, "Noch keine Sessions im Verlauf.\n");
}

TEST_F(HistoryCommand, AmbiguousIdsUnreadableRowsAndUsageErrors) {
    storeSessions();
    Result ambiguous = run("history show 1700");
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_TRUE(ambiguous.err.starts_with("\"1700\" ist der Anfang von 2 Session-IDs; bitte mehr davon angeben:\n")) << ambiguous.err;

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(appStoragePath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE session_history SET record = 'kaputt' WHERE id = '1700000900000'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_NE(run("history list").out.find("  82.5/100  Nicht lesbar  1700000900000  "), std::string::npos);
    Result unreadable = run("history show 1700000900000");
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err, "history: Diese Session ist nicht lesbar: Der gespeicherte Datensatz ist beschädigt.\n");
    EXPECT_EQ(run("history export 1700000900000 -o -").status, 1);
    EXPECT_EQ(run("history delete 1700000900000").status, 0);

    for (const std::string usage : {"history show", "history list --bogus", "history export", "history nonsense"}) {
        Result result = run(usage);
        EXPECT_EQ(result.status, 2) << usage << ": " << result.err;
    }
    Result help = run("history");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("delete"), std::string::npos);
}

} // namespace
} // namespace korrin::history
