#include "knowledge/knowledge_base.h"

#include "core/core_texts.h"
#include "core/durable_file.h"
#include "core/error.h"
#include "core/folder_lock.h"
#include "core/log.h"
#include "core/one_shot.h"
#include "core/serial_worker.h"
#include "core/text.h"
#include "knowledge/knowledge_files.h"
#include "session/session.h"
#include "knowledge/knowledge_search.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

// GCC 12 takes asio's coroutine frame allocator (aligned_alloc, freed by asio's own operator
// delete) for a mismatched pair; the pair is asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korrin::knowledge {

struct KnowledgeDiskView {
    // False when the index could not be read as an index (damaged, and the job may not repair
    // it): the state in memory stays as it is.
    bool indexRead = false;
    KnowledgeIndex index;
    IndexFileStamp stamp;
    // Set when `index` is exactly what the file holds (read without anything left out or mended
    // in, or just written).
    std::optional<IndexFileText> indexText;
    // The claims read, one pair per session whose claim file was read, in index order; no block
    // when the file gave no claims.
    std::vector<std::pair<std::string, std::shared_ptr<const ClaimBlock>>> claims;
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTag = "KnowledgeStore";
constexpr std::string_view kLoadedLine = "[KnowledgeStore] Geladen: {sessions} Sessions, {claims} Claims";
constexpr std::string_view kSavedLine = "[KnowledgeStore] Session gespeichert: {claims} Claims, Score {score}";
constexpr std::string_view kSaveFailedLine = "[KnowledgeStore] Speichern fehlgeschlagen:";
// A damaged file is kept aside as "{name}.damaged-{ms}" beside it.
constexpr std::string_view kDamagedSuffix = ".damaged-";
constexpr std::string_view kLockFile = ".lock";

// The quoted log texts begin with the component's tag, which the log adds itself.
std::string untagged(std::string_view line) {
    auto end = line.find("] ");
    return std::string(end == std::string_view::npos ? line : line.substr(end + 2));
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

struct FileRead {
    bool exists = false;
    std::optional<std::string> error; // set when the file exists but could not be read
    IndexFileStamp stamp;              // of the file that was opened
};

IndexFileStamp stampOf(const struct stat& info) {
    IndexFileStamp stamp;
    stamp.exists = true;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::int64_t>(info.st_size);
    stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changedNs = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return stamp;
}

IndexFileText textOf(std::string_view text) { return {text.size(), std::hash<std::string_view>{}(text)}; }

IndexFileStamp stampOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return stampOf(info);
}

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
    if (::fstat(fd, &info) == 0) {
        read.stamp = stampOf(info);
        if (info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    }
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
    if (error) throw Error(folderCreateFailedMessage(error, folder));
}

std::int64_t modificationTimeMs(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

// Every write in the knowledge folder happens under its lock, so whoever holds the lock and finds
// a temporary file of writeFileDurably finds what a crashed write left.
std::vector<fs::path> leftTemporaryFiles(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error))
        if (isDurableWriteTemporary(item.path().filename().string()) && item.is_regular_file(error))
            found.push_back(item.path());
    return found;
}

// Call only under the folder lock.
void removeLeftTemporaryFiles(const fs::path& folder) {
    std::vector<std::string> removed;
    for (const std::string sub : {"", "sessions/"})
        for (const auto& path : leftTemporaryFiles(folder / sub)) {
            const std::string name = sub + path.filename().string();
            std::error_code error;
            if (fs::remove(path, error)) removed.push_back(name);
            else log::warning(kTag, "the temporary file " + name + " cannot be removed: " + error.message());
        }
    if (!removed.empty())
        log::warning(kTag, "removed " + std::to_string(removed.size()) +
                               " temporary files that an interrupted write left: " + joined(removed, ", "));
}

// Keeps an unreadable file (the index or a claim file) under a name of its own beside it,
// "{name}.damaged-{ms}", without copying where the file system can give the same file a second
// name. A file that was kept aside before (the same file, found again at the next start) is not
// kept twice. Throws Error when the file cannot be kept.
fs::path keepFileAside(const fs::path& path, const std::optional<std::string>& content) {
    const fs::path folder = path.parent_path();
    const std::string prefix = path.filename().string() + std::string(kDamagedSuffix);
    struct stat damaged {};
    if (::stat(path.c_str(), &damaged) != 0) throw Error(std::strerror(errno));
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) {
        const std::string name = item.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        struct stat kept {};
        if (::stat(item.path().c_str(), &kept) == 0 && kept.st_dev == damaged.st_dev && kept.st_ino == damaged.st_ino)
            return item.path();
    }
    fs::path aside = folder / (prefix + std::to_string(nowMs()));
    for (int n = 1; fs::exists(aside, error); ++n)
        aside = folder / (prefix + std::to_string(nowMs()) + "-" + std::to_string(n));
    if (::link(path.c_str(), aside.c_str()) == 0) return aside;
    const std::string linkError = std::strerror(errno);
    if (!content) throw Error(linkError);
    writeFileDurably(aside, *content);
    return aside;
}

// The ids of the claim files on disk that `known` lacks.
std::vector<std::string> claimFilesWithoutEntry(const fs::path& sessionsFolder, const std::set<std::string>& known) {
    std::vector<std::string> ids;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(sessionsFolder, error)) {
        const fs::path& path = item.path();
        const std::string id = path.stem().string();
        if (path.extension() == ".json" && session::isSafeSessionId(id) && !known.count(id) && item.is_regular_file(error))
            ids.push_back(id);
    }
    if (error) log::warning(kTag, "the folder sessions cannot be listed: " + error.message());
    return ids;
}

struct RebuiltSession {
    KnowledgeSession entry;
    ClaimFileContents claims;
};

// Index entries for the claim files on disk that `known` lacks, oldest file first, from what the
// files hold: their claims carry the session's problem and score; the end of the session is the
// file's modification time.
std::vector<RebuiltSession> rebuildFromClaimFiles(const fs::path& sessionsFolder, const std::set<std::string>& known) {
    std::vector<RebuiltSession> rebuilt;
    std::string buffer;
    for (const std::string& id : claimFilesWithoutEntry(sessionsFolder, known)) {
        const fs::path path = sessionsFolder / (id + ".json");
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
    std::sort(rebuilt.begin(), rebuilt.end(), [](const RebuiltSession& a, const RebuiltSession& b) {
        return a.entry.startedAt != b.entry.startedAt ? a.entry.startedAt < b.entry.startedAt : a.entry.id < b.entry.id;
    });
    return rebuilt;
}

std::set<std::string> idsOf(const std::vector<KnowledgeSession>& sessions) {
    std::set<std::string> ids;
    for (const auto& session : sessions) ids.insert(session.id);
    return ids;
}

// Replaces the entry with the same id in its place, or appends it.
void putEntry(std::vector<KnowledgeSession>& sessions, const KnowledgeSession& entry) {
    auto existing = std::find_if(sessions.begin(), sessions.end(), [&](const KnowledgeSession& s) { return s.id == entry.id; });
    if (existing != sessions.end()) *existing = entry;
    else sessions.push_back(entry);
}

// How far reading the index may repair what it finds.
enum class Mending {
    // Reads only (a refresh, without the lock): a damaged index is reported and left alone.
    None,
    // A damaged index, or one with entries that a rewrite would lose, is kept aside and the
    // sessions it lacks are rebuilt from the claim files (a save, under the lock).
    Damaged,
    // Besides, claim files without an index entry are adopted into it (init).
    AlsoOrphans,
};

struct IndexOnDisk {
    KnowledgeIndex index;
    // The file that was read.
    IndexFileStamp stamp;
    // Set when `index` is exactly what the file holds.
    std::optional<IndexFileText> text;
    // False when the index is damaged: not JSON, no "sessions" list, or unreadable.
    bool usable = true;
    // False when entries of the file were left out or values read as empty.
    bool clean = true;
    // False when the file is damaged and could not be kept aside: it must not be replaced.
    bool trusted = true;
    // The index differs from the file (entries rebuilt, adopted or left out): it is to be written.
    bool mended = false;
    // The claims read while rebuilding entries, by session id.
    std::map<std::string, ClaimFileContents> rebuiltClaims;
};

// The index this process holds, and the bytes of the file it was read from or written to.
struct HeldIndex {
    KnowledgeIndex index;
    std::optional<IndexFileText> text;
};

// With `held`, a file that still holds the bytes the held index came from is not parsed again:
// the held index is moved into the result.
IndexOnDisk readIndexOnDisk(const fs::path& folder, Mending mending, HeldIndex* held = nullptr) {
    IndexOnDisk disk;
    const fs::path indexPath = folder / "index.json";
    std::string text;
    FileRead read = readWholeFile(indexPath, text);
    disk.stamp = read.stamp;

    std::string reason;
    if (read.error) {
        disk.usable = disk.clean = false;
        reason = "cannot be read: " + *read.error;
    } else if (read.exists) {
        const IndexFileText readText = textOf(text);
        if (held && held->text == readText) {
            disk.index = std::move(held->index);
        } else {
            IndexContents contents = readIndexFile(text);
            disk.usable = contents.usable;
            disk.clean = contents.clean;
            disk.index = std::move(contents.index);
            if (!contents.clean) reason = joined(contents.problems, "; ");
        }
        if (disk.usable && disk.clean) disk.text = readText;
    }
    if (mending == Mending::None) return disk;

    const bool keepAside = !reason.empty();
    std::string kept;
    if (keepAside) {
        try {
            kept = keepFileAside(indexPath, read.error ? std::nullopt : std::optional<std::string>(std::move(text)));
        } catch (const Error& e) {
            disk.trusted = false;
            log::error(kTag, "index.json " + std::string(disk.usable ? "has entries this version cannot take over" : "is damaged") +
                                 " (" + reason + ") and cannot be kept aside (" + e.message() +
                                 "); it will not be replaced in this run");
        }
    }
    if (!keepAside && mending != Mending::AlsoOrphans) return disk;

    const std::size_t readable = disk.index.sessions.size();
    std::vector<std::string> adopted;
    for (auto& session : rebuildFromClaimFiles(folder / "sessions", idsOf(disk.index.sessions))) {
        adopted.push_back(session.entry.id);
        disk.index.sessions.push_back(session.entry);
        disk.rebuiltClaims.emplace(session.entry.id, std::move(session.claims));
    }
    disk.mended = keepAside || !adopted.empty();
    if (disk.mended) disk.text.reset();
    if (keepAside && disk.trusted) {
        log::warning(kTag, "index.json " + std::string(disk.usable ? "has entries this version cannot take over" : "is damaged") +
                               " (" + reason + "); kept aside as " + fs::path(kept).filename().string() + "; " +
                               std::to_string(readable) + " entries read from it, " + std::to_string(adopted.size()) +
                               " rebuilt from the claim files");
    } else if (!adopted.empty()) {
        log::warning(kTag, std::to_string(adopted.size()) +
                               " claim files had no index entry (a save was cut short) and are adopted into the index: " +
                               joined(adopted, ", "));
    }
    return disk;
}

struct ClaimFileSlot {
    FileRead read;
    ClaimFileContents contents;
    std::optional<std::string> failure;
    // The text of a file that gave no claims, for the copy kept aside.
    std::optional<std::string> damagedText;
};

// Reads the claim files of the given sessions, spread over `threads` threads at file boundaries.
std::vector<ClaimFileSlot> readClaimFiles(const fs::path& sessionsFolder, const std::vector<KnowledgeSession>& sessions,
                                          const std::map<std::string, ClaimFileContents>& alreadyRead, unsigned threads) {
    std::vector<ClaimFileSlot> slots(sessions.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::string buffer;
        VectorArena arena;
        for (std::size_t i = next++; i < sessions.size(); i = next++) {
            const auto& id = sessions[i].id;
            if (alreadyRead.count(id) || !session::isSafeSessionId(id)) continue;
            try {
                slots[i].read = readWholeFile(sessionsFolder / (id + ".json"), buffer);
                if (slots[i].read.exists && !slots[i].read.error) {
                    slots[i].contents = readClaimFile(buffer, &arena);
                    if (!slots[i].contents.block) slots[i].damagedText = buffer;
                }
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

// A claim file that was read and gave no claims.
struct DamagedClaimFile {
    std::string id;
    // What is wrong, as the warning says it: "is not JSON (…)", "cannot be read (…)".
    std::string fault;
    // The file as it was read; another process may have replaced it since.
    IndexFileStamp stamp;
    std::optional<std::string> text;
};

bool sameFileUnchanged(const IndexFileStamp& a, const IndexFileStamp& b) {
    return a.exists && b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modifiedNs == b.modifiedNs;
}

// Keeps damaged claim files aside and puts an empty claim list in their place, so their sessions
// stay listed without claims and the next reader (this process or another) finds nothing to warn
// about: one warning per damaged file, not one per command. A file that another process replaced
// meanwhile is left to the next read, and one that cannot be kept aside stays and is reported as
// before.
void keepClaimFilesAside(const fs::path& folder, const std::vector<DamagedClaimFile>& damaged,
                         std::chrono::milliseconds lockWait) {
    std::optional<FolderLock> lock;
    std::string lockFailure;
    try {
        lock.emplace(folder / kLockFile, lockWait);
    } catch (const Error& e) {
        lockFailure = e.message();
    }
    for (const auto& file : damaged) {
        const std::string name = "sessions/" + file.id + ".json";
        const fs::path path = folder / name;
        std::string failure = lockFailure;
        if (lock) {
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) failure = "it is not a plain file";
            else if (!sameFileUnchanged(stampOf(info), file.stamp)) continue;
        }
        if (failure.empty()) {
            try {
                const fs::path aside = keepFileAside(path, file.text);
                writeFileDurably(path, claimFileText({}));
                log::warning(kTag, name + " " + file.fault + "; kept aside as " + aside.filename().string() +
                                       "; the session has no claims");
                continue;
            } catch (const Error& e) {
                failure = e.message();
            }
        }
        log::warning(kTag, name + " " + file.fault + "; the session has no claims (the file cannot be kept aside: " +
                               failure + ")");
    }
}

using SessionBlocks = std::vector<std::pair<std::string, std::shared_ptr<const ClaimBlock>>>;

// The claims of the given sessions, one pair per session in their order (no block when the file
// gave no claims); what was wrong with a file is logged, and a file that cannot be read is kept
// aside. Call without the folder lock: keeping files aside takes it.
SessionBlocks readSessionClaims(const fs::path& folder, const std::vector<KnowledgeSession>& sessions,
                                std::map<std::string, ClaimFileContents>& alreadyRead, unsigned threads,
                                std::chrono::milliseconds lockWait) {
    SessionBlocks blocks;
    std::vector<DamagedClaimFile> damaged;
    auto slots = readClaimFiles(folder / "sessions", sessions, alreadyRead, threads);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const std::string& id = sessions[i].id;
        blocks.emplace_back(id, nullptr);
        const std::string file = "sessions/" + id + ".json";
        auto rebuilt = alreadyRead.find(id);
        ClaimFileContents& contents = rebuilt != alreadyRead.end() ? rebuilt->second : slots[i].contents;
        if (rebuilt == alreadyRead.end()) {
            if (!session::isSafeSessionId(id)) {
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
                // A read that failed (no descriptor left, an I/O error, no permission) says nothing
                // about the file's text: it stays as it is for the next read.
                log::warning(kTag, file + " cannot be read (" + *slots[i].read.error + "); the session has no claims");
                continue;
            }
            if (!contents.block) {
                damaged.push_back({id, "is " + joined(contents.problems, "; "), slots[i].read.stamp,
                                   std::move(slots[i].damagedText)});
                continue;
            }
        }
        if (!contents.block) {
            log::warning(kTag, file + " is " + joined(contents.problems, "; ") + "; the session has no claims");
            continue;
        }
        if (!contents.problems.empty()) log::warning(kTag, file + ": " + joined(contents.problems, "; "));
        if (contents.block->size() > 0) blocks.back().second = contents.block;
    }
    if (!damaged.empty()) keepClaimFilesAside(folder, damaged, lockWait);
    return blocks;
}

// The sessions of the index whose claim files this process has not read as they now are.
std::vector<KnowledgeSession> sessionsToRead(const KnowledgeIndex& index, const std::map<std::string, KnowledgeSession>& read,
                                             std::string_view except = {}) {
    std::vector<KnowledgeSession> sessions;
    for (const auto& session : index.sessions) {
        if (session.id == except) continue;
        auto known = read.find(session.id);
        if (known == read.end() || known->second != session) sessions.push_back(session);
    }
    return sessions;
}

struct LoadResult {
    KnowledgeDiskView view;
    std::optional<std::string> failure;
};

// Whether another process's crash left something for init to repair: temporary files, a damaged
// index, or claim files without an index entry.
bool needsMending(const fs::path& folder, const IndexOnDisk& disk) {
    if (!disk.usable || !disk.clean) return true;
    if (!leftTemporaryFiles(folder).empty() || !leftTemporaryFiles(folder / "sessions").empty()) return true;
    return !claimFilesWithoutEntry(folder / "sessions", idsOf(disk.index.sessions)).empty();
}

LoadResult loadKnowledge(const fs::path& folder, unsigned threads, std::chrono::milliseconds lockWait) {
    LoadResult result;
    try {
        ensureFolder(folder);
        ensureFolder(folder / "sessions");
        // Most starts find nothing to repair and read without the lock; a repair changes files,
        // so it takes the lock and looks again.
        IndexOnDisk disk = readIndexOnDisk(folder, Mending::None);
        if (needsMending(folder, disk)) {
            std::optional<FolderLock> lock;
            try {
                lock.emplace(folder / kLockFile, lockWait);
            } catch (const Error& e) {
                log::warning(kTag, e.message() + "; files left by an interrupted write stay for now");
            }
            if (lock) removeLeftTemporaryFiles(folder);
            disk = readIndexOnDisk(folder, Mending::AlsoOrphans);
            if (lock && disk.mended && disk.trusted) {
                try {
                    const std::string text = indexFileText(disk.index);
                    writeFileDurably(folder / "index.json", text);
                    disk.stamp = stampOf(folder / "index.json");
                    disk.text = textOf(text);
                } catch (const Error& e) {
                    log::warning(kTag, "the repaired index cannot be written (" + e.message() + "); it holds for this run");
                }
            }
        }
        result.view.index = std::move(disk.index);
        result.view.stamp = disk.stamp;
        result.view.indexText = disk.text;
        result.view.indexRead = true;
        result.view.claims = readSessionClaims(folder, result.view.index.sessions, disk.rebuiltClaims, threads, lockWait);
    } catch (const std::exception& e) {
        result.failure = e.what();
    }
    return result;
}

KnowledgeDiskView readChanges(const fs::path& folder, const std::map<std::string, KnowledgeSession>& read,
                              unsigned threads, std::chrono::milliseconds lockWait) {
    KnowledgeDiskView view;
    IndexOnDisk disk = readIndexOnDisk(folder, Mending::None);
    view.stamp = disk.stamp;
    if (!disk.usable) {
        log::warning(kTag, "index.json was changed and is damaged; the knowledge base keeps what it holds until the "
                           "next save repairs the index");
        return view;
    }
    view.index = std::move(disk.index);
    view.indexText = disk.text;
    view.indexRead = true;
    std::map<std::string, ClaimFileContents> none;
    view.claims = readSessionClaims(folder, sessionsToRead(view.index, read), none, threads, lockWait);
    return view;
}

struct SaveJob {
    fs::path folder;
    std::shared_ptr<const std::vector<KnowledgeClaim>> claims;
    KnowledgeSession entry;
    // Entries of this run whose index write failed before, and the index in memory (its entries
    // hold more than an entry rebuilt from a claim file).
    std::vector<KnowledgeSession> unwritten;
    HeldIndex held;
    std::map<std::string, KnowledgeSession> read;
    std::chrono::milliseconds lockWait;
    unsigned threads;
};

struct SaveResult {
    KnowledgeDiskView view;
    KnowledgeSession entry;
    // Set when the claim file was written but the index was not.
    std::optional<std::string> indexFailure;
};

// Writes the claim file, then reads the index afresh, adds the entry and writes it, all under the
// folder lock; then reads the claim files of sessions that other processes stored meanwhile.
SaveResult saveToDisk(SaveJob& job) {
    SaveResult result;
    ensureFolder(job.folder);
    ensureFolder(job.folder / "sessions");
    FolderLock lock(job.folder / kLockFile, job.lockWait);
    writeFileDurably(job.folder / "sessions" / (job.entry.id + ".json"), claimFileText(*job.claims));
    result.entry = job.entry;
    result.entry.startedAt = nowMs();
    try {
        // The held index stands in for the file only while the file holds the bytes it came
        // from; it then equals the file's index with the unwritten entries put in, which the
        // lines below put in again in the same order.
        IndexOnDisk disk = readIndexOnDisk(job.folder, Mending::Damaged, &job.held);
        if (!disk.trusted) throw Error("index.json can neither be read nor kept aside, so it is not replaced");
        KnowledgeIndex index = std::move(disk.index);
        // A rebuilt index finds this session's claim file too; its entry goes to the end as the newest.
        if (disk.rebuiltClaims.count(result.entry.id))
            std::erase_if(index.sessions, [&](const KnowledgeSession& s) { return s.id == result.entry.id; });
        for (auto& entry : index.sessions) {
            if (!disk.rebuiltClaims.count(entry.id)) continue;
            // Rebuilt entries come only from a file that was parsed, so the held index is whole.
            const auto& known = job.held.index.sessions;
            auto ours = std::find_if(known.begin(), known.end(), [&](const KnowledgeSession& s) { return s.id == entry.id; });
            if (ours != known.end()) entry = *ours;
        }
        for (const auto& entry : job.unwritten) putEntry(index.sessions, entry);
        // What another version stored with the session stays with it.
        for (const auto& entry : index.sessions)
            if (entry.id == result.entry.id) result.entry.otherMembers = entry.otherMembers;
        putEntry(index.sessions, result.entry);
        index.lastUpdated = nowMs();
        const std::string text = indexFileText(index);
        writeFileDurably(job.folder / "index.json", text);
        result.view.stamp = stampOf(job.folder / "index.json");
        result.view.indexText = textOf(text);
        lock.release();

        result.view.index = std::move(index);
        result.view.indexRead = true;
        result.view.claims = readSessionClaims(job.folder, sessionsToRead(result.view.index, job.read, job.entry.id),
                                               disk.rebuiltClaims, job.threads, job.lockWait);
    } catch (const std::exception& e) {
        result.indexFailure = e.what();
    }
    return result;
}

// A save's passing memory (the claim file's and the index's texts and their trees, the copies the
// job carried) grows with the knowledge base, and the allocator keeps what such a peak freed in
// the arena of the thread that freed it, long after: a long-running process would hold a little
// more with every session it stores. Once per save it is handed back to the system.
void giveBackFreeMemory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// Sorts highest first; a score that is not a number sorts last.
bool scoreAbove(double a, double b) {
    if (std::isnan(b)) return !std::isnan(a);
    return a > b;
}

} // namespace

KnowledgeBase::KnowledgeBase(std::filesystem::path appDataDir) : KnowledgeBase(std::move(appDataDir), Options{}) {}

KnowledgeBase::KnowledgeBase(std::filesystem::path appDataDir, Options options)
    : m_folder(std::move(appDataDir) / "knowledge"), m_options(options), m_worker(std::make_unique<SerialWorker>(
          // A save may wait for another process's lock; at exit it still gets that long.
          SerialWorker::Options{.tag = std::string(kTag), .drainWait = options.lockWait + std::chrono::seconds(5)})) {}

KnowledgeBase::~KnowledgeBase() = default;

asio::awaitable<void> KnowledgeBase::init() {
    if (m_loaded || m_loading) co_return;
    m_loading = true;
    LoadResult result;
    try {
        // Lambdas with captures are named before they meet co_await: GCC 12 destroys the captures
        // of a lambda temporary in a co_await expression twice.
        auto load = [folder = m_folder, threads = m_options.loadThreads, wait = m_options.lockWait] {
            return loadKnowledge(folder, threads, wait);
        };
        result = co_await m_worker->run("load the knowledge base", std::move(load));
    } catch (const std::exception& e) {
        result.failure = e.what();
    }
    takeIn(result.view);
    if (result.failure) {
        log::warning(kTag, "Initialisation failed; the knowledge base works with what was read (the app-data folder "
                           "may be unreachable): " + *result.failure);
    } else {
        log::info(kTag, fillTemplate(untagged(kLoadedLine), {{"{sessions}", std::to_string(m_index.sessions.size())},
                                                             {"{claims}", std::to_string(claimCount())}}));
    }
    m_loaded = true;
    m_loading = false;
    for (const auto& waiter : std::exchange(m_loadWaiters, {})) waiter(true);
}

asio::awaitable<void> KnowledgeBase::loadEnded() {
    if (!m_loading) co_return;
    OneShot<bool> ended(co_await asio::this_coro::executor);
    m_loadWaiters.push_back(ended.resolver());
    co_await ended.wait();
}

asio::awaitable<void> KnowledgeBase::refresh() {
    if (!m_loaded) co_return;
    // A save takes in what it wrote and what other processes stored before it; what it leaves
    // to read is seen by the stat below.
    while (m_savesGoing > 0) {
        OneShot<bool> ended(co_await asio::this_coro::executor);
        m_saveWaiters.push_back(ended.resolver());
        co_await ended.wait();
    }
    // One stat on the engine thread; the reading waits for the worker only when it changed.
    if (stampOf(m_folder / "index.json") == m_stamp) co_return;
    try {
        auto read = [folder = m_folder, known = m_readEntries, threads = m_options.loadThreads,
                     wait = m_options.lockWait] {
            return readChanges(folder, known, threads, wait);
        };
        KnowledgeDiskView view = co_await m_worker->run("read the changed index", std::move(read));
        const std::size_t before = m_index.sessions.size();
        takeIn(view);
        if (view.indexRead && m_index.sessions.size() != before)
            log::info(kTag, "Index changed by another process: " + std::to_string(m_index.sessions.size()) + " Sessions, " +
                                std::to_string(claimCount()) + " Claims");
    } catch (const std::exception& e) {
        log::warning(kTag, std::string("the changed index cannot be read: ") + e.what());
    }
}

void KnowledgeBase::takeIn(KnowledgeDiskView& view) {
    m_stamp = view.stamp;
    m_indexText = view.indexText;
    if (!view.indexRead) return;
    KnowledgeIndex index = std::move(view.index);
    for (const auto& entry : m_unwritten) putEntry(index.sessions, entry);

    // The index on disk is the truth: blocks of sessions it no longer lists go, blocks read anew
    // replace their old ones, and new sessions' blocks follow in index order.
    const std::set<std::string> listed = idsOf(index.sessions);
    std::set<std::string> reread;
    for (const auto& [id, block] : view.claims) reread.insert(id);
    std::vector<std::shared_ptr<const ClaimBlock>> blocks;
    std::vector<std::string> owners;
    for (std::size_t i = 0; i < m_blocks.size(); ++i) {
        if (!listed.count(m_blockSessions[i]) || reread.count(m_blockSessions[i])) continue;
        blocks.push_back(m_blocks[i]);
        owners.push_back(m_blockSessions[i]);
    }
    for (auto& [id, block] : view.claims) {
        if (!block) continue;
        blocks.push_back(std::move(block));
        owners.push_back(id);
    }
    m_blocks = std::move(blocks);
    m_blockSessions = std::move(owners);

    std::erase_if(m_readEntries, [&](const auto& item) { return !listed.count(item.first); });
    for (const auto& entry : index.sessions)
        if (reread.count(entry.id)) m_readEntries[entry.id] = entry;
    m_index = std::move(index);
}

asio::awaitable<std::vector<KnowledgeHit>> KnowledgeBase::search(std::vector<double> query, std::size_t maxHits,
                                                                 double minSimilarity) {
    if (!m_loaded) co_return std::vector<KnowledgeHit>{};
    co_await refresh();
    if (m_outerBlocks.empty()) {
        if (claimCount() == 0) co_return std::vector<KnowledgeHit>{};
        co_return searchClaims(m_blocks, query, maxHits, minSimilarity);
    }
    std::unordered_set<std::string_view> local;
    for (const auto& entry : m_index.sessions) local.insert(entry.id);
    std::vector<std::shared_ptr<const ClaimBlock>> blocks = m_blocks;
    for (std::size_t i = 0; i < m_outerBlocks.size(); ++i)
        if (!local.contains(m_outerSessions[i])) blocks.push_back(m_outerBlocks[i]);
    co_return searchClaims(blocks, query, maxHits, minSimilarity);
}

void KnowledgeBase::setOuterClaims(std::vector<std::shared_ptr<const ClaimBlock>> blocks,
                                   std::vector<std::string> blockSessions) {
    m_outerBlocks = std::move(blocks);
    m_outerSessions = std::move(blockSessions);
}

void KnowledgeBase::onSessionSaved(std::function<void(const std::string&)> listener) {
    m_savedListener = std::move(listener);
}

asio::awaitable<void> KnowledgeBase::saveSession(SessionToSave session) {
    if (!m_loaded) co_return;
    ++m_savesGoing;
    std::optional<std::string> failure;
    try {
        if (!session::isSafeSessionId(session.sessionId))
            throw Error("the session id \"" + session.sessionId + "\" cannot name a claim file");

        auto stored = std::make_shared<std::vector<KnowledgeClaim>>();
        const bool validated = session.finalScore >= kValidationScore;
        for (auto& claim : session.claims) {
            if (claim.embedding.empty()) continue;
            stored->push_back({std::move(claim.id), std::move(claim.text), std::move(claim.agent), session.sessionId,
                               session.problem, std::move(claim.embedding), claim.timestamp, session.finalScore,
                               validated});
        }

        SaveJob job{m_folder,
                    stored,
                    KnowledgeSession{session.sessionId, session.problem, 0, session.finalScore,
                                     session.terminationReason, static_cast<std::int64_t>(stored->size()),
                                     session.profileA, session.profileB},
                    m_unwritten,
                    HeldIndex{m_index, m_indexText},
                    m_readEntries,
                    m_options.lockWait,
                    m_options.loadThreads};
        auto write = [job = std::move(job)]() mutable {
            SaveResult result = saveToDisk(job);
            giveBackFreeMemory();
            return result;
        };
        const std::string jobName = "save session " + session.sessionId;
        SaveResult saved = co_await m_worker->run(jobName, std::move(write));

        if (saved.indexFailure) {
            // The claim file is written; the entry stays in memory and goes into the next save's
            // index, while the claims are not taken in.
            putEntry(m_unwritten, saved.entry);
            putEntry(m_index.sessions, saved.entry);
            throw Error(*saved.indexFailure);
        }
        std::erase_if(m_unwritten, [&](const KnowledgeSession& entry) {
            return saved.view.index.sessions.end() !=
                   std::find(saved.view.index.sessions.begin(), saved.view.index.sessions.end(), entry);
        });
        takeIn(saved.view);

        // The saved session's claims move to the end of the stored claims.
        std::vector<std::shared_ptr<const ClaimBlock>> blocks;
        std::vector<std::string> owners;
        for (std::size_t i = 0; i < m_blocks.size(); ++i) {
            std::shared_ptr<const ClaimBlock> block = m_blocks[i];
            if (block->holdsSession(session.sessionId)) block = block->without(session.sessionId);
            if (!block || m_blockSessions[i] == session.sessionId) continue;
            blocks.push_back(std::move(block));
            owners.push_back(m_blockSessions[i]);
        }
        if (!stored->empty()) {
            blocks.push_back(ClaimBlock::fromClaims(*stored));
            owners.push_back(session.sessionId);
        }
        m_blocks = std::move(blocks);
        m_blockSessions = std::move(owners);
        m_readEntries[session.sessionId] = saved.entry;

        log::info(kTag, fillTemplate(untagged(kSavedLine), {{"{claims}", std::to_string(stored->size())},
                                                            {"{score}", numberToString(session.finalScore)}}));
        if (m_savedListener) m_savedListener(session.sessionId);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) log::error(kTag, untagged(kSaveFailedLine) + " " + *failure);
    if (--m_savesGoing == 0)
        for (const auto& waiter : std::exchange(m_saveWaiters, {})) waiter(true);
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

std::vector<KnowledgeSession> sessionsMatching(std::vector<KnowledgeSession> sessions, std::string_view searchText) {
    if (trim(searchText).empty()) return sessions;
    const std::string needle = toLowerCase(searchText);
    std::erase_if(sessions, [&](const KnowledgeSession& session) {
        return toLowerCase(session.problem).find(needle) == std::string::npos;
    });
    return sessions;
}

} // namespace korrin::knowledge
