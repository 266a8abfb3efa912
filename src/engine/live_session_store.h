#pragma once
// The live session store: the one session the main window shows, while it runs and after it has
// ended, and the one open question a running session may put to the user (whether to add rounds).
// It lives in memory only. The orchestrator writes it; the views subscribe to it.

#include "core/observable_store.h"
#include "core/text.h"
#include "session/session.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korrin::engine {

struct LiveSessionState {
    // None before the first start and after a reset.
    std::shared_ptr<const session::Session> session;
    // The completion callback of a pending round-extension request, or none.
    std::shared_ptr<const std::function<void(int)>> extensionResolver;

    // Both parts compare by identity, which is what selectors and views rely on.
    bool operator==(const LiveSessionState&) const = default;
};

// What one write of the store changed, told beside the new state, so that a view follows a
// session by its changes instead of comparing states. Each write of the store has its own kind.
namespace change {
// A fresh session (startSession) or a stored one running again (restoreSession), whole.
struct Started {
    std::shared_ptr<const session::Session> session;
};
struct Restored {
    std::shared_ptr<const session::Session> session;
};
// The session and a pending extension request are gone.
struct Reset {};
struct MessageAdded {
    std::shared_ptr<const session::AgentMessage> message;
};
// One chunk grew the message at `index` (not always the last: the newest of that agent).
struct MessageAppended {
    std::size_t index = 0;
    std::string messageId;
    std::string chunk;
    std::shared_ptr<const session::AgentMessage> message;
};
struct FeedbackAdded {
    std::shared_ptr<const session::TeacherFeedback> feedback;
};
struct CycleSet {
    int cycle = 0;
    int round = 0;
};
struct SolutionSet {
    std::string solution;
};
// The score, the reason and the status "done".
struct FinalResultSet {
    double score = 0;
    std::string reason;
};
// The status "error" and the message.
struct ErrorSet {
    std::string message;
};
struct PathSet {
    std::string path;
};
struct ArgumentCountSet {
    int count = 0;
};
// One request's usage added to the role's sum.
struct UsageAdded {
    std::string role;
    session::RoleUsage request;
};
struct ModelsSet {
    std::vector<std::pair<std::string, session::RoleModel>> models;
};
// Appended, or in place of the last point of the same cycle and round.
struct ConvergencePointPut {
    session::ConvergencePoint point;
};
struct SingleAnswerSet {
    session::SingleAnswer answer;
};
struct BudgetReached {};
// The count one higher and the reason kept.
struct ExtractionFallbackAdded {
    std::string reason;
};
struct ExtensionRequested {};
struct ExtensionGranted {
    int rounds = 0;
};
} // namespace change

using SessionChange =
    std::variant<change::Started, change::Restored, change::Reset, change::MessageAdded, change::MessageAppended,
                 change::FeedbackAdded, change::CycleSet, change::SolutionSet, change::FinalResultSet,
                 change::ErrorSet, change::PathSet, change::ArgumentCountSet, change::UsageAdded,
                 change::ModelsSet, change::ConvergencePointPut, change::SingleAnswerSet, change::BudgetReached,
                 change::ExtractionFallbackAdded, change::ExtensionRequested, change::ExtensionGranted>;

class LiveSessionStore : public ObservableStore<LiveSessionState> {
public:
    // Told the new state, the one before it and what changed, after every write.
    using ChangeListener = std::function<void(const LiveSessionState& next, const LiveSessionState& previous,
                                              const SessionChange& change)>;

    using Clock = std::function<std::int64_t()>;
    // Given the session as it would start, gives the id it is to have: the proposed one or a later
    // one. It makes the id unique beyond this process (other processes on the same data folder).
    using IdReservation = std::function<std::int64_t(const session::Session& proposed)>;

    // The clock gives milliseconds since 1970 and sets the id of a new session.
    explicit LiveSessionStore(Clock clock = nowMs);

    // Beside the listeners of subscribe(), which are told the states alone, in the same order.
    Unsubscribe subscribeChanges(ChangeListener listener);

    // Replaces any earlier session by a fresh running one; a pending extension request stays. With
    // a reservation, the id is the one it gives (never an earlier one than the clock's).
    void startSession(std::string problem, const IdReservation& reserve = {});
    void resetSession();
    // Replaces any earlier session by a stored one that a run continues: running again, without
    // the error or result it ended with, its resume count one higher; its id stays.
    void restoreSession(session::Session stored);

    // Every write below does nothing without a session, or when expectedSessionId is given and is
    // not the current session's id, so a run that was reset cannot write into a newer session.
    void addMessage(session::AgentMessage message, const std::optional<std::string>& expectedSessionId = std::nullopt);
    // Grows the newest message of that agent, wherever it stands in the list.
    void appendToLastMessage(std::string_view agent, std::string_view chunk,
                             const std::optional<std::string>& expectedSessionId = std::nullopt);
    void setCycle(int cycle, int round, const std::optional<std::string>& expectedSessionId = std::nullopt);
    void setCurrentSolution(std::string solution,
                            const std::optional<std::string>& expectedSessionId = std::nullopt);
    void addTeacherFeedback(session::TeacherFeedback feedback,
                            const std::optional<std::string>& expectedSessionId = std::nullopt);
    // Sets the score, the reason and the status "done" in one change; a later call overwrites it.
    void setFinalResult(double score, std::string_view reason,
                        const std::optional<std::string>& expectedSessionId = std::nullopt);
    void setSessionPath(std::string path, const std::optional<std::string>& expectedSessionId = std::nullopt);
    void setArgumentCount(int count, const std::optional<std::string>& expectedSessionId = std::nullopt);
    // Sets the status "error" and the message; the final score and reason keep their values.
    void setError(std::string message, const std::optional<std::string>& expectedSessionId = std::nullopt);

    // The additions beside the record: usage per role, the models of the roles, the convergence
    // measure per round, the single answer and the budget's end.
    void addUsage(std::string_view role, const session::RoleUsage& request,
                  const std::optional<std::string>& expectedSessionId = std::nullopt);
    void setModels(std::vector<std::pair<std::string, session::RoleModel>> models,
                   const std::optional<std::string>& expectedSessionId = std::nullopt);
    // Appends the point, or replaces the last one when it is of the same cycle and round.
    void putConvergencePoint(const session::ConvergencePoint& point,
                             const std::optional<std::string>& expectedSessionId = std::nullopt);
    void setSingleAnswer(session::SingleAnswer answer, const std::optional<std::string>& expectedSessionId = std::nullopt);
    void setBudgetReached(const std::optional<std::string>& expectedSessionId = std::nullopt);
    // Counts one reply whose claims were split into sentences, and keeps the reason.
    void addExtractionFallback(std::string reason, const std::optional<std::string>& expectedSessionId = std::nullopt);

    // Stores the callback as the pending request, replacing an earlier one without answering it.
    void requestExtension(std::function<void(int)> resolver);
    // Answers the pending request, if there is one, with the number of extra rounds and clears it.
    void grantExtension(int rounds);

protected:
    // Publishes the next state with the change that made it.
    void publish(LiveSessionState next, const SessionChange& change);

private:
    // Builds the next session from a copy of the current one and publishes it, or does nothing
    // when the guard above says the write does not belong to the current session.
    void updateSession(const std::optional<std::string>& expectedSessionId, SessionChange change,
                       const std::function<void(session::Session&)>& apply);

    Clock m_clock;
    // The change being published, for the change listeners among the store's listeners.
    const SessionChange* m_change = nullptr;
    std::int64_t m_lastId = 0;
};

} // namespace korrin::engine
