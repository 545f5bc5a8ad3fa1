#pragma once
// A tmpfs of a given size mounted at a folder the test made (the tests run as
// root), or the one there remounted with a new size, read-only when asked; a
// file that takes all of its free room, and empty files that take all of its
// inodes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace testsupport {

// inodes: how many the volume holds, 0 for the tmpfs default (a share of
// the memory, too many to take one by one).
inline ::testing::AssertionResult MountTmpfs(const std::string& at, uint64_t size, bool remount,
                                             bool readOnly = false, uint64_t inodes = 0) {
    std::string options = "size=" + std::to_string(size);
    if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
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

// Makes the folder at dir and empty files in it until its volume has no
// inode left: nothing can be made there then, whatever its free bytes.
// False, errno set, when a file could not be made for another reason.
// Removing the folder gives the inodes back.
inline bool FillInodes(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    for (size_t i = 0;; ++i) {
        const std::string path = dir + "/" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return errno == ENOSPC;
        ::close(fd);
    }
}

}  // namespace testsupport
