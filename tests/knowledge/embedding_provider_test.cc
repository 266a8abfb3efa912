/*
 * Tests how EmbeddingProvider loads its sentence encoder on first use and what it does when that
 * fails. Some tests run the real loading path against fixture files in the cache or on a fake hub,
 * while others inject a loader that returns FoldedEncoder, throws or waits. A failed load switches
 * that provider to HashingEmbedder with one warning, and a new provider tries again. Vector length
 * tells the sources apart: 256 components from the fallback, 384 from FoldedEncoder and 20 from
 * the fixture model.
 */
#include "knowledge/embedding_provider.h"

#include "core/engine_loop.h"
#include "core/error.h"
#include "core/json.h"
#include "core/one_shot.h"

#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace korrin::knowledge {
namespace {

using State = EmbeddingProvider::State;

// A stand-in for the sentence encoder of the model: 384 components of length 1, derived from the
// hashing vector so that different texts differ. It lets these tests drive the provider's states;
// the encoder itself is tested with its own model files.
class FoldedEncoder : public FeatureExtractor {
public:
    int calls = 0;
    // Set after a successful load to make later encode calls throw, which separates encoder
    // failures from load failures.
    bool failing = false;
    asio::awaitable<Embedding> encode(std::string text) override {
        ++calls;
        if (failing) throw Error("encoder failed on purpose");
        // The added word keeps the input from being the same text the fallback would hash.
        Embedding hashed = HashingEmbedder::embedText(text + " sentence");
        Embedding vector(384, 0.0);
        double squares = 0;
        for (std::size_t i = 0; i < vector.size(); ++i) {
            // The hashing vector has 256 components, so indexes from 256 on reuse it from the
            // start. The small offset keeps the reused part from being an exact copy: component 0
            // is hashed[0] - 0, while component 256 is hashed[0] - 0.04, because 256 % 7 is 4.
            vector[i] = hashed[i % 256] - 0.01 * static_cast<double>(i % 7);
            squares += vector[i] * vector[i];
        }
        // Dividing by the root of the summed squares brings the length to 1, which
        // ModelReadyWithProgress checks to 1e-12.
        for (double& value : vector) value /= std::sqrt(squares);
        co_return vector;
    }
};

// Hands out one shared encoder and counts how often a load runs. The returned lambda captures
// this, so the CountingLoader must outlive the provider's use of it; the tests declare it before
// the provider.
struct CountingLoader {
    int loads = 0;
    std::shared_ptr<FoldedEncoder> encoder = std::make_shared<FoldedEncoder>();
    FeatureExtractorLoader loader() {
        return [this](const ProgressCallback& report) -> asio::awaitable<std::shared_ptr<FeatureExtractor>> {
            ++loads;
            // Two reports cover both shapes of progress: one with a known total and one without.
            report({"config.json", 612, 612});
            report({"model.safetensors", 1024, std::nullopt});
            co_return encoder;
        };
    }
};

double length(const Embedding& vector) {
    double squares = 0;
    for (double value : vector) squares += value * value;
    return std::sqrt(squares);
}

// The hub's address for the tests that reach none: a loopback port where nothing listens.
const std::string kNoHub = "http://127.0.0.1:1";
// Holds the model files and also expected.json, the texts with their reference vectors.
const std::filesystem::path kFixture = KORRIN_ENCODER_FIXTURE;
const std::string kResolve = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/";
// The fixed start of the fallback warning; the reason for the failed load follows it.
const std::string kWarning = "[Embeddings] Sentence encoder not available, using the fallback provider (HashingEmbedder): ";

// Adds a healthy reply for each model file. A test that wants a broken reply registers it before
// calling this, so that the broken one is served for the shared path.
void serveFixture(test::FakeModelServer& server) {
    for (const auto& name : modelFileNames())
        server.whenPathHas(kResolve + name, test::hubFileReply(test::readFile(kFixture / name),
                                                               name == "model.safetensors" ? test::HubStorage::LargeFile
                                                                                           : test::HubStorage::Git));
}

// copy_file throws when the target already exists, so this needs a cache folder without these
// files. The tests set up a TempHome first.
void copyFixtureToCache() {
    std::filesystem::create_directories(sentenceEncoderDirectory());
    for (const auto& name : modelFileNames()) std::filesystem::copy_file(kFixture / name, sentenceEncoderDirectory() / name);
}

// The vectors of the session's texts match those of the reference implementation.
void expectReferenceVectors(EmbeddingProvider& provider) {
    const Json cases = parseJson(test::readFile(kFixture / "expected.json"));
    std::vector<std::string> texts;
    for (const auto& c : cases) texts.push_back(c["text"].get<std::string>());
    auto vectors = runSync<std::vector<Embedding>>([&] { return provider.embedBatch(texts); });
    // ASSERT leaves only this helper, not the calling test, so the caller's later checks still run
    // after a mismatch. The size check also protects the indexing below.
    ASSERT_EQ(vectors.size(), cases.size());
    for (std::size_t t = 0; t < vectors.size(); ++t) {
        const auto expected = cases[t]["vector"].get<std::vector<double>>();
        ASSERT_EQ(vectors[t].size(), expected.size()) << texts[t];
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(vectors[t][i], expected[i], 1e-5) << texts[t];
        EXPECT_NEAR(length(vectors[t]), 1.0, 1e-6) << texts[t];
    }
}

// With no cached files and a refused connection, the first embed call runs the load, fails and
// settles on the fallback. The later texts reuse that outcome, so three calls give a single
// warning.
TEST(EmbeddingProvider, FallsBackWithoutModelFilesAndNetwork) {
    test::TempHome home;
    test::ScopedEnv hub("KORRIN_MODEL_HUB_URL", kNoHub);
    test::LogCapture logs;
    EmbeddingProvider provider;
    EXPECT_EQ(provider.state(), State::Unloaded);
    EXPECT_FALSE(provider.isReady());

    for (const char* text : {"Die Datenbank muss skalieren", "zweiter Text", ""}) {
        Embedding vector = runSync<Embedding>([&] { return provider.embed(text); });
        EXPECT_EQ(vector, HashingEmbedder::embedText(text));
    }
    EXPECT_EQ(provider.state(), State::FallbackReady);
    EXPECT_TRUE(provider.isReady());
    EXPECT_TRUE(provider.usesFallback());
    const auto warnings = logs.lines(log::Level::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 only matches at the start, so comparing with 0 is a prefix test. What
    // follows the port number is left open.
    EXPECT_EQ(warnings[0].rfind(kWarning + "config.json: Failed to connect to 127.0.0.1 port 1", 0), 0u) << warnings[0];
    EXPECT_TRUE(missingModelFiles(sentenceEncoderDirectory()).size() == modelFileNames().size());

    // The next session's provider tries again, and warns again.
    EmbeddingProvider next;
    // The failed state belongs to one provider, not to the process. The log capture is still the
    // same, so the count goes from 1 to 2.
    runSync<Embedding>([&] { return next.embed("noch einmal"); });
    EXPECT_EQ(logs.lines(log::Level::Warning).size(), 2u);
}

TEST(EmbeddingProvider, UsesTheModelInTheCache) {
    test::TempHome home;
    test::FakeModelServer server; // the hub; it must not be asked
    test::ScopedEnv hub("KORRIN_MODEL_HUB_URL", server.url());
    copyFixtureToCache();
    test::LogCapture logs;
    std::vector<std::string> reports;
    EmbeddingProvider provider([&](const ModelLoadProgress& p) { reports.push_back(p.describe()); });
    expectReferenceVectors(provider);
    EXPECT_EQ(provider.state(), State::ModelReady);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(logs.lines(log::Level::Warning).empty());
    // The size is read from the fixture, so the expected text follows the file when the fixture
    // changes.
    const auto configSize = std::to_string(std::filesystem::file_size(kFixture / "config.json"));
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0], "config.json " + configSize + "/" + configSize + " bytes");
    EXPECT_TRUE(logs.contains("[Embeddings] Loading model: config.json " + configSize + "/" + configSize + " bytes", log::Level::Log));
}

TEST(EmbeddingProvider, FetchesTheModelFromTheHub) {
    test::TempHome home;
    test::FakeModelServer server;
    serveFixture(server);
    test::ScopedEnv hub("KORRIN_MODEL_HUB_URL", server.url());
    test::LogCapture logs;
    const auto caller = std::this_thread::get_id();
    std::vector<std::string> reports;
    bool offThread = false;
    EmbeddingProvider provider([&](const ModelLoadProgress& p) {
        reports.push_back(p.file);
        // The flag is sticky: one report from another thread keeps it true, whatever thread later
        // reports come from.
        offThread = offThread || std::this_thread::get_id() != caller;
    });
    expectReferenceVectors(provider);
    EXPECT_EQ(provider.state(), State::ModelReady);
    EXPECT_EQ(server.requestCount(), 4u);
    EXPECT_TRUE(missingModelFiles(sentenceEncoderDirectory()).empty());
    EXPECT_FALSE(offThread) << "progress reaches the caller on its own thread";
    EXPECT_EQ(reports.back(), "model.safetensors");
    // Each progress report also becomes one log line, and a successful load writes nothing else at
    // this level.
    EXPECT_EQ(logs.lines(log::Level::Log).size(), reports.size());
    EXPECT_TRUE(logs.lines(log::Level::Warning).empty());
}

// Three ways for the weights to go bad, each failing at a different stage: during the transfer, at
// the checksum, and when the finished file is read. Each case then repairs the hub and checks that
// a new provider loads the model.
TEST(EmbeddingProvider, AFailedLoadFallsBackAndTheNextSessionTriesAgain) {
    const std::string weights = test::readFile(kFixture / "model.safetensors");
    struct Case {
        const char* name;
        std::function<void(test::FakeModelServer&)> fault;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"connection cut halfway",
         [&](test::FakeModelServer& server) {
             auto reply = test::hubFileReply(weights, test::HubStorage::LargeFile);
             reply.fault = test::FakeReply::Fault::Close;
             // The cut falls in the middle of the body, so part of the file has already arrived
             // when the connection closes.
             reply.faultAfter = weights.size() / 2;
             reply.split = test::Split::every(4096);
             server.whenPathHas(kResolve + "model.safetensors", reply);
         },
         "model.safetensors: transfer closed with"},
        {"wrong checksum",
         [&](test::FakeModelServer& server) {
             auto reply = test::hubFileReply(weights, test::HubStorage::LargeFile);
             // The body stays whole and only the first header changes, so the transfer completes
             // and the comparison with that header fails.
             reply.headers[0].second = std::string(64, '0');
             server.whenPathHas(kResolve + "model.safetensors", reply);
         },
         "model.safetensors: checksum mismatch"},
        {"broken weights from the hub",
         [&](test::FakeModelServer& server) {
             // The reply is built from the shortened content, so it is consistent in itself and
             // passes the transfer and checksum steps. The fault shows only when the weights are
             // read and a tensor's range reaches past the end of the file.
             server.whenPathHas(kResolve + "model.safetensors",
                                test::hubFileReply(weights.substr(0, weights.size() / 2), test::HubStorage::LargeFile));
         },
         "lies outside the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        test::FakeModelServer server;
        // The fault must be registered before the healthy replies, because both cover the path of
        // model.safetensors and the test needs the faulty one served.
        c.fault(server);
        serveFixture(server);
        test::ScopedEnv hub("KORRIN_MODEL_HUB_URL", server.url());
        test::LogCapture logs;
        EmbeddingProvider provider;
        // One load serves the whole batch: the second text gets its hashing vector too, and the
        // single warning below shows that the load was not repeated for each text.
        EXPECT_EQ(runSync<std::vector<Embedding>>([&] { return provider.embedBatch({"eins", "zwei"}); })[1],
                  HashingEmbedder::embedText("zwei"));
        const auto warnings = logs.lines(log::Level::Warning);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind(kWarning, 0), 0u) << warnings[0];
        EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
        // A failed download must not leave a partial file behind. directory_iterator throws if the
        // folder is missing, so the loop also relies on the failed load having created it.
        for (const auto& entry : std::filesystem::directory_iterator(sentenceEncoderDirectory()))
            EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();

        // The next session: the hub is healthy again (or the broken file is gone) and the model loads.
        std::filesystem::remove(sentenceEncoderDirectory() / "model.safetensors");
        server.clearReplies();
        serveFixture(server);
        EmbeddingProvider next;
        // 20 is the vector size of the fixture model, so this result cannot come from the
        // 256-component fallback.
        EXPECT_EQ(runSync<Embedding>([&] { return next.embed("drei"); }).size(), 20u);
        EXPECT_EQ(next.state(), State::ModelReady);
    }
}

TEST(EmbeddingProvider, BrokenFilesInTheCacheFallBackWithoutFetching) {
    test::TempHome home;
    test::FakeModelServer server;
    test::ScopedEnv hub("KORRIN_MODEL_HUB_URL", server.url());
    copyFixtureToCache();
    // Overwrites one copied file with a list that lacks [UNK]. No file is missing, so there is
    // nothing to fetch, and the load fails while reading the vocabulary.
    test::writeFile(sentenceEncoderDirectory() / "vocab.txt", "[PAD]\n[CLS]\n");
    test::LogCapture logs;
    EmbeddingProvider provider;
    EXPECT_EQ(runSync<Embedding>([&] { return provider.embed("Text mit Inhalt"); }).size(), 256u);
    EXPECT_TRUE(logs.contains(kWarning + "The vocabulary has no [UNK]", log::Level::Warning));
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(EmbeddingProvider, ModelReadyWithProgress) {
    test::LogCapture logs;
    CountingLoader loader;
    std::vector<std::string> reports;
    EmbeddingProvider provider([&](const ModelLoadProgress& p) { reports.push_back(p.describe()); }, loader.loader());
    EXPECT_EQ(loader.loads, 0); // nothing is loaded before the first use

    auto vectors = runSync<std::vector<Embedding>>([&] { return provider.embedBatch({"eins", "zwei", "drei"}); });
    ASSERT_EQ(vectors.size(), 3u);
    for (const auto& vector : vectors) {
        EXPECT_EQ(vector.size(), 384u);
        EXPECT_NEAR(length(vector), 1.0, 1e-12);
    }
    EXPECT_NE(vectors[0], vectors[1]);
    EXPECT_EQ(provider.state(), State::ModelReady);
    EXPECT_FALSE(provider.usesFallback());
    EXPECT_EQ(loader.loads, 1);
    // A batch of three texts means three encode calls but only one load.
    EXPECT_EQ(loader.encoder->calls, 3);
    // describe() writes "done/total" when the total is known and only the done count when it is
    // not.
    EXPECT_EQ(reports, (std::vector<std::string>{"config.json 612/612 bytes", "model.safetensors 1024 bytes"}));
    EXPECT_TRUE(logs.contains("[Embeddings] Loading model: config.json 612/612 bytes", log::Level::Log));
    EXPECT_TRUE(logs.lines(log::Level::Warning).empty());

    // load() after the load does nothing.
    runSync([&] { return provider.load(); });
    EXPECT_EQ(loader.loads, 1);
}

// The fallback is chosen during loading only. Once the model is ready, an encoder error goes to
// the caller and the state stays ModelReady, so vectors of two different kinds are not mixed
// within one provider.
TEST(EmbeddingProvider, EncoderFailureAfterLoadReachesTheCaller) {
    CountingLoader loader;
    EmbeddingProvider provider({}, loader.loader());
    runSync<Embedding>([&] { return provider.embed("erst geht es"); });
    // The provider holds the same encoder object through a shared pointer, so the flag takes
    // effect on its next call.
    loader.encoder->failing = true;
    EXPECT_KORRIN_ERROR(runSync<Embedding>([&] { return provider.embed("dann nicht"); }), "encoder failed on purpose");
    EXPECT_EQ(provider.state(), State::ModelReady);
}

TEST(EmbeddingProvider, LoaderThatThrowsOrGivesNothingFallsBack) {
    test::LogCapture logs;
    struct Case {
        const char* name;
        FeatureExtractorLoader loader;
        std::string reason;
    };
    std::vector<Case> cases;
    cases.push_back({"throws", [](const ProgressCallback&) -> asio::awaitable<std::shared_ptr<FeatureExtractor>> {
                         throw std::runtime_error("Netzwerk weg");
                         // Never reached, but its presence makes the lambda a coroutine. The
                         // exception then surfaces when the result is awaited, not when the loader
                         // is called.
                         co_return nullptr;
                     },
                     "Netzwerk weg"});
    cases.push_back({"gives nothing", [](const ProgressCallback&) -> asio::awaitable<std::shared_ptr<FeatureExtractor>> {
                         co_return nullptr;
                     },
                     "the loader gave no sentence encoder"});
    // An explicitly empty loader is its own failure case. It differs from leaving the argument
    // out, where the provider uses the cache and the hub.
    cases.push_back({"no loader", nullptr, "no sentence encoder loader was given"});
    // The log capture is shared by the cases, which works because each reason text is different
    // and cannot match an earlier case's warning.
    for (auto& c : cases) {
        EmbeddingProvider provider({}, c.loader);
        EXPECT_EQ(runSync<Embedding>([&] { return provider.embed("ein Beispieltext"); }).size(), 256u) << c.name;
        EXPECT_EQ(provider.state(), State::FallbackReady) << c.name;
        EXPECT_TRUE(logs.contains("(HashingEmbedder): " + c.reason, log::Level::Warning)) << c.name;
    }
}

// Holds the first call inside its load while a second call arrives. The second must fail at once
// instead of waiting or starting another load, and the first must still finish with the model.
TEST(EmbeddingProvider, EmbedDuringAnotherLoadFailsNotInitialized) {
    asio::io_context context;
    // The loader waits on this, so the provider stays in Loading until the second coroutine
    // completes it.
    OneShot<bool> release(context.get_executor());
    auto encoder = std::make_shared<FoldedEncoder>();
    EmbeddingProvider provider({}, [&](const ProgressCallback&) -> asio::awaitable<std::shared_ptr<FeatureExtractor>> {
        co_await release.wait();
        co_return encoder;
    });

    std::optional<Embedding> first;
    std::optional<std::string> secondError, secondName;
    // Neither coroutine runs before context.run(). They start in the order they were spawned, on
    // this one thread, so the first is parked in the loader when the second checks the state.
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { first = co_await provider.embed("erster Aufruf"); },
                   [](std::exception_ptr e) { EXPECT_FALSE(e); });
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            EXPECT_EQ(provider.state(), State::Loading);
            // The error is caught here so that this coroutine goes on to complete release;
            // otherwise the first call would stay parked.
            try {
                co_await provider.embed("zweiter Aufruf");
            } catch (const Error& e) {
                secondError = e.message();
                secondName = e.name();
            }
            release.complete(true);
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    context.run();

    // Comparing the optional with a string also fails when nothing was thrown, because an empty
    // optional equals no value.
    EXPECT_EQ(secondError, "Embedding provider not initialized");
    EXPECT_EQ(secondName, "Error");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 384u);
    EXPECT_EQ(provider.state(), State::ModelReady);
}

} // namespace
} // namespace korrin::knowledge
