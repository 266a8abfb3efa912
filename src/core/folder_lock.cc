#include "core/folder_lock.h"

#include "core/core_texts.h"
#include "core/error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace korrin {

FolderLock::FolderLock(const std::filesystem::path& lockFile, std::chrono::milliseconds wait) {
    // Reading is enough for flock, so a lock file that another user made still serves.
    std::error_code ignored;
    m_fd = std::filesystem::is_directory(lockFile, ignored)
               ? ::open(lockFile.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
               : ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) throw Error(lockFileFailedMessage(lockFile, errno));
    // Holders keep the lock for a few file writes. Waiting in short naps rather than in one
    // blocking call bounds the wait when a holder hangs (a stopped process keeps its lock).
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto nap = std::chrono::milliseconds(1);
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code == EINTR) continue;
        if (code != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(m_fd);
            m_fd = -1;
            const auto folder = std::filesystem::is_directory(lockFile, ignored) ? lockFile : lockFile.parent_path();
            throw Error(code == EWOULDBLOCK ? folderLockedMessage(folder) : lockFileFailedMessage(lockFile, code));
        }
        std::this_thread::sleep_for(nap);
        nap = std::min(nap * 2, std::chrono::milliseconds(32));
    }
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
    if (m_fd < 0) return;
    // Closing the last descriptor of the open file lets go of its lock.
    ::close(m_fd);
    m_fd = -1;
}

} // namespace korrin
