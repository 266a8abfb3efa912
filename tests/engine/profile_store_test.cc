/*
 * Exercises the profile store against a real SQLite file in a temporary folder. A store is built
 * on the fixture's storage, changed through its setters and read back through getState, getProfile
 * or allProfiles. Persistence is checked by building a second store on the same file, or by
 * reading the JSON record under "korrin-profiles" directly. The built-in profiles come from the
 * program and are not part of that record, so the cases keep checking that only custom profiles,
 * the two choices and the two names are stored. Two short cases at the end check the role table
 * and the template for new profiles without a store.
 */
#include "engine/profile_store.h"

#include "core/json.h"
#include "core/kv_storage.h"
#include "engine/builtin_profiles.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::engine {
namespace {

class ProfileStoreTest : public ::testing::Test {
protected:
    // Must be declared before storage: the database path is taken from it, and members are
    // destroyed in reverse order, so the connection is gone before the folder object.
    test::TempHome home;
    std::unique_ptr<SqliteKeyValueStorage> storage = SqliteKeyValueStorage::open(home.path() / "storage.sqlite3");

    AgentProfile customProfile(const std::string& name) {
        AgentProfile profile = newProfileTemplate();
        profile.name = name;
        // The id and the built-in flag are set wrongly on purpose, so a test can see that
        // addProfile replaces the one and clears the other.
        profile.id = "ignored";
        profile.isBuiltin = true;
        return profile;
    }
};

TEST_F(ProfileStoreTest, FirstStart) {
    ProfileStore profiles(storage.get());
    std::vector<std::string> ids;
    for (const auto& p : profiles.allProfiles()) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"analytiker", "visionaer", "kreativdirektor", "stratege"}));
    const auto& state = profiles.getState();
    EXPECT_EQ(state.agentAProfileId, "analytiker");
    EXPECT_EQ(state.agentBProfileId, "analytiker");
    EXPECT_EQ(state.agentAName, "Alex");
    EXPECT_EQ(state.agentBName, "Morgan");
    // Building a store on an empty file writes nothing; the record first appears with a change.
    EXPECT_FALSE(storage->getItem("korrin-profiles").has_value());
    for (const auto& p : builtinProfiles()) {
        EXPECT_TRUE(p.isBuiltin);
        EXPECT_EQ(p.maxTokens, 4096);
        // Every built-in prompt keeps the contract the orchestrator relies on.
        EXPECT_NE(p.systemPromptA->find("AKTUELLER LÖSUNGSSTAND:"), std::string::npos) << p.id;
        EXPECT_NE(p.systemPromptA->find("SIGNAL: [ELABORATING] oder [READY_FOR_REVIEW]"), std::string::npos) << p.id;
        EXPECT_NE(p.systemPromptB->find("SIGNAL: [CHALLENGING] oder [INNER_LOOP_DONE]"), std::string::npos) << p.id;
    }
}

TEST_F(ProfileStoreTest, PairingTwoProfiles) {
    ProfileStore profiles(storage.get());
    // Only agent B is moved. Agent A keeps the default "analytiker", so the pair is made of two
    // different profiles.
    profiles.setAgentBProfile("stratege");
    auto a = profiles.getProfile(profiles.getState().agentAProfileId);
    auto b = profiles.getProfile(profiles.getState().agentBProfileId);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->systemPromptA->starts_with("Du bist ein analytischer Konstrukteur"));
    EXPECT_TRUE(b->systemPromptB->starts_with("Du bist Risikoanalyst"));
    EXPECT_EQ(a->temperature, 0.6);
    EXPECT_EQ(b->temperature, 0.65);
    EXPECT_FALSE(profiles.getProfile("gibt-es-nicht").has_value());
}

TEST_F(ProfileStoreTest, AddUpdateDelete) {
    ProfileStore profiles(storage.get());
    // The same name twice is allowed: the returned id tells the profiles apart, not the name.
    auto first = profiles.addProfile(customProfile("Jurist"));
    auto second = profiles.addProfile(customProfile("Jurist"));
    EXPECT_NE(first, second);
    // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens. The "ignored" set by
    // customProfile has 7.
    EXPECT_EQ(first.size(), 36u);
    ASSERT_EQ(profiles.getState().customProfiles.size(), 2u);
    for (const auto& p : profiles.getState().customProfiles) EXPECT_FALSE(p.isBuiltin);
    // Four built-in profiles come first, then the two custom ones in the order they were added, so
    // index 4 is the first custom profile.
    EXPECT_EQ(profiles.allProfiles().size(), 6u);
    EXPECT_EQ(profiles.allProfiles()[4].id, first);

    // The update is a patch: keys that are not named keep their value, as the template's emoji
    // shows below.
    profiles.updateProfile(first, parseJson(R"({"name":"Richterin","temperature":0.3})"));
    EXPECT_EQ(profiles.getProfile(first)->name, "Richterin");
    EXPECT_EQ(profiles.getProfile(first)->temperature, 0.3);
    EXPECT_EQ(profiles.getProfile(first)->emoji, "🤖");

    // Built-in profiles cannot be changed or deleted.
    auto before = profiles.getState();
    profiles.updateProfile("analytiker", parseJson(R"({"name":"Anders"})"));
    profiles.deleteProfile("analytiker");
    // Both calls are ignored without an exception. The comparison covers the whole state, and
    // "before" is a copy, so a change could not hide in it.
    EXPECT_EQ(profiles.getState(), before);
    EXPECT_EQ(profiles.getProfile("analytiker")->name, "Analytiker");

    profiles.setAgentAProfile(first);
    profiles.setAgentBProfile(second);
    // Deleting a profile that an agent uses moves that agent back to "analytiker"; the other
    // agent's choice stays.
    profiles.deleteProfile(second);
    EXPECT_EQ(profiles.getState().agentAProfileId, first);
    EXPECT_EQ(profiles.getState().agentBProfileId, "analytiker");
    EXPECT_FALSE(profiles.getProfile(second).has_value());
}

TEST_F(ProfileStoreTest, EverythingIsBackAfterARestart) {
    std::string id;
    {
        ProfileStore profiles(storage.get());
        id = profiles.addProfile(customProfile("Ökonomin"));
        profiles.setAgentAProfile(id);
        profiles.setAgentBProfile("visionaer");
        profiles.setAgentAName("Kim");
        // An empty name is a value of its own and must not turn back into the default "Morgan" on
        // loading.
        profiles.setAgentBName("");
    }
    auto stored = parseJson(*storage->getItem("korrin-profiles"));
    EXPECT_EQ(stored["version"], 0);
    // The five keys are the custom profiles, the two chosen profile ids and the two agent names.
    EXPECT_EQ(stored["state"].size(), 5u);
    EXPECT_FALSE(stored["state"].contains("builtinProfiles"));

    ProfileStore profiles(storage.get());
    const auto& state = profiles.getState();
    ASSERT_EQ(state.customProfiles.size(), 1u);
    EXPECT_EQ(state.customProfiles[0].id, id);
    EXPECT_EQ(state.customProfiles[0].name, "Ökonomin");
    EXPECT_EQ(state.customProfiles[0].systemPromptA, newProfileTemplate().systemPromptA);
    EXPECT_EQ(state.agentAProfileId, id);
    EXPECT_EQ(state.agentBProfileId, "visionaer");
    EXPECT_EQ(state.agentAName, "Kim");
    EXPECT_EQ(state.agentBName, "");
}

TEST_F(ProfileStoreTest, StoredStateIsLaidOverTheDefaults) {
    // A stored built-in copy is not used: built-in texts always come from the program.
    storage->setItem("korrin-profiles",
                     R"({"state":{"agentBName":"Sam","customProfiles":[{"id":"x1","name":"Alt","maxTokens":"viel"},7]},"version":0})");
    // The capture has to exist before the store, because the warning is logged while the
    // constructor reads the record.
    test::LogCapture capture;
    ProfileStore profiles(storage.get());
    const auto& state = profiles.getState();
    EXPECT_EQ(state.agentBName, "Sam");
    EXPECT_EQ(state.agentAName, "Alex");
    // The stored array has two elements. The number 7 is no profile and is dropped, while the
    // object beside it is kept.
    ASSERT_EQ(state.customProfiles.size(), 1u);
    // "viel" is not a number, so this one field becomes absent and the rest of the profile
    // survives. Missing prompts stay absent too and are not filled from the template.
    EXPECT_FALSE(state.customProfiles[0].maxTokens.has_value());
    EXPECT_FALSE(state.customProfiles[0].systemPromptA.has_value());
    EXPECT_TRUE(capture.contains("[Profiles]", log::Level::Warning));
}

TEST_F(ProfileStoreTest, WithoutStorageTheProfilesLiveInMemory) {
    test::LogCapture capture;
    ProfileStore profiles(nullptr);
    auto id = profiles.addProfile(customProfile("Temporär"));
    EXPECT_TRUE(profiles.getProfile(id).has_value());
    // Without storage a change still takes effect in memory, but the store reports that it was not
    // written.
    EXPECT_FALSE(profiles.lastChangeStored());
    EXPECT_TRUE(capture.contains("Cannot update \"korrin-profiles\"", log::Level::Warning));
}

// Two processes on one storage file, each with its own connection and store.
TEST_F(ProfileStoreTest, TwoStoresOnOneFileKeepEachOthersChanges) {
    auto otherStorage = SqliteKeyValueStorage::open(home.path() / "storage.sqlite3");
    ProfileStore mine(storage.get());
    ProfileStore other(otherStorage.get());
    int told = 0;
    auto unsubscribe = mine.subscribe([&](const ProfileState&, const ProfileState&) { ++told; });

    auto id = other.addProfile(customProfile("Jurist"));
    mine.setAgentBName("Sam");
    // Written after the last change made through "mine", so "mine" can learn of it only by reading
    // the file again.
    other.setAgentAProfile("stratege");
    EXPECT_TRUE(mine.lastChangeStored());
    // The change of this store was applied to the stored state, which held the other's profile.
    ASSERT_EQ(mine.getState().customProfiles.size(), 1u);
    EXPECT_EQ(mine.getState().customProfiles[0].id, id);

    // A refresh reads the other's later choice and tells the listeners once.
    told = 0;
    EXPECT_TRUE(mine.refresh());
    EXPECT_EQ(mine.getState().agentAProfileId, "stratege");
    EXPECT_EQ(told, 1);
    // Nothing has changed since the last refresh, so it returns false.
    EXPECT_FALSE(mine.refresh());

    // A profile the other store has not seen yet can be changed and deleted there.
    auto added = mine.addProfile(customProfile("Ökonomin"));
    other.updateProfile(added, parseJson(R"({"name":"Volkswirtin"})"));
    EXPECT_EQ(other.getProfile(added)->name, "Volkswirtin");
    other.deleteProfile(id);

    // A third store knows only what the file holds, so this checks that the changes of both stores
    // ended up in one record.
    ProfileStore reopened(storage.get());
    const auto& state = reopened.getState();
    ASSERT_EQ(state.customProfiles.size(), 1u);
    EXPECT_EQ(state.customProfiles[0].id, added);
    EXPECT_EQ(state.customProfiles[0].name, "Volkswirtin");
    EXPECT_EQ(state.agentAProfileId, "stratege");
    EXPECT_EQ(state.agentBName, "Sam");
}

TEST(AgentRoles, LabelsAndColours) {
    EXPECT_EQ(agentRole("constructor")->role, "Konstrukteur");
    EXPECT_EQ(agentRole("constructor")->color, "var(--accent-blue)");
    EXPECT_EQ(agentRole("devil")->role, "Kritiker");
    EXPECT_EQ(agentRole("devil")->color, "#ff453a");
    // An unknown role gives a null pointer, so callers must check before they read a label.
    EXPECT_EQ(agentRole("teacher"), nullptr);
}

TEST(NewProfileTemplate, StartingValues) {
    const auto& t = newProfileTemplate();
    EXPECT_EQ(t.name, "");
    EXPECT_EQ(t.emoji, "🤖");
    EXPECT_EQ(t.temperature, 0.7);
    EXPECT_EQ(t.maxTokens, 4096);
    EXPECT_TRUE(t.systemPromptA->starts_with("Du bist [Rolle] in einem Zwei-Agenten-Denkprozess."));
    EXPECT_TRUE(t.systemPromptB->ends_with("SIGNAL: [CHALLENGING] oder [INNER_LOOP_DONE]"));
}

} // namespace
} // namespace korrin::engine
