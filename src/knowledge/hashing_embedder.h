#pragma once
// The embedder that needs no model and no network: a hashed bag of words in 256 buckets. Text is
// lower-cased in full, split at everything that is not an ASCII letter, digit or underscore, and
// every piece of three or more characters adds 1 to the bucket of its hash. The vector is scaled
// to length 1 (all zeros for a text without such a piece).

#include "knowledge/text_embedder.h"

#include <cstdint>
#include <string_view>

namespace korrin::knowledge {

class HashingEmbedder : public TextEmbedder {
public:
    static constexpr std::size_t dim = 256;

    // The vector of the text, computed at once; embed() gives the same.
    static Embedding embedText(std::string_view text);
    // The multiply-by-33 hash with exclusive-or over the piece's UTF-16 code units (the pieces
    // are ASCII, so one unit per byte).
    static std::uint32_t hash(std::string_view piece);

    asio::awaitable<Embedding> embed(std::string text) override;
    asio::awaitable<std::vector<Embedding>> embedBatch(std::vector<std::string> texts) override;
    bool isReady() const override { return true; }
};

} // namespace korrin::knowledge
