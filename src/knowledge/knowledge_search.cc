#include "knowledge/knowledge_search.h"

#include "knowledge/vector_scan.h"

#include <algorithm>
#include <cmath>

namespace korrin::knowledge {
namespace {

// Far above the largest difference between a similarity from the single-precision copy and the
// exact one (about 1.3e-7), far below any difference that matters between two claims.
constexpr double kSinglePrecisionMargin = 1e-6;

} // namespace

std::vector<KnowledgeHit> searchClaims(const std::vector<std::shared_ptr<const ClaimBlock>>& blocks,
                                       const std::vector<double>& query, std::size_t maxHits, double minSimilarity) {
    // The query's sum of squares depends on how many components a stored vector shares with it.
    std::vector<double> querySquares(query.size() + 1, -1.0);
    struct Candidate {
        const ClaimBlock* block;
        std::size_t index;
        double similarity;
        double rank;
    };
    std::vector<Candidate> candidates;
    std::vector<double> dots, squares;
    auto consider = [&](const ClaimBlock& block, std::size_t i, std::size_t n, double dot, double rowSquares) {
        if (querySquares[n] < 0) querySquares[n] = sumOfSquares(query.data(), n);
        const double similarity = dot / (std::sqrt(querySquares[n]) * std::sqrt(rowSquares) + 1e-8);
        if (similarity >= minSimilarity)
            candidates.push_back({&block, i, similarity, similarity + (block.entry(i).validated ? kValidatedBonus : 0.0)});
    };
    for (const auto& block : blocks) {
        const bool sparse = !block->sparseRowStarts().empty();
        if ((block->singleRows() || sparse) && block->uniformLength() <= query.size()) {
            // A first pass over the single-precision copy. Its similarities lie within about 1.3e-7
            // of the exact ones (each component off by at most 2^-24 of itself, the exact norms);
            // only rows within 1e-6 of the least similarity are computed exactly, so the hits are
            // the same as from the full scan. The sparse copy leaves out only zeros, which add
            // nothing to a dot product.
            const std::size_t n = block->uniformLength();
            if (querySquares[n] < 0) querySquares[n] = sumOfSquares(query.data(), n);
            const double queryNorm = std::sqrt(querySquares[n]);
            dots.resize(block->size());
            if (sparse)
                sparseDots(query.data(), block->sparseRowStarts().data(), block->sparseComponents().data(),
                           block->size(), dots.data());
            else
                singleDots(query.data(), block->singleRows(), block->size(), block->singleStride(), n, dots.data());
            const auto& norms = block->norms();
            for (std::size_t i = 0; i < block->size(); ++i) {
                const double near = dots[i] / (queryNorm * norms[i] + 1e-8);
                if (near < minSimilarity - kSinglePrecisionMargin) continue;
                const double dot = dotAndSquares(query.data(), block->vector(i), n).dot;
                const double similarity = dot / (queryNorm * norms[i] + 1e-8);
                if (similarity >= minSimilarity)
                    candidates.push_back({block.get(), i, similarity,
                                          similarity + (block->entry(i).validated ? kValidatedBonus : 0.0)});
            }
            continue;
        }
        if (block->uniformLength() > 0) {
            // The usual block: one length for all, rows one after another.
            const std::size_t n = std::min(block->uniformLength(), query.size());
            dots.resize(block->size());
            squares.resize(block->size());
            dotsAndSquares(query.data(), block->vector(0), block->size(), block->uniformStride(), n, dots.data(),
                           squares.data());
            for (std::size_t i = 0; i < block->size(); ++i) consider(*block, i, n, dots[i], squares[i]);
            continue;
        }
        for (std::size_t i = 0; i < block->size(); ++i) {
            const auto& entry = block->entry(i);
            if (entry.vectorLength == 0) continue;
            const std::size_t n = std::min(entry.vectorLength, query.size());
            const DotAndSquares sums = dotAndSquares(query.data(), block->vector(i), n);
            consider(*block, i, n, sums.dot, sums.squares);
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.rank > b.rank; });
    std::vector<KnowledgeHit> hits;
    for (std::size_t i = 0; i < candidates.size() && i < maxHits; ++i)
        hits.push_back({candidates[i].block->claim(candidates[i].index), candidates[i].similarity});
    return hits;
}

} // namespace korrin::knowledge
