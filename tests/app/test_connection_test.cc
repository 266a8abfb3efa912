// `korrin test-connection` as a user runs it: the real executable against the fake model server,
// with the key from the environment and the service's address from `korrin config set`.
#include "core/json.h"
#include "support/korrin_process.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>


namespace korrin {
namespace {

using test::FakeModelServer;
using test::FakeReply;

const std::string kKey = "sk-ant-test-GEHEIM-0815";

using Result = test::KorrinRun;

class TestConnection : public ::testing::Test {
protected:
    test::TempHome home;
    test::ScopedEnv key{"ANTHROPIC_API_KEY", kKey};
    test::ScopedEnv noOpenAIKey{"OPENAI_API_KEY", std::nullopt};
    FakeModelServer server;

    // Runs `korrin ARGS`; a run that hangs is ended after 30 seconds (status 124).
    Result run(const std::string& arguments) { return test::runKorrin(arguments, home.path(), {.timeoutSeconds = 30}); }

    void pointAtServer(const std::string& provider) {
        ASSERT_EQ(run("config set providerConfigs." + provider + ".baseUrl " + server.url()).status, 0);
    }
};

TEST_F(TestConnection, PrintsTheReplyOfTheActiveService) {
    pointAtServer("Claude");
    server.setDefaultReply(FakeReply::streamOf({"  O", "K \n"}));
    auto result = run("test-connection");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Verbindung OK · Antwort: \"OK\"\n");
    EXPECT_EQ(result.err, "");

    auto request = server.lastRequest();
    EXPECT_EQ(request.body, R"({"model":"claude-haiku-4-5-20251001","max_tokens":20,"temperature":0,"stream":true,)"
                            R"("messages":[{"role":"user","content":"Reply with exactly: OK"}],"system":"You are a test assistant."})");
    EXPECT_EQ(request.header("x-api-key"), kKey);
}

TEST_F(TestConnection, ServiceErrorsAreCutTo120Characters) {
    pointAtServer("Claude");
    const std::string body = R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key )" +
                             std::string(100, 'x') + R"("}})";
    server.setDefaultReply(FakeReply::error(401, body));
    auto result = run("test-connection");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    const std::string full = "Claude API error 401: " + body;
    EXPECT_EQ(result.err, full.substr(0, 120) + "\n");
    EXPECT_EQ(result.err.find(kKey), std::string::npos);
}

TEST_F(TestConnection, StopsReadingOnceTheReplyIsLongerThanFiftyCharacters) {
    pointAtServer("Claude");
    // After the second increment the service goes silent: only a test that stops reading ends.
    FakeReply reply = FakeReply::streamOf({std::string(40, 'a'), std::string(30, 'b'), "nie"});
    const auto body = test::renderReply(reply, test::WireFormat::Anthropic, true, "claude-haiku-4-5-20251001").bytes;
    reply.fault = FakeReply::Fault::Stall;
    reply.faultAfter = body.find('\n', body.find(std::string(30, 'b'))) + 1;
    server.setDefaultReply(reply);
    auto result = run("test-connection");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Verbindung OK · Antwort: \"" + std::string(40, 'a') + std::string(20, 'b') + "\"\n");
}

TEST_F(TestConnection, AnotherServiceByNameAndOllamaWithoutKey) {
    ASSERT_EQ(run("config set ollamaConfig.host 127.0.0.1").status, 0);
    ASSERT_EQ(run("config set ollamaConfig.port " + std::to_string(server.port())).status, 0);
    server.setDefaultReply(FakeReply::streamOf({"OK"}));
    auto result = run("test-connection --provider Ollama");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Verbindung OK · Antwort: \"OK\"\n");
    EXPECT_EQ(server.lastRequest().target, "/api/chat");
    EXPECT_EQ(server.lastRequest().json()["model"], "llama3.2");

    auto noKey = run("test-connection --provider openai");
    EXPECT_EQ(noKey.status, 1);
    EXPECT_EQ(noKey.err, "test-connection: kein API-Key für OpenAI; bitte mit `korrin config set-key OpenAI` speichern oder "
                         "OPENAI_API_KEY setzen\n");
    auto unknown = run("test-connection --provider Mistral");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "test-connection: \"Mistral\" ist kein Dienst (Claude, OpenAI, Gemini, OpenRouter oder Ollama)\n");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(TestConnection, AServiceThatCannotBeReachedPrintsTheClientsError) {
    int closedPort = 0;
    {
        FakeModelServer gone;
        closedPort = gone.port();
    }
    ASSERT_EQ(run("config set providerConfigs.Claude.baseUrl http://127.0.0.1:" + std::to_string(closedPort)).status, 0);
    auto result = run("test-connection");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Failed to connect to 127.0.0.1 port " + std::to_string(closedPort))) << result.err;
}

// `korrin config models`, and the addresses in `config set` and `config show`: the same program
// against the same fake server.
class ConfigAddresses : public TestConnection {};

TEST_F(ConfigAddresses, ModelsPrintsTheServicesListOnePerLine) {
    ASSERT_EQ(run("config set providerConfigs.Claude.baseUrl " + server.url() + "/v1/").status, 0);
    FakeReply reply;
    reply.models = {"claude-sonnet-4-6", "claude-haiku-4-5-20251001", "claude-opus-4-6"};
    server.setDefaultReply(reply);
    auto result = run("config models claude");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "claude-haiku-4-5-20251001\nclaude-opus-4-6\nclaude-sonnet-4-6\n");
    EXPECT_EQ(server.lastRequest().target, "/v1/models?limit=1000");
    EXPECT_EQ(server.lastRequest().header("x-api-key"), kKey);

    server.setDefaultReply(FakeReply::error(401, R"({"error":"invalid x-api-key"})"));
    auto refused = run("config models Claude");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Der API-Key für Claude wurde abgelehnt (HTTP 401). Bitte den Key prüfen.\n");

    auto noKey = run("config models OpenAI");
    EXPECT_EQ(noKey.status, 1);
    EXPECT_EQ(noKey.err, "Kein API-Key für OpenAI konfiguriert. Bitte in den Einstellungen eintragen.\n");
    EXPECT_EQ(run("config models Mistral").status, 2);
}

TEST_F(ConfigAddresses, SetRefusesBadAddressesAndWarnsOfAKeyInTheClear) {
    struct Case {
        std::string url;
        int status;
        bool warns;
    };
    const Case cases[] = {
        {server.url() + "/v1", 0, false},
        {"http://192.0.2.7:8080/v1", 0, true},
        {"https://192.0.2.7/v1", 0, false},
        {"ftp://192.0.2.7/v1", 1, false},
        {"'http://192.0.2.7 /v1'", 1, false},
    };
    for (const auto& c : cases) {
        auto result = run("config set providerConfigs.Claude.baseUrl " + c.url);
        EXPECT_EQ(result.status, c.status) << c.url << ": " << result.err;
        EXPECT_EQ(result.err.find("Achtung: Der API-Key für Claude geht hier unverschlüsselt (http://) an „192.0.2.7“") !=
                      std::string::npos,
                  c.warns)
            << c.url << ": " << result.err;
        if (c.status == 1)
            EXPECT_NE(result.err.find("ist keine gültige Basis-URL"), std::string::npos) << result.err;
    }
    EXPECT_EQ(run("config get providerConfigs.Claude.baseUrl").out, "https://192.0.2.7/v1\n");
    // Without a key nothing would travel: no warning.
    test::ScopedEnv noKey{"ANTHROPIC_API_KEY", std::nullopt};
    EXPECT_EQ(run("config set providerConfigs.Claude.baseUrl http://192.0.2.7:8080/v1").err, "");
}

TEST_F(ConfigAddresses, ShowNamesWhereEachServicesRequestsGo) {
    ASSERT_EQ(run("config set providerConfigs.OpenAI.baseUrl http://127.0.0.1:1234/v1").status, 0);
    ASSERT_EQ(run("config set ollamaConfig.host gpu-box").status, 0);
    auto result = run("config show");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(parseJson(result.out)["providerConfigs"]["OpenAI"]["baseUrl"], "http://127.0.0.1:1234/v1");
    EXPECT_NE(result.err.find("Adressen der Dienste (providerConfigs.NAME.baseUrl; Ollama: ollamaConfig.host und "
                              "ollamaConfig.port):\n"
                              "  Claude      https://api.anthropic.com (öffentliche Adresse)\n"
                              "  OpenAI      http://127.0.0.1:1234/v1\n"
                              "  Gemini      https://generativelanguage.googleapis.com (öffentliche Adresse)\n"
                              "  OpenRouter  https://openrouter.ai (öffentliche Adresse)\n"
                              "  Ollama      http://gpu-box:11434\n"),
              std::string::npos)
        << result.err;
}

} // namespace
} // namespace korrin
