#pragma once
// What every scan and event job of a folder carries: the request
// (ScanContext, copied by each job) and the one scan it belongs to
// (SharedScanState, shared by all of its jobs; the scan ends when the last
// of them lets go).
//
// Threads: a ScanContext is a value. A SharedScanState's counters are raised
// atomically on worker threads; every other field is set on the core thread
// before the first job is queued, or read there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class StrategyScanContext;
class SharedScanState;
class SyncFileInfo;

struct ScanContext {
    uint8_t from_fs_event = 0;
    // Its folder jobs are never dropped as duplicates of a pending scan.
    uint8_t forced = 0;
    uint8_t events_lost = 0;
    uint8_t recursive = 0;
    // Ignored folders are walked too, so that their sizes count.
    uint8_t scan_ignored = 0;
    uint8_t has_priority = 0;
    uint32_t priority = 0;
    // Null for an untracked scan.
    std::shared_ptr<SharedScanState> state;

    // Queue class of the scan's folder jobs.
    uint32_t FolderJobClass() const { return has_priority ? priority : (from_fs_event ? 2u : 1u); }
    // Queue class of the single-file checks a folder job produces.
    uint32_t FileJobClass() const { return FolderJobClass() + 1; }
};

// One counter of a scan: atomic while the scan runs, a plain value in copies.
class ScanCounter {
public:
    ScanCounter() = default;
    ScanCounter(const ScanCounter& other) : value_(other.Get()) {}
    ScanCounter& operator=(const ScanCounter& other) {
        value_.store(other.Get(), std::memory_order_relaxed);
        return *this;
    }
    ScanCounter& operator=(int64_t value) {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    void Add(int64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
    int64_t Get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value_{0};
};

class SharedScanState {
public:
    static constexpr int32_t kNotStarted = 0;
    static constexpr int32_t kRunning = 1;
    static constexpr int32_t kFinished = 2;
    static constexpr int32_t kAborted = 3;
    // Reported only.
    static constexpr int32_t kWaiting = 4;

    // Draws the 32 random bits of id.
    SharedScanState();
    // A copy carries every field but on_finished, which only the live state
    // runs.
    SharedScanState(const SharedScanState& other);
    SharedScanState& operator=(const SharedScanState& other);
    // Runs on_finished with this state: the end of the scan.
    ~SharedScanState();

    bool IsAborted() const { return status.load(std::memory_order_acquire) == kAborted; }
    int32_t GetStatus() const { return status.load(std::memory_order_acquire); }
    void SetStatus(int32_t value) { status.store(value, std::memory_order_release); }

    std::string root;
    std::string reason;
    std::string abort_reason;
    bool user = false;
    bool periodic = false;
    bool hot = false;
    // Atomic: jobs on worker threads read it to stop early.
    std::atomic<int32_t> status{kNotStarted};
    // Wall clock, seconds.
    int64_t start_time = 0;
    // Core tick, seconds.
    int64_t start_tick = 0;
    int64_t duration = 0;
    ScanCounter files, ignored_files, folders, ignored_folders, failed_folders, streams;
    ScanCounter size, ignored_size, size_indexed;
    int32_t id = 0;
    uint32_t priority = 0;
    uint8_t has_priority = 0;
    std::atomic<uint32_t> live_folder_jobs{0};
    // Folder scan jobs past their first preparation; fs_scan_jobs_limit
    // bounds it.
    std::atomic<uint32_t> running_folder_jobs{0};
    // Items the folder scan jobs listed and have not handed on yet: they
    // reach the next class's queue only at their pass's completion, so a
    // pass counts those of the passes beside it against its limit.
    std::atomic<uint32_t> listed_in_flight{0};
    // A periodic scan that must not give way to entry jobs.
    bool no_yield = false;
    // Custom scans do not descend into ignored folders.
    bool skip_ignored = false;
    std::function<void(SharedScanState*)> on_finished;
    std::shared_ptr<StrategyScanContext> strategy_context;
};

// Observer of a custom scan's jobs: gets the items of each finished listing
// pass and may take them.
class BaseScanJobListener {
public:
    virtual ~BaseScanJobListener() = default;
    virtual void OnItemsListed(std::vector<SyncFileInfo>& /*items*/) {}
};
