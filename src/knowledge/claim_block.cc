#include "knowledge/claim_block.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace korrin::knowledge {

namespace {

// An arena's chunks double from the first to the largest size. A block keeps the whole chunk it
// lies in alive, so the few claim files of a refresh or a save must not each hold a large chunk
// in huge pages (2 MB resident for a few KB of vectors); a whole knowledge base read at start
// reaches the large chunks after a few files.
constexpr std::size_t kFirstChunkBytes = std::size_t{256} << 10;
constexpr std::size_t kChunkBytes = std::size_t{64} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Chunks from this size on are backed by huge pages where the system offers them.
constexpr std::size_t kHugePageChunkBytes = std::size_t{8} << 20;
// The single-precision copy of a block is kept in sparse form when at most one component in this
// many is not zero. A sparse component takes twice the bytes of a dense one, so this form holds a
// quarter of the bytes at most: for the hashing embedder's vectors (a few words of a claim in 256
// buckets) a few per cent. Its scan, one component at a time, is the faster one there too.
constexpr std::size_t kSparseShare = 8;

// A mapping, unmapped when the last owner goes; a large one starts on a huge-page boundary and
// asks for huge pages.
std::shared_ptr<void> mapChunk(std::size_t bytes, char*& base) {
    const bool huge = bytes >= kHugePageChunkBytes;
    const std::size_t mapped = huge ? bytes + kHugePage : bytes;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<char*>(raw);
    if (huge) {
        base = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) / kHugePage * kHugePage);
#ifdef MADV_HUGEPAGE
        ::madvise(base, bytes, MADV_HUGEPAGE);
#endif
    }
    return std::shared_ptr<void>(raw, [mapped](void* p) { ::munmap(p, mapped); });
}

std::shared_ptr<const void> ownAligned(std::size_t bytes, void*& data) {
    data = ::operator new[](std::max<std::size_t>(bytes, 1), std::align_val_t(64));
    return std::shared_ptr<const void>(data, [](const void* p) { ::operator delete[](const_cast<void*>(p), std::align_val_t(64)); });
}

} // namespace

VectorArena::Region VectorArena::reserve(std::size_t bytes) {
    bytes = (bytes + 63) / 64 * 64;
    if (!m_chunk || m_size - m_used < bytes) {
        // What does not fit into the rest of the chunk starts a new one (as large as it needs).
        if (m_nextChunkBytes == 0) m_nextChunkBytes = kFirstChunkBytes;
        const std::size_t size = std::max(m_nextChunkBytes, bytes);
        m_nextChunkBytes = std::min(m_nextChunkBytes * 2, kChunkBytes);
        m_chunk = mapChunk(size, m_base);
        m_size = size;
        m_used = 0;
    }
    return {m_chunk, m_base + m_used, m_size - m_used};
}

void VectorArena::commit(std::size_t bytes) { m_used += (bytes + 63) / 64 * 64; }

ClaimBlock::ClaimBlock(std::vector<Entry> entries, const double* vectors, std::size_t vectorCount)
    : m_entries(std::move(entries)), m_vectorCount(vectorCount) {
    void* data = nullptr;
    m_vectorOwner = ownAligned(vectorCount * sizeof(double), data);
    m_vectors = static_cast<const double*>(data);
    if (vectorCount > 0) std::memcpy(data, vectors, vectorCount * sizeof(double));
    prepare(nullptr);
}

ClaimBlock::ClaimBlock(std::vector<Entry> entries, std::shared_ptr<const void> owner, const double* vectors,
                       std::size_t vectorCount, VectorArena* arena)
    : m_entries(std::move(entries)), m_vectorOwner(std::move(owner)), m_vectors(vectors), m_vectorCount(vectorCount) {
    prepare(arena);
}

void ClaimBlock::prepare(VectorArena* arena) {
    for (const auto& entry : m_entries)
        if (entry.validated) ++m_validated;
    if (!m_entries.empty() && m_entries[0].vectorLength > 0) {
        const std::size_t length = m_entries[0].vectorLength, stride = alignedLength(length);
        bool uniform = true;
        for (std::size_t i = 0; i < m_entries.size() && uniform; ++i)
            uniform = m_entries[i].vectorLength == length && m_entries[i].vectorOffset == m_entries[0].vectorOffset + i * stride;
        if (uniform) {
            m_uniformLength = length;
            m_uniformStride = stride;
            prepareSingleRows(arena);
        }
    }
}

void ClaimBlock::prepareSingleRows(VectorArena* arena) {
    const std::size_t count = m_entries.size(), length = m_uniformLength;
    m_norms.resize(count);
    bool safe = true;
    std::size_t nonzeros = 0;
    for (std::size_t r = 0; r < count; ++r) {
        const double* row = vector(r);
        double squares = 0;
        for (std::size_t i = 0; i < length; ++i) {
            squares += row[i] * row[i];
            nonzeros += row[i] != 0;
            // Beyond these magnitudes single precision loses its relative accuracy (or overflows).
            const double magnitude = std::fabs(row[i]);
            if (!(magnitude <= 1e30)) safe = false;
        }
        m_norms[r] = std::sqrt(squares);
        if (!std::isfinite(m_norms[r]) || (m_norms[r] != 0 && m_norms[r] < 1e-30)) safe = false;
    }
    if (!safe) return;
    if (nonzeros <= count * length / kSparseShare && length <= UINT32_MAX && nonzeros < UINT32_MAX) {
        m_sparseRowStarts.reserve(count + 1);
        m_sparseComponents.reserve(nonzeros);
        for (std::size_t r = 0; r < count; ++r) {
            m_sparseRowStarts.push_back(static_cast<std::uint32_t>(m_sparseComponents.size()));
            const double* row = vector(r);
            for (std::size_t i = 0; i < length; ++i)
                if (row[i] != 0) m_sparseComponents.push_back({static_cast<std::uint32_t>(i), static_cast<float>(row[i])});
        }
        m_sparseRowStarts.push_back(static_cast<std::uint32_t>(m_sparseComponents.size()));
        return;
    }
    m_singleStride = (length + 15) / 16 * 16;
    const std::size_t bytes = count * m_singleStride * sizeof(float);
    if (arena) {
        VectorArena::Region region = arena->reserve(bytes);
        arena->commit(bytes);
        m_singleOwner = std::move(region.owner);
        m_singleRows = reinterpret_cast<float*>(region.data);
    } else {
        void* data = nullptr;
        m_singleOwner = ownAligned(bytes, data);
        m_singleRows = static_cast<float*>(data);
    }
    for (std::size_t r = 0; r < count; ++r) {
        const double* row = vector(r);
        float* single = m_singleRows + r * m_singleStride;
        for (std::size_t i = 0; i < length; ++i) single[i] = static_cast<float>(row[i]);
        std::fill(single + length, single + m_singleStride, 0.0f);
    }
}

KnowledgeClaim ClaimBlock::claim(std::size_t i) const {
    const Entry& e = m_entries[i];
    KnowledgeClaim claim;
    claim.id = e.id;
    claim.text = e.text;
    claim.agent = e.agent;
    claim.sessionId = e.sessionId;
    if (e.sessionProblem) claim.sessionProblem = *e.sessionProblem;
    claim.embedding.assign(vector(i), vector(i) + e.vectorLength);
    claim.timestamp = e.timestamp;
    claim.teacherScore = e.teacherScore;
    claim.validated = e.validated;
    return claim;
}

bool ClaimBlock::holdsSession(std::string_view sessionId) const {
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.sessionId == sessionId; });
}

std::shared_ptr<const ClaimBlock> ClaimBlock::without(std::string_view sessionId) const {
    std::vector<KnowledgeClaim> kept;
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].sessionId != sessionId) kept.push_back(claim(i));
    if (kept.empty()) return nullptr;
    return fromClaims(kept);
}

std::shared_ptr<const ClaimBlock> ClaimBlock::fromClaims(const std::vector<KnowledgeClaim>& claims) {
    std::vector<double> values;
    std::vector<Entry> entries;
    // A block lives as long as its session is stored: no room beyond its claims.
    entries.reserve(claims.size());
    std::shared_ptr<const std::string> lastProblem;
    for (const auto& claim : claims) {
        Entry entry;
        entry.id = claim.id;
        entry.text = claim.text;
        entry.agent = claim.agent;
        entry.sessionId = claim.sessionId;
        if (!lastProblem || *lastProblem != claim.sessionProblem)
            lastProblem = std::make_shared<const std::string>(claim.sessionProblem);
        entry.sessionProblem = lastProblem;
        values.resize(alignedLength(values.size()), 0.0);
        entry.vectorOffset = values.size();
        entry.vectorLength = claim.embedding.size();
        values.insert(values.end(), claim.embedding.begin(), claim.embedding.end());
        entry.timestamp = claim.timestamp;
        entry.teacherScore = claim.teacherScore;
        entry.validated = claim.validated;
        entries.push_back(std::move(entry));
    }
    return std::make_shared<const ClaimBlock>(std::move(entries), values.data(), values.size());
}

} // namespace korrin::knowledge
