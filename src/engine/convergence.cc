/*
 * Measures how evenly a set of vectors spreads over clusters, as a number from 0 (all in one
 * cluster) to 1 (evenly spread, or too few vectors to tell), and compares it with a threshold.
 * clusterEntropy runs kmeans, which packs the vectors, lets seedCentroids draw the starting
 * centroids from a seeded generator, and then alternates between assigning vectors and averaging
 * clusters. The same vectors and seed give the same result, so the order of the random draws and
 * of the additions is part of the behaviour and must survive any change.
 */
#include "engine/convergence.h"

#include "core/error.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

// The kernels below are compiled once per instruction set and picked at start-up. They vectorise
// across vectors (one lane per vector), never across the components of one sum, so every lane adds
// its products in the same order as the plain loop would, and the result is the same to the bit
// on every instruction set. -ffp-contract=off keeps the compiler from fusing the products.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KORRIN_CONVERGENCE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KORRIN_CONVERGENCE_CLONES
#endif

namespace korrin::engine {
namespace {

constexpr std::size_t kLanes = 8;
// Tied to the switch in distancesToPoints, whose default case computes six points. A larger value
// needs further cases there.
constexpr int kMaxPointsPerPass = 6;

typedef double LaneVector __attribute__((vector_size(kLanes * sizeof(double))));

// Memory from the aligned operator new[] must be released with the same alignment, which the
// default deleter of unique_ptr would not do.
struct AlignedDelete {
    void operator()(double* p) const { ::operator delete[](p, std::align_val_t(64)); }
};
using AlignedDoubles = std::unique_ptr<double[], AlignedDelete>;

AlignedDoubles allocateAligned(std::size_t count) {
    auto* raw = static_cast<double*>(::operator new[](std::max<std::size_t>(count, 1) * sizeof(double), std::align_val_t(64)));
    // The zeros matter for the unused lanes of the last panel, which are read by the distance
    // kernel but never filled.
    std::fill(raw, raw + count, 0.0);
    return AlignedDoubles(raw);
}

// The vectors twice: row by row (for the centroid means) and in panels of eight vectors, where a
// panel stores component i of its eight vectors side by side (for the distances).
struct PackedVectors {
    // Members are initialised in the order they are declared, and rows and panels are sized from
    // these counts, so the counts must stay first. Ten vectors need (10 + 7) / 8 = 2 panels.
    std::size_t count = 0;
    std::size_t dimension = 0;
    std::size_t panelCount = 0;
    std::vector<double> rows;
    AlignedDoubles panels;

    explicit PackedVectors(const std::vector<std::vector<double>>& vectors)
        : count(vectors.size()), dimension(vectors.empty() ? 0 : vectors[0].size()),
          panelCount((vectors.size() + kLanes - 1) / kLanes), rows(count * dimension),
          panels(allocateAligned(panelCount * dimension * kLanes)) {
        for (std::size_t j = 0; j < count; ++j) {
            // Checked before the copy, since a longer vector would write past its row.
            if (vectors[j].size() != dimension)
                throw Error("Convergence measure: all vectors must have the same length (vector 0 has " +
                            std::to_string(dimension) + " components, vector " + std::to_string(j) + " has " +
                            std::to_string(vectors[j].size()) + ")");
            std::copy(vectors[j].begin(), vectors[j].end(), rows.begin() + static_cast<std::ptrdiff_t>(j * dimension));
            // Vector 10 lies in panel 1, lane 2, so its component i goes to position i * 8 + 2 of
            // that panel.
            double* panel = panels.get() + (j / kLanes) * dimension * kLanes;
            for (std::size_t i = 0; i < dimension; ++i) panel[i * kLanes + j % kLanes] = vectors[j][i];
        }
    }
    const double* row(std::size_t j) const { return rows.data() + j * dimension; }
};

// Squared distances of the panel's eight vectors to each of `Points` points, one chain per point.
template <int Points>
[[gnu::always_inline]] inline void panelDistances(const double* panel, std::size_t dimension,
                                                  const double* const* points, double* out) {
    const double* point[Points];
    LaneVector sums[Points];
#pragma GCC unroll 8
    for (int p = 0; p < Points; ++p) {
        point[p] = points[p];
        sums[p] = LaneVector{};
    }
    for (std::size_t i = 0; i < dimension; ++i) {
        LaneVector lanes;
        std::memcpy(&lanes, panel + i * kLanes, sizeof lanes);
#pragma GCC unroll 8
        for (int p = 0; p < Points; ++p) {
            // The point's single component is subtracted from all eight lanes at once.
            LaneVector difference = lanes - point[p][i];
            sums[p] += difference * difference;
        }
    }
    // Writes eight distances per point, point after point, so out needs room for Points * 8
    // values.
    std::memcpy(out, sums, sizeof sums);
}

// out[p * count + j] = squaredDistance(vector j, points[p]) for every point and vector.
KORRIN_CONVERGENCE_CLONES
void distancesToPoints(const double* panels, std::size_t panelCount, std::size_t dimension, std::size_t count,
                       const double* const* points, int pointCount, double* out) {
    double block[kMaxPointsPerPass * kLanes];
    for (std::size_t b = 0; b < panelCount; ++b) {
        const double* panel = panels + b * dimension * kLanes;
        // The last panel may be partly filled: with ten vectors, panel 1 has min(8, 10 - 8) = 2
        // real lanes. All eight are computed, but just the real ones are copied out.
        const std::size_t lanes = std::min(kLanes, count - b * kLanes);
        // Eight points are handled in a pass of six and a pass of two.
        for (int first = 0; first < pointCount; first += kMaxPointsPerPass) {
            const int inPass = std::min(kMaxPointsPerPass, pointCount - first);
            const double* const* passPoints = points + first;
            switch (inPass) {
            case 1: panelDistances<1>(panel, dimension, passPoints, block); break;
            case 2: panelDistances<2>(panel, dimension, passPoints, block); break;
            case 3: panelDistances<3>(panel, dimension, passPoints, block); break;
            case 4: panelDistances<4>(panel, dimension, passPoints, block); break;
            case 5: panelDistances<5>(panel, dimension, passPoints, block); break;
            default: panelDistances<6>(panel, dimension, passPoints, block); break;
            }
            for (int p = 0; p < inPass; ++p)
                for (std::size_t lane = 0; lane < lanes; ++lane)
                    out[static_cast<std::size_t>(first + p) * count + b * kLanes + lane] = block[p * kLanes + lane];
        }
    }
}

// Adds every vector to the sum of its cluster, vectors in index order; the lanes run across the
// components, each component's sum in its own lane.
KORRIN_CONVERGENCE_CLONES
void sumByCluster(const double* rows, std::size_t count, std::size_t dimension, const int* clusters,
                  double* __restrict sums) {
    // Adds onto what is already there, so the caller clears the sums first.
    for (std::size_t j = 0; j < count; ++j) {
        double* __restrict sum = sums + static_cast<std::size_t>(clusters[j]) * dimension;
        const double* __restrict row = rows + j * dimension;
        for (std::size_t i = 0; i < dimension; ++i) sum[i] += row[i];
    }
}

// Adds strictly from left to right. Another order would round differently and could change which
// vectors are drawn as centroids.
double sumInOrder(const std::vector<double>& values) {
    double total = 0;
    for (double value : values) total += value;
    return total;
}

// The smallest index whose cumulative weight reaches the draw. A draw beyond the last weight
// (possible only for non-finite input) takes the last index rather than running off the end.
std::size_t drawIndex(const std::vector<double>& cumulative, double draw) {
    // With cumulative weights 0.2, 0.7, 1.0 a draw of 0.5 passes the first and stops at index 1.
    std::size_t j = 0;
    while (j + 1 < cumulative.size() && draw > cumulative[j]) ++j;
    return j;
}

// Greedy k-means++ seeding: the first centroid is drawn evenly, and for each later one several
// candidates are drawn, weighted by their squared distance to the nearest centroid so far. The
// candidate that leaves the smallest sum of such distances wins. Needs at least one vector and k
// of at least 1, which kmeans checks beforehand.
Seeding seedCentroids(const PackedVectors& data, int k, XSadd& random) {
    const std::size_t n = data.count;
    // Grows slowly with k: 2 candidates for k = 1, 3 for k = 3, 4 for k = 8.
    const int trials = 2 + static_cast<int>(std::floor(std::log(static_cast<double>(k))));
    Seeding seeding;

    auto first = static_cast<std::size_t>(std::floor(random.getFloat() * static_cast<double>(n)));
    first = std::min(first, n - 1);
    seeding.centroidIndices.push_back(first);

    std::vector<double> closest(n);
    const double* firstPoint = data.row(first);
    distancesToPoints(data.panels.get(), data.panelCount, data.dimension, n, &firstPoint, 1, closest.data());

    std::vector<double> probability(n), cumulative(n), candidateDistances(static_cast<std::size_t>(trials) * n);
    auto weigh = [&] {
        // If every vector coincides with a chosen centroid, the sum is 0 and the weights become
        // NaN. Comparisons with NaN are false, so drawIndex then returns index 0.
        const double reciprocal = 1 / sumInOrder(closest);
        for (std::size_t j = 0; j < n; ++j) probability[j] = closest[j] * reciprocal;
    };
    weigh();

    for (int c = 1; c < k; ++c) {
        cumulative[0] = probability[0];
        for (std::size_t j = 1; j < n; ++j) cumulative[j] = cumulative[j - 1] + probability[j];

        SeedingStep step;
        std::vector<const double*> points;
        for (int t = 0; t < trials; ++t) {
            // One random number per candidate, in this order. An extra draw anywhere would change
            // all later centroids for the same seed.
            step.candidates.push_back(drawIndex(cumulative, random.getFloat()));
            points.push_back(data.row(step.candidates.back()));
        }
        distancesToPoints(data.panels.get(), data.panelCount, data.dimension, n, points.data(), trials,
                          candidateDistances.data());

        std::size_t best = 0;
        std::vector<double> bestClosest;
        for (int t = 0; t < trials; ++t) {
            std::vector<double> candidateClosest(n);
            const double* distances = candidateDistances.data() + static_cast<std::size_t>(t) * n;
            for (std::size_t j = 0; j < n; ++j)
                candidateClosest[j] = distances[j] < closest[j] ? distances[j] : closest[j];
            step.potentials.push_back(sumInOrder(candidateClosest));
            // The strict comparison lets the earliest candidate win a tie; the test for t == 0
            // makes sure bestClosest is filled even if the sums are NaN.
            if (t == 0 || step.potentials.back() < step.potentials[best]) {
                best = static_cast<std::size_t>(t);
                bestClosest = std::move(candidateClosest);
            }
        }
        step.winner = step.candidates[best];
        seeding.centroidIndices.push_back(step.winner);
        seeding.steps.push_back(std::move(step));
        // The winner's distances are already merged in, so nothing has to be measured again for
        // the next step.
        closest = std::move(bestClosest);
        weigh();
    }
    return seeding;
}

} // namespace

// Spreads the 32-bit seed over four words of state, going round them almost twice. The unsigned
// arithmetic wraps by design.
XSadd::XSadd(std::uint32_t seed) : m_state{seed, 0, 0, 0} {
    for (std::uint32_t i = 1; i < 8; ++i) {
        std::uint32_t x = m_state[(i - 1) % 4];
        m_state[i % 4] ^= i + 1812433253u * (x ^ (x >> 30));
    }
    // Shifts and XORs turn an all-zero state into itself, so the generator would return 0 forever;
    // any nonzero state avoids that.
    if (m_state[0] == 0 && m_state[1] == 0 && m_state[2] == 0 && m_state[3] == 0) {
        m_state[0] = 88;
        m_state[1] = 83;
        m_state[2] = 65;
        m_state[3] = 68;
    }
    // Eight steps are discarded so that the first number handed out is already well mixed.
    for (int i = 0; i < 8; ++i) advance();
}

// One xorshift step: the oldest word is mixed with the newest and the others move down. The shift
// widths define the sequence, so every seeded result depends on them.
void XSadd::advance() {
    std::uint32_t t = m_state[0];
    t ^= t << 15;
    t ^= t >> 18;
    t ^= m_state[3] << 11;
    m_state[0] = m_state[1];
    m_state[1] = m_state[2];
    m_state[2] = m_state[3];
    m_state[3] = t;
}

// Steps first, then adds the two newest words modulo 2^32.
std::uint32_t XSadd::getUint32() {
    advance();
    return m_state[3] + m_state[2];
}

// Keeps the upper 24 bits and divides by 2^24, so the result is at least 0 and at most
// 16777215/16777216, never 1.
double XSadd::getFloat() { return static_cast<double>(getUint32() >> 8) * (1.0 / 16777216.0); }

// Runs over the length of a; b must be at least as long.
double squaredDistance(std::span<const double> a, std::span<const double> b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double difference = a[i] - b[i];
        sum += difference * difference;
    }
    return sum;
}

// Repeats assignment and averaging until no centroid moves beyond the tolerance or the iteration
// limit is reached. The returned clusters come from the last assignment, and the centroids are the
// means taken after it.
KMeansResult ConvergenceMeasure::kmeans(const std::vector<std::vector<double>>& vectors, int k, std::uint32_t seed,
                                        KMeansOptions options) const {
    // k < 1 is tested first, so a negative count never reaches the unsigned cast.
    if (k < 1 || static_cast<std::size_t>(k) > vectors.size())
        throw Error("k-means: the cluster count must lie between 1 and the number of vectors (" +
                    std::to_string(vectors.size()) + "), got " + std::to_string(k));
    const PackedVectors data(vectors);
    const std::size_t n = data.count, d = data.dimension, clusterCount = static_cast<std::size_t>(k);

    XSadd random(seed);
    KMeansResult result;
    result.seeding = seedCentroids(data, k, random);
    std::vector<std::vector<double>> centroids;
    for (std::size_t index : result.seeding.centroidIndices) centroids.push_back(vectors[index]);

    std::vector<double> distances(clusterCount * n);
    std::vector<double> sums(clusterCount * d);
    std::vector<std::size_t> sizes(clusterCount);
    std::vector<const double*> points(clusterCount);
    result.clusters.assign(n, 0);

    while (!result.converged && result.iterations < options.maxIterations) {
        ++result.iterations;
        // Fetched anew in each iteration because every centroid is replaced by a new vector with
        // its own buffer at the end of the previous one.
        for (std::size_t c = 0; c < clusterCount; ++c) points[c] = centroids[c].data();
        distancesToPoints(data.panels.get(), data.panelCount, d, n, points.data(), k, distances.data());
        for (std::size_t j = 0; j < n; ++j) {
            // On equal distances the lower cluster index wins, which keeps the assignment
            // reproducible.
            std::size_t best = 0;
            for (std::size_t c = 1; c < clusterCount; ++c)
                if (distances[c * n + j] < distances[best * n + j]) best = c;
            result.clusters[j] = static_cast<int>(best);
        }

        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(sizes.begin(), sizes.end(), 0);
        for (int cluster : result.clusters) ++sizes[static_cast<std::size_t>(cluster)];
        sumByCluster(data.rows.data(), n, d, result.clusters.data(), sums.data());

        bool moved = false;
        for (std::size_t c = 0; c < clusterCount; ++c) {
            // A cluster without vectors keeps its centroid, which then has not moved at all.
            std::vector<double> mean = centroids[c];
            if (sizes[c] > 0)
                for (std::size_t i = 0; i < d; ++i) mean[i] = sums[c * d + i] / static_cast<double>(sizes[c]);
            // The tolerance applies to the squared distance: 0.0001 allows a move of 0.01. Written
            // as a negation so that NaN counts as moved and is not mistaken for convergence.
            if (!(squaredDistance(mean, centroids[c]) <= options.tolerance)) moved = true;
            centroids[c] = std::move(mean);
        }
        result.converged = !moved;
    }
    result.centroids = std::move(centroids);
    return result;
}

// Shannon entropy of the cluster sizes divided by its maximum. Sizes 4, 1, 1 give about 1.25 bits
// of at most 1.58, so about 0.79.
double ConvergenceMeasure::clusterEntropy(const std::vector<std::vector<double>>& vectors, int k) const {
    if (k < 1) throw Error("Convergence measure: the cluster count must be at least 1, got " + std::to_string(k));
    const std::size_t n = vectors.size();
    // With k = 3, at least four vectors are needed; fewer give the highest value, which no
    // threshold up to 1 accepts as converged.
    if (n < static_cast<std::size_t>(k) + 1) return 1;
    const int clusterCount = std::min(k, static_cast<int>(n - 1));

    const KMeansResult result = kmeans(vectors, clusterCount, seed);
    std::vector<std::size_t> sizes(static_cast<std::size_t>(clusterCount));
    for (int cluster : result.clusters) ++sizes[static_cast<std::size_t>(cluster)];
    std::size_t total = 0;
    for (std::size_t size : sizes) total += size;

    double sum = 0;
    for (std::size_t size : sizes) {
        // An empty cluster adds nothing, while log2(0) would turn the sum into NaN.
        if (size == 0) continue;
        const double q = static_cast<double>(size) / static_cast<double>(total);
        sum += q * std::log2(q);
    }
    const double entropy = -sum;
    const double maximum = std::log2(static_cast<double>(clusterCount));
    // A single cluster has a maximum of log2(1) = 0, so the division is avoided and the result is
    // 0.
    return maximum > 0 ? entropy / maximum : 0;
}

bool ConvergenceMeasure::isConverged(const std::vector<std::vector<double>>& vectors, double threshold) const {
    // Low entropy means the vectors crowd into few clusters. A value equal to the threshold does
    // not count as converged.
    return clusterEntropy(vectors) < threshold;
}

} // namespace korrin::engine
