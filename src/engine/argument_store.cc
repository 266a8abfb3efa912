/*
 * Keeps the claims of a session in one list, in the order they were appended, and answers
 * questions about them by scanning it. A new text usually goes through isAlreadyDiscussed and then
 * addClaim; each embeds the text itself, and addClaim does not look for duplicates, so refusing a
 * repeated claim is up to the caller. The summary, the grouping by cycle and the session records
 * are read from the same list. Claims are held through shared pointers to const, so lists handed
 * out share the claims instead of duplicating their vectors.
 */
#include "engine/argument_store.h"

#include "core/error.h"
#include "core/id.h"
#include "core/text.h"

#include <cmath>
#include <limits>

namespace korrin::engine {
namespace {

// The names in braces must match the keys that getContextSummary passes to fillTemplate, character
// for character.
constexpr std::string_view kCurrentLine = "[{agent letter}, R{round number}]: {text}";
constexpr std::string_view kEarlierLine = "[Zyklus {cycle number}, {agent letter}]: {text}";
constexpr std::string_view kNothingDiscussed = "Noch keine Argumente diskutiert.";
constexpr std::size_t kCurrentTextCharacters = 200;
constexpr std::size_t kEarlierTextCharacters = 150;

// Any agent other than "constructor" is shown as B.
std::string_view agentLetter(const Claim& claim) { return claim.agent == "constructor" ? "A" : "B"; }

// The last `window` claims that pass the filter, in the order they were added.
template <typename Filter>
std::vector<const Claim*> lastClaims(const std::vector<std::shared_ptr<const Claim>>& claims, std::size_t window,
                                     Filter filter) {
    std::vector<const Claim*> selected;
    for (const auto& claim : claims)
        if (filter(*claim)) selected.push_back(claim.get());
    // Drops from the front: of 18 matching claims with a window of 15, the three oldest go. The
    // remaining pointers are borrowed from the store's list.
    if (selected.size() > window) selected.erase(selected.begin(), selected.end() - static_cast<std::ptrdiff_t>(window));
    return selected;
}

} // namespace

double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
    // NaN compares false with everything, so in isAlreadyDiscussed such a claim can never become
    // the best match.
    if (b.size() < a.size()) return std::numeric_limits<double>::quiet_NaN();
    double dot = 0, squaresA = 0, squaresB = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        squaresA += a[i] * a[i];
        squaresB += b[i] * b[i];
    }
    // The small addend prevents a division by zero, but also keeps two equal unit vectors just
    // below 1, at about 0.99999999.
    return dot / (std::sqrt(squaresA) * std::sqrt(squaresB) + 1e-8);
}

ArgumentStore::ArgumentStore(std::shared_ptr<knowledge::TextEmbedder> embedder) : m_embedder(std::move(embedder)) {
    if (!m_embedder) throw Error("ArgumentStore: an embedder is required");
}

asio::awaitable<std::string> ArgumentStore::addClaim(std::string text, std::string agent, std::string sourceTurn,
                                                     int round, int cycle) {
    auto claim = std::make_shared<Claim>();
    // Embedding comes before the append, so a failure leaves the store as it was. The text is
    // passed without a move because the claim still needs it below.
    claim->embedding = co_await m_embedder->embed(text);
    claim->id = generateId();
    claim->text = std::move(text);
    claim->agent = std::move(agent);
    claim->sourceTurn = std::move(sourceTurn);
    claim->round = round;
    claim->cycle = cycle;
    claim->timestamp = nowMs();
    m_claims.push_back(claim);
    co_return claim->id;
}

asio::awaitable<bool> ArgumentStore::isAlreadyDiscussed(std::string text, double threshold) {
    if (m_claims.empty()) co_return false;
    const std::vector<double> vector = co_await m_embedder->embed(std::move(text));
    // Starting at 0 hides negative similarities: with at least one stored claim, a threshold of 0
    // or less is reached by any text.
    double best = 0;
    for (const auto& claim : m_claims) {
        const double similarity = cosineSimilarity(vector, claim->embedding);
        if (similarity > best) best = similarity;
    }
    co_return best >= threshold;
}

void ArgumentStore::restore(std::vector<std::shared_ptr<const Claim>> claims) {
    // The assignment below replaces the whole list, so claims already held would be lost.
    if (!m_claims.empty()) throw Error("ArgumentStore: claims are only restored into an empty store");
    m_claims = std::move(claims);
}

std::vector<std::vector<double>> ArgumentStore::getEmbeddingsByCycle(int cycle) const {
    std::vector<std::vector<double>> vectors;
    for (const auto& claim : m_claims)
        if (claim->cycle == cycle) vectors.push_back(claim->embedding);
    return vectors;
}

std::string ArgumentStore::getContextSummary(int cycle, std::size_t currentWindow, std::size_t earlierWindow,
                                             std::size_t budget) const {
    std::vector<std::string> lines;
    std::size_t used = 0;
    // The running length counts the lines only; each step stops at the first line that does not
    // fit, so the budget drops the newest claims of a window.
    const double currentBudget = 0.7 * static_cast<double>(budget);
    // With the default budget of 6000 the current cycle may fill 4200 code units, which leaves at
    // least 1800 for earlier cycles.
    for (const Claim* claim : lastClaims(m_claims, currentWindow, [&](const Claim& c) { return c.cycle == cycle; })) {
        const std::string text = utf16Prefix(claim->text, kCurrentTextCharacters);
        // Rounds and cycles are stored counting from 0 and shown counting from 1.
        const std::string round = std::to_string(claim->round + 1);
        std::string line = fillTemplate(kCurrentLine, {{"{agent letter}", agentLetter(*claim)}, {"{round number}", round}, {"{text}", text}});
        const std::size_t length = utf16Length(line);
        if (static_cast<double>(used + length) > currentBudget) break;
        used += length;
        lines.push_back(std::move(line));
    }
    // Earlier claims are measured against the whole budget, so they may also use what the current
    // cycle left of its share.
    if (cycle > 0) {
        for (const Claim* claim : lastClaims(m_claims, earlierWindow, [&](const Claim& c) { return c.cycle < cycle; })) {
            const std::string text = utf16Prefix(claim->text, kEarlierTextCharacters);
            const std::string number = std::to_string(claim->cycle + 1);
            std::string line =
                fillTemplate(kEarlierLine, {{"{cycle number}", number}, {"{agent letter}", agentLetter(*claim)}, {"{text}", text}});
            const std::size_t length = utf16Length(line);
            if (used + length > budget) break;
            used += length;
            lines.push_back(std::move(line));
        }
    }
    if (lines.empty()) return std::string(kNothingDiscussed);
    std::string summary;
    // Every line holds fixed characters from its template, so the summary is empty just before the
    // first line and no newline leads.
    for (const auto& line : lines) summary += (summary.empty() ? "" : "\n") + line;
    return summary;
}

// A cycle without claims has no entry in the map.
std::map<int, std::vector<std::shared_ptr<const Claim>>> ArgumentStore::getClaimsByCycle() const {
    std::map<int, std::vector<std::shared_ptr<const Claim>>> byCycle;
    for (const auto& claim : m_claims) byCycle[claim->cycle].push_back(claim);
    return byCycle;
}

asio::awaitable<std::vector<double>> ArgumentStore::embedText(std::string text) {
    co_return co_await m_embedder->embed(std::move(text));
}

// Round, cycle and source turn are not carried into these records.
std::vector<knowledge::SessionClaim> ArgumentStore::sessionClaims() const {
    std::vector<knowledge::SessionClaim> claims;
    claims.reserve(m_claims.size());
    for (const auto& claim : m_claims)
        claims.push_back({claim->id, claim->text, claim->agent, claim->embedding, claim->timestamp});
    return claims;
}

} // namespace korrin::engine
