#pragma once
// Restores a folder's files from its archive instead of downloading them
// again. Entries whose archived copy should come back are queued; each gets
// a torrent that takes its data from the archived file (the files controller
// checks the pieces and moves the file out of the archive). A background
// walk of the folder tree finds files missing on disk; entries the archive
// turns out not to hold go back to the folder's connected peers.
//
// Threads: everything runs on the core thread: the two tasks are run by the
// message thread, the transfer calls in from its own core-thread callbacks,
// and the hand-back to the peers is a task posted to the same thread. No
// lock. The queue and the hand-back hold weak references: an entry that
// left the tree, or changed, since it was queued is dropped. The tree walk
// ends early when the entry it stopped at left the tree meanwhile.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/CoTask.h"
#include "fs/SyncFileEntry.h"

class BaseTransfer;
class ByteVector;
class ScheduledTask;
class ShareContext;
class SyncFilesController;
class SyncPeer;
class TransferSettings;

class ArchiveTorrentsQueue {
public:
    // The files controller's load priority of archive torrents.
    static constexpr int kArchiveLoadPriority = 4;
    // Setting defaults, used when the transfer has no settings layer.
    static constexpr int kDefaultQueueSize = 10000;
    static constexpr int kDefaultMaxTorrents = 16;
    static constexpr int kDefaultTreeScanInterval = 1;

    // Creates the process task, then the find task; the first scan is
    // scheduled when the files controller is attached.
    explicit ArchiveTorrentsQueue(BaseTransfer& transfer);
    ~ArchiveTorrentsQueue();
    ArchiveTorrentsQueue(const ArchiveTorrentsQueue&) = delete;
    ArchiveTorrentsQueue& operator=(const ArchiveTorrentsQueue&) = delete;

    // Replaces the find task with a new one.
    void FindFilesToRestore();
    // A new find task, scheduled at once.
    void OnFilesControllerLoaded();
    void ForceTreeScan();
    // True when the entry qualifies and the archive holds a copy of it: it
    // is then queued (or was), or waits for a rescan while the queue is
    // full; the caller does not request it from peers.
    bool TryRestore(SyncFileEntry* entry);
    // Starts archive torrents for the queued entries. False: run again later.
    bool ProcessQueue();
    // Empties the queue and destroys the find task.
    void Clear();

    // archive_queue_size and its fifth, the low watermark.
    size_t GetQueueCapacity() const;
    size_t GetLowWatermark() const { return GetQueueCapacity() / 5; }
    size_t GetQueueSize() const { return queue_.size(); }
    bool IsQueued(const SyncFileEntry* entry) const;
    bool IsScanSuspended() const;
    bool HasFindTask() const { return findTask_ != nullptr; }

    // An entry as the queue keeps it: a weak reference, and the path that
    // finds it again. Only an entry still found at its path is read, so one
    // that was freed since is never touched.
    struct Queued {
        FileEntryWeakPtr weak;
        std::string path;
        char delimiter = '/';

        explicit Queued(SyncFileEntry* entry);
        // The entry when it is still at its path below root and unchanged.
        SyncFileEntry* Resolve(const SyncFileEntry* root) const;
    };

private:
    using FindTask = ScheduledBaseCoTask<CoTask::LazyTask>;

    CoTask::LazyTask ScanTree(CoUtil::Scheduler& scheduler);
    // File, owner, and the transfer wants it.
    bool Qualifies(const SyncFileEntry& entry, const ShareContext* ctx) const;
    int GetIntSetting(uint64_t id, int fallback) const;
    // Runs on a later cycle: asks the transfer's connected peers for the
    // entries that still should be downloaded and are not pending.
    static void HandBackToPeers(uint64_t transferKey, const std::vector<Queued>& entries);

    std::unique_ptr<FindTask> findTask_;
    std::shared_ptr<ScheduledTask> processTask_;
    // Keyed by the entry's address, which is not dereferenced before the
    // entry is found again.
    std::unordered_map<SyncFileEntry*, Queued> queue_;
    BaseTransfer& transfer_;
};
