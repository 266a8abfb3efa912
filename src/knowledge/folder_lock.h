#pragma once
// An exclusive lock on a folder that several processes share: an flock on a lock file inside it.
// The processes that change the folder's files take it around every read-modify-write, so none of
// them writes back what it read before another one's change. The kernel lets go of the lock when
// its holder ends, however it ends, so a crashed process never leaves the folder locked.

#include <chrono>
#include <filesystem>

namespace korrin::knowledge {

class FolderLock {
public:
    // Takes the lock, creating the lock file when it is missing, and waits at most `wait` for
    // another holder to let go. Throws Error when the file cannot be opened or the wait runs out.
    FolderLock(const std::filesystem::path& lockFile, std::chrono::milliseconds wait);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Lets go before the end of the holder's scope.
    void release();

private:
    int m_fd = -1;
};

} // namespace korrin::knowledge
