#include "util/time/MonotonicClock.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "util/print/LogPrint.h"
#include "util/codec/Sha1Digest.h"
#include "util/codec/Base64.h"
#include "util/time/Clocks.h"
#include "util/string/strfmt.h"

namespace {

// Nanoseconds of CLOCK_MONOTONIC at the clock's first use; 0 until then.
std::atomic<uint64_t> g_clockStart{0};

uint64_t ReadMonotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ElapsedNanos() {
    uint64_t now = ReadMonotonicNanos();
    uint64_t start = g_clockStart.load(std::memory_order_acquire);
    if (start == 0) {
        // The first reader fixes the start; a racing reader adopts the winner's.
        uint64_t expected = 0;
        if (g_clockStart.compare_exchange_strong(expected, now ? now : 1, std::memory_order_acq_rel))
            return 0;
        start = expected;
    }
    // A reader that lost the race may have read the clock before the winner.
    return now > start ? now - start : 0;
}

const char* ErrorText(int err, char* buf, size_t size) {
    // GNU strerror_r: returns the text, not always in buf.
    return strerror_r(err, buf, size);
}

void Sha1OrDie(const void* data, size_t len, uint8_t out[kSha1DigestSize]) {
    if (!Sha1Digest(data, len, out)) AssertFailed(QS_ASSERT_SOURCE("util/posix/util_posix"), __LINE__, kAssertCode);
}

constexpr size_t kMaxExecutablePath = 250000;  // half the smallest thread stack

bool ReadExecutableLink(std::string* path) {
    std::vector<char> buf(1024);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buf.size()) {
            path->assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        if (buf.size() >= kMaxExecutablePath)
            AssertFailed(QS_ASSERT_SOURCE("util/posix/util_posix"), 965, kAssertCode);
        buf.resize(std::min(buf.size() * 2, kMaxExecutablePath));
    }
}

// The first line of a machine-id file without surrounding blanks; empty when
// the file is missing or blank.
std::string ReadIdFile(const char* path) {
    FILE* f = fopen(path, "re");
    if (!f) return {};
    char line[256];
    std::string id;
    if (fgets(line, sizeof(line), f)) id = line;
    fclose(f);
    size_t b = id.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = id.find_last_not_of(" \t\r\n");
    return id.substr(b, e - b + 1);
}

uint64_t TicksToMicros(uint64_t ticks) {
    static const long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? ticks * 1000000u / static_cast<uint64_t>(hz) : 0;
}

uint64_t TimevalMicros(const timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// utime and stime (clock ticks) of one thread from its stat line.
bool ReadThreadTimes(const char* statPath, uint64_t* user, uint64_t* sys) {
    FILE* f = fopen(statPath, "re");
    if (!f) return false;
    char line[1024];
    bool ok = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    if (!ok) return false;
    // The command name may hold blanks and parentheses: fields follow the last ')'.
    const char* p = strrchr(line, ')');
    if (!p) return false;
    unsigned long long ut = 0, st = 0;
    if (sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
        return false;
    *user = ut;
    *sys = st;
    return true;
}

}  // namespace

uint64_t GetMonotonicMicros() { return ElapsedNanos() / 1000u; }

uint64_t GetMonotonicMillis() { return ElapsedNanos() / 1000000u; }

void InitMonotonicClock() { ElapsedNanos(); }

int SleepMs(uint32_t ms) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000u);
    ts.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    return nanosleep(&ts, nullptr);
}

uint32_t ReadRandomBytes(void* buffer, uint32_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = getrandom(p + done, size - done, 0);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        int err = n < 0 ? errno : EIO;
        char text[128];
        LogPrintAlways("Random source failed after %u of %u bytes: %d %s", done, size, err,
                       ErrorText(err, text, sizeof(text)));
        errno = err;
        break;
    }
    return done;
}

bool SeedRandomGenerator() {
    uint8_t bytes[20];
    if (ReadRandomBytes(bytes, sizeof(bytes)) < sizeof(bytes))
        AssertFailed(QS_ASSERT_SOURCE("util/posix/util_posix"), __LINE__, kAssertCode);
    uint8_t digest[20];
    Sha1OrDie(bytes, sizeof(bytes), digest);
    uint32_t key[5];
    memcpy(key, digest, sizeof(key));
    MtSeedByArray(key, 5);
    return true;
}

uint32_t GetExecutablePath(const void* module, char* buffer, uint32_t size) {
    if (module) {
        ReportAssertFailure(QS_ASSERT_SOURCE("util/posix/util_posix"), 942, kAssertCode);
        errno = ENOSYS;
        return 0;
    }
    std::string path;
    if (!ReadExecutableLink(&path)) {
        ReportAssertFailure(QS_ASSERT_SOURCE("util/posix/util_posix"), 968, kAssertCode);
        errno = static_cast<int>(0x80000008u);
        return 0;
    }
    if (!buffer || size == 0) {
        errno = ENOBUFS;
        return 0;
    }
    size_t n = StrFormatBuf(buffer, size, "%S", path.c_str());
    if (path.size() >= size) {
        buffer[size - 1] = '\0';
        errno = ENOBUFS;
    }
    return static_cast<uint32_t>(n);
}

uint64_t RaisedOpenFileLimit(uint64_t soft, uint64_t hard) { return std::max(soft, std::min<uint64_t>(hard, 8192)); }

int32_t RaiseOpenFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    rl.rlim_cur = RaisedOpenFileLimit(rl.rlim_cur, rl.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    return static_cast<int32_t>(std::min<rlim_t>(rl.rlim_cur, INT32_MAX));
}

std::string GetEnvironmentString(const std::string& name) {
    const char* v = getenv(name.c_str());
    return v ? std::string(v) : std::string();
}

std::string GetDefaultLanguage() { return "en"; }

std::string GetDefaultCountry() { return "us"; }

namespace {
char g_runIdText[17];
std::atomic<const char*> g_runId{""};
std::once_flag g_runIdOnce;
}  // namespace

void InitRunId() {
    std::call_once(g_runIdOnce, [] {
        uint8_t bytes[12];
        RandomBytesMt(bytes, sizeof(bytes));
        size_t len = 0;
        char* text = Base64EncodeRaw(bytes, sizeof(bytes), &len, false, true);
        if (!text) return;
        size_t n = std::min(len, sizeof(g_runIdText) - 1);
        memcpy(g_runIdText, text, n);
        g_runIdText[n] = '\0';
        free(text);
        g_runId.store(g_runIdText, std::memory_order_release);
    });
}

const char* GetRunId() { return g_runId.load(std::memory_order_acquire); }

std::string GetHostNamePosix() {
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) {
        int err = errno;
        char text[128];
        LogPrintAlways("Can't obtain computer name:  %d %s", err, ErrorText(err, text, sizeof(text)));
        return "unknown";
    }
    return name;
}

std::string GetOsDescription() {
    utsname u{};
    if (uname(&u) != 0) return "__";
    // Each name is cut to 63 characters, as a 64-byte field would hold.
    auto part = [](const char* s) { return std::string(s, strnlen(s, 63)); };
    return part(u.sysname) + "_" + part(u.release) + "_" + part(u.machine);
}

void GetMachineId(uint8_t out[kMachineIdSize]) {
    static uint8_t digest[20];
    static std::once_flag once;
    std::call_once(once, [] {
        std::string id = ReadIdFile("/etc/machine-id");
        if (id.empty()) id = ReadIdFile("/var/lib/dbus/machine-id");
        if (!id.empty()) {
            Sha1OrDie(id.data(), id.size(), digest);
        } else {
            uint8_t random[20];
            RandomBytesMt(random, sizeof(random));
            Sha1OrDie(random, sizeof(random), digest);
        }
    });
    memset(out, 0, kMachineIdSize - sizeof(digest));
    memcpy(out + kMachineIdSize - sizeof(digest), digest, sizeof(digest));
}

uint64_t GetMaxFileSize(const char* path) {
    constexpr uint64_t kNoCap = UINT64_MAX - 1;
    struct statfs sf{};
    if (!path || statfs(path, &sf) != 0) return kNoCap;
    uint64_t cap = sf.f_type == MSDOS_SUPER_MAGIC ? 0xFFFFFFFFull : kNoCap;
    rlimit rl{};
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return cap;
    return std::min<uint64_t>(rl.rlim_cur, cap);
}

namespace {
// Virtual and resident size in bytes from /proc/self/statm.
bool ReadMemorySizes(uint64_t* virtualBytes, uint64_t* residentBytes) {
    FILE* f = fopen("/proc/self/statm", "re");
    if (!f) return false;
    unsigned long long sizePages = 0, residentPages = 0;
    int got = fscanf(f, "%llu %llu", &sizePages, &residentPages);
    fclose(f);
    if (got != 2) return false;
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    *virtualBytes = sizePages * page;
    *residentBytes = residentPages * page;
    return true;
}
}  // namespace

bool GetProcessUsage(ProcessUsage* usage) {
    *usage = ProcessUsage{};
    if (!ReadMemorySizes(&usage->virtualBytes, &usage->residentBytes)) return false;

    // The caller's share first: the process total read after it then holds
    // it, also while this thread keeps running in between.
    rusage ru{};
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        usage->callerUserMicros = TimevalMicros(ru.ru_utime);
        usage->callerSystemMicros = TimevalMicros(ru.ru_stime);
    }
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        usage->userMicros = TimevalMicros(ru.ru_utime);
        usage->systemMicros = TimevalMicros(ru.ru_stime);
    }
    if (DIR* dir = opendir("/proc/self/task")) {
        uint64_t userTicks = 0, sysTicks = 0;
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::string statPath = std::string("/proc/self/task/") + e->d_name + "/stat";
            uint64_t u = 0, s = 0;
            // A thread that ended meanwhile simply drops out.
            if (ReadThreadTimes(statPath.c_str(), &u, &s)) {
                userTicks += u;
                sysTicks += s;
            }
        }
        closedir(dir);
        usage->threadsUserMicros = TicksToMicros(userTicks);
        usage->threadsSystemMicros = TicksToMicros(sysTicks);
    }
    return true;
}

uint64_t GetProcessResidentSize() {
    uint64_t v = 0, r = 0;
    return ReadMemorySizes(&v, &r) ? r : 0;
}

uint64_t GetProcessVirtualSize() {
    uint64_t v = 0, r = 0;
    return ReadMemorySizes(&v, &r) ? v : 0;
}
