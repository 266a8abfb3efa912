/*
 * Checks the journal against real files: the tests queue notes through a JournalWriter, wait until
 * the JournalWriteQueue is drained, then read the session folder back. The contents are compared
 * with the golden folder or with the note functions, and failures with the captured log lines.
 * Most session tests share writeSmallSession, whose calls and clock readings determine the golden
 * notes, so a change there also changes what the golden folder must hold. Reading before
 * waitUntilWritten would race with pending writes. The last tests exercise the queue itself.
 */
#include "journal/journal_writer.h"

#include "core/engine_loop.h"
#include "core/json.h"
#include "session/session.h"
#include "journal/journal_file.h"
#include "journal/journal_test_support.h"
#include "journal/journal_write_queue.h"
#include "settings/app_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <set>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// The spawned session processes receive this environment, and with it the TZ that ScopedTimeZone
// has set in the test.
extern char** environ;

#ifndef KORRIN_JOURNAL_GOLDEN_DIR
#error "KORRIN_JOURNAL_GOLDEN_DIR must name the folder of the golden notes"
#endif
#ifndef KORRIN_JOURNAL_SESSION_PROCESS
#error "KORRIN_JOURNAL_SESSION_PROCESS must name the program that writes one session's journal"
#endif

namespace korrin::journal {
namespace {

namespace fs = std::filesystem;
using test::kMarch14At0805Utc;

settings::AppSettings withOutputPath(const std::string& path) {
    settings::AppSettings config;
    config.outputPath = path;
    config.writeJournal = true;
    return config;
}

// A clock that advances one second at every reading.
std::function<std::int64_t()> tickingClock() {
    // The counter lives behind a shared pointer, so copies of the returned function continue one
    // sequence. The first reading gives kMarch14At0805Utc, the second 1000 ms more; what a later
    // note gets depends on how many readings came before it.
    auto next = std::make_shared<std::int64_t>(kMarch14At0805Utc);
    return [next] {
        auto now = *next;
        *next += 1000;
        return now;
    };
}

session::TeacherFeedback evaluation(int cycle, double score, bool approved, Json breakdown, std::string text,
                                   Json missing) {
    session::TeacherFeedback record;
    record.cycle = cycle;
    record.score = score;
    record.approved = approved;
    record.breakdown = std::move(breakdown);
    record.feedbackText = std::move(text);
    record.missingAspects = std::move(missing);
    return record;
}

// The journal of a small session of two cycles, called in the orchestrator's order; returns the
// session folder.
std::string writeSmallSession(const std::string& outputPath, const std::shared_ptr<JournalWriteQueue>& queue) {
    const std::string problem = "Wie skaliere ich eine Datenbank für 1 Mio. Nutzer?";
    // Creating the writer already produces 00_problem.md, so the calls below only account for the
    // other notes.
    JournalWriter writer(problem, withOutputPath(outputPath), {tickingClock(), queue});

    writer.writeAgentTurn(0, 0, "constructor",
                          "Erster Vorschlag: Sharding nach Nutzer-ID.\n\nAKTUELLER LÖSUNGSSTAND:\n- Sharding\n"
                          "[READY_FOR_REVIEW]",
                          "[READY_FOR_REVIEW]");
    writer.writeAgentTurn(0, 0, "devil", "Was passiert bei Hotspots? [CHALLENGING]", "[CHALLENGING]");
    // This text has blanks around it, and the next turn has words after its marker; the golden
    // notes pin what becomes of both.
    writer.writeAgentTurn(0, 1, "constructor", "  Verfeinert: konsistentes Hashing. [ELABORATING]  ", "[ELABORATING]");
    writer.writeAgentTurn(0, 1, "devil", "Gut genug. [INNER_LOOP_DONE] Signal: fertig", "[INNER_LOOP_DONE]");
    writer.writeDistilledSolution(0, "- Sharding\n- konsistentes Hashing");
    // The partial scores add up to the total, 16 + 14.5 + 13 + 15 + 14 = 72.5, just as those of
    // the second evaluation add up to 88. Whole and fractional numbers are mixed, so both ways of
    // printing them reach the golden note.
    auto first = evaluation(
        0, 72.5, false,
        {{"vollstaendigkeit", 16}, {"umsetzbarkeit", 14.5}, {"robustheit", 13}, {"tiefe", 15}, {"konsistenz", 14}},
        "Solide Basis, aber Replikation fehlt.", Json::array({"Replikation", "Monitoring"}));
    writer.writeTeacherFeedback(0, first);

    writer.writeAgentTurn(1, 0, "constructor", "Mit Replikation.", "[ELABORATING]");
    writer.writeAgentTurn(1, 0, "devil", "[INNER_LOOP_DONE]", "[INNER_LOOP_DONE]");
    writer.writeDistilledSolution(1, "- Sharding\n- Replikation");
    auto second = evaluation(
        1, 88, true,
        {{"vollstaendigkeit", 18}, {"umsetzbarkeit", 17}, {"robustheit", 17}, {"tiefe", 18}, {"konsistenz", 18}},
        "Implementierungsreif.", Json::array());
    writer.writeTeacherFeedback(1, second);

    std::vector<std::string> texts = {
        "Sharding verteilt die Last nach Nutzer-ID.", "Hotspots einzelner Nutzer bleiben ungelöst.",
        "Konsistentes Hashing begrenzt Umverteilungen.", "Replikation verdoppelt die Schreiblast."};
    ClaimsByCycle claims;
    // Three claims in the first cycle and one in the second make the 4 passed to
    // writeArgumentGraph and repeated in the session's argumentCount.
    claims[0] = {{"constructor", texts[0]}, {"devil", texts[1]}, {"constructor", texts[2]}};
    claims[1] = {{"devil", texts[3]}};
    writer.writeArgumentGraph(claims, 4);

    session::Session session;
    session.problem = problem;
    session.status = "done";
    // Cycles count from zero here but from one in the folder names, so 1 is the second cycle,
    // whose notes lie in cycle_2.
    session.currentCycle = 1;
    session.currentSolution = "- Sharding\n- Replikation";
    auto feedbacks = std::make_shared<session::FeedbackVector>();
    feedbacks->push_back(std::make_shared<session::TeacherFeedback>(first));
    feedbacks->push_back(std::make_shared<session::TeacherFeedback>(second));
    session.teacherFeedbacks = feedbacks;
    session.finalScore = 88;
    session.terminationReason = "teacher_approved";
    session.argumentCount = 4;
    session.sessionPath = writer.sessionPath();
    writer.writeFinalSolution(session);
    // The writer ends here while its notes may still be pending. A caller can use the returned
    // path at once, but has to wait on the queue before reading the folder.
    return writer.sessionPath();
}

TEST(JournalWriter, WritesEveryNoteOfASessionExactly) {
    test::TempHome home;
    test::ScopedTimeZone berlin("Europe/Berlin");
    test::LogCapture log;
    auto queue = std::make_shared<JournalWriteQueue>();
    auto output = home.path() / "vault" / "not yet there";

    auto sessionPath = writeSmallSession(output.string(), queue);
    queue->waitUntilWritten();

    // The name carries the UTC minute, 0805, although it is 09:05 in Berlin. The rest comes from
    // the first 40 characters of the problem, "Wie skaliere ich eine Datenbank für 1 Mi", in lower
    // case and with a dash for each blank and for the "ü".
    EXPECT_EQ(sessionPath, output.string() + "/sessions/2025-03-14_0805_wie-skaliere-ich-eine-datenbank-f-r-1-mi");
    auto written = test::readTree(sessionPath);
    auto golden = test::readTree(KORRIN_JOURNAL_GOLDEN_DIR);
    // The problem note, six notes of the first cycle (four turns, solution, feedback), four of the
    // second, the argument graph and the final solution: 1 + 6 + 4 + 1 + 1 = 13. The check also
    // stops the test if the golden folder is missing, since readTree then returns an empty map.
    ASSERT_EQ(golden.size(), 13u);
    std::set<std::string> writtenNames, goldenNames;
    // Names are compared before contents, so that a missing or surplus note shows up by name and
    // not as a long text difference. In the content loop, operator[] yields an empty text for a
    // missing note instead of throwing.
    for (const auto& [name, text] : written) writtenNames.insert(name);
    for (const auto& [name, text] : golden) goldenNames.insert(name);
    EXPECT_EQ(writtenNames, goldenNames);
    for (const auto& [name, text] : golden) EXPECT_EQ(written[name], text) << name;
    EXPECT_TRUE(log.lines(log::Level::Error).empty());
}

// Every [[link]] of a note, resolved against the note's folder, as a path relative to the session.
std::vector<std::string> linksOf(const std::string& notePath, const std::string& text) {
    std::vector<std::string> targets;
    auto folder = fs::path(notePath).parent_path();
    // Both searches step over the two brackets already matched. An opening without a closing pair
    // ends the scan, and the links found up to there are kept.
    for (auto open = text.find("[["); open != std::string::npos; open = text.find("[[", open + 2)) {
        auto close = text.find("]]", open + 2);
        if (close == std::string::npos) break;
        auto target = text.substr(open + 2, close - open - 2);
        // Links carry no extension, so ".md" is added after the path is resolved. In
        // cycle_1/lehrer_feedback.md, a target "../cycle_2/round_01_konstrukteur" becomes
        // "cycle_2/round_01_konstrukteur.md"; a note at the top has an empty folder, which leaves
        // its target as it is.
        targets.push_back((folder / target).lexically_normal().generic_string() + ".md");
    }
    return targets;
}

TEST(JournalWriter, AFinishedJournalIsAVaultWhoseLinksResolve) {
    test::TempHome home;
    auto queue = std::make_shared<JournalWriteQueue>();
    auto sessionPath = writeSmallSession((home.path() / "vault").string(), queue);
    queue->waitUntilWritten();
    auto notes = test::readTree(sessionPath);

    // Every link of every note resolves, except those after the last round of a cycle, which
    // point to a round that never ran.
    const std::set<std::string> neverWritten = {"cycle_1/round_03_konstrukteur.md", "cycle_2/round_02_konstrukteur.md"};
    std::set<std::string> unresolved;
    for (const auto& [name, text] : notes)
        for (const auto& target : linksOf(name, text))
            if (!notes.count(target)) unresolved.insert(target);
    EXPECT_EQ(unresolved, neverWritten);

    // From the final note a reader reaches every turn of every cycle and the argument graph.
    std::set<std::string> reached = {"finale_loesung.md"};
    std::deque<std::string> pending = {"finale_loesung.md"};
    // A breadth-first walk along the links. A target is queued only when it is new, so notes that
    // link to each other cannot keep the loop running, and only when it exists, because notes.at
    // would throw for a round that never ran.
    while (!pending.empty()) {
        auto current = pending.front();
        pending.pop_front();
        for (const auto& target : linksOf(current, notes.at(current)))
            if (notes.count(target) && reached.insert(target).second) pending.push_back(target);
    }
    // The sets must be equal, so this also demands that the problem note, the distilled solutions
    // and the teacher's notes are not reachable from the final note. What remains is the two notes
    // named here and the six turns.
    std::set<std::string> expected = {"finale_loesung.md", "argument_graph.md"};
    for (const auto& [name, text] : notes)
        if (name.find("/round_") != std::string::npos) expected.insert(name);
    EXPECT_EQ(reached, expected);
    // The distilled solution leads to the teacher's note, and the teacher's note onwards.
    EXPECT_EQ(linksOf("cycle_1/loesung_destilliert.md", notes.at("cycle_1/loesung_destilliert.md")),
              std::vector<std::string>{"cycle_1/lehrer_feedback.md"});
    EXPECT_EQ(linksOf("cycle_1/lehrer_feedback.md", notes.at("cycle_1/lehrer_feedback.md")),
              std::vector<std::string>{"cycle_2/round_01_konstrukteur.md"});
    // The second evaluation is approved and ends the session, so its note leads to the final
    // solution and not to a third cycle.
    EXPECT_EQ(linksOf("cycle_2/lehrer_feedback.md", notes.at("cycle_2/lehrer_feedback.md")),
              std::vector<std::string>{"finale_loesung.md"});
    EXPECT_TRUE(linksOf("00_problem.md", notes.at("00_problem.md")).empty());
}

// The record of the small session at its end, with usage, convergence and a failed single answer.
session::Session endOfSmallSession(const std::string& sessionPath) {
    session::Session session;
    session.problem = "Wie skaliere ich eine Datenbank für 1 Mio. Nutzer?";
    session.status = "done";
    session.currentCycle = 1;
    session.finalScore = 88;
    session.sessionPath = sessionPath;
    // The two agents take different paths through the usage note: the constructor has reported
    // tokens and a cost, the devil only estimated tokens and three requests without a price.
    session.usage = {
        {"constructor", {.requests = 3, .inputTokens = 1200, .outputTokens = 300, .costUsd = 0.0081}},
        {"devil",
         {.requests = 3, .estimatedInputTokens = 900, .estimatedOutputTokens = 80, .unpricedRequests = 3}}};
    session.models = {{"constructor", {"Claude", "claude-sonnet-4-5"}}, {"devil", {"OpenAI", "gpt-4o"}}};
    // Fills in 0.35 for each point, so the calls below differ only in what the convergence note
    // has to tell apart. The NaN stands for a round without an entropy value.
    auto point = [](int cycle, int round, double entropy, bool converged, bool loopEnded, std::int64_t claims) {
        return session::ConvergencePoint{cycle, round, entropy, 0.35, converged, loopEnded, claims};
    };
    session.convergence = std::make_shared<const std::vector<session::ConvergencePoint>>(
        std::vector{point(0, 0, 0.8, false, false, 3), point(0, 1, std::nan(""), false, true, 3),
                    point(1, 0, 0.2, true, true, 4)});
    session::SingleAnswer answer;
    answer.status = "error";
    answer.errorMessage = "Einzelantwort fehlgeschlagen: HTTP 503";
    session.singleAnswer = answer;
    return session;
}

TEST(JournalWriter, TheAddedNotesLandBesideTheFixedOnesWhichKeepTheirBytes) {
    test::TempHome home;
    test::ScopedTimeZone berlin("Europe/Berlin");
    test::LogCapture log;
    auto queue = std::make_shared<JournalWriteQueue>();
    auto sessionPath = writeSmallSession((home.path() / "vault").string(), queue);
    auto session = endOfSmallSession(sessionPath);
    // The continuing writer uses the same queue as the first one, so the single wait below covers
    // the notes of both.
    auto writer = JournalWriter::continueIn(sessionPath, {tickingClock(), queue});
    writer.writeUsage(session);
    writer.writeConvergence(session);
    writer.writeSingleAnswer(session);
    queue->waitUntilWritten();

    auto notes = test::readTree(sessionPath);
    auto golden = test::readTree(KORRIN_JOURNAL_GOLDEN_DIR);
    // The 13 golden notes and the three added ones: continuing a session creates no further file,
    // and the loop below shows that it leaves the earlier notes unchanged.
    ASSERT_EQ(notes.size(), golden.size() + 3);
    for (const auto& [name, text] : golden) EXPECT_EQ(notes[name], text) << name;
    EXPECT_EQ(notes["nutzung.md"], usageNote(session));
    EXPECT_EQ(notes["konvergenz.md"], convergenceNote(session));
    EXPECT_EQ(notes["einzelantwort.md"], singleAnswerNote(session));
    EXPECT_NE(notes["einzelantwort.md"].find("\n\nEinzelantwort fehlgeschlagen: HTTP 503\n\n"), std::string::npos);
    // The row of point(0, 1, NaN, false, true, 3): round 1 is printed as 2, followed by the 3
    // claims, a dash for the NaN, 0.35 with a decimal comma and three places, "Nein" for not
    // converged and "beendet" for the ended loop.
    EXPECT_NE(notes["konvergenz.md"].find("| 2 | 3 | – | 0,350 | Nein | beendet |\n"), std::string::npos);
    // Estimated token counts are marked with "≈", and as none of the devil's three requests has a
    // price, the cost column holds a dash instead of a zero.
    EXPECT_NE(notes["nutzung.md"].find("| Agent B | OpenAI | gpt-4o | 3 | ≈ 900 | ≈ 80 | – |\n"),
              std::string::npos);
    // Each added note leads back to the final note, and no note of the session leads to them.
    for (const char* added : {"nutzung.md", "konvergenz.md", "einzelantwort.md"})
        EXPECT_EQ(linksOf(added, notes.at(added)), std::vector<std::string>{"finale_loesung.md"}) << added;
    // A golden link may lead to another golden note or to a constructor's round that never ran.
    // The added notes are neither, so a link to one of them would fail here.
    for (const auto& [name, text] : golden)
        for (const auto& target : linksOf(name, text))
            EXPECT_TRUE(golden.count(target) || target.ends_with("_konstrukteur.md")) << name << " → " << target;
    EXPECT_TRUE(log.lines(log::Level::Error).empty());
}

TEST(JournalWriter, AnAddedNoteThatCannotBeWrittenIsOneErrorLine) {
    test::TempHome home;
    test::LogCapture log;
    auto queue = std::make_shared<JournalWriteQueue>();
    auto blocked = home.path() / "blocked";
    test::writeFile(blocked, "a file");
    // The session path lies below a regular file, so creating its folder must fail with "Not a
    // directory". continueIn itself still returns a usable writer; the failures appear only in the
    // log.
    auto writer = JournalWriter::continueIn((blocked / "session").string(), {tickingClock(), queue});
    session::Session session;
    writer.writeUsage(session);
    writer.writeConvergence(session);
    writer.writeSingleAnswer(session);
    queue->waitUntilWritten();

    auto errors = log.lines(log::Level::Error);
    // Three calls give three errors, in the order of the calls. Unlike the constructor, continueIn
    // adds no problem note, which would have been a fourth.
    ASSERT_EQ(errors.size(), 3u);
    const char* names[] = {"nutzung.md", "konvergenz.md", "einzelantwort.md"};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(errors[i], "[Journal] Writing " + (blocked / "session").string() + "/" + names[i] +
                                 " failed: Ordner anlegen fehlgeschlagen: Not a directory");
    EXPECT_EQ(test::readFile(blocked), "a file");
}

TEST(JournalWriter, ALongProblemAndTwoSessionsInOneMinute) {
    test::TempHome home;
    test::ScopedTimeZone berlin("Europe/Berlin");
    auto queue = std::make_shared<JournalWriteQueue>();
    auto output = (home.path() / "out").string();
    std::string longProblem = "Ärger? " + std::string(10000, 'w');
    // Unlike the ticking clock, this one stands still, so both sessions fall into one minute and
    // their notes can be compared with notes built for exactly this time.
    auto clock = [] { return kMarch14At0805Utc; };

    JournalWriter first(longProblem, withOutputPath(output), {clock, queue});
    first.writeDistilledSolution(0, "erste");
    // Nothing has waited for the first writer's notes yet, so the second has to see that the name
    // is taken while those may still be pending.
    JournalWriter second(longProblem, withOutputPath(output), {clock, queue});
    second.writeDistilledSolution(0, "zweite");
    queue->waitUntilWritten();

    // The first keeps the name; the second, in the same minute with the same start, takes " (2)".
    const std::string name = output + "/sessions/2025-03-14_0805_rger-" + std::string(33, 'w');
    // Again the first 40 characters of the problem count: 7 for "Ärger? " and 33 times "w". The
    // "Ä" at the start leaves no leading dash, and "?" and the blank together give a single one.
    EXPECT_EQ(first.sessionPath(), name);
    EXPECT_EQ(second.sessionPath(), name + " (2)");
    for (const auto& [writer, solution] : {std::pair{&first, "erste"}, std::pair{&second, "zweite"}}) {
        SCOPED_TRACE(writer->sessionPath());
        auto notes = test::readTree(writer->sessionPath());
        EXPECT_EQ(notes.size(), 2u);
        EXPECT_EQ(notes["cycle_1/loesung_destilliert.md"], distilledSolutionNote(0, solution, kMarch14At0805Utc));
        auto problemNote = notes["00_problem.md"];
        // The heading takes 60 characters of the problem, 7 + 53, counted as characters although
        // "Ä" is two bytes in UTF-8. Only the heading is shortened; the note ends with the whole
        // problem.
        EXPECT_TRUE(problemNote.starts_with(
            test::filled("# Session: {problemStart}", {{"problemStart", "Ärger? " + std::string(53, 'w')}}) + "\n"))
            << problemNote.substr(0, 80);
        EXPECT_TRUE(problemNote.ends_with(longProblem + "\n"));
    }
}

// A session that finds its name taken writes the same notes into its own folder: no note names
// its folder, and every link resolves inside the folder used.
TEST(JournalWriter, TheSecondSessionOfAMinuteIsAWholeVaultOfItsOwn) {
    test::TempHome home;
    test::ScopedTimeZone berlin("Europe/Berlin");
    auto queue = std::make_shared<JournalWriteQueue>();
    auto output = (home.path() / "vault").string();
    auto firstPath = writeSmallSession(output, queue);
    // Each call creates its own ticking clock with the same start, so the second session gets the
    // same times as the first and can match the same golden notes byte for byte.
    auto secondPath = writeSmallSession(output, queue);
    queue->waitUntilWritten();

    EXPECT_EQ(secondPath, firstPath + " (2)");
    auto golden = test::readTree(KORRIN_JOURNAL_GOLDEN_DIR);
    for (const auto& path : {firstPath, secondPath}) {
        SCOPED_TRACE(path);
        auto notes = test::readTree(path);
        EXPECT_EQ(notes, golden);
        std::set<std::string> unresolved;
        for (const auto& [name, text] : notes)
            for (const auto& target : linksOf(name, text))
                if (!notes.count(target)) unresolved.insert(target);
        EXPECT_EQ(unresolved,
                  (std::set<std::string>{"cycle_1/round_03_konstrukteur.md", "cycle_2/round_02_konstrukteur.md"}));
    }
}

// Ten processes start a session with the same problem in the same minute, as ten `korrin ask` or
// windows may: each claims a folder of its own and finds its complete notes there.
TEST(JournalWriter, TenProcessesInOneMinuteTakeTenFolders) {
    test::TempHome home;
    test::ScopedTimeZone berlin("Europe/Berlin");
    const auto output = home.path() / "vault";
    const std::string problem = "Wie skaliere ich eine Datenbank für 1 Mio. Nutzer?";
    const std::string at = std::to_string(kMarch14At0805Utc);
    constexpr int kProcesses = 10;

    // The processes wait until their standard input ends, so they claim at the same moment.
    int start[2];
    // The children see the end of their input only when the last copy of the write end is closed.
    // O_CLOEXEC keeps that end out of them; otherwise they would hold it open for each other and
    // wait forever. The copy that dup2 places on descriptor 0 does not inherit the flag and
    // survives the exec.
    ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
    std::vector<pid_t> running;
    for (int i = 0; i < kProcesses; ++i) {
        // timeout ends a child that hangs after 60 seconds, so the waitpid below returns; its exit
        // status is then not zero and fails the check.
        std::vector<std::string> arguments = {"timeout", "60", KORRIN_JOURNAL_SESSION_PROCESS, output.string(),
                                              problem, "Prozess " + std::to_string(i), at};
        std::vector<char*> argv;
        // The pointers refer to the strings in arguments, which must therefore stay unchanged and
        // alive until posix_spawnp has returned. The list has to end with a null pointer.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, start[0], 0);
        const auto out = (home.path() / ("process" + std::to_string(i) + ".out")).string();
        // Standard output goes to a file per process, so the printed folder can later be matched
        // with the marker that process was given.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        running.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    // The test has just closed its write end, which releases the children together. All of them
    // must have ended before their output files and folders are read.
    for (auto pid : running) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    const std::string name = output.string() + "/sessions/2025-03-14_0805_wie-skaliere-ich-eine-datenbank-f-r-1-mi";
    std::set<std::string> expectedFolders = {name};
    // The first folder has no number and the others run from " (2)" to " (10)", which makes ten
    // names without a gap.
    for (int n = 2; n <= kProcesses; ++n) expectedFolders.insert(name + " (" + std::to_string(n) + ")");
    std::set<std::string> usedFolders;
    for (int i = 0; i < kProcesses; ++i) {
        const std::string marker = "Prozess " + std::to_string(i);
        SCOPED_TRACE(marker);
        auto printed = test::readFile(home.path() / ("process" + std::to_string(i) + ".out"));
        ASSERT_TRUE(printed.ends_with("\n")) << printed;
        const std::string folder = printed.substr(0, printed.size() - 1);
        usedFolders.insert(folder);
        // Exactly this process's notes, none of another's.
        const std::map<std::string, std::string> expected = {
            {"00_problem.md", problemNote(problem, kMarch14At0805Utc)},
            {"cycle_1/round_01_konstrukteur.md",
             turnNote(0, 0, "constructor", marker + " A", "[ELABORATING]", kMarch14At0805Utc)},
            {"cycle_1/round_01_devil.md", turnNote(0, 0, "devil", marker + " B", "[CHALLENGING]", kMarch14At0805Utc)},
            {"cycle_1/loesung_destilliert.md", distilledSolutionNote(0, marker, kMarch14At0805Utc)},
        };
        EXPECT_EQ(test::readTree(folder), expected);
    }
    // Which process gets which number is open, so sets are compared. Two processes in one folder
    // would leave this set a name short.
    EXPECT_EQ(usedFolders, expectedFolders);
    std::set<std::string> onDisk;
    for (const auto& item : fs::directory_iterator(output / "sessions")) onDisk.insert(item.path().string());
    // The folder listing must hold these ten and nothing else, so a process that found a name
    // taken may not leave an extra folder behind.
    EXPECT_EQ(onDisk, expectedFolders);
}

TEST(JournalWriter, AContinuedSessionSweepsWhatAKilledNoteWriteLeft) {
    test::TempHome home;
    test::LogCapture log;
    auto queue = std::make_shared<JournalWriteQueue>();
    auto sessionPath = writeSmallSession((home.path() / "vault").string(), queue);
    queue->waitUntilWritten();
    // A run killed in the middle of two note writes left their temporary files.
    const auto past = fs::file_time_type::clock::now() - kLeftTemporaryFileAge - std::chrono::seconds(1);
    // One file lies in the session folder and one in a cycle's folder, so the sweep has to look
    // into subfolders too. Both are dated one second beyond kLeftTemporaryFileAge.
    const std::vector<fs::path> left = {fs::path(sessionPath) / ".nutzung.md.9f8e7d6c.tmp",
                                        fs::path(sessionPath) / "cycle_2" / ".round_02_konstrukteur.md.00ff00ff.tmp"};
    for (const auto& path : left) {
        test::writeFile(path, "half a note");
        // The time is set after the content, because writing stamps the file with the current
        // time.
        fs::last_write_time(path, past);
    }
    // This snapshot still holds the two temporary files, as readTree takes every regular file; the
    // loop below removes them from it before the comparison.
    auto before = test::readTree(sessionPath);

    auto writer = JournalWriter::continueIn(sessionPath, {tickingClock(), queue});
    // This is the round that the last link of cycle 2 pointed to in vain, so the note is new and
    // replaces none.
    writer.writeAgentTurn(1, 1, "constructor", "Weiter.", "[ELABORATING]");
    queue->waitUntilWritten();

    auto after = test::readTree(sessionPath);
    for (const auto& path : left) {
        EXPECT_FALSE(fs::exists(path)) << path;
        before.erase(path.lexically_relative(sessionPath).generic_string());
    }
    // Erasing does two things: the count of 1 proves that the new note was written, and without it
    // the rest must equal the earlier state.
    EXPECT_EQ(after.erase("cycle_2/round_02_konstrukteur.md"), 1u);
    EXPECT_EQ(after, before); // the notes of the earlier run stay as they were
    EXPECT_TRUE(log.contains("[Journal] removed 2 temporary files in " + sessionPath, log::Level::Warning));
    EXPECT_TRUE(log.lines(log::Level::Error).empty());
}

TEST(JournalWriter, EveryFailedNoteIsOneErrorLineAndTheLaterNotesAreStillAttempted) {
    test::TempHome home;
    test::LogCapture log;
    auto queue = std::make_shared<JournalWriteQueue>();
    // A file stands where the output folder should be.
    auto blocked = home.path() / "blocked";
    test::writeFile(blocked, "a file");

    // Even with the output folder blocked, the writer names a session path, and the error lines
    // repeat it.
    auto sessionPath = writeSmallSession(blocked.string(), queue);
    queue->waitUntilWritten();

    auto errors = log.lines(log::Level::Error);
    // One error for each of the session's 13 notes. The first and the last line show that the
    // notes were tried in the order of the calls.
    ASSERT_EQ(errors.size(), 13u);
    EXPECT_EQ(errors.front(), "[Journal] Writing " + sessionPath +
                                  "/00_problem.md failed: " + "Ordner anlegen fehlgeschlagen: " + "Not a directory");
    EXPECT_EQ(errors.back(), "[Journal] Writing " + sessionPath +
                                 "/finale_loesung.md failed: " + "Ordner anlegen fehlgeschlagen: " + "Not a directory");
    EXPECT_EQ(test::readFile(blocked), "a file");
}

TEST(JournalWriter, AFolderThatAppearsMidwayTakesTheLaterNotes) {
    test::TempHome home;
    test::LogCapture log;
    auto queue = std::make_shared<JournalWriteQueue>();
    auto output = home.path() / "vault";
    JournalWriter writer("Frage", withOutputPath(output.string()), {tickingClock(), queue});
    // Once the problem note is written, the session folder exists and no write is pending, so the
    // file placed next cannot collide with one.
    queue->waitUntilWritten();
    // Someone puts a file where the first cycle's folder belongs; only that cycle's notes fail.
    test::writeFile(fs::path(writer.sessionPath()) / "cycle_1", "in the way");
    writer.writeDistilledSolution(0, "a");
    writer.writeDistilledSolution(1, "b");
    queue->waitUntilWritten();

    auto errors = log.lines(log::Level::Error);
    // Only the first cycle's note fails. The second needs a different folder, which is still
    // created after the failure.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(
        errors[0].find("/cycle_1/loesung_destilliert.md failed: " + std::string("Ordner anlegen fehlgeschlagen: ")),
        std::string::npos)
        << errors[0];
    EXPECT_TRUE(fs::exists(fs::path(writer.sessionPath()) / "cycle_2" / "loesung_destilliert.md"));
}

// A small file system of its own, mounted for the test; none where mounting is not permitted.
class ScopedTmpfs {
public:
    // The mount point must exist before mounting. Mounting usually needs special rights, so a
    // refusal is only recorded, and the tests ask mounted() and skip themselves.
    ScopedTmpfs(const fs::path& where, const char* options, unsigned long flags) : m_where(where) {
        fs::create_directories(where);
        m_mounted = ::mount("tmpfs", where.c_str(), "tmpfs", flags, options) == 0;
    }
    ~ScopedTmpfs() {
        // Without a successful mount there is nothing to undo, so the destructor leaves the plain
        // folder alone.
        if (m_mounted) ::umount(m_where.c_str());
    }
    bool mounted() const { return m_mounted; }

private:
    fs::path m_where;
    bool m_mounted = false;
};

TEST(JournalWriter, AFullDiskFailsOneNoteAndTheNextStillLands) {
    test::TempHome home;
    test::LogCapture log;
    // Declared after home and before the queue: destruction runs in reverse, so the queue goes
    // first, then the file system is unmounted, and only then does the temporary home end.
    ScopedTmpfs disk(home.path() / "small", "size=64k", 0);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system is not permitted here";
    auto queue = std::make_shared<JournalWriteQueue>();
    JournalWriter writer("Frage", withOutputPath((home.path() / "small").string()), {tickingClock(), queue});
    // 200 * 1024 = 204800 bytes cannot fit into the 65536 of this file system, while the problem
    // note and the short turn can, provided the failed write gives its space back.
    writer.writeAgentTurn(0, 0, "constructor", std::string(200 * 1024, 'x'), "[ELABORATING]");
    writer.writeAgentTurn(0, 0, "devil", "kurz", "[CHALLENGING]");
    queue->waitUntilWritten();

    auto errors = log.lines(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    // The message names the writing of the file and not the creation of the folder, as cycle_1
    // could still be created on the full disk.
    EXPECT_EQ(errors[0], "[Journal] Writing " + writer.sessionPath() + "/cycle_1/round_01_konstrukteur.md failed: " +
                             "Datei schreiben fehlgeschlagen: " + "No space left on device");
    auto notes = test::readTree(writer.sessionPath());
    EXPECT_EQ(notes.size(), 2u); // the problem note and the short turn; no half-written note is left
    EXPECT_TRUE(notes.count("cycle_1/round_01_devil.md"));
}

TEST(JournalWriter, AReadOnlyFolderFailsEveryNote) {
    test::TempHome home;
    test::LogCapture log;
    // The mount point exists but nothing can be created in it, so each note already fails at its
    // folder.
    ScopedTmpfs disk(home.path() / "readonly", "size=64k", MS_RDONLY);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system is not permitted here";
    auto queue = std::make_shared<JournalWriteQueue>();
    JournalWriter writer("Frage", withOutputPath((home.path() / "readonly").string()), {tickingClock(), queue});
    writer.writeDistilledSolution(0, "a");
    queue->waitUntilWritten();
    auto errors = log.lines(log::Level::Error);
    // One error for the problem note queued by the constructor and one for the distilled solution.
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& line : errors)
        EXPECT_TRUE(line.ends_with(std::string("Ordner anlegen fehlgeschlagen: ") + "Read-only file system")) << line;
}

TEST(JournalWriter, AnUnknownAgentWritesNoNote) {
    test::TempHome home;
    test::LogCapture log;
    auto queue = std::make_shared<JournalWriteQueue>();
    JournalWriter writer("Frage", withOutputPath((home.path() / "v").string()), {tickingClock(), queue});
    writer.writeAgentTurn(0, 0, "teacher", "x", "[ELABORATING]");
    queue->waitUntilWritten();
    // Only the problem note exists. The turn of an unknown agent is reported in the log and does
    // not throw.
    EXPECT_EQ(test::readTree(writer.sessionPath()).size(), 1u);
    EXPECT_TRUE(log.contains("[Journal] No turn note for unknown agent \"teacher\"", log::Level::Error));
}

TEST(JournalWriteQueue, WritesInTheOrderStartedAndCanBeAwaitedOnTheEngine) {
    test::TempHome home;
    auto queue = std::make_shared<JournalWriteQueue>();
    auto file = home.path() / "n" / "note.md";
    EngineLoop engine;
    engine.call([&] {
        // Started on the engine thread and not awaited, like the session run does.
        for (int i = 0; i < 30; ++i) queue->write(file.string(), "version " + std::to_string(i));
        return 0;
    });
    std::promise<void> written;
    // The queue and the promise are passed as parameters, not captured: a coroutine keeps its
    // parameters in its frame, whereas the lambda object is gone after this statement. The promise
    // is taken by reference and stays valid because the test waits on its future below.
    spawnLogged(
        engine.executor(),
        [](std::shared_ptr<JournalWriteQueue> q, std::promise<void>& done) -> asio::awaitable<void> {
            co_await q->whenWritten();
            done.set_value();
        }(queue, written),
        "Test");
    written.get_future().wait();
    EXPECT_EQ(test::readFile(file), "version 29");
}

TEST(JournalWriteQueue, TheSharedQueueIsOneQueue) {
    EXPECT_EQ(JournalWriteQueue::shared(), JournalWriteQueue::shared());
}

} // namespace
} // namespace korrin::journal
