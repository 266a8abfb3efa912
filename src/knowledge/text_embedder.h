#pragma once
// What the argument store, the orchestrator and the knowledge base need of an embedder: a vector
// of numbers for a text. Two implementations: the EmbeddingProvider (the sentence encoder, with
// the hashing fallback) and the HashingEmbedder itself.

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace korrin::knowledge {

// An embedding vector: 384 components from the sentence encoder, 256 from the hashing fallback.
using Embedding = std::vector<double>;

class TextEmbedder {
public:
    virtual ~TextEmbedder() = default;
    virtual asio::awaitable<Embedding> embed(std::string text) = 0;
    // One vector per text, in input order; the texts are embedded one after another.
    virtual asio::awaitable<std::vector<Embedding>> embedBatch(std::vector<std::string> texts) = 0;
    virtual bool isReady() const = 0;
};

} // namespace korrin::knowledge
