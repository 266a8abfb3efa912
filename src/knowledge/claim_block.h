#pragma once
// How the knowledge base holds the claims of one claim file in memory for its vector scan: one
// block per file, every vector on a 64-byte boundary, with the norms and a single-precision copy
// of the rows that the scan reads first. The files' text formats live in knowledge_files.

#include "knowledge/knowledge_records.h"
#include "knowledge/vector_scan.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::knowledge {

// Vectors start on multiples of eight doubles: 64 bytes.
inline constexpr std::size_t kRowAlignment = 8;
inline constexpr std::size_t alignedLength(std::size_t length) {
    return (length + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

// Memory for the vectors of many claim files, handed out from chunks of pages that double in size
// up to 64 MB (the large ones backed by huge pages where the system offers them), so that loading
// a knowledge base faults in few pages and copies nothing, while reading a few files holds little:
// a reader reserves the most a file can need, writes into it, and keeps what it used. A chunk
// lives as long as a block that lies in it. One arena per thread.
class VectorArena {
public:
    struct Region {
        std::shared_ptr<const void> owner; // keeps the chunk alive
        char* data = nullptr;
        std::size_t capacity = 0;
    };
    // A region of at least `bytes` bytes, 64-byte aligned, valid until the next reserve.
    Region reserve(std::size_t bytes);
    // Keeps the first `bytes` bytes of the last reserved region.
    void commit(std::size_t bytes);

private:
    std::shared_ptr<void> m_chunk;
    char* m_base = nullptr;
    std::size_t m_size = 0;
    std::size_t m_used = 0;
    std::size_t m_nextChunkBytes = 0; // 0: the first chunk's size
};

// The stored claims of one claim file, with their vectors in one block of memory: every vector
// starts on a 64-byte boundary, so a scan over them runs on aligned rows.
class ClaimBlock {
public:
    struct Entry {
        std::string id;
        std::string text;
        std::string agent;
        std::string sessionId;
        std::shared_ptr<const std::string> sessionProblem;
        std::size_t vectorOffset = 0; // in doubles from the start of the block's vectors
        std::size_t vectorLength = 0; // 0: no usable vector
        std::int64_t timestamp = 0;
        double teacherScore = 0;
        bool validated = false;
    };

    ClaimBlock() = default;
    // Copies the vectors.
    ClaimBlock(std::vector<Entry> entries, const double* vectors, std::size_t vectorCount);
    // Keeps the vectors where they were read; `owner` keeps that memory alive. The single-precision
    // copy comes from the arena when one is given.
    ClaimBlock(std::vector<Entry> entries, std::shared_ptr<const void> owner, const double* vectors,
               std::size_t vectorCount, VectorArena* arena);
    ~ClaimBlock() = default;
    ClaimBlock(const ClaimBlock&) = delete;
    ClaimBlock& operator=(const ClaimBlock&) = delete;

    std::size_t size() const { return m_entries.size(); }
    const Entry& entry(std::size_t i) const { return m_entries[i]; }
    const double* vector(std::size_t i) const { return m_vectors + m_entries[i].vectorOffset; }
    std::size_t validatedCount() const { return m_validated; }
    KnowledgeClaim claim(std::size_t i) const;
    // The block without the claims of the given session (none when nothing is left).
    std::shared_ptr<const ClaimBlock> without(std::string_view sessionId) const;
    bool holdsSession(std::string_view sessionId) const;
    std::size_t vectorBytes() const { return m_vectorCount * sizeof(double); }
    // When every claim has a vector of the same length and the vectors follow each other at a
    // fixed distance (as written files give them): that length and distance, for a scan over
    // the whole block at once. 0 otherwise.
    std::size_t uniformLength() const { return m_uniformLength; }
    std::size_t uniformStride() const { return m_uniformStride; }
    // For such a block: the Euclidean length of every vector, and, when every component lies in
    // the normal range of single precision, a single-precision copy of the rows (64-byte aligned,
    // `singleStride` floats apart, or in sparse form, below). The search reads the copy first, half the bytes, and computes
    // the exact value only where the copy's value lies near enough to matter.
    const std::vector<double>& norms() const { return m_norms; }
    const float* singleRows() const { return m_singleRows; }
    std::size_t singleStride() const { return m_singleStride; }
    // A block of mostly zero vectors (as the hashing embedder gives) has the single-precision
    // copy in sparse form instead: only the components that are not zero, those of row r at
    // [sparseRowStarts()[r], sparseRowStarts()[r + 1]) of sparseComponents(). Empty otherwise.
    const std::vector<std::uint32_t>& sparseRowStarts() const { return m_sparseRowStarts; }
    const std::vector<SparseComponent>& sparseComponents() const { return m_sparseComponents; }

    static std::shared_ptr<const ClaimBlock> fromClaims(const std::vector<KnowledgeClaim>& claims);

private:
    void prepare(VectorArena* arena);
    void prepareSingleRows(VectorArena* arena);

    std::vector<Entry> m_entries;
    std::shared_ptr<const void> m_vectorOwner;
    const double* m_vectors = nullptr;
    std::size_t m_vectorCount = 0;
    std::size_t m_validated = 0;
    std::size_t m_uniformLength = 0;
    std::size_t m_uniformStride = 0;
    std::vector<double> m_norms;
    std::shared_ptr<const void> m_singleOwner;
    float* m_singleRows = nullptr;
    std::size_t m_singleStride = 0;
    std::vector<std::uint32_t> m_sparseRowStarts;
    std::vector<SparseComponent> m_sparseComponents;
};

} // namespace korrin::knowledge
