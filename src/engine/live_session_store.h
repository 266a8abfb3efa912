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

class LiveSessionStore : public ObservableStore<LiveSessionState> {
public:
    using Clock = std::function<std::int64_t()>;
    // Given the session as it would start, gives the id it is to have: the proposed one or a later
    // one. It makes the id unique beyond this process (other processes on the same data folder).
    using IdReservation = std::function<std::int64_t(const session::Session& proposed)>;

    // The clock gives milliseconds since 1970 and sets the id of a new session.
    explicit LiveSessionStore(Clock clock = nowMs);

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

private:
    // Builds the next session from a copy of the current one and publishes it, or does nothing
    // when the guard above says the write does not belong to the current session.
    void updateSession(const std::optional<std::string>& expectedSessionId,
                       const std::function<void(session::Session&)>& change);

    Clock m_clock;
    std::int64_t m_lastId = 0;
};

} // namespace korrin::engine
