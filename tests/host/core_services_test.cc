// The core's commands and events as a page reaches them: settings, profiles, the log, and the
// host's own commands under their names; over a real SQLite file in a temporary home.
#include "host/core_services.h"

#include "core/engine_loop.h"
#include "engine/builtin_profiles.h"
#include "host/command_registry.h"
#include "host/event_hub.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::host {
namespace {

// Drives the core's commands through a CommandRegistry, as a page does, and checks the JSON they
// answer as well as the events they publish. A test opens services on a registry of its own with
// open(), calls commands with run() and reads the recorded events with payloadsOf(). The hub and
// the record belong to the fixture, so they outlast services that are closed and opened again
// within one test. The subscription is made in the constructor, before a test opens any services,
// so events from their start-up on are recorded too.
class CoreServicesTest : public ::testing::Test {
protected:
    CoreServicesTest() {
        events.subscribe([this](const std::string& event, const std::string& text) {
            received.emplace_back(event, Json::parse(text)["payload"]);
        });
    }

    // Storage is opened anew on each call, so a second call reads what the first one left in the
    // file. The caller owns the registry and declares it before the services, which are therefore
    // destroyed first.
    std::unique_ptr<CoreServices> open(CommandRegistry& commands, FrontEnd frontEnd = FrontEnd::Serve) {
        return std::make_unique<CoreServices>(commands, events, frontEnd, openAppStorage(),
                                              std::make_unique<MemoryCredentialStore>(CredentialStoreStatus::NoSessionBus));
    }

    // name and args can be captured by reference because runSync hands back the finished Json
    // before they go out of scope. A refused command leaves here as an exception, which
    // EXPECT_KORRIN_ERROR compares by its text.
    Json run(const CommandRegistry& commands, const std::string& name, Json args = Json::object()) {
        return runSync<Json>([&]() { return commands.invoke(name, args); });
    }

    // Payloads keep the order of arrival, so back() is the latest one; on an empty result back()
    // must not be called.
    std::vector<Json> payloadsOf(const std::string& event) const {
        std::vector<Json> payloads;
        for (const auto& [name, payload] : received)
            if (name == event) payloads.push_back(payload);
        return payloads;
    }

    test::TempHome home;
    EventHub events;
    std::vector<std::pair<std::string, Json>> received;
};

TEST_F(CoreServicesTest, AppInfoNamesTheFrontEnd) {
    CommandRegistry commands;
    auto services = open(commands, FrontEnd::Desktop);
    auto info = run(commands, "app.info");
    EXPECT_EQ(info["name"], "Korrin");
    EXPECT_EQ(info["version"], "1.0.0");
    EXPECT_EQ(info["frontEnd"], "desktop");
    EXPECT_EQ(info["nativeDialogs"], true);
}

TEST_F(CoreServicesTest, SettingsUpdatePersistsAndTellsEveryPage) {
    {
        // This block destroys the first services and registry before the second ones open, so the
        // record read afterwards comes from the file and not from memory.
        CommandRegistry commands;
        auto services = open(commands);
        auto record = run(commands, "settings.update", Json{{"changes", {{"scoreThreshold", 90}, {"activeProvider", "OpenAI"}}}});
        EXPECT_EQ(record["scoreThreshold"], 90);
        auto changed = payloadsOf("settings:changed");
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0]["activeProvider"], "OpenAI");
        // The refused text value must leave the stored number alone: the reopened services below
        // still answer 90.
        EXPECT_KORRIN_ERROR(run(commands, "settings.update", Json{{"changes", {{"scoreThreshold", "hoch"}}}}),
                            "settings.update: \"scoreThreshold\" muss eine ganze Zahl sein");
        EXPECT_KORRIN_ERROR(run(commands, "settings.update", Json::object()),
                            "settings.update: das Argument \"changes\" fehlt");
    }
    CommandRegistry commands;
    auto reopened = open(commands);
    auto record = run(commands, "settings.get");
    EXPECT_EQ(record["scoreThreshold"], 90);
    EXPECT_EQ(record["activeProvider"], "OpenAI");
    // open() passes a memory store with the status NoSessionBus, so keys are reported as not kept.
    EXPECT_EQ(run(commands, "settings.keyStorage")["persistent"], false);
}

TEST_F(CoreServicesTest, ProfilesAreChosenByIdAndChangesAreAnnounced) {
    CommandRegistry commands;
    auto services = open(commands);
    run(commands, "profiles.select", Json{{"agent", "B"}, {"id", "stratege"}});
    auto changed = payloadsOf("profiles:changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["agentBProfileId"], "stratege");
    EXPECT_EQ(run(commands, "profiles.list")["agentBProfileId"], "stratege");
    EXPECT_KORRIN_ERROR(run(commands, "profiles.select", Json{{"agent", "A"}, {"id", "fehlt"}}),
                        "profiles.select: kein Profil mit der Id „fehlt“");
    // "stratege" is a valid id, so this refusal can come only from the agent "C".
    EXPECT_KORRIN_ERROR(run(commands, "profiles.select", Json{{"agent", "C"}, {"id", "stratege"}}),
                        "profiles.select: das Argument \"agent\" muss \"A\" oder \"B\" sein");
    // A profile with just a name and an emoji is accepted; the answer is the id given to it, which
    // the list below shows in last place.
    auto id = run(commands, "profiles.add", Json{{"profile", {{"name", "Eigenes"}, {"emoji", "🤖"}}}});
    ASSERT_TRUE(id.is_string());
    run(commands, "profiles.rename", Json{{"agent", "A"}, {"name", "Kim"}});
    auto list = run(commands, "profiles.list");
    EXPECT_EQ(list["agentAName"], "Kim");
    EXPECT_EQ(list["profiles"].back()["id"], id);
}

// Another process on the same data folder: its own storage connection and stores.
TEST_F(CoreServicesTest, AnotherProcesssChangesAreReadBeforeUseAndAnnounced) {
    CommandRegistry commands;
    auto services = open(commands);
    // Declaration order matters: both stores hold a plain pointer into otherStorage, and
    // otherSettings is also given otherKeys, so these two must outlive them.
    auto otherStorage = openAppStorage();
    MemoryCredentialStore otherKeys(CredentialStoreStatus::NoSessionBus);
    settings::SettingsStore otherSettings(otherStorage.get(), otherKeys);
    engine::ProfileStore otherProfiles(otherStorage.get());

    otherSettings.updateConfig(parseJson(R"({"scoreThreshold":77})"));
    // The read itself notices the other connection's write, answers 77 and publishes one event for
    // it.
    EXPECT_EQ(run(commands, "settings.get")["scoreThreshold"], 77);
    auto changed = payloadsOf("settings:changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["scoreThreshold"], 77);
    // Nothing was written since the last read, so the answer is the same and the event count stays
    // at 1.
    EXPECT_EQ(run(commands, "settings.get")["scoreThreshold"], 77);
    EXPECT_EQ(payloadsOf("settings:changed").size(), 1u);

    // The page's change is laid over the record as stored now; the other process's change stays.
    otherSettings.updateConfig(parseJson(R"({"writeJournal":false})"));
    // Only activeProvider is sent, yet the answer also holds writeJournal false, written just
    // before, and the earlier 77. Laying the change over a record kept in memory would have put
    // the old writeJournal back.
    auto record = run(commands, "settings.update", Json{{"changes", {{"activeProvider", "Gemini"}}}});
    EXPECT_EQ(record["writeJournal"], false);
    EXPECT_EQ(record["scoreThreshold"], 77);
    EXPECT_EQ(payloadsOf("settings:changed").back()["activeProvider"], "Gemini");
    // The other store answers from its own copy, so it has to refresh before its config() shows
    // the page's change.
    otherSettings.refresh();
    EXPECT_EQ(otherSettings.config().activeProvider, "Gemini");
    EXPECT_EQ(otherSettings.config().writeJournal, false);

    // A profile that only the other process has made can be listed and chosen here.
    auto profile = engine::newProfileTemplate();
    profile.name = "Jurist";
    auto id = otherProfiles.addProfile(profile);
    auto list = run(commands, "profiles.list");
    EXPECT_EQ(list["profiles"].back()["id"], id);
    // Stops the test here if there was no event, since the next line calls back().
    ASSERT_FALSE(payloadsOf("profiles:changed").empty());
    EXPECT_EQ(payloadsOf("profiles:changed").back()["profiles"].back()["name"], "Jurist");
    // Renamed behind the services' back just before the selection: storing agent B's profile must
    // not write the old name of agent A over "Kim".
    otherProfiles.setAgentAName("Kim");
    run(commands, "profiles.select", Json{{"agent", "B"}, {"id", id}});
    otherProfiles.refresh();
    EXPECT_EQ(otherProfiles.getState().agentBProfileId, id);
    EXPECT_EQ(otherProfiles.getState().agentAName, "Kim");
    EXPECT_EQ(run(commands, "profiles.list")["agentAName"], "Kim");
}

TEST_F(CoreServicesTest, PageLinesGoToTheLogUnderTheirTag) {
    CommandRegistry commands;
    auto services = open(commands);
    test::LogCapture log;
    // The message is logged with its markup unchanged, behind the tag and at the level asked for.
    run(commands, "app.log", Json{{"level", "warning"}, {"message", "<b>fett</b>"}});
    EXPECT_TRUE(log.contains("[Page] <b>fett</b>", log::Level::Warning));
    // An unknown level is refused, not mapped to one of the three known ones.
    EXPECT_KORRIN_ERROR(run(commands, "app.log", Json{{"level", "debug"}, {"message", "x"}}),
                        "app.log: das Argument \"level\" muss \"log\", \"warning\" oder \"error\" sein");
}

TEST_F(CoreServicesTest, HostCommandsAnswerUnderTheirOwnNames) {
    CommandRegistry commands;
    auto services = open(commands);
    EXPECT_TRUE(commands.contains("write_journal_file"));
    EXPECT_KORRIN_ERROR(run(commands, "save_config"), "save_config: das Argument \"vaultPath\" fehlt");
    // The refused save must not have left a file behind; the next load therefore answers null.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".tovik" / "config.json"));
    EXPECT_EQ(run(commands, "load_config"), nullptr);
    // A successful save answers null as well, so only the load after it proves that the path was
    // stored.
    EXPECT_EQ(run(commands, "save_config", Json{{"vaultPath", "/tmp/vault"}}), nullptr);
    EXPECT_EQ(run(commands, "load_config"), "/tmp/vault");
}

} // namespace
} // namespace korrin::host
