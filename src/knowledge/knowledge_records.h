#pragma once
// The records of the cross-session knowledge base: the index of stored sessions, the stored claims
// (the unit of search), a search hit, the statistics for the browser, and what a finished session
// hands over to be stored.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korrin::knowledge {

// Members of a stored record that this version does not know (another version of the program
// wrote them), each as its name and its JSON text. They are written back after the known members,
// so that a save of this version never drops what another one stored.
using OtherMembers = std::vector<std::pair<std::string, std::string>>;

// One entry of the index: a stored session.
struct KnowledgeSession {
    std::string id;
    std::string problem;
    // When the entry was written (the end of the session), milliseconds since 1970.
    std::int64_t startedAt = 0;
    double finalScore = 0;
    std::string terminationReason;
    std::int64_t claimCount = 0;
    std::string profileA;
    std::string profileB;
    OtherMembers otherMembers = {};

    bool operator==(const KnowledgeSession&) const = default;
};

// The content of "knowledge/index.json". Its "version" is always written as 1 and never checked
// on reading.
struct KnowledgeIndex {
    std::int64_t version = 1;
    std::vector<KnowledgeSession> sessions;
    std::int64_t lastUpdated = 0;
    OtherMembers otherMembers = {};
};

// One stored claim of a finished session.
struct KnowledgeClaim {
    std::string id;
    std::string text;
    std::string agent;
    std::string sessionId;
    std::string sessionProblem;
    // Empty when the stored claim has no usable vector; such a claim is never a search hit.
    std::vector<double> embedding;
    std::int64_t timestamp = 0;
    double teacherScore = 0;
    bool validated = false;

    bool operator==(const KnowledgeClaim&) const = default;
};

struct KnowledgeHit {
    KnowledgeClaim claim;
    // The plain cosine similarity to the query (the validation bonus only orders the hits).
    double similarity = 0;
};

struct KnowledgeStats {
    std::int64_t totalSessions = 0;
    std::int64_t totalClaims = 0;
    std::int64_t validatedClaims = 0;
    // Rounded to whole numbers, halves upwards; NaN when a stored score is not a number.
    double validationRate = 0;
    double averageScore = 0;
    // Newest first.
    std::vector<KnowledgeSession> sessions;
    // The five best of `sessions` by final score; equal scores keep the newest-first order.
    std::vector<KnowledgeSession> topSessions;
    bool isLoaded = false;
};

// One claim of a finished session as the argument store holds it.
struct SessionClaim {
    std::string id;
    std::string text;
    std::string agent;
    std::vector<double> embedding;
    std::int64_t timestamp = 0;
};

// What the orchestrator stores at the end of a session.
struct SessionToSave {
    std::string sessionId;
    std::string problem;
    std::vector<SessionClaim> claims;
    double finalScore = 0;
    std::string terminationReason;
    std::string profileA;
    std::string profileB;
};

// A claim's stored score counts as validated from this score on.
inline constexpr double kValidationScore = 75;

} // namespace korrin::knowledge
