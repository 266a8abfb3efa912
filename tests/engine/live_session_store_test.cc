/*
 * Checks a store that holds at most one live session plus an optional pending extension request,
 * and that tells subscribers about its writes. Sessions are treated as immutable snapshots: a
 * write puts a new session object in place, while untouched message and feedback lists stay
 * shared, so many checks compare pointers instead of contents. Writes can carry the id of the
 * session they are meant for, and the tests confirm that a late write for an old id has no effect.
 * Near the end, a second model of the state is built from change notifications alone and compared
 * with the store after each of them. The last tests fix the JSON form of sessions and teacher
 * feedback.
 */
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
#include <map>
#include <set>
#include <variant>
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

// The start time used by the stopped clocks. Session ids are this number in decimal, and some
// tests spell out "1718000000123" as text, so a new value here must be carried over to those
// strings as well.
constexpr std::int64_t kStartMs = 1718000000123;

// The parameters come as agent, text, id, while the aggregate takes the id first. Cycle 1, round 2
// and the timestamp kStartMs + 5 (1718000000128) are fixed, so a copy of a message can be checked
// for having kept them. Both trailing optionals stay empty, which keeps them out of the JSON form.
AgentMessage makeMessage(std::string_view agent, std::string text, std::string id) {
    return AgentMessage{std::move(id), std::string(agent), std::move(text), 1, 2, kStartMs + 5, std::nullopt, std::nullopt};
}

std::vector<std::string> texts(const Session& session) {
    std::vector<std::string> result;
    for (const auto& message : *session.messages) result.push_back(message->text);
    return result;
}

// The names come back in the object's own iteration order. The JSON tests compare that order with
// a fixed list, so sorting here would hide a change of member order.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> result;
    for (const auto& item : object.items()) result.push_back(item.key());
    return result;
}

// Counts every notification, so a test can tell an operation that changed nothing.
struct NotificationCounter {
    // The callback captures this, so a counter must stay at the address where it was built and
    // must not be copied or moved. The count is declared before the subscription and therefore
    // initialised first, so the callback cannot meet an uninitialised number.
    explicit NotificationCounter(LiveSessionStore& store)
        : unsubscribe(store.subscribe([this](const LiveSessionState&, const LiveSessionState&) { ++count; })) {}
    // Ends the subscription before the captured this becomes invalid. The counter has to be
    // declared after its store, so that it is destroyed first.
    ~NotificationCounter() { unsubscribe(); }
    int count = 0;
    LiveSessionStore::Unsubscribe unsubscribe;
};

// Every write to a session, each given the guard for the session it believes current.
struct SessionWrite {
    const char* name;
    // The second argument is handed on as the guard; nullopt means the write names no session.
    std::function<void(LiveSessionStore&, const std::optional<std::string>&)> apply;
};

// An entry must really change a session that holds one constructor message, because the guard test
// expects a new session object and exactly one notification from it. That is why the append entry
// targets the constructor: for the devil, which has no message there, it would change nothing.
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

// The test framework builds a new fixture for each test, so no session, subscription or pending
// request carries over from one test to the next.
class LiveSessionStoreTest : public ::testing::Test {
protected:
    // The clock always returns the same time, which makes the id of the first session predictable.
    LiveSessionStore store{[] { return kStartMs; }};

    // Needs a current session, as the pointer is dereferenced unchecked. The reference belongs to
    // the session of this moment: a later write replaces that object and may free it, so take the
    // reference again after writing or hold the shared pointer.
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
    // The two readings enclose the start, so the id must lie between them. Both bounds are
    // inclusive because all three clock readings can fall within one millisecond.
    const auto before = nowMs();
    store.startSession("p");
    const auto after = nowMs();
    const std::string& id = store.getState().session->id;
    // Stops here on an empty id: the digit search below would accept an empty string, and
    // std::stoll would then throw.
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    EXPECT_GE(std::stoll(id), before);
    EXPECT_LE(std::stoll(id), after);
}

TEST_F(LiveSessionStoreTest, StartSessionDiscardsTheEarlierSessionWhole) {
    startWithConversation();
    // Gives the old session a score, a reason and an error, so that any of them surviving the new
    // start would show up below.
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
        // A new store for each write keeps the effect of one entry from hiding or causing a
        // failure in the next.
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
        // Holding the pointer keeps the old session alive, so a replacement cannot be given the
        // same address and pass for the same object.
        const auto before = guarded.getState().session;
        NotificationCounter notifications(guarded);

        // This id is 123 milliseconds below the current one, so the guard does not match. The
        // unchanged pointer shows that not even an equal copy was put in place.
        write.apply(guarded, std::string("1718000000000"));
        EXPECT_EQ(guarded.getState().session, before) << write.name;
        EXPECT_EQ(notifications.count, 0) << write.name;

        // The counterpart: the same write with the matching id has to take effect. Without it, a
        // write that never does anything would pass the checks above.
        write.apply(guarded, before->id);
        EXPECT_NE(guarded.getState().session, before) << write.name << " with the current id";
        EXPECT_EQ(notifications.count, 1) << write.name << " with the current id";
    }
}

TEST_F(LiveSessionStoreTest, StartsWithinOneMillisecondGetDifferentIdsSoTheGuardStillHolds) {
    // A stopped clock: a reset and a new start in the same millisecond.
    LiveSessionStore guarded{[] { return kStartMs; }};
    // The first start takes the clock value 1718000000123 as its id. The second one reads the same
    // time and has to move on to 1718000000124, even though the reset has already removed the
    // first session.
    guarded.startSession("alt");
    const std::string oldId = guarded.getState().session->id;
    guarded.resetSession();
    guarded.startSession("neu");
    const auto fresh = guarded.getState().session;
    EXPECT_EQ(oldId, std::to_string(kStartMs));
    EXPECT_EQ(fresh->id, std::to_string(kStartMs + 1));
    // If both sessions had the same id, this late result of the old run would finish the new
    // session.
    guarded.setFinalResult(0, TerminationReason::aborted, oldId);
    EXPECT_EQ(guarded.getState().session, fresh);
}

TEST_F(LiveSessionStoreTest, GuardedWriteAfterResetDoesNotReachTheNextSession) {
    // This clock advances by one on each reading, so the two sessions get different ids without
    // the store having to resolve a clash.
    LiveSessionStore guarded{[] {
        static std::int64_t tick = kStartMs;
        return tick++;
    }};
    guarded.startSession("alt");
    const std::string oldId = guarded.getState().session->id;
    guarded.resetSession();
    // With no session in place, the guarded write must neither create one nor be kept for later.
    // The same write is repeated after the next start, where the argument count has to stay 0.
    guarded.setArgumentCount(5, oldId);
    EXPECT_EQ(guarded.getState().session, nullptr);
    guarded.startSession("neu");
    guarded.setArgumentCount(5, oldId);
    EXPECT_EQ(guarded.getState().session->argumentCount, 0);
}

TEST_F(LiveSessionStoreTest, SettersChangeTheirFieldsAndShareTheRest) {
    startWithConversation();
    // One entry is present before the snapshot, so the later addition can be checked both for
    // keeping the existing entry and for leaving the old list at size 1.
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
    // Compares pointers: the list grows by copying its entries' pointers, so the first feedback is
    // the same object in both lists.
    EXPECT_EQ((*s.teacherFeedbacks)[0], (*before->teacherFeedbacks)[0]);
    EXPECT_EQ((*s.teacherFeedbacks)[1]->cycle, 2);
    // The same list object, not merely an equal one, because none of the setters above touches
    // messages.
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
        // Starting over in each round removes the "+" of the previous case, so both cases begin
        // with A1, B1, A2, B2.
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
    // The list itself has to be new, since the snapshot still points to the old one. Of its
    // entries only index 2, the constructor's newest message, may be replaced; 0, 1 and 3 must be
    // the same objects as before.
    EXPECT_NE(after.messages, before->messages);
    for (std::size_t i : {0u, 1u, 3u}) EXPECT_EQ((*after.messages)[i], (*before->messages)[i]) << i;

    const AgentMessage& grown = *(*after.messages)[2];
    const AgentMessage& old = *(*before->messages)[2];
    // Both messages are alive at this point, the old one through the snapshot, so different
    // addresses prove a copy. Had the text grown in place, the snapshot would also read "A2…und
    // mehr".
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

    // The chunk is dropped: it must not end up in another agent's message, here A1, nor start a
    // new message for the devil.
    store.appendToLastMessage(AgentKey::devil, "verloren");
    EXPECT_EQ(store.getState().session, before);
    EXPECT_EQ(texts(session()), std::vector<std::string>{"A1"});
    EXPECT_EQ(notifications.count, 0);
}

TEST_F(LiveSessionStoreTest, ALaterFinalResultOverwritesTheEarlierOne) {
    store.startSession("p");
    store.setFinalResult(80, TerminationReason::teacherApproved);
    EXPECT_EQ(session().status, SessionStatus::done);
    // A finished session still accepts a result. The score goes from 80 to 0 and the reason is
    // replaced, while the status stays done.
    store.setFinalResult(0, TerminationReason::aborted);
    EXPECT_EQ(session().finalScore, 0);
    EXPECT_EQ(session().terminationReason, TerminationReason::aborted);
    EXPECT_EQ(session().status, SessionStatus::done);
}

TEST_F(LiveSessionStoreTest, AnErrorAfterTheResultKeepsScoreAndReason) {
    store.startSession("p");
    store.setFinalResult(87.5, TerminationReason::scoreThreshold);
    // The error changes status and message only, so a failure after the end does not cost the
    // result. The score 87.5 is exact in binary, which makes the plain equality check below
    // reliable.
    store.setError("Speichern fehlgeschlagen");
    EXPECT_EQ(session().status, SessionStatus::error);
    EXPECT_EQ(session().errorMessage, "Speichern fehlgeschlagen");
    EXPECT_EQ(session().finalScore, 87.5);
    EXPECT_EQ(session().terminationReason, TerminationReason::scoreThreshold);
}

TEST_F(LiveSessionStoreTest, SubscribersReceiveTheNewAndThePreviousState) {
    store.startSession("p");
    const auto first = store.getState().session;
    // Holds copies of both states, not references. The copied session pointers keep the earlier
    // session alive after the store has moved on, so it can be inspected once the write has
    // returned.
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
    // The first function picks the part to watch, the second runs when that part differs from its
    // previous value. The three session writes below leave the resolver null and so must not reach
    // it.
    auto unsubscribe = store.subscribe([](const LiveSessionState& state) { return state.extensionResolver; },
                                       [&](const auto&, const auto&) { ++resolverChanges; });

    store.setCycle(0, 1);
    store.addMessage(makeMessage(AgentKey::constructor, "", "c1"));
    store.appendToLastMessage(AgentKey::constructor, "x");
    EXPECT_EQ(resolverChanges, 0);

    // From null to set is the first change, and the grant, which clears the resolver, is the
    // second. The cycle write in between leaves the pending resolver alone and does not count.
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
    // Runs the coroutine to its end and returns its value, so the answer of 3 can only arrive by
    // way of the grant. If the grant did not complete the wait, this call would have no result to
    // return.
    const int answer = runSync<int>([&]() -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        OneShot<int> extension(executor);
        store.requestExtension(extension.resolver());
        // The prompt answers only once the run is suspended on the waitable.
        asio::post(executor, [&] {
            // Read before the grant, because granting clears the resolver.
            requestSeenWhileWaiting = store.getState().extensionResolver != nullptr;
            store.grantExtension(3);
        });
        co_return co_await extension.wait();
    });
    EXPECT_TRUE(requestSeenWhileWaiting);
    EXPECT_EQ(answer, 3);
    EXPECT_EQ(store.getState().extensionResolver, nullptr);

    // Counts from after the first grant, so the second one, which finds no request waiting, has to
    // leave both the state and the counter as they are.
    NotificationCounter notifications(store);
    const auto before = store.getState();
    store.grantExtension(5);
    EXPECT_EQ(store.getState(), before);
    EXPECT_EQ(notifications.count, 0);
}

TEST_F(LiveSessionStoreTest, ASecondRequestReplacesTheFirst) {
    store.startSession("p");
    // The letter tells which request was answered. The second request takes the place of the
    // first, so the grant of 4 reaches only b, and the grant of 6 finds nothing pending.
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
    // Subscribed after the request, so only the reset is counted: clearing the session and the
    // request together makes one notification, not two.
    NotificationCounter notifications(store);

    store.resetSession();
    EXPECT_EQ(store.getState().session, nullptr);
    EXPECT_EQ(store.getState().extensionResolver, nullptr);
    EXPECT_EQ(notifications.count, 1);
    // The dropped resolver must not run, neither during the reset nor through this later grant.
    store.grantExtension(2);
    EXPECT_EQ(answers, 0);
}

TEST_F(LiveSessionStoreTest, StartSessionKeepsAPendingRequest) {
    // A request can be made while there is no session. The pointer taken next shows that the start
    // keeps this very resolver instead of a copy.
    store.requestExtension([](int) {});
    const auto pending = store.getState().extensionResolver;
    store.startSession("p");
    EXPECT_EQ(store.getState().extensionResolver, pending);
    ASSERT_NE(store.getState().session, nullptr);
}

// What a view holds when it follows the store by its changes alone: the session (none after a
// reset) and whether an extension request is pending.
struct FollowedState {
    std::optional<Session> session;
    bool extensionPending = false;
};

// Joins the call operators of several lambdas into one object, from which std::visit picks the
// overload for the kind at hand. There is no catch-all, so a new kind of change does not compile
// until it has its own handler.
template <typename... Kinds>
struct Overloaded : Kinds... {
    using Kinds::operator()...;
};

// Applies one change as its kind describes it, written apart from the store's own code.
void follow(FollowedState& held, const SessionChange& change) {
    // A change to a session that is not held fails the test and skips the write. The assertion
    // leaves this lambda only, not the caller. Started and Restored bypass it because they bring a
    // whole session, as do the extension changes, which may come without any session.
    auto edit = [&](auto write) {
        ASSERT_TRUE(held.session);
        write(*held.session);
    };
    std::visit(Overloaded{
                   [&](const change::Started& c) { held.session = *c.session; },
                   [&](const change::Restored& c) { held.session = *c.session; },
                   [&](const change::Reset&) { held = {}; },
                   [&](const change::MessageAdded& c) {
                       // The held session shares its lists with the store's session it was copied
                       // from, and they are const. The list is therefore copied, extended and put
                       // in place as a new object, as in the other list handlers.
                       edit([&](Session& s) {
                           auto list = *s.messages;
                           list.push_back(c.message);
                           s.messages = std::make_shared<const MessageVector>(std::move(list));
                       });
                   },
                   [&](const change::MessageAppended& c) {
                       edit([&](Session& s) {
                           auto list = *s.messages;
                           // Checks the index before it is used. The id check that follows makes
                           // sure that index and message id in the change name the same message.
                           ASSERT_LT(c.index, list.size());
                           auto grown = std::make_shared<AgentMessage>(*list[c.index]);
                           ASSERT_EQ(grown->id, c.messageId);
                           grown->text = grown->text.str() + c.chunk;
                           list[c.index] = std::move(grown);
                           s.messages = std::make_shared<const MessageVector>(std::move(list));
                       });
                   },
                   [&](const change::FeedbackAdded& c) {
                       edit([&](Session& s) {
                           auto list = *s.teacherFeedbacks;
                           list.push_back(c.feedback);
                           s.teacherFeedbacks = std::make_shared<const FeedbackVector>(std::move(list));
                       });
                   },
                   [&](const change::CycleSet& c) {
                       edit([&](Session& s) {
                           s.currentCycle = c.cycle;
                           s.currentRound = c.round;
                       });
                   },
                   [&](const change::SolutionSet& c) { edit([&](Session& s) { s.currentSolution = c.solution; }); },
                   [&](const change::FinalResultSet& c) {
                       // The change carries score and reason only; that the status becomes done
                       // follows from its kind. An error likewise sets the status without saying
                       // so.
                       edit([&](Session& s) {
                           s.finalScore = c.score;
                           s.terminationReason = c.reason;
                           s.status = SessionStatus::done;
                       });
                   },
                   [&](const change::ErrorSet& c) {
                       edit([&](Session& s) {
                           s.status = SessionStatus::error;
                           s.errorMessage = c.message;
                       });
                   },
                   [&](const change::PathSet& c) { edit([&](Session& s) { s.sessionPath = c.path; }); },
                   [&](const change::ArgumentCountSet& c) { edit([&](Session& s) { s.argumentCount = c.count; }); },
                   [&](const change::UsageAdded& c) {
                       edit([&](Session& s) {
                           // Through the JSON form: the sum of each member, the roles in table order.
                           std::map<std::string, Json> sums;
                           for (const auto& [role, usage] : s.usage) sums[role] = usage.toJson();
                           // A role seen for the first time starts from the JSON of a default
                           // RoleUsage, so each member has a value to add to.
                           Json sum = sums.count(c.role) ? sums[c.role] : session::RoleUsage{}.toJson();
                           const Json request = c.request.toJson();
                           for (const auto& [member, value] : request.items()) {
                               // Integers are tested first because is_number also accepts them;
                               // this way counts stay integers. For the teacher, {1, 10, 20, 0, 0,
                               // 0.5, 0} and {2, 1, 1, 3, 3, 0.25, 1} add up to {3, 11, 21, 3, 3,
                               // 0.75, 1}.
                               if (value.is_number_integer()) sum[member] = sum[member].get<std::int64_t>() + value.get<std::int64_t>();
                               else if (value.is_number()) sum[member] = sum[member].get<double>() + value.get<double>();
                           }
                           sums[c.role] = sum;
                           s.usage.clear();
                           // The map sorts roles by name, so the list is rebuilt by walking the
                           // role table. A role outside that table would be lost here.
                           for (auto role : session::kUsageRoles)
                               if (sums.count(std::string(role)))
                                   s.usage.emplace_back(std::string(role), session::RoleUsage::fromJson(sums[std::string(role)]));
                       });
                   },
                   [&](const change::ModelsSet& c) { edit([&](Session& s) { s.models = c.models; }); },
                   [&](const change::ConvergencePointPut& c) {
                       edit([&](Session& s) {
                           // A point for the same cycle and round as the last one replaces it;
                           // otherwise it is appended. The three points written in the test below,
                           // at (0, 0), (0, 0) and (0, 1), leave two, the first of them with the
                           // later value 0.2. Only the last point is compared.
                           auto points = *s.convergence;
                           if (!points.empty() && points.back().cycle == c.point.cycle && points.back().round == c.point.round)
                               points.pop_back();
                           points.push_back(c.point);
                           s.convergence = std::make_shared<const std::vector<session::ConvergencePoint>>(std::move(points));
                       });
                   },
                   [&](const change::SingleAnswerSet& c) { edit([&](Session& s) { s.singleAnswer = c.answer; }); },
                   [&](const change::BudgetReached&) { edit([&](Session& s) { s.budgetReached = true; }); },
                   [&](const change::ExtractionFallbackAdded& c) {
                       // The count grows with each fallback but only the latest reason is kept:
                       // after the two in the test below it is 2 with "wieder kein JSON".
                       edit([&](Session& s) {
                           s.extractionFallbacks += 1;
                           s.extractionFallbackReason = c.reason;
                       });
                   },
                   [&](const change::ExtensionRequested&) { held.extensionPending = true; },
                   [&](const change::ExtensionGranted&) { held.extensionPending = false; },
               },
               change);
}

// Every write of the store comes with a change that, applied to what a view held before, gives
// the new state in full (the session's JSON form holds every member). A member a write changes
// without its change saying so, or a write without a kind of change of its own, fails here.
TEST_F(LiveSessionStoreTest, EveryWriteTellsWhatItChanged) {
    // Starts empty, like the store, and is never filled from the store directly. Whatever it holds
    // later has come through follow.
    FollowedState held;
    std::set<std::size_t> kinds;
    int states = 0;
    int changes = 0;
    auto unsubscribeStates = store.subscribe([&](const LiveSessionState&, const LiveSessionState&) { ++states; });
    auto unsubscribeChanges = store.subscribeChanges(
        [&](const LiveSessionState& next, const LiveSessionState&, const SessionChange& change) {
            ++changes;
            kinds.insert(change.index());
            follow(held, change);
            // Must come before the JSON comparison, which dereferences the held session.
            ASSERT_EQ(held.session.has_value(), next.session != nullptr) << change.index();
            if (next.session) EXPECT_EQ(held.session->toJson(), next.session->toJson()) << change.index();
            EXPECT_EQ(held.extensionPending, next.extensionResolver != nullptr) << change.index();
        });

    // The order matters. The request comes before the start, so it is followed without a session
    // and has to survive the start. The session writes need the start before them, the appends
    // need their agent's message, and the reset comes last. Appending an empty chunk is counted as
    // a write with a change of its own.
    const std::vector<std::function<void()>> writes = {
        [&] { store.requestExtension([](int) {}); },
        [&] { store.startSession("Problem"); },
        [&] { store.addMessage(makeMessage(AgentKey::constructor, "A1", "c1")); },
        [&] { store.addMessage(makeMessage(AgentKey::devil, "", "d1")); },
        [&] { store.appendToLastMessage(AgentKey::constructor, " und mehr"); },
        [&] { store.appendToLastMessage(AgentKey::devil, std::string(5000, 'b')); },
        [&] { store.appendToLastMessage(AgentKey::devil, ""); },
        [&] { store.setCycle(1, 2); },
        [&] { store.setCurrentSolution("Lösung"); },
        [&] { store.addTeacherFeedback(TeacherFeedback{72, Json::object(), false, Json("mehr"), Json::array(), 1}); },
        [&] { store.setSessionPath("/journal/1"); },
        [&] { store.setArgumentCount(9); },
        [&] { store.addUsage(session::UsageRole::teacher, {1, 10, 20, 0, 0, 0.5, 0}); },
        [&] { store.addUsage(session::UsageRole::constructor, {1, 5, 6, 7, 8, 0, 1}); },
        [&] { store.addUsage(session::UsageRole::teacher, {2, 1, 1, 3, 3, 0.25, 1}); },
        [&] { store.setModels({{"constructor", {"claude", "m"}}, {"teacher", {"openai", "n"}}}); },
        [&] { store.putConvergencePoint({0, 0, 0.9, 0.3, false, false, 4}); },
        [&] { store.putConvergencePoint({0, 0, 0.2, 0.3, true, true, 5}); },
        [&] { store.putConvergencePoint({0, 1, 0.5, 0.3, false, false, 6}); },
        [&] { store.setSingleAnswer({"done", "Einzeln", 61.0, std::nullopt}); },
        [&] { store.addExtractionFallback("kein JSON"); },
        [&] { store.addExtractionFallback("wieder kein JSON"); },
        [&] { store.setBudgetReached(); },
        [&] { store.setFinalResult(88, TerminationReason::scoreThreshold); },
        [&] { store.setError("kaputt"); },
        [&] { store.grantExtension(2); },
        [&] {
            // Restores a copy of the current session, so the contents stay equal while the restore
            // must still be reported.
            Session stored = session();
            store.restoreSession(std::move(stored));
        },
        [&] { store.resetSession(); },
    };
    for (const auto& write : writes) write();
    // One change for each state notification, and below, one for each write: a silent write or one
    // that reports twice breaks the count.
    EXPECT_EQ(changes, states);
    EXPECT_EQ(changes, static_cast<int>(writes.size()));
    // Each kind has to occur at least once, so a kind added to the variant fails here until a
    // write in the list produces it.
    EXPECT_EQ(kinds.size(), std::variant_size_v<SessionChange>);
    unsubscribeStates();
    unsubscribeChanges();
}

TEST(SessionJson, MembersFollowTheRecordOrderAndOmitAbsentValues) {
    Session session;
    session.id = "1718000000123";
    session.problem = "p";
    session.status = SessionStatus::done;
    session.finalScore = 75;
    session.messages = std::make_shared<const MessageVector>(
        MessageVector{std::make_shared<const AgentMessage>(makeMessage(AgentKey::devil, "B", "d1"))});
    // The NaN score has to appear as null, since JSON has no NaN, whereas the absent breakdown and
    // feedback text must leave no member at all.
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
    // A whole number is written without a fraction, as 75 and not 75.0.
    EXPECT_EQ(toJsonLine(json["finalScore"]), "75");

    // The error text is absent from the list of names above and joins at the end once it is set,
    // so the other members keep their places.
    session.errorMessage = "kaputt";
    EXPECT_EQ(keys(session.toJson()).back(), "errorMessage");
}

TEST(SessionJson, TeacherFeedbackKeepsParsedValuesAsTheyCame) {
    // The values are of unexpected types on purpose: a number as the string "12", a null, and a
    // list in place of the text. None may be converted, and the null inside the breakdown stays,
    // unlike an absent optional, which is left out.
    const TeacherFeedback feedback{72.5, parseJson(R"({"tiefe":"12","robustheit":null})"), false,
                                   parseJson(R"(["kein Text"])"), Json::array(), 0};
    EXPECT_EQ(toJsonLine(feedback.toJson()),
              R"({"score":72.5,"breakdown":{"tiefe":"12","robustheit":null},"approved":false,)"
              R"("feedbackText":["kein Text"],"missingAspects":[],"cycle":0})");
}

} // namespace
} // namespace korrin::engine
