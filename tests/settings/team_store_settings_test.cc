// The team store's settings: written only when present, its address checked as typed, and its
// password kept in the credential store under "team", never in the stored record.
#include "settings/settings_store.h"

#include "core/credential_store.h"
#include "core/json.h"
#include "core/kv_storage.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::settings {
namespace {

class TeamStoreSettings : public ::testing::Test {
protected:
    test::TempHome home;
    std::unique_ptr<SqliteKeyValueStorage> storage = SqliteKeyValueStorage::open(home.path() / "storage.sqlite3");
    MemoryCredentialStore credentials{CredentialStoreStatus::NoSecretService};

    std::string storedText() { return storage->getItem("korrin-settings").value_or(""); }
    void store(const std::string& config) {
        storage->setItem("korrin-settings", R"({"state":{"config":)" + config + R"(},"version":0})");
    }
    void patch(SettingsStore& settings, std::vector<std::string> path, Json value) {
        settings.patchConfig({SettingsChange{std::move(path), std::move(value)}});
    }
};

// A stored record is written back as it came, with or without a teamStore; a change that leaves
// the record as it is adds none.
TEST_F(TeamStoreSettings, StoredRecordsKeepTheirBytes) {
    const std::string records[] = {
        R"({"activeProvider":"OpenAI","scoreThreshold":90})",
        R"({"scoreThreshold":90,"teamStore":{"url":"postgresql://anna@db.example/team","displayName":"Anna","share":false,"useTeamKnowledge":true}})",
        R"({"scoreThreshold":90,"teamStore":{"url":"postgres://db/team","futureMember":[1,2]}})",
        // A stored address is not checked; it fails when it is opened.
        R"({"scoreThreshold":90,"teamStore":{"url":"mysql://db","share":"ja"}})",
        R"({"scoreThreshold":90,"teamStore":{}})",
    };
    for (const auto& record : records) {
        SCOPED_TRACE(record);
        store(record);
        const std::string before = storedText();
        SettingsStore settings(storage.get(), credentials);
        EXPECT_EQ(toJsonLine(toJson(settings.config(), ApiKeys::Blank)), record);
        patch(settings, {"scoreThreshold"}, 90);
        EXPECT_EQ(storedText(), before);
    }
}

TEST_F(TeamStoreSettings, DefaultsApplyToAbsentMembers) {
    store(R"({"teamStore":{"url":"postgresql://db/team"}})");
    SettingsStore settings(storage.get(), credentials);
    ASSERT_TRUE(settings.config().teamStore);
    const auto& team = *settings.config().teamStore;
    EXPECT_TRUE(team.get(&TeamStoreConfig::share));
    EXPECT_TRUE(team.get(&TeamStoreConfig::useTeamKnowledge));
    EXPECT_EQ(team.get(&TeamStoreConfig::displayName), "");
    EXPECT_FALSE(AppSettings::defaults().teamStore);
}

TEST_F(TeamStoreSettings, TypedAddressesAreCheckedAndAPasswordIsNeverRepeated) {
    const std::string password = "\"teamStore.url\" darf kein Passwort enthalten; das "
                                 "Passwort gehört in den Schlüsselbund (korrin config set-key team) oder in "
                                 "KORRIN_TEAM_PASSWORD.";
    struct Case {
        const char* url;
        std::string refusal; // empty: kept
    };
    const Case cases[] = {
        {"", ""},
        {"postgresql://anna@db.example:5432/team", ""},
        {"postgres://db.example/team?sslmode=verify-full", ""},
        {"PostgreSQL://db/team", ""},
        {"postgresql://anna:@db/team", ""},
        {"postgresql:///team?host=/var/run/postgresql", ""},
        {"postgresql://anna:geheim@db.example/team", password},
        {"postgresql://anna:geheim@[::1]:5432/team", password},
        {"postgresql://db/team?sslmode=require&password=geheim", password},
        {"postgresql://db/team?PASSWORD=geheim", password},
        {"anna:geheim@db.example/team", password},
        {"db.example/team",
         "\"teamStore.url\": „db.example/team“ ist keine PostgreSQL-Adresse – sie muss mit postgresql:// oder "
         "postgres:// beginnen."},
        {"mysql://anna@db/team",
         "\"teamStore.url\": „mysql://anna@db/team“ ist keine PostgreSQL-Adresse – sie muss mit postgresql:// oder "
         "postgres:// beginnen."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // By its path (the panel, `config set`) and as a whole record (settings.update).
        const std::vector<SettingsChange> changes[] = {
            {SettingsChange{{"teamStore", "url"}, c.url}},
            {SettingsChange{{"teamStore"}, Json{{"url", c.url}, {"share", false}}}},
        };
        for (const auto& change : changes) {
            if (c.refusal.empty()) {
                EXPECT_EQ(applyChanges(AppSettings{}, change).teamStore->url, c.url);
                continue;
            }
            EXPECT_KORRIN_ERROR(applyChanges(AppSettings{}, change), c.refusal);
        }
    }
    // The page reports the password's presence; it is not a member it can send.
    EXPECT_KORRIN_ERROR(applyChanges(AppSettings{}, {SettingsChange{{"teamStore", "hasPassword"}, true}}),
                        "\"teamStore.hasPassword\" ist keine Einstellung");
    EXPECT_KORRIN_ERROR(applyChanges(AppSettings{}, {SettingsChange{{"teamStore", "share"}, "ja"}}),
                        "\"teamStore.share\" muss true oder false sein");
}

TEST_F(TeamStoreSettings, ThePasswordLivesInTheCredentialStoreOnly) {
    const std::string secret = "team-geheim-4711";
    {
        SettingsStore settings(storage.get(), credentials);
        patch(settings, {"teamStore", "url"}, "postgresql://anna@db/team");
        patch(settings, {"teamStore", "password"}, secret);
        EXPECT_EQ(credentials.get("team"), secret);
        EXPECT_EQ(settings.config().teamStore->password, secret);
        EXPECT_EQ(storedText().find(secret), std::string::npos);
        EXPECT_EQ(storedText().find("password"), std::string::npos);
    }
    SettingsStore settings(storage.get(), credentials);
    EXPECT_EQ(settings.config().teamStore->password, secret);
    // Changes that do not name it keep it: a member beside it, the teamStore given whole.
    patch(settings, {"teamStore", "displayName"}, "Anna");
    patch(settings, {"teamStore"}, Json{{"url", "postgresql://anna@db/team"}, {"share", false}});
    settings.updateConfigFrom([](const AppSettings& current) {
        AppSettings partial = appSettingsFromJson(parseJson(R"({"teamStore":{"url":"postgres://db/t"}})"), ReadMode::Strict);
        keepStoredKeys(partial, current);
        return partial;
    });
    EXPECT_EQ(credentials.get("team"), secret);
    EXPECT_EQ(storedText().find(secret), std::string::npos);
    // An empty one removes it, and so does removing the team store.
    patch(settings, {"teamStore", "password"}, "");
    EXPECT_FALSE(credentials.get("team"));
    patch(settings, {"teamStore", "password"}, secret);
    patch(settings, {"teamStore"}, nullptr);
    EXPECT_FALSE(credentials.get("team"));
    EXPECT_EQ(storedText().find("teamStore"), std::string::npos);
}

TEST_F(TeamStoreSettings, APasswordInTheClearMovesAtTheNextWrite) {
    store(R"({"teamStore":{"url":"postgresql://db/team","password":"klartext-1"}})");
    SettingsStore settings(storage.get(), credentials);
    EXPECT_EQ(settings.config().teamStore->password, "klartext-1");
    patch(settings, {"scoreThreshold"}, 80);
    EXPECT_EQ(storedText().find("klartext-1"), std::string::npos);
    EXPECT_EQ(credentials.get("team"), "klartext-1");
}

} // namespace
} // namespace korrin::settings
