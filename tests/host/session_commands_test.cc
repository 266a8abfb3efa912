// Sessions started, answered, aborted and reset through the bridge, as a page does it: the real
// host runtime on its engine thread, the fake model server over loopback, the knowledge base in a
// temporary home.
#include "host/host_runtime.h"

#include "core/credential_store.h"
#include "core/engine_loop.h"
#include "core/kv_storage.h"
#include "engine/claims.h"
#include "engine/teacher_answer.h"
#include "settings/settings_store.h"
#include "bridge_request.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace korrin::host {
namespace {

using test::FakeReply;

class SessionCommands : public ::testing::Test {
protected:
    SessionCommands() {
        runtime = std::make_unique<HostRuntime>(FrontEnd::Serve);
        runtime->events().subscribe([this](const std::string& event, const std::string& message) {
            if (event != "session:patch") return;
            const Json payload = Json::parse(message)["payload"];
            if (payload["op"] != "snapshot") return;
            std::lock_guard lock(mutex);
            snapshots.push_back(payload);
            changed.notify_all();
        });
        Json claude = {{"apiKey", "test-key"}, {"model", "modell"}, {"baseUrl", server.url()}};
        ask("settings.update", {{"changes",
                                 {{"providerConfigs", {{"Claude", claude}}},
                                  {"innerLoopMaxRounds", 1},
                                  {"outerLoopMaxCycles", 1},
                                  {"writeJournal", false}}}});
        server.whenSystemSays(std::string(engine::kTeacherSystemPrompt),
                              FakeReply::streamOf({R"({"score": 90, "approved": true})"}));
        server.whenSystemSays(std::string(engine::kExtractionSystemPrompt), FakeReply::streamOf({"[]"}));
    }

    Json ask(const std::string& command, Json args = Json::object()) { return askBridge(*runtime, command, std::move(args)); }

    // Waits for a snapshot that satisfies the test; the last snapshot seen otherwise.
    Json waitFor(const std::function<bool(const Json&)>& test, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return !snapshots.empty() && test(snapshots.back()); });
        return snapshots.empty() ? Json() : snapshots.back();
    }

    test::TempHome home;
    test::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    test::FakeModelServer server;
    std::unique_ptr<HostRuntime> runtime;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> snapshots;
};

TEST_F(SessionCommands, ASessionRunsToItsEndWithTheExtensionAnsweredByThePage) {
    EXPECT_EQ(ask("session.start", {{"problem", "Wie teste ich den Host?"}}), nullptr);
    // One round is allowed and the critic never says it is done: the question comes.
    auto pending = waitFor([](const Json& s) { return s["extensionPending"] == true; });
    ASSERT_EQ(pending["extensionPending"], true) << pending;
    EXPECT_EQ(ask("session.grantExtension", {{"rounds", 0}}), nullptr);
    auto done = waitFor([](const Json& s) { return s["session"].is_object() && s["session"]["status"] == "done"; });
    ASSERT_EQ(done["session"]["status"], "done") << done;
    EXPECT_EQ(done["session"]["terminationReason"], "teacher_approved");
    EXPECT_EQ(done["session"]["finalScore"], 90);
    EXPECT_EQ(done["session"]["problem"], "Wie teste ich den Host?");
    // The record reaches the knowledge base in the app-data folder.
    auto index = home.path() / ".local/share/app.korrin.desktop/knowledge/index.json";
    for (int i = 0; i < 100 && !std::filesystem::exists(index); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(test::readFile(index).find("Wie teste ich den Host?"), std::string::npos);

    ask("session.reset");
    EXPECT_EQ(ask("session.snapshot")["session"], nullptr);
}

TEST_F(SessionCommands, AbortEndsARunAndBadArgumentsAreRefused) {
    FakeReply slow = FakeReply::streamOf({"Erster Teil. ", "Zweiter Teil."});
    slow.delay = std::chrono::milliseconds(500);
    server.whenSystemSays("", slow);
    ask("session.start", {{"problem", "Abbrechen bitte"}});
    waitFor([](const Json& s) { return s["session"].is_object() && !s["session"]["messages"].empty(); });
    EXPECT_EQ(ask("session.abort"), nullptr);
    auto done = waitFor([](const Json& s) { return s["session"].is_object() && s["session"]["terminationReason"] == "aborted"; });
    EXPECT_EQ(done["session"]["status"], "done") << done;
    EXPECT_EQ(done["session"]["finalScore"], 0);

    std::promise<std::string> answer;
    auto future = answer.get_future();
    runtime->bridge().handle(R"({"id": 2, "command": "session.grantExtension", "args": {"rounds": 1.5}})",
                             [&](std::string response) { answer.set_value(std::move(response)); });
    EXPECT_EQ(Json::parse(future.get())["error"]["message"], "session.grantExtension: das Argument \"rounds\" muss eine ganze Zahl sein");
}

// One run at a time: a start while a run is going aborts that run, which ends as an aborted run
// does, and the new one runs in its place.
TEST_F(SessionCommands, ASecondStartAbortsTheRunningRunAndRunsTheNewOne) {
    // The first run's constructor streams for far longer than the test lasts, unless it is cut.
    FakeReply endless = FakeReply::streamOf({"Erster Lauf, der nicht endet. "});
    endless.repeat = 1000;
    endless.delay = std::chrono::milliseconds(100);
    server.whenUserSays("Problem: Erste Frage", endless);
    ask("session.start", {{"problem", "Erste Frage"}});
    auto first = waitFor([](const Json& s) { return s["session"].is_object() && !s["session"]["messages"].empty(); });
    ASSERT_EQ(first["session"]["problem"], "Erste Frage") << first;

    ask("session.start", {{"problem", "Zweite Frage"}});
    auto pending = waitFor([](const Json& s) {
        return s["session"].is_object() && s["session"]["problem"] == "Zweite Frage" && s["extensionPending"] == true;
    });
    ASSERT_EQ(pending["extensionPending"], true) << pending;
    EXPECT_NE(pending["session"]["id"], first["session"]["id"]);
    ask("session.grantExtension", {{"rounds", 0}});
    auto done = waitFor([](const Json& s) {
        return s["session"].is_object() && s["session"]["problem"] == "Zweite Frage" && s["session"]["status"] == "done";
    });
    ASSERT_EQ(done["session"]["status"], "done") << done;
    // The aborted run wrote nothing into the new session.
    EXPECT_EQ(done["session"]["terminationReason"], "teacher_approved");
    for (const auto& message : done["session"]["messages"])
        EXPECT_EQ(message["text"].get<std::string>().find("Erster Lauf"), std::string::npos);

    // The first run's stream was cut, not read on: no connection stays open.
    EXPECT_TRUE(server.waitForNoConnections());
    // Aborted while its constructor streamed, the first run stores nothing in the knowledge base;
    // the second run's session is there.
    auto index = home.path() / ".local/share/app.korrin.desktop/knowledge/index.json";
    for (int i = 0; i < 100 && test::readFile(index).find("Zweite Frage") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto stored = test::readFile(index);
    EXPECT_NE(stored.find("Zweite Frage"), std::string::npos);
    EXPECT_EQ(stored.find("Erste Frage"), std::string::npos);
}

// A start reads the settings as stored at that moment, whichever process changed them last.
TEST_F(SessionCommands, AStartUsesTheSettingsAnotherProcessStored) {
    {
        auto storage = openAppStorage();
        MemoryCredentialStore keys(CredentialStoreStatus::NoSessionBus);
        settings::SettingsStore other(storage.get(), keys);
        other.updateConfigFrom([](const settings::AppSettings& current) {
            auto configs = *current.providerConfigs;
            configs.find("Claude")->model = "modell-von-nebenan";
            settings::AppSettings partial;
            partial.providerConfigs = configs;
            return partial;
        });
    }
    server.clearRequests();
    ask("session.start", {{"problem", "Welches Modell?"}});
    ASSERT_TRUE(server.waitForRequests(1));
    const auto request = server.requests().front();
    EXPECT_EQ(request.json()["model"], "modell-von-nebenan");
    // The key stayed where this process keeps it: the request carried it.
    EXPECT_EQ(request.header("x-api-key"), "test-key");
    ask("session.abort");
    waitFor([](const Json& s) { return s["session"].is_object() && s["session"]["terminationReason"] == "aborted"; });
}

TEST_F(SessionCommands, AHostThatShutsDownDuringARunEndsCleanly) {
    FakeReply slow = FakeReply::streamOf({"Langsam. ", "Sehr langsam."});
    slow.delay = std::chrono::seconds(2);
    server.whenSystemSays("", slow);
    ask("session.start", {{"problem", "Beenden während des Laufs"}});
    waitFor([](const Json& s) { return s["session"].is_object() && !s["session"]["messages"].empty(); });
    const auto started = std::chrono::steady_clock::now();
    runtime.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(server.waitForNoConnections());
}

} // namespace
} // namespace korrin::host
