#include "knowledge/hashing_embedder.h"

#include "core/text.h"

#include <cmath>

namespace korrin::knowledge {
namespace {

bool isTokenByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

std::uint32_t HashingEmbedder::hash(std::string_view piece) {
    std::uint32_t h = 5381;
    for (char c : piece) h = (h * 33u) ^ static_cast<unsigned char>(c);
    return h;
}

Embedding HashingEmbedder::embedText(std::string_view text) {
    Embedding vector(dim, 0.0);
    // Lower-casing comes first: it can turn a letter outside ASCII into an ASCII one (the Kelvin
    // sign becomes "k"). Every byte of a character outside ASCII is then a separator.
    const std::string lower = toLowerCase(text);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= lower.size(); ++i) {
        if (i < lower.size() && isTokenByte(lower[i])) continue;
        if (i - start > 2) vector[hash(std::string_view(lower).substr(start, i - start)) % dim] += 1;
        start = i + 1;
    }
    double sumOfSquares = 0;
    for (double value : vector) sumOfSquares += value * value;
    const double norm = std::sqrt(sumOfSquares) + 1e-8;
    for (double& value : vector) value /= norm;
    return vector;
}

asio::awaitable<Embedding> HashingEmbedder::embed(std::string text) { co_return embedText(text); }

asio::awaitable<std::vector<Embedding>> HashingEmbedder::embedBatch(std::vector<std::string> texts) {
    std::vector<Embedding> vectors;
    vectors.reserve(texts.size());
    for (const auto& text : texts) vectors.push_back(embedText(text));
    co_return vectors;
}

} // namespace korrin::knowledge
