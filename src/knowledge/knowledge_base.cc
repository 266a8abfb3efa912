#include "knowledge/knowledge_base.h"

#include "core/durable_file.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "knowledge/background_worker.h"
#include "knowledge/knowledge_files.h"
#include "knowledge/knowledge_search.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// GCC 12 takes asio's coroutine frame allocator (aligned_alloc, freed by asio's own operator
// delete) for a mismatched pair; the pair is asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korrin::knowledge {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTag = "KnowledgeStore";
constexpr std::string_view kLoadedLine = "[KnowledgeStore] Geladen: {sessions} Sessions, {claims} Claims";
constexpr std::string_view kSavedLine = "[KnowledgeStore] Session gespeichert: {claims} Claims, Score {score}";
constexpr std::string_view kSaveFailedLine = "[KnowledgeStore] Speichern fehlgeschlagen:";
constexpr std::string_view kDamagedPrefix = "index.json.damaged-";

// The quoted log texts begin with the component's tag, which the log adds itself.
std::string untagged(std::string_view line) {
    auto end = line.find("] ");
    return std::string(end == std::string_view::npos ? line : line.substr(end + 2));
}

std::string fill(std::string text, const std::vector<std::pair<std::string_view, std::string>>& values) {
    for (const auto& [placeholder, value] : values) {
        auto at = text.find(placeholder);
        if (at != std::string::npos) text.replace(at, placeholder.size(), value);
    }
    return text;
}

struct FileRead {
    bool exists = false;
    std::optional<std::string> error; // set when the file exists but could not be read
};

// Reads the whole file into `content`, reusing its memory.
FileRead readWholeFile(const fs::path& path, std::string& content) {
    FileRead read;
    content.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        read.exists = errno != ENOENT;
        if (read.exists) read.error = std::strerror(errno);
        return read;
    }
    read.exists = true;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[1 << 16];
    while (true) {
        // Large files are read straight into the string's memory; the rest chunk by chunk.
        std::size_t room = content.capacity() - content.size();
        if (room >= sizeof chunk) {
            std::size_t before = content.size();
            content.resize(content.capacity());
            ssize_t n = ::read(fd, content.data() + before, room);
            if (n < 0 && errno == EINTR) {
                content.resize(before);
                continue;
            }
            content.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n < 0) {
                read.error = std::strerror(errno);
                break;
            }
            if (n == 0) break;
            continue;
        }
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            read.error = std::strerror(errno);
            break;
        }
        if (n == 0) break;
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return read;
}

void ensureFolder(const fs::path& folder) {
    std::error_code error;
    if (fs::is_directory(folder, error)) return;
    fs::create_directories(folder, error);
    if (error) throw Error("cannot create " + folder.string() + ": " + error.message());
}

std::int64_t modificationTimeMs(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

// Keeps the unreadable index under a name of its own, without copying where the file system can
// give the same file a second name. A file that was kept aside before (the same file, found
// again at the next start) is not kept twice. Throws Error when the index cannot be kept.
fs::path keepIndexAside(const fs::path& indexPath, const std::optional<std::string>& content) {
    const fs::path folder = indexPath.parent_path();
    struct stat index {};
    if (::stat(indexPath.c_str(), &index) != 0) throw Error(std::strerror(errno));
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) {
        const std::string name = item.path().filename().string();
        if (name.rfind(kDamagedPrefix, 0) != 0) continue;
        struct stat kept {};
        if (::stat(item.path().c_str(), &kept) == 0 && kept.st_dev == index.st_dev && kept.st_ino == index.st_ino)
            return item.path();
    }
    fs::path aside = folder / (std::string(kDamagedPrefix) + std::to_string(nowMs()));
    for (int n = 1; fs::exists(aside, error); ++n)
        aside = folder / (std::string(kDamagedPrefix) + std::to_string(nowMs()) + "-" + std::to_string(n));
    if (::link(indexPath.c_str(), aside.c_str()) == 0) return aside;
    const std::string linkError = std::strerror(errno);
    if (!content) throw Error(linkError);
    writeFileDurably(aside, *content);
    return aside;
}

struct RebuiltSession {
    KnowledgeSession entry;
    ClaimFileContents claims;
};

// Index entries for the claim files on disk that `known` lacks, oldest file first. Their claims
// carry the session's problem and score; the end of the session is the file's modification time.
std::vector<RebuiltSession> rebuildFromClaimFiles(const fs::path& sessionsFolder, const std::set<std::string>& known) {
    std::vector<RebuiltSession> rebuilt;
    std::error_code error;
    std::string buffer;
    for (const auto& item : fs::directory_iterator(sessionsFolder, error)) {
        const fs::path& path = item.path();
        const std::string id = path.stem().string();
        if (path.extension() != ".json" || !isSafeSessionId(id) || known.count(id) || !item.is_regular_file(error))
            continue;
        RebuiltSession session;
        session.entry.id = id;
        session.entry.startedAt = modificationTimeMs(path);
        FileRead read = readWholeFile(path, buffer);
        if (read.error) {
            log::warning(kTag, "sessions/" + id + ".json cannot be read (" + *read.error + "); its entry is rebuilt without claims");
        } else {
            session.claims = readClaimFile(buffer);
        }
        if (const auto& block = session.claims.block; block && block->size() > 0) {
            std::size_t first = 0;
            for (std::size_t i = 0; i < block->size(); ++i)
                if (block->entry(i).sessionId == id) {
                    first = i;
                    break;
                }
            const auto& claim = block->entry(first);
            if (claim.sessionProblem) session.entry.problem = *claim.sessionProblem;
            session.entry.finalScore = claim.teacherScore;
            session.entry.claimCount = static_cast<std::int64_t>(block->size());
        }
        rebuilt.push_back(std::move(session));
    }
    if (error) log::warning(kTag, "the folder sessions cannot be listed: " + error.message());
    std::sort(rebuilt.begin(), rebuilt.end(), [](const RebuiltSession& a, const RebuiltSession& b) {
        return a.entry.startedAt != b.entry.startedAt ? a.entry.startedAt < b.entry.startedAt : a.entry.id < b.entry.id;
    });
    return rebuilt;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

struct IndexOnDisk {
    KnowledgeIndex index;
    // False when the file is damaged and could not be kept aside: it must not be replaced.
    bool trusted = true;
    // The claims read while rebuilding entries, by session id.
    std::map<std::string, ClaimFileContents> rebuiltClaims;
};

IndexOnDisk readIndexOnDisk(const fs::path& folder) {
    IndexOnDisk disk;
    const fs::path indexPath = folder / "index.json";
    std::string text;
    FileRead read = readWholeFile(indexPath, text);
    if (!read.exists) return disk;

    std::string reason;
    if (read.error) {
        reason = "cannot be read: " + *read.error;
    } else {
        IndexContents contents = readIndexFile(text);
        disk.index = std::move(contents.index);
        if (!contents.clean) reason = joined(contents.problems);
    }
    if (reason.empty()) return disk;

    std::string kept;
    try {
        kept = keepIndexAside(indexPath, read.error ? std::nullopt : std::optional<std::string>(std::move(text)));
    } catch (const Error& e) {
        disk.trusted = false;
        log::error(kTag, "index.json is damaged (" + reason + ") and cannot be kept aside (" + e.message() +
                             "); it will not be replaced in this run");
    }
    std::set<std::string> known;
    for (const auto& session : disk.index.sessions) known.insert(session.id);
    const std::size_t readable = disk.index.sessions.size();
    for (auto& session : rebuildFromClaimFiles(folder / "sessions", known)) {
        disk.index.sessions.push_back(session.entry);
        disk.rebuiltClaims.emplace(session.entry.id, std::move(session.claims));
    }
    if (disk.trusted)
        log::warning(kTag, "index.json is damaged (" + reason + "); kept aside as " + fs::path(kept).filename().string() +
                               "; " + std::to_string(readable) + " entries read from it, " +
                               std::to_string(disk.index.sessions.size() - readable) +
                               " rebuilt from the claim files");
    return disk;
}

struct LoadResult {
    KnowledgeIndex index;
    std::vector<std::shared_ptr<const ClaimBlock>> blocks;
    bool indexTrusted = false;
    std::optional<std::string> failure;
};

struct ClaimFileSlot {
    FileRead read;
    ClaimFileContents contents;
    std::optional<std::string> failure;
};

// Reads the claim files of the index, spread over `threads` threads at file boundaries.
std::vector<ClaimFileSlot> readClaimFiles(const fs::path& sessionsFolder, const std::vector<KnowledgeSession>& sessions,
                                          const std::map<std::string, ClaimFileContents>& alreadyRead, unsigned threads) {
    std::vector<ClaimFileSlot> slots(sessions.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::string buffer;
        VectorArena arena;
        for (std::size_t i = next++; i < sessions.size(); i = next++) {
            const auto& id = sessions[i].id;
            if (alreadyRead.count(id) || !isSafeSessionId(id)) continue;
            try {
                slots[i].read = readWholeFile(sessionsFolder / (id + ".json"), buffer);
                if (slots[i].read.exists && !slots[i].read.error) slots[i].contents = readClaimFile(buffer, &arena);
            } catch (const std::exception& e) {
                slots[i].failure = e.what();
            }
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t helperCount = std::min<std::size_t>(threads > 0 ? threads - 1 : 0, sessions.size() / 2);
    try {
        for (std::size_t t = 0; t < helperCount; ++t) helpers.emplace_back(work);
    } catch (const std::system_error& e) {
        log::warning(kTag, std::string("reading the claim files on one thread only: ") + e.what());
    }
    work();
    for (auto& helper : helpers) helper.join();
    return slots;
}

LoadResult loadKnowledge(const fs::path& folder, unsigned threads) {
    LoadResult result;
    try {
        ensureFolder(folder);
        ensureFolder(folder / "sessions");
        IndexOnDisk disk = readIndexOnDisk(folder);
        result.index = std::move(disk.index);
        result.indexTrusted = disk.trusted;

        auto slots = readClaimFiles(folder / "sessions", result.index.sessions, disk.rebuiltClaims, threads);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const std::string& id = result.index.sessions[i].id;
            const std::string file = "sessions/" + id + ".json";
            auto rebuilt = disk.rebuiltClaims.find(id);
            ClaimFileContents& contents = rebuilt != disk.rebuiltClaims.end() ? rebuilt->second : slots[i].contents;
            if (rebuilt == disk.rebuiltClaims.end()) {
                if (!isSafeSessionId(id)) {
                    log::warning(kTag, "the session id \"" + id + "\" cannot name a claim file; the session has no claims");
                    continue;
                }
                if (slots[i].failure) {
                    log::warning(kTag, file + " cannot be read (" + *slots[i].failure + "); the session has no claims");
                    continue;
                }
                if (!slots[i].read.exists) {
                    log::warning(kTag, file + " is missing; the session has no claims");
                    continue;
                }
                if (slots[i].read.error) {
                    log::warning(kTag, file + " cannot be read (" + *slots[i].read.error + "); the session has no claims");
                    continue;
                }
            }
            if (!contents.block) {
                log::warning(kTag, file + " is " + joined(contents.problems) + "; the session has no claims");
                continue;
            }
            if (!contents.problems.empty()) log::warning(kTag, file + ": " + joined(contents.problems));
            if (contents.block->size() > 0) result.blocks.push_back(contents.block);
        }
    } catch (const std::exception& e) {
        result.failure = e.what();
    }
    return result;
}

// The index as it will be written: when the one on disk was never read (or could not be kept
// aside), it is read now and its entries come first, so that no stored session drops out.
struct IndexWrite {
    KnowledgeIndex index;
    bool reconciled = false;
};

IndexWrite writeIndex(const fs::path& folder, KnowledgeIndex index, bool trusted) {
    IndexWrite write;
    if (!trusted) {
        IndexOnDisk disk = readIndexOnDisk(folder);
        if (!disk.trusted) throw Error("index.json can neither be read nor kept aside, so it is not replaced");
        std::vector<KnowledgeSession> merged;
        std::set<std::string> onDisk;
        for (const auto& stored : disk.index.sessions) {
            onDisk.insert(stored.id);
            auto ours = std::find_if(index.sessions.begin(), index.sessions.end(),
                                     [&](const KnowledgeSession& s) { return s.id == stored.id; });
            merged.push_back(ours != index.sessions.end() ? *ours : stored);
        }
        for (const auto& session : index.sessions)
            if (!onDisk.count(session.id)) merged.push_back(session);
        index.sessions = std::move(merged);
        write.reconciled = true;
    }
    writeFileDurably(folder / "index.json", indexFileText(index));
    write.index = std::move(index);
    return write;
}

// Sorts highest first; a score that is not a number sorts last.
bool scoreAbove(double a, double b) {
    if (std::isnan(b)) return !std::isnan(a);
    return a > b;
}

} // namespace

KnowledgeBase::KnowledgeBase(std::filesystem::path appDataDir) : KnowledgeBase(std::move(appDataDir), Options{}) {}

KnowledgeBase::KnowledgeBase(std::filesystem::path appDataDir, Options options)
    : m_folder(std::move(appDataDir) / "knowledge"), m_options(options), m_worker(std::make_unique<BackgroundWorker>()) {}

KnowledgeBase::~KnowledgeBase() = default;

asio::awaitable<void> KnowledgeBase::init() {
    if (m_loaded || m_loading) co_return;
    m_loading = true;
    LoadResult result;
    try {
        // Lambdas with captures are named before they meet co_await: GCC 12 destroys the captures
        // of a lambda temporary in a co_await expression twice.
        auto load = [folder = m_folder, threads = m_options.loadThreads] { return loadKnowledge(folder, threads); };
        result = co_await m_worker->run(std::move(load));
    } catch (const std::exception& e) {
        result.failure = e.what();
    }
    m_index = std::move(result.index);
    m_blocks = std::move(result.blocks);
    m_indexTrusted = result.indexTrusted;
    if (result.failure) {
        log::warning(kTag, "Initialisation failed; the knowledge base works with what was read (the app-data folder "
                           "may be unreachable): " + *result.failure);
    } else {
        log::info(kTag, fill(untagged(kLoadedLine), {{"{sessions}", std::to_string(m_index.sessions.size())},
                                                     {"{claims}", std::to_string(claimCount())}}));
    }
    m_loaded = true;
    m_loading = false;
}

asio::awaitable<std::vector<KnowledgeHit>> KnowledgeBase::search(std::vector<double> query, std::size_t maxHits,
                                                                 double minSimilarity) const {
    if (!m_loaded || claimCount() == 0) co_return std::vector<KnowledgeHit>{};
    co_return searchClaims(m_blocks, query, maxHits, minSimilarity);
}

asio::awaitable<void> KnowledgeBase::saveSession(SessionToSave session) {
    if (!m_loaded) co_return;
    std::optional<std::string> failure;
    try {
        if (!isSafeSessionId(session.sessionId))
            throw Error("the session id \"" + session.sessionId + "\" cannot name a claim file");

        auto stored = std::make_shared<std::vector<KnowledgeClaim>>();
        const bool validated = session.finalScore >= kValidationScore;
        for (auto& claim : session.claims) {
            if (claim.embedding.empty()) continue;
            stored->push_back({std::move(claim.id), std::move(claim.text), std::move(claim.agent), session.sessionId,
                               session.problem, std::move(claim.embedding), claim.timestamp, session.finalScore,
                               validated});
        }

        auto writeClaims = [file = m_folder / "sessions" / (session.sessionId + ".json"), stored] {
            writeFileDurably(file, claimFileText(*stored));
            return true;
        };
        co_await m_worker->run(std::move(writeClaims));

        KnowledgeSession entry{session.sessionId,
                               session.problem,
                               nowMs(),
                               session.finalScore,
                               session.terminationReason,
                               static_cast<std::int64_t>(stored->size()),
                               session.profileA,
                               session.profileB};
        auto existing = std::find_if(m_index.sessions.begin(), m_index.sessions.end(),
                                     [&](const KnowledgeSession& s) { return s.id == entry.id; });
        if (existing != m_index.sessions.end()) *existing = entry;
        else m_index.sessions.push_back(entry);

        m_index.lastUpdated = nowMs();
        auto writeIndexFile = [folder = m_folder, index = m_index, trusted = m_indexTrusted] {
            return writeIndex(folder, index, trusted);
        };
        IndexWrite written = co_await m_worker->run(std::move(writeIndexFile));
        if (written.reconciled) {
            // The index on disk was read and merged in: its entries come first, then this run's.
            m_index.sessions = std::move(written.index.sessions);
            m_indexTrusted = true;
        }

        std::vector<std::shared_ptr<const ClaimBlock>> blocks;
        for (const auto& block : m_blocks) {
            if (!block->holdsSession(session.sessionId)) blocks.push_back(block);
            else if (auto rest = block->without(session.sessionId)) blocks.push_back(std::move(rest));
        }
        if (!stored->empty()) blocks.push_back(ClaimBlock::fromClaims(*stored));
        m_blocks = std::move(blocks);

        log::info(kTag, fill(untagged(kSavedLine), {{"{claims}", std::to_string(stored->size())},
                                                    {"{score}", numberToString(session.finalScore)}}));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) log::error(kTag, untagged(kSaveFailedLine) + " " + *failure);
}

KnowledgeStats KnowledgeBase::getStats() const {
    KnowledgeStats stats;
    stats.isLoaded = m_loaded;
    stats.totalSessions = static_cast<std::int64_t>(m_index.sessions.size());
    for (const auto& block : m_blocks) {
        stats.totalClaims += static_cast<std::int64_t>(block->size());
        stats.validatedClaims += static_cast<std::int64_t>(block->validatedCount());
    }
    if (stats.totalClaims > 0)
        stats.validationRate =
            roundHalfUp(static_cast<double>(stats.validatedClaims) / static_cast<double>(stats.totalClaims) * 100);
    if (!m_index.sessions.empty()) {
        double sum = 0;
        for (const auto& session : m_index.sessions) sum += session.finalScore;
        stats.averageScore = roundHalfUp(sum / static_cast<double>(m_index.sessions.size()));
    }
    stats.sessions.assign(m_index.sessions.rbegin(), m_index.sessions.rend());
    stats.topSessions = stats.sessions;
    std::stable_sort(stats.topSessions.begin(), stats.topSessions.end(),
                     [](const KnowledgeSession& a, const KnowledgeSession& b) { return scoreAbove(a.finalScore, b.finalScore); });
    if (stats.topSessions.size() > 5) stats.topSessions.resize(5);
    return stats;
}

std::vector<KnowledgeClaim> KnowledgeBase::getSessionClaims(std::string_view sessionId) const {
    std::vector<KnowledgeClaim> claims;
    for (const auto& block : m_blocks)
        for (std::size_t i = 0; i < block->size(); ++i)
            if (block->entry(i).sessionId == sessionId) claims.push_back(block->claim(i));
    return claims;
}

std::size_t KnowledgeBase::vectorBytes() const {
    std::size_t bytes = 0;
    for (const auto& block : m_blocks) bytes += block->vectorBytes();
    return bytes;
}

std::size_t KnowledgeBase::claimCount() const {
    std::size_t count = 0;
    for (const auto& block : m_blocks) count += block->size();
    return count;
}

} // namespace korrin::knowledge
