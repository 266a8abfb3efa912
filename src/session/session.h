#pragma once
// The records a deliberation session is made of: the session itself, one agent turn, one teacher
// evaluation, and the fixed texts for statuses, termination reasons and agent keys. The engine's
// live session store hands these out as shared, immutable snapshots, so a record that does not
// change is shared between snapshots and views can tell a change by identity alone. They sit below
// the engine so that the journal and the front ends read them without it.

#include "core/json.h"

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

// One turn of one agent. Its text grows while the reply streams in; every growth is a new record.
struct AgentMessage {
    std::string id;
    std::string agent;
    std::string text;
    int cycle = 0;
    int round = 0;
    // Milliseconds since 1970 when the turn started.
    std::int64_t timestamp = 0;

    Json toJson() const {
        Json json = Json::object();
        json["id"] = id;
        json["agent"] = agent;
        json["text"] = text;
        json["cycle"] = cycle;
        json["round"] = round;
        json["timestamp"] = timestamp;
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
        return json;
    }
};

} // namespace korrin::session
