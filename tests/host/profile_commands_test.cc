// The commands "profiles.*" through the bridge, over a real SQLite file in a temporary home.
#include "host/profile_commands.h"

#include "core/engine_loop.h"
#include "core/kv_storage.h"
#include "engine/builtin_profiles.h"
#include "engine/profile_store.h"
#include "host/command_registry.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::host {
namespace {

// Calls the profile commands on one ProfileStore and checks their effect twice: in the JSON of
// profiles.list and in the state that a second store reads from the same storage. The second
// reading shows that a change was written and not merely kept in memory. The tests take a profile
// from profiles.template, alter members of the JSON and send it back, much as a form would. They
// cover what is stored as given, what the store decides itself and what is refused.
class ProfileCommandsTest : public ::testing::Test {
protected:
    ProfileCommandsTest() { registerProfileCommands(commands, profiles); }

    Json run(const std::string& name, Json args = Json::object()) {
        return runSync<Json>([&]() { return commands.invoke(name, args); });
    }

    // What another process reads from the same file.
    engine::ProfileState storedState() {
        // A new store on each call, so the answer comes from storage and not from the state that
        // `profiles` holds.
        engine::ProfileStore reader(storage.get());
        return reader.getState();
    }

    Json listedProfile(const std::string& id) {
        // The list needs a name of its own: looping directly over a member of the temporary answer
        // would leave the loop with a dangling reference.
        const auto list = run("profiles.list");
        for (const auto& profile : list["profiles"])
            if (profile["id"] == id) return profile;
        // An id that is not listed gives null, so a contains() check on the result would also pass
        // for a profile that is missing altogether.
        return nullptr;
    }

    // The order of these members is needed: the file lies in the home, the store uses the storage
    // by plain pointer, and the commands work on the store. They are destroyed in reverse.
    test::TempHome home;
    std::unique_ptr<SqliteKeyValueStorage> storage = SqliteKeyValueStorage::open(home.path() / "storage.sqlite3");
    engine::ProfileStore profiles{storage.get()};
    CommandRegistry commands;
};

TEST_F(ProfileCommandsTest, TheTemplateOfANewProfileIsTheCores) {
    auto json = run("profiles.template");
    // A template has no id, because the store assigns one when the profile is added.
    EXPECT_FALSE(json.contains("id"));
    EXPECT_EQ(json["isBuiltin"], false);
    EXPECT_EQ(engine::agentProfileFromJson(json), engine::newProfileTemplate());
}

TEST_F(ProfileCommandsTest, AProfileIsStoredAsTypedWithTheStoresIdAndNotChosen) {
    auto profile = run("profiles.template");
    profile["name"] = " Name ";
    // An id already in use and the built-in mark are sent on purpose; the store must replace the
    // first and clear the second.
    profile["id"] = "analytiker";
    profile["isBuiltin"] = true;
    auto id = run("profiles.add", Json{{"profile", profile}});
    ASSERT_TRUE(id.is_string());
    EXPECT_NE(id, "analytiker");

    auto state = storedState();
    ASSERT_EQ(state.customProfiles.size(), 1u);
    EXPECT_EQ(state.customProfiles[0].id, id);
    // The blanks around the name are kept; nothing is trimmed on the way to storage.
    EXPECT_EQ(state.customProfiles[0].name, " Name ");
    EXPECT_FALSE(state.customProfiles[0].isBuiltin);
    // Adding does not select: both agents remain on the profile they start with.
    EXPECT_EQ(state.agentAProfileId, "analytiker");
    EXPECT_EQ(state.agentBProfileId, "analytiker");
    EXPECT_EQ(listedProfile(id)["systemPromptB"], engine::newProfileTemplate().systemPromptB);
}

TEST_F(ProfileCommandsTest, AnUpdateChangesTheMembersButNeitherIdNorKind) {
    auto id = run("profiles.add", Json{{"profile", run("profiles.template")}}).get<std::string>();
    // The whole listed profile goes back as the changes, id and kind included. Those two are
    // passed over without an error, while the other altered members take effect.
    auto changes = listedProfile(id);
    changes["name"] = "Juristin";
    changes["temperature"] = 0.65;
    changes["maxTokens"] = 8192;
    changes["id"] = "stratege";
    changes["isBuiltin"] = true;
    EXPECT_EQ(run("profiles.update", Json{{"id", id}, {"changes", changes}}), nullptr);

    auto state = storedState();
    ASSERT_EQ(state.customProfiles.size(), 1u);
    const auto& stored = state.customProfiles[0];
    EXPECT_EQ(stored.id, id);
    EXPECT_FALSE(stored.isBuiltin);
    EXPECT_EQ(stored.name, "Juristin");
    EXPECT_EQ(stored.temperature, 0.65);
    EXPECT_EQ(stored.maxTokens, 8192);
    // Built-in profiles stay as they ship.
    run("profiles.update", Json{{"id", "stratege"}, {"changes", {{"name", "Anders"}}}});
    EXPECT_EQ(listedProfile("stratege")["name"], "Stratege");
}

// An emptied "Max Tokens" field sends null: the profile then has no token limit of its own and its
// agent turns use the service's.
TEST_F(ProfileCommandsTest, ANullTokenLimitLeavesItAbsent) {
    auto profile = run("profiles.template");
    profile["maxTokens"] = nullptr;
    auto id = run("profiles.add", Json{{"profile", profile}}).get<std::string>();
    // The member is left out of the JSON altogether, not listed as null.
    EXPECT_FALSE(listedProfile(id).contains("maxTokens"));
    EXPECT_FALSE(storedState().customProfiles[0].maxTokens.has_value());

    // Sets a limit first, so that the null sent next has something to remove. In an update, null
    // clears the member, whereas leaving it out would keep the value.
    run("profiles.update", Json{{"id", id}, {"changes", {{"maxTokens", 2048}}}});
    EXPECT_EQ(storedState().customProfiles[0].maxTokens, 2048);
    run("profiles.update", Json{{"id", id}, {"changes", {{"maxTokens", nullptr}}}});
    EXPECT_FALSE(storedState().customProfiles[0].maxTokens.has_value());
}

TEST_F(ProfileCommandsTest, MembersOfTheWrongTypeAreRefusedAndNothingIsStored) {
    // The update needs a profile that exists and can be changed, so that its refusal is due to the
    // value and not to the id.
    auto id = run("profiles.add", Json{{"profile", run("profiles.template")}}).get<std::string>();
    const auto before = storedState();
    // One wrong value for a member, with the words the error uses for the type it expects.
    struct Case {
        const char* member;
        Json value;
        const char* expected;
    };
    // Texts that look like numbers are not converted. 4096.5 is a number but not a whole one, and
    // 1e300 is too large for an integer. A null name is refused, although a null maxTokens is
    // allowed.
    const Case cases[] = {
        {"name", nullptr, "ein Text"},
        {"name", 7, "ein Text"},
        {"emoji", Json::array(), "ein Text"},
        {"description", false, "ein Text"},
        {"systemPromptA", 1, "ein Text"},
        {"temperature", "0.7", "eine Zahl"},
        {"maxTokens", "4096", "eine ganze Zahl"},
        {"maxTokens", 4096.5, "eine ganze Zahl"},
        {"maxTokens", 1e300, "eine ganze Zahl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " = " + c.value.dump());
        auto profile = run("profiles.template");
        profile[c.member] = c.value;
        // For the first case this gives: "name" muss ein Text sein. The command's own name is put
        // in front, so add and update share the rest.
        const std::string message = std::string("\"") + c.member + "\" muss " + c.expected + " sein";
        EXPECT_KORRIN_ERROR(run("profiles.add", Json{{"profile", profile}}), "profiles.add: " + message);
        EXPECT_KORRIN_ERROR(run("profiles.update", Json{{"id", id}, {"changes", {{c.member, c.value}}}}),
                            "profiles.update: " + message);
    }
    // After nine cases with two refused calls each, the stored state must equal the one from
    // before, with no profile added and none partly changed.
    EXPECT_EQ(storedState(), before);
}

TEST_F(ProfileCommandsTest, DeletingTheProfileOfAgentBPutsBBackOnTheAnalyst) {
    auto id = run("profiles.add", Json{{"profile", run("profiles.template")}}).get<std::string>();
    // Agent A gets a profile other than the default, so it can be seen that the deletion resets
    // only agent B.
    run("profiles.select", Json{{"agent", "A"}, {"id", "visionaer"}});
    run("profiles.select", Json{{"agent", "B"}, {"id", id}});
    EXPECT_EQ(run("profiles.delete", Json{{"id", id}}), nullptr);

    auto list = run("profiles.list");
    // With the one custom profile gone, just the built-in ones are left.
    EXPECT_EQ(list["profiles"].size(), engine::builtinProfiles().size());
    EXPECT_EQ(list["agentAProfileId"], "visionaer");
    EXPECT_EQ(list["agentBProfileId"], "analytiker");
    EXPECT_EQ(storedState().agentBProfileId, "analytiker");
    // Built-in profiles cannot be deleted.
    run("profiles.delete", Json{{"id", "visionaer"}});
    EXPECT_EQ(run("profiles.list")["profiles"].size(), engine::builtinProfiles().size());
}

TEST_F(ProfileCommandsTest, DialogueNamesAreStoredAsGiven) {
    run("profiles.rename", Json{{"agent", "A"}, {"name", " Kim "}});
    // An empty name is a value like any other: it is stored empty and not replaced by a default.
    run("profiles.rename", Json{{"agent", "B"}, {"name", ""}});
    auto state = storedState();
    EXPECT_EQ(state.agentAName, " Kim ");
    EXPECT_EQ(state.agentBName, "");
    EXPECT_KORRIN_ERROR(run("profiles.rename", Json{{"agent", "C"}, {"name", "x"}}),
                        "profiles.rename: das Argument \"agent\" muss \"A\" oder \"B\" sein");
}

} // namespace
} // namespace korrin::host
