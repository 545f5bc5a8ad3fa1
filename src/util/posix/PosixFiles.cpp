#include "util/posix/PosixFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
// Only the functions are used: the major/minor macros would clash with
// Version's fields in the files batched after this one.
#undef major
#undef minor
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "util/print/LogPrint.h"
#include "util/path/CloudPrefix.h"
#include "util/path/Paths.h"

namespace PosixFs {

namespace {

constexpr int kOpenFlags[kOpenModeCount] = {
    O_RDONLY,                     // read
    O_RDWR | O_CREAT,             // read-write
    O_RDWR | O_CREAT | O_TRUNC,   // overwrite
    O_RDONLY,                     // read-only
    O_RDWR | O_CREAT | O_APPEND,  // append
    O_RDWR,                       // read-write, existing
    O_RDWR | O_CREAT | O_EXCL,    // create exclusively
    O_RDONLY,
};

int OpenRetry(const char* path, int flags, mode_t perms) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, perms);
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::string OpenFlagsText(int flags) {
    static constexpr struct {
        int flag;
        const char* name;
    } kNames[] = {{O_CREAT, "O_CREAT"},         {O_EXCL, "O_EXCL"},         {O_TRUNC, "O_TRUNC"},
                  {O_APPEND, "O_APPEND"},       {O_NOFOLLOW, "O_NOFOLLOW"}, {O_DIRECTORY, "O_DIRECTORY"},
                  {O_CLOEXEC, "O_CLOEXEC"},     {O_NONBLOCK, "O_NONBLOCK"}};
    const int access = flags & O_ACCMODE;
    std::string text = access == O_RDWR ? "O_RDWR" : access == O_WRONLY ? "O_WRONLY" : "O_RDONLY";
    int rest = flags & ~O_ACCMODE;
    for (const auto& entry : kNames) {
        if ((rest & entry.flag) == 0) continue;
        text += '|';
        text += entry.name;
        rest &= ~entry.flag;
    }
    if (rest != 0) {
        char other[16];
        std::snprintf(other, sizeof other, "|0x%x", static_cast<unsigned>(rest));
        text += other;
    }
    return text;
}

int OpenFlagsForMode(int mode) {
    return mode >= 0 && mode < kOpenModeCount ? kOpenFlags[mode] : O_RDONLY;
}

int OpenFile(const char* path, int mode, bool noCache, int extraFlags, bool executable) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    if (mode == kOpenOverwrite) ::unlink(path);
    // The kernel takes the process umask off these permissions.
    const int fd = OpenRetry(path, OpenFlagsForMode(mode) | extraFlags, executable ? 0777 : 0666);
    if (fd >= 0 && noCache) AdviseNoCache(fd);
    return fd;
}

void AdviseNoCache(int fd) {
    // Dropping the file's cached pages instead would send every read of a
    // file just written, or just indexed, to the disk.
    const int saved = errno;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
    errno = saved;
}

int OpenFileLogged(const char* path, int mode) {
    const int flags = OpenFlagsForMode(mode);
    int fd = -1;
    if (path) {
        if (mode == kOpenOverwrite) ::unlink(path);
        fd = OpenRetry(path, flags, 0600);
    } else {
        errno = EFAULT;
    }
    if (fd < 0) {
        const int err = errno;
        LogPrintAlways("Can't open file %s with flags %s permissions 0%o - %d %S", path, OpenFlagsText(flags).c_str(),
                       0600, err, strerror(err));
        errno = err;
    }
    return fd;
}

void CloseFd(int& fd) {
    if (fd != -1) ::close(fd);
    fd = -1;
}

bool ReadAt(int fd, void* buffer, size_t size, size_t* count, const int64_t* position, bool single) {
    char* p = static_cast<char*>(buffer);
    size_t done = 0;
    off_t offset = position ? static_cast<off_t>(*position) : 0;
    bool ok = true;
    while (done < size) {
        const ssize_t n = position ? ::pread(fd, p + done, size - done, offset) : ::read(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;  // end of file
        done += static_cast<size_t>(n);
        offset += n;
        if (single) break;
    }
    if (count) *count = done;
    return ok;
}

bool WriteAt(int fd, const void* data, size_t size, size_t* count, const int64_t* position, bool single) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    off_t offset = position ? static_cast<off_t>(*position) : 0;
    bool ok = true;
    while (done < size) {
        const ssize_t n =
            position ? ::pwrite(fd, p + done, size - done, offset) : ::write(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) continue;
        done += static_cast<size_t>(n);
        offset += n;
        if (single) break;
    }
    if (count) *count = done;
    return ok;
}

int MakeDirectory(const char* path, unsigned mode, bool existingIsFine) {
    errno = 0;
    if (::mkdir(path, static_cast<mode_t>(mode & 0777)) == 0) return 0;
    if (existingIsFine && errno == EEXIST) return 0;
    return -1;
}

bool CreateDirectory(const char* path) { return MakeDirectory(path, 0777, false) == 0; }

bool Exists(const char* path) {
    struct stat st;
    return path && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsPathAccessible(const char* path) {
    if (!path) return false;
    if (HasCloudPathPrefix(path)) return true;
    struct stat st;
    return ::lstat(path, &st) == 0;
}

}  // namespace PosixFs

// ---- Paths ----

bool IsAbsolutePath(const char* path) { return path && (path[0] == '/' || HasCloudPathPrefix(path)); }

bool IsAbsolutePath(const char* path, size_t len) {
    return path && len > 0 && (path[0] == '/' || HasCloudPathPrefix(path, len));
}

bool CreateDirectories(const char* path) {
    if (!path) {
        errno = EFAULT;
        return false;
    }
    if (HasCloudPathPrefix(path)) return true;
    std::string copy(path);
    for (size_t i = copy.find('/', 1); i != std::string::npos; i = copy.find('/', i + 1)) {
        copy[i] = '\0';
        const int rc = PosixFs::MakeDirectory(copy.c_str(), 0777, true);
        copy[i] = '/';
        if (rc != 0) return false;
    }
    return true;
}

std::string GetCanonicalPath(const std::string& path, bool keep) {
    if (keep) return path;
    if (path.empty()) {
        ReportAssertFailure(QS_ASSERT_SOURCE("util/posix/util_posix"), 385, kAssertCode);
        return std::string();
    }
    // Let the C library size the result: Linux paths may exceed PATH_MAX.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string out(real);
        std::free(real);
        return out;
    }
    std::string out = NormalizePath(path);
    if (!IsAbsolutePath(out.data(), out.size()))
        ReportAssertFailure(QS_ASSERT_SOURCE("util/posix/util_posix"), 414, kAssertCode);
    return out;
}

std::string JoinCanonicalPath(const std::string& a, const std::string& b) {
    return GetCanonicalPath(JoinPathString(a.data(), a.size(), b.data(), b.size()), false);
}

char* GetCurrentDirectory() {
    // getcwd allocates a buffer as large as the path needs.
    return ::getcwd(nullptr, 0);
}

// ---- Whole-buffer I/O ----

int ReadExact(int fd, void* buffer, size_t n) {
    size_t got = 0;
    if (!PosixFs::ReadAt(fd, buffer, n, &got)) return errno ? errno : EIO;
    return got == n ? 0 : 2;
}

int WriteAll(int fd, const void* data, size_t length) {
    size_t put = 0;
    if (!PosixFs::WriteAt(fd, data, length, &put)) return errno ? errno : EIO;
    return 0;
}

namespace {

bool WriteAndClose(int fd, const void* data, size_t length) {
    if (fd < 0) return false;
    const int err = WriteAll(fd, data, length);
    // A failed close can be the first report of a lost write (network volumes).
    const bool closed = ::close(fd) == 0;
    if (err) {
        errno = err;
        return false;
    }
    return closed;
}

}  // namespace

bool WriteWholeFile(const char* path, const void* data, size_t length) {
    return WriteAndClose(PosixFs::OpenFileLogged(path, PosixFs::kOpenOverwrite), data, length);
}

bool WriteWholeFileDefaultMode(const char* path, const void* data, size_t length) {
    return WriteAndClose(PosixFs::OpenFile(path, PosixFs::kOpenOverwrite), data, length);
}

bool GetFileSize(const char* path, uint64_t* size) {
    struct stat st;
    if (!path || ::lstat(path, &st) != 0) return false;
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool GetFileModificationTime(int fd, FileModStamp* stamp) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (stamp) {
        stamp->seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
        stamp->reserved = 0;
    }
    return true;
}

// ---- Extended attributes ----

namespace {

constexpr std::string_view kUserNs = "user.";

bool UserName(const char* name, std::string& out) {
    if (!name) {
        errno = EINVAL;
        return false;
    }
    out.assign(kUserNs);
    out.append(name);
    return true;
}

}  // namespace

ssize_t ListXattrs(const char* path, char* buffer, size_t size) {
    std::vector<char> raw;
    for (;;) {
        const ssize_t need = ::llistxattr(path, nullptr, 0);
        if (need < 0) return -1;
        if (need == 0) break;
        raw.resize(static_cast<size_t>(need));
        const ssize_t got = ::llistxattr(path, raw.data(), raw.size());
        if (got >= 0) {
            raw.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) return -1;  // ERANGE: the list grew in between
    }
    size_t total = 0;
    for (size_t i = 0; i < raw.size();) {
        const size_t len = strnlen(raw.data() + i, raw.size() - i);
        if (std::string_view(raw.data() + i, len).starts_with(kUserNs)) total += len - kUserNs.size() + 1;
        i += len + 1;
    }
    if (size == 0) return static_cast<ssize_t>(total);
    if (size < total) {
        errno = ERANGE;
        return -1;
    }
    char* out = buffer;
    for (size_t i = 0; i < raw.size();) {
        const size_t len = strnlen(raw.data() + i, raw.size() - i);
        if (std::string_view(raw.data() + i, len).starts_with(kUserNs)) {
            const size_t n = len - kUserNs.size();
            std::memcpy(out, raw.data() + i + kUserNs.size(), n);
            out[n] = '\0';
            out += n + 1;
        }
        i += len + 1;
    }
    return static_cast<ssize_t>(total);
}

ssize_t GetXattr(const char* path, const char* name, void* buffer, size_t size) {
    std::string full;
    if (!UserName(name, full)) return -1;
    return ::lgetxattr(path, full.c_str(), buffer, size);
}

int SetXattr(const char* path, const char* name, const void* data, size_t size) {
    std::string full;
    if (!UserName(name, full)) return -1;
    return ::lsetxattr(path, full.c_str(), data, size, 0);
}

int RemoveXattr(const char* path, const char* name) {
    std::string full;
    if (!UserName(name, full)) return -1;
    return ::lremovexattr(path, full.c_str());
}

// ---- Drive kind ----

namespace {

bool IsNetworkFsType(unsigned long type) {
    switch (type) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x73757245:  // Coda
        case 0x5346414F:  // AFS
        case 0x6B414653:  // kAFS
        case 0x564C:      // NCP
        case 0x01021997:  // 9P
        case 0x00C36400:  // Ceph
            return true;
        default:
            return false;
    }
}


// The mount source of the file system with the given device number, from
// /proc/self/mountinfo; empty when not found.
std::string MountSourceOf(dev_t dev) {
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f) return std::string();
    char want[64];
    std::snprintf(want, sizeof want, "%u:%u", gnu_dev_major(dev), gnu_dev_minor(dev));
    std::string source;
    char* line = nullptr;
    size_t cap = 0;
    while (source.empty() && ::getline(&line, &cap, f) > 0) {
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            const size_t sp = rest.find_first_of(" \n");
            if (sp != 0) fields.push_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        if (fields.size() < 3 || fields[2] != want) continue;
        for (size_t i = 6; i + 2 < fields.size(); ++i) {
            if (fields[i] == "-") {
                source = UnescapeMountField(fields[i + 2]);
                break;
            }
        }
    }
    std::free(line);
    std::fclose(f);
    return source;
}

// First byte of a small sysfs file, or 0.
char ReadFlag(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "re");
    if (!f) return 0;
    const int c = std::fgetc(f);
    std::fclose(f);
    return c == EOF ? 0 : static_cast<char>(c);
}

}  // namespace

int GetDriveKind(const char* path) {
    if (!path) return kDriveUnknown;
    struct statfs fs;
    struct stat st;
    if (::statfs(path, &fs) != 0 || ::stat(path, &st) != 0) return kDriveUnknown;
    const bool network = IsNetworkFsType(static_cast<unsigned long>(fs.f_type));

    // The block device the volume was mounted from; file systems such as
    // btrfs report an anonymous device number of their own.
    dev_t dev = st.st_dev;
    const std::string source = MountSourceOf(st.st_dev);
    struct stat src;
    if (source.starts_with("/dev/") && ::stat(source.c_str(), &src) == 0 && S_ISBLK(src.st_mode))
        dev = src.st_rdev;

    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", gnu_dev_major(dev), gnu_dev_minor(dev));
    char* real = ::realpath(link, nullptr);
    if (!real) return network ? kDriveNetwork : kDriveUnknown;
    std::string disk(real);
    std::free(real);
    // A partition's flags live in its disk's folder.
    struct stat part;
    if (::stat((disk + "/partition").c_str(), &part) == 0) {
        const size_t slash = disk.rfind('/');
        if (slash != std::string::npos && slash > 0) disk.resize(slash);
    }
    if (ReadFlag(disk + "/removable") == '1') return kDriveRemovable;
    if (network) return kDriveNetwork;
    return ReadFlag(disk + "/queue/rotational") == '0' ? kDriveSolidState : kDriveFixed;
}

// Undoes the octal escapes (\040 and the like) of mountinfo fields.
std::string UnescapeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}
