#pragma once
// Where a run stands. The orchestrator's loops work on it as their own variables, and after each
// completed step (a turn with its claims, the end of a round, an evaluation) it is the checkpoint,
// with everything the run needs to go on from there exactly as it would have gone on: the
// solution and feedback of the cycle, the round's claims summary, the replies the next step reads,
// the argument store with its vectors, and the settings and profiles the run started with. The
// session history stores the latest one beside the session record, so a session that failed or
// was aborted can be continued and one that a crash ended loses at most the turn that streamed.

#include "core/json.h"
#include "engine/argument_store.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::engine {

struct RunCheckpoint {
    // What the run does next.
    enum class Step { constructorTurn, devilTurn, roundEnd, teacherEvaluation, finished };

    static constexpr int kSchema = 1;

    Step next = Step::constructorTurn;
    int cycle = 0;
    int round = 0;
    // The current cycle's round limit, granted extra rounds included.
    std::int64_t roundLimit = 0;
    // The solution the cycle started from and the teacher's feedback it works on.
    std::string cycleSolution;
    std::string feedbackText;
    // The claims summary taken when the round started (both turns of a round read the same one).
    std::string roundSummary;
    // The cycle's latest replies; roundEnd reads the critic's, the cycle's end the constructor's.
    std::string constructorReply;
    std::string devilReply;
    double lastScore = 0;
    std::string storedReason;
    std::vector<std::shared_ptr<const Claim>> claims;
    // The session's key in the knowledge base and its journal folder (empty without a journal).
    std::string knowledgeSessionId;
    std::string journalPath;
    // The live record's lengths at this point: a continued run drops what came after.
    std::size_t messageCount = 0;
    std::size_t feedbackCount = 0;
    std::size_t convergenceCount = 0;
    // The stored settings record the run started with, without keys, and the two agents'
    // profiles ({"constructor": profile or null, "devil": …}).
    Json settings = Json::object();
    Json profiles = Json::object();
};

std::string_view stepName(RunCheckpoint::Step step);

// The JSON form the history stores. Vectors are kept exactly (their doubles' bytes, base64).
Json checkpointToJson(const RunCheckpoint& checkpoint);
// Throws Error with a German reason when the value is no checkpoint of a schema this version reads.
RunCheckpoint checkpointFromJson(const Json& json);

} // namespace korrin::engine
