/*
 * Keeps the target path pointing at a complete file by its order of steps: write a temporary file,
 * flush, close, rename, flush the folder. TemporaryFile holds the path and descriptor, so a failed
 * write, flush, close or rename cleans up as the exception unwinds. The name pattern built here is
 * the one isDurableWriteTemporary checks, so the two must change together.
 */
#include "core/durable_file.h"

#include "core/core_texts.h"
#include "core/id.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korrin {

FileWriteError::FileWriteError(int code, const std::filesystem::path& target)
    : Error(fileWriteFailedMessage(code, target)), m_code(code) {}

std::string FileWriteError::systemText() const { return std::strerror(m_code); }

namespace {

// Closes the descriptor and removes the temporary file unless the write got through.
struct TemporaryFile {
    std::filesystem::path path;
    int fd = -1;
    bool committed = false;
    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);
        if (!committed) ::unlink(path.c_str());
    }
};

} // namespace

void writeFileDurably(const std::filesystem::path& target, std::string_view content) {
    auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    TemporaryFile temp;
    // The first eight characters of an id are hex digits ahead of its first dash, so a target
    // a.json gives a name like .a.json.1f2e3d4c.tmp.
    temp.path = folder / ("." + target.filename().string() + "." + generateId().substr(0, 8) + ".tmp");
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (temp.fd < 0) throw FileWriteError(errno, target);

    // Keep the permissions of the file being replaced (a private file stays private).
    struct stat existing {};
    // The mask drops the file type bits: a mode of 0100600 becomes 0600.
    if (::stat(target.c_str(), &existing) == 0) ::fchmod(temp.fd, existing.st_mode & 07777);

    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(temp.fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileWriteError(errno, target);
        }
        // write() may take only part of the data, so the loop goes on with the rest.
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(temp.fd) != 0) throw FileWriteError(errno, target);
    if (::close(temp.fd) != 0) {
        // On Linux the descriptor is gone even when close() fails, and a second close in the
        // destructor could hit a number that another thread has reused.
        temp.fd = -1;
        throw FileWriteError(errno, target);
    }
    temp.fd = -1;
    if (::rename(temp.path.c_str(), target.c_str()) != 0) throw FileWriteError(errno, target);
    temp.committed = true;

    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

bool isDurableWriteTemporary(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    constexpr std::size_t kTail = 1 + 8 + kSuffix.size();
    // kTail is 1 + 8 + 4 = 13, so a name needs at least 15 characters, as .a.1f2e3d4c.tmp has: one
    // or more must stand between the leading dot and the tail.
    if (name.size() <= 1 + kTail || name.front() != '.' || !name.ends_with(kSuffix)) return false;
    const std::string_view tail = name.substr(name.size() - kTail);
    return tail.front() == '.' && std::all_of(tail.begin() + 1, tail.begin() + 9, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

} // namespace korrin
