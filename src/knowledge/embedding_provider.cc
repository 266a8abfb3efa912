#include "knowledge/embedding_provider.h"

#include "core/error.h"
#include "core/log.h"
#include "core/serial_worker.h"
#include "knowledge/sentence_encoder.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <atomic>

namespace korrin::knowledge {
namespace {

constexpr std::string_view kTag = "Embeddings";
constexpr std::string_view kLoadingModelLine = "[Embeddings] Loading model:";
constexpr std::string_view kNotInitialized = "Embedding provider not initialized";

// The message part of a line whose text begins with our own tag.
std::string_view withoutTag(std::string_view line) {
    auto end = line.find("] ");
    return end == std::string_view::npos ? line : line.substr(end + 2);
}

// The sentence encoder behind a provider. Its own thread fetches the files, loads them and runs
// every encode, so the engine thread never waits for the network, the disk or the model.
class SentenceEncoderExtractor : public FeatureExtractor {
public:
    // A download still running is told to stop; the worker then finishes its job and ends.
    ~SentenceEncoderExtractor() override { m_stop->store(true); }

    asio::awaitable<void> load(const ProgressCallback& report) {
        // Reports made on the worker are handed to the awaiting coroutine's executor, in order and
        // before the result; should the load's caller be gone by then, they are dropped.
        auto executor = co_await asio::this_coro::executor;
        auto receiver = std::make_shared<ProgressCallback>(report);
        std::weak_ptr<ProgressCallback> target = receiver;
        ProgressCallback fromWorker = [executor, target](const ModelLoadProgress& progress) {
            asio::post(executor, [target, progress] {
                if (auto callback = target.lock()) (*callback)(progress);
            });
        };
        auto stop = m_stop;
        auto job = [fromWorker, stop]() -> std::shared_ptr<const SentenceEncoder> {
            const auto folder = sentenceEncoderDirectory();
            ensureModelFiles(folder, ModelSource::fromEnvironment(), fromWorker, stop.get());
            return SentenceEncoder::load(folder);
        };
        m_encoder = co_await m_worker.run("load the sentence encoder", std::move(job));
    }

    asio::awaitable<Embedding> encode(std::string text) override {
        auto job = [encoder = m_encoder, text = std::move(text)] { return encoder->embed(text); };
        co_return co_await m_worker.run("encode", std::move(job));
    }

private:
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<const SentenceEncoder> m_encoder;
    // Last, so that it is joined first, while everything its jobs use still lives.
    SerialWorker m_worker{SerialWorker::Options{.tag = std::string(kTag)}};
};

} // namespace

FeatureExtractorLoader defaultFeatureExtractorLoader() {
    return [](const ProgressCallback& report) -> asio::awaitable<std::shared_ptr<FeatureExtractor>> {
        auto extractor = std::make_shared<SentenceEncoderExtractor>();
        co_await extractor->load(report);
        co_return extractor;
    };
}

EmbeddingProvider::EmbeddingProvider(ProgressCallback onProgress, FeatureExtractorLoader loader)
    : m_onProgress(std::move(onProgress)), m_loader(std::move(loader)) {}

EmbeddingProvider::State EmbeddingProvider::state() const {
    if (m_loading) return State::Loading;
    if (!m_ready) return State::Unloaded;
    return m_fallback ? State::FallbackReady : State::ModelReady;
}

asio::awaitable<void> EmbeddingProvider::load() {
    if (m_ready || m_loading) co_return;
    m_loading = true;
    std::exception_ptr failure;
    try {
        const ProgressCallback report = [this](const ModelLoadProgress& progress) {
            log::info(kTag, std::string(withoutTag(kLoadingModelLine)) + " " + progress.describe());
            if (m_onProgress) m_onProgress(progress);
        };
        if (!m_loader) throw Error("no sentence encoder loader was given");
        auto encoder = co_await m_loader(report);
        if (!encoder) throw Error("the loader gave no sentence encoder");
        m_extractor = std::move(encoder);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warning(kTag, "Sentence encoder not available, using the fallback provider (HashingEmbedder): " +
                               errorMessage(failure));
        m_fallback = std::make_unique<HashingEmbedder>();
    }
    m_ready = true;
    m_loading = false;
}

asio::awaitable<Embedding> EmbeddingProvider::embed(std::string text) {
    if (!m_ready) co_await load();
    if (m_fallback) co_return HashingEmbedder::embedText(text);
    if (!m_extractor) throw Error(std::string(kNotInitialized));
    co_return co_await m_extractor->encode(std::move(text));
}

asio::awaitable<std::vector<Embedding>> EmbeddingProvider::embedBatch(std::vector<std::string> texts) {
    std::vector<Embedding> vectors;
    vectors.reserve(texts.size());
    for (auto& text : texts) vectors.push_back(co_await embed(std::move(text)));
    co_return vectors;
}

} // namespace korrin::knowledge
