#pragma once
// The knowledge base's search as a plain function over stored claim blocks: a linear scan with
// the knowledge base's cosine (over the components the query and a stored vector share), the
// least similarity applied to the plain cosine, and a stable order in which a validated claim
// counts 0.05 closer.

#include "knowledge/claim_block.h"

#include <memory>
#include <vector>

namespace korrin::knowledge {

inline constexpr double kValidatedBonus = 0.05;

std::vector<KnowledgeHit> searchClaims(const std::vector<std::shared_ptr<const ClaimBlock>>& blocks,
                                       const std::vector<double>& query, std::size_t maxHits, double minSimilarity);

} // namespace korrin::knowledge
