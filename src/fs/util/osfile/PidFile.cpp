#include "fs/util/osfile/PidFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "fs/posix/LocalFS.h"
#include "util/time/MonotonicClock.h"
#include "util/SyncPlatformApi.h"
#include "util/string/strfmt.h"

namespace {

constexpr char kProductName[] = "Orvanti Quorbel Agent";
constexpr char kPidFileName[] = "sync";
constexpr uint32_t kTakeOverRetryMs = 100;

std::atomic<PidFile::StorageFolderReader> g_storageFolderReader{nullptr};

std::string DefaultPidPath() {
    const PidFile::StorageFolderReader reader = g_storageFolderReader.load(std::memory_order_acquire);
    const std::string folder = reader ? reader() : PlatformApi::GetDefaultStorageFolder();
    // No storage folder known: an empty path fails to open rather than
    // locking a file in the root folder.
    if (folder.empty()) return std::string();
    return StrFormat("%s/%s.pid", folder.c_str(), kPidFileName);
}

// The decimal number at the start of the text; 0 when there is none or it
// does not fit 32 bits.
uint32_t LeadingNumber(const char* text) {
    uint64_t value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<uint32_t>(value);
}

// The real and effective user ids from /proc/<pid>/status.
bool ReadProcessUids(uint32_t pid, uid_t* real, uid_t* effective) {
    char name[64];
    std::snprintf(name, sizeof(name), "/proc/%u/status", pid);
    FILE* f = std::fopen(name, "re");
    if (!f) return false;
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof(line), f)) {
        unsigned long r = 0, e = 0;
        if (std::sscanf(line, "Uid:\t%lu\t%lu", &r, &e) == 2) {
            *real = static_cast<uid_t>(r);
            *effective = static_cast<uid_t>(e);
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

// The executable's path without the mark of a replaced file.
std::string ExecutableName(const char* link) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof(target) - 1);
    if (n <= 0) return std::string();
    std::string path(target, static_cast<size_t>(n));
    constexpr char kDeleted[] = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - (sizeof(kDeleted) - 1));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int OpenProcessHandle(uint32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// True when the signal was sent or the process is gone.
bool KillThroughHandle(int handle) {
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0 || errno == ESRCH;
#else
    (void)handle;
    return false;
#endif
}

}  // namespace

PidFile::PidFile(const std::string& path) : path_(path) {}

PidFile::~PidFile() { Close(); }

void PidFile::SetPath(const std::string& path) { path_ = path; }

std::string PidFile::GetPath() {
    if (path_.empty()) path_ = DefaultPidPath();
    return path_;
}

bool PidFile::TryLock(std::string* message) {
    if (fd_ >= 0) return true;
    const std::string path = GetPath();
    // Owner-only whatever the process mask (the mask can only take bits away).
    // "pid_file" may name a place inside a shared folder: never write through
    // a link planted there.
    int fd;
    do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        if (message) *message = StrFormat("Can't open pid file %s. %S", path.c_str(), std::strerror(err));
        return false;
    }
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        fd_ = fd;
        return true;
    }
    if (message) {
        *message = StrFormat("Can't lock pid file. It seems %s is already running", kProductName);
        char holder[20] = {};
        if (::pread(fd, holder, sizeof(holder) - 1, 0) > 0) {
            // The file holds the number and a line break; the message is one line.
            holder[std::strcspn(holder, "\r\n")] = '\0';
            *message += StrFormat(" with pid %s", holder);
        }
    }
    ::close(fd);
    return false;
}

void PidFile::WritePid() {
    if (fd_ < 0) return;
    char text[16];
    const size_t len = StrFormatBuf(text, sizeof(text), "%u\n", static_cast<uint32_t>(::getpid()));
    // From the start, whatever was written before, then cut what is left
    // of a longer earlier content.
    if (::pwrite(fd_, text, len, 0) == static_cast<ssize_t>(len)) (void)::ftruncate(fd_, static_cast<off_t>(len));
}

uint32_t PidFile::ReadPid() {
    int fd = LocalFS::OpenFile(GetPath().c_str(), 0);
    if (fd < 0) return 0;
    char text[129] = {};
    size_t n = 0;
    LocalFS::ReadAt(fd, text, sizeof(text) - 1, &n);
    LocalFS::CloseFd(fd);
    return LeadingNumber(text);
}

void PidFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void PidFile::SetStorageFolderReader(StorageFolderReader reader) {
    g_storageFolderReader.store(reader, std::memory_order_release);
}

PidFile& GetProcessPidFile() {
    static PidFile instance;
    return instance;
}

void SetPidFilePath(const std::string& path) { GetProcessPidFile().SetPath(path); }

bool IsOwnAgentProcess(uint32_t pid) {
    if (pid <= 1 || pid > static_cast<uint32_t>(INT_MAX) || pid == static_cast<uint32_t>(::getpid())) return false;
    uid_t real = 0, effective = 0;
    if (!ReadProcessUids(pid, &real, &effective) || real != ::getuid() || effective != ::geteuid()) return false;
    char exe[64];
    std::snprintf(exe, sizeof(exe), "/proc/%u/exe", pid);
    struct stat theirs, ours;
    if (::stat(exe, &theirs) == 0 && ::stat("/proc/self/exe", &ours) == 0 && theirs.st_dev == ours.st_dev &&
        theirs.st_ino == ours.st_ino)
        return true;
    // An agent started from a binary that has since been replaced.
    const std::string name = ExecutableName(exe);
    return !name.empty() && name == ExecutableName("/proc/self/exe");
}

bool ForceUnlockStorageFolder(const std::string& folder, uint32_t timeLimitMs, std::string* message) {
    PidFile file(StrFormat("%s/%s.pid", folder.c_str(), kPidFileName));
    if (file.TryLock(message)) {
        file.Close();
        return true;
    }
    // pid 0 (an unreadable file) is never signalled: kill(0) would hit our
    // own process group.
    const uint32_t pid = file.ReadPid();
    if (pid != 0) {
        // The handle pins the process: if the number is reused after the
        // check, the signal goes nowhere instead of to a stranger.
        const int handle = OpenProcessHandle(pid);
        const bool gone = handle < 0 && errno == ESRCH;
        if (!gone) {
            if (!IsOwnAgentProcess(pid)) {
                if (handle >= 0) ::close(handle);
                if (message)
                    *message = StrFormat("Can't take over pid file %s: process %u is not an agent of this user",
                                         file.GetPath().c_str(), pid);
                return false;
            }
            if (handle < 0 || !KillThroughHandle(handle)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        if (handle >= 0) ::close(handle);
    }
    const uint64_t deadline = GetMonotonicMillis() + timeLimitMs;
    while (GetMonotonicMillis() < deadline) {
        SleepMs(kTakeOverRetryMs);
        if (file.TryLock(message)) break;
    }
    const bool locked = file.TryLock(message);
    file.Close();
    return locked;
}
