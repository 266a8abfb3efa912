#include "knowledge/knowledge_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace korrin::knowledge {
namespace {

// The search as the knowledge base's rules state it, in plain double arithmetic over every claim.
std::vector<std::pair<std::string, double>> plainSearch(const std::vector<KnowledgeClaim>& claims,
                                                        const std::vector<double>& q, std::size_t maxHits, double least) {
    struct Hit {
        std::string id;
        double similarity, rank;
    };
    std::vector<Hit> hits;
    for (const auto& claim : claims) {
        if (claim.embedding.empty()) continue;
        const std::size_t n = std::min(q.size(), claim.embedding.size());
        double dot = 0, qq = 0, ss = 0;
        for (std::size_t i = 0; i < n; ++i) {
            dot += q[i] * claim.embedding[i];
            qq += q[i] * q[i];
            ss += claim.embedding[i] * claim.embedding[i];
        }
        const double similarity = dot / (std::sqrt(qq) * std::sqrt(ss) + 1e-8);
        if (similarity >= least) hits.push_back({claim.id, similarity, similarity + (claim.validated ? 0.05 : 0.0)});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.rank > b.rank; });
    std::vector<std::pair<std::string, double>> out;
    for (std::size_t i = 0; i < hits.size() && i < maxHits; ++i) out.emplace_back(hits[i].id, hits[i].similarity);
    return out;
}

std::vector<double> unit(std::vector<double> v) {
    double squares = 0;
    for (double x : v) squares += x * x;
    for (double& x : v) x /= std::sqrt(squares);
    return v;
}

// Claims whose cosine to the query lies a few 1e-8 around the least similarity, where the
// single-precision copy cannot tell them apart: the exact value must decide. Dense vectors (the
// sentence encoder's) have a dense copy, mostly zero ones (the hashing embedder's) a sparse one.
TEST(KnowledgeSearch, SinglePrecisionFirstPassGivesTheExactHits) {
    struct Case {
        const char* name;
        std::size_t dimension;
        // Components that are not zero, in the query and in each claim's part orthogonal to it;
        // 0: all of them.
        std::size_t queryComponents, otherComponents;
    };
    for (const Case& c : {Case{"dense", 384, 0, 0}, Case{"sparse", 256, 6, 8}}) {
        const unsigned seed = std::random_device{}();
        SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::normal_distribution<double> noise(0, 1);
        std::vector<std::size_t> columns(c.dimension);
        for (std::size_t k = 0; k < c.dimension; ++k) columns[k] = k;
        std::shuffle(columns.begin(), columns.end(), random);
        const std::size_t queryComponents = c.queryComponents ? c.queryComponents : c.dimension;
        std::vector<double> query(c.dimension);
        for (std::size_t k = 0; k < queryComponents; ++k) query[columns[k]] = noise(random);
        query = unit(query);

        std::vector<KnowledgeClaim> claims;
        std::vector<std::shared_ptr<const ClaimBlock>> blocks;
        for (int b = 0; b < 20; ++b) {
            std::vector<KnowledgeClaim> block;
            for (int i = 0; i < 50; ++i) {
                // A direction orthogonal to the query, mixed in at the wanted cosine: in the
                // sparse case, on columns the query does not use.
                std::vector<double> other(c.dimension);
                if (c.otherComponents) {
                    std::shuffle(columns.begin() + static_cast<std::ptrdiff_t>(queryComponents), columns.end(), random);
                    for (std::size_t k = 0; k < c.otherComponents; ++k) other[columns[queryComponents + k]] = noise(random);
                } else {
                    for (double& x : other) x = noise(random);
                    double along = 0;
                    for (std::size_t k = 0; k < c.dimension; ++k) along += other[k] * query[k];
                    for (std::size_t k = 0; k < c.dimension; ++k) other[k] -= along * query[k];
                }
                other = unit(other);
                const double cosine = 0.62 + (static_cast<double>(random() % 2001) - 1000.0) * 1e-9;
                KnowledgeClaim claim;
                claim.id = std::to_string(b) + "-" + std::to_string(i);
                claim.embedding.resize(c.dimension);
                for (std::size_t k = 0; k < c.dimension; ++k)
                    claim.embedding[k] = cosine * query[k] + std::sqrt(1 - cosine * cosine) * other[k];
                claim.validated = random() % 3 == 0;
                block.push_back(claim);
            }
            auto stored = ClaimBlock::fromClaims(block);
            if (c.otherComponents) {
                ASSERT_EQ(stored->sparseRowStarts().size(), block.size() + 1);
                EXPECT_EQ(stored->singleRows(), nullptr);
            } else {
                ASSERT_NE(stored->singleRows(), nullptr);
                EXPECT_TRUE(stored->sparseRowStarts().empty());
            }
            blocks.push_back(stored);
            claims.insert(claims.end(), block.begin(), block.end());
        }

        for (double least : {0.62, 0.6199995, 0.6200005}) {
            const auto expected = plainSearch(claims, query, 2000, least);
            const auto hits = searchClaims(blocks, query, 2000, least);
            // The same claims; claims whose similarities differ only in the last bits may swap
            // places, as the summation order of the cosine is free.
            ASSERT_EQ(hits.size(), expected.size()) << least;
            std::vector<std::string> hitIds, expectedIds;
            for (std::size_t i = 0; i < hits.size(); ++i) {
                hitIds.push_back(hits[i].claim.id);
                expectedIds.push_back(expected[i].first);
                EXPECT_NEAR(hits[i].similarity, expected[i].second, 1e-14);
            }
            std::sort(hitIds.begin(), hitIds.end());
            std::sort(expectedIds.begin(), expectedIds.end());
            EXPECT_EQ(hitIds, expectedIds) << least;
            EXPECT_GT(hits.size(), 100u);
            EXPECT_LT(hits.size(), 900u);
        }
    }
}

TEST(KnowledgeSearch, RowsOutsideSinglePrecisionAreScannedExactly) {
    struct Case {
        const char* name;
        std::vector<double> embedding;
    };
    std::vector<double> huge(8, 1e31), tiny(8, 1e-40), zeros(8, 0.0), mixed(8, 0.5);
    huge[1] = 2e31;
    tiny[1] = 2e-40;
    mixed[3] = 1e-300; // a single tiny component in a vector of ordinary length is harmless
    const std::vector<double> query = {1, 2, 1, 1, 1, 1, 1, 1};
    for (const auto& c : {Case{"huge", huge}, Case{"tiny", tiny}, Case{"zeros", zeros}, Case{"mixed", mixed}}) {
        KnowledgeClaim claim;
        claim.id = c.name;
        claim.embedding = c.embedding;
        auto block = ClaimBlock::fromClaims({claim});
        const auto expected = plainSearch({claim}, query, 8, -1);
        const auto hits = searchClaims({block}, query, 8, -1);
        ASSERT_EQ(hits.size(), expected.size()) << c.name;
        EXPECT_NEAR(hits[0].similarity, expected[0].second, 1e-14) << c.name;
    }
}

} // namespace
} // namespace korrin::knowledge
