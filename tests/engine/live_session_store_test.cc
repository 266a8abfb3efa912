#include "engine/live_session_store.h"

#include "core/engine_loop.h"
#include "core/json.h"
#include "core/one_shot.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korrin::engine {

using session::AgentKey;
using session::AgentMessage;
using session::FeedbackVector;
using session::MessageVector;
using session::Session;
using session::SessionStatus;
using session::TeacherFeedback;
using session::TerminationReason;

namespace {

constexpr std::int64_t kStartMs = 1718000000123;

AgentMessage makeMessage(std::string_view agent, std::string text, std::string id) {
    return AgentMessage{std::move(id), std::string(agent), std::move(text), 1, 2, kStartMs + 5, std::nullopt, std::nullopt};
}

std::vector<std::string> texts(const Session& session) {
    std::vector<std::string> result;
    for (const auto& message : *session.messages) result.push_back(message->text);
    return result;
}

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> result;
    for (const auto& item : object.items()) result.push_back(item.key());
    return result;
}

// Counts every notification, so a test can tell an operation that changed nothing.
struct NotificationCounter {
    explicit NotificationCounter(LiveSessionStore& store)
        : unsubscribe(store.subscribe([this](const LiveSessionState&, const LiveSessionState&) { ++count; })) {}
    ~NotificationCounter() { unsubscribe(); }
    int count = 0;
    LiveSessionStore::Unsubscribe unsubscribe;
};

// Every write to a session, each given the guard for the session it believes current.
struct SessionWrite {
    const char* name;
    std::function<void(LiveSessionStore&, const std::optional<std::string>&)> apply;
};

const std::vector<SessionWrite>& sessionWrites() {
    static const std::vector<SessionWrite> writes = {
        {"addMessage",
         [](LiveSessionStore& s, const auto& id) { s.addMessage(makeMessage(AgentKey::devil, "", "m9"), id); }},
        {"appendToLastMessage",
         [](LiveSessionStore& s, const auto& id) { s.appendToLastMessage(AgentKey::constructor, "x", id); }},
        {"setCycle", [](LiveSessionStore& s, const auto& id) { s.setCycle(3, 4, id); }},
        {"setCurrentSolution", [](LiveSessionStore& s, const auto& id) { s.setCurrentSolution("Lösung", id); }},
        {"addTeacherFeedback", [](LiveSessionStore& s, const auto& id) { s.addTeacherFeedback({}, id); }},
        {"setFinalResult",
         [](LiveSessionStore& s, const auto& id) {
             s.setFinalResult(80, TerminationReason::teacherApproved, id);
         }},
        {"setSessionPath", [](LiveSessionStore& s, const auto& id) { s.setSessionPath("/tmp/journal", id); }},
        {"setArgumentCount", [](LiveSessionStore& s, const auto& id) { s.setArgumentCount(7, id); }},
        {"setError", [](LiveSessionStore& s, const auto& id) { s.setError("kaputt", id); }},
    };
    return writes;
}

class LiveSessionStoreTest : public ::testing::Test {
protected:
    LiveSessionStore store{[] { return kStartMs; }};

    const Session& session() const { return *store.getState().session; }

    // A running session whose messages are constructor, devil, constructor, devil.
    void startWithConversation() {
        store.startSession("Problem");
        store.addMessage(makeMessage(AgentKey::constructor, "A1", "c1"));
        store.addMessage(makeMessage(AgentKey::devil, "B1", "d1"));
        store.addMessage(makeMessage(AgentKey::constructor, "A2", "c2"));
        store.addMessage(makeMessage(AgentKey::devil, "B2", "d2"));
    }
};

TEST_F(LiveSessionStoreTest, StartSessionBuildsAFreshRunningSession) {
    store.startSession("Wie senken wir die Kosten?");
    const Session& s = session();
    EXPECT_EQ(s.id, "1718000000123");
    EXPECT_EQ(s.problem, "Wie senken wir die Kosten?");
    EXPECT_EQ(s.status, SessionStatus::running);
    EXPECT_EQ(s.currentCycle, 0);
    EXPECT_EQ(s.currentRound, 0);
    EXPECT_TRUE(s.messages->empty());
    EXPECT_EQ(s.currentSolution, "");
    EXPECT_TRUE(s.teacherFeedbacks->empty());
    EXPECT_EQ(s.finalScore, 0);
    EXPECT_EQ(s.terminationReason, "");
    EXPECT_EQ(s.argumentCount, 0);
    EXPECT_EQ(s.sessionPath, "");
    EXPECT_FALSE(s.errorMessage.has_value());
}

TEST(LiveSessionStore, DefaultClockGivesTheStartTimeInDecimalMilliseconds) {
    LiveSessionStore store;
    const auto before = nowMs();
    store.startSession("p");
    const auto after = nowMs();
    const std::string& id = store.getState().session->id;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    EXPECT_GE(std::stoll(id), before);
    EXPECT_LE(std::stoll(id), after);
}

TEST_F(LiveSessionStoreTest, StartSessionDiscardsTheEarlierSessionWhole) {
    startWithConversation();
    store.setFinalResult(70, TerminationReason::maxIterations);
    store.setError("kaputt");
    store.startSession("Neu");
    EXPECT_EQ(session().problem, "Neu");
    EXPECT_EQ(session().status, SessionStatus::running);
    EXPECT_TRUE(session().messages->empty());
    EXPECT_EQ(session().finalScore, 0);
    EXPECT_EQ(session().terminationReason, "");
    EXPECT_FALSE(session().errorMessage.has_value());
}

TEST_F(LiveSessionStoreTest, WritesWithoutASessionDoNothing) {
    for (const auto& write : sessionWrites()) {
        LiveSessionStore empty;
        NotificationCounter notifications(empty);
        EXPECT_NO_THROW(write.apply(empty, std::nullopt)) << write.name;
        EXPECT_EQ(empty.getState().session, nullptr) << write.name;
        EXPECT_EQ(notifications.count, 0) << write.name;
    }
}

TEST_F(LiveSessionStoreTest, WritesForAnotherSessionIdDoNothing) {
    for (const auto& write : sessionWrites()) {
        LiveSessionStore guarded{[] { return kStartMs; }};
        guarded.startSession("p");
        guarded.addMessage(makeMessage(AgentKey::constructor, "A", "c1"));
        const auto before = guarded.getState().session;
        NotificationCounter notifications(guarded);

        write.apply(guarded, std::string("1718000000000"));
        EXPECT_EQ(guarded.getState().session, before) << write.name;
        EXPECT_EQ(notifications.count, 0) << write.name;

        write.apply(guarded, before->id);
        EXPECT_NE(guarded.getState().session, before) << write.name << " with the current id";
        EXPECT_EQ(notifications.count, 1) << write.name << " with the current id";
    }
}

TEST_F(LiveSessionStoreTest, StartsWithinOneMillisecondGetDifferentIdsSoTheGuardStillHolds) {
    // A stopped clock: a reset and a new start in the same millisecond.
    LiveSessionStore guarded{[] { return kStartMs; }};
    guarded.startSession("alt");
    const std::string oldId = guarded.getState().session->id;
    guarded.resetSession();
    guarded.startSession("neu");
    const auto fresh = guarded.getState().session;
    EXPECT_EQ(oldId, std::to_string(kStartMs));
    EXPECT_EQ(fresh->id, std::to_string(kStartMs + 1));
    guarded.setFinalResult(0, TerminationReason::aborted, oldId);
    EXPECT_EQ(guarded.getState().session, fresh);
}

TEST_F(LiveSessionStoreTest, GuardedWriteAfterResetDoesNotReachTheNextSession) {
    LiveSessionStore guarded{[] {
        static std::int64_t tick = kStartMs;
        return tick++;
    }};
    guarded.startSession("alt");
    const std::string oldId = guarded.getState().session->id;
    guarded.resetSession();
    guarded.setArgumentCount(5, oldId);
    EXPECT_EQ(guarded.getState().session, nullptr);
    guarded.startSession("neu");
    guarded.setArgumentCount(5, oldId);
    EXPECT_EQ(guarded.getState().session->argumentCount, 0);
}

TEST_F(LiveSessionStoreTest, SettersChangeTheirFieldsAndShareTheRest) {
    startWithConversation();
    store.addTeacherFeedback(TeacherFeedback{55, std::nullopt, false, Json("mehr Tiefe"), Json::array(), 0});
    const auto before = store.getState().session;

    store.setCycle(2, 3);
    store.setCurrentSolution("Destillat");
    store.setSessionPath("/journal/1718000000123");
    store.setArgumentCount(12);
    store.addTeacherFeedback(TeacherFeedback{90, Json::object(), true, std::nullopt, Json::array(), 2});

    const Session& s = session();
    EXPECT_EQ(s.currentCycle, 2);
    EXPECT_EQ(s.currentRound, 3);
    EXPECT_EQ(s.currentSolution, "Destillat");
    EXPECT_EQ(s.sessionPath, "/journal/1718000000123");
    EXPECT_EQ(s.argumentCount, 12);
    ASSERT_EQ(s.teacherFeedbacks->size(), 2u);
    EXPECT_EQ((*s.teacherFeedbacks)[0], (*before->teacherFeedbacks)[0]);
    EXPECT_EQ((*s.teacherFeedbacks)[1]->cycle, 2);
    EXPECT_EQ(s.messages, before->messages);
    EXPECT_EQ(s.problem, before->problem);
    EXPECT_EQ(s.status, SessionStatus::running);

    // The snapshot taken earlier is untouched by every later write.
    EXPECT_EQ(before->currentCycle, 0);
    EXPECT_EQ(before->currentSolution, "");
    EXPECT_EQ(before->teacherFeedbacks->size(), 1u);
}

TEST_F(LiveSessionStoreTest, AppendGrowsTheNewestMessageOfThatAgent) {
    struct Case {
        const char* name;
        std::string_view agent;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"devil's message is last in the list", AgentKey::devil, {"A1", "B1", "A2", "B2+"}},
        {"constructor's newest message stands before the devil's", AgentKey::constructor, {"A1", "B1", "A2+", "B2"}},
    };
    for (const auto& c : cases) {
        startWithConversation();
        store.appendToLastMessage(c.agent, "+");
        EXPECT_EQ(texts(session()), c.expected) << c.name;
    }
}

TEST_F(LiveSessionStoreTest, AppendCopiesOnlyTheGrowingMessage) {
    startWithConversation();
    const auto before = store.getState().session;
    store.appendToLastMessage(AgentKey::constructor, "…und mehr");

    const Session& after = session();
    ASSERT_EQ(after.messages->size(), 4u);
    EXPECT_NE(after.messages, before->messages);
    for (std::size_t i : {0u, 1u, 3u}) EXPECT_EQ((*after.messages)[i], (*before->messages)[i]) << i;

    const AgentMessage& grown = *(*after.messages)[2];
    const AgentMessage& old = *(*before->messages)[2];
    EXPECT_NE(&grown, &old);
    EXPECT_EQ(grown.text, "A2…und mehr");
    EXPECT_EQ(old.text, "A2");
    EXPECT_EQ(grown.id, "c2");
    EXPECT_EQ(grown.cycle, old.cycle);
    EXPECT_EQ(grown.round, old.round);
    EXPECT_EQ(grown.timestamp, old.timestamp);
    EXPECT_EQ(after.teacherFeedbacks, before->teacherFeedbacks);
}

TEST_F(LiveSessionStoreTest, AppendForAnAgentWithoutMessagesChangesNothing) {
    store.startSession("p");
    store.addMessage(makeMessage(AgentKey::constructor, "A1", "c1"));
    const auto before = store.getState().session;
    NotificationCounter notifications(store);

    store.appendToLastMessage(AgentKey::devil, "verloren");
    EXPECT_EQ(store.getState().session, before);
    EXPECT_EQ(texts(session()), std::vector<std::string>{"A1"});
    EXPECT_EQ(notifications.count, 0);
}

TEST_F(LiveSessionStoreTest, ALaterFinalResultOverwritesTheEarlierOne) {
    store.startSession("p");
    store.setFinalResult(80, TerminationReason::teacherApproved);
    EXPECT_EQ(session().status, SessionStatus::done);
    store.setFinalResult(0, TerminationReason::aborted);
    EXPECT_EQ(session().finalScore, 0);
    EXPECT_EQ(session().terminationReason, TerminationReason::aborted);
    EXPECT_EQ(session().status, SessionStatus::done);
}

TEST_F(LiveSessionStoreTest, AnErrorAfterTheResultKeepsScoreAndReason) {
    store.startSession("p");
    store.setFinalResult(87.5, TerminationReason::scoreThreshold);
    store.setError("Speichern fehlgeschlagen");
    EXPECT_EQ(session().status, SessionStatus::error);
    EXPECT_EQ(session().errorMessage, "Speichern fehlgeschlagen");
    EXPECT_EQ(session().finalScore, 87.5);
    EXPECT_EQ(session().terminationReason, TerminationReason::scoreThreshold);
}

TEST_F(LiveSessionStoreTest, SubscribersReceiveTheNewAndThePreviousState) {
    store.startSession("p");
    const auto first = store.getState().session;
    std::vector<std::pair<LiveSessionState, LiveSessionState>> seen;
    auto unsubscribe = store.subscribe(
        [&](const LiveSessionState& next, const LiveSessionState& previous) { seen.emplace_back(next, previous); });

    store.setCycle(1, 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, store.getState());
    EXPECT_EQ(seen[0].second.session, first);
    EXPECT_EQ(seen[0].first.session->currentCycle, 1);
    EXPECT_EQ(seen[0].second.session->currentCycle, 0);

    unsubscribe();
    store.setCycle(2, 0);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(LiveSessionStoreTest, SelectorSubscriptionFiresOnlyWhenTheSelectionChanges) {
    store.startSession("p");
    int resolverChanges = 0;
    auto unsubscribe = store.subscribe([](const LiveSessionState& state) { return state.extensionResolver; },
                                       [&](const auto&, const auto&) { ++resolverChanges; });

    store.setCycle(0, 1);
    store.addMessage(makeMessage(AgentKey::constructor, "", "c1"));
    store.appendToLastMessage(AgentKey::constructor, "x");
    EXPECT_EQ(resolverChanges, 0);

    store.requestExtension([](int) {});
    EXPECT_EQ(resolverChanges, 1);
    store.setCycle(0, 2);
    EXPECT_EQ(resolverChanges, 1);
    store.grantExtension(2);
    EXPECT_EQ(resolverChanges, 2);
    unsubscribe();
}

TEST_F(LiveSessionStoreTest, GrantCompletesTheWaitingRunOnceAndClearsTheRequest) {
    store.startSession("p");
    bool requestSeenWhileWaiting = false;
    const int answer = runSync<int>([&]() -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        OneShot<int> extension(executor);
        store.requestExtension(extension.resolver());
        // The prompt answers only once the run is suspended on the waitable.
        asio::post(executor, [&] {
            requestSeenWhileWaiting = store.getState().extensionResolver != nullptr;
            store.grantExtension(3);
        });
        co_return co_await extension.wait();
    });
    EXPECT_TRUE(requestSeenWhileWaiting);
    EXPECT_EQ(answer, 3);
    EXPECT_EQ(store.getState().extensionResolver, nullptr);

    NotificationCounter notifications(store);
    const auto before = store.getState();
    store.grantExtension(5);
    EXPECT_EQ(store.getState(), before);
    EXPECT_EQ(notifications.count, 0);
}

TEST_F(LiveSessionStoreTest, ASecondRequestReplacesTheFirst) {
    store.startSession("p");
    std::vector<std::pair<char, int>> answers;
    store.requestExtension([&](int rounds) { answers.emplace_back('a', rounds); });
    store.requestExtension([&](int rounds) { answers.emplace_back('b', rounds); });
    store.grantExtension(4);
    store.grantExtension(6);
    EXPECT_EQ(answers, (std::vector<std::pair<char, int>>{{'b', 4}}));
}

TEST_F(LiveSessionStoreTest, ResetDropsTheSessionAndThePendingRequestUnanswered) {
    startWithConversation();
    int answers = 0;
    store.requestExtension([&](int) { ++answers; });
    NotificationCounter notifications(store);

    store.resetSession();
    EXPECT_EQ(store.getState().session, nullptr);
    EXPECT_EQ(store.getState().extensionResolver, nullptr);
    EXPECT_EQ(notifications.count, 1);
    store.grantExtension(2);
    EXPECT_EQ(answers, 0);
}

TEST_F(LiveSessionStoreTest, StartSessionKeepsAPendingRequest) {
    store.requestExtension([](int) {});
    const auto pending = store.getState().extensionResolver;
    store.startSession("p");
    EXPECT_EQ(store.getState().extensionResolver, pending);
    ASSERT_NE(store.getState().session, nullptr);
}

TEST(SessionJson, MembersFollowTheRecordOrderAndOmitAbsentValues) {
    Session session;
    session.id = "1718000000123";
    session.problem = "p";
    session.status = SessionStatus::done;
    session.finalScore = 75;
    session.messages = std::make_shared<const MessageVector>(
        MessageVector{std::make_shared<const AgentMessage>(makeMessage(AgentKey::devil, "B", "d1"))});
    session.teacherFeedbacks = std::make_shared<const FeedbackVector>(FeedbackVector{
        std::make_shared<const TeacherFeedback>(TeacherFeedback{std::numeric_limits<double>::quiet_NaN(),
                                                                std::nullopt, true, std::nullopt,
                                                                Json::array({"Kosten"}), 1})});

    const Json json = session.toJson();
    EXPECT_EQ(keys(json), (std::vector<std::string>{"id", "problem", "status", "currentCycle", "currentRound",
                                                    "messages", "currentSolution", "teacherFeedbacks", "finalScore",
                                                    "terminationReason", "argumentCount", "sessionPath"}));
    EXPECT_EQ(keys(json["messages"][0]),
              (std::vector<std::string>{"id", "agent", "text", "cycle", "round", "timestamp"}));
    EXPECT_EQ(toJsonLine(json["teacherFeedbacks"][0]),
              R"({"score":null,"approved":true,"missingAspects":["Kosten"],"cycle":1})");
    EXPECT_EQ(toJsonLine(json["finalScore"]), "75");

    session.errorMessage = "kaputt";
    EXPECT_EQ(keys(session.toJson()).back(), "errorMessage");
}

TEST(SessionJson, TeacherFeedbackKeepsParsedValuesAsTheyCame) {
    const TeacherFeedback feedback{72.5, parseJson(R"({"tiefe":"12","robustheit":null})"), false,
                                   parseJson(R"(["kein Text"])"), Json::array(), 0};
    EXPECT_EQ(toJsonLine(feedback.toJson()),
              R"({"score":72.5,"breakdown":{"tiefe":"12","robustheit":null},"approved":false,)"
              R"("feedbackText":["kein Text"],"missingAspects":[],"cycle":0})");
}

} // namespace
} // namespace korrin::engine
