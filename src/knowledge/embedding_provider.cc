#include "knowledge/embedding_provider.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"

#include <system_error>

namespace korrin::knowledge {
namespace {

constexpr std::string_view kTag = "Embeddings";
constexpr std::string_view kModelName = "all-MiniLM-L6-v2";
constexpr std::string_view kLoadingModelLine = "[Embeddings] Loading model:";
constexpr std::string_view kNotInitialized = "Embedding provider not initialized";

// The message part of a line whose text begins with our own tag.
std::string_view withoutTag(std::string_view line) {
    auto end = line.find("] ");
    return end == std::string_view::npos ? line : line.substr(end + 2);
}

} // namespace

std::string ModelLoadProgress::describe() const {
    std::string text = file + " " + std::to_string(bytesDone);
    if (bytesTotal) text += "/" + std::to_string(*bytesTotal);
    return text + " bytes";
}

std::filesystem::path sentenceEncoderDirectory() { return paths::modelCacheDir() / kModelName; }

FeatureExtractorLoader defaultFeatureExtractorLoader() {
    return [](const ProgressCallback&) -> asio::awaitable<std::shared_ptr<FeatureExtractor>> {
        const auto directory = sentenceEncoderDirectory();
        std::error_code error;
        // FIXME: the sentence encoder (tokenizer, forward pass) and the download of its files
        // from the model hub are not built yet; until they are, every session takes the fallback.
        if (std::filesystem::is_directory(directory, error) && !std::filesystem::is_empty(directory, error))
            throw Error("model files found in " + directory.string() +
                        ", but this build of Korrin cannot run the sentence encoder yet");
        throw Error("no model files in " + directory.string() +
                    ", and this build of Korrin cannot fetch them from the model hub yet");
        co_return nullptr;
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
