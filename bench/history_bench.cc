// The session history's two costs that users feel: what recording a step costs the engine thread
// (the write itself runs on the recorder's worker), and listing a long history, beside the
// `sqlite3` shell reading the same columns of the same file in the same run.
//
// The sessions are of the size of a long deliberation: 300 turns, about 200,000 characters, and a
// checkpoint with 1,200 claims of 384-component vectors.
#include "history/session_history.h"
#include "history/session_recorder.h"

#include "core/json.h"
#include "core/text.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using korrin::engine::RunCheckpoint;
using korrin::history::SessionHistory;
using korrin::history::SessionRecorder;
using korrin::session::Session;

constexpr int kMessages = 300;
constexpr std::size_t kCharacters = 200000;
constexpr int kClaims = 1200;
constexpr int kStoredSessions = 1000;

// A folder of its own, removed at the end.
struct BenchFolder {
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "korrin-history-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~BenchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

Session longSession(std::string id, int messages = kMessages) {
    Session session;
    session.id = std::move(id);
    session.problem = "Wie bringen wir eine Datenbank mit einer Million Nutzern durch den Jahresabschluss?";
    session.status = "done";
    session.terminationReason = "score_threshold";
    session.finalScore = 84;
    const std::string words = "Sharding nach Kundennummer entlastet die Primärdatenbank, aber Transaktionen über Shards ";
    korrin::session::MessageVector list;
    for (int i = 0; i < messages; ++i) {
        korrin::session::AgentMessage message;
        message.id = "m" + std::to_string(i);
        message.agent = i % 2 == 0 ? "constructor" : "devil";
        while (message.text.size() < kCharacters / kMessages) message.text = message.text.appended(words);
        message.text = message.text.appended("\nSIGNAL: [CHALLENGING]");
        message.cycle = i / 60;
        message.round = (i / 2) % 30;
        message.timestamp = 1700000000000 + i;
        list.push_back(std::make_shared<const korrin::session::AgentMessage>(std::move(message)));
    }
    session.messages = std::make_shared<const korrin::session::MessageVector>(std::move(list));
    korrin::session::FeedbackVector feedbacks;
    for (int cycle = 0; cycle < 5; ++cycle) {
        korrin::session::TeacherFeedback feedback;
        feedback.score = 70 + cycle;
        feedback.feedbackText = korrin::Json("Die Risiken der Migration fehlen noch.");
        feedback.cycle = cycle;
        feedbacks.push_back(std::make_shared<const korrin::session::TeacherFeedback>(std::move(feedback)));
    }
    session.teacherFeedbacks = std::make_shared<const korrin::session::FeedbackVector>(std::move(feedbacks));
    return session;
}

RunCheckpoint longCheckpoint(int claims = kClaims) {
    RunCheckpoint checkpoint;
    checkpoint.next = RunCheckpoint::Step::devilTurn;
    checkpoint.cycle = 4;
    checkpoint.round = 7;
    checkpoint.roundLimit = 10;
    checkpoint.cycleSolution = std::string(6000, 's');
    checkpoint.feedbackText = std::string(1500, 'f');
    checkpoint.roundSummary = std::string(3000, 'r');
    checkpoint.constructorReply = std::string(700, 'a');
    checkpoint.devilReply = std::string(700, 'b');
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    for (int i = 0; i < claims; ++i) {
        korrin::engine::Claim claim;
        claim.id = "c" + std::to_string(i);
        claim.text = "Sharding erschwert Transaktionen über mehrere Kunden hinweg.";
        claim.agent = i % 2 == 0 ? "constructor" : "devil";
        claim.sourceTurn = std::string(500, 't');
        claim.embedding.resize(384);
        for (double& value : claim.embedding) value = normal(random);
        checkpoint.claims.push_back(std::make_shared<const korrin::engine::Claim>(std::move(claim)));
    }
    checkpoint.messageCount = kMessages;
    checkpoint.settings = korrin::Json{{"activeProvider", "claude"}, {"maxIterations", 5}, {"scoreThreshold", 85}};
    checkpoint.profiles = korrin::Json{{"constructor", nullptr}, {"devil", nullptr}};
    return checkpoint;
}

// The engine thread's side of recording one step: the recorder keeps the pointer and a copy of
// the checkpoint and returns. Its worker writes the step before the next one is timed, as turns
// are seconds apart, so the queue is empty as it is in a session.
void recordOnTheEngineThread(benchmark::State& state) {
    BenchFolder folder;
    auto session = std::make_shared<const Session>(longSession("1700000000000"));
    const RunCheckpoint checkpoint = longCheckpoint();
    SessionRecorder recorder(folder.path / "storage.sqlite3");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        recorder.record(session, checkpoint);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        recorder.flush();
    }
}
BENCHMARK(recordOnTheEngineThread)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

// For comparison: the worker's side of the same step (both JSON texts and the row, synchronous=FULL).
void writeOnTheWorker(benchmark::State& state) {
    BenchFolder folder;
    auto history = SessionHistory::open(folder.path / "storage.sqlite3");
    const Session session = longSession("1700000000000");
    const RunCheckpoint checkpoint = longCheckpoint();
    for (auto _ : state) history->save({session, checkpoint});
}
BENCHMARK(writeOnTheWorker)->Iterations(20)->Unit(benchmark::kMillisecond);

// Of that, the JSON texts alone (the rest is SQLite: the row, its checks and the flush to disk).
void serialiseOnTheWorker(benchmark::State& state) {
    const Session session = longSession("1700000000000");
    const RunCheckpoint checkpoint = longCheckpoint();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = korrin::toJsonLine(session.toJson()).size() + korrin::toJsonLine(korrin::engine::checkpointToJson(checkpoint)).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(serialiseOnTheWorker)->Iterations(20)->Unit(benchmark::kMillisecond);

// 1,000 stored sessions of 300 turns each, one in ten failed with a checkpoint to continue from.
class StoredHistory : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State&) override {
        if (history) return;
        folder = std::make_unique<BenchFolder>();
        history = SessionHistory::open(folder->path / "storage.sqlite3");
        const RunCheckpoint small = longCheckpoint(20);
        for (int i = 0; i < kStoredSessions; ++i) {
            Session session = longSession(std::to_string(1700000000000 + i * 60000));
            if (i % 10 == 0) {
                session.status = "error";
                session.errorMessage = "HTTP 529: Overloaded";
                session.finalScore = std::nan("");
            }
            history->save({session, small});
        }
    }

    static std::unique_ptr<BenchFolder> folder;
    static std::shared_ptr<SessionHistory> history;
};
std::unique_ptr<BenchFolder> StoredHistory::folder;
std::shared_ptr<SessionHistory> StoredHistory::history;

BENCHMARK_DEFINE_F(StoredHistory, list)(benchmark::State& state) {
    std::size_t rows = 0;
    for (auto _ : state) rows = history->list().size();
    if (rows != kStoredSessions) state.SkipWithError("not every session listed");
}
BENCHMARK_REGISTER_F(StoredHistory, list)->Unit(benchmark::kMillisecond);

// What a new process pays before its first list: opening (with the storage's check of the file)
// while another connection has it open, as beside a running window.
BENCHMARK_DEFINE_F(StoredHistory, openAndList)(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(SessionHistory::open(history->file())->list().size());
}
BENCHMARK_REGISTER_F(StoredHistory, openAndList)->Iterations(5)->Unit(benchmark::kMillisecond);

// The same when the last process closed the file and nobody has it open.
BENCHMARK_DEFINE_F(StoredHistory, openAndListAfterAClose)(benchmark::State& state) {
    const auto file = history->file();
    history.reset();
    std::size_t rows = 0;
    for (auto _ : state) rows = SessionHistory::open(file)->list().size();
    history = SessionHistory::open(file);
    if (rows != kStoredSessions) state.SkipWithError("not every session listed");
}
BENCHMARK_REGISTER_F(StoredHistory, openAndListAfterAClose)->Iterations(5)->Unit(benchmark::kMillisecond);

// The `sqlite3` shell reading the same columns of the same rows in the same order.
BENCHMARK_DEFINE_F(StoredHistory, sqlite3Shell)(benchmark::State& state) {
    const std::string command =
        "sqlite3 -readonly '" + history->file().string() +
        "' 'SELECT id, schema, started_at, updated_at, problem, status, termination_reason, final_score, "
        "error_message, readable, next_step FROM session_history ORDER BY started_at DESC, id DESC;' >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed (is the sqlite3 package installed?)");
}
BENCHMARK_REGISTER_F(StoredHistory, sqlite3Shell)->Unit(benchmark::kMillisecond);

// Prints the results as they come and keeps each one's time in microseconds, by the name's end.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    GoalReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const double toMicroseconds = 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            std::string name = run.run_name.function_name;
            if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
            m_microseconds[name] = run.GetAdjustedRealTime() * toMicroseconds;
        }
    }

    std::optional<double> time(const std::string& name) const {
        const auto found = m_microseconds.find(name);
        return found == m_microseconds.end() ? std::nullopt : std::optional<double>(found->second);
    }

private:
    std::map<std::string, double> m_microseconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n");
    bool met = true;
    // The engine thread's part of storing a checkpoint: at most 5 ms.
    if (const auto record = reporter.time("recordOnTheEngineThread")) {
        std::printf("record on the engine thread: %.0f us (limit 5000 us)\n", *record);
        met = *record <= 5000 && met;
    }
    // Listing 1,000 sessions: at most twice what the sqlite3 shell takes for the same columns.
    const auto list = reporter.time("list");
    const auto shell = reporter.time("sqlite3Shell");
    if (list && shell) {
        std::printf("list of %d sessions: %.0f us, sqlite3 shell %.0f us: ratio %.2f (limit 2.0)\n", kStoredSessions,
                    *list, *shell, *list / *shell);
        met = *list <= 2 * *shell && met;
    }
    // Opening the storage with 1,000 stored sessions and listing them: at most 50 ms.
    for (const char* name : {"openAndList", "openAndListAfterAClose"}) {
        if (const auto open = reporter.time(name)) {
            std::printf("%s of %d sessions: %.0f us (limit 50000 us)\n", name, kStoredSessions, *open);
            met = *open <= 50000 && met;
        }
    }
    return met ? 0 : 1;
}
