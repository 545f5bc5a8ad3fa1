#pragma once
// A tmpfs of a given size mounted at a folder the test made (the tests run as
// root), or the one there remounted with a new size, read-only when asked.

#include <gtest/gtest.h>
#include <sys/mount.h>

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

}  // namespace testsupport
