// The team store's costs that users feel, against a PostgreSQL server this benchmark starts itself
// (PgTestServer), each beside its measure in the same run:
//   firstSync:      a fresh mirror's sync of 100,000 claims of 384 components (2,500 sessions of
//                   40), beside psql copying the same table out (psqlCopy); its peak memory
//                   beside the bytes of the vectors it holds.
//   roundTrip:      a session saved into one data folder's knowledge base until a search in
//                   another data folder finds it, through two TeamServices (upload, NOTIFY, sync);
//                   the median of 20.
//   search:         searchClaims over 1,000,000 claims, all of them local (searchLocal) and with
//                   the mirror's 100,000 among them (searchWithTeam); time per claim.
#include "random_vectors.h"
#include "core/engine_loop.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/knowledge_search.h"
#include "support/pg_test_server.h"
#include "team/pg_connection.h"
#include "team/team_address.h"
#include "team/team_mirror.h"
#include "team/team_schema.h"
#include "team/team_service.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

namespace {

using korrin::bench::Random;
using korrin::bench::unitVector;

namespace fs = std::filesystem;
using korrin::test::PgTestServer;
using namespace korrin::knowledge;
using namespace korrin::team;

using korrin::bench::kDimension;
constexpr int kSessions = 2500, kClaimsPerSession = 40;
constexpr std::size_t kSearchClaims = 1000000;
constexpr int kRoundTrips = 20;

const PgTestServer::Member kOwner{"olga", "olga-pw"};
const PgTestServer::Member kMax{"max", "max-pw"};
const PgTestServer::Member kErika{"erika", "erika-pw"};

std::unique_ptr<PgConnection> login(const PgTestServer& server, const PgTestServer::Member& member,
                                    const std::string& db, std::chrono::milliseconds statementTimeout = std::chrono::minutes(10)) {
    return PgConnection::open(readTeamAddress(server.url(member.name, db)), member.password,
                              {std::chrono::seconds(10), statementTimeout});
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The server with two teams' databases: "team" for the 100,000 claims, "roundtrip" for the round
// trips.
PgTestServer& server() {
    static const std::unique_ptr<PgTestServer> instance = [] {
        auto started = PgTestServer::start();
        started->createTeam("team", kOwner, {kMax, kErika});
        started->createTeam("roundtrip", {"otto", "otto-pw"}, {});
        initSchema(*login(*started, kOwner, "team"));
        initSchema(*login(*started, {"otto", "otto-pw"}, "roundtrip"));
        return started;
    }();
    return *instance;
}

// The 100,000 claims in "team", written once by SQL on the server, which takes seconds where
// uploads of that many would take minutes.
PgTestServer& serverWithClaims() {
    static const bool written = [] {
        const auto start = std::chrono::steady_clock::now();
        server().admin("INSERT INTO korrin_sessions (id, problem, started_at, final_score, termination_reason, "
                       "claim_count, profile_a, profile_b, author, display_name, embedder, dimension) "
                       "SELECT 'session-' || s, 'Wie skaliert eine Datenbank für eine Million Nutzer? (Sitzung ' || s || ')', "
                       "1700000000000 + s * 60000, 80, 'score_threshold', " + std::to_string(kClaimsPerSession) +
                           ", 'analytiker', 'stratege', 'olga', 'Olga', 'sentence-encoder', 384 "
                           "FROM generate_series(0, " + std::to_string(kSessions - 1) + ") AS s",
                       "team");
        // The vector's subquery names the row, so that every claim gets vectors of its own.
        server().admin("INSERT INTO korrin_claims (session_id, position, id, text, agent, created_at, teacher_score, "
                       "validated, embedding) "
                       "SELECT 'session-' || s, p, 'claim-' || s || '-' || p, "
                       "'Die Datenbank muss horizontal skalieren, damit Lastspitzen abgefangen werden (Aussage ' || p || ').', "
                       "CASE WHEN p % 2 = 0 THEN 'constructor' ELSE 'devil' END, 1700000000000 + s * 1000 + p, 80, true, "
                       "ARRAY(SELECT random() * 2 - 1 + 0 * s * p FROM generate_series(1, 384)) "
                       "FROM generate_series(0, " + std::to_string(kSessions - 1) + ") AS s, generate_series(0, " +
                           std::to_string(kClaimsPerSession - 1) + ") AS p",
                       "team");
        server().admin("VACUUM ANALYZE korrin_claims", "team");
        std::fprintf(stderr, "team_bench: %d claims written into the server in %.1f s\n", kSessions * kClaimsPerSession,
                     secondsSince(start));
        return true;
    }();
    (void)written;
    return server();
}

std::int64_t statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
    return 0;
}

// Peak memory of one run above what the process held before it.
struct PeakMemory {
    std::int64_t baseline;
    PeakMemory() {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5"; // resets the high-water mark
        baseline = statusKilobytes("VmRSS:");
    }
    double megabytes() const { return static_cast<double>(statusKilobytes("VmHWM:") - baseline) / 1024.0; }
};

// ---- first sync ----

// The mirror of the last first sync, whose blocks the search below mixes in.
std::shared_ptr<const MirrorSnapshot> g_mirror;

// The same rows as text, as the server's own client copies them out.
void psqlCopy(benchmark::State& state) {
    const std::string command = "PGPASSWORD='" + kMax.password + "' " + PgTestServer::psql() + " -X -q '" +
                                serverWithClaims().url(kMax.name, "team") +
                                "' -c 'COPY (SELECT * FROM korrin_claims) TO STDOUT' > /dev/null";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("psql failed");
        state.SetIterationTime(secondsSince(start));
    }
}
BENCHMARK(psqlCopy)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void firstSync(benchmark::State& state) {
    auto connection = login(serverWithClaims(), kMax, "team");
    for (auto _ : state) {
        TeamMirror mirror;
        PeakMemory peak;
        const auto start = std::chrono::steady_clock::now();
        mirror.sync(*connection);
        state.SetIterationTime(secondsSince(start));
        const auto snapshot = mirror.snapshot();
        state.counters["peakMB"] = peak.megabytes();
        state.counters["vectorMB"] = static_cast<double>(snapshot->vectorBytes) / (1024.0 * 1024.0);
        state.counters["claims"] = static_cast<double>(snapshot->claimCount);
        if (snapshot->claimCount != kSessions * kClaimsPerSession) state.SkipWithError("the mirror misses claims");
        g_mirror = snapshot;
    }
}
BENCHMARK(firstSync)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- round trip ----

// A vector at roughly the given cosine to `base`.
std::vector<double> near(const std::vector<double>& base, double cosine, Random& random) {
    std::vector<double> noise = unitVector(random), v(kDimension);
    for (std::size_t i = 0; i < kDimension; ++i) v[i] = cosine * base[i] + std::sqrt(1 - cosine * cosine) * noise[i];
    return v;
}

// Runs the coroutine on the engine thread and waits for its result.
template <typename T>
T onEngine(korrin::EngineLoop& loop, std::function<asio::awaitable<T>()> make) {
    std::promise<T> promise;
    auto result = promise.get_future();
    loop.post([&] {
        asio::co_spawn(loop.executor(), make(), [&](std::exception_ptr failure, T value) {
            if (failure) promise.set_exception(failure);
            else promise.set_value(std::move(value));
        });
    });
    return result.get();
}

// One data folder with its knowledge base and its team service, as a window or `korrin serve` has.
struct DataFolder {
    fs::path folder;
    std::shared_ptr<KnowledgeBase> knowledgeBase;
    std::unique_ptr<TeamService> service;
};

DataFolder openDataFolder(korrin::EngineLoop& loop, const PgTestServer::Member& login) {
    char pattern[] = "/tmp/korrin-team-bench-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    DataFolder data{pattern, std::make_shared<KnowledgeBase>(fs::path(pattern)), nullptr};
    onEngine<bool>(loop, [&]() -> asio::awaitable<bool> {
        co_await data.knowledgeBase->init();
        co_return true;
    });
    const TeamSettings settings{server().url(login.name, "roundtrip"), login.name, true, true, login.password};
    data.service = std::make_unique<TeamService>(
        loop.executor(), TeamService::Parts{data.knowledgeBase, {}, data.folder / "storage.sqlite3",
                                            [settings] { return settings; }, "sentence-encoder"});
    loop.call([&] { data.service->start(); });
    return data;
}

void closeDataFolder(korrin::EngineLoop& loop, DataFolder& data) {
    loop.call([&] {
        data.service.reset();
        data.knowledgeBase.reset();
    });
    std::error_code ignored;
    fs::remove_all(data.folder, ignored);
}

// A finished session whose claims lie near `topic`, which no other session's do.
SessionToSave sessionNear(const std::string& id, const std::vector<double>& topic, Random& random) {
    SessionToSave session;
    session.sessionId = id;
    session.problem = "Wie teilen wir, was eine Sitzung herausfand? (" + id + ")";
    session.finalScore = 80;
    session.terminationReason = "score_threshold";
    session.profileA = "analytiker";
    session.profileB = "stratege";
    for (int i = 0; i < kClaimsPerSession; ++i)
        session.claims.push_back({"claim-" + std::to_string(i), "Aussage " + std::to_string(i) + " der Sitzung " + id,
                                  i % 2 == 0 ? "constructor" : "devil", near(topic, 0.9, random),
                                  1700000000000 + i});
    return session;
}

// Seconds from saving the session in one folder until a search in the other finds it; none when
// it is not found within a minute.
std::optional<double> oneRoundTrip(korrin::EngineLoop& loop, DataFolder& from, DataFolder& to, const std::string& id,
                                   Random& random) {
    const auto topic = unitVector(random);
    auto session = sessionNear(id, topic, random);
    const auto start = std::chrono::steady_clock::now();
    onEngine<bool>(loop, [&]() -> asio::awaitable<bool> {
        co_await from.knowledgeBase->saveSession(std::move(session));
        co_return true;
    });
    while (secondsSince(start) < 60) {
        const auto hits = onEngine<std::vector<KnowledgeHit>>(loop, [&] { return to.knowledgeBase->search(topic, 8, 0.62); });
        if (std::any_of(hits.begin(), hits.end(), [&](const KnowledgeHit& hit) { return hit.claim.sessionId == id; }))
            return secondsSince(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

void roundTrip(benchmark::State& state) {
    korrin::EngineLoop loop;
    DataFolder sender = openDataFolder(loop, kMax);
    DataFolder receiver = openDataFolder(loop, kErika);
    Random random(28);
    // Once unmeasured: both services connected and listening.
    const auto first = oneRoundTrip(loop, sender, receiver, "1700000000000", random);
    std::vector<double> seconds;
    for (auto _ : state) {
        for (int i = 1; i <= kRoundTrips && first; ++i) {
            const auto trip = oneRoundTrip(loop, sender, receiver, std::to_string(1700000000000 + i), random);
            if (!trip) break;
            seconds.push_back(*trip);
        }
        if (seconds.size() != kRoundTrips) {
            state.SkipWithError("a shared session was not found within a minute");
            break;
        }
        std::sort(seconds.begin(), seconds.end());
        const double median = (seconds[kRoundTrips / 2 - 1] + seconds[kRoundTrips / 2]) / 2;
        state.SetIterationTime(median);
        state.counters["firstMs"] = *first * 1e3;
        state.counters["minMs"] = seconds.front() * 1e3;
        state.counters["maxMs"] = seconds.back() * 1e3;
    }
    closeDataFolder(loop, sender);
    closeDataFolder(loop, receiver);
}
BENCHMARK(roundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- search ----

struct LocalClaims {
    std::vector<std::shared_ptr<const ClaimBlock>> blocks; // of 100 claims each, as claim files hold
    std::vector<double> query;
};

// 1,000,000 claims of unit vectors, one in 5,000 near the query, as earlier sessions on the same
// problem are.
const LocalClaims& localClaims() {
    static const LocalClaims claims = [] {
        LocalClaims made;
        Random random(kSearchClaims);
        made.query = unitVector(random);
        const std::size_t perSession = 100;
        for (std::size_t s = 0; s * perSession < kSearchClaims; ++s) {
            std::vector<KnowledgeClaim> session;
            for (std::size_t i = 0; i < perSession; ++i) {
                const std::size_t n = s * perSession + i;
                KnowledgeClaim claim;
                claim.id = "claim-" + std::to_string(n);
                claim.text = "Die Datenbank muss horizontal skalieren (Aussage " + std::to_string(i) + ").";
                claim.agent = i % 2 == 0 ? "constructor" : "devil";
                claim.sessionId = "local-" + std::to_string(s);
                claim.sessionProblem = "Wie skaliert eine Datenbank? (Sitzung " + std::to_string(s) + ")";
                claim.embedding = n % 5000 == 17 ? near(made.query, 0.8, random) : unitVector(random);
                claim.teacherScore = static_cast<double>(s % 100);
                claim.validated = claim.teacherScore >= kValidationScore;
                session.push_back(std::move(claim));
            }
            made.blocks.push_back(ClaimBlock::fromClaims(session));
        }
        return made;
    }();
    return claims;
}

std::shared_ptr<const MirrorSnapshot> teamMirror() {
    if (!g_mirror) {
        TeamMirror mirror;
        mirror.sync(*login(serverWithClaims(), kMax, "team"));
        g_mirror = mirror.snapshot();
    }
    return g_mirror;
}

void searchOver(benchmark::State& state, const std::vector<std::shared_ptr<const ClaimBlock>>& blocks) {
    std::size_t claims = 0;
    for (const auto& block : blocks) claims += block->size();
    const auto& query = localClaims().query;
    std::size_t hits = 0;
    for (auto _ : state) {
        auto result = searchClaims(blocks, query, 8, 0.62);
        hits = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["claims"] = static_cast<double>(claims);
    state.counters["hits"] = static_cast<double>(hits);
}

void searchLocal(benchmark::State& state) {
    searchOver(state, localClaims().blocks);
}
BENCHMARK(searchLocal)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same number of claims, the mirror's among them in its blocks of one session each.
void searchWithTeam(benchmark::State& state) {
    const auto mirror = teamMirror();
    const auto& local = localClaims().blocks;
    std::vector<std::shared_ptr<const ClaimBlock>> blocks;
    std::size_t claims = static_cast<std::size_t>(mirror->claimCount);
    for (std::size_t i = 0; i < local.size() && claims + local[i]->size() <= kSearchClaims; ++i) {
        blocks.push_back(local[i]);
        claims += local[i]->size();
    }
    blocks.insert(blocks.end(), mirror->blocks.begin(), mirror->blocks.end());
    searchOver(state, blocks);
    state.counters["teamClaims"] = static_cast<double>(mirror->claimCount);
}
BENCHMARK(searchWithTeam)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Prints the results as they come and keeps each one's time (milliseconds) and counters by name.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    GoalReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            m_milliseconds[name] = run.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            m_cpuMilliseconds[name] = run.GetAdjustedCPUTime() * 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [counter, value] : run.counters) m_counters[name + "." + counter] = value.value;
        }
    }

    std::optional<double> time(const std::string& name) const { return find(m_milliseconds, name); }
    std::optional<double> cpuTime(const std::string& name) const { return find(m_cpuMilliseconds, name); }
    std::optional<double> counter(const std::string& name) const { return find(m_counters, name); }

private:
    static std::optional<double> find(const std::map<std::string, double>& values, const std::string& name) {
        const auto found = values.find(name);
        return found == values.end() ? std::nullopt : std::optional<double>(found->second);
    }
    std::map<std::string, double> m_milliseconds, m_cpuMilliseconds, m_counters;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nteam_bench goals:\n");
    bool met = true;
    // A fresh mirror's first sync: at most twice psql's copy of the same rows, and at most 1.5
    // times the vectors' bytes + 100 MB of peak memory.
    const auto sync = reporter.time("firstSync");
    if (const auto copy = reporter.time("psqlCopy"); sync && copy) {
        std::printf("  first sync of %d claims: %.0f ms, psql COPY %.0f ms: ratio %.2f (goal <= 2.0)\n",
                    kSessions * kClaimsPerSession, *sync, *copy, *sync / *copy);
        met = *sync <= 2 * *copy && met;
    }
    const auto peak = reporter.counter("firstSync.peakMB");
    if (const auto vectors = reporter.counter("firstSync.vectorMB"); peak && vectors) {
        std::printf("  first sync peak memory: %.0f MB for %.0f MB of vectors (goal <= %.0f MB)\n", *peak, *vectors,
                    1.5 * *vectors + 100);
        met = *peak <= 1.5 * *vectors + 100 && met;
    }
    // A shared session found by a search in another data folder: median of 20 at most 2 s.
    if (const auto trip = reporter.time("roundTrip")) {
        std::printf("  shared session found in another folder: median %.0f ms of %d, slowest %.0f ms (goal <= 2000 ms)\n",
                    *trip, kRoundTrips, reporter.counter("roundTrip.maxMs").value_or(0));
        met = *trip <= 2000 && met;
    }
    // The team's claims cost the search what the local ones cost, per claim. Judged in processor
    // time: the search runs on one thread, and on a shared machine the wall time also holds other
    // programs' turns.
    const auto local = reporter.cpuTime("searchLocal");
    const auto mixed = reporter.cpuTime("searchWithTeam");
    const auto localClaims = reporter.counter("searchLocal.claims");
    const auto mixedClaims = reporter.counter("searchWithTeam.claims");
    if (local && mixed && localClaims && mixedClaims) {
        const double localNs = *local * 1e6 / *localClaims, mixedNs = *mixed * 1e6 / *mixedClaims;
        std::printf("  search of %.0f claims in processor time: %.1f ns per claim local, %.1f ns with the team's %.0f "
                    "among them: ratio %.2f (goal <= 1.10); wall %.0f ms and %.0f ms\n",
                    *localClaims, localNs, mixedNs, reporter.counter("searchWithTeam.teamClaims").value_or(0),
                    mixedNs / localNs, reporter.time("searchLocal").value_or(0), reporter.time("searchWithTeam").value_or(0));
        met = mixedNs <= 1.1 * localNs && met;
    }
    return met ? 0 : 1;
}
