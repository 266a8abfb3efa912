// The convergence measure as the orchestrator runs it once per round: 300 claim vectors of 384
// components, and 500 vectors with all 100 Lloyd iterations forced (the worst case it can meet).
#include "engine/convergence.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

using korrin::engine::ConvergenceMeasure;
using Vectors = std::vector<std::vector<double>>;

// Unit vectors around a handful of ideas, as the claims of one cycle spread over a few topics.
Vectors claimVectors(std::size_t count, std::size_t dimension, int ideas) {
    std::mt19937 generator(12345);
    std::normal_distribution<double> noise(0, 1);
    Vectors centres(static_cast<std::size_t>(ideas), std::vector<double>(dimension));
    for (auto& centre : centres)
        for (double& value : centre) value = noise(generator);
    Vectors vectors;
    for (std::size_t j = 0; j < count; ++j) {
        std::vector<double> v = centres[generator() % centres.size()];
        double norm = 0;
        for (double& value : v) {
            value += 0.8 * noise(generator);
            norm += value * value;
        }
        for (double& value : v) value /= std::sqrt(norm);
        vectors.push_back(std::move(v));
    }
    return vectors;
}

void clusterEntropy300(benchmark::State& state) {
    const Vectors vectors = claimVectors(300, 384, 8);
    ConvergenceMeasure measure;
    const auto result = measure.kmeans(vectors, 5, 42);
    for (auto _ : state) benchmark::DoNotOptimize(measure.clusterEntropy(vectors));
    state.counters["iterations"] = result.iterations;
}
BENCHMARK(clusterEntropy300)->Unit(benchmark::kMillisecond);

void kmeans500All100Iterations(benchmark::State& state) {
    const Vectors vectors = claimVectors(500, 384, 8);
    ConvergenceMeasure measure;
    int iterations = 0;
    for (auto _ : state) {
        // A negative tolerance never counts as converged, so every one of the 100 iterations runs.
        auto result = measure.kmeans(vectors, 5, 42, {100, -1});
        iterations = result.iterations;
        benchmark::DoNotOptimize(result);
    }
    state.counters["iterations"] = iterations;
}
BENCHMARK(kmeans500All100Iterations)->Unit(benchmark::kMillisecond);

} // namespace
