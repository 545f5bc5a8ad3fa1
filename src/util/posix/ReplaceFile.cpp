#include "util/posix/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

int SystemOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

const ReplaceFileCalls kSystemCalls = {&SystemOpen, &::write, &::fsync, &::rename};
std::atomic<const ReplaceFileCalls*> g_calls{&kSystemCalls};

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// 0 or errno; the descriptor is closed either way.
int WriteAndSync(const ReplaceFileCalls& calls, int fd, const void* data, size_t length, mode_t mode) {
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    const char* p = static_cast<const char*>(data);
    while (err == 0 && length != 0) {
        const ssize_t n = calls.write(fd, p, length);
        if (n > 0) {
            p += n;
            length -= static_cast<size_t>(n);
        } else if (n == 0) {
            err = EIO;
        } else if (errno != EINTR) {
            err = errno;
        }
    }
    while (err == 0 && calls.fsync(fd) != 0)
        if (errno != EINTR) err = errno;
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    return err;
}

}  // namespace

const ReplaceFileCalls& DefaultReplaceFileCalls() { return kSystemCalls; }

void SetReplaceFileCalls(const ReplaceFileCalls* calls) { g_calls.store(calls ? calls : &kSystemCalls); }

int ReplaceFile(const std::string& path, const void* data, size_t length, const ReplaceFileOptions& options) {
    const ReplaceFileCalls& calls = *g_calls.load();
    const bool uniqueTemp = options.tempPath.empty();
    std::string temp = uniqueTemp ? path + ".XXXXXX" : options.tempPath;
    int fd;
    if (uniqueTemp) {
        fd = ::mkostemp(temp.data(), O_CLOEXEC);  // made 0600, never an existing file
    } else {
        // An old companion goes first: opening it in place could follow a
        // link or keep someone else's mode.
        ::unlink(temp.c_str());
        do fd = calls.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return errno;
    int err = WriteAndSync(calls, fd, data, length, options.mode);
    if (err == 0 && options.verify && !options.verify(temp)) err = EIO;
    if (err != 0) {
        // Incomplete: it must not shadow the good file on the next load.
        ::unlink(temp.c_str());
        return err;
    }
    if (!options.keepOldAs.empty() && calls.rename(path.c_str(), options.keepOldAs.c_str()) != 0 && errno != ENOENT) {
        // Nothing moved yet: the current file stays the one that loads.
        err = errno;
        ::unlink(temp.c_str());
        return err;
    }
    if (calls.rename(temp.c_str(), path.c_str()) != 0) {
        // The complete companion stays for the loader; a unique name would
        // only be litter.
        err = errno;
        if (uniqueTemp) ::unlink(temp.c_str());
        return err;
    }
    const std::string folder = FolderOf(path);
    const int dirFd = calls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirFd < 0) return errno;
    while (calls.fsync(dirFd) != 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
    }
    ::close(dirFd);
    return err;
}
