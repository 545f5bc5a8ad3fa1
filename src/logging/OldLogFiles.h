#pragma once
// Rotated log files. The log writer moves a closed log file to a pending name
// ("<log>.<time>.zip.logtozip") and hands it over here; a background thread
// compresses pending files into single-entry ZIP archives ("<log>.<time>.zip")
// and deletes old files beyond the configured count and age. Built from a
// scan of the log directory, so work left by an earlier run is picked up.
//
// Threads: Add, ForEach and Stop may be called from any thread; they meet the
// compression thread at the mutex. Only the thread deletes entries. File work
// runs without the mutex. Lock order: the log writer's file mutex, its
// old-files mutex, then this object's mutex; the error report mutex is
// innermost.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class LogClass;

// Waits between attempts when compression keeps failing: doubled after every
// failure up to max, back to first after a success.
struct OldLogBackoff {
    std::chrono::milliseconds first{5000};
    std::chrono::milliseconds max{300000};
};

class OldLogFiles {
public:
    struct Entry {
        int64_t time = 0;         // wall-clock seconds of the rotation
        bool compressed = false;  // false while waiting for compression
        std::string name;         // the log file it came from, e.g. "sync.log"
    };

    using Backoff = OldLogBackoff;

    using Callback = std::function<bool(int64_t time, const std::string& path)>;

    // Starts the thread unless there is nothing pending and fewer entries
    // than the maximum count.
    OldLogFiles(std::vector<Entry> entries, std::string directory, LogClass* owner, Backoff backoff = Backoff());
    // Stops the thread.
    ~OldLogFiles();
    OldLogFiles(const OldLogFiles&) = delete;
    OldLogFiles& operator=(const OldLogFiles&) = delete;

    // Moves the closed log file `name` to its pending name and queues it.
    // Returns the rotation time used: the cached wall-clock second, or a
    // later one when that name is taken, so a second rotation within one
    // second never replaces the first file. A failed move is reported and
    // adds nothing.
    int64_t Add(const std::string& name);
    // Starts the thread when it is idle.
    void StartThread();
    // Calls back (time, full path) oldest first, with the thread paused,
    // until the callback returns false.
    void ForEach(const Callback& callback);
    // Ends the thread for good (the owner drops the object afterwards).
    void Stop();

    // The request counter; every Add raises it.
    uint32_t GetRequestCounter();
    // Returns once a pass that began with the counter at `counter` or later
    // has finished, or the object was stopped.
    void WaitForPass(uint32_t counter);

    uint64_t GetPendingCount() const { return pending_.load(std::memory_order_acquire); }
    size_t GetEntryCount();
    // Compression attempts that failed, and whether the thread now waits
    // before the next attempt.
    uint64_t GetCompressionFailures() const { return failures_.load(std::memory_order_acquire); }
    bool IsBackingOff();
    std::chrono::milliseconds GetLastBackoff();

    // "<name>.<time>.zip" (pending: ".logtozip" appended) for a directory
    // entry of that shape; none otherwise.
    static std::optional<Entry> ParseName(const std::string& fileName);
    // The old files of the log file `logName` in the directory. Archives of
    // other base names are not this log's and are left alone.
    static std::vector<Entry> Scan(const std::string& directory, const std::string& logName);
    static std::string ArchiveName(const Entry& entry);
    static std::string PendingName(const Entry& entry);
    // The entry's full path: directory, "/", archive or pending name.
    std::string GetPath(const Entry& entry) const;
    const std::string& directory() const { return directory_; }

private:
    void ThreadMain();
    void StartThreadLocked();
    enum class CompressResult { kDone, kFailed, kInterrupted };
    CompressResult Compress(const Entry& entry);
    // More old files than the count allows beside the newest.
    bool ExpiryDue();
    bool NameTaken(const Entry& probe);

    const std::string directory_;
    LogClass* const owner_;
    const Backoff backoff_;
    std::atomic<uint64_t> pending_{0};
    std::atomic<uint32_t> completionMarker_{0};
    std::mutex mutex_;
    std::condition_variable wake_;      // cuts a back-off short: new work or a pause
    std::condition_variable passDone_;  // a pass finished
    std::deque<std::unique_ptr<Entry>> entries_;
    uint32_t requestCounter_ = 0;
    bool idle_ = true;
    std::thread thread_;
    std::atomic<uint32_t> pause_{0};
    bool stopped_ = false;
    std::mutex forEachMutex_;
    std::atomic<uint64_t> failures_{0};
    bool backingOff_ = false;
    std::chrono::milliseconds lastBackoff_{0};
};
