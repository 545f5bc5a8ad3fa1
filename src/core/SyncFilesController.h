#pragma once
// stand-in until the files controller exists: the lookups the folder's
// warnings and the global file index make in its tree, the errors behind
// its entries' error statuses, the entry query of the entry record they need
// before the record has it (awaiting download), what the core state's
// lock-server check asks, and what the unused-files selection reads.
//
// Threads: asked on the core thread, which owns the tree.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/FCJobTypes.h"
#include "core/JobInfoTree.h"
#include "util/path/PathVector.h"


class BaseEntryJob;
class DiskIO;
class FileEntryWeakPtr;
class JobActivityMonitor;
class TorrentController;
class TransferSettings;
class BaseTransfer;
class DownloadQueueSorting;
class SyncIgnoreList;
class WorkerPool;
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

class SyncFilesController : public std::enable_shared_from_this<SyncFilesController> {
public:
    SyncFilesController();  // TEMP-FCCORE
    virtual ~SyncFilesController();  // TEMP-FCCORE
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

    // ---- What the file policy, its jobs and its counters use
    // Where the folder's own files live (the drive its cache limit refers to).
    virtual std::string GetFolderPath() const { return GetRootPath(); }
    // The folder's ignore list; null before the folder has one.
    virtual const SyncIgnoreList* GetIgnoreList() const { return nullptr; }
    // The pool worker jobs of this folder run on; null runs them inline.
    virtual std::shared_ptr<WorkerPool> GetWorkerPool() const { return nullptr; }
    // state 1 = selected; the listener hears a change of the selected bit.
    virtual void SetEntryState(SyncFileEntry* /*entry*/, int32_t /*state*/) {}
    // Drops every error status of that code from the entry.
    virtual void SetEntryFlag(SyncFileEntry* /*entry*/, uint32_t /*code*/) {}
    virtual void SetEntryIgnored(SyncFileEntry* /*entry*/, bool /*ignored*/) {}
    // Marks the entry's disk operation pending and queues its entry job.
    virtual void QueueFileEntryJob(SyncFileEntry* /*entry*/) {}
    virtual void SaveFilesNow() {}
    virtual void ScheduleTask(const char* /*reason*/, bool /*immediate*/) {}
    virtual void ForceNextPeriodicScan(const char* /*reason*/) {}
    virtual void CheckCacheCleanup() {}
    // Pins the download-order settings read-only and applies the order;
    // null restores the default order.
    virtual void ForceDownloadQueueSorting(std::shared_ptr<const DownloadQueueSorting> /*sorting*/,
                                           const char* /*label*/) {}
    // The clean-up watermarks in percent, read-only.
    virtual void SetCleanupWatermarks(int32_t /*when*/, int32_t /*until*/) {}

    // TEMP-FCCORE (dropped at the merge)
public:
    bool IsStopping() const { return stopping.load(); }
    const std::shared_ptr<DiskIO>& GetDiskIO() const { return diskIO; }
    int64_t GetDiskPoolId() const { return diskPoolId; }
    std::string GetRelativePath(const std::string& fullPath) const { return fullPath; }
    virtual bool IsIdle() const { return true; }
protected:
    std::atomic<bool> stopping{false};
    std::shared_ptr<DiskIO> diskIO;
    int64_t diskPoolId = -1;
    std::weak_ptr<JobActivityMonitor> jobMonitor;
    std::shared_ptr<TransferSettings> settings;
    TorrentController* torrentController = nullptr;
    // TEMP-FCCORE end

    // ---- Job and message queue
public:
    static constexpr int32_t kQueueClasses = 6;
    // Takes the job (null: one dispatch step only); a refused or dropped job
    // is deleted. activity: the job's activity kind in the jobs monitor.
    virtual void QueueJob(int32_t activity, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params);
    void QueueDefaultJob(std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params);
    // perform on the disk pool of the params' drive, then complete (may be
    // empty) on the core thread; a null name is "AnonJob".
    void QueueJob(std::function<void()> perform, std::function<void()> complete, FCPriority priority,
                  const QueueJobParams& params, const char* name);
    // fn runs on the core thread when the message is started.
    void QueueMessage(std::function<void()> fn, FCPriority priority, bool flag);
    // Any thread: queued by a task on the core message thread.
    void QueueMtJob(std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params);
    // Core lock: one dispatch step through the intake, unless one is posted.
    void ScheduleDispatch();
    // A started job ended; core thread.
    void OnEntryJobFinished(const void* job, bool untracked, const PathVectorT<std::string>* runningPath);
    void ReleaseJobPath(const void* job, bool untracked, const PathVectorT<std::string>* runningPath);
    void OnIdleWorkPossible();
    // Drops the queued jobs; keepMarked keeps messages queued with their flag.
    void RemoveAllQueuedJobs(bool keepMarked);
    // Jobs waiting in queue c.
    virtual size_t GetQueueCounter(int32_t queueIndex) const;
    bool HasIdleJobs() const;
    bool HasMorePressingWork(int32_t queueClass) const;
    bool HasLoadedTorrents() const;
    // disk_worker_pool_size x 10.
    size_t GetMaxRunningJobs() const;
    std::string FormatJobsCount() const;
    // Any thread.
    void CountQueuedJob(int32_t queueClass);
    void UncountQueuedJob(int32_t queueClass);
    void BeginExternalWork();
    void EndExternalWork();
    // Counted jobs above class Low and external work; background scans step
    // aside while it is not 0. Any thread.
    int32_t GetBusyCount() const { return busyJobs.load(std::memory_order_relaxed); }
    int32_t GetLiveJobCount(int32_t queueClass) const { return liveJobCounters[queueClass].load(); }
    void OnIndexingJobCreated();
    void OnIndexingJobDestroyed();
    int32_t GetLiveIndexingJobs() const { return liveIndexingJobs.load(std::memory_order_relaxed); }
    // The job's entry changed, went away or appeared since it was queued.
    bool IsJobEntryOutdated(const FileEntryWeakPtr& entryRef, const PathVectorT<std::string>& path,
                            bool fromPath) const;
    JobInfoTree& GetJobInfoTree() { return jobInfoTree; }
    const JobInfoTree& GetJobInfoTree() const { return jobInfoTree; }
    // The core's shared worker pool; null while the core has none.
    std::shared_ptr<WorkerPool> GetCoreWorkerPool() const;

private:
    struct QueuedEntryJob {
        std::unique_ptr<BaseEntryJob> job;
        int32_t activity;
        QueueJobParams params;
    };
    void DispatchStep();
    void SetUpJob(int32_t activity, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params);
    void DrainIntake();
    std::string FormatQueueSizes() const;

    JobInfoTree jobInfoTree;
    std::deque<QueuedEntryJob> jobQueues[kQueueClasses];
    std::set<const BaseEntryJob*> untrackedJobs;
    std::atomic<int32_t> queueNesting{0};
    // Guards the two intake vectors and the drain-posted flag only.
    std::mutex intakeMutex;
    std::vector<std::pair<std::unique_ptr<BaseEntryJob>, QueueJobParams>> intakePending;
    std::vector<std::pair<std::unique_ptr<BaseEntryJob>, QueueJobParams>> intakeDraining;
    bool intakeDrainPosted = false;
    std::atomic<int32_t> liveJobCounters[kQueueClasses] = {};
    std::atomic<int32_t> externalWork{0};
    std::atomic<int32_t> busyJobs{0};
    std::atomic<int32_t> liveIndexingJobs{0};
    bool indexingStarted = false;
};
