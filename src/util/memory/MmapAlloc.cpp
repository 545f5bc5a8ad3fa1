#include "util/memory/MmapAlloc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/print/LogPrint.h"
#include "util/threads/ThreadHelpers.h"

namespace {

constexpr const char* kMmapThrSyncSource = QS_ASSERT_SOURCE("util/posix/thrsync_posix");
constexpr int kLineMmapExhausted = 269;
constexpr const char* kMmapUtilPosixSource = QS_ASSERT_SOURCE("util/posix/util_posix");
constexpr int kLineAlignedAlloc = 530;

constexpr uint32_t kMmapLogMask = 0x80004000;
// What the report reads of /proc/<pid>/statm, and the buffer its path is
// built in.
constexpr size_t kStatmReadMax = 256;
constexpr size_t kStatmPathSize = 48;

std::atomic<ArenaAllocatorInstallHook> g_arenaInstallHook{nullptr};

void* SystemMap(size_t size) { return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }

int SystemUnmap(void* p, size_t size) { return munmap(p, size); }

void LogText(const char* text) { LogPrint(kMmapLogMask, "%s", text); }

void FatalText(const char* text) {
    LogPrint(kMmapLogMask, "%s", text);
    AssertFailed(kMmapThrSyncSource, kLineMmapExhausted, kAssertCode);
}

void AppendF(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void AppendF(std::string& out, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// Appends up to kStatmReadMax bytes of the process's statm; nothing where the
// file does not exist.
void AppendStatm(std::string& out) {
    char path[kStatmPathSize];
    snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(getpid()));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[kStatmReadMax];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
}

uint64_t LimitValue(rlim_t v) { return static_cast<uint64_t>(v); }

}  // namespace

const MmapAllocOps& DefaultMmapAllocOps() {
    static const MmapAllocOps ops{&SystemMap, &SystemUnmap, &LogText, &FatalText};
    return ops;
}

MmapAlloc::MmapAlloc() : ops_(DefaultMmapAllocOps()) {}

MmapAlloc::MmapAlloc(const MmapAllocOps& ops) : ops_(ops) {}

void MmapAlloc::Free(void* p, size_t size) { ops_.unmap(p, size); }

void* MmapAlloc::Alloc(size_t size) {
    void* p = ops_.map(size);
    if (p != MAP_FAILED) return p;

    const int firstErr = errno;
    std::string text;
    AppendF(text, "failed to alloc %" PRIu64 " bytes, err=%d ", static_cast<uint64_t>(size), firstErr);

    rlimit as{}, data{};
    getrlimit(RLIMIT_AS, &as);
    getrlimit(RLIMIT_DATA, &data);
    errno = 0;
    void* retry = ops_.map(size);
    const int retryErr = retry == MAP_FAILED ? errno : 0;
    AppendF(text, " rlimit(as)=%" PRIu64 ":%" PRIu64 " rlimit(data)=%" PRIu64 ":%" PRIu64 " , mmap %" PRIu64 " bytes, err=%d ",
            LimitValue(as.rlim_cur), LimitValue(as.rlim_max), LimitValue(data.rlim_cur), LimitValue(data.rlim_max),
            static_cast<uint64_t>(size), retryErr);

    if (retry != MAP_FAILED) {
        // A transient failure: the retry serves the request, so the caller gets
        // its memory and the process goes on. The failure is still logged.
        text += "retry succeeded ";
        AppendStatm(text);
        ops_.log(text.c_str());
        return retry;
    }

    const size_t half = size / 2;
    errno = 0;
    void* probe = ops_.map(half);
    const int probeErr = probe == MAP_FAILED ? errno : 0;
    AppendF(text, ", mmap %" PRIu64 " bytes, err=%d ", static_cast<uint64_t>(half), probeErr);
    // The half-size probe only tells the report whether smaller requests would
    // still be served; it cannot serve this one.
    if (probe != MAP_FAILED) ops_.unmap(probe, half);

    AppendStatm(text);
    ops_.fatal(text.c_str());
    // A fatal handler must not return; make sure the caller never sees null.
    std::abort();
}

MmapAlloc& GetMmapAlloc() {
    static MmapAlloc instance;
    return instance;
}

void SetArenaAllocatorInstallHook(ArenaAllocatorInstallHook hook) {
    g_arenaInstallHook.store(hook, std::memory_order_release);
}

void ConfigureMemoryPlacement(void* /*context*/, uint64_t socket) {
    SetNetworkCardSocket(socket);
    if (auto hook = g_arenaInstallHook.load(std::memory_order_acquire)) hook(&GetMmapAlloc());
}

void* AlignedAlloc(size_t size, size_t alignment) {
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size) != 0) AssertFailed(kMmapUtilPosixSource, kLineAlignedAlloc, kAssertCode);
    return p;
}

void AlignedFree(void* p) { free(p); }
