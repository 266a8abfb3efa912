// The commands "history.*" through the registry, over the real storage file in a temporary home;
// a SessionHistory of its own stands in for the other processes that store sessions.
#include "host/history_commands.h"

#include "core/engine_loop.h"
#include "core/kv_storage.h"
#include "history/session_history.h"
#include "history/transcript.h"
#include "host/command_registry.h"
#include "host/event_hub.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <mutex>

namespace korrin::host {
namespace {

using history::SessionHistory;

// Runs the history commands against sessions that a second SessionHistory, `elsewhere`, writes to
// the same storage file. The free functions build the session and the checkpoint that go into its
// save(); run() then returns a command's JSON, and failure() returns the text of its error. Change
// events arrive through the hub and collect in `changes`, so a test can tell a deletion that took
// place from one that was refused.
session::Session storedSession(std::string id, std::string problem, std::string status) {
    session::Session session;
    session.id = std::move(id);
    session.problem = std::move(problem);
    session.status = std::move(status);
    // NaN means no score, and history.list gives it as null; a finished session in the tests puts
    // its own score here.
    session.finalScore = std::nan("");
    session::AgentMessage message;
    message.id = "m1";
    message.agent = "constructor";
    // The signal stands on a line of its own at the end, so history.get can be seen to split the
    // text into the body "Erster Vorschlag." and the signal "[CHALLENGING]".
    message.text = "Erster Vorschlag.\nSIGNAL: [CHALLENGING]";
    message.timestamp = 1700000000001;
    // Messages are held as shared constant data, so the message is filled completely before it is
    // copied in here; copies of the session share the same vector.
    session.messages = std::make_shared<const session::MessageVector>(
        session::MessageVector{std::make_shared<const session::AgentMessage>(message)});
    return session;
}

// The step decides what the list says about continuing: with devilTurn the failed session is
// resumable, with finished the completed one is not. The count of 1 matches the single message of
// storedSession.
engine::RunCheckpoint checkpointAt(engine::RunCheckpoint::Step next) {
    engine::RunCheckpoint checkpoint;
    checkpoint.next = next;
    checkpoint.messageCount = 1;
    return checkpoint;
}

class HistoryCommandsTest : public ::testing::Test {
protected:
    HistoryCommandsTest() {
        registerHistoryCommands(commands, events);
        subscription = events.subscribe([this](const std::string& event, const std::string& message) {
            // The test body reads the same vector, so both sides take the mutex.
            std::lock_guard lock(mutex);
            if (event == kHistoryChangedEvent) changes.push_back(parseJson(message)["payload"]);
        });
    }
    // The callback holds `this`, so it is removed before the members it writes to are destroyed.
    ~HistoryCommandsTest() override { events.unsubscribe(subscription); }

    Json run(const std::string& name, Json args = Json::object()) {
        return runSync<Json>([&]() { return commands.invoke(name, args); });
    }
    // Only Error is caught; any other exception still fails the test. The text "no failure" makes
    // a command that wrongly succeeds show up in the comparison.
    std::string failure(const std::string& name, Json args) {
        try {
            run(name, std::move(args));
        } catch (const Error& e) {
            return e.message();
        }
        return "no failure";
    }

    // Must stay the first member: `elsewhere` opens its file while the members are being built,
    // and that file has to lie in the temporary home. Destruction runs the other way, so the
    // history goes before the folder.
    test::TempHome home;
    // Another process's history on the same file.
    std::shared_ptr<SessionHistory> elsewhere = SessionHistory::open();
    EventHub events;
    CommandRegistry commands;
    std::uint64_t subscription = 0;
    std::mutex mutex;
    std::vector<Json> changes;
};

TEST_F(HistoryCommandsTest, ListsOpensExportsAndDeletesWhatAnotherProcessStored) {
    EXPECT_EQ(run("history.list"), (Json{{"entries", Json::array()}}));

    session::Session failed = storedSession("1700000000000", "Datenbank skalieren", "error");
    failed.errorMessage = "HTTP 529";
    elsewhere->save({failed, checkpointAt(engine::RunCheckpoint::Step::devilTurn)});
    // The larger id is listed first. storedSession sets no start time, and the startedAt expected
    // below is the number in the id.
    session::Session done = storedSession("1700000100000", "Cache für Produktseiten", "done");
    done.terminationReason = "teacher_approved";
    done.finalScore = 88;
    elsewhere->save({done, checkpointAt(engine::RunCheckpoint::Step::finished)});

    // Read afresh: the commands see rows written after the first list.
    const Json list = run("history.list");
    ASSERT_EQ(list["entries"].size(), 2u);
    Json first = list["entries"][0];
    // The time of writing cannot be known beforehand, so it is checked for being set and then
    // taken out before the whole entry is compared.
    EXPECT_GT(first["updatedAt"].get<std::int64_t>(), 0);
    first.erase("updatedAt");
    EXPECT_EQ(first, (Json{{"id", "1700000100000"},
                           {"problem", "Cache für Produktseiten"},
                           {"startedAt", 1700000100000},
                           {"status", "done"},
                           {"terminationReason", "teacher_approved"},
                           {"finalScore", 88},
                           {"readable", true},
                           {"resumable", false},
                           {"running", false},
                           {"knowledgeBaseId", nullptr}}));
    Json second = list["entries"][1];
    EXPECT_EQ(second["finalScore"], Json(nullptr));
    EXPECT_EQ(second["errorMessage"], "HTTP 529");
    EXPECT_EQ(second["resumable"], true);
    // Case is ignored: only "Datenbank skalieren" matches. A null search counts as none and lists
    // both sessions.
    EXPECT_EQ(run("history.list", {{"search", "DATENBANK"}})["entries"].size(), 1u);
    EXPECT_EQ(run("history.list", {{"search", nullptr}})["entries"].size(), 2u);

    // The session as a snapshot carries it: each message with its body and signal.
    const Json got = run("history.get", {{"id", "1700000000000"}});
    const Json& message = got["session"]["messages"][0];
    EXPECT_EQ(message["body"], "Erster Vorschlag.");
    EXPECT_EQ(message["signal"], "[CHALLENGING]");
    EXPECT_EQ(message["signalLabel"], "Hinterfragt");
    EXPECT_EQ(got["session"]["errorMessage"], "HTTP 529");
    EXPECT_EQ(got["entry"]["resumable"], true);

    const Json exported = run("history.export", {{"id", "1700000000000"}});
    EXPECT_EQ(exported["markdown"], history::transcriptMarkdown(failed));
    // The name comes from the problem, with the space turned into a hyphen and "-Verlauf.md"
    // added.
    EXPECT_EQ(exported["fileName"], "Datenbank-skalieren-Verlauf.md");

    EXPECT_EQ(run("history.delete", {{"id", "1700000000000"}}), Json::object());
    // The row is gone from the shared file, not just from the answers of the commands.
    EXPECT_EQ(elsewhere->load("1700000000000"), std::nullopt);
    {
        // The lock ends with this block. The commands below could publish an event, and the
        // callback would then wait for a mutex the test still held.
        std::lock_guard lock(mutex);
        // One event in all: the two saves made elsewhere did not announce anything here.
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0], (Json{{"id", "1700000000000"}}));
    }
    for (const char* name : {"history.get", "history.export", "history.delete"})
        EXPECT_EQ(failure(name, {{"id", "1700000000000"}}), "Diese Session ist nicht im Verlauf.") << name;
    EXPECT_EQ(failure("history.get", Json::object()), "history.get: das Argument \"id\" fehlt");
}

TEST_F(HistoryCommandsTest, AnUnreadableRowIsListedRefusedAndDeletable) {
    elsewhere->save({storedSession("1700000000000", "beschädigt", "done"), std::nullopt});
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(appStoragePath().c_str(), &db), SQLITE_OK);
    // Damages the record column alone, in every row, of which there is one. The problem can still
    // be listed afterwards, so it does not come from that column.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE session_history SET record = '{kaputt'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    const Json entry = run("history.list")["entries"][0];
    EXPECT_EQ(entry["readable"], false);
    EXPECT_EQ(entry["problem"], "beschädigt");
    for (const char* name : {"history.get", "history.export"})
        EXPECT_EQ(failure(name, {{"id", "1700000000000"}}),
                  "Diese Session ist nicht lesbar: Der gespeicherte Datensatz ist beschädigt.")
            << name;
    // Deleting does not need a readable record, so a damaged row can still be removed.
    EXPECT_EQ(run("history.delete", {{"id", "1700000000000"}}), Json::object());
    EXPECT_EQ(run("history.list")["entries"], Json::array());
}

TEST_F(HistoryCommandsTest, ARunningSessionIsShownRunningAndNotDeleted) {
    elsewhere->save({storedSession("1700000000000", "läuft", "running"), checkpointAt(engine::RunCheckpoint::Step::devilTurn)});
    {
        // The lease marks the session as running, not the stored status, which is "running"
        // throughout this test. It is released at the end of the block, and the same row then
        // becomes resumable.
        auto lease = elsewhere->acquire("1700000000000");
        ASSERT_TRUE(lease);
        const Json entry = run("history.list")["entries"][0];
        EXPECT_EQ(entry["running"], true);
        EXPECT_EQ(entry["resumable"], false);
        EXPECT_EQ(failure("history.delete", {{"id", "1700000000000"}}), "Diese Session läuft gerade und kann nicht gelöscht werden.");
    }
    // Its process ended without finishing it: it can be continued.
    const Json entry = run("history.list")["entries"][0];
    EXPECT_EQ(entry["running"], false);
    EXPECT_EQ(entry["resumable"], true);
    // No command follows, so the lock may last to the end of the test. The refused deletion must
    // not have announced a change.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(changes.empty());
}

} // namespace
} // namespace korrin::host
