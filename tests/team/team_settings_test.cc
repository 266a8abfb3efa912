// What the team layer takes of the settings: the record's teamStore with its defaults, and the
// password from the credential store, else KORRIN_TEAM_PASSWORD, else none.
#include "team/team_settings.h"

#include "core/error.h"
#include "core/json.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::team {
namespace {

// A credential store whose keyring went away after it opened.
class FailingCredentials final : public CredentialStore {
public:
    CredentialStoreStatus status() const override { return CredentialStoreStatus::Available; }
    std::optional<std::string> get(const std::string&) override { throw Error("Secret Service antwortet nicht"); }
    void set(const std::string&, const std::string&) override {}
    void remove(const std::string&) override {}
};

settings::AppSettings record(const char* json) {
    return settings::appSettingsFromJson(parseJson(json), settings::ReadMode::Lenient);
}

TEST(TeamSettingsFrom, TheRecordsMembersAndTheirDefaults) {
    test::ScopedEnv user("USER", "fallback-user");
    const auto full = teamSettingsFrom(
        record(R"({"teamStore":{"url":"postgresql://db/team","displayName":"Anna","share":false,"useTeamKnowledge":false}})"),
        nullptr);
    EXPECT_EQ(full.url, "postgresql://db/team");
    EXPECT_EQ(full.displayName, "Anna");
    EXPECT_FALSE(full.share);
    EXPECT_FALSE(full.useTeamKnowledge);
    for (const char* json : {R"({"teamStore":{"url":"postgresql://db/team"}})",
                             R"({"teamStore":{"url":"postgresql://db/team","displayName":""}})"}) {
        SCOPED_TRACE(json);
        const auto team = teamSettingsFrom(record(json), nullptr);
        EXPECT_TRUE(team.share);
        EXPECT_TRUE(team.useTeamKnowledge);
        // The login name from the password database, which the test's user has.
        EXPECT_EQ(team.displayName, loginName());
        EXPECT_FALSE(team.displayName.empty());
        EXPECT_NE(team.displayName, "fallback-user");
    }
    EXPECT_FALSE(teamSettingsFrom(record("{}"), nullptr).configured());
    EXPECT_FALSE(teamSettingsFrom(record(R"({"teamStore":{"share":false}})"), nullptr).configured());
}

TEST(TeamSettingsFrom, ThePasswordComesFromTheKeyringElseTheEnvironmentElseNowhere) {
    struct Case {
        const char* name;
        const char* url;
        std::optional<std::string> inKeyring;
        std::optional<std::string> inEnvironment;
        std::optional<std::string> password;
    };
    const Case cases[] = {
        {"keyring first", "postgresql://db/t", "aus-dem-schluesselbund", "aus-der-umgebung", "aus-dem-schluesselbund"},
        {"else the environment", "postgresql://db/t", std::nullopt, "aus-der-umgebung", "aus-der-umgebung"},
        {"an empty entry counts as none", "postgresql://db/t", "", "aus-der-umgebung", "aus-der-umgebung"},
        {"else none", "postgresql://db/t", std::nullopt, std::nullopt, std::nullopt},
        {"an empty variable counts as none", "postgresql://db/t", std::nullopt, "", std::nullopt},
        {"no team store: nothing looked up", "", "aus-dem-schluesselbund", "aus-der-umgebung", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryCredentialStore credentials(CredentialStoreStatus::Available);
        if (c.inKeyring) credentials.set("team", *c.inKeyring);
        test::ScopedEnv environment("KORRIN_TEAM_PASSWORD", c.inEnvironment);
        auto settings = record("{}");
        settings.teamStore = settings::TeamStoreConfig{};
        settings.teamStore->url = c.url;
        EXPECT_EQ(teamSettingsFrom(settings, &credentials).password, c.password);
    }
}

TEST(TeamSettingsFrom, AKeyringThatFailsLeavesTheEnvironmentAndLogsNoPassword) {
    test::ScopedEnv environment("KORRIN_TEAM_PASSWORD", "aus-der-umgebung");
    FailingCredentials credentials;
    test::LogCapture capture;
    const auto team = teamSettingsFrom(record(R"({"teamStore":{"url":"postgresql://db/t"}})"), &credentials);
    EXPECT_EQ(team.password, "aus-der-umgebung");
    EXPECT_TRUE(capture.contains("[Team] Cannot read the team store's password: Secret Service antwortet nicht"));
    EXPECT_FALSE(capture.contains("aus-der-umgebung"));
}

} // namespace
} // namespace korrin::team
