/*
 * Supplies thread utilities: naming, idle I/O priority, function-object and detached starts, CPU
 * socket discovery with an affinity report, and background alerts. Heap or caller-owned records
 * carry work to the new threads: a function holder passes to its thread, while an alert record
 * stays the caller's and is guarded by its busy flag. Socket discovery parses sysfs text into a
 * list grouped by package, which the report checks against the stored network card index. That
 * index and the alert handler are process-wide atomics.
 */
#include "util/threads/ThreadHelpers.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "util/print/LogPrint.h"
#include "util/memory/Memory.h"
#include "util/string/strfmt.h"

namespace {

constexpr const char* kUtilSource = QS_ASSERT_SOURCE("util/util");
constexpr int kLineThreadName = 1294;

constexpr uint32_t kAffinityLogMask = 0x40008000;
constexpr uint32_t kAlertLogMask = 0x40000800;  // warning, user interface

constexpr const char* kSysCpuDir = "/sys/devices/system/cpu";

// The kernel's I/O priority classes (linux/ioprio.h).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
// The class sits above 13 bits of priority data, so idle is passed as 3 << 13 = 24576 with a data
// part of 0.
constexpr int kIoprioClassShift = 13;

// Relaxed access is enough because the number stands alone and publishes no other data.
std::atomic<uint64_t> g_networkCardSocket{0};

void HeadlessShowAlert(const char* title, const char* text) {
    LogPrint(kAlertLogMask, "ALERT: %s: %s", title, text);
}

// Never null, since SetShowAlertHandler swaps null for the headless default; RunAlert can
// therefore call it unchecked.
std::atomic<ShowAlertFn> g_showAlert{&HeadlessShowAlert};

// The function-thread holder: lives until the function has returned.
void* RunFunctionHolder(void* p) {
    // Ownership is taken before the call, so the function object and its captures are destroyed on
    // this thread.
    std::unique_ptr<std::function<void()>> holder(static_cast<std::function<void()>*>(p));
    (*holder)();
    return nullptr;
}

void* RunAlert(void* p) {
    auto* record = static_cast<AlertRecord*>(p);
    g_showAlert.load(std::memory_order_acquire)(record->title.c_str(), record->text.c_str());
    record->title.clear();
    record->text.clear();
    // Must come last: once busy reads 0, another ShowAlertAsync may write the strings, or the
    // owner may drop the record.
    record->busy.store(0, std::memory_order_release);
    return nullptr;
}

bool ReadFirstLine(const std::string& path, std::string& out) {
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, out));
}

// Accepts leading digits and ignores what follows. A missing or empty file leaves `out` untouched,
// but a line without digits sets it to 0 and returns false.
bool ReadInt(const std::string& path, long& out) {
    std::string line;
    if (!ReadFirstLine(path, line)) return false;
    char* end = nullptr;
    out = strtol(line.c_str(), &end, 10);
    return end != line.c_str();
}

// The kernel's CPU list format: "0-3,8,10-11". Malformed parts are skipped.
std::vector<uint32_t> ParseCpuList(const std::string& text) {
    std::vector<uint32_t> cpus;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        const std::string part = text.substr(pos, comma - pos);
        // Advanced before any `continue`, so a skipped part cannot stall the loop. "0-3,8" yields
        // 0, 1, 2, 3, 8, while a reversed range such as "5-2" adds nothing.
        pos = comma + 1;
        unsigned long lo = 0, hi = 0;
        char* end = nullptr;
        lo = strtoul(part.c_str(), &end, 10);
        if (end == part.c_str()) continue;
        hi = lo;
        if (*end == '-') {
            const char* second = end + 1;
            hi = strtoul(second, &end, 10);
            if (end == second || hi < lo) continue;
        }
        for (unsigned long c = lo; c <= hi; ++c) cpus.push_back(static_cast<uint32_t>(c));
    }
    // unique only removes neighbouring duplicates, hence the sort first; callers also rely on the
    // ascending order.
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

std::string FormatLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatLine(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // Output longer than 255 characters is cut, and the buffer is still terminated.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

}  // namespace

void SetCurrentThreadName(const char* name) {
    if (!name) return;
    size_t len = strlen(name);
    if (len > kMaxThreadNameLength) {
        ReportAssertFailure(kUtilSource, kLineThreadName, kAssertCode);
        // name[len] is now the first byte dropped. With 14 ASCII bytes and then a two-byte
        // character, name[15] is a continuation byte, so len falls to 14 and the whole character
        // goes.
        len = kMaxThreadNameLength;
        // Back off to the start of a UTF-8 sequence the cut would split.
        while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
    }
    char buf[kMaxThreadNameLength + 1];
    memcpy(buf, name, len);
    buf[len] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

bool SetCurrentThreadIdleIoPriority() {
    // Who 0 with "process" is the calling thread: the priority is per task.
    return ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) == 0;
}

bool StartThreadWithFunction(PosixThread& thread, std::function<void()>&& fn, pthread_t* outHandle) {
    auto holder = std::make_unique<std::function<void()>>(std::move(fn));
    const bool started = thread.Start(&RunFunctionHolder, holder.get(), outHandle);
    // The new thread may already have deleted the object. release() only forgets the pointer and
    // does not touch it; had Start thrown, the unique_ptr would still have freed the holder.
    holder.release();  // now owned by the new thread
    return started;
}

int StartDetachedThread(ThreadEntry entry, void* arg, pthread_t* outHandle) {
    pthread_t handle{};
    const int rc = CreatePosixThread(&handle, entry, arg);
    if (rc != 0) return rc;
    pthread_detach(handle);
    // The thread is already running here, so its entry may execute before *outHandle is filled.
    if (outHandle) *outHandle = handle;
    return 0;
}

CpuSocketList GetCpuSocketListFrom(const std::string& sysCpuDir) {
    std::string list;
    std::vector<uint32_t> cpus;
    if (ReadFirstLine(sysCpuDir + "/present", list) || ReadFirstLine(sysCpuDir + "/possible", list)) {
        cpus = ParseCpuList(list);
    }

    // The ordered map gives ascending package ids. The set counts hyper-threads once: CPUs 0 and 1
    // that both report core 0 give cores = 1 and cpus = {0, 1}.
    std::map<uint32_t, std::pair<std::set<long>, std::vector<uint32_t>>> byPackage;
    for (uint32_t cpu : cpus) {
        const std::string topo = sysCpuDir + "/cpu" + std::to_string(cpu) + "/topology/";
        long package = 0, core = 0;
        // An offline CPU has no topology folder; it is left out.
        if (!ReadInt(topo + "physical_package_id", package)) continue;
        // Without a readable core id, the CPU number stands in, so the CPU counts as its own core
        // unless another reports that number.
        if (!ReadInt(topo + "core_id", core)) core = cpu;
        if (package < 0) package = 0;  // some platforms report -1 for "unknown"
        auto& entry = byPackage[static_cast<uint32_t>(package)];
        entry.first.insert(core);
        entry.second.push_back(cpu);
    }

    CpuSocketList sockets;
    for (auto& [id, entry] : byPackage) {
        CpuSocket s;
        s.id = id;
        s.cores = static_cast<uint32_t>(entry.first.size());
        s.cpus = std::move(entry.second);
        sockets.push_back(std::move(s));
    }
    return sockets;
}

CpuSocketList GetCpuSocketList() {
    CpuSocketList sockets = GetCpuSocketListFrom(kSysCpuDir);
    if (!sockets.empty()) return sockets;
    // No topology: all online CPUs, each counted as a core, form one socket.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which leaves the list empty.
    if (online <= 0) return sockets;
    CpuSocket s;
    s.cores = static_cast<uint32_t>(online);
    for (long c = 0; c < online; ++c) s.cpus.push_back(static_cast<uint32_t>(c));
    sockets.push_back(std::move(s));
    return sockets;
}

void SetNetworkCardSocket(uint64_t socket) { g_networkCardSocket.store(socket, std::memory_order_relaxed); }

uint64_t GetNetworkCardSocket() { return g_networkCardSocket.load(std::memory_order_relaxed); }

std::vector<std::string> ReportCpuAffinity(const CpuSocketList& sockets) {
    std::vector<std::string> lines;
    const uint64_t count = sockets.size();
    if (count <= 1) {
        lines.push_back(FormatLine("No need to change affinity, machine reports %" PRIu64 " CPU sockets",
                                   static_cast<uint64_t>(1)));
    } else {
        // A position in `sockets`, not a package id: with ids 0 and 2, index 1 selects the package
        // with id 2.
        uint64_t index = GetNetworkCardSocket();
        if (index >= count) {
            lines.push_back(FormatLine(
                "Network card marked as connected to CPU socket %" PRIu64 ", but only %d sockets available", index,
                static_cast<int>(count)));
            index = 0;
            // Stored back so that later readers also get a valid index. With two sockets, a stored
            // 5 logs the mismatch once and becomes 0.
            SetNetworkCardSocket(0);
        }
        const uint64_t cores = sockets[index].cores;
        if (cores < kMinCoresForAffinity) {
            lines.push_back(FormatLine("Too few cores=%" PRIu64 " in socket=%" PRIu64
                                       " to change affinity, min %" PRIu64 " required",
                                       cores, index, kMinCoresForAffinity));
        } else {
            lines.push_back(FormatLine("Affinity not changed: socket=%" PRIu64 " has cores=%" PRIu64
                                       ", threads run on every CPU",
                                       index, cores));
        }
    }
    for (const std::string& line : lines) LogPrintMasked(kAffinityLogMask, "%s", line.c_str());
    return lines;
}

bool ReportCpuAffinityOnce() {
    static std::once_flag once;
    bool ran = false;
    // Concurrent callers block until the first report ends, and only the caller that ran the
    // lambda sees its own `ran` set. If the report throws, the flag stays open and a later call
    // tries again.
    std::call_once(once, [&ran] {
        ReportCpuAffinity(GetCpuSocketList());
        ran = true;
    });
    return ran;
}

size_t MinThreadStackSize() { return kMinThreadStackSize; }

void SetShowAlertHandler(ShowAlertFn handler) {
    g_showAlert.store(handler ? handler : &HeadlessShowAlert, std::memory_order_release);
}

bool ShowAlertAsync(AlertRecord& record, const char* title, const char* text) {
    if (!title || !*title || !text || !*text) return false;
    uint8_t idle = 0;
    // Claims the record atomically before the strings are touched, so a losing caller leaves the
    // showing alert's texts alone.
    if (!record.busy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) return false;
    record.title = title;
    record.text = text;
    // On failure no thread exists to reset the record, so the claim is undone here, again with
    // busy cleared last.
    if (StartDetachedThread(&RunAlert, &record) != 0) {
        record.title.clear();
        record.text.clear();
        record.busy.store(0, std::memory_order_release);
        return false;
    }
    return true;
}

// Memory from malloc goes back through free, so callers must remember which way they asked.
void* AllocMaybeTracked(size_t size, bool tracked) { return tracked ? MemAlloc(size) : malloc(size); }
