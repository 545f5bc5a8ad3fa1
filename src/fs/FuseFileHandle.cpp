/*
 * Keeps one open file or directory of the volume: its path, its entry and a descriptor opened on
 * first use. OpenDescriptor turns the stored path into one relative to the storage root and opens
 * it below the root's descriptor, holding the mutex that also guards the path. TakeDescriptor has
 * to empty the record before it is destroyed, because the destructor asserts that no descriptor is
 * left.
 */
#include "fs/FuseFileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs/posix/LocalFS.h"
#include "logging/Log.h"

namespace {
// Files the volume creates belong to the agent's user alone.
constexpr mode_t kCreateMode = 0600;
}  // namespace

FuseFileHandle::FuseFileHandle(std::string path, uint32_t openFlags, uint64_t ino, SyncFileEntry* entry)
    : entry_(entry), path_(std::move(path)), openFlags_(openFlags), ino_(ino) {}

std::unique_ptr<FuseFileHandle> FuseFileHandle::MakeDirectory(std::string path, uint64_t ino) {
    auto handle = std::make_unique<FuseFileHandle>(std::move(path), 0, ino, nullptr);
    // A non-null listing is what IsDirectory tests, so Listing and ListingMarks work only on
    // records made here.
    handle->listing_ = std::make_unique<DirListing>();
    return handle;
}

FuseFileHandle::~FuseFileHandle() {
    if (fd_.load(std::memory_order_acquire) != -1)
        AssertFailed(QS_ASSERT_SOURCE("fs/FuseFileHandle.cpp"), __LINE__, kAssertCode);
}

// With root "/data/" the trailing slash goes first; "/data/a/b" then gives "a/b", while
// "/database" comes back whole because no slash follows the prefix. Root "/" is itself the
// separator, so only one byte is cut.
std::string FuseFileHandle::RelativeToRoot(std::string_view rootPath, std::string_view path) {
    while (rootPath.size() > 1 && rootPath.back() == '/') rootPath.remove_suffix(1);
    if (path == rootPath) return std::string();
    if (path.size() > rootPath.size() && path.substr(0, rootPath.size()) == rootPath &&
        (path[rootPath.size()] == '/' || rootPath == "/"))
        return std::string(path.substr(rootPath == "/" ? 1 : rootPath.size() + 1));
    return std::string(path);
}

int FuseFileHandle::OpenBelowRoot(int rootFd, std::string_view relative, int flags, mode_t mode) {
    // O_CREAT and O_TMPFILE read a mode: never leave it to chance.
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    if (!relative.empty()) return LocalFS::OpenUnderRoot(rootFd, std::string(relative), flags, creates ? mode : 0);
    // The folder itself: "." is no link and cannot lead out.
    int fd;
    do fd = ::openat(rootFd, ".", flags | O_CLOEXEC, creates ? mode : 0);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int FuseFileHandle::OpenDescriptor(int rootFd, std::string_view rootPath) {
    int fd = fd_.load(std::memory_order_acquire);
    if (fd != -1) return fd;
    std::lock_guard lock(mutex_);
    fd = fd_.load(std::memory_order_acquire);
    if (fd != -1) return fd;
    // Reads path_ directly: GetPath would lock the mutex this thread already holds.
    fd = OpenBelowRoot(rootFd, RelativeToRoot(rootPath, path_), static_cast<int>(openFlags_), kCreateMode);
    if (fd < 0) lastOpenError_.store(errno, std::memory_order_relaxed);
    fd_.store(fd, std::memory_order_release);
    return fd;
}

int FuseFileHandle::TakeDescriptor() {
    // The lock waits for an open in progress, and the exchange gives the descriptor to one caller
    // only.
    std::lock_guard lock(mutex_);
    return fd_.exchange(-1, std::memory_order_acq_rel);
}

std::string FuseFileHandle::GetPath() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void FuseFileHandle::SetPath(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}
