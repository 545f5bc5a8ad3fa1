#pragma once
// A tmpfs of a given size mounted at a folder the test made (the tests run as
// root), or the one there remounted with a new size.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace testsupport {

inline ::testing::AssertionResult MountTmpfs(const std::string& at, uint64_t size, bool remount) {
    const std::string options = "size=" + std::to_string(size);
    if (::mount("tmpfs", at.c_str(), "tmpfs", remount ? MS_REMOUNT : 0, options.c_str()) != 0)
        return ::testing::AssertionFailure() << "mount " << options << " on " << at << ": " << std::strerror(errno);
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
