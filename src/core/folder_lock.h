#pragma once
// An exclusive lock on a folder that several processes share: an flock on a lock file inside it.
// The processes that change the folder's files take it around every read-modify-write, so none of
// them writes back what it read before another one's change. The kernel lets go of the lock when
// its holder ends, however it ends, so a crashed process never leaves the folder locked.

#include <chrono>
#include <filesystem>

namespace korrin {

class FolderLock {
public:
    // Takes the lock on `lockFile` (created when it is missing; a folder locks itself) and waits
    // at most `wait` for another holder to let go. Throws Error when it cannot be opened or the
    // wait runs out.
    FolderLock(const std::filesystem::path& lockFile, std::chrono::milliseconds wait);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Lets go before the end of the holder's scope.
    void release();

private:
    int m_fd = -1;
};

} // namespace korrin
