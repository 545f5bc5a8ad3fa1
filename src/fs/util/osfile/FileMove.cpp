#include "fs/util/osfile/FileMove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "fs/posix/LocalFS.h"
#include "fs/util/FileInfo.h"
#include "fs/util/osfile/PosixHandle.h"
#include "logging/Log.h"
#include "util/string/CStrings.h"

namespace LocalFS {

namespace {

constexpr size_t kCopyBlock = 16384;

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RealPathOf(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    std::string out = real ? real : "";
    std::free(real);
    return out;
}

// Whether two spellings name one directory entry (not merely one inode, as
// two hard links do).
bool IsSameEntry(const std::string& a, const std::string& b, const struct stat& sa) {
    struct stat sb;
    if (::lstat(b.c_str(), &sb) != 0 || sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino) return false;
    if (BaseOf(a) != BaseOf(b)) return false;
    const std::string pa = RealPathOf(ParentOf(a));
    return !pa.empty() && pa == RealPathOf(ParentOf(b));
}

// A link is copied as a link: its target is neither read nor changed.
bool CopySymlink(const std::string& from, const std::string& to) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    ::unlink(to.c_str());
    return ::symlink(target.c_str(), to.c_str()) == 0;
}

bool WriteAll(int fd, const char* data, size_t size) {
    size_t count = 0;
    return LocalFS::WriteAt(fd, data, size, &count) && count == size;
}

// Each stream of from is copied onto to; single failures are not the copy's.
void CopyStreams(const std::string& from, const std::string& to) {
    SyncFileInfo info(from, LOOKUP_CHECK_STORED_NAME);
    if (!info.GetStreams()) return;
    for (const auto& stream : info.GetCachedStreams()) {
        const std::string& name = stream.first;
        if (StreamHandle::AttributeName(name).empty()) continue;  // a name the path form would split
        StreamHandle target(to, name);
        target.CopyFrom(from + "/" + name, FT_STREAM);
    }
}

bool CopyRegularFile(const std::string& from, const std::string& to, bool durable) {
    // No final link is followed and a FIFO cannot block the open.
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        const int err = errno;
        LogPrintAlways("Can't copy file %S - %d %s", from.c_str(), err, std::strerror(err));
        errno = err;
        return false;
    }
    struct stat st;
    const bool statted = ::fstat(in, &st) == 0;
    if (!statted || !S_ISREG(st.st_mode)) {
        const int err = statted ? EINVAL : errno;
        LogPrintAlways("Can't stat file %S - %d %s", from.c_str(), err, std::strerror(err));
        ::close(in);
        errno = err;
        return false;
    }
    ::unlink(to.c_str());
    // O_EXCL: whatever appears at to after the unlink (a planted link) is
    // never written through.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        const int err = errno;
        LogPrintAlways("Can't copy file %S to %S - %d %s", from.c_str(), to.c_str(), err, std::strerror(err));
        ::close(in);
        errno = err;
        return false;
    }
    ::fchmod(out, st.st_mode & 0777);  // exact bits, whatever the umask

    bool ok = true;
    int err = 0;
    char buffer[kCopyBlock];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            LogPrintAlways("Can't read from file %S - %d %s", from.c_str(), err, std::strerror(err));
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteAll(out, buffer, static_cast<size_t>(n))) {
            err = errno;
            LogPrintAlways("Can't write %d bytes to file %S - %d %s", static_cast<int>(n), to.c_str(), err,
                           std::strerror(err));
            ::close(in);
            ::close(out);
            errno = err;
            return false;
        }
    }

    CopyStreams(from, to);

    // The copy keeps the modification time, so it does not look changed.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    if (ok && durable) {
        err = LocalFS::FullFsync(out);
        ok = err == 0;
    }
    ::close(in);
    if (::close(out) != 0 && errno != EINTR && ok) {
        err = errno;
        ok = false;
    }
    if (ok && durable) {
        // The new name must be on disk as well before the source goes away.
        const int dir = ::open(ParentOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            err = LocalFS::FullFsync(dir);
            ::close(dir);
            ok = err == 0 || err == EINVAL;
        }
    }
    if (!ok) errno = err ? err : EIO;
    return ok;
}

bool CopyFileImpl(const std::string& from, const std::string& to, bool durable) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) {
        const int err = errno;
        LogPrintAlways("Can't copy file %S - %d %s", from.c_str(), err, std::strerror(err));
        errno = err;
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (S_ISLNK(st.st_mode)) return CopySymlink(from, to);
    return CopyRegularFile(from, to, durable);
}

}  // namespace

bool CopyFile(const std::string& from, const std::string& to) { return CopyFileImpl(from, to, false); }

bool MoveFile(const std::string& from, const std::string& to) {
    if (from == to) return true;
    if (CompareUtf8NoCase(from.c_str(), to.c_str()) == 0) return RenameNoReplace(from.c_str(), to.c_str()) == 0;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // Another spelling of the same entry: unlinking to would delete from.
    if (IsSameEntry(from, to, st)) return true;
    ::unlink(to.c_str());
    const int err = RenameNoReplace(from.c_str(), to.c_str());
    if (err == 0) return true;
    if (!CopyFileImpl(from, to, true)) return false;
    return ::unlink(from.c_str()) == 0;
}

}  // namespace LocalFS
