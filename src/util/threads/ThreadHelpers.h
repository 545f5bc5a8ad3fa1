#pragma once
// Small helpers around threads: naming the calling thread,
// starting a thread on a function object, starting a detached thread, the
// processor layout and the one-time CPU-affinity report, an alert shown from a
// background thread, and an allocation helper. The threads themselves are the
// POSIX threads (util/PosixThread.h).
//
// Threads: every function may be called from any thread unless its comment
// says otherwise.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/threads/PosixThread.h"

// Longest thread name Linux keeps (16 bytes with the NUL).
constexpr size_t kMaxThreadNameLength = 15;

// Names the calling thread (pthread_setname_np). The system treats a name of
// 16 characters or more as a programming error: it is reported as a non-fatal
// assertion ("sync/util/util" line 1294) and the name is cut to its first 15
// bytes, never inside a UTF-8 sequence, instead of stopping the process.
void SetCurrentThreadName(const char* name);

// Puts the calling thread's disk I/O into the kernel's idle class
// (ioprio_set), so it only runs while nothing else wants the disk. False with
// errno set when the kernel refuses.
bool SetCurrentThreadIdleIoPriority();

// Moves `fn` into a heap holder and starts `thread` (PosixThread::Start) on an
// entry that calls it once and then destroys the holder. If starting throws,
// the holder is destroyed and the exception passes on. Returns what Start
// returns. Owning thread of `thread`.
bool StartThreadWithFunction(PosixThread& thread, std::function<void()>&& fn, pthread_t* outHandle = nullptr);

// Creates a thread running entry(arg) through CreatePosixThread (stack at
// least kMinThreadStackSize) and detaches it; stores its identifier in
// *outHandle when given. Returns 0, or pthread_create's error code, in which
// case nothing else happens.
int StartDetachedThread(ThreadEntry entry, void* arg, pthread_t* outHandle = nullptr);

// One processor package (CPU socket) as the kernel reports it.
struct CpuSocket {
    uint32_t id = 0;             // physical_package_id
    uint32_t cores = 0;          // distinct physical cores (core_id values)
    std::vector<uint32_t> cpus;  // logical CPU numbers, ascending
};
using CpuSocketList = std::vector<CpuSocket>;

// The machine's CPU sockets in ascending id order, read from
// /sys/devices/system/cpu (the present CPUs and their topology). Where the
// topology cannot be read the online CPUs (sysconf) form one socket; empty
// when nothing can be read.
CpuSocketList GetCpuSocketList();
// The same, read from another sysfs-shaped folder (tests).
CpuSocketList GetCpuSocketListFrom(const std::string& sysCpuDir);

// The index of the CPU socket the network card is attached to. Set once at
// start-up by ConfigureMemoryPlacement (util/MmapAlloc.h); the affinity report
// reads it and resets an index out of range to 0.
void SetNetworkCardSocket(uint64_t socket);
uint64_t GetNetworkCardSocket();

// The cores a socket needs before thread affinity would be worth changing.
constexpr uint64_t kMinCoresForAffinity = 4;

// Logs the affinity report for `sockets` with LogPrintMasked under mask
// 0x40008000 and returns the lines it logged. Thread affinity is never changed.
std::vector<std::string> ReportCpuAffinity(const CpuSocketList& sockets);
// Runs ReportCpuAffinity(GetCpuSocketList()) the first time it is called in
// the process (thread-safe one-time guard); later calls do nothing. Returns
// true for the call that ran the report.
bool ReportCpuAffinityOnce();

// 500,000: threads are never created with a smaller stack.
size_t MinThreadStackSize();

// One alert that may be showing. Not locked: `busy` only keeps a second alert
// of the same record from starting while one is showing. The record must
// outlive the alert it shows.
struct AlertRecord {
    std::atomic<uint8_t> busy{0};
    std::string title;
    std::string text;
};

// Shows a modal alert; called on the alert's own detached thread and returns
// when the user dismissed it. ShowAlert plugs in here once the
// desktop layer exists; the headless default logs the alert and returns.
using ShowAlertFn = void (*)(const char* title, const char* text);
// Null restores the headless default.
void SetShowAlertHandler(ShowAlertFn handler);

// When both texts are non-empty and the record is not busy: marks it busy,
// copies the texts into it and starts a detached thread that shows the alert,
// then empties both texts and clears the busy mark. Returns true when an
// alert was started.
bool ShowAlertAsync(AlertRecord& record, const char* title, const char* text);

// MemAlloc(size) when `tracked` is set, else malloc(size).
void* AllocMaybeTracked(size_t size, bool tracked);
