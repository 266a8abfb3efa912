#include "knowledge/embedding_provider.h"

#include "core/engine_loop.h"
#include "core/error.h"
#include "core/one_shot.h"

#include "support/test_support.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace korrin::knowledge {
namespace {

using State = EmbeddingProvider::State;

// A stand-in for the sentence encoder of the model: 384 components of length 1, derived from the
// hashing vector so that different texts differ. It lets these tests drive the provider's states;
// the encoder itself is tested with its own model files.
class FoldedEncoder : public FeatureExtractor {
public:
    int calls = 0;
    bool failing = false;
    asio::awaitable<Embedding> encode(std::string text) override {
        ++calls;
        if (failing) throw Error("encoder failed on purpose");
        Embedding hashed = HashingEmbedder::embedText(text + " sentence");
        Embedding vector(384, 0.0);
        double squares = 0;
        for (std::size_t i = 0; i < vector.size(); ++i) {
            vector[i] = hashed[i % 256] - 0.01 * static_cast<double>(i % 7);
            squares += vector[i] * vector[i];
        }
        for (double& value : vector) value /= std::sqrt(squares);
        co_return vector;
    }
};

struct CountingLoader {
    int loads = 0;
    std::shared_ptr<FoldedEncoder> encoder = std::make_shared<FoldedEncoder>();
    FeatureExtractorLoader loader() {
        return [this](const ProgressCallback& report) -> asio::awaitable<std::shared_ptr<FeatureExtractor>> {
            ++loads;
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

TEST(EmbeddingProvider, FallsBackWithoutModelFiles) {
    test::TempHome home;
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
    EXPECT_EQ(warnings[0], "[Embeddings] Sentence encoder not available, using the fallback provider (HashingEmbedder): "
                           "no model files in " +
                               sentenceEncoderDirectory().string() +
                               ", and this build of Korrin cannot fetch them from the model hub yet");

    // The next session's provider tries again, and warns again.
    EmbeddingProvider next;
    runSync<Embedding>([&] { return next.embed("noch einmal"); });
    EXPECT_EQ(logs.lines(log::Level::Warning).size(), 2u);
}

TEST(EmbeddingProvider, FoundModelIsNotLoadableYet) {
    test::TempHome home;
    test::LogCapture logs;
    test::writeFile(sentenceEncoderDirectory() / "model.safetensors", "weights");
    EmbeddingProvider provider;
    EXPECT_EQ(runSync<Embedding>([&] { return provider.embed("Text mit Inhalt"); }).size(), 256u);
    EXPECT_TRUE(logs.contains("model files found in " + sentenceEncoderDirectory().string(), log::Level::Warning));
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
    EXPECT_EQ(loader.encoder->calls, 3);
    EXPECT_EQ(reports, (std::vector<std::string>{"config.json 612/612 bytes", "model.safetensors 1024 bytes"}));
    EXPECT_TRUE(logs.contains("[Embeddings] Loading model: config.json 612/612 bytes", log::Level::Log));
    EXPECT_TRUE(logs.lines(log::Level::Warning).empty());

    // load() after the load does nothing.
    runSync([&] { return provider.load(); });
    EXPECT_EQ(loader.loads, 1);
}

TEST(EmbeddingProvider, EncoderFailureAfterLoadReachesTheCaller) {
    CountingLoader loader;
    EmbeddingProvider provider({}, loader.loader());
    runSync<Embedding>([&] { return provider.embed("erst geht es"); });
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
                         co_return nullptr;
                     },
                     "Netzwerk weg"});
    cases.push_back({"gives nothing", [](const ProgressCallback&) -> asio::awaitable<std::shared_ptr<FeatureExtractor>> {
                         co_return nullptr;
                     },
                     "the loader gave no sentence encoder"});
    cases.push_back({"no loader", nullptr, "no sentence encoder loader was given"});
    for (auto& c : cases) {
        EmbeddingProvider provider({}, c.loader);
        EXPECT_EQ(runSync<Embedding>([&] { return provider.embed("ein Beispieltext"); }).size(), 256u) << c.name;
        EXPECT_EQ(provider.state(), State::FallbackReady) << c.name;
        EXPECT_TRUE(logs.contains("(HashingEmbedder): " + c.reason, log::Level::Warning)) << c.name;
    }
}

TEST(EmbeddingProvider, EmbedDuringAnotherLoadFailsNotInitialized) {
    asio::io_context context;
    OneShot<bool> release(context.get_executor());
    auto encoder = std::make_shared<FoldedEncoder>();
    EmbeddingProvider provider({}, [&](const ProgressCallback&) -> asio::awaitable<std::shared_ptr<FeatureExtractor>> {
        co_await release.wait();
        co_return encoder;
    });

    std::optional<Embedding> first;
    std::optional<std::string> secondError, secondName;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { first = co_await provider.embed("erster Aufruf"); },
                   [](std::exception_ptr e) { EXPECT_FALSE(e); });
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            EXPECT_EQ(provider.state(), State::Loading);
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

    EXPECT_EQ(secondError, "Embedding provider not initialized");
    EXPECT_EQ(secondName, "Error");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 384u);
    EXPECT_EQ(provider.state(), State::ModelReady);
}

} // namespace
} // namespace korrin::knowledge
