// The session orchestrator end to end: real HTTP over loopback to the fake model server, the
// knowledge base in real files of a temporary folder, and the journal written to disk.

#include "engine/session_orchestrator.h"

#include "core/engine_loop.h"
#include "engine/claims.h"
#include "engine/session_texts.h"
#include "engine/teacher_answer.h"
#include "journal/journal_notes.h"
#include "journal/journal_write_queue.h"
#include "knowledge/embedding_provider.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace korrin::engine {

using session::AgentKey;
using session::Session;

namespace {

using test::FakeModelServer;
using test::FakeReply;
using test::ReplyMatch;

// The agents are told apart by their profiles' system prompts.
const std::string kSystemA = "Konstrukteur-Profil für Tests";
// Replies are chosen by whether the system prompt contains a text, so neither of these two strings
// may be part of the other, or one agent's rule would answer both.
const std::string kSystemB = "Kritiker-Profil für Tests";

// The expected prompts are written out in full instead of being built with the program's own
// functions, so a change of wording shows up as a failure. This one has the placeholders for no
// solution, no arguments and no feedback yet.
const std::string kFirstConstructorPrompt = "Problem: Wie skaliere ich eine Datenbank für viele Nutzer?\n\nAktueller Lösungsstand: Noch keine Lösung erarbeitet.\n\nBereits diskutierte Argumente (nicht wiederholen):\nNoch keine Argumente diskutiert.\n\nLehrer-Feedback: Erster Zyklus.";
// The critic receives the constructor's whole reply, marker and signal included. The round is
// printed from 1 although it is stored from 0, and the minimum of 3 is the devilMinRounds of the
// test that uses this text.
const std::string kFirstDevilPrompt = "Problem: Wie skaliere ich eine Datenbank für viele Nutzer?\n\nAgent A's Vorschlag:\nEntwurf eins.\nAKTUELLER LÖSUNGSSTAND:\n- Cache vor der Datenbank\n\nSIGNAL: [ELABORATING]\n\nBereits diskutierte Gegenargumente (nicht wiederholen):\nNoch keine Argumente diskutiert.\n\nLehrer-Feedback: Erster Zyklus.\nAktuelle Runde: 1 (Mindest-Runden: 3)";
// Holds what the first cycle left behind: its last marked solution, the one stored claim with
// cycle and agent, and the teacher's feedback with the missing aspects joined by commas.
const std::string kSecondCycleConstructorPrompt = "Problem: Wie skaliere ich eine Datenbank für viele Nutzer?\n\nAktueller Lösungsstand: - Cache vor der Datenbank\n- Lesereplikate\n\nBereits diskutierte Argumente (nicht wiederholen):\n[Zyklus 1, A]: Ein Cache vor der Datenbank senkt die Last deutlich.\n\nLehrer-Feedback: Score: 50/100. Mehr Tiefe. Fehlend: Kosten, Betrieb";
// Only one of the two claims stored by the earlier session appears here. Its score of 90 and the
// mark for validated come from that session's approved evaluation.
const std::string kPriorConstructorPrompt = "Problem: Wie skaliere ich eine Datenbank für viele Nutzer?\n\nRELEVANTES VORWISSEN AUS FRÜHEREN SESSIONS (1 ähnliche Argumente):\n1. [✓ validiert, Score 90] Wie skaliere ich eine Datenbank für viele Nutzer mit Cache?\n\nAktueller Lösungsstand: Noch keine Lösung erarbeitet.\n\nBereits diskutierte Argumente (nicht wiederholen):\nNoch keine Argumente diskutiert.\n\nLehrer-Feedback: Erster Zyklus.";

// The same sentence stands inside the expected prompts above, so they have to be changed together.
const std::string kProblem = "Wie skaliere ich eine Datenbank für viele Nutzer?";

// The breakdown is fixed at five times 10 whatever the score is. A test that gives 84.5 and reads
// back 84.5 therefore shows that the score field counts, not the sum of 50. The default feedback
// and aspects end up in prompts as "Mehr Tiefe. Fehlend: Kosten, Betrieb".
FakeReply teacherSays(double score, bool approved, const std::string& feedback = "Mehr Tiefe.",
                      Json missing = Json::array({"Kosten", "Betrieb"})) {
    Json answer = {{"score", score},
                   {"breakdown", {{"vollstaendigkeit", 10}, {"umsetzbarkeit", 10}, {"robustheit", 10}, {"tiefe", 10}, {"konsistenz", 10}}},
                   {"approved", approved},
                   {"feedback", feedback},
                   {"missing_aspects", missing}};
    return FakeReply::streamOf({toJsonLine(answer)});
}

// With a number in "times" the rule is used up after that many matches and a later rule takes
// over; without it the rule goes on matching. Tests build sequences from this, such as one
// evaluation of 50 followed by 60 for the rest.
ReplyMatch bySystem(std::string system, std::optional<int> times = std::nullopt) {
    ReplyMatch match;
    match.systemContains = std::move(system);
    match.times = times;
    return match;
}

// Both texts must occur in the request. This picks out the extraction of one particular reply,
// since the extraction requests share one system prompt.
ReplyMatch byUserAndSystem(std::string user, std::string system, std::optional<int> times = std::nullopt) {
    ReplyMatch match = bySystem(std::move(system), times);
    match.userContains = std::move(user);
    return match;
}

// Answers as the extraction is expected to, with a JSON array of strings. An empty list is a valid
// answer that stores no claim, which is different from a failed extraction.
FakeReply claimsList(std::vector<std::string> claims) { return FakeReply::streamOf({toJsonLine(Json(claims))}); }

// A feature extractor that fails: the session's embedder then fails as a whole.
class FailingExtractor : public knowledge::FeatureExtractor {
public:
    asio::awaitable<knowledge::Embedding> encode(std::string) override {
        throw Error("Embedding fehlgeschlagen: kein Speicher");
        // Not reached, but the co_return makes this function a coroutine, so the error comes up
        // where the result is awaited and not at the call.
        co_return knowledge::Embedding{};
    }
};

// Hands out the executor before the session starts, so that callbacks of a test can post work to
// the loop the session runs on. The pointer must stay valid until the coroutine has ended.
asio::awaitable<void> runOn(SessionOrchestrator& orchestrator, std::string problem, asio::any_io_executor* executor) {
    *executor = co_await asio::this_coro::executor;
    co_await orchestrator.run(std::move(problem));
}

// Connects a real orchestrator to a fake server, a temporary folder and an in-memory profile
// store. A test adjusts config, adds its reply rules, calls addDefaults, then make and run, and
// inspects the live session, the recorded requests and the files. Rules added first are matched
// first, so a test's own rules must come before addDefaults; config and the shared objects must be
// set before make, which passes them on.
class OrchestratorTest : public ::testing::Test {
protected:
    OrchestratorTest() {
        config.activeProvider = "Claude";
        settings::ProviderConfig claude;
        claude.apiKey = "test-key";
        claude.model = "modell-a";
        claude.baseUrl = server.url();
        settings::ProviderConfigs configs;
        configs.set("Claude", claude);
        // Claude is the only configured service, so a test that switches the active provider has
        // no entry unless it adds one.
        config.providerConfigs = configs;
        config.outputPath = (home.path() / "journal").string();
        // Small limits keep the sessions short: at most three rounds, a done signal that counts
        // from the second round, and one cycle.
        config.innerLoopMaxRounds = 3;
        config.devilMinRounds = 2;
        config.outerLoopMaxCycles = 1;

        AgentProfile a;
        a.name = "A";
        // Each profile has only the prompt of its own side. The critic's limit of 777 differs from
        // the default of 4096, so it can be recognised in a request.
        a.systemPromptA = kSystemA;
        a.temperature = 0.3;
        AgentProfile b;
        b.name = "B";
        b.systemPromptB = kSystemB;
        b.maxTokens = 777;
        // addProfile returns the id it assigned, and the choice has to use that id.
        profiles->setAgentAProfile(profiles->addProfile(a));
        profiles->setAgentBProfile(profiles->addProfile(b));

        // Tried in order: teacher and claim extraction first, then each test's own, then defaults.
        server.setDefaultReply(FakeReply::streamOf({"Unerwartete Anfrage"}));
    }

    // Adds the replies every test shares, after the test's own rules.
    void addDefaults() {
        // With these replies alone a session runs into its limits: the constructor keeps
        // elaborating, the critic keeps challenging, and a score of 50 without approval ends
        // nothing. The result is "max_iterations" with no stored claims.
        server.addReply(bySystem(std::string(kTeacherSystemPrompt)), teacherSays(50, false));
        server.addReply(bySystem(std::string(kExtractionSystemPrompt)), claimsList({}));
        server.addReply(bySystem(kSystemA),
                        FakeReply::streamOf({"Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n", "- Ein Punkt\n", "SIGNAL: [ELABORATING]"}));
        server.addReply(bySystem(kSystemB), FakeReply::streamOf({"Einwand. [CHALLENGING]"}));
    }

    std::shared_ptr<SessionOrchestrator> make(SessionOrchestrator::Options options = {}) {
        if (!options.embedder) {
            // The sentence encoder is not part of these tests: the provider takes its fallback.
            options.embedder = std::make_shared<knowledge::EmbeddingProvider>(
                knowledge::ProgressCallback{}, [](const knowledge::ProgressCallback&) -> asio::awaitable<std::shared_ptr<knowledge::FeatureExtractor>> {
                    throw Error("no encoder in tests");
                    // Not reached, but needed to make the lambda a coroutine, so the error is
                    // thrown while the provider awaits its loader.
                    co_return nullptr;
                });
        }
        // The queue is shared with the fixture so that run can wait for the notes to be written.
        options.journal.queue = journalQueue;
        // An orchestrator runs only once, so a test calls make again for every further session.
        return std::make_shared<SessionOrchestrator>(config, SessionEnvironment{live, profiles, knowledgeBase}, options);
    }

    // Runs the session to its end; a round-extension question is answered with 0 unless the test
    // answers it itself.
    void run(SessionOrchestrator& orchestrator, const std::string& problem = kProblem) {
        // Starts as a function that does nothing, so both ways out below can call it whether or
        // not a listener was added.
        LiveSessionStore::Unsubscribe off = [] {};
        if (autoAnswerExtensions) {
            off = live->subscribe([this](const LiveSessionState& next, const LiveSessionState& previous) {
                // Reacts only when a question opens, not to later changes while it is open. The
                // answer is posted, so it changes the store after this notification has returned.
                if (next.extensionResolver && !previous.extensionResolver)
                    asio::post(executor, [this] { live->grantExtension(0); });
            });
        }
        try {
            runSync([&] { return runOn(orchestrator, problem, &executor); });
        } catch (...) {
            // The listener is removed on failure as well, then the error is passed on for tests
            // that expect one.
            off();
            throw;
        }
        off();
        // The notes go through a queue, so they may still be on their way when the session ends.
        // Checks such as hasNote rely on this wait.
        journalQueue->waitUntilWritten();
    }

    // To be called once a session exists, since the pointer is dereferenced in any case. The
    // reference points into the current live store; a test that replaces the store must copy the
    // session first.
    const Session& session() const {
        EXPECT_TRUE(live->getState().session);
        return *live->getState().session;
    }

    // Keeps the order in which the requests arrived, so an index into the result is the turn
    // number of that role.
    std::vector<test::RecordedRequest> requestsWithSystem(const std::string& system) const {
        std::vector<test::RecordedRequest> found;
        for (const auto& request : server.requests())
            if (request.systemPrompt().find(system) != std::string::npos) found.push_back(request);
        return found;
    }
    // Has one entry per constructor turn, so its size also tells how many rounds were run.
    std::vector<std::string> constructorPrompts() const {
        std::vector<std::string> prompts;
        for (const auto& request : requestsWithSystem(kSystemA)) prompts.push_back(request.userText());
        return prompts;
    }

    // The sessions the knowledge base holds on disk, read by a fresh instance.
    std::vector<knowledge::KnowledgeSession> storedSessions() const {
        // A new instance has only what is on disk, so a session that was merely kept in memory
        // would be missing. It reads the fixture's default folder; tests that use another folder
        // need their own reader.
        knowledge::KnowledgeBase reader(home.path() / "data");
        runSync([&] { return reader.init(); });
        return reader.getStats().sessions;
    }

    // The path is set once the journal has been opened. A session that fails before that has an
    // empty one, and this check reports it.
    std::filesystem::path journalFolder() const {
        const std::string& path = session().sessionPath;
        EXPECT_FALSE(path.empty());
        return path;
    }
    bool hasNote(const std::string& relative) const { return std::filesystem::exists(journalFolder() / relative); }

    // Calls the action once, on the engine thread, at the first change that satisfies the test.
    void onChange(std::function<bool(const LiveSessionState&)> when, std::function<void()> action) {
        // The flag is shared because the listener captures by value and cannot change its own
        // copy.
        auto fired = std::make_shared<bool>(false);
        unsubscribe.push_back(live->subscribe([=](const LiveSessionState& next, const LiveSessionState&) {
            // The flag is set before the action runs. The action may change the store and so call
            // this listener again, and without that order it would fire a second time.
            if (*fired || !when(next)) return;
            *fired = true;
            action();
        }));
    }

    ~OrchestratorTest() override {
        // The listeners refer to the fixture and to local variables of the tests, so they are
        // removed before the members are destroyed.
        for (auto& off : unsubscribe) off();
    }

    // Declared first because the initialiser of the knowledge base below already needs its path.
    test::TempHome home;
    FakeModelServer server;
    settings::AppSettings config;
    std::shared_ptr<LiveSessionStore> live = std::make_shared<LiveSessionStore>();
    // No storage behind it: the profiles of a test live in memory only.
    std::shared_ptr<ProfileStore> profiles = std::make_shared<ProfileStore>(nullptr);
    std::shared_ptr<knowledge::KnowledgeBase> knowledgeBase = std::make_shared<knowledge::KnowledgeBase>(home.path() / "data");
    std::shared_ptr<journal::JournalWriteQueue> journalQueue = std::make_shared<journal::JournalWriteQueue>();
    // Empty until runOn fills it at the start of a run, so callbacks may post to it only while a
    // session is running.
    asio::any_io_executor executor;
    bool autoAnswerExtensions = true;
    std::vector<LiveSessionStore::Unsubscribe> unsubscribe;
};

// A turn's message is added with empty text before its first words arrive. Asking for text that is
// not empty therefore finds the moment when the reply is really streaming.
bool hasMessageText(const LiveSessionState& state, std::string_view agent) {
    if (!state.session) return false;
    for (const auto& message : *state.session->messages)
        if (message->agent == agent && !message->text.empty()) return true;
    return false;
}

TEST_F(OrchestratorTest, WithoutAKeyTheSessionFailsBeforeAnythingHappens) {
    addDefaults();
    struct Case {
        const char* name;
        std::optional<std::string> key;
        // False leaves the service without any entry, and the key of that case is then not used.
        bool entry;
    };
    // A key made of spaces, a tab and a line break counts as missing, just like an empty or absent
    // one.
    const Case cases[] = {{"empty", "", true}, {"blank", " \t\n ", true}, {"absent key", std::nullopt, true}, {"no entry", "x", false}};
    for (const auto& c : cases) {
        config.activeProvider = "OpenAI";
        settings::ProviderConfigs configs;
        if (c.entry) {
            settings::ProviderConfig openai;
            openai.apiKey = c.key;
            openai.baseUrl = server.url();
            configs.set("OpenAI", openai);
        }
        config.providerConfigs = configs;
        auto orchestrator = make();
        run(*orchestrator, "Problem ohne Schlüssel");
        EXPECT_EQ(session().status, "error") << c.name;
        EXPECT_EQ(session().errorMessage, "Kein API-Key für OpenAI konfiguriert. Bitte in den Einstellungen eintragen.") << c.name;
        EXPECT_EQ(session().problem, "Problem ohne Schlüssel");
        // The check comes before the journal is opened, so the session has no folder.
        EXPECT_TRUE(session().sessionPath.empty());
    }
    // Checked after the loop, so it covers the four cases together: no request, no journal folder
    // and no knowledge index.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "journal"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "knowledge" / "index.json"));
}

TEST_F(OrchestratorTest, OllamaRunsWithoutAKey) {
    addDefaults();
    config.activeProvider = "Ollama";
    settings::OllamaConfig ollama;
    ollama.host = "127.0.0.1";
    ollama.port = server.port();
    // The address comes from ollamaConfig here; providerConfigs still holds only the Claude entry.
    config.ollamaConfig = ollama;
    auto orchestrator = make();
    run(*orchestrator);
    EXPECT_EQ(session().status, "done");
    EXPECT_EQ(session().terminationReason, "max_iterations");
    ASSERT_FALSE(constructorPrompts().empty());
    // The path of Ollama's own chat interface shows that the request was not sent in another
    // service's form.
    EXPECT_EQ(requestsWithSystem(kSystemA).front().target, "/api/chat");
}

TEST_F(OrchestratorTest, PromptsAndTheSolutionCarriedThroughACycle) {
    // Two cycles of three rounds give six turns for each agent. The numbers in the checks below
    // follow from this.
    config.outerLoopMaxCycles = 2;
    config.devilMinRounds = 3;
    // The critic is done in every round; from the third round on that ends the loop.
    server.addReply(bySystem(kSystemB), FakeReply::streamOf({"Gut so. [INNER_LOOP_DONE]"}));
    // Used up by the first evaluation, so the second one gets the 60 from the next rule.
    server.addReply(bySystem(std::string(kTeacherSystemPrompt), 1), teacherSays(50, false));
    server.addReply(bySystem(std::string(kTeacherSystemPrompt)), teacherSays(60, false));
    // Only the extraction for the first reply contains "Entwurf eins". The others fall through to
    // the empty list of the defaults, so exactly one claim is stored.
    server.addReply(byUserAndSystem("Entwurf eins", std::string(kExtractionSystemPrompt)),
                    claimsList({"Ein Cache vor der Datenbank senkt die Last deutlich."}));
    // Five replies for six constructor turns. The second has no marker and must not disturb the
    // solution found so far, the third sets the one that goes into cycle two, and the sixth turn
    // falls back to the default reply with "- Ein Punkt".
    const std::vector<std::string> replies = {
        "Entwurf eins.\nAKTUELLER LÖSUNGSSTAND:\n- Cache vor der Datenbank\n\nSIGNAL: [ELABORATING]",
        "Zweiter Gedanke [ELABORATING] ohne Marker.",
        "Verbessert.\nAKTUELLER LÖSUNGSSTAND:\n- Cache vor der Datenbank\n- Lesereplikate\n\nSIGNAL: [READY_FOR_REVIEW]",
        "Zyklus zwei.\nAKTUELLER LÖSUNGSSTAND:\n- Sharding\nSIGNAL: [ELABORATING]",
        "Zyklus zwei, Runde zwei.\nAKTUELLER LÖSUNGSSTAND:\n- Sharding\n- Partitionen\nSIGNAL: [ELABORATING]",
    };
    for (const auto& reply : replies)
        server.addReply(bySystem(kSystemA, 1), FakeReply::streamOf({reply}));
    addDefaults();
    auto orchestrator = make();
    run(*orchestrator);

    const auto prompts = constructorPrompts();
    ASSERT_EQ(prompts.size(), 6u);
    EXPECT_EQ(prompts[0], kFirstConstructorPrompt);
    // Every round of the second cycle shows the solution the first cycle ended with.
    EXPECT_EQ(prompts[3], kSecondCycleConstructorPrompt);
    // Index 3 is the first round of the second cycle and index 5 its last. The solutions written
    // during that cycle do not show up in its own prompts.
    EXPECT_EQ(prompts[5], kSecondCycleConstructorPrompt);
    const auto devilRequests = requestsWithSystem(kSystemB);
    ASSERT_EQ(devilRequests.size(), 6u);
    EXPECT_EQ(devilRequests[0].userText(), kFirstDevilPrompt);

    const Session& s = session();
    EXPECT_EQ(s.status, "done");
    EXPECT_EQ(s.terminationReason, "max_iterations");
    EXPECT_EQ(s.finalScore, 60);
    EXPECT_EQ(s.currentSolution, "- Ein Punkt");
    EXPECT_EQ(s.teacherFeedbacks->size(), 2u);
    EXPECT_EQ(s.argumentCount, 1);
    // 2 cycles × 3 rounds × 2 agents = 12. The last message has cycle 1 and round 2 because both
    // are counted from 0.
    ASSERT_EQ(s.messages->size(), 12u);
    EXPECT_EQ((*s.messages)[11]->cycle, 1);
    EXPECT_EQ((*s.messages)[11]->round, 2);

    // The teacher saw each cycle's distilled solution.
    const auto teacher = requestsWithSystem(std::string(kTeacherSystemPrompt));
    ASSERT_EQ(teacher.size(), 2u);
    // The signal line and the blank line before it are cut off; only the text under the marker
    // reaches the teacher.
    EXPECT_EQ(teacher[0].userText(), teacherUserMessage(kProblem, "- Cache vor der Datenbank\n- Lesereplikate"));

    // The cycle and round of a note path are counted from 0 too, so (1, 2) is the third round of
    // the second cycle.
    for (const auto& note : {journal::problemNotePath(), journal::turnNotePath(0, 2, "devil"), journal::turnNotePath(1, 2, "constructor"),
                             journal::distilledSolutionNotePath(1), journal::teacherFeedbackNotePath(1),
                             journal::argumentGraphNotePath(), journal::finalSolutionNotePath()})
        EXPECT_TRUE(hasNote(note)) << note;
    const auto stored = storedSessions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, orchestrator->sessionId());
    EXPECT_EQ(stored[0].terminationReason, "max_iterations");
    EXPECT_EQ(stored[0].finalScore, 60);
    EXPECT_EQ(stored[0].claimCount, 1);
    // The record refers to the profile by its id, not by its name "A".
    EXPECT_EQ(stored[0].profileA, profiles->getState().agentAProfileId);
}

TEST_F(OrchestratorTest, TheCriticsDoneSignalCountsFromTheMinimumRound) {
    struct Case {
        const char* name;
        std::int64_t maxRounds;
        std::int64_t minRounds;
        const char* devilReply;
        // The number of constructor turns that is expected; "asked" says whether the question
        // about more rounds must come up.
        std::size_t rounds;
        bool asked;
    };
    // With a limit of 8 and a minimum of 2, a done signal in round 1 is passed over and the one in
    // round 2 ends the loop. The signal is found anywhere in the reply, even without spaces around
    // it. Only a critic who has not signalled by the last round leads to the question.
    const Case cases[] = {
        // Done in round 1 does not end the loop, in round 2 it does.
        {"done from round 2", 8, 2, "Passt. [INNER_LOOP_DONE]", 2, false},
        {"inside a sentence", 8, 2, "Ich halte das für[INNER_LOOP_DONE]erledigt.", 2, false},
        {"minimum 1", 8, 1, "Fertig [INNER_LOOP_DONE]", 1, false},
        // Done in the last round but before the minimum: no question, the loop just ends.
        {"too early in the last round", 2, 3, "Fertig [INNER_LOOP_DONE]", 2, false},
        {"never done", 2, 2, "Noch offen. [CHALLENGING]", 2, true},
    };
    // This test answers the question itself in order to record it; with the fixture's listener as
    // well it would be answered twice.
    autoAnswerExtensions = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rules pile up and the first match wins, so the critic's reply of the previous case would
        // otherwise be used again.
        server.clearReplies();
        server.clearRequests();
        server.addReply(bySystem(kSystemB), FakeReply::streamOf({c.devilReply}));
        addDefaults();
        config.innerLoopMaxRounds = c.maxRounds;
        config.devilMinRounds = c.minRounds;
        bool asked = false;
        auto off = live->subscribe([&](const LiveSessionState& next, const LiveSessionState& previous) {
            if (next.extensionResolver && !previous.extensionResolver) {
                asked = true;
                asio::post(executor, [this] { live->grantExtension(0); });
            }
        });
        auto orchestrator = make();
        run(*orchestrator);
        // The listener holds a reference to "asked", which ends with this pass of the loop, while
        // the live store stays.
        off();
        EXPECT_EQ(constructorPrompts().size(), c.rounds);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(session().status, "done");
        EXPECT_EQ(session().teacherFeedbacks->size(), 1u);
    }
}

TEST_F(OrchestratorTest, TheRoundExtensionAddsRoundsToOneCycleOnly) {
    config.innerLoopMaxRounds = 8;
    config.outerLoopMaxCycles = 2;
    addDefaults();
    autoAnswerExtensions = false;
    std::vector<std::pair<int, int>> asked;
    // One answer for each expected question: four more rounds for the first cycle, none after
    // these, and none in the second cycle.
    std::vector<int> answers = {4, 0, 0};
    auto off = live->subscribe([&](const LiveSessionState& next, const LiveSessionState& previous) {
        if (!next.extensionResolver || previous.extensionResolver) return;
        // Noted as counted in the session, from 0, so round 8 appears as 7.
        asked.emplace_back(next.session->currentCycle, next.session->currentRound);
        // A fourth question would make at() throw instead of reading past the end of the answers.
        const int answer = answers.at(asked.size() - 1);
        asio::post(executor, [this, answer] { live->grantExtension(answer); });
    });
    auto orchestrator = make();
    run(*orchestrator);
    off();
    // Asked after round 8, then after the added rounds 9 to 12; the next cycle has 8 rounds again.
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{0, 7}, {0, 11}, {1, 7}}));
    const Session& s = session();
    // 12 rounds in the first cycle and 8 in the second, two messages each, give 40. Index 23 is
    // the critic's message of round 12 and index 24 opens the next cycle.
    ASSERT_EQ(s.messages->size(), 2u * (12 + 8));
    EXPECT_EQ((*s.messages)[23]->round, 11);
    EXPECT_EQ((*s.messages)[23]->cycle, 0);
    EXPECT_EQ((*s.messages)[24]->cycle, 1);
    EXPECT_EQ(s.messages->back()->round, 7);
    EXPECT_EQ(s.teacherFeedbacks->size(), 2u);
    EXPECT_FALSE(live->getState().extensionResolver);
}

TEST_F(OrchestratorTest, ApprovalAndThresholdEndTheSession) {
    struct Case {
        const char* name;
        double score;
        bool approved;
        const char* reason;
    };
    // Approval ends the session at any score, and 85 itself already reaches the threshold. 84.5 is
    // neither rounded up nor enough.
    const Case cases[] = {
        {"approved at 40", 40, true, "teacher_approved"},
        {"85 reaches the threshold", 85, false, "score_threshold"},
        {"84.5 does not", 84.5, false, "max_iterations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case keeps the stored count at one and stops claims of an earlier case
        // from entering the prompts.
        knowledgeBase = std::make_shared<knowledge::KnowledgeBase>(home.path() / "data" / c.name);
        server.clearReplies();
        server.clearRequests();
        // Two cycles are needed to tell an early end from one at the limit.
        config.outerLoopMaxCycles = 2;
        server.addReply(bySystem(std::string(kTeacherSystemPrompt)), teacherSays(c.score, c.approved));
        addDefaults();
        auto orchestrator = make();
        run(*orchestrator);
        EXPECT_EQ(session().status, "done");
        EXPECT_EQ(session().finalScore, c.score);
        EXPECT_EQ(session().terminationReason, c.reason);
        // An ending evaluation ends at once; otherwise the second cycle runs.
        const std::size_t evaluations = std::string(c.reason) == "max_iterations" ? 2 : 1;
        EXPECT_EQ(session().teacherFeedbacks->size(), evaluations);
        // storedSessions reads the default folder, so the folder of this case gets its own reader.
        knowledge::KnowledgeBase reader(home.path() / "data" / c.name);
        runSync([&] { return reader.init(); });
        ASSERT_EQ(reader.getStats().sessions.size(), 1u);
        EXPECT_EQ(reader.getStats().sessions[0].terminationReason, c.reason);
        EXPECT_EQ(reader.getStats().sessions[0].finalScore, c.score);
    }
}

TEST_F(OrchestratorTest, FiveCyclesEndWithMaxIterations) {
    config.outerLoopMaxCycles = 5;
    config.innerLoopMaxRounds = 2;
    // The critic signals done in round 1, so each cycle has one round and there is one constructor
    // prompt per cycle.
    config.devilMinRounds = 1;
    server.addReply(bySystem(kSystemB), FakeReply::streamOf({"[INNER_LOOP_DONE]"}));
    // Four rules that match once each give rising scores; the fifth evaluation then reaches the
    // rule with 55. The scores differ so that the feedback in a prompt shows which evaluation it
    // came from.
    for (int score : {10, 20, 30, 40})
        server.addReply(bySystem(std::string(kTeacherSystemPrompt), 1), teacherSays(score, false));
    // No missing aspects in the last evaluation. None of the earlier ones reaches a score that
    // would end the session.
    server.addReply(bySystem(std::string(kTeacherSystemPrompt)),
                    teacherSays(55, false, "Letzte Runde.", Json::array()));
    addDefaults();
    auto orchestrator = make();
    run(*orchestrator);
    const Session& s = session();
    EXPECT_EQ(s.status, "done");
    EXPECT_EQ(s.terminationReason, "max_iterations");
    EXPECT_EQ(s.finalScore, 55);
    ASSERT_EQ(s.teacherFeedbacks->size(), 5u);
    EXPECT_EQ((*s.teacherFeedbacks)[4]->cycle, 4);
    // The fourth evaluation's feedback reaches the fifth cycle's prompts.
    const auto prompts = constructorPrompts();
    ASSERT_EQ(prompts.size(), 5u);
    // The end of the fifth prompt must name 40, not an older score, as only the latest evaluation
    // is passed on.
    EXPECT_TRUE(prompts[4].ends_with("Lehrer-Feedback: Score: 40/100. Mehr Tiefe. Fehlend: Kosten, Betrieb")) << prompts[4];
    EXPECT_EQ(storedSessions().at(0).terminationReason, "max_iterations");
}

TEST_F(OrchestratorTest, PriorKnowledgeOnlyInTheFirstConstructorPrompt) {
    // Nearly the same wording as the problem, so the search ranks it as similar even with the
    // fallback embedding. The claim about read replicas is stored as well but is not offered.
    const std::string claim = "Wie skaliere ich eine Datenbank für viele Nutzer mit Cache?";
    server.addReply(byUserAndSystem("Startwissen", std::string(kExtractionSystemPrompt), 1),
                    claimsList({claim, "Lesereplikate verteilen Lesezugriffe auf mehrere Knoten."}));
    server.addReply(bySystem(kSystemA, 1), FakeReply::streamOf({"Startwissen."}));
    // Approval with 90 is what later shows as validated in the prompt of the second session.
    server.addReply(bySystem(std::string(kTeacherSystemPrompt), 1), teacherSays(90, true));
    addDefaults();
    auto first = make();
    run(*first);
    ASSERT_EQ(session().terminationReason, "teacher_approved");
    ASSERT_EQ(session().argumentCount, 2);
    // Drops the requests of the first session, so that index 0 below is the second session's first
    // prompt.
    server.clearRequests();

    // A new session on the same problem, with the knowledge base the application keeps.
    test::LogCapture log;
    auto second = make();
    run(*second);
    const auto prompts = constructorPrompts();
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_EQ(prompts[0], kPriorConstructorPrompt);
    // From the second round on the prior knowledge is left out and the prompt is the same as in a
    // session without any.
    EXPECT_EQ(prompts[1], kFirstConstructorPrompt);
    EXPECT_TRUE(log.contains("[Orchestrator] 1 relevante Claims aus Wissensbasis geladen", log::Level::Log));
    EXPECT_EQ(storedSessions().size(), 2u);
}

TEST_F(OrchestratorTest, AbortWhileTheCriticStreamsRunsTheEndSteps) {
    FakeReply slow = FakeReply::streamOf({"Erster Einwand. ", "Zweiter Einwand."});
    // The pause between the two parts leaves time to abort when the first has arrived and the
    // second has not.
    slow.delay = std::chrono::milliseconds(300);
    server.addReply(bySystem(kSystemB), slow);
    // Matches on the first part alone, because the extraction is given the text that was cut off.
    server.addReply(byUserAndSystem("Erster Einwand", std::string(kExtractionSystemPrompt)),
                    claimsList({"Der Cache veraltet bei vielen Schreibzugriffen."}));
    addDefaults();
    auto orchestrator = make();
    // Fires on the critic's first words, so the constructor's turn is already complete by then.
    onChange([](const LiveSessionState& s) { return hasMessageText(s, AgentKey::devil); }, [&] { orchestrator->abort(); });
    run(*orchestrator);

    const Session& s = session();
    EXPECT_EQ(s.status, "done");
    EXPECT_EQ(s.finalScore, 0);
    EXPECT_EQ(s.terminationReason, "aborted");
    ASSERT_EQ(s.messages->size(), 2u);
    // The second part never arrives, but what was received stays in the session.
    EXPECT_EQ((*s.messages)[1]->text, "Erster Einwand. ");
    EXPECT_EQ(s.argumentCount, 1); // the partial critic text's claim was stored
    EXPECT_TRUE(requestsWithSystem(std::string(kTeacherSystemPrompt)).empty());
    EXPECT_TRUE(hasNote(journal::turnNotePath(0, 0, "devil")));
    EXPECT_TRUE(hasNote(journal::argumentGraphNotePath()));
    EXPECT_TRUE(hasNote(journal::finalSolutionNotePath()));
    const auto stored = storedSessions();
    ASSERT_EQ(stored.size(), 1u);
    // The two records differ on purpose here: the live session says "aborted", while the knowledge
    // base gets "max_iterations" and a score of 0.
    EXPECT_EQ(stored[0].terminationReason, "max_iterations");
    EXPECT_EQ(stored[0].finalScore, 0);
    EXPECT_EQ(stored[0].claimCount, 1);
}

TEST_F(OrchestratorTest, AbortWhileTheConstructorStreamsSavesNothing) {
    FakeReply slow = FakeReply::streamOf({"Teil eins. ", "Teil zwei."});
    slow.delay = std::chrono::milliseconds(300);
    server.addReply(bySystem(kSystemA), slow);
    addDefaults();
    auto orchestrator = make();
    // The same abort one turn earlier than in the case above, with quite a different end: here the
    // critic's turn is still entered and fails.
    onChange([](const LiveSessionState& s) { return hasMessageText(s, AgentKey::constructor); }, [&] { orchestrator->abort(); });
    run(*orchestrator);

    const Session& s = session();
    EXPECT_EQ(s.status, "done");
    EXPECT_EQ(s.terminationReason, "aborted");
    EXPECT_EQ(s.finalScore, 0);
    // The critic's message is added before its request is made, so it exists with empty text.
    ASSERT_EQ(s.messages->size(), 2u);
    EXPECT_EQ((*s.messages)[0]->text, "Teil eins. ");
    EXPECT_EQ((*s.messages)[1]->agent, "devil");
    EXPECT_EQ((*s.messages)[1]->text, "");
    EXPECT_TRUE(requestsWithSystem(kSystemB).empty()) << "the critic's request fails before it is sent";
    EXPECT_EQ(s.argumentCount, 0);
    EXPECT_TRUE(hasNote(journal::turnNotePath(0, 0, "constructor")));
    // The turn's note exists, but the steps that close a session do not run: no graph, no final
    // solution and no entry in the knowledge base.
    EXPECT_FALSE(hasNote(journal::argumentGraphNotePath()));
    EXPECT_FALSE(hasNote(journal::finalSolutionNotePath()));
    EXPECT_TRUE(storedSessions().empty());
}

TEST_F(OrchestratorTest, AbortBeforeTheFirstCycleStillSavesAnEmptyRecord) {
    addDefaults();
    auto orchestrator = make();
    // The first change that shows a session comes before any request, so the abort is already in
    // place when the first cycle would begin.
    onChange([](const LiveSessionState& s) { return s.session != nullptr; }, [&] { orchestrator->abort(); });
    run(*orchestrator);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(session().terminationReason, "aborted");
    EXPECT_EQ(session().status, "done");
    EXPECT_TRUE(session().messages->empty());
    EXPECT_TRUE(hasNote(journal::argumentGraphNotePath()));
    const auto stored = storedSessions();
    ASSERT_EQ(stored.size(), 1u);
    // A session without a single turn is still stored, with no claims and a score of 0.
    EXPECT_EQ(stored[0].claimCount, 0);
    EXPECT_EQ(stored[0].finalScore, 0);
    EXPECT_EQ(stored[0].terminationReason, "max_iterations");
}

TEST_F(OrchestratorTest, AbortDuringTheTeacherRequestLetsTheEvaluationFinish) {
    FakeReply teacher = teacherSays(92, true);
    // The server holds its answer back for 400 ms. The abort comes 150 ms after the solution is
    // set, so it falls into the waiting time.
    teacher.headersDelay = std::chrono::milliseconds(400);
    server.addReply(bySystem(std::string(kTeacherSystemPrompt)), teacher);
    addDefaults();
    auto orchestrator = make();
    onChange([](const LiveSessionState& s) { return s.session && !s.session->currentSolution.empty(); }, [&] {
        // The teacher's request is under way once the solution is set; abort in the middle of it.
        // The timer lives in its own handler, so it goes with the test's io_context.
        auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::milliseconds(150));
        timer->async_wait([timer, &orchestrator](std::error_code) { orchestrator->abort(); });
    });
    run(*orchestrator);
    const Session& s = session();
    ASSERT_EQ(s.teacherFeedbacks->size(), 1u);
    EXPECT_EQ((*s.teacherFeedbacks)[0]->score, 92);
    EXPECT_TRUE(hasNote(journal::teacherFeedbackNotePath(0)));
    // The live session ends as aborted with a score of 0, although the evaluation is kept in its
    // list. The knowledge base gets the evaluation's own result, approval and 92.
    EXPECT_EQ(s.terminationReason, "aborted");
    EXPECT_EQ(s.finalScore, 0);
    const auto stored = storedSessions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].terminationReason, "teacher_approved");
    EXPECT_EQ(stored[0].finalScore, 92);
}

TEST_F(OrchestratorTest, AProviderErrorInTheThirdCycleEndsInErrorAndKeepsEarlierEvaluations) {
    struct Case {
        const char* name;
        bool teacherFails;
    };
    // The same cycle fails at two places: in its evaluation, and in its first constructor turn.
    // Both must leave the two earlier evaluations in the session.
    for (const auto& c : {Case{"teacher", true}, Case{"constructor", false}}) {
        SCOPED_TRACE(c.name);
        server.clearReplies();
        knowledgeBase = std::make_shared<knowledge::KnowledgeBase>(home.path() / "data" / c.name);
        config.outerLoopMaxCycles = 5;
        config.innerLoopMaxRounds = 1;
        const std::string body = R"({"type":"error","error":{"message":"overloaded"}})";
        if (c.teacherFails) {
            // Good for two evaluations; the third one reaches the error.
            server.addReply(bySystem(std::string(kTeacherSystemPrompt), 2), teacherSays(50, false));
            server.addReply(bySystem(std::string(kTeacherSystemPrompt)), FakeReply::error(529, body));
        } else {
            // The third cycle's constructor prompt carries the second evaluation's feedback.
            server.addReply(byUserAndSystem("Score: 20/100", kSystemA), FakeReply::error(529, body));
            // The scores differ because the error rule above looks for "Score: 20/100", which only
            // a prompt after the second evaluation contains.
            server.addReply(bySystem(std::string(kTeacherSystemPrompt), 1), teacherSays(10, false));
            server.addReply(bySystem(std::string(kTeacherSystemPrompt), 1), teacherSays(20, false));
        }
        addDefaults();
        auto orchestrator = make();
        run(*orchestrator);
        const Session& s = session();
        EXPECT_EQ(s.status, "error");
        // The body of the failed reply is passed on unchanged behind the status.
        EXPECT_EQ(s.errorMessage, "Claude API error 529: " + body);
        EXPECT_EQ(s.teacherFeedbacks->size(), 2u);
        // Counted from 0, so this is the third cycle.
        EXPECT_EQ(s.currentCycle, 2);
        EXPECT_EQ(s.argumentCount, 0);
        EXPECT_FALSE(hasNote(journal::argumentGraphNotePath()));
        EXPECT_FALSE(hasNote(journal::finalSolutionNotePath()));
        knowledge::KnowledgeBase reader(home.path() / "data" / c.name);
        runSync([&] { return reader.init(); });
        // An error skips the closing steps, so nothing of this session may reach the knowledge
        // base.
        EXPECT_TRUE(reader.getStats().sessions.empty());
    }
}

TEST_F(OrchestratorTest, AnErrorEventInTheConstructorsStreamEndsInErrorAndKeepsTheTextSoFar) {
    // The service breaks off the reply after some words: the cut reply must not go on into the
    // debate as if it were whole.
    FakeReply cut = FakeReply::streamOf({"Vorschlag, ", "halb fertig"});
    // The event follows both parts, so the text received before it is complete and has to be kept.
    cut.errorEvent = Json{{"type", "overloaded_error"}, {"message", "Overloaded"}};
    server.addReply(bySystem(kSystemA), cut);
    addDefaults();
    auto orchestrator = make();
    run(*orchestrator);

    const Session& s = session();
    EXPECT_EQ(s.status, "error");
    EXPECT_EQ(s.errorMessage, "Claude API error: overloaded_error: Overloaded");
    // Only the constructor's message: the critic's turn is not begun, unlike after an abort at
    // this point.
    ASSERT_EQ(s.messages->size(), 1u);
    EXPECT_EQ((*s.messages)[0]->agent, "constructor");
    EXPECT_EQ((*s.messages)[0]->text, "Vorschlag, halb fertig");
    EXPECT_TRUE(requestsWithSystem(kSystemB).empty());
    EXPECT_TRUE(requestsWithSystem(std::string(kTeacherSystemPrompt)).empty());
    EXPECT_TRUE(storedSessions().empty());
}

TEST_F(OrchestratorTest, AnEmbeddingFailureDuringClaimStorageEndsInError) {
    server.addReply(bySystem(std::string(kExtractionSystemPrompt)),
                    claimsList({"Ein Cache vor der Datenbank senkt die Last deutlich."}));
    addDefaults();
    SessionOrchestrator::Options options;
    options.embedder = std::make_shared<knowledge::EmbeddingProvider>(
        knowledge::ProgressCallback{}, [](const knowledge::ProgressCallback&) -> asio::awaitable<std::shared_ptr<knowledge::FeatureExtractor>> {
            // Here the loader succeeds and the encoder fails later, on use. The provider made by
            // make fails while loading instead, and that leads to the fallback, not to an error.
            co_return std::make_shared<FailingExtractor>();
        });
    auto orchestrator = make(options);
    run(*orchestrator);
    // The prior-knowledge search failed quietly; the claim could not be stored.
    EXPECT_EQ(session().status, "error");
    EXPECT_EQ(session().errorMessage, "Embedding fehlgeschlagen: kein Speicher");
    // The one constructor prompt shows that the failed search at the start did not stop the
    // session.
    EXPECT_EQ(constructorPrompts().size(), 1u);
    EXPECT_TRUE(requestsWithSystem(kSystemB).empty());
    EXPECT_TRUE(storedSessions().empty());
}

TEST_F(OrchestratorTest, RepliesWithoutMarkersProseTeachersAndFailingExtraction) {
    config.innerLoopMaxRounds = 2;
    config.outerLoopMaxCycles = 2;
    // Prose instead of JSON counts as an evaluation with a score of 0 and a fixed feedback text.
    // The session goes on.
    server.addReply(bySystem(std::string(kTeacherSystemPrompt)),
                    FakeReply::streamOf({"Die Lösung ist solide, aber ich gebe keine Zahlen."}));
    // A failed extraction does not end the session either; sentences of the reply are taken as
    // claims instead.
    server.addReply(bySystem(std::string(kExtractionSystemPrompt)), FakeReply::error(500, "kaputt"));
    // The signals stand at both ends of the text and there is no marker for the solution, so the
    // whole reply has to serve as one.
    server.addReply(bySystem(kSystemA),
                    FakeReply::streamOf({"  [ELABORATING] Ein Cache vor der Datenbank hilft bei vielen Lesezugriffen sehr. ",
                                         "Sharding verteilt die Schreiblast auf mehrere Server [READY_FOR_REVIEW]\n"}));
    server.addReply(bySystem(kSystemB), FakeReply::streamOf({"Zu vage formuliert, bitte konkreter werden. [CHALLENGING]"}));
    addDefaults();
    auto orchestrator = make();
    run(*orchestrator);
    const Session& s = session();
    EXPECT_EQ(s.status, "done");
    EXPECT_EQ(s.terminationReason, "max_iterations");
    EXPECT_EQ(s.finalScore, 0);
    // Both signals and the spaces around them are gone, and the two streamed parts are joined into
    // one text.
    EXPECT_EQ(s.currentSolution,
              "Ein Cache vor der Datenbank hilft bei vielen Lesezugriffen sehr. Sharding verteilt die Schreiblast auf mehrere Server");
    ASSERT_EQ(s.teacherFeedbacks->size(), 2u);
    EXPECT_EQ((*s.teacherFeedbacks)[0]->feedbackText, Json("JSON-Parsing fehlgeschlagen."));
    // The sentences stood in for the failed extraction; repeats were recognised as such.
    EXPECT_EQ(s.argumentCount, 3);
    // With two rounds per cycle, index 2 is the first prompt of the second cycle. The result of
    // the unreadable evaluation is passed on like any other feedback.
    EXPECT_TRUE(constructorPrompts()[2].ends_with("Lehrer-Feedback: Score: 0/100. JSON-Parsing fehlgeschlagen. Fehlend: Parsing-Fehler"));
}

TEST_F(OrchestratorTest, LongRepliesAndProblemsOfEveryLength) {
    server.addReply(bySystem(kSystemA), [] {
        // 999 letters and a full stop are 1000 characters; repeated 100 times they give the 100000
        // checked below.
        FakeReply reply = FakeReply::streamOf({std::string(999, 'x') + "."});
        reply.repeat = 100;
        return reply;
    }());
    addDefaults();
    // The shortest problem that still has text, and one far longer than the part of a reply that
    // the extraction reads.
    for (const std::string& problem : {std::string("?"), std::string(50000, 'p')}) {
        server.clearRequests();
        auto orchestrator = make();
        run(*orchestrator, problem);
        const Session& s = session();
        EXPECT_EQ(s.status, "done");
        EXPECT_EQ(s.problem, problem);
        ASSERT_FALSE(s.messages->empty());
        EXPECT_EQ((*s.messages)[0]->text.size(), 100000u);
        const auto prompts = constructorPrompts();
        ASSERT_FALSE(prompts.empty());
        // The problem goes into the prompt uncut, whatever its length.
        EXPECT_TRUE(prompts[0].starts_with("Problem: " + problem + "\n\n"));
        // The extraction sees only the first 3000 characters of the reply.
        const auto extraction = requestsWithSystem(std::string(kExtractionSystemPrompt));
        ASSERT_FALSE(extraction.empty());
        EXPECT_EQ(extraction[0].userText(), extractionUserMessage((*s.messages)[0]->text));
        // 3000 characters of the reply plus the short text around them stay below 3100. Without
        // the cut it would be more than 100000.
        EXPECT_LT(extraction[0].userText().size(), 3100u);
    }
}

TEST_F(OrchestratorTest, ARunFinishingAfterAResetLeavesTheNewSessionAlone) {
    std::int64_t clock = 1000;
    // Every reading of this clock is later than the one before, so the two sessions cannot start
    // at the same time. The store has to be replaced before make, which passes it to the
    // orchestrator.
    live = std::make_shared<LiveSessionStore>([&] { return clock++; });
    FakeReply slow = FakeReply::streamOf({"Einwand eins. ", "Einwand zwei."});
    slow.delay = std::chrono::milliseconds(200);
    server.addReply(bySystem(kSystemB), slow);
    addDefaults();
    auto orchestrator = make();
    // What the window's reset and a new start do while the old run is still streaming.
    onChange([](const LiveSessionState& s) { return hasMessageText(s, AgentKey::devil); }, [&] {
        // The old run is aborted first and then loses its session in the live store, while its
        // reply is still being streamed.
        orchestrator->abort();
        live->resetSession();
        live->startSession("Neues Problem");
    });
    run(*orchestrator);
    // This is the new session now. Had the old run written to it, one of the values below would no
    // longer be as it was at the start.
    const Session& s = session();
    EXPECT_EQ(s.problem, "Neues Problem");
    EXPECT_EQ(s.status, "running");
    EXPECT_TRUE(s.messages->empty());
    EXPECT_EQ(s.argumentCount, 0);
    EXPECT_EQ(s.terminationReason, "");
    EXPECT_TRUE(s.currentSolution.empty());
    EXPECT_EQ(s.currentCycle, 0);
    // The old run still finished its own work.
    EXPECT_EQ(storedSessions().size(), 1u);
    EXPECT_FALSE(orchestrator->running());
}

TEST_F(OrchestratorTest, CycleLimitsBelowOneRunOneCycle) {
    addDefaults();
    for (std::int64_t limit : {0, -3}) {
        config.outerLoopMaxCycles = limit;
        // One capture for each limit, so the warning found belongs to this run.
        test::LogCapture log;
        auto orchestrator = make();
        run(*orchestrator);
        EXPECT_EQ(session().status, "done") << limit;
        EXPECT_EQ(session().terminationReason, "max_iterations");
        // One evaluation proves one complete cycle, even for a limit of 0 or below.
        EXPECT_EQ(session().teacherFeedbacks->size(), 1u);
        EXPECT_TRUE(log.contains("[Orchestrator] outerLoopMaxCycles is " + std::to_string(limit) + "; running 1 cycle instead",
                                 log::Level::Warning));
    }
}

TEST_F(OrchestratorTest, AnAbortAnswersAnOpenExtensionQuestion) {
    // After a single round the critic is not done, so the question comes up at once.
    config.innerLoopMaxRounds = 1;
    addDefaults();
    // Nobody else answers the question, so without the abort the run would go on waiting.
    autoAnswerExtensions = false;
    auto orchestrator = make();
    // The abort is posted because the notification arrives while the question is just being set.
    onChange([](const LiveSessionState& s) { return s.extensionResolver != nullptr; },
             [&] { asio::post(executor, [&] { orchestrator->abort(); }); });
    run(*orchestrator);
    EXPECT_FALSE(live->getState().extensionResolver);
    EXPECT_EQ(session().terminationReason, "aborted");
    EXPECT_EQ(session().status, "done");
    EXPECT_TRUE(requestsWithSystem(std::string(kTeacherSystemPrompt)).empty());
    // The session still goes through its closing steps and is stored.
    EXPECT_EQ(storedSessions().size(), 1u);
}

TEST_F(OrchestratorTest, AnOrchestratorRunsOnce) {
    addDefaults();
    auto orchestrator = make();
    run(*orchestrator);
    // The first run ended normally, so the refusal has nothing to do with a failure or with a run
    // still in progress.
    EXPECT_KORRIN_ERROR(run(*orchestrator), "SessionOrchestrator: an orchestrator runs once");
}

TEST(AgentTurnOptions, ProfileThenProviderThenDefaults) {
    settings::AppSettings config;
    config.activeProvider = "OpenAI";
    // The last choice for the model, used only when the service's entry names none or there is no
    // entry.
    config.agentModel = "ersatz-modell";
    AgentProfile full;
    full.maxTokens = 100;
    // 0 is a real setting. Treated as absent, it would be replaced by the provider's 0.2.
    full.temperature = 0;
    full.systemPromptA = "A";
    full.systemPromptB = "B";
    // A profile that exists but sets nothing must give the same values as no profile at all.
    AgentProfile bare;
    settings::ProviderConfig configured;
    configured.model = "gpt-x";
    configured.maxTokens = 2000;
    configured.temperature = 0.2;
    // An entry without values is a different case from no entry; both must lead to the defaults.
    settings::ProviderConfig empty;
    struct Case {
        const char* name;
        std::optional<AgentProfile> profile;
        std::optional<settings::ProviderConfig> provider;
        std::string_view agent;
        std::string model;
        std::int64_t maxTokens;
        double temperature;
        std::string system;
    };
    // Each value is looked up by itself: first the profile, then the provider, then 4096 and 0.7.
    // With the bare profile the limit is the provider's 2000, with the full one it is 100. The
    // system prompt comes from the profile alone and is empty without one.
    const Case cases[] = {
        {"profile values win, 0 included", full, configured, AgentKey::constructor, "gpt-x", 100, 0, "A"},
        {"critic prompt", full, configured, AgentKey::devil, "gpt-x", 100, 0, "B"},
        {"provider values", bare, configured, AgentKey::devil, "gpt-x", 2000, 0.2, ""},
        {"no profile", std::nullopt, configured, AgentKey::constructor, "gpt-x", 2000, 0.2, ""},
        {"defaults and agentModel", bare, empty, AgentKey::constructor, "ersatz-modell", 4096, 0.7, ""},
        {"no provider entry", std::nullopt, std::nullopt, AgentKey::devil, "ersatz-modell", 4096, 0.7, ""},
    };
    for (const auto& c : cases) {
        settings::ProviderConfigs configs;
        // Without a provider the list stays empty, so the lookup itself finds nothing.
        if (c.provider) configs.set("OpenAI", *c.provider);
        config.providerConfigs = configs;
        const auto options = agentTurnOptions(config, c.profile, c.agent);
        EXPECT_EQ(options.model, c.model) << c.name;
        EXPECT_EQ(options.maxTokens, c.maxTokens) << c.name;
        EXPECT_EQ(options.temperature, c.temperature) << c.name;
        EXPECT_EQ(options.system, c.system) << c.name;
    }
}

} // namespace


// A run cut off and continued from its checkpoint must send, from the resume point on, exactly the
// requests an uninterrupted run sends, and nothing before it again.
class ResumeTest : public OrchestratorTest {
protected:
    ResumeTest() {
        // Runs after the constructor of the base fixture and replaces its limits: three cycles
        // with exactly two rounds, since the critics here do not signal done.
        config.outerLoopMaxCycles = 3;
        config.innerLoopMaxRounds = 2;
        config.devilMinRounds = 2;
    }

    // The replies of every run here; the teacher's come from the test.
    static void script(FakeModelServer& target) {
        // Takes the server as a parameter so that several servers can be given the same rules. The
        // critic's reply is left to the tests as well, because some of them need it slow or
        // different the first time.
        target.setDefaultReply(FakeReply::streamOf({"Unerwartete Anfrage"}));
        // Two claims for a constructor turn and one for a critic turn. The texts stay the same in
        // each round, so the count of arguments also shows whether repeats are recognised after a
        // resume.
        target.addReply(byUserAndSystem("Vorschlag", std::string(kExtractionSystemPrompt)),
                        claimsList({"Ein Cache senkt die Last.", "Lesereplikate verteilen die Zugriffe."}));
        target.addReply(byUserAndSystem("Einwand", std::string(kExtractionSystemPrompt)),
                        claimsList({"Der Cache veraltet bei vielen Schreibzugriffen."}));
        target.addReply(bySystem(kSystemA),
                        FakeReply::streamOf({"Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n", "- Cache\n", "SIGNAL: [ELABORATING]"}));
    }

    // Points the next orchestrator at another server, knowledge base and live session, so two
    // runs of one test see the same empty world.
    void useFreshWorld(FakeModelServer& target, const std::string& name) {
        // Works on a copy and puts it back; the Claude entry must exist, as the base fixture
        // ensures.
        auto configs = *config.providerConfigs;
        configs.find("Claude")->baseUrl = target.url();
        config.providerConfigs = configs;
        // The former live store may end here, so a session to be compared later has to be copied
        // before this call.
        live = std::make_shared<LiveSessionStore>();
        knowledgeBase = std::make_shared<knowledge::KnowledgeBase>(home.path() / name);
        config.outputPath = (home.path() / (name + "-journal")).string();
    }

    // Whole request bodies are compared, so a different model, limit or system prompt shows up as
    // well as a different user text.
    static std::vector<std::string> bodies(const FakeModelServer& target) {
        std::vector<std::string> found;
        for (const auto& request : target.requests()) found.push_back(request.body);
        return found;
    }

    // The stored form of the last checkpoint, read back as the history does.
    ResumePoint storedPoint() const {
        // Both parts go through JSON text and back. Anything the stored form loses is then missing
        // in the resumed run too.
        EXPECT_TRUE(lastSession);
        return ResumePoint{session::sessionFromJson(parseJson(toJsonText(lastSession->toJson()))),
                           checkpointFromJson(parseJson(toJsonText(checkpointToJson(lastCheckpoint))))};
    }

    SessionOrchestrator::Options recording() {
        SessionOrchestrator::Options options;
        // Each checkpoint replaces the one before, so after a run the members hold the last one.
        // The callback refers to the fixture, which must outlive the orchestrator.
        options.onCheckpoint = [this](std::shared_ptr<const Session> s, const RunCheckpoint& checkpoint) {
            lastSession = std::move(s);
            lastCheckpoint = checkpoint;
            ++checkpoints;
        };
        return options;
    }

    std::shared_ptr<const Session> lastSession;
    RunCheckpoint lastCheckpoint;
    int checkpoints = 0;
};

TEST_F(ResumeTest, ATeacherFailureInTheSecondCycleThenResumedEndsAsAnUninterruptedRun) {
    script(server);
    server.addReply(bySystem(kSystemB), FakeReply::streamOf({"Einwand. [CHALLENGING]"}));
    server.addReply(bySystem(std::string(kTeacherSystemPrompt)), teacherSays(50, false));
    useFreshWorld(server, "plain");
    auto plain = make();
    run(*plain);
    // Copied, because the live store is replaced before the comparison.
    const Session uninterrupted = session();
    const std::vector<std::string> expected = bodies(server);
    ASSERT_EQ(uninterrupted.terminationReason, "max_iterations");

    FakeModelServer failing;
    script(failing);
    failing.addReply(bySystem(kSystemB), FakeReply::streamOf({"Einwand. [CHALLENGING]"}));
    // The first evaluation succeeds, the second fails once, and whatever is asked after that
    // succeeds again. The resumed run therefore gets the answer the plain run got.
    failing.addReply(bySystem(std::string(kTeacherSystemPrompt), 1), teacherSays(50, false));
    failing.addReply(bySystem(std::string(kTeacherSystemPrompt), 1),
                     FakeReply::error(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
    failing.addReply(bySystem(std::string(kTeacherSystemPrompt)), teacherSays(50, false));
    useFreshWorld(failing, "failing");
    auto first = make(recording());
    run(*first);
    ASSERT_EQ(session().status, "error");
    // The checkpoint names the step still to be done, here the evaluation of the second cycle,
    // counted from 0.
    EXPECT_EQ(lastCheckpoint.next, RunCheckpoint::Step::teacherEvaluation);
    EXPECT_EQ(lastCheckpoint.cycle, 1);
    // Includes the failed request as its last one.
    const std::size_t beforeResume = failing.requests().size();
    const std::string failedId = session().id;

    // The continued run starts from the stored forms, in a fresh live store (another process),
    // with the profiles its session started with, whatever is chosen now.
    profiles->setAgentAProfile("analytiker");
    auto options = recording();
    options.resume = storedPoint();
    live = std::make_shared<LiveSessionStore>();
    auto resumed = make(options);
    run(*resumed);

    const std::vector<std::string> sent = bodies(failing);
    // Everything up to the failed request once, then the failed one again and the rest.
    std::vector<std::string> wanted(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(beforeResume));
    // Starts one request earlier to send the failed one again. If 18 requests came before the
    // resume and the plain run had 27, the list holds the first 18 and then those from index 17
    // on, 28 in all.
    wanted.insert(wanted.end(), expected.begin() + static_cast<std::ptrdiff_t>(beforeResume) - 1, expected.end());
    ASSERT_EQ(sent.size(), wanted.size());
    // Compared one by one, so that a failure names the first request that differs.
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], wanted[i]) << "request " << i;

    const Session& done = session();
    // It is the same session continued, not a new one: the id stays and the resume is counted.
    EXPECT_EQ(done.id, failedId);
    EXPECT_EQ(done.status, "done");
    EXPECT_EQ(done.terminationReason, uninterrupted.terminationReason);
    EXPECT_EQ(done.resumes, 1);
    ASSERT_EQ(done.messages->size(), uninterrupted.messages->size());
    for (std::size_t i = 0; i < done.messages->size(); ++i)
        EXPECT_EQ((*done.messages)[i]->text, (*uninterrupted.messages)[i]->text);
    EXPECT_EQ(done.teacherFeedbacks->size(), uninterrupted.teacherFeedbacks->size());
    EXPECT_EQ(done.argumentCount, uninterrupted.argumentCount);
    EXPECT_EQ(done.convergence->size(), uninterrupted.convergence->size());
    EXPECT_EQ(lastCheckpoint.next, RunCheckpoint::Step::finished);
    // One knowledge-base entry for the session, written by the run that finished it.
    const auto stored = [&] {
        // This run used its own folder, so the entry is looked up there.
        knowledge::KnowledgeBase reader(home.path() / "failing");
        runSync([&] { return reader.init(); });
        return reader.getStats().sessions;
    }();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].claimCount, uninterrupted.argumentCount);
}

TEST_F(ResumeTest, AnAbortInTheCriticsTurnThenResumedTakesTheTurnAgain) {
    script(server);
    server.addReply(bySystem(kSystemB), FakeReply::streamOf({"Einwand eins. ", "[CHALLENGING]"}));
    server.addReply(bySystem(std::string(kTeacherSystemPrompt)), teacherSays(50, false));
    // One cycle is enough here, as the cut happens in its first round.
    config.outerLoopMaxCycles = 1;
    useFreshWorld(server, "plain");
    auto plain = make();
    run(*plain);
    const Session uninterrupted = session();
    const std::vector<std::string> expected = bodies(server);

    FakeModelServer slow;
    script(slow);
    FakeReply cut = FakeReply::streamOf({"Einwand eins. ", "[CHALLENGING]"});
    cut.delay = std::chrono::milliseconds(300);
    // Used once and slow, so there is time to abort. The repeated turn gets the same words from
    // the next rule without the pause.
    slow.addReply(bySystem(kSystemB, 1), cut);
    slow.addReply(bySystem(kSystemB), FakeReply::streamOf({"Einwand eins. ", "[CHALLENGING]"}));
    slow.addReply(bySystem(std::string(kTeacherSystemPrompt)), teacherSays(50, false));
    useFreshWorld(slow, "slow");
    auto first = make(recording());
    onChange([](const LiveSessionState& s) { return hasMessageText(s, AgentKey::devil); }, [&] { first->abort(); });
    run(*first);
    ASSERT_EQ(session().terminationReason, "aborted");
    // The cut turn is no completed step: the checkpoint waits before it.
    EXPECT_EQ(lastCheckpoint.next, RunCheckpoint::Step::devilTurn);
    // Only the constructor's message counts as done, although the session also holds the beginning
    // of the critic's text.
    EXPECT_EQ(lastCheckpoint.messageCount, 1u);
    const std::size_t criticRequest = 2; // constructor, its extraction, then the critic
    ASSERT_GE(slow.requests().size(), 3u);
    // Taken from the server instead of assumed, since the aborted run may still send the
    // extraction of the cut text after the critic's request.
    const std::size_t beforeResume = slow.requests().size();

    auto options = recording();
    options.resume = storedPoint();
    live = std::make_shared<LiveSessionStore>();
    auto resumed = make(options);
    run(*resumed);

    const std::vector<std::string> sent = bodies(slow);
    const std::vector<std::string> after(sent.begin() + static_cast<std::ptrdiff_t>(beforeResume), sent.end());
    // The resumed run has to send what the plain run sent from the critic's first request on,
    // which is index 2.
    const std::vector<std::string> wanted(expected.begin() + static_cast<std::ptrdiff_t>(criticRequest), expected.end());
    EXPECT_EQ(after, wanted);
    const Session& done = session();
    EXPECT_EQ(done.status, "done");
    EXPECT_EQ(done.terminationReason, uninterrupted.terminationReason);
    // An equal count means that the cut message was replaced and not kept beside the new one.
    ASSERT_EQ(done.messages->size(), uninterrupted.messages->size());
    EXPECT_EQ((*done.messages)[1]->text, "Einwand eins. [CHALLENGING]");
    // Claims taken from the cut text must not be counted in addition to those of the repeated
    // turn.
    EXPECT_EQ(done.argumentCount, uninterrupted.argumentCount);
}

TEST_F(ResumeTest, AnAbortDuringTheEvaluationIsResumedAtThatEvaluation) {
    config.outerLoopMaxCycles = 2;
    script(server);
    server.addReply(bySystem(kSystemB), FakeReply::streamOf({"Einwand. [CHALLENGING]"}));
    server.addReply(bySystem(std::string(kTeacherSystemPrompt)), teacherSays(50, false));
    useFreshWorld(server, "plain");
    auto plain = make();
    run(*plain);
    const Session uninterrupted = session();

    FakeModelServer second;
    script(second);
    second.addReply(bySystem(kSystemB), FakeReply::streamOf({"Einwand. [CHALLENGING]"}));
    second.addReply(bySystem(std::string(kTeacherSystemPrompt)), teacherSays(50, false));
    useFreshWorld(second, "aborted");
    auto options = recording();
    // Declared before the callback that refers to it and filled afterwards. It is read only during
    // the run, when it is set.
    std::shared_ptr<SessionOrchestrator> first;
    options.onWaiting = [&](RunWait wait, int cycle) {
        // Aborts exactly when the run reports that it waits for the first evaluation, so no delay
        // has to be tuned.
        if (wait == RunWait::teacherEvaluation && cycle == 0) first->abort();
    };
    first = make(options);
    run(*first);
    ASSERT_EQ(session().terminationReason, "aborted");
    // The evaluation the abort let finish is no step: the checkpoint waits at it, in its cycle.
    EXPECT_EQ(lastCheckpoint.next, RunCheckpoint::Step::teacherEvaluation);
    EXPECT_EQ(lastCheckpoint.cycle, 0);

    auto resumeOptions = recording();
    resumeOptions.resume = storedPoint();
    live = std::make_shared<LiveSessionStore>();
    auto resumed = make(resumeOptions);
    run(*resumed);
    const Session& done = session();
    EXPECT_EQ(done.status, "done");
    EXPECT_EQ(done.terminationReason, uninterrupted.terminationReason);
    EXPECT_EQ(done.messages->size(), uninterrupted.messages->size());
    // The evaluation that finished after the abort is taken again on resuming. Two entries with
    // cycles 0 and 1 show that it is not in the list twice.
    ASSERT_EQ(done.teacherFeedbacks->size(), 2u);
    EXPECT_EQ((*done.teacherFeedbacks)[0]->cycle, 0);
    EXPECT_EQ((*done.teacherFeedbacks)[1]->cycle, 1);
}

TEST_F(ResumeTest, AResumeWithoutAKeyFailsBeforeAnyRequest) {
    script(server);
    server.addReply(bySystem(kSystemB), FakeReply::streamOf({"Einwand. [CHALLENGING]"}));
    // The evaluation fails once, which leaves a checkpoint to resume from.
    server.addReply(bySystem(std::string(kTeacherSystemPrompt), 1),
                    FakeReply::error(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
    config.outerLoopMaxCycles = 1;
    auto first = make(recording());
    run(*first);
    ASSERT_EQ(session().status, "error");
    const std::size_t sent = server.requests().size();

    auto configs = *config.providerConfigs;
    // Only the key is removed. The entry with its address stays, so a request could still reach
    // the server if the check did not stop it.
    configs.find("Claude")->apiKey.reset();
    config.providerConfigs = configs;
    auto options = recording();
    options.resume = storedPoint();
    auto resumed = make(options);
    run(*resumed);
    EXPECT_EQ(session().status, "error");
    EXPECT_EQ(session().errorMessage, missingApiKeyMessage("Claude"));
    // The count is the same as before the second run, so the missing key was noticed without
    // sending anything.
    EXPECT_EQ(server.requests().size(), sent);
    // Still resumable once a key is there.
    EXPECT_EQ(lastCheckpoint.next, RunCheckpoint::Step::teacherEvaluation);
}

TEST(RunCheckpoint, JsonRoundTripKeepsVectorsExactlyAndRefusesOtherSchemas) {
    RunCheckpoint checkpoint;
    checkpoint.next = RunCheckpoint::Step::roundEnd;
    checkpoint.cycle = 2;
    checkpoint.round = 1;
    checkpoint.roundLimit = 5;
    // A character outside ASCII checks that the text survives the way through JSON.
    checkpoint.devilReply = "Einwand ✓";
    Claim claim;
    claim.id = "c1";
    claim.text = "Behauptung";
    claim.agent = "devil";
    // Covers an empty vector, a few short ones and a long one, as the stored form must give back
    // any length.
    for (std::size_t n : {0u, 1u, 2u, 3u, 384u}) {
        claim.embedding.clear();
        // Values such as sin(1.7) / 3 have no short decimal form. Since the comparison below is
        // exact, any rounding on the way would be seen.
        for (std::size_t i = 0; i < n; ++i) claim.embedding.push_back(std::sin(double(i) * 1.7) / 3.0 + 1e-300 * double(i));
        checkpoint.claims = {std::make_shared<const Claim>(claim)};
        const RunCheckpoint back = checkpointFromJson(parseJson(toJsonText(checkpointToJson(checkpoint))));
        ASSERT_EQ(back.claims.size(), 1u);
        EXPECT_EQ(back.claims[0]->embedding, claim.embedding) << n;
        EXPECT_EQ(back.next, RunCheckpoint::Step::roundEnd);
        EXPECT_EQ(back.devilReply, "Einwand ✓");
    }
    Json newer = checkpointToJson(checkpoint);
    // A checkpoint with a higher schema number is refused as a whole instead of being read in
    // part.
    newer["schema"] = RunCheckpoint::kSchema + 1;
    EXPECT_THROW(checkpointFromJson(newer), Error);
    Json damaged = checkpointToJson(checkpoint);
    // One unreadable vector makes the whole checkpoint invalid, so a run is not resumed with a
    // claim missing.
    damaged["claims"][0]["embedding"] = "@@@@";
    EXPECT_THROW(checkpointFromJson(damaged), Error);
    EXPECT_THROW(checkpointFromJson(Json::array()), Error);
}

// Each role on its own service and model; the settings without roleModels are the tests above.
class RoleModelsTest : public ResumeTest {
protected:
    // Gives each of the three services a server of its own with the same replies. Which server
    // recorded a request then shows where a role was sent, while the course of the debate stays
    // the same. One round and one cycle keep the number of requests small.
    RoleModelsTest() {
        config.outerLoopMaxCycles = 1;
        config.innerLoopMaxRounds = 1;
        config.devilMinRounds = 1;
        for (FakeModelServer* target : {&server, &openAI, &gemini}) {
            script(*target);
            target->addReply(bySystem(kSystemB), FakeReply::streamOf({"Einwand. [CHALLENGING]"}));
            target->addReply(bySystem(std::string(kTeacherSystemPrompt)), teacherSays(60, false));
        }
        auto configs = *config.providerConfigs;
        settings::ProviderConfig openAIConfig;
        openAIConfig.apiKey = "openai-key";
        openAIConfig.model = "gpt-konfiguriert";
        openAIConfig.baseUrl = openAI.url();
        configs.set("OpenAI", openAIConfig);
        // Has no model, so a role that uses this service names its own.
        settings::ProviderConfig geminiConfig;
        geminiConfig.apiKey = "gemini-key";
        geminiConfig.baseUrl = gemini.url();
        configs.set("Gemini", geminiConfig);
        config.providerConfigs = configs;
    }

    // Compares only the user's text, because the services wrap the same prompt in different
    // request bodies.
    static std::vector<std::string> userTexts(const FakeModelServer& target, const std::string& system) {
        std::vector<std::string> found;
        for (const auto& request : target.requests())
            if (request.systemPrompt().find(system) != std::string::npos) found.push_back(request.userText());
        return found;
    }

    FakeModelServer openAI;
    FakeModelServer gemini;
};

TEST_F(RoleModelsTest, EachRoleGoesToItsServiceWithTheSamePrompts) {
    // Without role settings the whole debate goes to the Claude server. Its prompts are the
    // measure for the mixed run.
    auto plain = make();
    run(*plain);
    const auto plainConstructor = userTexts(server, kSystemA);
    const auto plainDevil = userTexts(server, kSystemB);
    const auto plainTeacher = userTexts(server, std::string(kTeacherSystemPrompt));
    const auto plainExtraction = userTexts(server, std::string(kExtractionSystemPrompt));
    // Two empty lists would be equal too, so the comparison needs at least one request.
    ASSERT_FALSE(plainExtraction.empty());
    server.clearRequests();

    settings::RoleModels roles;
    roles.devil = settings::RoleModel{"OpenAI", "gpt-kritiker", {}};
    // Names only a service, so the model has to come from that service's entry. The constructor is
    // not set at all and stays with the active service.
    roles.teacher = settings::RoleModel{"OpenAI", std::nullopt, {}};
    roles.extraction = settings::RoleModel{"Gemini", "gemini-extraktion", {}};
    config.roleModels = roles;
    // The plain run has stored claims. With the same knowledge base they would appear as prior
    // knowledge and change the prompts.
    knowledgeBase = std::make_shared<knowledge::KnowledgeBase>(home.path() / "mixed");
    auto mixed = make();
    run(*mixed);
    ASSERT_EQ(session().status, "done");

    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.systemPrompt(), kSystemA);
        EXPECT_EQ(request.json()["model"], "modell-a");
    }
    EXPECT_EQ(userTexts(server, kSystemA), plainConstructor);
    EXPECT_EQ(userTexts(openAI, kSystemB), plainDevil);
    EXPECT_EQ(userTexts(openAI, std::string(kTeacherSystemPrompt)), plainTeacher);
    EXPECT_EQ(userTexts(gemini, std::string(kExtractionSystemPrompt)), plainExtraction);
    // The sums make sure that nothing beyond these roles was sent to the two servers.
    EXPECT_EQ(openAI.requests().size(), plainDevil.size() + plainTeacher.size());
    EXPECT_EQ(gemini.requests().size(), plainExtraction.size());
    for (const auto& request : openAI.requests()) {
        const bool devil = request.systemPrompt() == kSystemB;
        EXPECT_EQ(request.json()["model"], devil ? "gpt-kritiker" : "gpt-konfiguriert");
        // The critic's profile limit; the teacher's is the OpenAI service's (none set: 4096).
        EXPECT_EQ(request.json()["max_completion_tokens"], devil ? 777 : 4096);
    }
    // Gemini takes the model from the address of the request, so the path is checked and not the
    // body.
    for (const auto& request : gemini.requests()) EXPECT_NE(request.path.find("gemini-extraktion"), std::string::npos);

    // The record names each role's service and model.
    const auto* devilModel = [&]() -> const session::RoleModel* {
        for (const auto& [role, model] : session().models)
            if (role == "devil") return &model;
        return nullptr;
    }();
    ASSERT_NE(devilModel, nullptr);
    EXPECT_EQ(devilModel->service, "OpenAI");
    EXPECT_EQ(devilModel->model, "gpt-kritiker");
}

TEST_F(RoleModelsTest, AMissingKeyOfTheCriticsServiceStopsBeforeAnyRequest) {
    settings::RoleModels roles;
    // OpenRouter has no entry here, while the constructor's service has its key. The session must
    // still stop before the constructor's turn, not when the critic's comes.
    roles.devil = settings::RoleModel{"OpenRouter", std::nullopt, {}};
    config.roleModels = roles;
    auto orchestrator = make();
    run(*orchestrator);
    EXPECT_EQ(session().status, "error");
    EXPECT_EQ(session().errorMessage, missingApiKeyMessage("OpenRouter"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(openAI.requests().empty());
}

TEST_F(RoleModelsTest, TheSingleAnswerCostsTwoRequestsAndStaysOutOfTheDebate) {
    auto plain = make();
    run(*plain);
    // Counted with the same limits and replies, so the comparison may add only its own requests to
    // this number.
    const std::size_t debateRequests = server.requests().size();
    server.clearRequests();

    const std::string single = "Einzelantwort: nimm eine größere Maschine.";
    FakeModelServer fresh;
    // The empty text for the system prompt matches anything, so this rule is decided by the user's
    // text alone.
    fresh.addReply(byUserAndSystem("Beantworte das folgende Problem", ""), FakeReply::streamOf({single}));
    // Has to come before the general teacher rule, which would otherwise give the single answer
    // the debate's 60.
    fresh.addReply(byUserAndSystem("nimm eine größere Maschine", std::string(kTeacherSystemPrompt)), teacherSays(40, false));
    script(fresh);
    fresh.addReply(bySystem(kSystemB), FakeReply::streamOf({"Einwand. [CHALLENGING]"}));
    fresh.addReply(bySystem(std::string(kTeacherSystemPrompt)), teacherSays(60, false));
    config.compareWithSingleAnswer = true;
    useFreshWorld(fresh, "compared");
    auto compared = make();
    run(*compared);

    const auto requests = fresh.requests();
    // The two extra requests are the single answer and its evaluation. The first is sent before
    // the debate and the second after it.
    ASSERT_EQ(requests.size(), debateRequests + 2);
    EXPECT_EQ(requests.front().userText(), buildSingleAnswerPrompt(kProblem));
    EXPECT_NE(requests.back().userText().find(single), std::string::npos);
    // Leaves out the first and the last request; none of those between may contain the single
    // answer.
    for (std::size_t i = 1; i + 1 < requests.size(); ++i)
        EXPECT_EQ(requests[i].body.find("größere Maschine"), std::string::npos) << "request " << i;
    const Session& s = session();
    EXPECT_EQ(s.status, "done");
    ASSERT_TRUE(s.singleAnswer);
    EXPECT_EQ(s.singleAnswer->status, "done");
    EXPECT_EQ(s.singleAnswer->text, single);
    // The two scores are kept apart: 40 for the single answer and 60 for the debate.
    EXPECT_EQ(s.singleAnswer->score, 40);
    EXPECT_EQ(s.finalScore, 60);
    ASSERT_TRUE(s.usageOf("singleAnswer"));
    EXPECT_EQ(s.usageOf("singleAnswer")->requests, 2);
}

TEST_F(RoleModelsTest, AFailingSingleAnswerLeavesTheDebateDone) {
    // No rule of the script matches the single answer's request (it has no system prompt).
    server.addReply(byUserAndSystem("Beantworte das folgende Problem", ""),
                    FakeReply::error(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
    config.compareWithSingleAnswer = true;
    auto orchestrator = make();
    run(*orchestrator);
    const Session& s = session();
    // The failure is recorded only in the part for the single answer; the session itself is
    // complete.
    EXPECT_EQ(s.status, "done");
    ASSERT_TRUE(s.singleAnswer);
    EXPECT_EQ(s.singleAnswer->status, "error");
    // rfind with position 0 tests the beginning of the text only, as the body of the reply
    // follows.
    EXPECT_EQ(s.singleAnswer->errorMessage->rfind("Einzelantwort fehlgeschlagen: Claude API error 529", 0), 0u);
    EXPECT_FALSE(s.singleAnswer->score);
}

TEST_F(RoleModelsTest, UsagePerRoleSumsWhatTheServicesReportAndEstimatesTheRest) {
    // Anthropic: the input in message_start, the output growing in message_delta (the last wins).
    auto withUsage = [](FakeReply reply, std::int64_t input, std::int64_t output) {
        // The first report already names one output token. The later number replaces it, so the
        // constructor's 45 stays 45 and does not become 46.
        reply.usage = std::vector<Json>{Json{{"input_tokens", input}, {"output_tokens", 1}}, Json{{"output_tokens", output}}};
        return reply;
    };
    // A server without the shared script, because every reply here needs its own token numbers.
    FakeModelServer claude;
    claude.addReply(byUserAndSystem("Vorschlag", std::string(kExtractionSystemPrompt)),
                    withUsage(claimsList({"Ein Cache senkt die Last."}), 50, 20));
    claude.addReply(byUserAndSystem("Einwand", std::string(kExtractionSystemPrompt)),
                    withUsage(claimsList({"Der Cache veraltet."}), 60, 25));
    claude.addReply(bySystem(kSystemA), withUsage(FakeReply::streamOf({"Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n- Cache"}), 120, 45));
    claude.addReply(bySystem(std::string(kTeacherSystemPrompt)), withUsage(teacherSays(60, false), 300, 80));
    // The public OpenAI stream reports nothing unless asked, and the request does not ask.
    FakeReply silent = FakeReply::streamOf({"Einwand. [CHALLENGING]"});
    // An empty list, so the reply reports no usage and the critic's tokens have to be estimated.
    silent.usage = std::vector<Json>{};
    openAI.addReply(bySystem(kSystemB), silent);
    settings::RoleModels roles;
    roles.devil = settings::RoleModel{"OpenAI", "gpt-kritiker", {}};
    config.roleModels = roles;
    // Moves only the Claude entry to the new server; the critic's requests still go to the OpenAI
    // one.
    useFreshWorld(claude, "usage");
    auto orchestrator = make();
    run(*orchestrator);

    const Session& s = session();
    ASSERT_EQ(s.status, "done");
    // ASSERT leaves only this lambda, so a role without usage does not stop the checks of the
    // others.
    const auto expect = [&](const char* role, std::int64_t requests, std::int64_t input, std::int64_t output) {
        const auto* usage = s.usageOf(role);
        ASSERT_TRUE(usage) << role;
        EXPECT_EQ(usage->requests, requests) << role;
        EXPECT_EQ(usage->inputTokens, input) << role;
        EXPECT_EQ(usage->outputTokens, output) << role;
        EXPECT_EQ(usage->estimatedInputTokens, 0) << role;
        EXPECT_EQ(usage->estimatedOutputTokens, 0) << role;
    };
    expect("constructor", 1, 120, 45);
    // The sum of two requests: 50 + 60 tokens in and 20 + 25 out.
    expect("extraction", 2, 110, 45);
    expect("teacher", 1, 300, 80);
    const auto* devil = s.usageOf("devil");
    ASSERT_TRUE(devil);
    EXPECT_EQ(devil->requests, 1);
    // Reported and estimated tokens are kept in separate fields, so nothing estimated may appear
    // here.
    EXPECT_EQ(devil->inputTokens + devil->outputTokens, 0);
    EXPECT_EQ(devil->estimatedOutputTokens, journal::estimateTokens("Einwand. [CHALLENGING]"));
    // The estimate has to cover the user's prompt too, so it is larger than that of the system
    // prompt alone.
    EXPECT_GT(devil->estimatedInputTokens, journal::estimateTokens(kSystemB));
    // Roles in table order, whatever order their first requests came in.
    std::vector<std::string> order;
    for (const auto& [role, usage] : s.usage) order.push_back(role);
    EXPECT_EQ(order, (std::vector<std::string>{"constructor", "devil", "teacher", "extraction"}));
}

TEST_F(RoleModelsTest, ASpentBudgetStopsAtTheNextTurnAsAnAbort) {
    config.innerLoopMaxRounds = 3;
    // So small that the first turn already exceeds it.
    config.sessionTokenBudget = 10;
    auto orchestrator = make();
    run(*orchestrator);
    const Session& s = session();
    EXPECT_EQ(s.status, "done");
    EXPECT_EQ(s.terminationReason, "aborted");
    // The reason is the same as for an abort by the user; this flag is what tells the two apart.
    EXPECT_TRUE(s.budgetReached);
    // The constructor's turn passed the budget; the critic's never started.
    EXPECT_EQ(s.messages->size(), 1u);
    EXPECT_TRUE(requestsWithSystem(kSystemB).empty());
    EXPECT_TRUE(requestsWithSystem(std::string(kTeacherSystemPrompt)).empty());
}

} // namespace korrin::engine
