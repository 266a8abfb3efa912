// `korrin ask` as a user runs it: the real executable against the fake model server, with the
// key from the environment, the knowledge base and the journal in a temporary home.
#include "engine/builtin_profiles.h"
#include "engine/claims.h"
#include "engine/teacher_answer.h"
#include "session/reply_signal.h"
#include "journal/final_summary.h"
#include "journal/journal_notes.h"
#include "support/korrin_process.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <set>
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

using Result = test::KorrinRun;

FakeReply teacherSays(double score) {
    return FakeReply::streamOf({toJsonLine(Json{{"score", score}, {"approved", false}, {"feedback", "Weiter."}})});
}

// What a run on a pseudo-terminal wrote (standard output and error as they met there), and the
// lines as the terminal shows them: colours left out, each line as its last carriage return left it.
struct Screen {
    int status = -1;
    std::string raw;
    std::vector<std::string> lines;

    std::size_t count(const std::string& text) const {
        std::size_t found = 0;
        for (auto at = raw.find(text); at != std::string::npos; at = raw.find(text, at + 1)) ++found;
        return found;
    }
    // How often these lines stand one after the other on the screen.
    std::size_t blocks(const std::vector<std::string>& block) const {
        std::size_t found = 0;
        for (std::size_t i = 0; i + block.size() <= lines.size(); ++i)
            if (std::equal(block.begin(), block.end(), lines.begin() + static_cast<std::ptrdiff_t>(i))) ++found;
        return found;
    }
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs `korrin ask ARGUMENTS` on a pseudo-terminal of 100 columns. Each answer is typed once its
// prompt has appeared; a run that hangs is ended after 90 seconds.
Screen askOnTerminal(std::vector<std::string> arguments, std::vector<std::pair<std::string, std::string>> answers = {}) {
    arguments.insert(arguments.begin(), {KORRIN_BINARY, "ask"});
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int terminal = -1;
    winsize size{40, 100, 0, 0};
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (pid == 0) {
        ::execv(KORRIN_BINARY, argv.data());
        ::_exit(127);
    }
    Screen screen;
    if (pid < 0) return screen;
    std::size_t answered = 0;
    std::size_t searchFrom = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
        pollfd wait{terminal, POLLIN, 0};
        const int ready = ::poll(&wait, 1, 200);
        if (ready > 0) {
            char buffer[4096];
            const auto count = ::read(terminal, buffer, sizeof buffer);
            if (count <= 0) break; // the program closed the terminal
            screen.raw.append(buffer, static_cast<std::size_t>(count));
        } else if (ready < 0 && errno != EINTR) {
            break;
        }
        if (answered < answers.size()) {
            const auto at = screen.raw.find(answers[answered].first, searchFrom);
            if (at != std::string::npos) {
                const auto& typed = answers[answered].second;
                EXPECT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
                searchFrom = at + answers[answered].first.size();
                ++answered;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "korrin ask did not end: " << screen.raw;
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(terminal);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    screen.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    const std::string plain = std::regex_replace(std::regex_replace(screen.raw, std::regex("\r\n"), "\n"),
                                                 std::regex("\x1b\\[[0-9;]*m"), "");
    for (auto line : linesOf(plain)) {
        if (const auto lastReturn = line.rfind('\r'); lastReturn != std::string::npos) line.erase(0, lastReturn + 1);
        screen.lines.push_back(line);
    }
    return screen;
}

class AskCommand : public ::testing::Test {
protected:
    AskCommand() {
        EXPECT_EQ(run("config set providerConfigs.Claude.baseUrl " + server.url()).status, 0);
        server.whenSystemSays(std::string(engine::kExtractionSystemPrompt), FakeReply::streamOf({"[]"}));
    }

    // Runs `korrin ARGS` with the text on standard input; a run that hangs ends after 60 seconds.
    Result run(const std::string& arguments, const std::string& input = "") {
        return test::runKorrin(arguments, home.path(), {.input = input, .timeoutSeconds = 60});
    }

    // Starts `korrin ask …` in the background with its output in files ({tag}-stdout.txt,
    // {tag}-stderr.txt); gives its process id.
    pid_t start(std::vector<std::string> arguments, const std::string& tag = "bg") {
        arguments.insert(arguments.begin(), {KORRIN_BINARY, "ask"});
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const auto out = (home.path() / (tag + "-stdout.txt")).string();
        const auto err = (home.path() / (tag + "-stderr.txt")).string();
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
    // Beside the live id, the id the session is stored under; `kb show` takes a start of it.
    ASSERT_TRUE(session["knowledgeBaseId"].is_string()) << session;
    EXPECT_EQ(std::next(session.begin())->get<std::string>(), session["knowledgeBaseId"].get<std::string>());
    const std::string knowledgeBaseId = session["knowledgeBaseId"];
    const auto stored = run("kb show " + knowledgeBaseId.substr(0, 8) + " --json");
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(Json::parse(stored.out)["session"]["id"], knowledgeBaseId);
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
    // The summary's request counts with the session it summarises, also in the history.
    const Json stored = Json::parse(run("history list --json").out);
    ASSERT_EQ(stored.size(), 1u) << stored;
    const Json kept = Json::parse(run("history show " + stored[0]["id"].get<std::string>() + " --json").out)["session"];
    ASSERT_TRUE(kept["usage"].contains("summary")) << kept["usage"];
    EXPECT_EQ(kept["usage"]["summary"]["requests"], 1);

    auto events = run("ask 'Ereignisse bitte' --rounds 1 --events");
    ASSERT_EQ(events.status, 0) << events.err;
    std::istringstream lines(events.out);
    std::vector<Json> parsed;
    for (std::string line; std::getline(lines, line);) parsed.push_back(Json::parse(line));
    ASSERT_GT(parsed.size(), 5u);
    EXPECT_EQ(parsed.front()["session"]["status"], "running");
    EXPECT_EQ(parsed.back()["session"]["status"], "done");
    EXPECT_NE(events.err.find("ask: kein Terminal für die Frage nach weiteren Runden; die innere Schleife endet"), std::string::npos) << "without a terminal the question is answered with 0";
}

TEST_F(AskCommand, BadInputAndErrorsGiveTheirExitStatus) {
    struct Case {
        const char* arguments;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {"ask '   '", 2, "ask: das Problem ist leer\n"},
        {"ask x --provider Mistral", 2, "ask: --provider: \"Mistral\" ist kein Dienst (Claude, OpenAI, Gemini, OpenRouter oder Ollama)\n"},
        {"ask x --profile-a niemand", 2, "ask: --profile-a: \"niemand\" ist kein Profil; siehe `korrin config profiles`\n"},
        {"ask x --provider OpenAI --json", 2, ""},
        // The window's settings are not at hand in a terminal: a line after the message says how.
        {"ask x --provider openai", 2,
         "\n✗ Kein API-Key für OpenAI konfiguriert. Bitte in den Einstellungen eintragen.\n"
         "Im Terminal: korrin config set-key OpenAI – oder die Umgebungsvariable OPENAI_API_KEY setzen.\n"},
        {"ask x --model-b Mistral:large", 2,
         "ask: --model-b: \"Mistral\" ist kein Dienst (Claude, OpenAI, Gemini, OpenRouter oder Ollama)\n"},
        {"ask x --teacher :", 2, "ask: --teacher: bitte DIENST:MODELL, DIENST oder :MODELL angeben\n"},
        // A role's service without a key stops the run before any request, with that service named.
        {"ask x --model-b openai:gpt-4.1", 2,
         "\n✗ Kein API-Key für OpenAI konfiguriert. Bitte in den Einstellungen eintragen.\n"
         "Im Terminal: korrin config set-key OpenAI – oder die Umgebungsvariable OPENAI_API_KEY setzen.\n"},
        {"ask --resume 42", 2, "ask: Keine gespeicherte Session mit der Id „42“.\n"},
    };
    for (const auto& c : cases) {
        auto result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments;
        EXPECT_EQ(result.err, c.err) << c.arguments;
    }
    auto noKey = Json::parse(run("ask x --provider OpenAI --json").out);
    EXPECT_EQ(noKey["status"], "error");
    EXPECT_EQ(noKey["errorMessage"], "Kein API-Key für OpenAI konfiguriert. Bitte in den Einstellungen eintragen.");
    EXPECT_TRUE(noKey.contains("knowledgeBaseId") && noKey["knowledgeBaseId"].is_null()) << "nothing was stored";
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

std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (const auto& piece : pieces) text += piece;
    return text;
}

// A session whose replies end in signal lines; every journal note fails, as a file stands where
// the journal's folder belongs.
class AskOnTerminal : public AskCommand {
protected:
    AskOnTerminal() {
        const auto& profile = engine::builtinProfiles()[0];
        FakeReply constructor = FakeReply::streamOf(kConstructorPieces);
        constructor.delay = std::chrono::milliseconds(40);
        FakeReply critic = FakeReply::streamOf(kCriticPieces);
        critic.delay = std::chrono::milliseconds(150);
        server.whenSystemSays(*profile.systemPromptA, constructor);
        server.whenSystemSays(*profile.systemPromptB, critic);
        server.whenSystemSays(std::string(engine::kTeacherSystemPrompt), teacherSays(90));
        test::writeFile(notAFolder(), "eine Datei");
    }

    std::filesystem::path notAFolder() const { return home.path() / "kein-ordner"; }
    std::vector<std::string> arguments() const {
        return {"Wie skaliere ich eine Datenbank?", "--cycles", "3", "--rounds", "2", "--threshold", "90", "--no-extend",
                "--model", "fake-model", "--journal", notAFolder().string()};
    }

    // The signal lines arrive in pieces, as a service may send them.
    static inline const std::vector<std::string> kConstructorPieces = {
        "ARGUMENTATION:\nDie Datenbank wird ", "nach Kunden geteilt.\n\nAKTUELLER LÖSUNGSSTAND:\n- Sharding nach ",
        "Kundennummer\n\nSIGNAL: [READY_", "FOR_REVIEW]"};
    static inline const std::vector<std::string> kCriticPieces = {"EINWÄNDE:\n- Transaktionen ", "über Shards?\nSIG",
                                                                  "NAL: [CHALLENGING]"};
    static inline const std::string kConstructor = joined(kConstructorPieces);
    static inline const std::string kCritic = joined(kCriticPieces);
    test::ScopedEnv terminalType{"TERM", "xterm-256color"};
    test::ScopedEnv colours{"NO_COLOR", std::nullopt};
};

// A turn's heading, its reply as the window shows it, then its signal's label.
std::vector<std::string> turnBlock(const std::string& heading, const std::string& reply, const std::string& label) {
    std::vector<std::string> block = {heading};
    for (const auto& line : linesOf(session::parseSignal(reply).body)) block.push_back(line);
    block.push_back("→ " + label);
    return block;
}

TEST_F(AskOnTerminal, TheSessionReadsAsThePageShowsItWithNoticesBetweenItsLines) {
    const Screen screen = askOnTerminal(arguments());
    ASSERT_EQ(screen.status, 0) << screen.raw;
    ASSERT_FALSE(screen.lines.empty());
    EXPECT_EQ(screen.lines[0], "Claude · fake-model · bis zu 3 Zyklen × 2 Runden · Schwelle 90");
    // Each turn whole: its heading, its reply, its label right after it, nothing in between.
    for (const char* round : {"1", "2"}) {
        const std::string position = std::string("Zyklus 1 · Runde ") + round + " ──";
        EXPECT_EQ(screen.blocks(turnBlock("── Alex · Konstrukteur · " + position, kConstructor, "Lösung bereit")), 1u)
            << screen.raw;
        EXPECT_EQ(screen.blocks(turnBlock("── Morgan · Kritiker · " + position, kCritic, "Hinterfragt")), 1u) << screen.raw;
    }
    for (const char* raw : {"SIGNAL:", "[READY_FOR_REVIEW]", "[CHALLENGING]", "[Orchestrator]"})
        EXPECT_EQ(screen.count(raw), 0u) << raw;
    // Every note failed, each said once, on a line of its own.
    std::size_t failures = 0;
    for (const auto& line : screen.lines) {
        if (line.find("error: ") == std::string::npos && line.find("warning: ") == std::string::npos) continue;
        EXPECT_TRUE(line.starts_with("error: [Journal] Writing " + notAFolder().string() + "/sessions/") ||
                    line.starts_with("warning: [Embeddings] "))
            << line;
        if (line.starts_with("error: [Journal]")) ++failures;
    }
    EXPECT_EQ(screen.count("00_problem.md failed"), 1u);
    EXPECT_EQ(screen.count("round_02_devil.md failed"), 1u);
    EXPECT_GE(failures, 9u) << screen.raw;
    // Colours on a terminal, the spinner while the claims are extracted and the teacher evaluates,
    // and the result.
    EXPECT_NE(screen.raw.find("\x1b[94m── Alex · Konstrukteur · Zyklus 1 · Runde 1 ──\x1b[0m"), std::string::npos);
    EXPECT_NE(screen.raw.find("\r⠋ Claims werden extrahiert…"), std::string::npos);
    EXPECT_NE(screen.raw.find("\r⠋ Lehrer bewertet Zyklus 1…"), std::string::npos);
    EXPECT_NE(std::find(screen.lines.begin(), screen.lines.end(), "═══ 90/100 · Score erreicht ═══"), screen.lines.end());
}

TEST_F(AskOnTerminal, NoEscapeSequenceWithNoColorOrWithoutATerminal) {
    struct Case {
        const char* name;
        bool terminal;
        std::optional<std::string> noColour;
        bool escapes;
    };
    const Case cases[] = {
        {"a terminal", true, std::nullopt, true},
        {"a terminal and NO_COLOR", true, "1", false},
        {"no terminal", false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        test::ScopedEnv noColour("NO_COLOR", c.noColour);
        std::string output;
        if (c.terminal) {
            const Screen screen = askOnTerminal(arguments());
            EXPECT_EQ(screen.status, 0) << c.name;
            output = screen.raw;
        } else {
            std::string command;
            for (const auto& argument : arguments()) command += " '" + argument + "'";
            const Result result = run("ask" + command);
            EXPECT_EQ(result.status, 0) << c.name;
            output = result.out + result.err;
            // Without a terminal the wait for the teacher is a plain line.
            EXPECT_NE(result.out.find("\n· Lehrer bewertet Zyklus 1…\n"), std::string::npos) << result.out;
        }
        EXPECT_NE(output.find("Lösung bereit"), std::string::npos) << c.name;
        EXPECT_EQ(output.find('\x1b') != std::string::npos, c.escapes) << c.name << ": " << output;
    }
}

TEST_F(AskCommand, AFailureIsShownOnceOnATerminal) {
    test::ScopedEnv terminalType("TERM", "xterm-256color");
    server.setDefaultReply(
        FakeReply::error(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Überlastet"}})"));
    const Screen screen = askOnTerminal({"Ein Problem", "--rounds", "1", "--no-extend"});
    EXPECT_EQ(screen.status, 2);
    EXPECT_EQ(screen.count("Claude API error 529"), 1u) << screen.raw;
    EXPECT_NE(std::find(screen.lines.begin(), screen.lines.end(),
                        R"(✗ Claude API error 529: {"type":"error","error":{"type":"overloaded_error","message":"Überlastet"}})"),
              screen.lines.end())
        << screen.raw;
    EXPECT_EQ(screen.count("Session failed"), 0u);
}

TEST_F(AskCommand, TheRoundExtensionQuestionAnswersInGerman) {
    test::ScopedEnv terminalType("TERM", "xterm-256color");
    server.whenSystemSays(std::string(engine::kTeacherSystemPrompt), teacherSays(90));
    const std::string prompt = "0 = Beenden & auswerten, 1–20 = Weitere Runden hinzufügen: ";
    const std::string again = "Bitte eine Zahl von 0 bis 20 eingeben.";
    const Screen screen = askOnTerminal({"Ein Problem", "--rounds", "1"}, {{prompt, "zwei\n"}, {again, "0\n"}});
    EXPECT_EQ(screen.status, 0) << screen.raw;
    EXPECT_NE(screen.raw.find("⚠ Diskussion läuft noch — Zyklus 1 · Runde 1"), std::string::npos) << screen.raw;
    EXPECT_EQ(screen.count(prompt), 2u) << screen.raw;
    EXPECT_EQ(screen.count(again), 1u) << screen.raw;
    EXPECT_EQ(screen.count("Runde 2"), 0u) << "0 ended the inner loop";
}

// --compare asks the single answer once beside the debate; the result names both scores, and the
// usage table ends the run.
TEST_F(AskCommand, TheComparisonAndTheUsageTableEndTheResult) {
    server.whenSystemSays(std::string(engine::kTeacherSystemPrompt), teacherSays(80));
    const auto result = run("ask 'Wie plane ich einen Umzug?' --compare --cycles 1 --rounds 1 --no-extend");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Debatte 80 · Einzelantwort 80"), std::string::npos) << result.out;
    const auto table = result.out.find("── Nutzung ──");
    ASSERT_NE(table, std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Einzelantwort", table), std::string::npos);
    EXPECT_NE(result.out.find("Gesamt", table), std::string::npos);
    const auto json = Json::parse(run("ask 'Wie plane ich einen Umzug?' --compare --cycles 1 --rounds 1 --no-extend --json").out);
    EXPECT_EQ(json["singleAnswer"]["status"], "done");
    EXPECT_EQ(json["singleAnswer"]["score"], 80);
    EXPECT_EQ(json["usage"]["singleAnswer"]["requests"], 2);
    EXPECT_EQ(json["models"]["devil"]["service"], "Claude");
}

// A session killed mid-stream is in the history up to its last completed turn, and `ask --resume`
// takes it to its end; while one run continues it, a second is refused, and once done it is not
// continued again.
TEST_F(AskCommand, AKilledSessionIsKeptAndResumedToItsEnd) {
    const std::string systemA = *engine::builtinProfiles()[0].systemPromptA;
    server.clearReplies();
    // The constructor's second turn streams slowly: the run is killed in it, and the continued
    // run is slow there too, so a second resume meets it running.
    server.addReply(ReplyMatch{std::nullopt, systemA, std::nullopt, std::nullopt, 1},
                    FakeReply::streamOf({"Vorschlag eins.\nAKTUELLER LÖSUNGSSTAND:\n- Cache\nSIGNAL: [ELABORATING]"}));
    FakeReply slow = FakeReply::streamOf({"Vorschlag zwei.", "\nAKTUELLER LÖSUNGSSTAND:\n- Cache\n", "SIGNAL: [SOLUTION_READY]"});
    slow.delay = std::chrono::milliseconds(1500);
    server.addReply(ReplyMatch{std::nullopt, systemA, std::nullopt, std::nullopt, std::nullopt}, slow);
    server.whenSystemSays(std::string(engine::kTeacherSystemPrompt), teacherSays(90));
    server.whenSystemSays(std::string(engine::kExtractionSystemPrompt), FakeReply::streamOf({"[]"}));
    server.setDefaultReply(FakeReply::streamOf({"Einwand. [CHALLENGING]"}));

    const pid_t killed = start({"Wie plane ich einen Umzug?", "--cycles", "1", "--rounds", "2", "--no-extend"});
    const auto constructorTurns = [&] { return constructorRequests().size(); };
    for (int i = 0; i < 600 && constructorTurns() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(constructorTurns(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(killed, SIGKILL);
    waitFor(killed);

    const auto listed = run("history list --json");
    ASSERT_EQ(listed.status, 0) << listed.err;
    const Json entries = Json::parse(listed.out);
    ASSERT_EQ(entries.size(), 1u) << entries;
    EXPECT_EQ(entries[0]["status"], "running");
    EXPECT_EQ(entries[0]["running"], false);
    EXPECT_EQ(entries[0]["resumable"], true);
    const std::string id = entries[0]["id"];
    const auto shown = run("history show " + id + " --json");
    ASSERT_EQ(shown.status, 0) << shown.err;
    const Json kept = Json::parse(shown.out)["session"];
    // Round one's two turns, whole; nothing of the turn that was streaming.
    ASSERT_EQ(kept["messages"].size(), 2u) << kept;
    EXPECT_EQ(kept["messages"][1]["text"], "Einwand. [CHALLENGING]");

    const pid_t resumed = start({"--resume", id, "--no-extend", "--json"});
    for (int i = 0; i < 600 && constructorTurns() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto second = run("ask --resume " + id);
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find("Diese Session wird bereits fortgesetzt."), std::string::npos) << second.err;
    ASSERT_EQ(waitFor(resumed), 0) << test::readFile(home.path() / "bg-stderr.txt");
    const Json done = Json::parse(test::readFile(home.path() / "bg-stdout.txt"));
    EXPECT_EQ(done["id"], id);
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["resumes"], 1);
    ASSERT_EQ(done["messages"].size(), 4u);
    EXPECT_EQ(done["messages"][2]["text"], "Vorschlag zwei.\nAKTUELLER LÖSUNGSSTAND:\n- Cache\nSIGNAL: [SOLUTION_READY]");
    // Three constructor turns in all: the killed one taken again, none before it.
    EXPECT_EQ(constructorTurns(), 3u);

    const auto again = run("ask --resume " + id);
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("Diese Session kann nicht fortgesetzt werden"), std::string::npos) << again.err;
}

TEST_F(AskCommand, TenSessionsStartedAtOnceAreEachKept) {
    server.whenSystemSays(std::string(engine::kTeacherSystemPrompt), teacherSays(95));
    server.setDefaultReply(FakeReply::streamOf({"Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n- Plan\nSIGNAL: [SOLUTION_READY]"}));
    const auto journal = home.path() / "notizen";
    constexpr int kRuns = 10;
    // The same problem at the same moment: same start millisecond, same journal folder name.
    std::vector<pid_t> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.push_back(start({"Gleiches Problem für alle", "--cycles", "1", "--rounds", "1", "--no-extend", "--json",
                              "--journal", journal.string()},
                             "run" + std::to_string(i)));
    std::set<std::string> ids;
    std::set<std::string> knowledgeIds;
    std::set<std::string> folders;
    for (int i = 0; i < kRuns; ++i) {
        const auto tag = home.path() / ("run" + std::to_string(i));
        ASSERT_EQ(waitFor(runs[static_cast<std::size_t>(i)]), 0) << test::readFile(tag.string() + "-stderr.txt");
        const Json done = Json::parse(test::readFile(tag.string() + "-stdout.txt"));
        EXPECT_EQ(done["status"], "done");
        ids.insert(done["id"].get<std::string>());
        knowledgeIds.insert(done["knowledgeBaseId"].get<std::string>());
        folders.insert(done["sessionPath"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRuns));
    EXPECT_EQ(knowledgeIds.size(), static_cast<std::size_t>(kRuns));
    EXPECT_EQ(folders.size(), static_cast<std::size_t>(kRuns));
    for (const auto& folder : folders) EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / journal::finalSolutionNotePath())) << folder;

    const auto listed = run("history list --json");
    ASSERT_EQ(listed.status, 0) << listed.err;
    const Json entries = Json::parse(listed.out);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kRuns)) << entries;
    for (const auto& entry : entries) {
        EXPECT_TRUE(ids.count(entry["id"].get<std::string>())) << entry;
        EXPECT_EQ(entry["status"], "done");
        EXPECT_TRUE(knowledgeIds.count(entry["knowledgeBaseId"].get<std::string>())) << entry;
    }
    const auto stored = run("kb list --json");
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(Json::parse(stored.out).size(), static_cast<std::size_t>(kRuns));
    // Either id names the session in both commands.
    const std::string id = entries[0]["id"];
    const std::string knowledgeId = entries[0]["knowledgeBaseId"];
    const auto inKb = run("kb show " + id + " --json");
    ASSERT_EQ(inKb.status, 0) << inKb.err;
    EXPECT_EQ(Json::parse(inKb.out)["session"]["id"], knowledgeId);
    const auto inHistory = run("history show " + knowledgeId + " --json");
    ASSERT_EQ(inHistory.status, 0) << inHistory.err;
    EXPECT_EQ(Json::parse(inHistory.out)["entry"]["id"], id);
    // No lock file is left behind by a session that ended.
    EXPECT_TRUE(std::filesystem::is_empty(dataDir() / "history"));
}

// A session that failed on one service goes on, once the user has set up another (or the server
// moved), with what the settings say now; the debate's step and claims are the stored ones.
TEST_F(AskCommand, OpenAIsBaseUrlAsServersDocumentItRunsASessionToItsEnd) {
    test::ScopedEnv openAiKey{"OPENAI_API_KEY", "sk-openai-test"};
    ASSERT_EQ(run("config set activeProvider OpenAI").status, 0);
    ASSERT_EQ(run("config set providerConfigs.OpenAI.baseUrl " + server.url() + "/v1").status, 0);
    server.whenSystemSays(std::string(engine::kTeacherSystemPrompt), teacherSays(95));
    server.setDefaultReply(FakeReply::streamOf({"Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n- Plan\nSIGNAL: [SOLUTION_READY]"}));
    const auto result = run("ask 'Wie plane ich einen Umzug?' --cycles 1 --rounds 1 --no-extend --json");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Json::parse(result.out)["status"], "done");
    ASSERT_FALSE(server.requests().empty());
    for (const auto& request : server.requests()) EXPECT_EQ(request.path, "/v1/chat/completions");
}

TEST_F(AskCommand, AResumeGoesOnWithTodaysServiceAndAddress) {
    server.whenSystemSays(std::string(engine::kTeacherSystemPrompt), teacherSays(95));
    server.setDefaultReply(FakeReply::streamOf({"Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n- Plan\nSIGNAL: [SOLUTION_READY]"}));
    const std::string problem = "Wie baue ich ein Gartenhaus?";
    // The run to compare with: the same session, never interrupted.
    const auto whole = run("ask '" + problem + "' --cycles 1 --rounds 1 --no-extend --json");
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto wholeRequests = server.requests();
    std::filesystem::remove_all(dataDir() / "knowledge");
    server.clearRequests();

    // The server "moved": the first request meets a closed port.
    ASSERT_EQ(run("config set providerConfigs.Claude.baseUrl http://127.0.0.1:1").status, 0);
    const auto failed = run("ask '" + problem + "' --cycles 1 --rounds 1 --no-extend --json");
    ASSERT_EQ(failed.status, 2) << failed.err;
    const std::string id = Json::parse(failed.out)["id"];
    ASSERT_EQ(run("config set providerConfigs.Claude.baseUrl " + server.url()).status, 0);
    const auto resumed = run("ask --resume " + id + " --no-extend --json");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(Json::parse(resumed.out)["status"], "done");
    const auto resumedRequests = server.requests();
    ASSERT_EQ(resumedRequests.size(), wholeRequests.size());
    for (std::size_t i = 0; i < wholeRequests.size(); ++i) {
        EXPECT_EQ(resumedRequests[i].path, wholeRequests[i].path) << i;
        EXPECT_EQ(resumedRequests[i].body, wholeRequests[i].body) << i;
    }

    // Another service altogether: a session that failed for want of Claude's key goes on with
    // OpenAI once that is set up.
    test::ScopedEnv noClaudeKey{"ANTHROPIC_API_KEY", std::nullopt};
    const auto noKey = run("ask 'Wie plane ich eine Reise?' --cycles 1 --rounds 1 --no-extend --json");
    ASSERT_EQ(noKey.status, 2) << noKey.err;
    const std::string second = Json::parse(noKey.out)["id"];
    // Still without a key: the usual message before any request, and still resumable.
    server.clearRequests();
    const auto stillNoKey = run("ask --resume " + second + " --no-extend");
    EXPECT_EQ(stillNoKey.status, 2);
    EXPECT_NE((stillNoKey.out + stillNoKey.err).find("Kein API-Key für Claude konfiguriert."), std::string::npos)
        << stillNoKey.out << stillNoKey.err;
    EXPECT_TRUE(server.requests().empty());
    // The course of the debate is the stored one; only the models may change.
    const auto course = run("ask --resume " + second + " --rounds 3");
    EXPECT_EQ(course.status, 2);
    EXPECT_NE(course.err.find("--rounds passt nicht zu --resume"), std::string::npos) << course.err;

    test::ScopedEnv openAiKey{"OPENAI_API_KEY", "sk-openai-test"};
    ASSERT_EQ(run("config set activeProvider OpenAI").status, 0);
    ASSERT_EQ(run("config set providerConfigs.OpenAI.baseUrl " + server.url()).status, 0);
    const auto onOpenAi = run("ask --resume " + second + " --no-extend --model gpt-probe");
    ASSERT_EQ(onOpenAi.status, 0) << onOpenAi.out << onOpenAi.err;
    // Named before the first request: what the run goes on with.
    const auto named = onOpenAi.out.find("Fortsetzung von " + second + " mit ");
    ASSERT_NE(named, std::string::npos) << onOpenAi.out;
    EXPECT_NE(onOpenAi.out.find("OpenAI · gpt-probe", named), std::string::npos) << onOpenAi.out;
    const std::string systemA = *engine::builtinProfiles()[0].systemPromptA;
    ASSERT_FALSE(server.requests().empty());
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.format, test::WireFormat::OpenAI) << request.path;
        if (request.systemPrompt() == systemA) {
            EXPECT_EQ(request.json()["model"], "gpt-probe") << request.body;
        }
    }
    EXPECT_FALSE(constructorRequests().empty());
    const auto shown = run("history show " + second + " --json");
    ASSERT_EQ(shown.status, 0) << shown.err;
    const Json session = Json::parse(shown.out)["session"];
    EXPECT_EQ(session["status"], "done");
    EXPECT_EQ(session["resumes"], 2);
    ASSERT_FALSE(session["messages"].empty());
    for (const auto& message : session["messages"]) {
        EXPECT_EQ(message["service"], "OpenAI") << message;
        EXPECT_EQ(message["model"], "gpt-probe") << message;
    }
}

// With any service active and every model setting at its default, the extraction asks that
// service for a model of its own and none falls back; a fallback that does happen is told.
TEST_F(AskCommand, EveryServiceExtractsClaimsWithAModelOfItsOwn) {
    server.whenSystemSays(std::string(engine::kTeacherSystemPrompt), teacherSays(95));
    server.setDefaultReply(FakeReply::streamOf({"Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n- Plan\nSIGNAL: [SOLUTION_READY]"}));
    test::ScopedEnv openAi{"OPENAI_API_KEY", "sk-openai-test"};
    test::ScopedEnv gemini{"GEMINI_API_KEY", "gemini-test"};
    test::ScopedEnv openRouter{"OPENROUTER_API_KEY", "sk-or-test"};
    for (const char* service : {"OpenAI", "Gemini", "OpenRouter"})
        ASSERT_EQ(run(std::string("config set providerConfigs.") + service + ".baseUrl " + server.url()).status, 0);
    ASSERT_EQ(run("config set ollamaConfig.host 127.0.0.1").status, 0);
    ASSERT_EQ(run("config set ollamaConfig.port " + std::to_string(server.port())).status, 0);
    const std::pair<const char*, const char*> defaults[] = {{"Claude", "claude-haiku-4-5-20251001"},
                                                            {"OpenAI", "gpt-4.1-mini"},
                                                            {"Gemini", "gemini-2.5-flash"},
                                                            {"OpenRouter", "anthropic/claude-haiku-4-5"},
                                                            {"Ollama", "llama3.2"}};
    for (const auto& [service, model] : defaults) {
        SCOPED_TRACE(service);
        ASSERT_EQ(run(std::string("config set activeProvider ") + service).status, 0);
        server.clearRequests();
        const auto result = run("ask 'Wie lagere ich Äpfel?' --cycles 1 --rounds 1 --no-extend --json");
        ASSERT_EQ(result.status, 0) << result.err;
        const Json json = Json::parse(result.out);
        EXPECT_EQ(json["extractionFallbacks"], 0);
        EXPECT_EQ(json["models"]["extraction"]["model"], model);
        std::size_t extractions = 0;
        for (const auto& request : server.requests()) {
            // Gemini names the model in the path, the others in the body.
            const std::string named = request.format == test::WireFormat::Gemini ? request.path : request.json().value("model", "");
            // A bare Claude name (OpenRouter's "anthropic/claude-…" is that service's own).
            const bool claudeName = named.starts_with("claude-") || named.find("/models/claude-") != std::string::npos;
            if (std::string(service) != "Claude") EXPECT_FALSE(claudeName) << request.target << " " << request.body;
            if (request.systemPrompt() != engine::kExtractionSystemPrompt) continue;
            ++extractions;
            EXPECT_NE(named.find(model), std::string::npos) << request.target << " " << request.body;
        }
        EXPECT_GT(extractions, 0u);
    }

    // The extraction answers without a list: the claims come from sentences, and the user is told
    // once, with the reason, and the JSON counts each reply.
    ASSERT_EQ(run("config set activeProvider Claude").status, 0);
    server.clearReplies();
    server.whenSystemSays(std::string(engine::kExtractionSystemPrompt), FakeReply::streamOf({"Keine Liste heute."}));
    server.whenSystemSays(std::string(engine::kTeacherSystemPrompt), teacherSays(95));
    server.setDefaultReply(FakeReply::streamOf({"Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n- Plan\nSIGNAL: [SOLUTION_READY]"}));
    const auto told = run("ask 'Wie lagere ich Birnen?' --cycles 1 --rounds 1 --no-extend");
    ASSERT_EQ(told.status, 0) << told.err;
    const std::string notice = "⚠ Die Antwort der Argument-Extraktion mit claude-haiku-4-5-20251001 bei Claude enthielt keine "
                               "JSON-Liste. Die Claims wurden stattdessen durch Satzteilung gebildet.";
    const std::string all = told.out + told.err;
    EXPECT_NE(all.find(notice), std::string::npos) << all;
    EXPECT_EQ(all.find(notice), all.rfind(notice)) << all;
    const Json counted = Json::parse(run("ask 'Wie lagere ich Birnen?' --cycles 1 --rounds 1 --no-extend --json").out);
    EXPECT_EQ(counted["extractionFallbacks"], 2);
    EXPECT_NE(counted["extractionFallbackReason"].get<std::string>().find("keine JSON-Liste"), std::string::npos);
}

} // namespace
} // namespace korrin
