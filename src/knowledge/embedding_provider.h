#pragma once
// The embedder every session uses. It loads the sentence encoder (all-MiniLM-L6-v2) at its first
// use, once, and gives its 384-component vectors; when the encoder cannot be loaded, for whatever
// reason, it logs one warning and hands every call to a HashingEmbedder for the rest of its life.
//
//   Unloaded ──first embed/load──▶ Loading ──▶ Model ready      (never left)
//                                          └─▶ Fallback ready   (never left)
//
// A call that comes while another caller's load runs does not wait for it: embed then fails with
// "Embedding provider not initialized". Callers therefore finish the first embed before the next.

#include "knowledge/hashing_embedder.h"
#include "knowledge/model_files.h"
#include "knowledge/text_embedder.h"

#include <functional>
#include <memory>
#include <string>

namespace korrin::knowledge {

// The loaded feature-extraction pipeline: the mean-pooled, normalised vector of a text from the
// sentence encoder (which runs its blocking work off the engine thread).
class FeatureExtractor {
public:
    virtual ~FeatureExtractor() = default;
    virtual asio::awaitable<Embedding> encode(std::string text) = 0;
};

// Loads the pipeline, passing every progress report to the callback; throws on any failure. The
// load happens at most once per EmbeddingProvider.
using FeatureExtractorLoader =
    std::function<asio::awaitable<std::shared_ptr<FeatureExtractor>>(const ProgressCallback& report)>;

// The loader sessions use: the sentence encoder from the model cache, whose missing files are
// first fetched from the model hub (model_files.h). Files are read from nowhere else. Loading
// and encoding run on a thread of the encoder's own; progress reports and results come back to
// the awaiting coroutine's executor.
FeatureExtractorLoader defaultFeatureExtractorLoader();

class EmbeddingProvider : public TextEmbedder {
public:
    enum class State { Unloaded, Loading, ModelReady, FallbackReady };

    explicit EmbeddingProvider(ProgressCallback onProgress = {},
                               FeatureExtractorLoader loader = defaultFeatureExtractorLoader());

    // The one load attempt; does nothing when a load has finished or is running. Never fails.
    asio::awaitable<void> load();

    asio::awaitable<Embedding> embed(std::string text) override;
    asio::awaitable<std::vector<Embedding>> embedBatch(std::vector<std::string> texts) override;
    bool isReady() const override { return m_ready; }

    State state() const;
    bool usesFallback() const { return m_fallback != nullptr; }

private:
    ProgressCallback m_onProgress;
    FeatureExtractorLoader m_loader;
    std::shared_ptr<FeatureExtractor> m_extractor;
    std::unique_ptr<HashingEmbedder> m_fallback;
    bool m_loading = false;
    bool m_ready = false;
};

} // namespace korrin::knowledge
