// `korrin config set` for the settings added beside the settings table (a service and model per
// role, prices, the token budget, the comparison), run as the korrin program against a temporary
// home: what is stored, what is refused, and that a refusal changes nothing.
#include "core/json.h"
#include "core/kv_storage.h"

#include "support/korrin_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>


namespace korrin {
namespace {

using Result = test::KorrinRun;

class ConfigAddedSettings : public ::testing::Test {
protected:
    test::TempHome home;
    test::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};

    // Runs `korrin config ARGUMENTS` with nothing on standard input.
    Result config(const std::string& arguments) { return test::runKorrin("config " + arguments, home.path()); }

    Json storedConfig() {
        auto storage = SqliteKeyValueStorage::open(home.path() / ".local/share/app.korrin.desktop/storage.sqlite3");
        auto text = storage->getItem("korrin-settings");
        return text ? parseJson(*text)["state"]["config"] : Json::object();
    }
};

TEST_F(ConfigAddedSettings, SetStoresThemAndNullRemovesThem) {
    // A role's service is taken in any case, like activeProvider.
    ASSERT_EQ(config(R"(set roleModels '{"constructor":{"service":"openai","model":"gpt-4.1"},"devil":{"service":"Gemini"}}')").status, 0);
    ASSERT_EQ(config(R"(set roleModels.teacher '{"service":"claude","model":"claude-opus-4-6"}')").status, 0);
    ASSERT_EQ(config(R"(set modelPrices '{"gpt-4.1":{"input":2,"output":8.5}}')").status, 0);
    ASSERT_EQ(config("set sessionTokenBudget 120000").status, 0);
    ASSERT_EQ(config("set compareWithSingleAnswer true").status, 0);
    const Json stored = storedConfig();
    EXPECT_EQ(stored["roleModels"], parseJson(R"({"constructor":{"service":"OpenAI","model":"gpt-4.1"},)"
                                              R"("devil":{"service":"Gemini"},)"
                                              R"("teacher":{"service":"Claude","model":"claude-opus-4-6"}})"));
    EXPECT_EQ(stored["modelPrices"], parseJson(R"({"gpt-4.1":{"input":2,"output":8.5}})"));
    EXPECT_EQ(stored["sessionTokenBudget"], 120000);
    EXPECT_EQ(stored["compareWithSingleAnswer"], true);

    ASSERT_EQ(config("set roleModels.devil null").status, 0);
    EXPECT_FALSE(storedConfig()["roleModels"].contains("devil"));
    ASSERT_EQ(config("set roleModels.constructor null").status, 0);
    ASSERT_EQ(config("set roleModels.teacher null").status, 0);
    EXPECT_FALSE(storedConfig().contains("roleModels"));
    // Removing a role that was never set leaves no empty roleModels behind.
    ASSERT_EQ(config("set roleModels.devil null").status, 0);
    EXPECT_FALSE(storedConfig().contains("roleModels"));
    ASSERT_EQ(config("set sessionTokenBudget null").status, 0);
    EXPECT_FALSE(storedConfig().contains("sessionTokenBudget"));
}

TEST_F(ConfigAddedSettings, BadValuesAreRefusedAndChangeNothing) {
    ASSERT_EQ(config("set sessionTokenBudget 5000").status, 0);
    const Json before = storedConfig();
    struct Case { const char* arguments; const char* message; };
    const Case cases[] = {
        {R"(set roleModels '{"devil":{"service":"Mistral"}}')",
         "config set: \"roleModels.devil.service\": „Mistral“ ist kein Dienst. Möglich sind: Claude, OpenAI, Gemini, "
         "OpenRouter, Ollama.\n"},
        {R"(set roleModels '{"judge":{"service":"Claude"}}')",
         "config set: \"roleModels.judge\" ist keine Rolle. Möglich sind: constructor, devil, teacher, extraction.\n"},
        {R"(set roleModels.judge '{"service":"Claude"}')",
         "config set: \"roleModels.judge\" ist keine Rolle. Möglich sind: constructor, devil, teacher, extraction.\n"},
        {R"(set modelPrices '{"gpt-4.1":{"input":"zwei","output":8}}')",
         "config set: \"modelPrices.gpt-4.1.input\" muss eine Zahl ab 0 sein (USD je 1 Mio. Tokens), nicht \"zwei\".\n"},
        {R"(set modelPrices '{"gpt-4.1":{"input":2,"output":-8}}')",
         "config set: \"modelPrices.gpt-4.1.output\" muss eine Zahl ab 0 sein (USD je 1 Mio. Tokens), nicht -8.\n"},
        {"set sessionTokenBudget viel",
         "config set: \"sessionTokenBudget\" muss eine ganze Zahl ab 1 sein (Tokens je Session), nicht \"viel\".\n"},
        {"set sessionTokenBudget -5",
         "config set: \"sessionTokenBudget\" muss eine ganze Zahl ab 1 sein (Tokens je Session), nicht -5.\n"},
        {"set compareWithSingleAnswer ja", "config set: \"compareWithSingleAnswer\" muss true oder false sein\n"},
        {"set roleModels.devil.service OpenAI", "config set: \"roleModels.devil.service\" ist keine Einstellung\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto result = config(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
    }
    EXPECT_EQ(storedConfig(), before);
}

// The team store's members by their paths; a password is never taken from the command line, and
// an address is checked as the settings panel checks it.
TEST_F(ConfigAddedSettings, TheTeamStoresMembers) {
    ASSERT_EQ(config("set teamStore.url postgresql://anna@db.example/team").status, 0);
    ASSERT_EQ(config("set teamStore.displayName 'Anna B.'").status, 0);
    ASSERT_EQ(config("set teamStore.share false").status, 0);
    ASSERT_EQ(config("set teamStore.useTeamKnowledge true").status, 0);
    EXPECT_EQ(storedConfig()["teamStore"],
              parseJson(R"({"url":"postgresql://anna@db.example/team","displayName":"Anna B.","share":false,)"
                        R"("useTeamKnowledge":true})"));
    EXPECT_EQ(config("get teamStore.displayName").out, "Anna B.\n");
    EXPECT_EQ(config("get teamStore.hasPassword").out, "false\n");
    const Json before = storedConfig();
    struct Case { const char* arguments; const char* message; };
    const Case cases[] = {
        {"set teamStore.url postgresql://anna:geheim@db.example/team",
         "config set: \"teamStore.url\" darf kein Passwort enthalten; das Passwort gehört in den Schlüsselbund "
         "(korrin config set-key team) oder in KORRIN_TEAM_PASSWORD.\n"},
        {"set teamStore.url 'postgresql://db/team?password=geheim'",
         "config set: \"teamStore.url\" darf kein Passwort enthalten; das Passwort gehört in den Schlüsselbund "
         "(korrin config set-key team) oder in KORRIN_TEAM_PASSWORD.\n"},
        {"set teamStore.url db.example/team",
         "config set: \"teamStore.url\": „db.example/team“ ist keine PostgreSQL-Adresse – sie muss mit postgresql:// "
         "oder postgres:// beginnen.\n"},
        {"set teamStore.password geheim",
         "config set: das Passwort des Team-Speichers wird nicht als Argument angenommen (es landete in der "
         "Shell-History); bitte `korrin config set-key team` nehmen\n"},
        {R"(set teamStore '{"url":"postgresql://db/team","password":"geheim"}')",
         "config set: das Passwort des Team-Speichers wird nicht als Argument angenommen (es landete in der "
         "Shell-History); bitte `korrin config set-key team` nehmen\n"},
        {"set teamStore.share ja", "config set: \"teamStore.share\" muss true oder false sein\n"},
        {"set teamStore.server db", "config set: \"teamStore.server\" ist keine Einstellung\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto result = config(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
    }
    EXPECT_EQ(storedConfig(), before);
    ASSERT_EQ(config("set teamStore null").status, 0);
    EXPECT_FALSE(storedConfig().contains("teamStore"));
}

} // namespace
} // namespace korrin
