#pragma once
// Index of the compressed events logs of folders and jobs in the events
// folder, per transfer and hour; removes expired archives daily and moves
// script logs of older versions into the indexed layout. State belongs to the
// message thread; the file work runs as jobs on the disk pool.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class DiskIO;

class TransferEventsArchiveController : public std::enable_shared_from_this<TransferEventsArchiveController> {
public:
    // transfer id -> hour or exact time -> archive paths
    using Index = std::map<std::string, std::map<int64_t, std::set<std::string>>>;
    using WallClock = std::function<int64_t()>;

    static constexpr const char* kLegacyFolderName = "legacy script logs";

    // wallClock defaults to the system clock in Unix seconds.
    TransferEventsArchiveController(std::string eventsFolder, std::shared_ptr<DiskIO> diskIo,
                                    WallClock wallClock = {});

    // Needs a shared owner (std::bad_weak_ptr otherwise).
    void StartScan();
    void MigrateLegacyScriptLogs(std::set<std::string> paths);
    // The stored path, or null when the arguments are refused or the
    // archive waits for the first scan.
    const std::string* AddArchive(const std::string& id, const std::string& path);
    bool IsReady() const { return ready_; }
    // Any thread (takes the core lock).
    void WhenReady(const std::string& id, std::function<void()> callback);
    void CancelWhenReady(const std::string& id);

    std::vector<std::string> GetArchives(const std::string& id, int64_t from, int64_t to) const;
    std::vector<std::string> GetArchivesByHours(const std::string& id, int64_t day, uint32_t hourMask) const;
    std::vector<std::string> GetAllArchives(const std::string& id) const;
    // The daily clean-up, from the per-second tick.
    void RemoveExpired();

    // Names of archives: Unix seconds (0 when absent) and transfer id.
    static int64_t EventsArchiveTime(const std::string& name);
    static std::string EventsArchiveId(const std::string& name);
    static int64_t LegacyLogTime(const std::string& name);
    static std::string LegacyLogId(const std::string& name);
    // One hour after retentionDays whole days; future times never expire.
    static bool IsExpired(int64_t time, int64_t now, int64_t retentionDays);

    // The scan's result arrives (message thread).
    void OnScanned(Index index);

private:
    struct Pending {
        std::string path;
        std::string id;
        int64_t time;
    };

    const std::string* Insert(const std::string& id, int64_t time, const std::string& path);

    std::string eventsFolder_;
    std::shared_ptr<DiskIO> diskIo_;
    WallClock wallClock_;
    Index index_;
    bool ready_ = false;
    std::map<std::string, std::function<void()>> callbacks_;
    std::vector<Pending> pending_;
    int64_t nextCleanup_ = 0;
};
