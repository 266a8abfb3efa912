// Several Korrin processes on one data folder, as users run them side by side: real `korrin ask`
// processes against the fake model server, a knowledge base held in this process as a window or
// `korrin serve` holds it, and a process killed while it holds the knowledge folder.
#include "core/engine_loop.h"
#include "core/json.h"
#include "engine/claims.h"
#include "engine/teacher_answer.h"
#include "knowledge/embedding_provider.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/knowledge_files.h"
#include "support/korrin_process.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace korrin {
namespace {

namespace fs = std::filesystem;
using knowledge::KnowledgeBase;
using test::FakeReply;

class KnowledgeProcesses : public ::testing::Test {
protected:
    KnowledgeProcesses() {
        EXPECT_EQ(test::runKorrin("config set providerConfigs.Claude.baseUrl " + server.url(), home.path(), {.timeoutSeconds = 60})
                      .status,
                  0);
        server.whenSystemSays(std::string(engine::kExtractionSystemPrompt),
                              FakeReply::streamOf({toJsonLine(Json::array({kClaim}))}));
        server.whenSystemSays(std::string(engine::kTeacherSystemPrompt),
                              FakeReply::streamOf({toJsonLine(Json{{"score", 80}, {"approved", false}, {"feedback", "Gut."}})}));
    }

    // Starts a program with its output in files named after `name`; unless it bounds its own
    // run, a run that hangs ends after 60 seconds.
    enum class Bound { Sixty, OwnLimit };
    pid_t start(const std::string& name, std::vector<std::string> arguments, Bound bound = Bound::Sixty) {
        if (bound == Bound::Sixty) arguments.insert(arguments.begin(), {"timeout", "60"});
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const auto out = (home.path() / (name + ".out")).string();
        const auto err = (home.path() / (name + ".err")).string();
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    pid_t startAsk(const std::string& name, const std::string& problem) {
        return start(name, {KORRIN_BINARY, "ask", problem, "--cycles", "1", "--rounds", "1", "--no-extend"});
    }
    int waitFor(pid_t pid) {
        int raw = 0;
        waitpid(pid, &raw, 0);
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    int ask(const std::string& name, const std::string& problem) { return waitFor(startAsk(name, problem)); }
    std::string errorsOf(const std::string& name) { return test::readFile(home.path() / (name + ".err")); }

    fs::path folder() const { return home.path() / ".local/share/app.korrin.desktop/knowledge"; }
    std::vector<std::string> problemsOnDisk() const {
        std::vector<std::string> problems;
        for (const auto& entry : knowledge::readIndexFile(test::readFile(folder() / "index.json")).index.sessions)
            problems.push_back(entry.problem);
        return problems;
    }
    // The files in the knowledge folders whose names start with "." and end with ".tmp".
    std::vector<std::string> temporaryFiles() const {
        std::vector<std::string> found;
        for (const fs::path& sub : {folder(), folder() / "sessions"})
            for (const auto& item : fs::directory_iterator(sub)) {
                const std::string name = item.path().filename().string();
                if (name.starts_with(".") && name.ends_with(".tmp")) found.push_back(name);
            }
        return found;
    }

    static constexpr const char* kClaim = "Ein Cache vor der Datenbank senkt die Last der Lesezugriffe.";

    test::TempHome home;
    test::ScopedEnv key{"ANTHROPIC_API_KEY", "sk-ant-test"};
    test::ScopedEnv noOpenAIKey{"OPENAI_API_KEY", std::nullopt};
    test::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    test::FakeModelServer server;
};

TEST_F(KnowledgeProcesses, ThreeAsksAtOnceKeepThreeEntries) {
    const std::vector<std::string> problems = {"Erstes Problem", "Zweites Problem", "Drittes Problem"};
    std::vector<pid_t> running;
    for (std::size_t i = 0; i < problems.size(); ++i) running.push_back(startAsk("ask" + std::to_string(i), problems[i]));
    for (std::size_t i = 0; i < running.size(); ++i)
        EXPECT_EQ(waitFor(running[i]), 0) << errorsOf("ask" + std::to_string(i));

    const auto stored = problemsOnDisk();
    EXPECT_EQ(std::multiset<std::string>(stored.begin(), stored.end()),
              std::multiset<std::string>(problems.begin(), problems.end()));
    std::size_t claimFiles = 0;
    for (const auto& item : fs::directory_iterator(folder() / "sessions")) claimFiles += item.path().extension() == ".json";
    EXPECT_EQ(claimFiles, 3u);
    EXPECT_TRUE(temporaryFiles().empty());
}

// The knowledge base held here stands in for a window or `korrin serve` that loaded it before a
// `korrin ask` ran beside it.
TEST_F(KnowledgeProcesses, AnAskBesideALoadedKnowledgeBaseIsFoundAndKept) {
    KnowledgeBase serve(folder().parent_path());
    runSync([&] { return serve.init(); });
    knowledge::SessionToSave first{"4a0c1a55-2f4e-4b8e-9d0e-6c1f3b2a1e01", "Vorher im Fenster", {}, 70, "max_iterations",
                                   "analytiker", "stratege"};
    runSync([&] { return serve.saveSession(first); });

    ASSERT_EQ(ask("ask", "Wie entlaste ich die Datenbank?"), 0) << errorsOf("ask");

    // The next search finds the claim that the ask stored, by the same embedder.
    knowledge::EmbeddingProvider embedder;
    const auto query = runSync<knowledge::Embedding>([&] { return embedder.embed(kClaim); });
    const auto hits = runSync<std::vector<knowledge::KnowledgeHit>>([&] { return serve.search(query, 8, 0.99); });
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].claim.text, kClaim);
    EXPECT_EQ(hits[0].claim.sessionProblem, "Wie entlaste ich die Datenbank?");
    EXPECT_EQ(serve.getStats().totalSessions, 2);

    // And the next save keeps the ask's entry.
    knowledge::SessionToSave second = first;
    second.sessionId = "4a0c1a55-2f4e-4b8e-9d0e-6c1f3b2a1e02";
    second.problem = "Danach im Fenster";
    runSync([&] { return serve.saveSession(second); });
    EXPECT_EQ(problemsOnDisk(),
              (std::vector<std::string>{"Vorher im Fenster", "Wie entlaste ich die Datenbank?", "Danach im Fenster"}));
}

// A process killed with SIGKILL in the middle of a save, while it holds the knowledge folder: its
// claim file is in place without an index entry, and the index's temporary file is never renamed.
TEST_F(KnowledgeProcesses, AKillDuringASaveIsRepairedByTheNextRun) {
    ASSERT_EQ(ask("first", "Zuerst gespeichert"), 0) << errorsOf("first");
    const std::string orphanId = "0f6b1c2e-3d4a-4b5c-8d9e-0a1b2c3d4e5f";
    knowledge::KnowledgeClaim claim{"c1", "Verwaiste Aussage", "constructor", orphanId, "Beim Speichern beendet",
                                    std::vector<double>(256, 0.0625), 1700000000000, 90, true};
    const fs::path staged = home.path() / "claims.json";
    test::writeFile(staged, knowledge::claimFileText({claim}));

    // The steps of a save, as a shell does them with the folder's lock; it stops before the index
    // is renamed into place.
    const fs::path ready = home.path() / "ready";
    const std::string script =
        "cd \"$1\" && exec 9>>.lock && flock 9 && "
        "cp \"$2\" sessions/." + orphanId + ".json.0123abcd.tmp && "
        "mv sessions/." + orphanId + ".json.0123abcd.tmp sessions/" + orphanId + ".json && "
        "printf '{\"version\": 1, \"sess' > .index.json.89abcdef.tmp && "
        ": > \"$3\" && exec sleep 60";
    // The shell becomes the `sleep` that holds the lock, so its process id is the holder's.
    const pid_t saver = start("saver", {"sh", "-c", script, "sh", folder().string(), staged.string(), ready.string()},
                              Bound::OwnLimit);
    for (int i = 0; i < 400 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(ready)) << errorsOf("saver");
    ASSERT_EQ(kill(saver, SIGKILL), 0);
    EXPECT_EQ(waitFor(saver), -1);
    EXPECT_EQ(temporaryFiles().size(), 1u); // the index's; the claim file's was renamed

    ASSERT_EQ(ask("next", "Danach gespeichert"), 0) << errorsOf("next");
    EXPECT_TRUE(temporaryFiles().empty());
    EXPECT_EQ(problemsOnDisk(),
              (std::vector<std::string>{"Zuerst gespeichert", "Beim Speichern beendet", "Danach gespeichert"}));
    const auto index = knowledge::readIndexFile(test::readFile(folder() / "index.json")).index;
    EXPECT_EQ(index.sessions[1].id, orphanId);
    EXPECT_EQ(index.sessions[1].finalScore, 90);
    EXPECT_EQ(index.sessions[1].claimCount, 1);
}

} // namespace
} // namespace korrin
