// The team store's marks in the commands the page lists with, through CoreServices in a temporary
// home: without a team store the rows and lists are as they always were; with one (a server that
// refuses, here) the history's rows carry `shared`, the mark "Nicht teilen" is kept locally, and
// the knowledge browser's scope chooses from the local sessions and the (empty) mirror.
#include "host/team_commands.h"

#include "bridge_request.h"

#include "core/engine_loop.h"
#include "core/paths.h"
#include "history/session_history.h"
#include "host/host_runtime.h"
#include "knowledge/knowledge_base.h"
#include "support/test_support.h"

#include <gtest/gtest.h>


namespace korrin::host {
namespace {

class TeamCommandsTest : public ::testing::Test {
protected:
    TeamCommandsTest() {
        // A finished session, in the history and in the knowledge base, stored as another process
        // (`korrin ask`) would.
        session::Session session;
        session.id = "1700000000000";
        session.problem = "Wie verteilen wir die Rufbereitschaft?";
        session.status = "done";
        session.finalScore = 80;
        history::SessionHistory::open()->save({session, std::nullopt});
        knowledge::KnowledgeBase other(paths::appDataDir());
        runSync([&] { return other.init(); });
        runSync([&] {
            return other.saveSession({"k1", session.problem, {{"c0", "Aussage", "constructor", {0.6, 0.8}, 1700000000001}}, 80,
                                      "score_threshold", "analytiker", "stratege"});
        });
        // The team service lives on the engine thread, as in the window.
        runtime = std::make_unique<HostRuntime>(FrontEnd::Serve);
        ask("knowledge.init");
    }

    Json ask(const std::string& command, Json args = Json::object()) { return askBridge(*runtime, command, std::move(args)); }
    void setTeamStore() {
        // Port 1 on loopback: refused at once, so nothing waits on a timeout.
        ask("settings.patch", Json{{"changes", Json::array({Json{{"path", Json::array({"teamStore", "url"})},
                                                                  {"value", "postgresql://owner@127.0.0.1:1/team"}}})}});
    }
    std::vector<std::string> listed(const std::string& scope) {
        Json args = Json::object();
        if (!scope.empty()) args["scope"] = scope;
        std::vector<std::string> ids;
        const Json stats = ask("knowledge.stats", args);
        for (const auto& session : stats["sessions"]) ids.push_back(session["id"]);
        return ids;
    }

    test::TempHome home;
    test::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    test::LogCapture logs;
    std::unique_ptr<HostRuntime> runtime;
};

TEST_F(TeamCommandsTest, WithoutATeamStoreTheListsAreAsAlwaysAndNothingIsAsked) {
    const Json entry = ask("history.list")["entries"].at(0);
    EXPECT_FALSE(entry.contains("shared")) << entry.dump();
    // The scope needs a team store: every value lists the local sessions.
    for (const std::string scope : {"", "all", "mine", "team"}) EXPECT_EQ(listed(scope), std::vector<std::string>{"k1"}) << scope;
    EXPECT_FALSE(ask("knowledge.stats")["sessions"].at(0).contains("shared"));
    const Json status = ask("team.status");
    EXPECT_EQ(status["configured"], false);
    EXPECT_EQ(status["connected"], false);
}

TEST_F(TeamCommandsTest, WithATeamStoreRowsCarryTheMarkAndTheScopeChooses) {
    setTeamStore();
    const std::string id = "1700000000000";
    EXPECT_EQ(ask("history.list")["entries"].at(0)["shared"], true);
    ask("team.setShared", {{"historyId", id}, {"share", false}});
    EXPECT_EQ(ask("history.list")["entries"].at(0)["shared"], false);
    ask("team.setShared", {{"historyId", id}, {"share", true}});
    EXPECT_EQ(ask("history.list")["entries"].at(0)["shared"], true);

    // The mirror is empty (the server refuses): "team" lists nothing, the others the local one.
    const struct {
        std::string scope;
        std::vector<std::string> ids;
    } cases[] = {{"", {"k1"}}, {"all", {"k1"}}, {"mine", {"k1"}}, {"team", {}}};
    for (const auto& [scope, ids] : cases) EXPECT_EQ(listed(scope), ids) << scope;

    // The server's refusal is the status's German error, not the command's failure.
    const Json status = ask("team.status");
    EXPECT_EQ(status["configured"], true);
    EXPECT_EQ(status["connected"], false);
    // The address as the status names it: without the scheme (and never with a password).
    EXPECT_EQ(status["server"], "owner@127.0.0.1:1/team");
    ASSERT_TRUE(status.contains("error")) << status.dump();
    EXPECT_FALSE(status["error"].get<std::string>().empty());
}

} // namespace
} // namespace korrin::host
