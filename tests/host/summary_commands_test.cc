// The commands "summary.*" through the bridge, as the summary panel uses them: the real host
// runtime on its engine thread, a session finished against the fake model server over loopback,
// and the summary streamed from the same server as events of its own generation.
#include "host/summary_commands.h"

#include "core/credential_store.h"
#include "core/kv_storage.h"
#include "core/text.h"
#include "engine/claims.h"
#include "engine/teacher_answer.h"
#include "host/host_runtime.h"
#include "journal/final_summary.h"
#include "settings/settings_store.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace korrin::host {
namespace {

using test::FakeReply;

// A phrase of the summary prompt, which the session's own requests do not hold.
constexpr std::string_view kSummaryPhrase = "präziser technischer Redakteur";
constexpr std::string_view kProblem = "Wie skaliere ich eine Datenbank für 1 Mio. Nutzer?";

struct SummaryEvent {
    std::string name;
    Json payload;
};

class SummaryCommands : public ::testing::Test {
protected:
    SummaryCommands() {
        runtime = std::make_unique<HostRuntime>(FrontEnd::Serve);
        runtime->events().subscribe([this](const std::string& event, const std::string& message) {
            if (!event.starts_with("summary:") && event != "session:patch") return;
            std::lock_guard lock(mutex);
            events.push_back({event, Json::parse(message)["payload"]});
            changed.notify_all();
        });
        useClaude("test-key");
        ask("settings.update", {{"changes", {{"innerLoopMaxRounds", 1}, {"outerLoopMaxCycles", 1}, {"writeJournal", false}}}});
    }

    void useClaude(const std::string& key) {
        Json claude = {{"apiKey", key}, {"model", "modell"}, {"baseUrl", server.url()}};
        ask("settings.update", {{"changes", {{"providerConfigs", {{"Claude", claude}}}}}});
    }

    // The bridge's whole response to one request.
    Json respond(const std::string& command, Json args = Json::object()) {
        std::promise<std::string> answer;
        auto future = answer.get_future();
        Json request = {{"id", 1}, {"command", command}, {"args", args}};
        runtime->bridge().handle(toJsonLine(request), [&](std::string response) { answer.set_value(std::move(response)); });
        return Json::parse(future.get());
    }

    Json ask(const std::string& command, Json args = Json::object()) {
        const Json response = respond(command, std::move(args));
        EXPECT_EQ(response["ok"], true) << response;
        return response["result"];
    }

    // Waits until the events so far satisfy the test, which runs with the events locked.
    void waitUntil(const std::function<bool()>& test) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), test);
    }

    // Waits for an event that satisfies the test and returns its payload (null on the time limit).
    Json waitForEvent(const std::function<bool(const SummaryEvent&)>& test) {
        Json found;
        waitUntil([&] {
            for (const auto& event : events)
                if (test(event)) found = event.payload;
            return !found.is_null();
        });
        return found;
    }

    static bool isOf(const SummaryEvent& event, std::string_view name, const std::string& id) {
        return event.name == name && event.payload.value("id", "") == id;
    }

    Json waitForGenerationEnd(const std::string& id) {
        return waitForEvent([&](const SummaryEvent& e) { return isOf(e, "summary:end", id) || isOf(e, "summary:error", id); });
    }

    // The events of one generation in the order they came, as "name text"; the caller holds the lock.
    std::vector<std::string> eventsOfLocked(const std::string& id) const {
        std::vector<std::string> seen;
        for (const auto& event : events)
            if (event.name.starts_with("summary:") && event.payload.value("id", "") == id)
                seen.push_back(event.name + " " + event.payload.value("text", ""));
        return seen;
    }

    std::vector<std::string> eventsOf(const std::string& id) {
        std::lock_guard lock(mutex);
        return eventsOfLocked(id);
    }

    // Runs a session to its end: one round, the question for more answered with "no", the
    // teacher's score 82.5.
    Json finishSession() {
        server.whenSystemSays(std::string(engine::kTeacherSystemPrompt),
                              FakeReply::streamOf({R"({"score": 82.5, "approved": true})"}));
        server.whenSystemSays(std::string(engine::kExtractionSystemPrompt), FakeReply::streamOf({"[]"}));
        server.setDefaultReply(FakeReply::streamOf({"Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n- Shards\n- Replikate"}));
        ask("session.start", {{"problem", std::string(kProblem)}});
        waitForEvent([](const SummaryEvent& e) { return e.name == "session:patch" && e.payload.value("extensionPending", false); });
        ask("session.grantExtension", {{"rounds", 0}});
        auto done = waitForEvent([](const SummaryEvent& e) {
            if (e.name != "session:patch" || e.payload.value("op", "") != "snapshot") return false;
            const Json& session = e.payload.at("session");
            return session.is_object() && session.value("status", "") == "done";
        });
        EXPECT_EQ(done["session"]["finalScore"], 82.5) << done;
        server.clearReplies();
        server.clearRequests();
        return done["session"];
    }

    test::TempHome home;
    test::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    test::FakeModelServer server;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SummaryEvent> events;
    // Last, so it goes first: no event reaches the members above after they are gone.
    std::unique_ptr<HostRuntime> runtime;
};

TEST_F(SummaryCommands, TheSummaryStreamsAsEventsOfItsGenerationWithTheSettingsOfThatMoment) {
    const Json session = finishSession();
    // Another process changes the model after the session; the generation takes it.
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
    server.whenUserSays(std::string(kSummaryPhrase), FakeReply::streamOf({"## Problem", "stellung\n", "Ende."}));

    const std::string id = ask("summary.start")["id"];
    const Json end = waitForGenerationEnd(id);
    EXPECT_EQ(eventsOf(id), (std::vector<std::string>{"summary:chunk ## Problem", "summary:chunk stellung\n",
                                                      "summary:chunk Ende.", "summary:end ## Problemstellung\nEnde."}));
    EXPECT_EQ(end["cancelled"], false);

    // The summary's request counts with the session, in the live record and in the history.
    const Json live = ask("session.snapshot")["session"]["usage"];
    ASSERT_TRUE(live.contains("summary")) << live;
    EXPECT_EQ(live["summary"]["requests"], 1);
    Json stored;
    for (int i = 0; i < 200 && !stored.contains("summary"); ++i) {
        stored = ask("history.get", {{"id", session["id"]}})["session"]["usage"];
        if (!stored.contains("summary")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(stored, live);

    // One request: the prompt with the unrounded score as the only message, no system prompt.
    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.lastRequest();
    const Json body = request.json();
    EXPECT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["content"],
              journal::summaryPrompt(kProblem, session["currentSolution"].get<std::string>(), 82.5));
    EXPECT_NE(request.userText().find("QUALITÄTSSCORE: 82.5/100"), std::string::npos);
    EXPECT_FALSE(body.contains("system"));
    EXPECT_EQ(body["model"], "modell-von-nebenan");
    EXPECT_EQ(body["temperature"], 0.4);
    EXPECT_EQ(request.header("x-api-key"), "test-key");

    // The document to save and how the save dialog offers it.
    const auto before = nowMs();
    const Json document = ask("summary.document", {{"summary", end["text"]}});
    const auto after = nowMs();
    const std::string text = document["document"];
    EXPECT_TRUE(text == journal::summaryDocument(kProblem, 82.5, "## Problemstellung\nEnde.", before) ||
                text == journal::summaryDocument(kProblem, 82.5, "## Problemstellung\nEnde.", after))
        << text;
    EXPECT_TRUE(text.starts_with(std::string("# ") + std::string(kProblem) + "\n\n> Score: 82.5/100 · ")) << text;
    EXPECT_EQ(document["fileName"], "Wie-skaliere-ich-eine-Datenbank-für-1-Mi-Zusammenfassung.md");
    EXPECT_EQ(document["title"], "Zusammenfassung speichern");
    EXPECT_EQ(document["filters"], Json::parse(R"([{"name": "Markdown", "extensions": ["md"]}])"));
}

// Two generations at once, as after a panel closed during one and opened again: cancelling one
// by its id ends that one only, with the text it had.
TEST_F(SummaryCommands, ACancelByIdEndsThatGenerationOnly) {
    finishSession();
    auto endless = [](const std::string& text) {
        FakeReply reply = FakeReply::streamOf({text});
        reply.repeat = 1000;
        reply.delay = std::chrono::milliseconds(50);
        return reply;
    };
    test::ReplyMatch once;
    once.userContains = std::string(kSummaryPhrase);
    once.times = 1;
    server.addReply(once, endless("alt "));
    server.addReply(once, endless("neu "));
    const std::string older = ask("summary.start")["id"];
    waitForEvent([&](const SummaryEvent& e) { return isOf(e, "summary:chunk", older); });
    const std::string newer = ask("summary.start")["id"];
    EXPECT_NE(older, newer);
    waitForEvent([&](const SummaryEvent& e) { return isOf(e, "summary:chunk", newer); });

    EXPECT_EQ(ask("summary.cancel", {{"id", older}}), nullptr);
    const Json end = waitForGenerationEnd(older);
    EXPECT_EQ(end["cancelled"], true);
    // The end closes the older generation: every chunk it had came before it, and its text is theirs.
    const auto olderEvents = eventsOf(older);
    ASSERT_FALSE(olderEvents.empty());
    EXPECT_TRUE(olderEvents.back().starts_with("summary:end "));
    std::string chunks;
    for (std::size_t i = 0; i + 1 < olderEvents.size(); ++i) {
        EXPECT_EQ(olderEvents[i], "summary:chunk alt ");
        chunks += "alt ";
    }
    EXPECT_EQ(end["text"], chunks);

    // A page whose event stream dropped asks where each stands: the older one's end is kept.
    EXPECT_EQ(ask("summary.status", {{"id", older}}), (Json{{"state", "end"}, {"event", end}}));
    EXPECT_EQ(ask("summary.status", {{"id", newer}}), (Json{{"state", "running"}}));
    EXPECT_EQ(ask("summary.status", {{"id", "keine-generierung"}}), (Json{{"state", "unknown"}}));

    // The newer one streams on after the older one's end, until it is cancelled too.
    const auto newerSoFar = eventsOf(newer).size();
    waitUntil([&] { return eventsOfLocked(newer).size() > newerSoFar + 1; });
    EXPECT_GT(eventsOf(newer).size(), newerSoFar + 1);
    ask("summary.cancel", {{"id", newer}});
    EXPECT_EQ(waitForGenerationEnd(newer)["cancelled"], true);
    EXPECT_TRUE(server.waitForNoConnections()) << "a cancelled stream was read on";

    // An id that has ended, or never was, changes nothing.
    EXPECT_EQ(ask("summary.cancel", {{"id", older}}), nullptr);
    EXPECT_EQ(ask("summary.cancel", {{"id", "keine-generierung"}}), nullptr);
}

TEST_F(SummaryCommands, AFailureEndsTheGenerationWithItsMessageAndTheTextSoFar) {
    finishSession();
    const std::string refused = R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
    FakeReply dropped = FakeReply::streamOf({"vorher", "nachher"});
    const auto body = test::renderReply(dropped, test::WireFormat::Anthropic, true, "modell").bytes;
    dropped.faultAfter = body.find('\n', body.find("vorher")) + 1;
    dropped.fault = FakeReply::Fault::Close;
    dropped.delay = std::chrono::milliseconds(5);

    struct Case {
        std::string name;
        std::string key;
        FakeReply reply;
        std::string message;
        std::string text;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"refused", "test-key", FakeReply::error(401, refused), "Claude API error 401: " + refused, "", 1},
        {"dropped", "test-key", dropped, "transfer closed with outstanding read data remaining", "vorher", 1},
        {"no key", "  ", FakeReply::streamOf({"nie"}),
         "Kein API-Key für Claude konfiguriert. Bitte in den Einstellungen eintragen.", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useClaude(c.key);
        server.clearRequests();
        server.setDefaultReply(c.reply);
        const std::string id = ask("summary.start")["id"];
        const Json end = waitForGenerationEnd(id);
        EXPECT_EQ(eventsOf(id).back(), "summary:error " + c.text);
        EXPECT_EQ(end["message"], c.message);
        EXPECT_EQ(ask("summary.status", {{"id", id}}), (Json{{"state", "error"}, {"event", end}}));
        EXPECT_EQ(server.requestCount(), c.requests);
    }
}

TEST_F(SummaryCommands, WithoutASessionOrASummaryNothingIsStartedOrBuilt) {
    EXPECT_EQ(respond("summary.start")["error"]["message"], "summary.start: es gibt keine Session zum Zusammenfassen");
    EXPECT_EQ(respond("summary.document", {{"summary", "Text"}})["error"]["message"],
              "summary.document: es gibt keine Session zum Zusammenfassen");
    finishSession();
    EXPECT_EQ(respond("summary.document", {{"summary", ""}})["error"]["message"], "summary.document: die Zusammenfassung ist leer");
    EXPECT_EQ(respond("summary.cancel")["error"]["message"], "summary.cancel: das Argument \"id\" fehlt");
}

TEST_F(SummaryCommands, AHostThatShutsDownDuringAGenerationEndsCleanly) {
    finishSession();
    FakeReply slow = FakeReply::streamOf({"Langsam. "});
    slow.repeat = 100;
    slow.delay = std::chrono::milliseconds(200);
    server.setDefaultReply(slow);
    const std::string id = ask("summary.start")["id"];
    waitForEvent([&](const SummaryEvent& e) { return isOf(e, "summary:chunk", id); });
    runtime.reset();
    EXPECT_TRUE(server.waitForNoConnections());
}

} // namespace
} // namespace korrin::host
