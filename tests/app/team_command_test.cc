// `korrin team`, `korrin ask` and the lists with `--team` as a user runs them: the real executable
// against the fake model server and a PostgreSQL server of the test's own, the password from the
// environment.

#include "engine/claims.h"
#include "engine/teacher_answer.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/korrin_process.h"
#include "support/pg_test_server.h"
#include "support/test_support.h"
#include "team/team_texts.h"

#include <gtest/gtest.h>

namespace korrin {
namespace {

using test::FakeReply;
using test::PgTestServer;

class TeamCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        database = PgTestServer::start().release();
        database->createTeam("team", {"olga", "olga-pw"}, {{"max", "max-pw"}, {"erika", "erika-pw"}});
    }
    static void TearDownTestSuite() {
        delete database;
        database = nullptr;
    }
    TeamCommand() {
        EXPECT_EQ(run("config set providerConfigs.Claude.baseUrl " + server.url()).status, 0);
        server.whenSystemSays(std::string(engine::kExtractionSystemPrompt), FakeReply::streamOf({"[]"}));
        server.whenSystemSays(std::string(engine::kTeacherSystemPrompt),
                              FakeReply::streamOf({toJsonLine(Json{{"score", 90}, {"approved", true}})}));
        server.setDefaultReply(FakeReply::streamOf({"Ein Vorschlag."}));
    }

    test::KorrinRun run(const std::string& arguments) {
        return test::runKorrin(arguments, home.path(), {.timeoutSeconds = 90});
    }
    // Signs in as this member from now on.
    void as(const std::string& member, const std::string& password) {
        ASSERT_EQ(run("config set teamStore.url " + database->url(member, "team")).status, 0);
        password_.emplace("KORRIN_TEAM_PASSWORD", password);
    }
    Json json(const test::KorrinRun& result) {
        auto parsed = tryParseJson(result.out);
        EXPECT_TRUE(parsed) << result.out << result.err;
        return parsed ? *parsed : Json();
    }

    static inline PgTestServer* database = nullptr;
    test::TempHome home;
    test::ScopedEnv key{"ANTHROPIC_API_KEY", "sk-ant-test"};
    test::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    test::ScopedEnv noPassword{"PGPASSWORD", std::nullopt};
    std::optional<test::ScopedEnv> password_;
    test::FakeModelServer server;
};

TEST_F(TeamCommand, FinishedSessionsGoToTheTeamAndWaitWhileTheServerIsAway) {
    // Without a team store nothing is asked of a server.
    const auto none = run("team status");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find(std::string(team::kNotConfigured)), std::string::npos) << none.err;

    as("olga", "olga-pw");
    const auto created = run("team init");
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "Team-Datenbank eingerichtet (Schema-Version 1).\n");
    EXPECT_EQ(run("team init").out, "Team-Datenbank ist aktuell (Schema-Version 1).\n");

    as("max", "max-pw");
    const auto first = run("ask \"Wie kühlen wir das Rechenzentrum?\"");
    ASSERT_EQ(first.status, 0) << first.err;
    const auto shared = json(run("kb list --team --json"));
    ASSERT_EQ(shared.size(), 1u) << shared;
    EXPECT_EQ(shared[0]["author"], "max");
    EXPECT_EQ(shared[0]["mine"], true);
    EXPECT_EQ(shared[0]["problem"], "Wie kühlen wir das Rechenzentrum?");
    const auto teamHistory = json(run("history list --team --json"));
    ASSERT_EQ(teamHistory.size(), 1u);
    EXPECT_EQ(teamHistory[0]["hasTranscript"], true);

    // The server goes away: the session waits, the run itself ends as it would.
    database->stop();
    const auto offline = run("ask \"Und im Sommer?\"");
    EXPECT_EQ(offline.status, 0) << offline.err;
    EXPECT_NE(offline.err.find("wartet auf den Team-Server"), std::string::npos) << offline.err;
    const auto away = run("team status --json");
    EXPECT_EQ(away.status, 1);
    const auto awayStatus = json(away);
    EXPECT_EQ(awayStatus["connected"], false);
    EXPECT_EQ(awayStatus["uploadsWaiting"], 1);
    EXPECT_TRUE(awayStatus["error"].get<std::string>().starts_with("Der Team-Server")) << awayStatus;

    database->restart();
    const auto pushed = run("team push");
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(pushed.out, "1 Session(s) hochgeladen, 0 warten.\n");
    const auto back = json(run("team status --json"));
    EXPECT_EQ(back["connected"], true);
    EXPECT_EQ(back["sessionsShared"], 2);
    EXPECT_EQ(back["uploadsWaiting"], 0);
    EXPECT_EQ(back["mirrorSessions"], 2);

    // Erika, a member like Max, cannot delete his session; he can, for everyone.
    const std::string id = shared[0]["id"];
    as("erika", "erika-pw");
    const auto refused = run("team delete " + id);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(team::notYourSessionMessage(id)), std::string::npos) << refused.err;
    as("max", "max-pw");
    EXPECT_EQ(run("team delete " + id).status, 0);
    EXPECT_EQ(json(run("kb list --team --json")).size(), 1u);
}

TEST_F(TeamCommand, AWrongPasswordIsSaidInGermanAndTheLocalKnowledgeBaseWorksOn) {
    as("max", "falsch");
    const auto status = run("team status");
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(status.out.find(team::wrongPasswordMessage("127.0.0.1:" + std::to_string(database->port()))),
              std::string::npos)
        << status.out;
    const auto asked = run("ask \"Ein Problem\"");
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(json(run("kb list --json")).size(), 1u);
}

} // namespace
} // namespace korrin
