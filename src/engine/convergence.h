#pragma once
// The convergence measure: whether the claims of the current cycle have stopped spreading over
// distinct ideas. The claim vectors are clustered into five groups with k-means and the measure is
// the normalised entropy of the cluster sizes (near 1: evenly spread, near 0: one crowded idea).
//
// The clustering is deterministic to the bit: the seeding draws from an XSadd generator seeded
// with 42, every tie has a fixed rule, every sum runs in a fixed order and no product is fused
// into an addition. This file is compiled with -ffp-contract=off for that reason; never build it
// with fast-math.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korrin::engine {

// The published xorshift-add generator (32-bit words, arithmetic modulo 2^32).
class XSadd {
public:
    explicit XSadd(std::uint32_t seed);
    std::uint32_t getUint32();
    // The top 24 bits of the next output divided by 2^24: a number in [0, 1).
    double getFloat();

private:
    void advance();
    std::uint32_t m_state[4];
};

// Sum of (a[i] − b[i])² for i over the length of a, in index order. b must be at least as long.
double squaredDistance(std::span<const double> a, std::span<const double> b);

// One step of the greedy k-means++ seeding after the first centroid: the candidates in draw order,
// the potential each would leave, and the one chosen.
struct SeedingStep {
    std::vector<std::size_t> candidates;
    std::vector<double> potentials;
    std::size_t winner = 0;
};

struct Seeding {
    // Indices of the vectors chosen as centroids, in the order chosen.
    std::vector<std::size_t> centroidIndices;
    // One entry per centroid after the first.
    std::vector<SeedingStep> steps;
};

struct KMeansOptions {
    int maxIterations = 100;
    // Compared with the squared distance a centroid moved in one iteration.
    double tolerance = 1e-6;
};

struct KMeansResult {
    std::vector<int> clusters;
    std::vector<std::vector<double>> centroids;
    bool converged = false;
    int iterations = 0;
    Seeding seeding;
};

class ConvergenceMeasure {
public:
    static constexpr int defaultClusterCount = 5;
    static constexpr std::uint32_t seed = 42;

    // True when clusterEntropy(vectors) is strictly below the threshold.
    bool isConverged(const std::vector<std::vector<double>>& vectors, double threshold) const;

    // 1 for fewer than k + 1 vectors, otherwise the normalised entropy of the k-means clusters
    // (0 to 1). Throws Error when the vectors differ in length.
    double clusterEntropy(const std::vector<std::vector<double>>& vectors, int k = defaultClusterCount) const;

    // k-means with greedy k-means++ seeding. Needs 1 <= k <= vectors.size() and vectors of one
    // length; throws Error otherwise.
    KMeansResult kmeans(const std::vector<std::vector<double>>& vectors, int k, std::uint32_t seed,
                        KMeansOptions options = {}) const;
};

} // namespace korrin::engine
