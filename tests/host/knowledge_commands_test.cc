// The commands "knowledge.*" through the bridge, over a real knowledge folder in a temporary home;
// a second KnowledgeBase on the same folder stands in for another process (`korrin ask`).
#include "host/knowledge_commands.h"

#include "core/engine_loop.h"
#include "core/paths.h"
#include "host/command_registry.h"
#include "host/core_services.h"
#include "host/event_hub.h"
#include "knowledge/knowledge_base.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::host {
namespace {

namespace fs = std::filesystem;
using knowledge::KnowledgeBase;
using knowledge::SessionClaim;
using knowledge::SessionToSave;

// Runs the knowledge commands of a complete CoreServices against sessions that a separate
// KnowledgeBase has saved in the same folder. storedSession() makes a session whose first claims
// belong to agent A and the rest to agent B, storeElsewhere() saves it, and the tests read it back
// through run(). The expected statistics follow from the scores and claim counts passed in. Apart
// from what init loads, later saves from outside must show up in the next answer too.
SessionToSave storedSession(std::string id, std::string problem, double score, int claimsOfA, int claimsOfB) {
    SessionToSave session{std::move(id), std::move(problem), {}, score, "score_threshold", "analytiker", "stratege"};
    for (int i = 0; i < claimsOfA + claimsOfB; ++i)
        session.claims.push_back({"c" + std::to_string(i), "Aussage " + std::to_string(i),
                                  i < claimsOfA ? "constructor" : "devil", {0.6, 0.8}, 1700000000000 + i});
    return session;
}

class KnowledgeCommandsTest : public ::testing::Test {
protected:
    // The services are built last because they take the registry and the hub by reference and open
    // storage in the temporary home; the order of the members below provides for this and for the
    // reverse order at the end.
    KnowledgeCommandsTest()
        : services(commands, events, FrontEnd::Serve, openAppStorage(),
                   std::make_unique<MemoryCredentialStore>(CredentialStoreStatus::NoSessionBus)) {}

    Json run(const std::string& name, Json args = Json::object()) {
        return runSync<Json>([&]() { return commands.invoke(name, args); });
    }
    // What another process stores: its own knowledge base on the same folder.
    void storeElsewhere(SessionToSave session) {
        // This knowledge base lives only for the call and has to be initialised before it can
        // save. Once it is gone, the commands can learn of the session only from the folder.
        KnowledgeBase other(paths::appDataDir());
        runSync([&] { return other.init(); });
        runSync([&] { return other.saveSession(std::move(session)); });
    }
    // Keeps the order of the answer, since the tests check the sorting as well as the content.
    static std::vector<std::string> idsOf(const Json& sessions) {
        std::vector<std::string> ids;
        for (const auto& session : sessions) ids.push_back(session["id"]);
        return ids;
    }
    // Each session's claims lie in a file named after its id, which lets a test damage the claims
    // of one session alone.
    fs::path claimFile(const std::string& id) const { return paths::appDataDir() / "knowledge" / "sessions" / (id + ".json"); }

    test::TempHome home;
    test::LogCapture logs;
    EventHub events;
    CommandRegistry commands;
    CoreServices services;
};

TEST_F(KnowledgeCommandsTest, AnEmptyKnowledgeBaseIsLoadedByInit) {
    // Asking for statistics does not load the knowledge base; only init sets isLoaded.
    const Json before = run("knowledge.stats");
    EXPECT_EQ(before["isLoaded"], false);
    EXPECT_EQ(run("knowledge.init"), Json(nullptr));
    const Json stats = run("knowledge.stats");
    // With no sessions and no claims, the rate and the average are 0, where a plain division would
    // have no result.
    EXPECT_EQ(stats, (Json{{"totalSessions", 0},
                           {"totalClaims", 0},
                           {"validatedClaims", 0},
                           {"validationRate", 0},
                           {"averageScore", 0},
                           {"sessions", Json::array()},
                           {"topSessions", Json::array()},
                           {"isLoaded", true}}));
    EXPECT_EQ(run("knowledge.init"), Json(nullptr)); // a second opening loads nothing again
}

TEST_F(KnowledgeCommandsTest, StatisticsSearchAndOneSessionsClaims) {
    // The two sessions are chosen so that the lists differ: s-2 is stored later and leads
    // `sessions`, s-1 has the higher score and leads `topSessions`.
    storeElsewhere(storedSession("s-1", "Datenbank entlasten", 80, 3, 2));
    storeElsewhere(storedSession("s-2", "Wie teste ich die Datenbank?", 74, 1, 0));
    run("knowledge.init");

    const Json stats = run("knowledge.stats");
    EXPECT_EQ(stats["totalSessions"], 2);
    EXPECT_EQ(stats["totalClaims"], 6);
    EXPECT_EQ(stats["validatedClaims"], 5);
    // Five of six claims are validated, 83.3 percent, given as 83. The five belong to s-1 with its
    // score of 80; the one claim of s-2, at 74, does not count.
    EXPECT_EQ(stats["validationRate"], 83);
    // (80 + 74) / 2 = 77, an average over sessions and not over their claims.
    EXPECT_EQ(stats["averageScore"], 77);
    EXPECT_EQ(idsOf(stats["sessions"]), (std::vector<std::string>{"s-2", "s-1"}));
    EXPECT_EQ(idsOf(stats["topSessions"]), (std::vector<std::string>{"s-1", "s-2"}));
    // startedAt is copied from the answer, as the stored session was given no start time to
    // compare with.
    EXPECT_EQ(stats["sessions"][1],
              (Json{{"id", "s-1"}, {"problem", "Datenbank entlasten"}, {"startedAt", stats["sessions"][1]["startedAt"]},
                    {"finalScore", 80}, {"terminationReason", "score_threshold"}, {"claimCount", 5},
                    {"profileA", "analytiker"}, {"profileB", "stratege"}}));

    // The search lists only matching sessions; the numbers and the five best stay whole.
    const Json found = run("knowledge.stats", Json{{"search", " datenbank"}});
    EXPECT_EQ(idsOf(found["sessions"]), std::vector<std::string>{"s-2"});
    EXPECT_EQ(found["totalSessions"], 2);
    EXPECT_EQ(idsOf(found["topSessions"]), (std::vector<std::string>{"s-1", "s-2"}));
    // Blanks alone count as no search. Taken literally, three spaces would match neither problem.
    EXPECT_EQ(idsOf(run("knowledge.stats", Json{{"search", "   "}})["sessions"]), (std::vector<std::string>{"s-2", "s-1"}));

    const Json detail = run("knowledge.session", Json{{"id", "s-1"}});
    EXPECT_EQ(detail["session"]["problem"], "Datenbank entlasten");
    ASSERT_EQ(detail["claims"].size(), 5u);
    // The claim has the session's final score as its teacherScore, not one of the two values 0.6
    // and 0.8 it was saved with.
    EXPECT_EQ(detail["claims"][0], (Json{{"id", "c0"}, {"text", "Aussage 0"}, {"agent", "constructor"}, {"sessionId", "s-1"},
                                         {"timestamp", 1700000000000}, {"teacherScore", 80}, {"validated", true}}));
    // Of the claims c0 to c4 the first three are A's, so the last one must be B's.
    EXPECT_EQ(detail["claims"][4]["agent"], "devil");

    // An unknown id is answered with null and an empty list; only a missing or wrongly typed
    // argument is an error.
    EXPECT_EQ(run("knowledge.session", Json{{"id", "fehlt"}}), (Json{{"session", nullptr}, {"claims", Json::array()}}));
    EXPECT_KORRIN_ERROR(run("knowledge.session"), "knowledge.session: das Argument \"id\" fehlt");
    EXPECT_KORRIN_ERROR(run("knowledge.stats", Json{{"search", 5}}), "knowledge.stats: das Argument \"search\" muss ein Text sein");
}

// A claim file that cannot be read leaves its session listed with its claim count, without claims.
TEST_F(KnowledgeCommandsTest, ASessionWhoseClaimFileCannotBeReadHasNoClaims) {
    // Each entry replaces a good claim file in its own way: one leaves a file that opens but does
    // not parse, the other a folder where a file is expected.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> damages = {
        {"not JSON", [](const fs::path& file) { test::writeFile(file, "<html>kaputt"); }},
        {"a folder", [](const fs::path& file) { fs::remove(file); fs::create_directory(file); }},
    };
    for (std::size_t i = 0; i < damages.size(); ++i) {
        SCOPED_TRACE(damages[i].first);
        const std::string id = "damaged-" + std::to_string(i);
        storeElsewhere(storedSession(id, "Beschädigt", 90, 2, 1));
        // The damage is done after the save and before init, so loading is what meets it.
        damages[i].second(claimFile(id));
    }
    run("knowledge.init");
    for (const std::string id : {"damaged-0", "damaged-1"}) {
        SCOPED_TRACE(id);
        const Json detail = run("knowledge.session", Json{{"id", id}});
        // The count of 3 is kept apart from the claim file and survives its loss.
        EXPECT_EQ(detail["session"]["claimCount"], 3);
        EXPECT_EQ(detail["claims"], Json::array());
    }
    // The total counts the claims that were loaded, so it is 0 and not 2 × 3 = 6.
    EXPECT_EQ(run("knowledge.stats")["totalClaims"], 0);
}

// Another process saves while the knowledge base here is loaded: the next command sees it.
TEST_F(KnowledgeCommandsTest, ASessionStoredByAnotherProcessAppearsWithoutReopening) {
    // Loads the empty folder first, so the sessions below cannot have come in through init.
    run("knowledge.init");
    EXPECT_EQ(run("knowledge.stats")["totalSessions"], 0);

    storeElsewhere(storedSession("from-ask", "Aus dem Terminal", 77, 1, 1));
    const Json stats = run("knowledge.stats");
    EXPECT_EQ(idsOf(stats["sessions"]), std::vector<std::string>{"from-ask"});
    EXPECT_EQ(stats["totalClaims"], 2);
    EXPECT_EQ(run("knowledge.session", Json{{"id", "from-ask"}})["claims"].size(), 2u);

    storeElsewhere(storedSession("second", "Noch eins", 40, 0, 1));
    // The newest session comes first even though its score of 40 is the lower one.
    EXPECT_EQ(idsOf(run("knowledge.stats")["sessions"]), (std::vector<std::string>{"second", "from-ask"}));
}

} // namespace
} // namespace korrin::host
