// `korrin ask` as a user runs it: the real executable against the fake model server, with the
// key from the environment, the knowledge base and the journal in a temporary home.
#include "engine/builtin_profiles.h"
#include "engine/claims.h"
#include "engine/teacher_answer.h"
#include "journal/final_summary.h"
#include "journal/journal_notes.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace korrin {
namespace {

using test::FakeReply;
using test::ReplyMatch;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

FakeReply teacherSays(double score) {
    return FakeReply::streamOf({toJsonLine(Json{{"score", score}, {"approved", false}, {"feedback", "Weiter."}})});
}

class AskCommand : public ::testing::Test {
protected:
    AskCommand() {
        EXPECT_EQ(run("config set providerConfigs.Claude.baseUrl " + server.url()).status, 0);
        server.whenSystemSays(std::string(engine::kExtractionSystemPrompt), FakeReply::streamOf({"[]"}));
    }

    // Runs `korrin ARGS` with the text on standard input; a run that hangs ends after 60 seconds.
    Result run(const std::string& arguments, const std::string& input = "") {
        auto in = home.path() / "stdin.txt";
        auto out = home.path() / "stdout.txt";
        auto err = home.path() / "stderr.txt";
        test::writeFile(in, input);
        const std::string command = "timeout 60 " + std::string(KORRIN_BINARY) + " " + arguments + " <" + in.string() +
                                    " >" + out.string() + " 2>" + err.string();
        const int raw = std::system(command.c_str());
        Result result;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = test::readFile(out);
        result.err = test::readFile(err);
        return result;
    }

    // Starts `korrin ask …` in the background with its output in files; gives its process id.
    pid_t start(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {KORRIN_BINARY, "ask"});
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const auto out = (home.path() / "bg-stdout.txt").string();
        const auto err = (home.path() / "bg-stderr.txt").string();
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, KORRIN_BINARY, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    int waitFor(pid_t pid) {
        int raw = 0;
        waitpid(pid, &raw, 0);
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    std::vector<test::RecordedRequest> constructorRequests() const {
        const std::string systemA = *engine::builtinProfiles()[0].systemPromptA;
        std::vector<test::RecordedRequest> found;
        for (const auto& request : server.requests())
            if (request.systemPrompt() == systemA) found.push_back(request);
        return found;
    }

    std::filesystem::path dataDir() const { return home.path() / ".local/share/app.korrin.desktop"; }

    test::TempHome home;
    test::ScopedEnv key{"ANTHROPIC_API_KEY", "sk-ant-test"};
    test::ScopedEnv noOpenAIKey{"OPENAI_API_KEY", std::nullopt};
    test::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    test::FakeModelServer server;
};

TEST_F(AskCommand, ThreeCyclesThenTheirClaimsSeedTheNextSession) {
    const std::string claim = "Wie skaliere ich eine Datenbank für viele Nutzer mit einem Cache?";
    // Rules are tried in order: the one claim first, then the fixture's empty lists.
    server.clearReplies();
    server.addReply(ReplyMatch{std::nullopt, std::string(engine::kExtractionSystemPrompt), std::nullopt, std::nullopt, 1},
                    FakeReply::streamOf({toJsonLine(Json::array({claim}))}));
    for (double score : {40, 55, 70})
        server.addReply(ReplyMatch{std::nullopt, std::string(engine::kTeacherSystemPrompt), std::nullopt, std::nullopt, 1},
                        teacherSays(score));
    server.whenSystemSays(std::string(engine::kExtractionSystemPrompt), FakeReply::streamOf({"[]"}));
    const auto journal = home.path() / "notizen";
    auto first = run("ask 'Wie skaliere ich eine Datenbank für viele Nutzer?' --cycles 3 --rounds 2 --no-extend --json "
                     "--journal " + journal.string());
    ASSERT_EQ(first.status, 0) << first.err;
    const Json session = Json::parse(first.out);
    EXPECT_EQ(session["status"], "done");
    EXPECT_EQ(session["terminationReason"], "max_iterations");
    EXPECT_EQ(session["finalScore"], 70);
    EXPECT_EQ(session["teacherFeedbacks"].size(), 3u);
    EXPECT_EQ(session["messages"].size(), 12u);
    EXPECT_EQ(session["argumentCount"], 1);
    const std::filesystem::path folder = session["sessionPath"].get<std::string>();
    EXPECT_TRUE(folder.string().starts_with(journal.string()));
    EXPECT_TRUE(std::filesystem::exists(folder / journal::finalSolutionNotePath()));
    EXPECT_TRUE(std::filesystem::exists(folder / journal::teacherFeedbackNotePath(2)));
    EXPECT_NE(test::readFile(dataDir() / "knowledge/index.json").find("viele Nutzer"), std::string::npos);

    server.clearRequests();
    auto second = run("ask 'Wie skaliere ich eine Datenbank für sehr viele Nutzer?' --cycles 1 --rounds 2 --no-extend --json");
    ASSERT_EQ(second.status, 0) << second.err;
    const auto prompts = constructorRequests();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_NE(prompts[0].userText().find(claim), std::string::npos) << prompts[0].userText();
    EXPECT_EQ(prompts[1].userText().find(claim), std::string::npos) << prompts[1].userText();
}

TEST_F(AskCommand, LiveTextExtensionsSummaryAndEvents) {
    server.whenSystemSays(std::string(engine::kTeacherSystemPrompt), teacherSays(90));
    server.whenUserSays(journal::summaryPrompt("", "", 0).substr(0, 40), FakeReply::streamOf({"## Fazit\n", "Gut."}));
    server.setDefaultReply(FakeReply::streamOf({"Antwort ", "in Teilen."}));
    const auto summary = home.path() / "zusammenfassung.md";
    auto result = run("ask - --rounds 1 --extend 2 --summary " + summary.string(), "  Ein Problem von stdin  \n");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Antwort in Teilen."), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Runde 3"), std::string::npos) << "the two extra rounds ran";
    EXPECT_EQ(result.out.find("Runde 4"), std::string::npos) << "the second question was answered with 0";
    EXPECT_NE(result.out.find("90/100"), std::string::npos);
    EXPECT_TRUE(test::readFile(summary).starts_with("# Ein Problem von stdin\n\n> Score: 90/100 · "));
    EXPECT_TRUE(test::readFile(summary).ends_with("## Fazit\nGut."));

    auto events = run("ask 'Ereignisse bitte' --rounds 1 --events");
    ASSERT_EQ(events.status, 0) << events.err;
    std::istringstream lines(events.out);
    std::vector<Json> parsed;
    for (std::string line; std::getline(lines, line);) parsed.push_back(Json::parse(line));
    ASSERT_GT(parsed.size(), 5u);
    EXPECT_EQ(parsed.front()["session"]["status"], "running");
    EXPECT_EQ(parsed.back()["session"]["status"], "done");
    EXPECT_NE(events.err.find("no terminal"), std::string::npos) << "without a terminal the question is answered with 0";
}

TEST_F(AskCommand, BadInputAndErrorsGiveTheirExitStatus) {
    struct Case {
        const char* arguments;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {"ask '   '", 2, "ask: the problem is empty\n"},
        {"ask x --provider Mistral", 2, "ask: --provider: \"Mistral\" is not a provider (Claude, OpenAI, Gemini, OpenRouter or Ollama)\n"},
        {"ask x --profile-a niemand", 2, "ask: --profile-a: \"niemand\" is not a profile; see `korrin config profiles`\n"},
        {"ask x --provider OpenAI --json", 2, ""},
    };
    for (const auto& c : cases) {
        auto result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments;
        EXPECT_EQ(result.err, c.err) << c.arguments;
    }
    auto noKey = Json::parse(run("ask x --provider OpenAI --json").out);
    EXPECT_EQ(noKey["status"], "error");
    EXPECT_EQ(noKey["errorMessage"], "Kein API-Key für OpenAI konfiguriert. Bitte in den Einstellungen eintragen.");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AskCommand, CtrlCAbortsAndASecondLeavesAtOnce) {
    FakeReply slow = FakeReply::streamOf({"Erst ", "dann ", "später."});
    slow.delay = std::chrono::milliseconds(700);
    server.setDefaultReply(slow);
    const auto out = home.path() / "bg-stdout.txt";
    auto waitForOutput = [&](const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            if (test::readFile(out).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };

    pid_t pid = start({"Abbrechen im Terminal", "--rounds", "1", "--no-extend"});
    ASSERT_TRUE(waitForOutput("Erst"));
    kill(pid, SIGINT);
    EXPECT_EQ(waitFor(pid), 130);
    // The critic's request failed as cancelled: nothing reached the knowledge base.
    EXPECT_FALSE(std::filesystem::exists(dataDir() / "knowledge/index.json"));

    // An abort during the teacher's request waits for its answer; the second Ctrl-C does not.
    FakeReply slowTeacher = teacherSays(50);
    slowTeacher.headersDelay = std::chrono::seconds(20);
    server.whenSystemSays(std::string(engine::kTeacherSystemPrompt), slowTeacher);
    server.setDefaultReply(FakeReply::streamOf({"Schnell."}));
    server.clearRequests();
    pid = start({"Zweimal abbrechen", "--rounds", "1", "--no-extend"});
    // Both turns and their claim extractions, then the teacher's request.
    ASSERT_TRUE(server.waitForRequests(5, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGINT);
    EXPECT_EQ(waitFor(pid), 130);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

} // namespace
} // namespace korrin
