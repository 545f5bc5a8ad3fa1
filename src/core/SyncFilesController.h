#pragma once
// stand-in until the files controller exists: the lookups the folder's
// warnings and the global file index make in its tree, the errors behind
// its entries' error statuses, the entry query of the entry record they need
// before the record has it (awaiting download), what the core state's
// lock-server check asks, and what the unused-files selection reads.
//
// Threads: asked on the core thread, which owns the tree.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/path/PathVector.h"

// How a files-controller job is queued: the drive whose disk pool runs it
// (-1 any) and three flag bytes, the third of which is the queueing mode.
struct QueueJobParams {
    // Parked in the deferred list, queued later from a message on the core thread.
    static constexpr uint8_t kModeDeferred = 3;
    // Queued at once when called on the core thread.
    static constexpr uint8_t kModeImmediate = 2;
    int64_t driveId = -1;
    uint8_t flags[3] = {0, 0, 0};
};

class BaseEntryJob;
class BaseTransfer;
class ErrorInfo;
class FSBridgeImplBase;
class ShareContext;
class SyncFileEntry;
class SyncTrashFolder;

// One scan of the folder as the controller remembers it.
struct ScanHistoryRecord {
    static constexpr int32_t kFinished = 2;
    int32_t status = 0;
    // CoreNow second the scan started.
    int64_t steadyStart = 0;
};

class SyncFilesController {
public:
    virtual ~SyncFilesController() = default;
    // The entry at a path relative to the folder root, by exact names; null
    // when there is none.
    virtual SyncFileEntry* FindEntry(const PathVectorT<std::string>& path) const = 0;
    // The entry at a full path on disk; null when there is none.
    virtual SyncFileEntry* FindEntryByFullPath(const std::string& fullPath) const = 0;
    // The scans, in the controller's order.
    virtual std::vector<ScanHistoryRecord> GetScanHistory() const = 0;
    // The error an entry's status record stands for, by the record's detail
    // (the id in the folder's error table); empty when none is stored.
    virtual ErrorInfo GetErrorInfoForEntry(int32_t detail) const = 0;
    // A file still to be obtained under the folder's settings.
    virtual bool IsEntryAwaitingDownload(const SyncFileEntry& entry) const = 0;
    // The bridge to the folder's storage; null before the folder has one.
    virtual std::shared_ptr<FSBridgeImplBase> GetFSBridge() const { return nullptr; }
    // The controller has finished starting.
    virtual bool IsStarted() const { return true; }
    // The strategy has a shared-lock client; none of this build's has.
    virtual bool HasSharedLockClient() const { return false; }
    // The folder's context (owners, log name); null before the tree has one.
    virtual std::shared_ptr<const ShareContext> GetShareContext() const { return nullptr; }
    // The transfer that listens to this controller; null when none does.
    virtual BaseTransfer* GetListener() const { return nullptr; }

    // What the archive restore queue asks.
    // The root of the folder's entry tree; null before the tree exists.
    virtual SyncFileEntry* GetRootEntry() const { return nullptr; }
    // The folder's archive and its index; null when the folder has none.
    virtual SyncTrashFolder* GetTrashFolder() const { return nullptr; }
    // The scanner still has work at or under the folder.
    virtual bool IsScanPendingUnder(const SyncFileEntry* /*folder*/) const { return false; }
    // Starts a torrent that takes the entry's data from its archived copy;
    // false when none could be started.
    virtual bool LoadArchiveTorrent(SyncFileEntry& /*entry*/, int /*priority*/) { return false; }
    // ---- What the files queries, tree scans and entry jobs use
    // The folder's path delimiter.
    virtual char GetDelimiter() const { return '/'; }
    // The root path the folder answers with: the strategy's when its
    // strategy supplies one, else GetRootPath.
    virtual std::string GetStrategyCheckedRootPath() const { return GetRootPath(); }
    // Saved under "selective_sync".
    virtual bool IsSelectiveSync() const { return false; }
    virtual bool AreFilesLoaded() const { return false; }
    virtual bool IsShuttingDown() const { return false; }
    // What the controller's log lines name the folder by.
    virtual std::string GetLogTag() const { return std::string(); }
    // Takes the job out of the pointer when it accepts it.
    virtual void QueueJob(std::unique_ptr<BaseEntryJob>& /*job*/, const QueueJobParams& /*params*/) {}
    // A job of this controller is being destroyed.
    virtual void UnregisterJob(BaseEntryJob* /*job*/) {}

    // What the global file index asks: the root path, the entry at a
    // folder-relative path text (null when none), and the service folder
    // below the root that holds the archive.
    static constexpr const char* kServiceFolderName = ".sync";
    virtual std::string GetRootPath() const = 0;
    SyncFileEntry* FindEntryByName(const std::string& path) const {
        return FindEntry(PathVectorT<std::string>(path, '/'));
    }
    // The root and a folder-relative path joined by the folder's delimiter.
    std::string GetFullPath(const std::string& path) const {
        std::string full = GetRootPath();
        if (!full.empty() && full.back() != '/') full.push_back('/');
        return full.append(path);
    }

    // ---- What the resources monitor reads and asks
    // The drive id of the folder's disk information; -1 when unknown.
    virtual int64_t GetDriveId() const { return -1; }
    // The controller can work (its databases are open).
    virtual bool IsReady() const { return IsStarted(); }
    // Replaced and deleted files go to the folder's archive (use_sync_trash).
    virtual bool UsesSyncTrash() const { return true; }
    // The strategy's room check for required more bytes on the folder's
    // drive; by default the core's resources monitor answers for the drive.
    virtual bool HasAvailableDiskSpace(uint64_t required) const;
};
