#pragma once
// The claims of one session: every claim extracted from an agent's reply, with its vector, unless
// it repeats a claim the session already holds. The store feeds the prompts a budgeted summary of
// what has been said, the convergence measure the vectors of a cycle, the journal its argument
// graph, and at the end the knowledge base the session's claims. It lives in memory with its
// orchestrator; claims are never changed or removed.

#include "knowledge/knowledge_records.h"
#include "knowledge/text_embedder.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korrin::engine {

struct Claim {
    std::string id;
    std::string text;
    std::string agent; // "constructor" or "devil"
    // The first 500 characters of the reply the claim came from.
    std::string sourceTurn;
    int round = 0;
    int cycle = 0;
    std::vector<double> embedding;
    // Milliseconds since 1970 when the claim was added.
    std::int64_t timestamp = 0;
};

// The sum of a[i]·b[i] over the length of a, divided by (|a|·|b| + 1e-8): a zero vector has
// similarity 0 with everything. NaN when b is shorter than a (the vectors of one session have one
// length).
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b);

class ArgumentStore {
public:
    explicit ArgumentStore(std::shared_ptr<knowledge::TextEmbedder> embedder);

    // Embeds the text and appends a new claim (fresh id, time now); gives its id. The embedder's
    // failure is passed on.
    asio::awaitable<std::string> addClaim(std::string text, std::string agent, std::string sourceTurn, int round,
                                          int cycle);
    // Whether the text's best similarity to any stored claim reaches the threshold. With no stored
    // claim: false, without embedding the text.
    asio::awaitable<bool> isAlreadyDiscussed(std::string text, double threshold);

    // Takes the claims of a stored run back in their order, with their vectors as stored; only
    // into an empty store (a continued run), else Error.
    void restore(std::vector<std::shared_ptr<const Claim>> claims);

    std::vector<std::vector<double>> getEmbeddingsByCycle(int cycle) const;
    // The lines of the claims already discussed for the prompts, within the character budget
    // (UTF-16 code units): the cycle's last `currentWindow` claims, then, from cycle 1 on, the last
    // `earlierWindow` claims of earlier cycles; "Noch keine Argumente diskutiert." without any.
    std::string getContextSummary(int cycle, std::size_t currentWindow = 15, std::size_t earlierWindow = 5,
                                  std::size_t budget = 6000) const;
    // Cycles in ascending order, each with its claims in the order they were added.
    std::map<int, std::vector<std::shared_ptr<const Claim>>> getClaimsByCycle() const;
    std::size_t count() const { return m_claims.size(); }
    std::vector<std::shared_ptr<const Claim>> getAllClaims() const { return m_claims; }
    asio::awaitable<std::vector<double>> embedText(std::string text);

    // The claims as the knowledge base stores them at the end of the session.
    std::vector<knowledge::SessionClaim> sessionClaims() const;

private:
    std::shared_ptr<knowledge::TextEmbedder> m_embedder;
    std::vector<std::shared_ptr<const Claim>> m_claims;
};

} // namespace korrin::engine
