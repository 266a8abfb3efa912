#pragma once
// The sentence encoder: a BERT-style transformer (all-MiniLM-L6-v2: 6 layers, hidden size 384,
// 12 heads, feed-forward 1536, GELU, layer norm) run on the CPU on one thread, whose token
// outputs are averaged and scaled to length 1. One sentence at a time; the weights are read and
// packed once at load (encoder_kernels.h). A loaded encoder is not changed by a call, so calls
// from several threads may run at once.

#include "knowledge/wordpiece_tokenizer.h"

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace korrin::knowledge {

struct EncoderConfig {
    int hiddenSize = 0;
    int layers = 0;
    int heads = 0;
    int intermediateSize = 0;
    int maxPositions = 0;
    int vocabularySize = 0;
    double layerNormEps = 1e-12;
};

class SentenceEncoder {
public:
    // Reads config.json, tokenizer_config.json, vocab.txt and model.safetensors from the folder.
    // Throws Error naming the file and what is wrong with it.
    static std::unique_ptr<SentenceEncoder> load(const std::filesystem::path& folder);
    ~SentenceEncoder();

    // The mean-pooled, normalised vector of the text (hidden-size components).
    std::vector<double> embed(std::string_view text) const;
    // The same for token ids that are already made (benchmarks, tests).
    std::vector<double> embedIds(const std::vector<std::int32_t>& ids) const;

    // Only the matrix products of a pass over that many tokens (benchmarks).
    void matrixProductsOnly(std::size_t tokens) const;
    // The CPU variant of the kernels in use: "avx2" or "generic".
    const char* kernelName() const;

    const EncoderConfig& config() const;
    const WordpieceTokenizer& tokenizer() const;

private:
    struct Impl;
    explicit SentenceEncoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace korrin::knowledge
