#pragma once
// The FAT bridge's process-wide expose cache. For paths its patterns name,
// lookups report a file's modification time and size as they were when last
// exposed, and show the real values again at most once per interval; change
// notifications of such paths pass at most once per interval too.
//
// Threads: lookups call Expose from disk and worker threads, the FAT watcher
// calls OnFsEvent from its dispatch thread. lock_ guards entries_ and
// lastCleanup_; the matcher guards itself. Times are CoreNow seconds.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class TransferSettings;

// The lines of fs_fat_patterns as a pattern matcher. The pattern list lives
// above fs, so core implements this over it and hands in a maker.
class FATPathMatcher {
public:
    virtual ~FATPathMatcher();
    // True when a pattern decides for the path. Any thread.
    virtual bool IsMatched(const std::string& path) const = 0;
    // The patterns' texts in matching order.
    virtual std::vector<std::string> GetPatternTexts() const = 0;
};

// Builds the matcher of the setting's text (lines separated by CR or LF).
using FATPathMatcherMaker = std::function<std::unique_ptr<FATPathMatcher>(const std::string& lines)>;

class FATExposeCache {
public:
    static constexpr uint64_t kDefaultInterval = 300;

    struct Stats {
        uint64_t mtime = 0;
        uint64_t size = 0;
    };

    // A null matcher names no path. Logs the interval and the patterns.
    FATExposeCache(std::unique_ptr<FATPathMatcher> matcher, uint64_t interval);
    FATExposeCache(const FATExposeCache&) = delete;
    FATExposeCache& operator=(const FATExposeCache&) = delete;

    // Core hands these in at start-up, before a folder opens: the agent-wide
    // layer of the folder settings, read once when the cache is made (if it
    // still exists then), and the maker of its matcher. A call after the
    // cache was made changes nothing.
    static void SetSource(std::shared_ptr<const TransferSettings> agentSettings, FATPathMatcherMaker maker);
    // The process-wide cache, made on first use (never destroyed). Without
    // a source it names no path.
    static FATExposeCache& Get();

    // None when the path is not named; else the values to report: the
    // stored ones, replaced by mtime and size when the path was never
    // exposed or its last exposure is an interval old.
    std::optional<Stats> Expose(const std::string& path, uint64_t mtime, uint64_t size);
    // True when a change notification of the path is to be dropped: one
    // passed less than an interval ago and no exposure came since.
    bool OnFsEvent(const std::string& path);

private:
    struct Entry {
        uint64_t mtime = 0;
        uint64_t size = 0;
        int64_t lastExposure = 0;  // 0: never
        int64_t lastEvent = 0;     // 0: never
    };

    bool IsMatched(const std::string& path) const { return matcher_ && matcher_->IsMatched(path); }
    // Holds lock_. At most once per five intervals.
    void CleanUp(int64_t now);

    const std::unique_ptr<FATPathMatcher> matcher_;
    const uint64_t interval_;
    std::mutex lock_;
    int64_t lastCleanup_ = 0;
    std::unordered_map<std::string, Entry> entries_;
};
