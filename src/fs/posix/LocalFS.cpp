#include "fs/posix/LocalFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/path/PathVector.h"
#include "logging/Log.h"
#include "util/path/CloudPath.h"
#include "util/posix/PosixFiles.h"
#include "util/string/CStrings.h"

// Descriptor loops and the open-mode table are shared with the utility
// layer, which may not depend on this library, so those calls forward.
namespace LocalFS {

namespace {

std::atomic<mode_t> g_savedUmask{0};

// The path the kernel reports for an open descriptor.
bool PathOfFd(int fd, std::string* out) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link, buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
    buf.resize(static_cast<size_t>(n));
    *out = std::move(buf);
    return true;
}

// Clears the immutable flag of the item without following a final link.
bool ClearImmutable(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok && (flags & FS_IMMUTABLE_FL)) {
        flags &= ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool GlobMatch(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* retry = nullptr;
    while (*name) {
        if (*pattern == '?' || (*pattern && *pattern != '*' && *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (*pattern == '*') {
            star = pattern++;
            retry = name;
        } else if (star) {
            pattern = star + 1;
            name = ++retry;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

// Largest cut at most n bytes into text that does not split a character.
size_t CharBoundary(const std::string& text, size_t n) {
    if (n >= text.size()) return text.size();
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

mode_t ModeForAttributes(uint32_t attributes) {
    mode_t mode = (attributes & 0x80) ? 0666 : (attributes & 0x1) ? 0444 : 0;
    if (mode && (attributes & 0x8)) mode |= 0111;
    return mode;
}

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP) ::rmdir(path);
    else ::unlink(path);
    return 0;  // single failures do not stop the walk
}

}  // namespace

// ---- Descriptors and I/O ----

int OpenFile(const char* path, int mode, bool noCache, int extraFlags, int /*reserved*/, bool executable) {
    const int flags = PosixFs::OpenFlagsForMode(mode) | extraFlags | O_CLOEXEC;
    const mode_t perms = (executable ? 0777 : 0666) & ~g_savedUmask.load(std::memory_order_relaxed);
    int fd;
    if (mode == PosixFs::kOpenOverwrite) {
        // Nothing there is the usual case: the unlink, which locks the folder
        // for writing, is needed only when the exclusive create finds a name.
        do {
            fd = ::open(path, flags | O_EXCL, perms);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            if (noCache) PosixFs::AdviseNoCache(fd);
            return fd;
        }
        if (errno == EEXIST) ::unlink(path);
    }
    do {
        fd = ::open(path, flags, perms);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && noCache) PosixFs::AdviseNoCache(fd);
    return fd;
}

int OpenFileLogged(const char* path, int mode) { return PosixFs::OpenFileLogged(path, mode); }

void CloseFd(int& fd) { PosixFs::CloseFd(fd); }

bool ReadAt(int fd, void* buffer, size_t size, size_t* count, const int64_t* position, bool single) {
    return PosixFs::ReadAt(fd, buffer, size, count, position, single);
}

bool WriteAt(int fd, const void* data, size_t size, size_t* count, const int64_t* position, bool single) {
    return PosixFs::WriteAt(fd, data, size, count, position, single);
}

int64_t Seek(int fd, int64_t offset, int whence) { return ::lseek(fd, offset, whence); }

int SeekTo(int fd, int64_t offset) { return ::lseek(fd, offset, SEEK_SET) < 0 ? errno : 0; }

int64_t Tell(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

int Truncate(int fd, int64_t length) { return ::ftruncate(fd, length) == 0 ? 0 : errno; }

bool TruncateAtPosition(int fd) {
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    return pos >= 0 && ::ftruncate(fd, pos) == 0;
}

bool GetFdSize(int fd, int64_t* size) {
    if (!size) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    *size = st.st_size;
    return true;
}

int FullFsync(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

char* ReadWholeFile(const char* path, size_t* size, size_t limit) {
    *size = 0;
    int fd = LocalFS::OpenFile(path, 0);
    if (fd < 0) return nullptr;
    int64_t fileSize = 0;
    char* buffer = nullptr;
    int err = 0;
    if (!GetFdSize(fd, &fileSize)) {
        err = errno;
    } else if (limit != 0 && static_cast<uint64_t>(fileSize) > limit) {
        err = ENOMEM;
    } else if ((buffer = static_cast<char*>(std::malloc(static_cast<size_t>(fileSize) + 1))) == nullptr) {
        err = ENOMEM;
    } else {
        size_t n = 0;
        if (!ReadAt(fd, buffer, static_cast<size_t>(fileSize), &n)) err = errno;
        else if (n != static_cast<size_t>(fileSize)) err = EIO;  // the file shrank while read
        if (err) {
            std::free(buffer);
            buffer = nullptr;
        } else {
            buffer[n] = '\0';
        }
    }
    CloseFd(fd);
    if (err) {
        errno = err;
        return nullptr;
    }
    *size = static_cast<size_t>(fileSize);
    return buffer;
}

ByteVector ReadWholeFileToBytes(const char* path, size_t limit) {
    ByteVector out;
    size_t size = 0;
    char* data = ReadWholeFile(path, &size, limit);
    if (data) {
        out.Assign(data, size);
        std::free(data);
    }
    return out;
}

// ---- Lookups and tests ----

int Stat(const char* path, struct stat* st, bool follow) { return follow ? ::stat(path, st) : ::lstat(path, st); }

bool Exists(const char* path) { return PosixFs::Exists(path); }

bool IsPathAccessible(const char* path) { return PosixFs::IsPathAccessible(path); }

bool IsFolder(const char* path) {
    if (path && CloudPathT<std::string_view>::IsCloudPath(std::string_view(path))) return true;
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSymlink(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsAbsent(const char* path) {
    struct stat st;
    return ::lstat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

int64_t GetFileSize(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0 ? st.st_size : -1;
}

int64_t GetModificationTime(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0 ? st.st_mtim.tv_sec : 0;
}

int64_t GetChangeTime(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0 ? st.st_ctim.tv_sec : 0;
}

int64_t GetCreationTime(const char* path) {
    struct statx sx;
    if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return -1;
    return (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : -1;
}

bool AreOnDifferentDevices(const char* a, const char* b) {
    struct stat sa, sb;
    if (::lstat(a, &sa) != 0 || ::lstat(b, &sb) != 0) return false;
    return sa.st_dev != sb.st_dev;
}

bool CheckAccess(const char* path, int accessMode) { return ::access(path, accessMode) == 0; }

namespace {

// Names of the common file systems by their statfs magic, for volumes the
// mount table does not show (a chroot whose root is no mount point).
std::string FileSystemNameFromMagic(int64_t magic) {
    static constexpr struct {
        int64_t magic;
        const char* name;
    } kNames[] = {
        {0xEF53, "EXT4"},           {0x58465342, "XFS"},     {0x9123683E, "BTRFS"},  {0x01021994, "TMPFS"},
        {0x794C7630, "OVERLAY"},    {0x2FC12FC1, "ZFS"},     {0xF2F52010, "F2FS"},   {0x6969, "NFS"},
        {0xFF534D42, "CIFS"},       {0x65735546, "FUSE"},    {0x4D44, "VFAT"},       {0x2011BAB0, "EXFAT"},
        {0x5346544E, "NTFS"},       {0x73717368, "SQUASHFS"}, {0x858458F6, "RAMFS"}, {0x9FA0, "PROC"},
        {0x62656572, "SYSFS"},      {0x01021997, "V9FS"},
    };
    for (const auto& entry : kNames) {
        if (entry.magic == magic) return entry.name;
    }
    return std::string();
}

}  // namespace

bool GetFileSystemType(const char* path, std::string* name) {
    return GetFileSystemTypeFrom(path, "/proc/self/mountinfo", name);
}

bool GetFileSystemTypeFrom(const char* path, const char* mountTable, std::string* name) {
    struct statfs sf;
    struct stat st;
    if (::statfs(path, &sf) != 0 || ::stat(path, &st) != 0) return false;
    name->clear();
    FILE* f = std::fopen(mountTable, "re");
    if (!f) {
        *name = FileSystemNameFromMagic(static_cast<int64_t>(sf.f_type) & 0xFFFFFFFF);
        return true;
    }
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%u:%u", ::major(st.st_dev), ::minor(st.st_dev));
    char* line = nullptr;
    size_t cap = 0;
    // The last mount of the device wins: later mounts shadow earlier ones.
    while (::getline(&line, &cap, f) > 0) {
        char id[32];
        if (std::sscanf(line, "%*s %*s %31s", id) != 1 || std::strcmp(id, wanted) != 0) continue;
        const char* sep = std::strstr(line, " - ");
        char type[64];
        if (sep && std::sscanf(sep + 3, "%63s", type) == 1) {
            name->assign(type, std::min<size_t>(std::strlen(type), 16));
            for (char& c : *name)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
    }
    std::free(line);
    std::fclose(f);
    if (name->empty()) *name = FileSystemNameFromMagic(static_cast<int64_t>(sf.f_type) & 0xFFFFFFFF);
    return true;
}

std::string GetDeviceName(const char* path) {
    struct stat st;
    if (::lstat(path, &st) != 0) return std::string();
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", ::major(st.st_dev), ::minor(st.st_dev));
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return std::string();
    const std::string t(target, static_cast<size_t>(n));
    const size_t slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

int64_t GetFreeSpace(const char* path) {
    struct statfs sf;
    if (::statfs(path, &sf) != 0) return -1;
    return static_cast<int64_t>(sf.f_bavail) * static_cast<int64_t>(sf.f_bsize);
}

int64_t GetFreeSpaceForPath(const char* path) {
    if (path && CloudPathT<std::string_view>::IsCloudPath(std::string_view(path))) return INT64_MAX;
    const PathVectorT<std::string> pv(path, '/');
    std::string probe = path;
    for (size_t n = pv.Size(); n >= 1; --n) {
        const std::string prefix = pv.GetPath(n);
        if (!IsAbsent(prefix.c_str())) {
            probe = prefix;
            break;
        }
    }
    return GetFreeSpace(probe.c_str());
}

bool IsCaseSensitiveFolder(const char* folder) {
    static std::atomic<unsigned> probes{0};
    char lower[64], upper[64];
    std::snprintf(lower, sizeof lower, "/.casetest.%d.%u", static_cast<int>(::getpid()),
                  probes.fetch_add(1, std::memory_order_relaxed));
    std::strcpy(upper, lower);
    for (char* p = upper; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    const std::string a = std::string(folder) + lower;
    const std::string b = std::string(folder) + upper;
    const int fd = ::open(a.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    struct stat sa, sb;
    const bool sensitive = ::lstat(a.c_str(), &sa) == 0 &&
                           !(::lstat(b.c_str(), &sb) == 0 && sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev);
    ::unlink(a.c_str());
    return sensitive;
}

// ---- Names and paths ----

bool IsValidName(const std::string& name) {
    return name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool IsSkippedName(const char* name, int mode) {
    switch (mode) {
        case 0: return false;
        case 1: return name[0] == '.';
        case 2: return name[0] == '.' && (name[1] == '\0' || name[1] == '.');
        default: return IsDotOrDotDot(name);
    }
}

bool IsSeparatorAt(const std::string& text, size_t index) { return index < text.size() && text[index] == '/'; }

std::string GetParentPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string ReplaceTrailingDotsAndSpaces(const std::string& name) {
    std::string out = name;
    for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); --i) out[i - 1] = '_';
    return out;
}

bool JoinUnderRoot(const std::string& root, const std::string& relative, std::string* out) {
    const PathVectorT<std::string> pv(relative, '/');
    // A canonical parse hides trailing or doubled delimiters; the checks are
    // on the components, which is what the system resolves.
    if (!pv.IsConfinedRelative() || std::memchr(relative.data(), '\0', relative.size())) {
        errno = EINVAL;
        return false;
    }
    *out = root;
    if (out->empty() || out->back() != '/') out->push_back('/');
    out->append(pv.GetPathView());
    return true;
}

namespace {

std::atomic<bool> g_useOpenat2{true};

// The components of a relative path JoinUnderRoot accepts; false otherwise.
bool ConfinedComponents(const std::string& relative, std::vector<std::string>* components) {
    const PathVectorT<std::string> pv(relative, '/');
    if (!pv.IsConfinedRelative() || std::memchr(relative.data(), '\0', relative.size())) return false;
    const std::string_view path = pv.GetPathView();
    for (size_t start = 0; start <= path.size();) {
        const size_t slash = std::min(path.find('/', start), path.size());
        components->emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return !components->empty();
}

int Openat2Beneath(int rootFd, const std::string& path, int flags, mode_t mode) {
    struct open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd;
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks to retry.
    do fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
    while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return static_cast<int>(fd);
}

// Opens the folder holding the last component, one component at a time, no
// link followed: a link swapped in for a checked folder is refused, never
// walked through. Returns a descriptor the caller closes, or -1.
int WalkToParent(int rootFd, const std::vector<std::string>& components) {
    int current = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; current >= 0 && i + 1 < components.size(); ++i) {
        int next;
        do next = ::openat(current, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        while (next < 0 && errno == EINTR);
        const int err = errno;
        ::close(current);
        errno = err;
        current = next;
    }
    return current;
}

}  // namespace

bool UsesOpenat2() { return g_useOpenat2.load(std::memory_order_relaxed); }

void SetUsesOpenat2(bool use) { g_useOpenat2.store(use, std::memory_order_relaxed); }

int OpenUnderRoot(int rootFd, const std::string& relative, int flags, mode_t mode) {
    std::vector<std::string> components;
    if (!ConfinedComponents(relative, &components)) {
        errno = EINVAL;
        return -1;
    }
    if (UsesOpenat2()) {
        std::string path = components[0];
        for (size_t i = 1; i < components.size(); ++i) path.append("/").append(components[i]);
        const int fd = Openat2Beneath(rootFd, path, flags, mode);
        if (fd >= 0 || errno != ENOSYS) return fd;
        SetUsesOpenat2(false);
    }
    const int parent = WalkToParent(rootFd, components);
    if (parent < 0) return -1;
    int fd;
    do fd = ::openat(parent, components.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    const int err = errno;
    ::close(parent);
    errno = err;
    return fd;
}

int MakeFolderUnderRoot(int rootFd, const std::string& relative, mode_t mode) {
    std::vector<std::string> components;
    if (!ConfinedComponents(relative, &components)) return EINVAL;
    int parent;
    if (components.size() == 1) {
        parent = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    } else {
        std::string path = components[0];
        for (size_t i = 1; i + 1 < components.size(); ++i) path.append("/").append(components[i]);
        parent = OpenUnderRoot(rootFd, path, O_RDONLY | O_DIRECTORY);
    }
    if (parent < 0) return errno;
    // mkdirat never follows a link in the last component.
    const int err = ::mkdirat(parent, components.back().c_str(), mode) == 0 ? 0 : errno;
    ::close(parent);
    return err;
}

int OpenParentUnderRoot(int rootFd, const std::string& relative, std::string* name) {
    std::vector<std::string> components;
    if (!ConfinedComponents(relative, &components)) {
        errno = EINVAL;
        return -1;
    }
    *name = components.back();
    if (components.size() == 1) return ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    std::string path = components[0];
    for (size_t i = 1; i + 1 < components.size(); ++i) path.append("/").append(components[i]);
    return OpenUnderRoot(rootFd, path, O_RDONLY | O_DIRECTORY);
}

std::string PathInFolderFd(int dirFd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

namespace {

// A parent descriptor closed on scope exit.
struct UnderRootParent {
    UnderRootParent(int rootFd, const std::string& relative) : fd(OpenParentUnderRoot(rootFd, relative, &name)) {}
    ~UnderRootParent() {
        if (fd >= 0) ::close(fd);
    }
    UnderRootParent(const UnderRootParent&) = delete;
    UnderRootParent& operator=(const UnderRootParent&) = delete;
    std::string name;
    int fd;
};

}  // namespace

int StatUnderRoot(int rootFd, const std::string& relative, struct stat* st) {
    const UnderRootParent parent(rootFd, relative);
    if (parent.fd < 0) return errno;
    return ::fstatat(parent.fd, parent.name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int RenameUnderRoot(int rootFd, const std::string& from, const std::string& to, bool replace) {
    const UnderRootParent source(rootFd, from);
    if (source.fd < 0) return errno;
    const UnderRootParent target(rootFd, to);
    if (target.fd < 0) return errno;
    if (replace) return ::renameat(source.fd, source.name.c_str(), target.fd, target.name.c_str()) == 0 ? 0 : errno;
    if (::renameat2(source.fd, source.name.c_str(), target.fd, target.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // The file system has no atomic no-replace rename.
    struct stat st;
    if (::fstatat(target.fd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(source.fd, source.name.c_str(), target.fd, target.name.c_str()) == 0 ? 0 : errno;
}

int UnlinkUnderRoot(int rootFd, const std::string& relative, bool folder) {
    const UnderRootParent parent(rootFd, relative);
    if (parent.fd < 0) return errno;
    return ::unlinkat(parent.fd, parent.name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

int SetTimesUnderRoot(int rootFd, const std::string& relative, int64_t seconds) {
    const UnderRootParent parent(rootFd, relative);
    if (parent.fd < 0) return errno;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return ::utimensat(parent.fd, parent.name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

std::string GetFinalPath(const std::string& path, bool keepAsIs) {
    if (keepAsIs) return path;
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return path;
    std::string real;
    const bool ok = PathOfFd(fd, &real);
    ::close(fd);
    return ok ? real : path;
}

std::string NormalizePath(const std::string& path) {
    if (CloudPathT<std::string_view>::IsCloudPath(path)) {
        std::string out = path;
        while (!out.empty() && out.back() == '/') out.pop_back();
        return out;
    }
    std::string collapsed = path;
    for (size_t i; (i = collapsed.find("//")) != std::string::npos;) collapsed.erase(i, 1);
    if (collapsed.empty()) return path;
    std::string c = GetCanonicalPath(collapsed, false);
    if (c.empty()) return path;
    while (c.size() > 1 && c.back() == '/') c.pop_back();
    return GetFinalPath(c, false);
}

bool IsPathCaseExact(const std::string& path, std::string* storedPath) {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return !(errno == ENOENT || errno == ENOTDIR);
    std::string stored;
    const bool ok = PathOfFd(fd, &stored);
    ::close(fd);
    if (!ok) return true;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    bool exact = stored.size() >= p.size() && stored.compare(stored.size() - p.size(), p.size(), p) == 0;
    if (!exact) {
        // Reached through a linked folder: the stored path names the link's
        // target, so compare the last name under the resolved parent.
        const size_t ps = p.rfind('/');
        const size_t ss = stored.rfind('/');
        const std::string parent = ps == std::string::npos ? "." : ps == 0 ? "/" : p.substr(0, ps);
        const std::string name = ps == std::string::npos ? p : p.substr(ps + 1);
        if (ss != std::string::npos) {
            if (char* real = ::realpath(parent.c_str(), nullptr)) {
                const std::string storedParent = ss == 0 ? "/" : stored.substr(0, ss);
                exact = storedParent == real && stored.compare(ss + 1, std::string::npos, name) == 0;
                ::free(real);
            }
        }
    }
    if (storedPath) *storedPath = std::move(stored);
    return exact;
}

// Linux limits names in bytes, so the cut is measured in bytes of UTF-8 and
// made only between characters.
std::string TruncateName(const std::string& name, size_t limit, size_t e) {
    if (name.size() <= limit) return name;
    if (e == 0) {
        for (size_t i = name.size(); i > 0 && name[i - 1] != '/'; --i) {
            if (name[i - 1] == '.') {
                e = name.size() - i + 1;
                break;
            }
        }
    }
    if (e > name.size()) e = name.size();
    const std::string base = name.substr(0, name.size() - e);
    std::string ext = name.substr(name.size() - e);
    std::string head;
    if (limit / 3 < e) {
        head = base.substr(0, CharBoundary(base, limit * 2 / 3));
        const size_t room = limit - head.size();
        if (ext.size() > room) ext.resize(CharBoundary(ext, room));
    } else {
        head = base.substr(0, CharBoundary(base, limit - e));
    }
    return head + ext;
}

// ---- Creating, deleting and renaming ----

int MakeDirectory(const char* path, unsigned mode, bool existingIsFine) {
    errno = 0;
    if (::mkdir(path, static_cast<mode_t>(mode & 0777) & ~g_savedUmask.load(std::memory_order_relaxed)) == 0)
        return 0;
    if (errno == EEXIST && existingIsFine) return 0;
    return -1;
}

bool CreateDirectory(const char* path) { return MakeDirectory(path, 0777, false) == 0; }

bool CreateDirectoryTree(const char* path) {
    if (path && CloudPathT<std::string_view>::IsCloudPath(std::string_view(path))) return true;
    std::string p = path;
    if (p.empty() || p.back() != '/') p.push_back('/');
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/' || p[i - 1] == '/') continue;
        if (MakeDirectory(p.substr(0, i).c_str(), 0777, true) != 0) return false;
    }
    return true;
}

int Unlink(const char* path) { return ::unlink(path); }

bool DeleteFile(const char* path) { return ::unlink(path) == 0; }

bool DeleteFileForce(const char* path) {
    if (DeleteFile(path)) return true;
    if (errno != EPERM) return false;
    if (!ClearImmutable(path)) {
        errno = EPERM;
        return false;
    }
    return DeleteFile(path);
}

bool RemoveDirectory(const char* path) { return ::rmdir(path) == 0; }

bool RemoveDirectoryForce(const char* path) {
    if (RemoveDirectory(path)) return true;
    if (errno != EPERM) return false;
    if (!ClearImmutable(path)) {
        errno = EPERM;
        return false;
    }
    return RemoveDirectory(path);
}

bool DeleteTree(const char* path) { return ::nftw(path, RemoveEntry, 64, FTW_DEPTH | FTW_PHYS) == 0; }

int RenameNoReplace(const char* from, const char* to) {
    if (std::strcmp(from, to) != 0 && CompareUtf8NoCase(from, to) == 0) {
        struct stat sf, st;
        if (::lstat(from, &sf) != 0) return errno;
        if (::lstat(to, &st) == 0) {
            // Both names reach one item only where the volume ignores case;
            // on a case-sensitive volume they are two files and one would be lost.
            if (sf.st_dev != st.st_dev || sf.st_ino != st.st_ino) return EEXIST;
            return ::rename(from, to) == 0 ? 0 : errno;
        }
    }
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // The file system has no atomic no-replace rename.
    if (!IsAbsent(to)) return EEXIST;
    return ::rename(from, to) == 0 ? 0 : errno;
}

bool Rename(const char* from, const char* to) {
    const int err = RenameNoReplace(from, to);
    if (err != 0) errno = err;
    return err == 0;
}

// ---- Listing folders ----

namespace {
// The desktop's own per-folder metadata file: a folder holding only it is
// still empty to the user. Other hidden names (".git") are user content.
bool IsDesktopMetadataName(const char* name) { return std::strcmp(name, ".DS_Store") == 0; }
}  // namespace

bool IsFolderEmpty(const char* path, int* error) {
    DIR* dir = ::opendir(path);
    if (!dir) {
        if (error) *error = errno;
        return false;
    }
    bool empty = true;
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
        if (IsDotOrDotDot(e->d_name) || IsDesktopMetadataName(e->d_name)) continue;
        empty = false;
        break;
    }
    if (error) *error = errno;
    ::closedir(dir);
    return empty;
}

int ListDirectory(std::vector<std::string>* out, const char* path, bool includeHidden) {
    DIR* dir = ::opendir(path);
    if (!dir) return errno;
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
        if (IsDotOrDotDot(e->d_name) || (!includeHidden && e->d_name[0] == '.')) continue;
        out->emplace_back(e->d_name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    return err;
}

bool FindFiles(std::vector<std::string>* out, const char* folder, const char* pattern) {
    std::vector<std::string> names;
    if (ListDirectory(&names, folder, true) != 0) return false;
    for (size_t i = names.size(); i > 0; --i) {
        const std::string& n = names[i - 1];
        if (GlobMatch(pattern, n.c_str())) out->push_back(n);
    }
    return true;
}

// ---- Times, attributes, extended attributes and the umask ----

bool SetModificationTime(const char* path, int64_t seconds) {
    const struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(seconds), 0}};
    return ::utimensat(AT_FDCWD, path, times, 0) == 0;
}

bool SetModificationTimeFd(int fd, int64_t seconds) {
    const struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(seconds), 0}};
    return ::futimens(fd, times) == 0;
}

bool SetTimesFd(int fd, int64_t modificationTime, int64_t /*creationTime*/) {
    return SetModificationTimeFd(fd, modificationTime);
}

bool SetTimes(const char* path, int64_t modificationTime, int64_t /*creationTime*/) {
    return SetModificationTime(path, modificationTime);
}

bool SetSymlinkTimes(const char* path, int64_t seconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    return ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SetFileAttributes(const char* path, uint32_t attributes) {
    const mode_t mode = ModeForAttributes(attributes);
    if (mode == 0) {
        LogPrintAlways("Can't set attributes of file %s to %d", path, static_cast<int>(attributes));
        return false;
    }
    return ::chmod(path, mode & ~g_savedUmask.load(std::memory_order_relaxed)) == 0;
}

bool SetFileAttributesFd(int fd, const char* path, uint32_t attributes) {
    const mode_t mode = ModeForAttributes(attributes);
    if (mode == 0) {
        LogPrintAlways("Can't set attributes of file %s to %d", path, static_cast<int>(attributes));
        return false;
    }
    return ::fchmod(fd, mode & ~g_savedUmask.load(std::memory_order_relaxed)) == 0;
}

int WriteXattr(const char* path, const char* name, const void* data, size_t size) {
    const std::string key = std::string("user.") + name;
    return ::lsetxattr(path, key.c_str(), data, size, 0) == 0 ? 0 : errno;
}

mode_t InitUmask() {
    const mode_t former = ::umask(0);
    g_savedUmask.store(former & 077, std::memory_order_relaxed);
    return former & 077;
}

mode_t GetSavedUmask() { return g_savedUmask.load(std::memory_order_relaxed); }

int LastError() { return errno; }

}  // namespace LocalFS

int LocalFS::RemoveTreeAt(int dirFd, const char* name) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP) return errno;
        return ::unlinkat(dirFd, name, 0) == 0 ? 0 : errno;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int first = 0;
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
        if (IsDotOrDotDot(e->d_name)) continue;
        int err;
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
            err = LocalFS::RemoveTreeAt(fd, e->d_name);
        } else {
            err = ::unlinkat(fd, e->d_name, 0) == 0 ? 0 : errno;
            if (err == EISDIR) err = LocalFS::RemoveTreeAt(fd, e->d_name);
        }
        if (err && !first) first = err;
        errno = 0;
    }
    if (errno && !first) first = errno;
    ::closedir(dir);
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && !first) first = errno;
    return first;
}
