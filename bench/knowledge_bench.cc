// The knowledge base's two heavy paths, each beside what the machine and the best libraries do
// with the same bytes in the same run:
//   search: 100,000 and 1,000,000 stored claims of 384 components, top 8 above 0.62, against
//           the read bandwidth over the same bytes and FAISS's flat inner-product index on a
//           single-precision copy (one thread each);
//   load:   1,000 claim files of 100 claims each (about 1.2 GB in the written format): init on one
//           and on two threads, simdjson's On-Demand parser and nlohmann/json reading the same
//           files into plain arrays; time, throughput and peak memory.
// The load files are written once into the build folder and reused.
#include "random_vectors.h"
#include "core/durable_file.h"
#include "core/engine_loop.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/knowledge_files.h"
#include "knowledge/knowledge_search.h"

#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <nlohmann/json.hpp>
#include <omp.h>
#include <simdjson.h>

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#ifndef KORRIN_BENCH_DATA
// Default folder for the load files. loadData() deletes it as a whole when it holds no marker, so
// KORRIN_BENCH_DATA must name a folder that belongs to this benchmark alone.
#define KORRIN_BENCH_DATA "/tmp/korrin-knowledge-bench"
#endif

namespace {

using korrin::bench::Random;
using korrin::bench::unitVector;

namespace fs = std::filesystem;
using namespace korrin::knowledge;

using korrin::bench::kDimension;

// A vector at roughly the given cosine to `base`.
std::vector<double> near(const std::vector<double>& base, double cosine, Random& random) {
    std::vector<double> noise = unitVector(random), v(kDimension);
    double squares = 0;
    for (std::size_t i = 0; i < kDimension; ++i) {
        // With cosine 0.8 the weights are 0.8 and sqrt(1 - 0.64) = 0.6. In 384 dimensions a random
        // direction is almost at right angles to base, so the mix has a cosine close to 0.8 to it.
        // The cosine must lie between -1 and 1; beyond that the root is NaN.
        v[i] = cosine * base[i] + std::sqrt(1 - cosine * cosine) * noise[i];
        squares += v[i] * v[i];
    }
    for (double& value : v) value /= std::sqrt(squares);
    return v;
}

// Fills the fields other than the embedding from the two numbers alone, so they repeat from run to
// run. Session 3, index 7 gives id claim-3-7, agent devil, time 1700000003007, score 3 and not
// validated.
KnowledgeClaim makeClaim(std::size_t session, std::size_t index, std::vector<double> embedding) {
    KnowledgeClaim claim;
    claim.id = "claim-" + std::to_string(session) + "-" + std::to_string(index);
    claim.text = "Die Datenbank muss horizontal skalieren, damit Lastspitzen abgefangen werden (Aussage " +
                 std::to_string(index) + ").";
    claim.agent = index % 2 == 0 ? "constructor" : "devil";
    claim.sessionId = "session-" + std::to_string(session);
    claim.sessionProblem = "Wie skaliert eine Datenbank für eine Million Nutzer? (Sitzung " + std::to_string(session) + ")";
    claim.embedding = std::move(embedding);
    claim.timestamp = 1700000000000 + static_cast<std::int64_t>(session * 1000 + index);
    claim.teacherScore = static_cast<double>(session % 100);
    claim.validated = claim.teacherScore >= 75;
    return claim;
}

// ---- search ----

struct SearchData {
    std::vector<std::shared_ptr<const ClaimBlock>> blocks;
    std::vector<double> query;
    std::vector<float> floats; // the same vectors in single precision, for FAISS
    // Zero until searchData() has filled the entry; it is set last, as the sign that the other
    // fields are complete.
    std::size_t claims = 0;
};

// Builds the data for one size on first use and keeps it until the program ends. The library may
// call a benchmark function several times to find its iteration count, and three benchmarks share
// these rows. The seed is the count, which makes the data repeatable.
const SearchData& searchData(std::size_t claims) {
    static std::map<std::size_t, SearchData> cache;
    auto& data = cache[claims];
    if (data.claims == claims) return data;
    Random random(claims);
    data.query = unitVector(random);
    data.floats.reserve(claims * kDimension);
    const std::size_t perSession = 100;
    for (std::size_t s = 0; s * perSession < claims; ++s) {
        std::vector<KnowledgeClaim> session;
        // The second condition cuts the last session short: 250 claims make sessions of 100, 100
        // and 50. Positions 17, 5017, 10017 and so on get a vector near the query, which is 20
        // claims in 100,000 and 200 in 1,000,000.
        for (std::size_t i = 0; i < perSession && s * perSession + i < claims; ++i) {
            // One claim in 5,000 is close to the query, as earlier sessions on the same problem.
            auto vector = (s * perSession + i) % 5000 == 17 ? near(data.query, 0.8, random) : unitVector(random);
            // Copied before the move below takes the vector away, and in the order the claims go
            // into the blocks, so both hold the same rows.
            data.floats.insert(data.floats.end(), vector.begin(), vector.end());
            session.push_back(makeClaim(s, i, std::move(vector)));
        }
        data.blocks.push_back(ClaimBlock::fromClaims(session));
    }
    data.claims = claims;
    return data;
}

void search(benchmark::State& state) {
    const auto& data = searchData(static_cast<std::size_t>(state.range(0)));
    std::size_t hits = 0;
    for (auto _ : state) {
        auto result = searchClaims(data.blocks, data.query, 8, 0.62);
        hits = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["hits"] = static_cast<double>(hits);
    // The bytes of the single-precision copy that the search reads.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.claims * kDimension * sizeof(float)));
}
// The minimum time becomes part of the name, as in search/100000/min_time:1.000, and RatioReporter
// looks results up by that name. A change of arguments or options here needs the same change
// there.
BENCHMARK(search)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

typedef double Lanes __attribute__((vector_size(64)));

// The fastest plain read of a row this machine offers: four independent sums of eight lanes, for
// the widest instruction set found at start-up.
__attribute__((target_clones("avx512f", "avx2", "default"))) double sumOfRow(const double* row, std::size_t length) {
    // An addition waits for the one before it in the same sum, so four separate sums let four
    // additions overlap. With a single sum the loop could measure the delay of addition instead of
    // the speed of memory.
    Lanes a{}, b{}, c{}, d{}, x;
    std::size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        // memcpy because a row need not start on a 64-byte boundary, which a direct load through
        // Lanes would assume; it becomes a plain unaligned load.
        std::memcpy(&x, row + i, sizeof x);
        a += x;
        std::memcpy(&x, row + i + 8, sizeof x);
        b += x;
        std::memcpy(&x, row + i + 16, sizeof x);
        c += x;
        std::memcpy(&x, row + i + 24, sizeof x);
        d += x;
    }
    a += b + c + d;
    double lanes[8];
    std::memcpy(lanes, &a, sizeof lanes);
    double total = 0;
    for (double lane : lanes) total += lane;
    // Takes the components left over when the length is no multiple of 32: a row of 40 leaves 8.
    // The 384 of this benchmark make exactly 12 steps and leave none.
    for (; i < length; ++i) total += row[i];
    return total;
}

typedef float Singles __attribute__((vector_size(64)));

__attribute__((target_clones("avx512f", "avx2", "default"))) float sumOfSingleRow(const float* row, std::size_t length) {
    // Two sums of sixteen floats cover the same 32 components per step as four sums of eight
    // doubles, in 128 bytes instead of 256.
    Singles a{}, b{}, x;
    std::size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        std::memcpy(&x, row + i, sizeof x);
        a += x;
        std::memcpy(&x, row + i + 16, sizeof x);
        b += x;
    }
    a += b;
    float lanes[16];
    std::memcpy(lanes, &a, sizeof lanes);
    float total = 0;
    for (float lane : lanes) total += lane;
    for (; i < length; ++i) total += row[i];
    return total;
}

// The machine's read bandwidth over the bytes the search reads: the rows' single-precision copy,
// every row once, in the same order (the search reads the full-precision rows only for the few
// claims near the least similarity). Argument 1 reads the full-precision rows instead.
void readBandwidth(benchmark::State& state) {
    const auto& data = searchData(static_cast<std::size_t>(state.range(0)));
    const bool doubles = state.range(1) == 1;
    for (auto _ : state) {
        double total = 0;
        // Row i of the single-precision copy begins at i * singleStride(), which need not equal i
        // * kDimension; whatever lies between two rows is neither read here nor counted in the
        // bytes below.
        for (const auto& block : data.blocks)
            for (std::size_t i = 0; i < block->size(); ++i)
                total += doubles ? sumOfRow(block->vector(i), kDimension)
                                 : sumOfSingleRow(block->singleRows() + i * block->singleStride(), kDimension);
        benchmark::DoNotOptimize(total);
    }
    // One pass over 100,000 claims is 100,000 * 384 * 4 = 153.6 MB in single precision and 307.2
    // MB in double.
    const std::size_t bytes = doubles ? sizeof(double) : sizeof(float);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.claims * kDimension * bytes));
}
BENCHMARK(readBandwidth)
    ->ArgNames({"claims", "fullPrecision"})
    ->Args({100000, 0})
    ->Args({1000000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void faissFlatInnerProduct(benchmark::State& state) {
    const auto& data = searchData(static_cast<std::size_t>(state.range(0)));
    // FAISS spreads its work with OpenMP, so it has to be held to one thread for the comparison.
    omp_set_num_threads(1);
    faiss::IndexFlatIP index(kDimension);
    index.add(static_cast<faiss::Index::idx_t>(data.claims), data.floats.data());
    std::vector<float> query(data.query.begin(), data.query.end());
    // Both arrays need room for the 8 results asked for. No least similarity applies here: the 8
    // best come back whatever their score.
    std::vector<float> distances(8);
    std::vector<faiss::Index::idx_t> labels(8);
    for (auto _ : state) {
        index.search(1, query.data(), 8, distances.data(), labels.data());
        benchmark::DoNotOptimize(labels);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.claims * kDimension * sizeof(float)));
}
BENCHMARK(faissFlatInnerProduct)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ---- load ----

constexpr std::size_t kSessions = 1000, kClaimsPerSession = 100;

// Writes the files once; a marker file says they are complete.
const fs::path& loadData() {
    static const fs::path root = [] {
        fs::path root = KORRIN_BENCH_DATA;
        fs::path marker = root / "complete";
        // The marker says nothing about what was written. After a change to kSessions,
        // kClaimsPerSession, makeClaim or the file format, the folder has to be deleted by hand,
        // or the old files are measured.
        if (fs::exists(marker)) return root;
        std::cerr << "knowledge_bench: writing " << kSessions << " claim files into " << root << " ...\n";
        fs::remove_all(root);
        fs::create_directories(root / "knowledge" / "sessions");
        KnowledgeIndex index;
        Random random(7);
        for (std::size_t s = 0; s < kSessions; ++s) {
            std::vector<KnowledgeClaim> claims;
            for (std::size_t i = 0; i < kClaimsPerSession; ++i) claims.push_back(makeClaim(s, i, unitVector(random)));
            std::ofstream(root / "knowledge" / "sessions" / (claims[0].sessionId + ".json")) << claimFileText(claims);
            index.sessions.push_back({claims[0].sessionId, claims[0].sessionProblem, 1700000000000, claims[0].teacherScore,
                                      "score_threshold", static_cast<std::int64_t>(claims.size()), "analytiker", "stratege"});
        }
        korrin::writeFileDurably(root / "knowledge" / "index.json", indexFileText(index));
        // Written last, after the claim files and the index, so a run that stops halfway leaves no
        // marker and the next one starts over.
        std::ofstream(marker) << "ok\n";
        return root;
    }();
    return root;
}

// Reads every file once, so that each reader below finds them in the page cache alike.
void warmPageCache() {
    // One pass per process is enough. The loadData() call below also creates the files where
    // needed, before the callers start their clocks.
    static bool warm = false;
    if (warm) return;
    std::string buffer;
    for (const auto& item : fs::directory_iterator(loadData() / "knowledge" / "sessions")) {
        std::ifstream in(item.path(), std::ios::binary);
        buffer.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    warm = true;
}

std::uint64_t loadBytes() {
    std::uint64_t bytes = 0;
    for (const auto& item : fs::directory_iterator(loadData() / "knowledge" / "sessions")) bytes += item.file_size();
    return bytes;
}

std::vector<fs::path> claimFiles() {
    std::vector<fs::path> files;
    for (std::size_t s = 0; s < kSessions; ++s)
        files.push_back(loadData() / "knowledge" / "sessions" / ("session-" + std::to_string(s) + ".json"));
    return files;
}

// Reads a line such as "VmRSS:   12345 kB": the field must be given with its colon, stoll skips
// the blanks after it and stops before the unit. Gives 0 when no line starts with the field.
std::int64_t statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
    return 0;
}

// User and system time of the whole process since its start, ended threads included: 2.5 s and
// 0.25 s make 2.75. A run's share is the difference of two calls.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Peak memory of one run, above what the process held before it, and the processor time of all
// its threads (on a shared machine the wall time also holds other programs' turns).
struct PeakMemory {
    std::int64_t baseline;
    double cpuStart;
    PeakMemory() {
        // Gives freed heap memory back to the system. Memory kept from an earlier benchmark would
        // otherwise sit in the baseline and be reused by the next run, which would make its peak
        // look too small.
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5"; // resets the high-water mark
        // Read after the reset: the temporary stream above closes at the end of its statement, so
        // the kernel has the write by now.
        baseline = statusKilobytes("VmRSS:");
        cpuStart = processCpuSeconds();
    }
    // The kernel's figures are in kB: a high-water mark of 700,000 over a baseline of 85,600 is
    // 614,400 / 1024 = 600 MB.
    double megabytes() const { return static_cast<double>(statusKilobytes("VmHWM:") - baseline) / 1024.0; }
    double cpuSeconds() const { return processCpuSeconds() - cpuStart; }
};

// What a plain reader keeps of a claim.
struct PlainClaim {
    std::string id, text, agent, sessionId, sessionProblem;
    std::vector<double> embedding;
    double timestamp = 0, teacherScore = 0;
    bool validated = false;
};

// Processor time is read here, so call it right after the clock is stopped. Counters are
// overwritten and the bytes are those of one pass, which fits the load benchmarks as they are
// registered with a single iteration.
void reportLoad(benchmark::State& state, double seconds, const PeakMemory& peak, double vectorMegabytes,
                std::size_t claims) {
    state.SetIterationTime(seconds);
    state.counters["cpuSeconds"] = peak.cpuSeconds();
    state.counters["peakMB"] = peak.megabytes();
    state.counters["vectorMB"] = vectorMegabytes;
    state.counters["claims"] = static_cast<double>(claims);
    state.SetBytesProcessed(static_cast<std::int64_t>(loadBytes()));
}

void knowledgeBaseInit(benchmark::State& state) {
    warmPageCache();
    for (auto _ : state) {
        PeakMemory peak;
        auto start = std::chrono::steady_clock::now();
        KnowledgeBase base(loadData(), {static_cast<unsigned>(state.range(0))});
        korrin::runSync([&] { return base.init(); });
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        reportLoad(state, seconds, peak, static_cast<double>(base.vectorBytes()) / (1024.0 * 1024.0),
                   base.claimCount());
    }
}
// UseManualTime reports what SetIterationTime was given, which leaves out the heap trimming before
// the load and the teardown after it. The options end up in the name,
// knowledgeBaseInit/threads:1/iterations:1/manual_time, which Finalize() looks for.
BENCHMARK(knowledgeBaseInit)->ArgName("threads")->Arg(1)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void simdjsonOnDemand(benchmark::State& state) {
    warmPageCache();
    const auto files = claimFiles();
    for (auto _ : state) {
        PeakMemory peak;
        auto start = std::chrono::steady_clock::now();
        // One parser serves the 1,000 files, so its buffers can be reused. That is also why
        // strings are copied out below: the views point into buffers that the next file
        // overwrites.
        simdjson::ondemand::parser parser;
        std::vector<std::vector<PlainClaim>> sessions;
        std::size_t claims = 0, doubles = 0;
        for (const auto& file : files) {
            // The padded string gives simdjson the spare bytes it may read past the end, and it
            // must outlive the document, which points into it.
            simdjson::padded_string text = simdjson::padded_string::load(file.string());
            simdjson::ondemand::document document = parser.iterate(text);
            std::vector<PlainClaim> session;
            // On-Demand parses as the loop moves forward, so a field's value is taken in the same
            // turn as its key. Fields may come in any order, and a value of the wrong type throws.
            for (simdjson::ondemand::object object : document.get_array()) {
                PlainClaim claim;
                for (auto field : object) {
                    std::string_view key = field.unescaped_key();
                    auto value = field.value();
                    if (key == "id") claim.id = std::string_view(value.get_string());
                    else if (key == "text") claim.text = std::string_view(value.get_string());
                    else if (key == "agent") claim.agent = std::string_view(value.get_string());
                    else if (key == "sessionId") claim.sessionId = std::string_view(value.get_string());
                    else if (key == "sessionProblem") claim.sessionProblem = std::string_view(value.get_string());
                    else if (key == "embedding")
                        for (double number : value.get_array()) claim.embedding.push_back(number);
                    else if (key == "timestamp") claim.timestamp = value.get_double();
                    else if (key == "teacherScore") claim.teacherScore = value.get_double();
                    else if (key == "validated") claim.validated = value.get_bool();
                }
                doubles += claim.embedding.size();
                session.push_back(std::move(claim));
            }
            claims += session.size();
            sessions.push_back(std::move(session));
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // 100,000 claims of 384 doubles are 307,200,000 bytes, or about 293 MB.
        reportLoad(state, seconds, peak, static_cast<double>(doubles * sizeof(double)) / (1024.0 * 1024.0), claims);
    }
}
BENCHMARK(simdjsonOnDemand)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void nlohmannJson(benchmark::State& state) {
    warmPageCache();
    const auto files = claimFiles();
    for (auto _ : state) {
        PeakMemory peak;
        auto start = std::chrono::steady_clock::now();
        std::vector<std::vector<PlainClaim>> sessions;
        std::size_t claims = 0, doubles = 0;
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            // Builds the tree of a whole file first, from which the fields are copied below. It
            // goes at the end of each turn, so one tree at a time adds to the peak.
            nlohmann::json document = nlohmann::json::parse(in);
            std::vector<PlainClaim> session;
            for (const auto& object : document) {
                PlainClaim claim;
                claim.id = object.at("id").get<std::string>();
                claim.text = object.at("text").get<std::string>();
                claim.agent = object.at("agent").get<std::string>();
                claim.sessionId = object.at("sessionId").get<std::string>();
                claim.sessionProblem = object.at("sessionProblem").get<std::string>();
                for (const auto& number : object.at("embedding")) claim.embedding.push_back(number.get<double>());
                claim.timestamp = object.at("timestamp").get<double>();
                claim.teacherScore = object.at("teacherScore").get<double>();
                claim.validated = object.at("validated").get<bool>();
                doubles += claim.embedding.size();
                session.push_back(std::move(claim));
            }
            claims += session.size();
            sessions.push_back(std::move(session));
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        reportLoad(state, seconds, peak, static_cast<double>(doubles * sizeof(double)) / (1024.0 * 1024.0), claims);
    }
}
BENCHMARK(nlohmannJson)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Prints the ratios the goals are stated in after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // The adjusted time is in the unit the benchmark was registered with. Dividing by 1000
            // gives seconds because the benchmarks here are registered in milliseconds; one added
            // in another unit needs its own factor.
            m_seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e3; // reported in milliseconds
            if (run.counters.count("peakMB")) m_peak[run.benchmark_name()] = run.counters.at("peakMB");
            if (run.counters.count("vectorMB")) m_vectors[run.benchmark_name()] = run.counters.at("vectorMB");
            if (run.counters.count("cpuSeconds")) m_cpu[run.benchmark_name()] = run.counters.at("cpuSeconds");
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto line = [](const std::string& text) { std::cout << "  " << text << "\n"; };
        std::cout << "\nknowledge_bench goals:\n";
        for (const char* size : {"100000", "1000000"}) {
            const std::string search = std::string("search/") + size + "/min_time:1.000";
            const std::string bandwidth = std::string("readBandwidth/claims:") + size + "/fullPrecision:0/min_time:1.000";
            const std::string faiss = std::string("faissFlatInnerProduct/") + size + "/min_time:1.000";
            // A name filter on the command line can leave a benchmark out. The size is then
            // skipped, as operator[] would insert a zero and the ratios would mean nothing.
            if (!m_seconds.count(search) || !m_seconds.count(bandwidth) || !m_seconds.count(faiss)) continue;
            std::ostringstream text;
            text.precision(3);
            // Both passes are set against the same number of bytes, so the ratio of times is the
            // ratio of speeds: 8 ms for the plain read and 10 ms for the search give 80 %.
            text << "search " << size << ": " << m_seconds[search] * 1e3 << " ms, "
                 << 100 * m_seconds[bandwidth] / m_seconds[search] << " % of the read bandwidth over the bytes it reads (goal >= 80), "
                 << m_seconds[search] / m_seconds[faiss] << " x FAISS's time (goal <= 0.5)";
            line(text.str());
        }
        const std::string simd = "simdjsonOnDemand/iterations:1/manual_time", nlohmann = "nlohmannJson/iterations:1/manual_time";
        for (const char* threads : {"1", "2"}) {
            const std::string init = std::string("knowledgeBaseInit/threads:") + threads + "/iterations:1/manual_time";
            if (!m_seconds.count(init)) continue;
            std::ostringstream text;
            text.precision(3);
            text << "init on " << threads << " thread(s): " << m_seconds[init] << " s";
            // Throughput ratios turn the times round: simdjson in 1.8 s against init in 2 s is 0.9
            // x. The comparison is left out when that reader did not run.
            if (m_seconds.count(simd))
                text << ", " << m_seconds[simd] / m_seconds[init] << " x simdjson's throughput (goal >= 0.9)";
            if (m_seconds.count(nlohmann))
                text << ", " << m_seconds[nlohmann] / m_seconds[init] << " x nlohmann's (goal >= 8)";
            // The limit grows with the data: 293 MB of vectors allow 1.5 * 293 + 100, about 540
            // MB.
            text << ", peak " << m_peak[init] << " MB for " << m_vectors[init] << " MB of vectors (goal <= "
                 << 1.5 * m_vectors[init] + 100 << " MB)";
            // Processor time adds up the threads, so a second thread brings init no gain in these
            // ratios, while it can in the wall-clock ones above.
            if (m_cpu.count(simd) && m_cpu.count(nlohmann))
                text << "; in processor time " << m_cpu[init] << " s, " << m_cpu[simd] / m_cpu[init] << " x simdjson, "
                     << m_cpu[nlohmann] / m_cpu[init] << " x nlohmann";
            line(text.str());
        }
    }

private:
    std::map<std::string, double> m_seconds, m_peak, m_vectors, m_cpu;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The ratios need this reporter in place of the default one, hence a main of its own. The exit
    // code stays 0 when a goal is missed: the goals are printed, not enforced.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
