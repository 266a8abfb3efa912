#pragma once
// The cross-session knowledge base: the claims of every finished session, with their vectors, in
// JSON files under "knowledge/" in the app-data folder. A new session searches it with the vector
// of its problem; a finished session is saved into it. There is one per application; its files
// are read once per run (the first init) and the index is rewritten on every save.
//
//   Not loaded ──first init──▶ Loading ──▶ Loaded (for the rest of the run, whatever init met)
//
// Files are read and written on a worker thread. An index that exists but cannot be read is never
// overwritten unseen: it is kept aside under "index.json.damaged-{time}" and its sessions are
// rebuilt from the claim files on disk, so the next save writes an index that still lists them.

#include "knowledge/knowledge_records.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace korrin::knowledge {

class BackgroundWorker;
class ClaimBlock;

class KnowledgeBase {
public:
    struct Options {
        // Claim files are parsed on this many threads at load (split at file boundaries).
        unsigned loadThreads = 2;
    };

    // The files live in appDataDir / "knowledge".
    explicit KnowledgeBase(std::filesystem::path appDataDir);
    KnowledgeBase(std::filesystem::path appDataDir, Options options);
    ~KnowledgeBase();
    KnowledgeBase(const KnowledgeBase&) = delete;
    KnowledgeBase& operator=(const KnowledgeBase&) = delete;

    // Loads the files once per run. A second call while the first runs returns at once. Never fails.
    asio::awaitable<void> init();
    // The stored claims closest to the query, by cosine over the common leading components,
    // validated claims ordered as if 0.05 closer. Nothing while not loaded.
    asio::awaitable<std::vector<KnowledgeHit>> search(std::vector<double> query, std::size_t maxHits = 8,
                                                      double minSimilarity = 0.62) const;
    // Stores the session's claims that have a vector and updates the index. Does nothing while
    // not loaded; failures are logged, never thrown.
    asio::awaitable<void> saveSession(SessionToSave session);

    KnowledgeStats getStats() const;
    std::vector<KnowledgeClaim> getSessionClaims(std::string_view sessionId) const;
    bool isLoaded() const { return m_loaded; }

    // The bytes of all vectors held in memory.
    std::size_t vectorBytes() const;
    std::size_t claimCount() const;

private:
    std::filesystem::path m_folder;
    Options m_options;
    KnowledgeIndex m_index;
    // allClaims: the claims of each indexed session in index order, one block per claim file.
    std::vector<std::shared_ptr<const ClaimBlock>> m_blocks;
    bool m_loaded = false;
    bool m_loading = false;
    // False while "index.json" may hold sessions that the index in memory lacks (it could not be
    // read and not be kept aside, or it was never read); a save then reconciles first.
    bool m_indexTrusted = true;
    std::unique_ptr<BackgroundWorker> m_worker;
};

} // namespace korrin::knowledge
