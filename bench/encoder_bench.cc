// The sentence encoder on one thread, on random weights of the real model's size, beside what
// bounds it and what it replaces, in the same run:
//   encode:          one sentence of 12, 32 and 48 tokens (ids in, normalised vector out);
//   packedProducts:  only the encoder's own matrix products of such a pass;
//   eigenProducts:   the same products with Eigen (AVX2/FMA), nothing around them: the floor;
//   PyTorch:         the same architecture on the same weights and ids (bench/encoder_torch.py,
//                    torch.set_num_threads(1), batch 1), timed by the script itself;
//   load:            SentenceEncoder::load from files in the page cache.
// The weights are made once by tests/support/make_encoder_fixture.py --full (PyTorch) into the
// build folder. Without python3-torch the benchmark says so and skips.
#include "encoder_gemm_floor.h"

#include "core/json.h"
#include "knowledge/sentence_encoder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#ifndef KORRIN_BENCH_DATA
#define KORRIN_BENCH_DATA "/tmp/korrin-encoder-bench"
#endif

namespace {

namespace fs = std::filesystem;
using korrin::knowledge::SentenceEncoder;

const fs::path kModel = KORRIN_BENCH_DATA;
const std::string kPython = "/usr/bin/python3";
const int kLengths[] = {12, 32, 48};

std::unique_ptr<SentenceEncoder> encoder;
std::unique_ptr<korrin::bench::EigenProducts> eigenFloor;
std::map<int, std::vector<std::int32_t>> sentences;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Token ids of a sentence of n tokens: [CLS], words of the vocabulary, [SEP].
std::vector<std::int32_t> sentenceOf(int tokens, std::uint32_t seed) {
    std::vector<std::int32_t> ids = {2};
    for (int i = 1; i < tokens - 1; ++i) {
        seed = seed * 1664525u + 1013904223u;
        ids.push_back(static_cast<std::int32_t>(200 + (seed >> 8) % 30000));
    }
    ids.push_back(3);
    return ids;
}

std::string run(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
    return output;
}

void encode(benchmark::State& state) {
    const auto& ids = sentences.at(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(encoder->embedIds(ids));
}
BENCHMARK(encode)->Arg(12)->Arg(32)->Arg(48)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void packedProducts(benchmark::State& state) {
    for (auto _ : state) encoder->matrixProductsOnly(static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(packedProducts)->Arg(12)->Arg(32)->Arg(48)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void eigenProducts(benchmark::State& state) {
    for (auto _ : state) eigenFloor->run(static_cast<int>(state.range(0)));
}
BENCHMARK(eigenProducts)->Arg(12)->Arg(32)->Arg(48)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void load(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(SentenceEncoder::load(kModel));
}
BENCHMARK(load)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

// The table, then the figures the goals are stated in.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    explicit GoalReporter(korrin::Json torch) : m_torch(std::move(torch)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.aggregate_name != "median") continue;
            m_wall[run.run_name.str()] = run.GetAdjustedRealTime(); // milliseconds
            m_cpu[run.run_name.str()] = run.GetAdjustedCPUTime();
        }
    }

    // Goals are checked on processor time, which other work on a shared machine does not inflate;
    // wall-clock times follow in brackets.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::cout << "\nencoder_bench goals (kernels: " << encoder->kernelName() << ", PyTorch "
                  << m_torch["torch"].get<std::string>() << " on " << m_torch["threads"].get<int>()
                  << " thread; processor time, wall-clock in brackets):\n";
        std::cout << std::fixed << std::setprecision(2);
        auto both = [&](const std::string& name) {
            std::ostringstream text;
            text << std::fixed << std::setprecision(2) << m_cpu[name] << " ms (" << m_wall[name] << ")";
            return text.str();
        };
        for (const auto& result : m_torch["results"]) {
            const int tokens = result["tokens"].get<int>();
            const std::string n = std::to_string(tokens);
            const std::string ours = "encode/" + n + "/repeats:9", eigen = "eigenProducts/" + n + "/repeats:9",
                              packed = "packedProducts/" + n + "/repeats:9";
            const double torchCpu = result["medianCpuMs"].get<double>(), torchWall = result["medianMs"].get<double>();
            const auto expected = result["vector"].get<std::vector<double>>();
            const auto vector = encoder->embedIds(sentences.at(tokens));
            double dot = 0, a = 0, b = 0;
            for (std::size_t i = 0; i < vector.size(); ++i) {
                dot += vector[i] * expected[i];
                a += vector[i] * vector[i];
                b += expected[i] * expected[i];
            }
            std::cout << "  " << n << " tokens: encode " << both(ours) << "; PyTorch " << torchCpu << " ms (" << torchWall
                      << ") -> " << m_cpu[ours] / torchCpu << " x (goal <= 0.5); Eigen products " << both(eigen) << " -> "
                      << m_cpu[ours] / m_cpu[eigen] << " x (goal <= 1.3); own products " << both(packed)
                      << "; cosine to PyTorch " << std::setprecision(9) << dot / std::sqrt(a * b) << std::setprecision(2)
                      << " (goal >= 0.99999)\n";
        }
        std::cout << "  load from a warm cache: " << both("load/iterations:5/repeats:5") << " (goal < 300 ms)\n";
    }

private:
    korrin::Json m_torch;
    std::map<std::string, double> m_wall, m_cpu;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (std::system((kPython + " -c 'import torch' >/dev/null 2>&1").c_str()) != 0) {
        std::cout << "encoder_bench: skipped: python3-torch is not installed (apt-get install python3-torch); it makes the "
                     "random full-size weights and is the comparator\n";
        return 0;
    }
    if (!fs::exists(kModel / "model.safetensors")) {
        const std::string make = kPython + " " + quoted(fs::path(KORRIN_SOURCE_DIR) / "tests/support/make_encoder_fixture.py") +
                                 " --full " + quoted(kModel);
        if (std::system(make.c_str()) != 0) {
            std::cerr << "encoder_bench: making the full-size weights failed\n";
            return 1;
        }
    }
    encoder = SentenceEncoder::load(kModel);
    const auto& config = encoder->config();
    eigenFloor = std::make_unique<korrin::bench::EigenProducts>(config.hiddenSize, config.intermediateSize, config.layers);

    korrin::Json lists = korrin::Json::array();
    for (int tokens : kLengths) {
        sentences[tokens] = sentenceOf(tokens, static_cast<std::uint32_t>(tokens));
        lists.push_back(sentences[tokens]);
    }
    const fs::path idsFile = kModel / "bench-ids.json";
    std::ofstream(idsFile) << korrin::toJsonLine(lists);
    const std::string compare = kPython + " " + quoted(fs::path(KORRIN_SOURCE_DIR) / "bench/encoder_torch.py") + " " +
                                quoted(kModel) + " " + quoted(idsFile) + " 50";
    auto torch = korrin::tryParseJson(run(compare));
    if (!torch || !torch->contains("results")) {
        std::cerr << "encoder_bench: the PyTorch comparison gave no result\n";
        return 1;
    }

    GoalReporter reporter(*torch);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
