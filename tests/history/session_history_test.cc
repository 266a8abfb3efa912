// The session history over real SQLite files in a temporary home: rows stored, listed, read and
// deleted; rows this version cannot read; leases across processes; the recorder's writes.
#include "history/resume_run.h"
#include "history/session_history.h"
#include "history/session_recorder.h"
#include "history/transcript.h"

#include "core/kv_storage.h"
#include "core/paths.h"
#include "core/text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <cmath>
#include <functional>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korrin::history {
namespace {

namespace fs = std::filesystem;
using engine::RunCheckpoint;
using session::AgentMessage;
using session::Session;
using session::TeacherFeedback;

// A session of `turns` turns (two per round) and one evaluation per finished cycle.
Session makeSession(std::string id, std::string problem, int turns = 4) {
    Session session;
    session.id = std::move(id);
    session.problem = std::move(problem);
    session.status = "running";
    session::MessageVector messages;
    // Integer division places the turns: message i belongs to cycle i / 4 and round (i / 2) % 2,
    // both counted from 0. With 5 turns, messages 0 to 3 fall in cycle 0 (rounds 0, 0, 1, 1) and
    // message 4 opens cycle 1, round 0.
    for (int i = 0; i < turns; ++i) {
        AgentMessage message;
        message.id = session.id + "-m" + std::to_string(i);
        message.agent = i % 2 == 0 ? "constructor" : "devil";
        // The quotes, umlauts and line break must survive JSON and SQL unchanged. "Beitrag N"
        // stays at the start because the transcript test searches for it right after a turn's
        // heading.
        message.text = "Beitrag " + std::to_string(i) + " mit \"Anführungszeichen\" und Ümlauten\nSIGNAL: [CHALLENGING]";
        message.cycle = i / 4;
        message.round = (i / 2) % 2;
        message.timestamp = 1700000000000 + i;
        messages.push_back(std::make_shared<const AgentMessage>(std::move(message)));
    }
    session.messages = std::make_shared<const session::MessageVector>(std::move(messages));
    session::FeedbackVector feedbacks;
    // An unfinished cycle gets no evaluation: 3 turns give 3 / 4 = 0 of them, 5 turns give 1, 8
    // turns give 2 with scores 70 and 71.
    for (int cycle = 0; cycle < turns / 4; ++cycle) {
        TeacherFeedback feedback;
        feedback.score = 70 + cycle;
        feedback.breakdown = Json{{"vollstaendigkeit", 15}, {"umsetzbarkeit", 14}, {"robustheit", 13}, {"tiefe", 14}, {"konsistenz", 14}};
        feedback.feedbackText = Json("Mehr Tiefe bei den Risiken.");
        feedback.missingAspects = Json::array({"Kosten", "Zeitplan"});
        feedback.cycle = cycle;
        feedbacks.push_back(std::make_shared<const TeacherFeedback>(std::move(feedback)));
    }
    session.teacherFeedbacks = std::make_shared<const session::FeedbackVector>(std::move(feedbacks));
    // The cycle of the last message: 8 turns give 7 / 4 = 1, 4 turns give 3 / 4 = 0. No turns give
    // 0.
    session.currentCycle = std::max(0, (turns - 1) / 4);
    // NaN stands for "no score yet"; the list is expected to turn it into an empty optional.
    session.finalScore = std::nan("");
    return session;
}

// Apart from the two arguments the values are fixed, so a test can build the same checkpoint again
// and compare it with the one read back.
RunCheckpoint makeCheckpoint(RunCheckpoint::Step next, std::size_t messageCount) {
    RunCheckpoint checkpoint;
    checkpoint.next = next;
    checkpoint.cycle = 1;
    checkpoint.round = 0;
    checkpoint.roundLimit = 3;
    checkpoint.cycleSolution = "Lösung bisher";
    checkpoint.constructorReply = "Antwort A";
    checkpoint.messageCount = messageCount;
    // The last vector holds the claim's embedding. 3e-9 has no exact binary form, so it comes back
    // equal only if the stored text keeps enough digits.
    engine::Claim claim{"c1", "Sharding hilft", "constructor", "Antwort A", 0, 0, {0.25, -1.5, 3e-9}, 1700000000001};
    checkpoint.claims.push_back(std::make_shared<const engine::Claim>(claim));
    checkpoint.settings = Json{{"activeProvider", "claude"}};
    return checkpoint;
}

// Raw SQL on the storage file, as another program (or a hand) would write it.
void rawSql(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // ASSERT leaves just this helper, not the calling test, so the test goes on after a failed
    // open.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    // EXPECT rather than ASSERT, so that the message is freed and the connection closed even when
    // the statement fails. The message stays null on success, and freeing null does nothing.
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
    sqlite3_free(message);
    sqlite3_close(db);
}

// Keeps the order of the entries, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> idsOf(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.id);
    return ids;
}

// Returns a reference into the given vector, which has to outlive its use. A temporary list will
// do within a single expression, but not for a reference kept beyond it. A missing id throws,
// which ends the test instead of reading a wrong entry.
const HistoryEntry& entryOf(const std::vector<HistoryEntry>& entries, const std::string& id) {
    for (const auto& entry : entries)
        if (entry.id == id) return entry;
    throw std::runtime_error("no entry " + id);
}

class SessionHistoryTest : public ::testing::Test {
protected:
    // Asked anew at each call, so the path is looked up while the temporary home is in place.
    fs::path file() const { return appStoragePath(); }
    // Google Test builds a new fixture for each test, so no test sees the rows or lock files of
    // another.
    test::TempHome home;
};

TEST_F(SessionHistoryTest, StoresListsLoadsAndDeletesAcrossInstances) {
    // The two sessions cover both ends of a run: the older finished with a score, the newer
    // stopped by an error after 3 turns with a step still to do.
    auto history = SessionHistory::open();
    Session older = makeSession("1700000000000", "Wie skalieren wir die Datenbank?", 8);
    older.status = "done";
    older.terminationReason = "score_threshold";
    older.finalScore = 82.5;
    older.currentSolution = "Sharding nach Kundennummer.";
    Session newer = makeSession("1700000500000", "Zweites Problem", 3);
    newer.status = "error";
    newer.errorMessage = "HTTP 529: overloaded";
    history->save({older, makeCheckpoint(RunCheckpoint::Step::finished, 8)});
    history->save({newer, makeCheckpoint(RunCheckpoint::Step::devilTurn, 3)});

    // A new instance (as after a restart) reads what the first stored.
    history.reset();
    auto again = SessionHistory::open();
    const auto entries = again->list();
    // Newest first by id, although the older one was saved first here too; the test of the list's
    // order therefore does not rest on equal timestamps.
    ASSERT_EQ(idsOf(entries), (std::vector<std::string>{"1700000500000", "1700000000000"}));
    const auto& first = entries[0];
    // The id is the start time in milliseconds, and the entry's start is expected to match it.
    EXPECT_EQ(first.startedAt, 1700000500000);
    EXPECT_GT(first.updatedAt, 0);
    EXPECT_EQ(first.problem, "Zweites Problem");
    EXPECT_EQ(first.status, "error");
    EXPECT_EQ(first.finalScore, std::nullopt); // NaN
    EXPECT_EQ(first.errorMessage, "HTTP 529: overloaded");
    EXPECT_TRUE(first.readable);
    // An error alone does not end a session for good: the checkpoint names devilTurn as the next
    // step, so there is something to continue. The other entry's checkpoint says finished, so it
    // cannot be resumed.
    EXPECT_TRUE(first.resumable);
    EXPECT_FALSE(first.running);
    EXPECT_EQ(entries[1].finalScore, 82.5);
    EXPECT_EQ(entries[1].terminationReason, "score_threshold");
    EXPECT_FALSE(entries[1].resumable);

    // The record and the checkpoint come back as they were stored, vectors to the bit.
    const auto loaded = again->load("1700000000000");
    ASSERT_TRUE(loaded);
    // Comparing the JSON lines covers every field toJson writes, without listing them here.
    EXPECT_EQ(toJsonLine(loaded->session.toJson()), toJsonLine(older.toJson()));
    ASSERT_TRUE(loaded->checkpoint);
    EXPECT_EQ(toJsonLine(engine::checkpointToJson(*loaded->checkpoint)),
              toJsonLine(engine::checkpointToJson(makeCheckpoint(RunCheckpoint::Step::finished, 8))));
    EXPECT_EQ(loaded->checkpoint->claims.at(0)->embedding, (std::vector<double>{0.25, -1.5, 3e-9}));

    // A later save replaces the row.
    newer.status = "done";
    newer.terminationReason = "aborted";
    // The save carries no checkpoint, and the row must then lose its old one: a save replaces the
    // whole row and does not merge with what was there.
    again->save({newer, std::nullopt});
    EXPECT_EQ(again->list()[0].terminationReason, "aborted");
    EXPECT_FALSE(again->load("1700000500000")->checkpoint);

    EXPECT_TRUE(again->remove("1700000000000"));
    // The second removal finds no row and reports false; loading a missing id gives an empty
    // optional. Neither is an error, unlike a row that exists but cannot be read.
    EXPECT_FALSE(again->remove("1700000000000"));
    EXPECT_EQ(again->load("1700000000000"), std::nullopt);
    EXPECT_EQ(idsOf(again->list()), std::vector<std::string>{"1700000500000"});
    // The settings storage still opens the shared file as its own.
    EXPECT_NO_THROW(SqliteKeyValueStorage::open(file())->setItem("k", "v"));
    // Opening and writing the settings storage on the same file must leave the history's rows
    // alone.
    EXPECT_EQ(idsOf(SessionHistory::open()->list()), std::vector<std::string>{"1700000500000"});
}

TEST_F(SessionHistoryTest, SearchTakesTheTextLiterallyInAnyCase) {
    auto history = SessionHistory::open();
    // The ids double as the order: the list gives the highest first, so an unfiltered search
    // returns 4, 3, 2, 1.
    const std::vector<std::pair<std::string, std::string>> problems = {
        {"1", "100% Auslastung der ÄRZTE-Datenbank"},
        {"2", "Tabelle user_id indizieren"},
        {"3", "Sag \"nein\" zu O'Brien"},
        {"4", "Nichts davon"},
    };
    for (const auto& [id, problem] : problems) history->save({makeSession(id, problem, 1), std::nullopt});
    // As LIKE wildcards, "%" and "_" would match all four rows; taken literally they match one
    // each. "ärzte" needs case folding beyond ASCII, which SQLite's built-in LIKE does not do. The
    // DROP TABLE text must match nothing and leave the table there for the two searches after it.
    // Blank and empty searches both mean no filter.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"%", {"1"}},
        {"_", {"2"}},
        {"0% a", {"1"}},
        {"ärzte", {"1"}},
        {"USER_ID", {"2"}},
        {"\"nein\"", {"3"}},
        {"o'brien", {"3"}},
        {"'); DROP TABLE session_history; --", {}},
        {"   ", {"4", "3", "2", "1"}},
        {"", {"4", "3", "2", "1"}},
    };
    for (const auto& [search, expected] : cases) EXPECT_EQ(idsOf(history->list(search)), expected) << search;
}

TEST_F(SessionHistoryTest, UnreadableRowsAreListedKeptAndDeletable) {
    // The name is saved as the session's problem, so the small columns can be checked against it
    // after the row has been damaged.
    struct Case {
        std::string name;
        std::string update;
    };
    // Four ways to be unreadable: JSON cut off, valid JSON with an id of the wrong type, a broken
    // checkpoint beside a sound record, and a schema number above the one written here. In the
    // templates "{id}" is the placeholder; the record's own {"id" has a quote after the brace and
    // is left as it is.
    const std::vector<Case> cases = {
        {"record not JSON", "UPDATE session_history SET record = '{\"id\": \"x\", \"messages\": [' WHERE id = '{id}'"},
        {"record of another shape", "UPDATE session_history SET record = '{\"id\": 5}' WHERE id = '{id}'"},
        {"checkpoint not JSON", "UPDATE session_history SET checkpoint = 'nicht json' WHERE id = '{id}'"},
        {"newer schema", "UPDATE session_history SET schema = 2 WHERE id = '{id}'"},
    };
    auto history = SessionHistory::open();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = std::to_string(1700000000000 + i);
        // Saved as a sound row first and then damaged by raw SQL, because save itself writes
        // readable rows.
        history->save({makeSession(id, cases[i].name, 3), makeCheckpoint(RunCheckpoint::Step::devilTurn, 3)});
        rawSql(file(), fillTemplate(cases[i].update, {{"{id}", id}}));
    }
    // A sound row among the damaged ones shows that one bad record does not spoil the rest of the
    // list.
    history->save({makeSession("1800000000000", "lesbar", 3), std::nullopt});

    const auto entries = history->list();
    ASSERT_EQ(entries.size(), cases.size() + 1);
    EXPECT_TRUE(entryOf(entries, "1800000000000").readable);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string id = std::to_string(1700000000000 + i);
        const auto& entry = entryOf(entries, id);
        EXPECT_FALSE(entry.readable);
        EXPECT_FALSE(entry.resumable);
        EXPECT_EQ(entry.problem, cases[i].name); // the small columns are still shown
        // A newer schema gets its own message, since that row is intact and merely unknown here;
        // the other three cases count as damaged.
        const std::string why = cases[i].name == "newer schema"
                                    ? "Diese Session ist nicht lesbar: Sie stammt von einer neueren Version von Korrin."
                                    : "Diese Session ist nicht lesbar: Der gespeicherte Datensatz ist beschädigt.";
        // Loading throws instead of returning an empty optional, so a caller can tell an
        // unreadable row from a missing one.
        EXPECT_KORRIN_ERROR(history->load(id), why);
        // A resume says why, too, and takes no lease.
        EXPECT_KORRIN_ERROR(prepareResume(*history, id, settings::AppSettings{}), why);
        EXPECT_FALSE(history->isRunning(id));
        // Never overwritten: the save is refused and the row stays as it was.
        const std::string expected = cases[i].name == "newer schema"
                                         ? "Diese Session wurde von einer neueren Version von Korrin gespeichert und wird nicht überschrieben."
                                         : "Der gespeicherte Verlauf dieser Session ist nicht lesbar und wird nicht überschrieben.";
        EXPECT_KORRIN_ERROR(history->save({makeSession(id, "überschrieben", 5), std::nullopt}), expected);
        EXPECT_EQ(entryOf(history->list(), id).problem, cases[i].name);
        // Deleting needs no readable record, so a user can still get rid of such a row.
        EXPECT_TRUE(history->remove(id));
    }
    EXPECT_EQ(idsOf(history->list()), std::vector<std::string>{"1800000000000"});
}

TEST_F(SessionHistoryTest, WhichSessionsCanBeContinued) {
    struct Case {
        std::string status;
        std::string reason;
        std::optional<RunCheckpoint::Step> next;
        bool leased;
        bool resumable;
        bool running;
    };
    using Step = RunCheckpoint::Step;
    // The rule behind the table: a session can be continued if its checkpoint names a step other
    // than finished, nobody holds its lease, and it has not ended by itself. Of the "done" rows
    // just the aborted one qualifies; "max_iterations" is refused although its step is roundEnd.
    // The running column follows the lease and not the stored status, as the two "running" rows
    // show.
    const std::vector<Case> cases = {
        {"error", "", Step::devilTurn, false, true, false},
        {"done", "aborted", Step::teacherEvaluation, false, true, false},
        {"running", "", Step::constructorTurn, false, true, false},  // its process ended
        {"running", "", Step::constructorTurn, true, false, true},   // runs right now
        {"error", "", Step::devilTurn, true, false, true},           // being continued
        {"error", "", std::nullopt, false, false, false},            // failed before a step
        {"error", "", Step::finished, false, false, false},
        {"done", "score_threshold", Step::finished, false, false, false},
        {"done", "max_iterations", Step::roundEnd, false, false, false},
    };
    auto history = SessionHistory::open();
    // Keeps the leases alive until after the list is read; a lease dropped inside the loop would
    // end at once and its row would look idle.
    std::vector<HistoryLease> leases;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Session session = makeSession(std::to_string(1700000000000 + i), "Fall " + std::to_string(i), 3);
        session.status = cases[i].status;
        session.terminationReason = cases[i].reason;
        std::optional<RunCheckpoint> checkpoint;
        if (cases[i].next) checkpoint = makeCheckpoint(*cases[i].next, 3);
        history->save({session, checkpoint});
        // Dereferencing relies on the lease being granted, which holds here because every row has
        // its own id and nothing else runs.
        if (cases[i].leased) leases.push_back(*history->acquire(session.id));
    }
    const auto entries = history->list();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& entry = entryOf(entries, std::to_string(1700000000000 + i));
        EXPECT_EQ(entry.resumable, cases[i].resumable) << i;
        EXPECT_EQ(entry.running, cases[i].running) << i;
    }
    // A running session is not deleted under its run.
    EXPECT_KORRIN_ERROR(history->remove("1700000000003"), "Diese Session läuft gerade und kann nicht gelöscht werden.");
    // Ends the leases, after which the same removal succeeds.
    leases.clear();
    EXPECT_TRUE(history->remove("1700000000003"));
}

// A child process that takes the lease, says so through a pipe and waits to be killed.
pid_t holdLeaseInChild(const std::string& id) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        // The lease outlives the history it came from, which is a temporary here, and stays in
        // scope during the endless pause below.
        auto lease = SessionHistory::open()->acquire(id);
        const char answer = lease ? 'y' : 'n';
        // Written after the attempt to take the lease, so the parent's read returns no sooner than
        // the answer is settled. _exit leaves without running the destructors and exit handlers
        // copied from the test process.
        if (::write(ready[1], &answer, 1) != 1) ::_exit(3);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    // The parent has closed its own write end, so if the child dies before answering, read returns
    // 0 instead of blocking for ever.
    const auto got = ::read(ready[0], &answer, 1);
    ::close(ready[0]);
    if (got != 1 || answer != 'y') throw std::runtime_error("the child did not get the lease");
    // The caller has to kill the child and wait for it; it does not end by itself.
    return child;
}

TEST_F(SessionHistoryTest, ALeaseIsExclusiveAcrossProcessesAndEndsWithItsHolder) {
    auto history = SessionHistory::open();
    const std::string id = "1700000000000";
    Session session = makeSession(id, "läuft woanders", 3);
    history->save({session, makeCheckpoint(RunCheckpoint::Step::devilTurn, 3)});

    // From here on another process holds the lease, so this one must be refused and must show the
    // row as running and not resumable.
    const pid_t child = holdLeaseInChild(id);
    EXPECT_FALSE(history->acquire(id));
    EXPECT_TRUE(history->isRunning(id));
    EXPECT_TRUE(history->list()[0].running);
    EXPECT_FALSE(history->list()[0].resumable);

    // SIGKILL lets no code of the child run, so the lease has to end with the process itself and
    // not through a destructor.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting makes sure the process is gone before the lease is checked again; without it the
    // checks below could come too early.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(history->isRunning(id));
    EXPECT_TRUE(history->list()[0].resumable);

    // Within one process, too, a second lease is refused until the first ends.
    auto lease = history->acquire(id);
    ASSERT_TRUE(lease);
    EXPECT_FALSE(history->acquire(id));
    // A second instance in the same process is refused too, so the exclusion does not depend on
    // sharing one history object.
    EXPECT_FALSE(SessionHistory::open()->acquire(id));
    lease.reset();
    // The lease granted here is a temporary and ends with the statement.
    EXPECT_TRUE(history->acquire(id));
    EXPECT_EQ(std::string(kAlreadyResuming), "Diese Session wird bereits fortgesetzt.");
    // An id becomes part of a lock file's name, so one with path characters is rejected with an
    // error and not just refused like a lease already taken.
    EXPECT_THROW(history->acquire("../etc"), Error);
}

TEST_F(SessionHistoryTest, StartsAtTheSameMomentInTenProcessesGetTenIds) {
    // Ten processes propose the same id (their clocks agree) at once; each must come away with
    // its own, and its row must be there before it writes anything else.
    constexpr int kProcesses = 10;
    SessionHistory::open();  // the table exists before the race, as after any earlier run
    // One pipe shared by all the children. Each sends a single 8-byte id, and writes this small go
    // into a pipe whole, so the ids cannot mix.
    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(results[0]);
            // Sent as it is if opening or reserving throws, so a failed child shows up as -1 among
            // the ids and does not go missing silently.
            std::int64_t id = -1;
            try {
                Session proposed = makeSession("1700000000000", "Gleichzeitig " + std::to_string(i), 0);
                id = SessionHistory::open()->reserve(proposed);
            } catch (...) {
            }
            ::_exit(::write(results[1], &id, sizeof id) == sizeof id ? 0 : 3);
        }
        children.push_back(child);
    }
    ::close(results[1]);
    // A set drops duplicates: two processes given the same id would leave fewer than ten entries.
    // The reading loop ends when the last child has closed its write end, which is why the parent
    // closed its own first.
    std::set<std::int64_t> ids;
    std::int64_t id = 0;
    while (::read(results[0], &id, sizeof id) == sizeof id) ids.insert(id);
    ::close(results[0]);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    // Ten different ids from 1700000000000 to 1700000000009 leave no gap, so a taken id is
    // answered with the next free one.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses));
    EXPECT_EQ(*ids.begin(), 1700000000000);
    EXPECT_EQ(*ids.rbegin(), 1700000000000 + kProcesses - 1);
    EXPECT_EQ(ids.count(-1), 0u);
    auto history = SessionHistory::open();
    const auto entries = history->list();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kProcesses));
    for (const auto& entry : entries) {
        EXPECT_TRUE(entry.readable);
        EXPECT_EQ(entry.status, "running");
        // The record inside the row must carry the id that was granted, not the one proposed; nine
        // of the ten differ.
        EXPECT_EQ(history->load(entry.id)->session.id, entry.id);
    }
    // A row kept from any earlier run counts as taken too.
    EXPECT_EQ(history->reserve(makeSession("1700000000003", "später", 0)), 1700000000000 + kProcesses);
}

TEST_F(SessionHistoryTest, ARunWhoseIdCannotBeReservedRecordsNothing) {
    auto history = SessionHistory::open();
    // A row under the very id the new run will propose: if the run wrote anything without a
    // reservation, this row would be overwritten.
    history->save({makeSession("1700000000000", "vorher gespeichert", 2), std::nullopt});
    // Another connection holds the file for longer than a writer waits.
    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &blocker), SQLITE_OK);
    // The exclusive transaction stays open across the reservation, so the write in there cannot
    // succeed.
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::string> warnings;
    auto recorder = std::make_shared<SessionRecorder>(history);
    RunRecording recording(recorder, history, std::nullopt, [&](const std::string& message) { warnings.push_back(message); });
    // Waits until the history gives up on the locked file, then returns the proposed id so that
    // the run can go on. The failure is reported through notRecorded() and not by an exception.
    EXPECT_EQ(recording.reserveId(makeSession("1700000000000", "neu", 0)), 1700000000000);
    // The file is released before anything is recorded. The writes below would now succeed, so the
    // old row surviving shows that the recording holds back by itself.
    sqlite3_exec(blocker, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);
    ASSERT_TRUE(recording.notRecorded());
    EXPECT_TRUE(recording.notRecorded()->starts_with("Die Session wird nicht im Verlauf gespeichert: ")) << *recording.notRecorded();
    // The run goes on under the id it could not claim, and writes nothing under it.
    recording.record(std::make_shared<const Session>(makeSession("1700000000000", "neu", 2)),
                     makeCheckpoint(RunCheckpoint::Step::devilTurn, 2));
    recording.finish();
    recorder->flush();
    EXPECT_EQ(history->load("1700000000000")->session.problem, "vorher gespeichert");
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(SessionHistoryTest, TheKnowledgeBaseIdStaysWithTheFinishedRowAndFindsIt) {
    // A table of the version before: no column for the knowledge-base id.
    const fs::path storage = file();
    SessionHistory::open()->save({makeSession("1700000000001", "alt", 1), std::nullopt});
    // The index goes first because SQLite refuses to drop a column that an index uses.
    rawSql(storage, "DROP INDEX session_history_knowledge; ALTER TABLE session_history DROP COLUMN knowledge_id;");
    // Opening the older table has to add the column again; rows from before have no value in it.
    auto history = SessionHistory::open();
    EXPECT_EQ(history->entry("1700000000001")->knowledgeId, std::nullopt);

    auto recorder = std::make_shared<SessionRecorder>(history);
    RunRecording recording(recorder, history, std::nullopt, nullptr);
    Session session = makeSession("1700000000002", "neu", 2);
    RunCheckpoint checkpoint = makeCheckpoint(RunCheckpoint::Step::devilTurn, 2);
    // Set once on the checkpoint and given with both records, since the row takes its
    // knowledge-base id from there.
    checkpoint.knowledgeSessionId = "6f1c2a4e-0000-4000-8000-000000000001";
    recording.record(std::make_shared<const Session>(session), checkpoint);
    // The end: a finished row keeps no checkpoint, but its knowledge-base id.
    session.status = "done";
    checkpoint.next = RunCheckpoint::Step::finished;
    recording.record(std::make_shared<const Session>(session), checkpoint);
    recording.finish();
    // record() hands the write to the recorder, so the row may be read once flush() has returned.
    recorder->flush();
    SessionHistory::open();  // a second opening finds the column there
    const auto entry = history->entry("1700000000002");
    EXPECT_EQ(entry->status, "done");
    EXPECT_EQ(entry->knowledgeId, "6f1c2a4e-0000-4000-8000-000000000001");
    EXPECT_FALSE(history->load("1700000000002")->checkpoint);
    // Both kinds of id lead to the row: the knowledge-base id is looked up, a row's own id
    // resolves to itself. The shortened "6f1c2a4e" finds nothing, so a prefix does not count as a
    // match.
    EXPECT_EQ(history->resolveId("6f1c2a4e-0000-4000-8000-000000000001"), "1700000000002");
    EXPECT_EQ(history->resolveId("1700000000001"), "1700000000001");
    EXPECT_EQ(history->resolveId("6f1c2a4e"), std::nullopt);
}

TEST_F(SessionHistoryTest, ALeaseTakesItsLockFileWithIt) {
    auto history = SessionHistory::open();
    // The lock file lies in a "history" folder beside the storage file and is named after the
    // session id.
    const fs::path lockFile = appStoragePath().parent_path() / "history" / "1700000000000.lock";
    {
        auto lease = history->acquire("1700000000000");
        ASSERT_TRUE(lease);
        EXPECT_TRUE(fs::exists(lockFile));
        // Moved on, it is still one lease, released once.
        HistoryLease moved = std::move(*lease);
        // Destroys the lease that was moved from. It must not release anything, or the session
        // would look idle while "moved" still holds it.
        lease.reset();
        EXPECT_TRUE(fs::exists(lockFile));
        EXPECT_TRUE(history->isRunning("1700000000000"));
    }
    // "moved" went out of scope with the block, which ended the lease and removed the file.
    EXPECT_FALSE(fs::exists(lockFile));
    EXPECT_FALSE(history->isRunning("1700000000000"));
    // A lease killed with its process leaves the file; the next lease to end takes it away.
    const pid_t child = holdLeaseInChild("1700000000000");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(fs::exists(lockFile));
    // The leftover file does not count as a lease, so this one is granted; being a temporary, it
    // ends with the statement and takes the file away.
    EXPECT_TRUE(history->acquire("1700000000000"));
    EXPECT_FALSE(fs::exists(lockFile));
}

TEST_F(SessionHistoryTest, AResumeKeepsTheDebatesCourseAndTakesTodaysServices) {
    // The settings as the session started with them. They name another provider, carry no key and
    // differ from today's in every limit that today's set as well, so each expected value shows
    // which side it came from.
    const Json started = {{"activeProvider", "Claude"},
                          {"providerConfigs", {{"Claude", {{"model", "claude-alt"}, {"baseUrl", "http://127.0.0.1:1"}}}}},
                          {"ollamaConfig", {{"host", "alt"}, {"port", 1}}},
                          {"roleModels", {{"teacher", {{"service", "Claude"}}}}},
                          {"innerLoopMaxRounds", 5},
                          {"outerLoopMaxCycles", 4},
                          {"scoreThreshold", 91},
                          {"entropyThreshold", 0.4},
                          {"compareWithSingleAnswer", true},
                          {"writeJournal", true},
                          {"outputPath", "/journal/alt"}};
    settings::AppSettings today = settings::appSettingsFromJson(
        Json{{"activeProvider", "OpenAI"},
             {"providerConfigs", {{"OpenAI", {{"apiKey", "sk-heute"}, {"model", "gpt-neu"}, {"baseUrl", "http://127.0.0.1:8080/v1"}}}}},
             {"ollamaConfig", {{"host", "neu"}}},
             {"innerLoopMaxRounds", 2},
             {"outerLoopMaxCycles", 1},
             {"sessionTokenBudget", 5000},
             {"writeJournal", false}},
        settings::ReadMode::Lenient);
    // The result mixes both: services, keys and token budget from today, limits, thresholds and
    // journal from the start.
    const settings::AppSettings config = resumeSettings(started, today);
    // How the roles are served: today's, all of it (the key included).
    EXPECT_EQ(config.activeProvider, "OpenAI");
    ASSERT_TRUE(config.providerConfigs);
    // The provider table is taken over whole and not merged, so the old service is gone.
    EXPECT_EQ(config.providerConfigs->find("Claude"), nullptr);
    EXPECT_EQ(config.providerConfigs->find("OpenAI")->baseUrl, "http://127.0.0.1:8080/v1");
    EXPECT_EQ(config.providerConfigs->find("OpenAI")->apiKey, "sk-heute");
    EXPECT_EQ(config.ollamaConfig->host, "neu");
    // Today's names a host but no port. The old port 1 must not fill the gap, or the result would
    // mix two servers.
    EXPECT_EQ(config.ollamaConfig->port, std::nullopt);
    // Unset today means unset in the result, even though the session started with a model for the
    // teacher.
    EXPECT_FALSE(config.roleModels);
    EXPECT_EQ(config.sessionTokenBudget, 5000);
    // The course of the debate: as it started.
    EXPECT_EQ(config.innerLoopMaxRounds, 5);
    EXPECT_EQ(config.outerLoopMaxCycles, 4);
    EXPECT_EQ(config.scoreThreshold, 91);
    EXPECT_EQ(config.entropyThreshold, 0.4);
    EXPECT_EQ(config.compareWithSingleAnswer, true);
    EXPECT_EQ(config.writeJournal, true);
    EXPECT_EQ(config.outputPath, "/journal/alt");

    // Rows that cannot be continued say why.
    auto history = SessionHistory::open();
    Session finished = makeSession("1700000000001", "fertig", 2);
    finished.status = "done";
    finished.terminationReason = "score_threshold";
    history->save({finished, std::nullopt});
    EXPECT_KORRIN_ERROR(prepareResume(*history, "1700000000001", today), "Diese Session kann nicht fortgesetzt werden: sie ist abgeschlossen.");
    // Status "running" and no checkpoint: the session has not ended, so the refusal names the
    // missing state and not a finished session.
    history->save({makeSession("1700000000002", "vor dem ersten Schritt", 0), std::nullopt});
    EXPECT_KORRIN_ERROR(prepareResume(*history, "1700000000002", today),
                        "Diese Session kann nicht fortgesetzt werden: ihr Zwischenstand fehlt.");
}

TEST_F(SessionHistoryTest, TheRecorderWritesEachSessionInOrderAndTheLatestWins) {
    // Reads through an instance of its own, so the counts come from the stored file and not from
    // anything the recorder holds. Like the mutex and the map it is declared before the recorder,
    // because the callback uses all three until the recorder is destroyed.
    auto reader = SessionHistory::open();
    std::mutex mutex;
    std::map<std::string, std::vector<std::size_t>> seen; // messages stored at each write, per session
    SessionRecorder::Callbacks callbacks;
    callbacks.onSaved = [&](const std::string& id) {
        // When the callback runs, the row must already be stored. The load stays outside the lock,
        // which guards just the map.
        const auto stored = reader->load(id);
        std::lock_guard lock(mutex);
        seen[id].push_back(stored->session.messages->size());
    };
    callbacks.onWriteFailure = [](std::string message) { ADD_FAILURE() << message; };
    {
        SessionRecorder recorder(appStoragePath(), callbacks);
        // Alternates between two sessions without waiting, so newer states arrive while older ones
        // may still be queued.
        for (int turns = 1; turns <= 40; ++turns) {
            for (const char* id : {"1700000000001", "1700000000002"}) {
                auto session = std::make_shared<const Session>(makeSession(id, "Schritt für Schritt", turns));
                recorder.record(session, makeCheckpoint(RunCheckpoint::Step::devilTurn, static_cast<std::size_t>(turns)));
            }
        }
        // The destructor waits for the writes still queued.
    }
    for (const char* id : {"1700000000001", "1700000000002"}) {
        const auto& counts = seen[id];
        ASSERT_FALSE(counts.empty());
        // Sorted with no equal neighbours means strictly rising: 3, 17, 40 passes, while 17, 3 or
        // 3, 3 fails. Gaps are allowed, because a newer state may replace one still waiting.
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()) &&
                    std::adjacent_find(counts.begin(), counts.end()) == counts.end())
            << "writes out of order or repeated";
        // Whatever was skipped on the way, the last state recorded has to be the last one written.
        EXPECT_EQ(counts.back(), 40u);
        EXPECT_EQ(reader->load(id)->session.messages->size(), 40u);
        EXPECT_EQ(reader->load(id)->checkpoint->messageCount, 40u);
    }
}

// What a recorder that cannot write reports: one warning and one callback per session.
struct FailureReport {
    int warnings = 0;
    int callbacks = 0;
    std::string message;
};

// Takes either a path, which the recorder opens itself, or a history already open, so both ways of
// failing go through the same steps.
template <typename Storage>
FailureReport recordWhereNothingCanBeWritten(const Storage& storage) {
    test::LogCapture logs;
    FailureReport report;
    SessionRecorder::Callbacks callbacks;
    callbacks.onWriteFailure = [&](std::string message) {
        ++report.callbacks;
        report.message = std::move(message);
    };
    {
        SessionRecorder recorder(storage, callbacks);
        for (int turns = 1; turns <= 5; ++turns) {
            recorder.record(std::make_shared<const Session>(makeSession("1700000000001", "schreibgeschützt", turns)),
                            makeCheckpoint(RunCheckpoint::Step::devilTurn, 1));
            // Flushing after every record makes five separate attempts. Without it, waiting states
            // could merge into one write, and a single warning would prove nothing.
            recorder.flush();
        }
    }
    // Counted after the recorder is destroyed, so a warning from its last writes is included.
    for (const auto& line : logs.lines(log::Level::Warning))
        if (line.find("Die Session läuft weiter.") != std::string::npos) ++report.warnings;
    return report;
}

TEST_F(SessionHistoryTest, ARecorderThatCannotOpenTheStorageWarnsOnce) {
    // The storage's folder is a file: nothing can be created there.
    test::writeFile(home.path() / "blocked", "");
    // A path that leads through a regular file fails for root as well, which a folder without
    // write permission would not.
    const auto report = recordWhereNothingCanBeWritten(home.path() / "blocked" / "storage.sqlite3");
    EXPECT_EQ(report.warnings, 1);
    EXPECT_EQ(report.callbacks, 1);
    EXPECT_TRUE(report.message.starts_with("Der Verlauf kann nicht geöffnet werden (" + (home.path() / "blocked").string()))
        << report.message;
    EXPECT_TRUE(report.message.ends_with(": ein Teil des Pfads ist kein Ordner. Die Session läuft weiter.")) << report.message;
}

// Runs the check in a child process (whose mounts and limits it may change) and gives its one
// character answer.
char answerOfChild(const std::function<char()>& check) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // Stays 'x' if the check throws, so an escaped exception can be told from a failed
        // verdict.
        char answer = 'x';
        try {
            answer = check();
        } catch (...) {
        }
        if (::write(pipeFds[1], &answer, 1) != 1) ::_exit(3);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    char answer = 0;
    const auto got = ::read(pipeFds[0], &answer, 1);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // '?' means the child ended without answering, for instance killed by a signal.
    return got == 1 ? answer : '?';
}

TEST_F(SessionHistoryTest, ARecorderOnAStorageThatCannotBeWrittenWarnsOnceAndGoesOn) {
    SessionHistory::open()->save({makeSession("1700000000001", "vorher", 1), std::nullopt});
    const fs::path folder = appStoragePath().parent_path();
    // 'y' for exactly one warning and one callback after five failed writes: none would hide the
    // failure, five would flood the user.
    auto verdict = [](const FailureReport& report) { return report.warnings == 1 && report.callbacks == 1 ? 'y' : 'n'; };

    // The folder read-only in a private mount namespace (a read-only mode alone does not stop root).
    const char readOnly = answerOfChild([&] {
        // Root can create the mount namespace directly; others need a user namespace along with
        // it. 'u' means the system does not allow this setup, which is no verdict on the recorder.
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 'u';
        // Without private propagation the mounts below could spread to the namespace the test
        // itself runs in.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 'u';
        // Binding the folder onto itself makes it a mount point of its own, so the next call can
        // make it read-only without touching the rest of the file system.
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return 'u';
        if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return 'u';
        return verdict(recordWhereNothingCanBeWritten(appStoragePath()));
    });
    // A full disk under a history already open: no file may grow any more.
    const char full = answerOfChild([&] {
        // Opened before the limit is set, so the failure hits the writes and not the opening.
        auto history = SessionHistory::open();
        // By default SIGXFSZ ends a process that writes past its file size limit. Ignored, it lets
        // the write fail with an error that the recorder has to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        // The limit applies to files and not to pipes, so the child can still send its answer.
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return 'u';
        return verdict(recordWhereNothingCanBeWritten(history));
    });
    // Checked before the possible skip, so the full-disk result counts even where no mount
    // namespace is available.
    EXPECT_EQ(full, 'y') << "x: an exception escaped, n: not one warning and one callback";
    if (readOnly == 'u') GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(readOnly, 'y') << "x: an exception escaped, n: not one warning and one callback";
    // Nothing of it reached the file.
    EXPECT_EQ(SessionHistory::open()->load("1700000000001")->session.problem, "vorher");
}

TEST(Transcript, HoldsTheProblemEveryTurnEveryEvaluationAndTheResult) {
    // 5 turns give one finished cycle with its evaluation and a second one just begun, so the
    // transcript has to show a cycle without a teacher's part. The blanks around the problem must
    // be trimmed.
    Session session = makeSession("1700000000000", "  Wie skalieren wir?  ", 5);
    session.status = "done";
    session.terminationReason = "teacher_approved";
    session.finalScore = 91;
    session.currentSolution = "Sharding.";
    const std::string markdown = transcriptMarkdown(session);
    // Cycles and rounds are counted from 0 in the session and from 1 in the text: message 3 has
    // cycle 0 and round 1 and appears under "Zyklus 1 · Runde 2". Message 2 is not looked for
    // here.
    const std::vector<std::string> inOrder = {
        "# Korrin-Session vom ",
        "## Problem\n\nWie skalieren wir?\n",
        "## Zyklus 1\n",
        "### Agent A · Konstrukteur · Zyklus 1 · Runde 1\n\nBeitrag 0",
        "### Agent B · Kritiker · Zyklus 1 · Runde 1\n\nBeitrag 1",
        "### Agent B · Kritiker · Zyklus 1 · Runde 2\n\nBeitrag 3",
        "### Lehrer · Zyklus 1\n\n**Score:** 70/100 · **Freigabe:** ✗ Nein\n",
        "| Robustheit | 13/20 |",
        "**Feedback:** Mehr Tiefe bei den Risiken.",
        "**Fehlende Aspekte:**\n- Kosten\n- Zeitplan\n",
        "## Zyklus 2\n",
        "### Agent A · Konstrukteur · Zyklus 2 · Runde 1\n\nBeitrag 4",
        "## Ergebnis\n\n**Score:** 91/100 · **Beendet:** Teacher genehmigt\n",
        "## Lösung\n\nSharding.\n",
    };
    std::size_t from = 0;
    for (const auto& part : inOrder) {
        const auto at = markdown.find(part, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << part << "\n---\n" << markdown;
        // The next search starts behind this match, so a part that stands too early counts as
        // missing. This checks the order along with the content.
        from = at + part.size();
    }
    // The comparison's single answer follows the solution, with its score or its failure.
    EXPECT_EQ(markdown.find("## Einzelantwort"), std::string::npos);
    // Given in the order status, text, score, error. The text's surrounding blanks and line break
    // are trimmed, and ends_with shows that nothing follows it.
    session.singleAnswer = session::SingleAnswer{"done", "  Eine Replik pro Region.\n", 78, std::nullopt};
    EXPECT_TRUE(transcriptMarkdown(session).ends_with("## Lösung\n\nSharding.\n\n## Einzelantwort\n\n**Score:** 78/100\n\n"
                                                      "Eine Replik pro Region.\n"));
    session.singleAnswer = session::SingleAnswer{"error", "", std::nullopt, "Einzelantwort fehlgeschlagen: HTTP 500"};
    EXPECT_TRUE(transcriptMarkdown(session).ends_with("## Einzelantwort\n\n**Fehler:** Einzelantwort fehlgeschlagen: HTTP 500\n"));
    session.singleAnswer.reset();

    // With status "error" the result section gives the message instead of the score and the reason
    // for ending.
    session.status = "error";
    session.errorMessage = "HTTP 529";
    EXPECT_NE(transcriptMarkdown(session).find("## Ergebnis\n\n**Fehler:** HTTP 529\n"), std::string::npos);

    // Blanks become hyphens and the question mark is dropped. A problem such as "///" leaves no
    // usable character, so the name falls back to "Korrin".
    EXPECT_EQ(transcriptFileName("Wie skalieren wir die Datenbank?"), "Wie-skalieren-wir-die-Datenbank-Verlauf.md");
    EXPECT_EQ(transcriptFileName("///"), "Korrin-Verlauf.md");
}

} // namespace
} // namespace korrin::history
