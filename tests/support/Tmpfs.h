#pragma once
// A tmpfs of a given size mounted at a folder the test made (the tests run as
// root), or the one there remounted with a new size, read-only when asked; a
// file that takes all of its free room.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace testsupport {

inline ::testing::AssertionResult MountTmpfs(const std::string& at, uint64_t size, bool remount,
                                             bool readOnly = false) {
    const std::string options = "size=" + std::to_string(size);
    const unsigned long flags = (remount ? MS_REMOUNT : 0) | (readOnly ? MS_RDONLY : 0);
    if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) != 0)
        return ::testing::AssertionFailure() << "mount " << options << " on " << at << ": " << std::strerror(errno);
    return ::testing::AssertionSuccess();
}

// Writes to fd until its volume has no free byte left; false, errno set,
// when a write fails for another reason.
inline bool FillToTheLastByte(int fd) {
    const std::string chunk(64 * 1024, 'f');
    for (size_t size = chunk.size(); size != 0; size /= 2) {
        while (::write(fd, chunk.data(), size) > 0) {
        }
        if (errno != ENOSPC) return false;
    }
    return true;
}

// Creates the file at path and writes until its volume has no free byte
// left; the open descriptor, or -1 when the file could not be made or a
// write failed for another reason (errno set). Truncating the file gives
// the room back.
inline int FillVolume(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (FillToTheLastByte(fd)) return fd;
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

}  // namespace testsupport
