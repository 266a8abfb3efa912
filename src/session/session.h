#pragma once
// The records a deliberation session is made of: the session itself, one agent turn, one teacher
// evaluation, and the fixed texts for statuses, termination reasons and agent keys. The engine's
// live session store hands these out as shared, immutable snapshots, so a record that does not
// change is shared between snapshots and views can tell a change by identity alone. They sit below
// the engine so that the journal and the front ends read them without it.

#include "core/json.h"
#include "session/shared_text.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::session {

// The value of Session::status.
struct SessionStatus {
    static constexpr std::string_view running = "running";
    static constexpr std::string_view done = "done";
    static constexpr std::string_view error = "error";
};

// The value of Session::terminationReason once a run has ended with a result.
struct TerminationReason {
    static constexpr std::string_view teacherApproved = "teacher_approved";
    static constexpr std::string_view scoreThreshold = "score_threshold";
    static constexpr std::string_view maxIterations = "max_iterations";
    static constexpr std::string_view aborted = "aborted";
};

// The value of AgentMessage::agent: Agent A builds the solution, Agent B attacks it.
struct AgentKey {
    static constexpr std::string_view constructor = "constructor";
    static constexpr std::string_view devil = "devil";
};

// One turn of one agent. Its text grows while the reply streams in; every growth is a new record,
// which shares the text's finished pieces with the one before.
struct AgentMessage {
    std::string id;
    std::string agent;
    SharedText text;
    int cycle = 0;
    int round = 0;
    // Milliseconds since 1970 when the turn started.
    std::int64_t timestamp = 0;
    // Added beside the record: the service and the model that wrote the turn (a continued session
    // may go on with another one), written only when known.
    std::optional<std::string> service;
    std::optional<std::string> model;

    Json toJson() const {
        Json json = Json::object();
        json["id"] = id;
        json["agent"] = agent;
        json["text"] = text;
        json["cycle"] = cycle;
        json["round"] = round;
        json["timestamp"] = timestamp;
        if (service) json["service"] = *service;
        if (model) json["model"] = *model;
        return json;
    }
};

// One teacher evaluation. The teacher's answer is kept in its own terms: the score is not clamped
// and may be NaN when the answer held no number, and breakdown and feedback text are the parsed
// JSON values as they came, so a later reader sees exactly what the teacher said.
struct TeacherFeedback {
    double score = 0;
    std::optional<Json> breakdown;
    bool approved = false;
    std::optional<Json> feedbackText;
    Json missingAspects = Json::array();
    int cycle = 0;

    Json toJson() const {
        Json json = Json::object();
        json["score"] = score;
        if (breakdown) json["breakdown"] = *breakdown;
        json["approved"] = approved;
        if (feedbackText) json["feedbackText"] = *feedbackText;
        json["missingAspects"] = missingAspects;
        json["cycle"] = cycle;
        return json;
    }
};

// The roles whose requests a session counts, in the order tables list them. The single answer
// counts its own request and its evaluation, apart from the debate.
struct UsageRole {
    static constexpr std::string_view constructor = "constructor";
    static constexpr std::string_view devil = "devil";
    static constexpr std::string_view teacher = "teacher";
    static constexpr std::string_view extraction = "extraction";
    static constexpr std::string_view summary = "summary";
    static constexpr std::string_view singleAnswer = "singleAnswer";
};
inline constexpr std::string_view kUsageRoles[] = {UsageRole::constructor, UsageRole::devil, UsageRole::teacher,
                                                   UsageRole::extraction, UsageRole::summary, UsageRole::singleAnswer};

// The requests of one role in a session. What the services reported and what was estimated from
// text lengths (for requests whose service reported nothing) are kept apart, so an estimate is
// never shown as a count. The cost is in US dollars, from the price table, for the requests whose
// model had a price.
struct RoleUsage {
    std::int64_t requests = 0;
    std::int64_t inputTokens = 0;
    std::int64_t outputTokens = 0;
    std::int64_t estimatedInputTokens = 0;
    std::int64_t estimatedOutputTokens = 0;
    double costUsd = 0;
    std::int64_t unpricedRequests = 0;

    std::int64_t totalTokens() const { return inputTokens + outputTokens + estimatedInputTokens + estimatedOutputTokens; }
    // The one way usage is summed: every count and the cost.
    RoleUsage& operator+=(const RoleUsage& more);
    bool operator==(const RoleUsage&) const = default;
    Json toJson() const;
    static RoleUsage fromJson(const Json& json);
};

// A session id names files (its claim file, its lease), so it must be a plain file name:
// letters, digits, "-", "_" and "." only, not starting with ".", at most 200 characters.
bool isSafeSessionId(std::string_view id);

// The service and model one role's requests go to.
struct RoleModel {
    std::string service;
    std::string model;
    bool operator==(const RoleModel&) const = default;
};

// The convergence measure after one round: the cluster entropy of the cycle's claims against the
// threshold it was tested with, and whether the inner loop stopped after this round.
struct ConvergencePoint {
    int cycle = 0;
    int round = 0;
    double entropy = 1;
    double threshold = 0;
    bool converged = false;
    bool loopEnded = false;
    std::int64_t claimCount = 0;
    bool operator==(const ConvergencePoint&) const = default;
};

// The answer Agent A's model gives to the problem alone, and the teacher's score of it, for the
// comparison with the debate. status: "running", "done" or "error".
struct SingleAnswer {
    std::string status;
    std::string text;
    std::optional<double> score;
    std::optional<std::string> errorMessage;
    bool operator==(const SingleAnswer&) const = default;
};

// The lists are shared between snapshots: a change builds a new list of the same record pointers
// plus the one new or grown record, so earlier snapshots stay valid and unchanged.
using MessageVector = std::vector<std::shared_ptr<const AgentMessage>>;
using FeedbackVector = std::vector<std::shared_ptr<const TeacherFeedback>>;
using MessageList = std::shared_ptr<const MessageVector>;
using FeedbackList = std::shared_ptr<const FeedbackVector>;

// The one deliberation session the main window shows, from its start until it is reset.
struct Session {
    // The start time in milliseconds since 1970 as a decimal string.
    std::string id;
    std::string problem;
    std::string status;
    int currentCycle = 0;
    int currentRound = 0;
    MessageList messages = std::make_shared<const MessageVector>();
    std::string currentSolution;
    FeedbackList teacherFeedbacks = std::make_shared<const FeedbackVector>();
    double finalScore = 0;
    std::string terminationReason;
    int argumentCount = 0;
    std::string sessionPath;
    std::optional<std::string> errorMessage;

    // Additions beside the record above; each appears in the JSON form only once it holds
    // something, so a session without them reads as before.
    // Requests per role (kUsageRoles), in role order.
    std::vector<std::pair<std::string, RoleUsage>> usage;
    // The service and model of each role that sends requests.
    std::vector<std::pair<std::string, RoleModel>> models;
    std::shared_ptr<const std::vector<ConvergencePoint>> convergence = std::make_shared<const std::vector<ConvergencePoint>>();
    std::optional<SingleAnswer> singleAnswer;
    // The run stopped because its tokens passed the session budget (stored as an abort).
    bool budgetReached = false;
    // How often the session was continued after an error or an abort.
    int resumes = 0;
    // How many replies claim extraction had to split into sentences, and why it did so last.
    int extractionFallbacks = 0;
    std::optional<std::string> extractionFallbackReason;

    // Counts a request to the role's sum; a role's first request puts it in kUsageRoles' order.
    void addUsage(std::string_view role, const RoleUsage& request);

    const RoleUsage* usageOf(std::string_view role) const {
        for (const auto& [name, value] : usage)
            if (name == role) return &value;
        return nullptr;
    }

    Json toJson() const {
        Json json = Json::object();
        json["id"] = id;
        json["problem"] = problem;
        json["status"] = status;
        json["currentCycle"] = currentCycle;
        json["currentRound"] = currentRound;
        Json messageArray = Json::array();
        if (messages) {
            for (const auto& message : *messages) messageArray.push_back(message->toJson());
        }
        json["messages"] = std::move(messageArray);
        json["currentSolution"] = currentSolution;
        Json feedbackArray = Json::array();
        if (teacherFeedbacks) {
            for (const auto& feedback : *teacherFeedbacks) feedbackArray.push_back(feedback->toJson());
        }
        json["teacherFeedbacks"] = std::move(feedbackArray);
        json["finalScore"] = finalScore;
        json["terminationReason"] = terminationReason;
        json["argumentCount"] = argumentCount;
        json["sessionPath"] = sessionPath;
        if (errorMessage) json["errorMessage"] = *errorMessage;
        addExtensionsTo(json);
        return json;
    }
    // Writes the additions' members into a session's JSON form.
    void addExtensionsTo(Json& json) const;
};

// Reads a session's JSON form back (the stored history). Throws Error naming the member when the
// text is not a session record; unknown members are ignored.
Session sessionFromJson(const Json& json);

} // namespace korrin::session
