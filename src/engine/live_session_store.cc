#include "engine/live_session_store.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <iterator>
#include <string>
#include <utility>

namespace korrin::engine {

using session::AgentMessage;
using session::FeedbackVector;
using session::MessageVector;
using session::Session;
using session::SessionStatus;
using session::TeacherFeedback;

LiveSessionStore::LiveSessionStore(Clock clock) : m_clock(std::move(clock)) {}

LiveSessionStore::Unsubscribe LiveSessionStore::subscribeChanges(ChangeListener listener) {
    return subscribe([this, listener = std::move(listener)](const LiveSessionState& next, const LiveSessionState& previous) {
        // Every state this store publishes comes with its change.
        if (m_change) listener(next, previous, *m_change);
    });
}

void LiveSessionStore::publish(LiveSessionState next, const SessionChange& change) {
    // A listener that writes to the store meanwhile publishes its own change; this one is told on.
    const auto* outer = std::exchange(m_change, &change);
    setState(std::move(next));
    m_change = outer;
}

void LiveSessionStore::startSession(std::string problem, const IdReservation& reserve) {
    auto session = std::make_shared<Session>();
    // The id is the start time in milliseconds; two starts within one millisecond (a reset and a
    // new start sent by a script) must still get different ids, or the guard below could not tell
    // an old run's late writes from the new session's.
    auto id = m_clock();
    if (id <= m_lastId) id = m_lastId + 1;
    session->id = std::to_string(id);
    session->problem = std::move(problem);
    session->status = SessionStatus::running;
    if (reserve) {
        id = std::max(id, reserve(*session));
        session->id = std::to_string(id);
    }
    m_lastId = id;
    std::shared_ptr<const Session> started = std::move(session);
    publish({started, getState().extensionResolver}, change::Started{started});
}

void LiveSessionStore::resetSession() {
    if (!getState().session && !getState().extensionResolver) return;
    // The pending request is dropped unanswered; the reset controls are only offered once the
    // run no longer waits on it.
    publish({}, change::Reset{});
}

void LiveSessionStore::restoreSession(Session stored) {
    auto session = std::make_shared<Session>(std::move(stored));
    session->status = SessionStatus::running;
    session->errorMessage.reset();
    session->terminationReason.clear();
    session->finalScore = 0;
    session->budgetReached = false;
    ++session->resumes;
    // A later start must still get a newer id than the restored one. A stored id that is no
    // number (none of Korrin's own) leaves the ids to come as they were.
    std::int64_t id = 0;
    const std::string_view text = session->id;
    if (std::from_chars(text.data(), text.data() + text.size(), id).ec == std::errc()) m_lastId = std::max(m_lastId, id);
    std::shared_ptr<const Session> restored = std::move(session);
    publish({restored, getState().extensionResolver}, change::Restored{restored});
}

void LiveSessionStore::updateSession(const std::optional<std::string>& expectedSessionId, SessionChange change,
                                     const std::function<void(Session&)>& apply) {
    const auto& current = getState().session;
    if (!current) return;
    if (expectedSessionId && current->id != *expectedSessionId) return;
    auto next = std::make_shared<Session>(*current);
    apply(*next);
    publish({std::move(next), getState().extensionResolver}, change);
}

void LiveSessionStore::addMessage(AgentMessage message, const std::optional<std::string>& expectedSessionId) {
    auto added = std::make_shared<const AgentMessage>(std::move(message));
    updateSession(expectedSessionId, change::MessageAdded{added}, [&](Session& session) {
        auto messages = std::make_shared<MessageVector>(*session.messages);
        messages->push_back(added);
        session.messages = std::move(messages);
    });
}

void LiveSessionStore::appendToLastMessage(std::string_view agent, std::string_view chunk,
                                           const std::optional<std::string>& expectedSessionId) {
    const auto& current = getState().session;
    if (!current) return;
    const auto& messages = *current->messages;
    auto last = messages.rend();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if ((*it)->agent == agent) {
            last = it;
            break;
        }
    }
    // Without a message of that agent nothing changes, so there is no new state to announce.
    if (last == messages.rend()) return;
    const auto index = static_cast<std::size_t>(std::distance(last, messages.rend()) - 1);

    // This runs once per streamed chunk: only the pointer list and the growing message's record
    // are copied; every other record, and the finished pieces of the growing text, are shared
    // with the previous snapshot.
    auto grown = std::make_shared<AgentMessage>(*messages[index]);
    grown->text = grown->text.appended(chunk);
    std::shared_ptr<const AgentMessage> record = std::move(grown);
    updateSession(expectedSessionId, change::MessageAppended{index, record->id, std::string(chunk), record},
                  [&](Session& session) {
                      auto nextMessages = std::make_shared<MessageVector>(*session.messages);
                      (*nextMessages)[index] = record;
                      session.messages = std::move(nextMessages);
                  });
}

void LiveSessionStore::setCycle(int cycle, int round, const std::optional<std::string>& expectedSessionId) {
    updateSession(expectedSessionId, change::CycleSet{cycle, round}, [&](Session& session) {
        session.currentCycle = cycle;
        session.currentRound = round;
    });
}

void LiveSessionStore::setCurrentSolution(std::string solution,
                                          const std::optional<std::string>& expectedSessionId) {
    updateSession(expectedSessionId, change::SolutionSet{solution},
                  [&](Session& session) { session.currentSolution = std::move(solution); });
}

void LiveSessionStore::addTeacherFeedback(TeacherFeedback feedback,
                                          const std::optional<std::string>& expectedSessionId) {
    auto added = std::make_shared<const TeacherFeedback>(std::move(feedback));
    updateSession(expectedSessionId, change::FeedbackAdded{added}, [&](Session& session) {
        auto feedbacks = std::make_shared<FeedbackVector>(*session.teacherFeedbacks);
        feedbacks->push_back(added);
        session.teacherFeedbacks = std::move(feedbacks);
    });
}

void LiveSessionStore::setFinalResult(double score, std::string_view reason,
                                      const std::optional<std::string>& expectedSessionId) {
    updateSession(expectedSessionId, change::FinalResultSet{score, std::string(reason)}, [&](Session& session) {
        session.finalScore = score;
        session.terminationReason = reason;
        session.status = SessionStatus::done;
    });
}

void LiveSessionStore::setSessionPath(std::string path, const std::optional<std::string>& expectedSessionId) {
    updateSession(expectedSessionId, change::PathSet{path}, [&](Session& session) { session.sessionPath = std::move(path); });
}

void LiveSessionStore::setArgumentCount(int count, const std::optional<std::string>& expectedSessionId) {
    updateSession(expectedSessionId, change::ArgumentCountSet{count}, [&](Session& session) { session.argumentCount = count; });
}

void LiveSessionStore::setError(std::string message, const std::optional<std::string>& expectedSessionId) {
    updateSession(expectedSessionId, change::ErrorSet{message}, [&](Session& session) {
        session.status = SessionStatus::error;
        session.errorMessage = std::move(message);
    });
}

void LiveSessionStore::addUsage(std::string_view role, const session::RoleUsage& request,
                                const std::optional<std::string>& expectedSessionId) {
    updateSession(expectedSessionId, change::UsageAdded{std::string(role), request},
                  [&](Session& session) { session.addUsage(role, request); });
}

void LiveSessionStore::setModels(std::vector<std::pair<std::string, session::RoleModel>> models,
                                 const std::optional<std::string>& expectedSessionId) {
    updateSession(expectedSessionId, change::ModelsSet{models}, [&](Session& session) { session.models = std::move(models); });
}

void LiveSessionStore::putConvergencePoint(const session::ConvergencePoint& point,
                                           const std::optional<std::string>& expectedSessionId) {
    updateSession(expectedSessionId, change::ConvergencePointPut{point}, [&](Session& session) {
        auto points = std::make_shared<std::vector<session::ConvergencePoint>>(*session.convergence);
        if (!points->empty() && points->back().cycle == point.cycle && points->back().round == point.round)
            points->back() = point;
        else
            points->push_back(point);
        session.convergence = std::move(points);
    });
}

void LiveSessionStore::setSingleAnswer(session::SingleAnswer answer, const std::optional<std::string>& expectedSessionId) {
    updateSession(expectedSessionId, change::SingleAnswerSet{answer},
                  [&](Session& session) { session.singleAnswer = std::move(answer); });
}

void LiveSessionStore::setBudgetReached(const std::optional<std::string>& expectedSessionId) {
    updateSession(expectedSessionId, change::BudgetReached{}, [&](Session& session) { session.budgetReached = true; });
}

void LiveSessionStore::addExtractionFallback(std::string reason, const std::optional<std::string>& expectedSessionId) {
    updateSession(expectedSessionId, change::ExtractionFallbackAdded{reason}, [&](Session& session) {
        ++session.extractionFallbacks;
        session.extractionFallbackReason = std::move(reason);
    });
}

void LiveSessionStore::requestExtension(std::function<void(int)> resolver) {
    publish({getState().session, std::make_shared<const std::function<void(int)>>(std::move(resolver))},
            change::ExtensionRequested{});
}

void LiveSessionStore::grantExtension(int rounds) {
    auto resolver = getState().extensionResolver;
    if (!resolver) return;
    // The request is cleared before it is answered, so a resolver that at once asks again keeps
    // its new request instead of losing it to the clearing.
    publish({getState().session, nullptr}, change::ExtensionGranted{rounds});
    (*resolver)(rounds);
}

} // namespace korrin::engine
