// The team store against a PostgreSQL server of the test's own: the schema and its version, the
// row-level security on the author, uploads that never duplicate, mirrors that see each other's
// sessions and deletions, commits out of order, the outbox across a server that goes away, and
// the German messages of a refused connection.

#include "support/pg_test_server.h"
#include "support/test_support.h"

#include "core/engine_loop.h"
#include "core/error.h"
#include "knowledge/knowledge_base.h"
#include "team/pg_connection.h"
#include "team/team_address.h"
#include "team/team_mirror.h"
#include "team/team_schema.h"
#include "team/team_server.h"
#include "team/team_service.h"
#include "team/team_texts.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

namespace korrin::team {
namespace {

using test::PgTestServer;

const PgTestServer::Member kOwner{"olga", "olga-pw"};
const PgTestServer::Member kMax{"max", "max-pw"};
const PgTestServer::Member kErika{"erika", "erika-pw"};

// One server with a team for the whole file: starting one takes about a second.
class TeamStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = PgTestServer::start().release();
        server->createTeam("team", kOwner, {kMax, kErika});
        auto owner = connect(kOwner);
        initSchema(*owner);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // Each test starts with an empty store.
        connect(kOwner)->exec("DELETE FROM korrin_sessions");
    }

    static std::unique_ptr<PgConnection> connect(const PgTestServer::Member& member) {
        return PgConnection::open(readTeamAddress(server->url(member.name, "team")), member.password);
    }
    static TeamSettings settingsOf(const PgTestServer::Member& member) {
        TeamSettings settings;
        settings.url = server->url(member.name, "team");
        settings.displayName = member.name + " (Team)";
        settings.password = member.password;
        return settings;
    }

    static inline PgTestServer* server = nullptr;
    test::TempHome home; // no ~/.pgpass of the machine takes part
};

// Vectors whose doubles a text form could round: they must come back bit for bit.
const std::vector<double> kAwkward{0.1 + 0.2, 1e-300, -0.0, 1.0 / 3.0, 123456789.123456789, -2.5e-17,
                                   std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()};

TeamUpload uploadOf(const std::string& id, std::vector<std::vector<double>> vectors, const std::string& problem = "P") {
    TeamUpload upload;
    upload.entry = {id, problem, 1700000000000, 81, "approved", static_cast<std::int64_t>(vectors.size()), "a", "b"};
    int n = 0;
    for (auto& vector : vectors) {
        knowledge::KnowledgeClaim claim;
        claim.id = id + "-c" + std::to_string(n++);
        claim.text = "Behauptung " + claim.id;
        claim.agent = n % 2 ? "constructor" : "devil";
        claim.sessionId = id;
        claim.sessionProblem = problem;
        claim.embedding = std::move(vector);
        claim.timestamp = 1700000000000 + n;
        claim.teacherScore = 81;
        claim.validated = true;
        upload.claims.push_back(std::move(claim));
    }
    upload.displayName = "Max M.";
    upload.embedder = "test";
    upload.markdown = "# " + problem;
    upload.record = R"({"id":")" + id + R"("})";
    return upload;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST_F(TeamStore, InitIsIdempotentAndANewerSchemaIsRefusedUnwritten) {
    auto owner = connect(kOwner);
    const auto again = initSchema(*owner);
    EXPECT_EQ(again.before, kTeamSchemaVersion);
    EXPECT_EQ(again.after, kTeamSchemaVersion);
    EXPECT_EQ(checkSchema(*connect(kMax)), kTeamSchemaVersion);

    owner->exec("UPDATE korrin_schema SET version = 99");
    try {
        initSchema(*owner);
        ADD_FAILURE() << "a newer schema was taken";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), schemaNewerMessage(99, kTeamSchemaVersion));
    }
    EXPECT_THROW(checkSchema(*connect(kMax)), Error);
    EXPECT_EQ(owner->exec("SELECT version FROM korrin_schema").integer(0, 0), 99);
    owner->exec("UPDATE korrin_schema SET version = $1", {std::to_string(kTeamSchemaVersion)});
}

TEST_F(TeamStore, UploadKeepsVectorsBitForBitAndARetryNeverDuplicates) {
    auto max = connect(kMax);
    const auto upload = uploadOf("s1", {kAwkward, {1, 2, 3}});
    uploadSession(*max, upload);
    uploadSession(*max, upload); // a retry after a lost answer
    const auto counts = countShared(*max);
    EXPECT_EQ(counts.sessions, 1);
    EXPECT_EQ(counts.claims, 2);
    EXPECT_EQ(counts.mine, 1);

    TeamMirror mirror;
    mirror.sync(*connect(kErika));
    const auto snapshot = mirror.snapshot();
    ASSERT_EQ(snapshot->sessions.size(), 1u);
    const auto& shared = snapshot->sessions[0];
    EXPECT_EQ(shared.author, "max"); // the login, as the server knows it
    EXPECT_EQ(shared.displayName, "Max M.");
    EXPECT_FALSE(shared.mine);
    EXPECT_TRUE(shared.hasTranscript);
    EXPECT_EQ(shared.entry.problem, "P");
    ASSERT_EQ(snapshot->blocks.size(), 1u);
    const auto& block = *snapshot->blocks[0];
    ASSERT_EQ(block.size(), 2u);
    EXPECT_TRUE(sameBits(block.claim(0).embedding, kAwkward));
    EXPECT_EQ(block.claim(0).sessionProblem, "P");

    const auto transcript = readTranscript(*connect(kErika), "s1");
    ASSERT_TRUE(transcript);
    EXPECT_EQ(transcript->markdown, "# P");
}

TEST_F(TeamStore, OnlyTheAuthorDeletesAndTheDeletionReachesOtherMirrors) {
    uploadSession(*connect(kMax), uploadOf("mine", {{1, 0}}));
    TeamMirror erikasMirror;
    auto erika = connect(kErika);
    EXPECT_EQ(erikasMirror.sync(*erika).added, 1);

    // Erika is a member like Max, neither owner nor superuser: the policy keeps his row from her.
    EXPECT_FALSE(deleteSession(*erika, "mine"));
    EXPECT_EQ(erika->exec("DELETE FROM korrin_claims").affected(), 0);
    EXPECT_EQ(countShared(*erika).sessions, 1);
    EXPECT_EQ(countShared(*erika).claims, 1);
    // Nor can she share under his id or his name.
    EXPECT_THROW(uploadSession(*erika, uploadOf("mine", {{2, 0}})), Error);
    EXPECT_THROW(erika->exec("INSERT INTO korrin_sessions (id, problem, started_at, final_score, termination_reason, "
                             "claim_count, profile_a, profile_b, author, display_name, embedder, dimension) "
                             "VALUES ('x', 'p', 0, 0, 'r', 0, 'a', 'b', 'max', 'n', 'e', 0)"),
                 Error);

    EXPECT_TRUE(deleteSession(*connect(kMax), "mine"));
    EXPECT_EQ(erikasMirror.sync(*erika).removed, 1);
    EXPECT_TRUE(erikasMirror.snapshot()->sessions.empty());
    EXPECT_TRUE(erikasMirror.snapshot()->blocks.empty());
    EXPECT_EQ(countShared(*erika).claims, 0);
}

TEST_F(TeamStore, ASessionCommittedAfterALaterOneIsStillRead) {
    // The first writer takes the lower sequence number but commits last.
    auto first = connect(kMax);
    auto second = connect(kErika);
    TeamMirror mirror;
    auto reader = connect(kOwner);
    first->exec("BEGIN");
    first->exec("INSERT INTO korrin_sessions (id, problem, started_at, final_score, termination_reason, claim_count, "
                "profile_a, profile_b, display_name, embedder, dimension) "
                "VALUES ('early', 'p', 0, 0, 'r', 0, 'a', 'b', 'Max', 'e', 0)");
    uploadSession(*second, uploadOf("late", {{1}}));
    mirror.sync(*reader);
    ASSERT_EQ(mirror.snapshot()->sessions.size(), 1u);
    EXPECT_EQ(mirror.snapshot()->sessions[0].entry.id, "late");
    first->exec("COMMIT");
    EXPECT_EQ(mirror.sync(*reader).added, 1);
    EXPECT_EQ(mirror.snapshot()->sessions.size(), 2u);
}

TEST_F(TeamStore, RefusedConnectionsSayWhyInGerman) {
    const std::string server = "127.0.0.1:" + std::to_string(this->server->port());
    struct Case {
        std::string url;
        std::optional<std::string> password;
        std::string message;
    };
    // A port nobody listens on: the server's own port while it is not there is racy, so a
    // closed one of the loopback range.
    const std::vector<Case> cases{
        {this->server->url("max", "team"), "falsch", wrongPasswordMessage(server)},
        {"postgresql://max@127.0.0.1:" + std::to_string(this->server->port()) + "/team?sslmode=require", "max-pw",
         tlsRefusedMessage(server)},
        {"postgresql://max@127.0.0.1:1/team", "max-pw", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            PgConnection::open(readTeamAddress(c.url), c.password);
            ADD_FAILURE() << "connected";
        } catch (const Error& e) {
            if (!c.message.empty()) EXPECT_EQ(e.message(), c.message);
            else EXPECT_TRUE(e.message().starts_with(unreachableMessage("127.0.0.1:1", ""))) << e.message();
        }
    }
}

TEST(TeamAddress, PasswordsStayOutAndRemoteHostsAreAskedForTls) {
    struct Case {
        std::string url;
        bool refused;
        bool loopback;
        std::string sslmode;
    };
    const std::vector<Case> cases{
        {"postgresql://max@127.0.0.1:5432/team", false, true, "prefer"},
        {"postgres://max@localhost/team", false, true, "prefer"},
        {"postgresql://max@db.example.org/team", false, false, "require"},
        {"postgresql://max@db.example.org/team?sslmode=verify-full", false, false, "verify-full"},
        {"postgresql://max@db.example.org/team?sslmode=disable", false, false, "disable"},
        {"postgresql://max@localhost,db.example.org/team", false, false, "require"},
        {"postgresql://max:geheim@db.example.org/team", true, false, ""},
        {"postgresql://max@db.example.org/team?password=geheim", true, false, ""},
        {"mysql://max@db.example.org/team", true, false, ""},
        {"host=db.example.org user=max", true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.refused) {
            EXPECT_THROW(readTeamAddress(c.url), Error);
            continue;
        }
        const auto address = readTeamAddress(c.url);
        EXPECT_EQ(address.loopback, c.loopback);
        EXPECT_EQ(effectiveSslMode(address), c.sslmode);
    }
    try {
        readTeamAddress("postgresql://max:geheim@db.example.org/team");
    } catch (const Error& e) {
        EXPECT_EQ(e.message().find("geheim"), std::string::npos);
    }
}

// Runs a coroutine on the loop and waits for its end.
template <typename T>
T await(EngineLoop& loop, std::function<asio::awaitable<T>()> make) {
    std::promise<T> result;
    auto future = result.get_future();
    loop.post([&] {
        asio::co_spawn(loop.executor(), make(), [&](std::exception_ptr failure, T value) {
            if (failure) result.set_exception(failure);
            else result.set_value(std::move(value));
        });
    });
    return future.get();
}

struct Machine {
    explicit Machine(const std::filesystem::path& folder, TeamSettings settings)
        : folder(folder), settings(std::move(settings)) {
        std::filesystem::create_directories(folder);
        knowledgeBase = loop.call([&] { return std::make_shared<knowledge::KnowledgeBase>(folder); });
        service = loop.call([&] {
            return std::make_shared<TeamService>(
                loop.executor(), TeamService::Parts{knowledgeBase, {}, folder / "storage.sqlite3",
                                                    [this] { return this->settings; }, "test"});
        });
        await<bool>(loop, [this]() -> asio::awaitable<bool> {
            co_await knowledgeBase->init();
            co_return true;
        });
    }
    ~Machine() {
        loop.call([&] {
            service.reset();
            knowledgeBase.reset();
            return 0;
        });
    }
    void save(const std::string& id, std::vector<double> vector) {
        await<bool>(loop, [this, id, vector]() -> asio::awaitable<bool> {
            knowledge::SessionToSave session{id, "Problem " + id, {{id + "-c", "Claim " + id, "constructor", vector, 1}},
                                             90, "approved", "a", "b"};
            co_await knowledgeBase->saveSession(std::move(session));
            co_return true;
        });
    }
    PushReport push() {
        return await<PushReport>(loop, [this]() { return service->push(false); });
    }
    std::vector<knowledge::KnowledgeHit> search(std::vector<double> query) {
        return await<std::vector<knowledge::KnowledgeHit>>(
            loop, [this, query]() { return knowledgeBase->search(query, 8, 0.5); });
    }
    std::size_t mirrored() {
        return loop.call([&] { return service->mirror()->sessions.size(); });
    }

    std::filesystem::path folder;
    TeamSettings settings;
    EngineLoop loop;
    std::shared_ptr<knowledge::KnowledgeBase> knowledgeBase;
    std::shared_ptr<TeamService> service;
};

TEST_F(TeamStore, AnUploadWaitsInTheOutboxWhileTheServerIsAwayAndGoesOnce) {
    Machine max(home.path() / "max", settingsOf(kMax));
    server->stop();
    max.save("offline", {1, 0, 0});
    const auto away = max.push();
    EXPECT_EQ(away.sent, 0);
    EXPECT_EQ(away.waiting, 1);
    ASSERT_TRUE(away.error);
    EXPECT_TRUE(away.error->starts_with(unreachableMessage("127.0.0.1:" + std::to_string(server->port()), "")))
        << *away.error;
    // The local knowledge base works on.
    EXPECT_EQ(max.search({1, 0, 0}).size(), 1u);

    server->restart();
    const auto back = max.push();
    EXPECT_EQ(back.sent, 1);
    EXPECT_EQ(back.waiting, 0);
    EXPECT_FALSE(back.error);
    EXPECT_EQ(max.push().sent, 0);
    EXPECT_EQ(countShared(*connect(kOwner)).sessions, 1);
}

TEST_F(TeamStore, TwoMachinesSavingAtOnceSeeEachOthersSessionsAndSearchThem) {
    Machine max(home.path() / "max", settingsOf(kMax));
    Machine erika(home.path() / "erika", settingsOf(kErika));
    max.loop.call([&] { max.service->start(); return 0; });
    erika.loop.call([&] { erika.service->start(); return 0; });
    std::thread first([&] { max.save("from-max", {1, 0, 0}); });
    std::thread second([&] { erika.save("from-erika", {0, 1, 0}); });
    first.join();
    second.join();
    // The listener hears of each upload; no fixed wait, only an upper bound against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((max.mirrored() < 2 || erika.mirrored() < 2) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(max.mirrored(), 2u);
    EXPECT_EQ(erika.mirrored(), 2u);

    // Max's search finds Erika's claim as it finds his own, and his own once.
    const auto fromErika = max.search({0, 1, 0});
    ASSERT_EQ(fromErika.size(), 1u);
    EXPECT_EQ(fromErika[0].claim.sessionId, "from-erika");
    EXPECT_NEAR(fromErika[0].similarity, 1.0, 1e-6);
    EXPECT_EQ(max.search({1, 0, 0}).size(), 1u);

    // Without the team's knowledge, his own only.
    max.loop.call([&] {
        max.settings.useTeamKnowledge = false;
        return 0;
    });
    await<bool>(max.loop, [&]() -> asio::awaitable<bool> {
        co_await max.service->sync();
        co_return true;
    });
    EXPECT_TRUE(max.search({0, 1, 0}).empty());
}

} // namespace
} // namespace korrin::team
