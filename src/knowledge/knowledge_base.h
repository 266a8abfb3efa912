#pragma once
// The cross-session knowledge base: the claims of every finished session, with their vectors, in
// JSON files under "knowledge/" in the app-data folder. A new session searches it with the vector
// of its problem; a finished session is saved into it. There is one per process.
//
//   Not loaded ──first init──▶ Loading ──▶ Loaded (for the rest of the run, whatever init met)
//
// Several processes (the window, `korrin serve`, `korrin ask`) share the folder. Every change is a
// read-modify-write under an flock on "knowledge/.lock": a save reads "index.json" afresh, adds
// its entry and writes it durably, never a copy read earlier (the entries in memory stand in for
// the file's only when its bytes are those this process last read or wrote). A long-running process notices that
// another one wrote the index (its size, times and inode, one stat) before it searches or saves,
// or when a caller awaits `refresh()`, and then reads only the claim files of new or changed
// sessions. At init, under the lock, temporary files that a crashed write left are removed and
// claim files without an index entry are adopted into the index.
//
// Files are read and written on a worker thread. An index that is damaged (not JSON, or without
// a "sessions" list) is never overwritten unseen: it is kept aside under
// "index.json.damaged-{time}" and its sessions are rebuilt from the claim files on disk.

#include "knowledge/knowledge_records.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin {
class SerialWorker;
}

namespace korrin::knowledge {

class ClaimBlock;
// What a file job of the knowledge base found on disk.
struct KnowledgeDiskView;

// Which file "index.json" was when it was last read or written: another process's write replaces
// it by a new file, so one of these changes.
struct IndexFileStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const IndexFileStamp&) const = default;
};

// What "index.json" held, byte for byte, when the index in memory was read from it or written to
// it: its length and a hash of its bytes. A save finds the file still holding those bytes (no
// other process wrote meanwhile) and takes the index from memory instead of parsing it again.
struct IndexFileText {
    std::size_t size = 0;
    std::size_t hash = 0;
    bool operator==(const IndexFileText&) const = default;
};

class KnowledgeBase {
public:
    struct Options {
        // Claim files are parsed on this many threads at load (split at file boundaries).
        unsigned loadThreads = 2;
        // How long a save waits for another process to let go of the knowledge folder.
        std::chrono::milliseconds lockWait{30000};
    };

    // The files live in appDataDir / "knowledge".
    explicit KnowledgeBase(std::filesystem::path appDataDir);
    KnowledgeBase(std::filesystem::path appDataDir, Options options);
    ~KnowledgeBase();
    KnowledgeBase(const KnowledgeBase&) = delete;
    KnowledgeBase& operator=(const KnowledgeBase&) = delete;

    // Loads the files once per run. A second call while the first runs returns at once. Never fails.
    asio::awaitable<void> init();
    // Waits until a load under way has ended (at once when none runs): for a caller that must
    // see its result, where a second init returns at once.
    asio::awaitable<void> loadEnded();
    // Takes in what other processes stored since the index was last read. When the index file is
    // unchanged this is one stat and no wait; else the changed index and the claim files of its
    // new or changed sessions are read on the worker. Does nothing while not loaded; never fails.
    // search and saveSession do it themselves; callers of getStats and getSessionClaims that want
    // other processes' sessions await it first.
    asio::awaitable<void> refresh();
    // The stored claims closest to the query, by cosine over the common leading components,
    // validated claims ordered as if 0.05 closer. Nothing while not loaded.
    asio::awaitable<std::vector<KnowledgeHit>> search(std::vector<double> query, std::size_t maxHits = 8,
                                                      double minSimilarity = 0.62);
    // Stores the session's claims that have a vector and adds its entry to the index on disk.
    // Does nothing while not loaded; failures are logged, never thrown.
    asio::awaitable<void> saveSession(SessionToSave session);

    // Claims another store holds (a team's shared sessions, this process's copy) that search scans
    // after the files' own, by the same rules; a session the files hold too is scanned once, as
    // the files have it. Replaces what was set before; none: the files alone.
    void setOuterClaims(std::vector<std::shared_ptr<const ClaimBlock>> blocks, std::vector<std::string> blockSessions);
    // Called with the session's id after each save that stored it (index and claims), on the
    // caller's thread of saveSession. One listener; none removes it.
    void onSessionSaved(std::function<void(const std::string& sessionId)> listener);

    // From the state in memory, as of the last init, refresh, search or save.
    KnowledgeStats getStats() const;
    std::vector<KnowledgeClaim> getSessionClaims(std::string_view sessionId) const;
    bool isLoaded() const { return m_loaded; }

    // The bytes of all vectors held in memory.
    std::size_t vectorBytes() const;
    std::size_t claimCount() const;

private:
    void takeIn(KnowledgeDiskView& view);

    std::filesystem::path m_folder;
    Options m_options;
    KnowledgeIndex m_index;
    // allClaims: the claims of each indexed session in index order, a session saved in this run
    // moved to the end; one block per claim file, beside the id of the session whose file it is.
    std::vector<std::shared_ptr<const ClaimBlock>> m_blocks;
    std::vector<std::string> m_blockSessions;
    std::vector<std::shared_ptr<const ClaimBlock>> m_outerBlocks;
    std::vector<std::string> m_outerSessions;
    std::function<void(const std::string&)> m_savedListener;
    // The index entries whose claim files are in memory, as they were when read: an entry that
    // another process changes (by saving its session again) is read anew.
    std::map<std::string, KnowledgeSession> m_readEntries;
    // Entries of this run whose index write failed; the next save writes them too.
    std::vector<KnowledgeSession> m_unwritten;
    IndexFileStamp m_stamp;
    // Set while m_index, without the entries of m_unwritten, is exactly what the index file held
    // when it was last read or written.
    std::optional<IndexFileText> m_indexText;
    bool m_loaded = false;
    bool m_loading = false;
    // Callers of loadEnded() while the load runs.
    std::vector<std::function<void(bool)>> m_loadWaiters;
    // Saves under way, and the refreshes that wait for them: a refresh queued behind a save would
    // read the index that save wrote with the entries known before it, and read the saved
    // session's claims a second time.
    std::size_t m_savesGoing = 0;
    std::vector<std::function<void(bool)>> m_saveWaiters;
    std::unique_ptr<SerialWorker> m_worker;
};

// The browser's search over stored sessions, in their order: all of them when the search text is
// empty after trimming; else those whose problem, lower-cased, contains the whole search text,
// lower-cased but not trimmed (a leading blank must stand in the problem too).
std::vector<KnowledgeSession> sessionsMatching(std::vector<KnowledgeSession> sessions, std::string_view searchText);

} // namespace korrin::knowledge
