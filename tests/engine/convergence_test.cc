/*
 * Tests the convergence measure, which groups vectors by k-means and turns the cluster sizes into
 * an entropy between 0 (all in one cluster) and 1 (evenly spread over five). The seeding draws
 * from the XSadd generator, so a fixed seed fixes the starting centroids and everything after
 * them. That is why the tests can demand exact equality, both with pinned numbers and with a
 * scalar reference that consumes the same random sequence. Changing the order of draws or of
 * floating-point operations on either side breaks that match.
 */
#include "engine/convergence.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace korrin::engine {
namespace {

using Vectors = std::vector<std::vector<double>>;

Vectors oneComponent(std::initializer_list<double> values) {
    Vectors vectors;
    for (double value : values) vectors.push_back({value});
    return vectors;
}

TEST(XSadd, FirstOutputsForSeed42) {
    XSadd random(42);
    const std::vector<std::uint32_t> expected = {2341942391u, 2953978141u, 525811827u,
                                                 73644369u,   252980253u,  549161274u};
    for (std::uint32_t value : expected) EXPECT_EQ(random.getUint32(), value);

    XSadd floats(42);
    // Each float is the matching integer reduced to its upper 24 bits: 2341942391 >> 8 = 9148212,
    // and 9148212 / 2^24 = 0.54527592...
    for (double value : {0.5452759265899658, 0.6877766251564026, 0.12242507934570312, 0.017146646976470947})
        EXPECT_EQ(floats.getFloat(), value);
}

TEST(XSadd, FloatsStayBelowOne) {
    XSadd random(7);
    for (int i = 0; i < 100000; ++i) {
        double value = random.getFloat();
        ASSERT_GE(value, 0.0);
        // A value of 1.0 would be fatal for seeding, where floor(value * n) picks an index and
        // must stay below n.
        ASSERT_LT(value, 1.0);
    }
}

TEST(KMeans, EightOneComponentVectors) {
    ConvergenceMeasure measure;
    const Vectors vectors = oneComponent({0, 1, 2, 3, 10, 11, 20, 30});
    const KMeansResult result = measure.kmeans(vectors, 5, 42);

    // The first draw gives floor(0.545 * 8) = 4, the vector 10. The squared distances to it are
    // 100, 81, 64, 49, 0, 1, 100 and 400, and the next draws 0.688, 0.122 and 0.017 fall on
    // indices 7, 0 and 0 in their running sum.
    EXPECT_EQ(result.seeding.centroidIndices, (std::vector<std::size_t>{4, 7, 0, 6, 3}));
    ASSERT_EQ(result.seeding.steps.size(), 4u);
    EXPECT_EQ(result.seeding.steps[0].candidates, (std::vector<std::size_t>{7, 0, 0}));
    EXPECT_EQ(result.seeding.steps[0].winner, 7u);
    // With 30 as second centroid the smallest distances add up to 100 + 81 + 64 + 49 + 0 + 1 + 100
    // + 0 = 395, less than the 515 for index 0.
    EXPECT_EQ(result.seeding.steps[0].potentials[0], 395.0);

    EXPECT_TRUE(result.converged);
    // The first pass moves centroids to their means, such as 10 to 10.5; the second moves nothing
    // and so ends the run.
    EXPECT_EQ(result.iterations, 2);
    EXPECT_EQ(result.clusters, (std::vector<int>{2, 2, 4, 4, 0, 0, 3, 1}));
    // Cluster sizes 2, 1, 1, 2, 2 give 3 * 0.25 * 2 + 2 * 0.125 * 3 = 2.25 bits, divided by
    // log2(5) = 2.3219.
    EXPECT_EQ(measure.clusterEntropy(vectors), 0.9690222556651344);
}

TEST(ClusterEntropy, FixedCases) {
    ConvergenceMeasure measure;
    std::vector<double> a(384, 0.25), b(384, -0.5);
    struct Case {
        const char* name;
        Vectors vectors;
        double expected;
    };
    const std::vector<Case> cases = {
        {"no vectors", {}, 1},
        {"five different vectors", oneComponent({1, 2, 3, 4, 5}), 1},
        {"six identical vectors", Vectors(6, a), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(measure.clusterEntropy(c.vectors), c.expected) << c.name;

    Vectors sevenAndOne(7, a);
    sevenAndOne.push_back(b);
    const double entropy = measure.clusterEntropy(sevenAndOne);
    // Sizes 7 and 1 out of 8 give about 0.5436 bits, and 0.5436 / 2.3219 = 0.2341.
    EXPECT_NEAR(entropy, 0.2341, 5e-5);
    EXPECT_FALSE(measure.isConverged(sevenAndOne, 0.15));
    EXPECT_TRUE(measure.isConverged(sevenAndOne, 0.25));

    // Identical vectors all fall into cluster 0: ties go to the lowest centroid index.
    const KMeansResult identical = measure.kmeans(Vectors(6, a), 5, 42);
    EXPECT_EQ(identical.clusters, std::vector<int>(6, 0));
    EXPECT_TRUE(measure.isConverged(Vectors(6, a), 1e-9));
    // Five vectors, even identical ones, give entropy 1, which is not below the threshold 1.0. A
    // verdict needs more vectors than the five clusters.
    EXPECT_FALSE(measure.isConverged(Vectors(5, a), 1.0));
}

TEST(ClusterEntropy, RejectsVectorsOfDifferentLengths) {
    ConvergenceMeasure measure;
    Vectors vectors(6, std::vector<double>(384, 0.1));
    vectors[3].resize(256);
    EXPECT_KORRIN_ERROR(measure.clusterEntropy(vectors),
                        "Convergence measure: all vectors must have the same length (vector 0 has 384 "
                        "components, vector 3 has 256)");
}

// A plain transcription of the algorithm, one scalar at a time, to check the vectorised
// implementation against it to the bit.
struct Reference {
    // Leaves result.seeding unfilled; the comparison covers clusters, iterations, convergence and
    // centroids.
    static KMeansResult kmeans(const Vectors& p, int k, std::uint32_t seed, int maxIterations, double tolerance) {
        const std::size_t n = p.size();
        XSadd random(seed);
        // Candidates per seeding step: 2 + floor(ln 5) = 3 for k = 5, and 4 for k = 9.
        const int trials = 2 + static_cast<int>(std::floor(std::log(k)));
        KMeansResult result;
        std::vector<std::vector<double>> centroids;
        std::size_t first = static_cast<std::size_t>(std::floor(random.getFloat() * static_cast<double>(n)));
        centroids.push_back(p[first]);
        std::vector<double> closest(n), prob(n), cum(n);
        for (std::size_t j = 0; j < n; ++j) closest[j] = squaredDistance(p[j], centroids[0]);
        auto weigh = [&] {
            double total = 0;
            for (double value : closest) total += value;
            // Multiplying by the reciprocal rounds differently from dividing by the total, so it
            // must stay this way for the results to match to the bit.
            double reciprocal = 1 / total;
            for (std::size_t j = 0; j < n; ++j) prob[j] = closest[j] * reciprocal;
        };
        weigh();
        for (int c = 1; c < k; ++c) {
            cum[0] = prob[0];
            for (std::size_t j = 1; j < n; ++j) cum[j] = cum[j - 1] + prob[j];
            std::vector<std::size_t> candidates;
            for (int t = 0; t < trials; ++t) {
                double u = random.getFloat();
                // Finds the first index whose running sum reaches u. The bound on j keeps the last
                // index when rounding leaves the final sum just below u.
                std::size_t j = 0;
                while (j + 1 < n && u > cum[j]) ++j;
                candidates.push_back(j);
            }
            double bestPotential = 0;
            std::vector<double> best;
            std::size_t winner = 0;
            for (std::size_t t = 0; t < candidates.size(); ++t) {
                std::vector<double> next(n);
                double potential = 0;
                for (std::size_t j = 0; j < n; ++j) {
                    next[j] = std::min(closest[j], squaredDistance(p[candidates[t]], p[j]));
                    potential += next[j];
                }
                // Strictly smaller, so the earliest candidate wins a tie.
                if (t == 0 || potential < bestPotential) {
                    bestPotential = potential;
                    best = next;
                    winner = candidates[t];
                }
            }
            centroids.push_back(p[winner]);
            // Keeps the distance to the nearest centroid so far, so each step measures only
            // against its new candidates.
            closest = best;
            weigh();
        }
        result.clusters.assign(n, 0);
        while (!result.converged && result.iterations < maxIterations) {
            ++result.iterations;
            for (std::size_t j = 0; j < n; ++j) {
                int best = 0;
                for (int c = 1; c < k; ++c)
                    if (squaredDistance(p[j], centroids[c]) < squaredDistance(p[j], centroids[best])) best = c;
                result.clusters[j] = best;
            }
            bool converged = true;
            for (int c = 0; c < k; ++c) {
                std::vector<double> sum(p[0].size(), 0.0);
                int size = 0;
                for (std::size_t j = 0; j < n; ++j) {
                    if (result.clusters[j] != c) continue;
                    ++size;
                    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += p[j][i];
                }
                // An empty cluster keeps its centroid, which avoids dividing by zero, and does not
                // hold up convergence.
                if (size == 0) continue;
                for (double& value : sum) value /= size;
                // Written as a negated <= so that a NaN distance counts as not converged. The
                // tolerance applies to the squared distance.
                if (!(squaredDistance(sum, centroids[static_cast<std::size_t>(c)]) <= tolerance)) converged = false;
                centroids[static_cast<std::size_t>(c)] = sum;
            }
            result.converged = converged;
        }
        result.centroids = centroids;
        return result;
    }
};

// Scatters the vectors around the given number of random centres in turn and scales each to length
// 1. The normal distribution may produce other values under another standard library, so tests
// should compare computations on this data and not pin numbers.
Vectors randomUnitVectors(std::size_t count, std::size_t dimension, unsigned seed, int ideas) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> noise(0, 1);
    Vectors centres(static_cast<std::size_t>(ideas), std::vector<double>(dimension));
    for (auto& centre : centres)
        for (double& value : centre) value = noise(generator);
    Vectors vectors;
    for (std::size_t j = 0; j < count; ++j) {
        std::vector<double> v = centres[j % centres.size()];
        double norm = 0;
        for (double& value : v) {
            value += 0.6 * noise(generator);
            norm += value * value;
        }
        for (double& value : v) value /= std::sqrt(norm);
        vectors.push_back(std::move(v));
    }
    return vectors;
}

TEST(KMeans, MatchesThePlainAlgorithmToTheBit) {
    ConvergenceMeasure measure;
    struct Case {
        std::size_t count, dimension;
        int ideas, k, maxIterations;
        double tolerance;
    };
    // A tolerance of -1 can never be met, so that case runs through all 100 iterations. Lengths 3
    // and 17 leave components over when a vector is processed in blocks.
    const std::vector<Case> cases = {
        {6, 3, 2, 5, 100, 1e-6},    {13, 256, 3, 5, 100, 1e-6}, {61, 384, 7, 5, 100, 1e-6},
        {300, 384, 5, 5, 100, 1e-6}, {50, 384, 50, 5, 100, -1},  {97, 17, 4, 9, 100, 1e-6},
    };
    for (const auto& c : cases) {
        const Vectors vectors = randomUnitVectors(c.count, c.dimension, static_cast<unsigned>(c.count * 31 + c.dimension), c.ideas);
        const KMeansResult expected = Reference::kmeans(vectors, c.k, 42, c.maxIterations, c.tolerance);
        const KMeansResult actual = measure.kmeans(vectors, c.k, 42, {c.maxIterations, c.tolerance});
        SCOPED_TRACE(testing::Message() << c.count << " vectors of " << c.dimension);
        EXPECT_EQ(actual.clusters, expected.clusters);
        EXPECT_EQ(actual.iterations, expected.iterations);
        EXPECT_EQ(actual.converged, expected.converged);
        ASSERT_EQ(actual.centroids.size(), expected.centroids.size());
        for (std::size_t c2 = 0; c2 < actual.centroids.size(); ++c2)
            EXPECT_TRUE(actual.centroids[c2] == expected.centroids[c2]) << "centroid " << c2;
    }
}

TEST(KMeans, SameOrderSameClusters) {
    ConvergenceMeasure measure;
    Vectors vectors = randomUnitVectors(40, 64, 3, 6);
    const double first = measure.clusterEntropy(vectors);
    // Repeating the call on the same object must give the same value, so no state may carry over
    // between calls.
    EXPECT_EQ(measure.clusterEntropy(vectors), first);
    const KMeansResult once = measure.kmeans(vectors, 5, 42);
    EXPECT_EQ(measure.kmeans(vectors, 5, 42).clusters, once.clusters);
}

TEST(KMeans, NonFiniteInputDoesNotFail) {
    ConvergenceMeasure measure;
    // Seven vectors are enough for the clustering to run. Squaring 1e300 overflows to infinity,
    // and infinite distances lead to NaN in the weights, yet the entropy must come out finite.
    Vectors vectors = oneComponent({0, 1, 2, 3, 4, 5, 6});
    vectors[2][0] = 1e300;
    vectors[5][0] = std::numeric_limits<double>::infinity();
    const double entropy = measure.clusterEntropy(vectors);
    EXPECT_TRUE(std::isfinite(entropy));
}

} // namespace
} // namespace korrin::engine
