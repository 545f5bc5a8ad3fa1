#include "fs/FuseFileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "logging/Log.h"

namespace {
// Files the volume creates belong to the agent's user alone.
constexpr mode_t kCreateMode = 0600;
}  // namespace

FuseFileHandle::~FuseFileHandle() {
    if (fd_.load(std::memory_order_acquire) != -1)
        AssertFailed(QS_ASSERT_SOURCE("fs/FuseFileHandle.cpp"), __LINE__, kAssertCode);
}

int FuseFileHandle::GetFd() {
    int fd = fd_.load(std::memory_order_acquire);
    if (fd != -1) return fd;
    std::lock_guard lock(mutex_);
    fd = fd_.load(std::memory_order_acquire);
    if (fd != -1) return fd;
    // O_CREAT and O_TMPFILE read a mode: never leave it to chance.
    const bool creates = (openFlags_ & O_CREAT) != 0 || (openFlags_ & O_TMPFILE) == O_TMPFILE;
    do fd = creates ? ::open(path_.c_str(), openFlags_ | O_CLOEXEC, kCreateMode)
                    : ::open(path_.c_str(), openFlags_ | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) savedError_.store(errno, std::memory_order_relaxed);
    fd_.store(fd, std::memory_order_release);
    return fd;
}

void FuseFileHandle::Close() {
    std::lock_guard lock(mutex_);
    const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd != -1) ::close(fd);
}
