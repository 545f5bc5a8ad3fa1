#pragma once
// A folder's scans: when the periodic scan runs and how, forced and custom
// scans, the live scans and the history of finished ones, the folder scans
// deferred while their class is full, the trash scan, and what a scanned
// folder's listing left to settle.
//
// It queues its jobs through the controller and asks it for the folder's
// state (started, the watch, settings, strategy, tasks, listener); the
// controller's virtual scan calls stay the entry points, so a controller
// kind's overrides apply to the scans started here.
//
// Threads: core thread with the core lock held. The end of a scan may come
// on any thread: MakeFinishedCallback carries it to the core thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/files/folder/ScanContext.h"
#include "util/threads/CoTask.h"

class BencodeWriter;
class BencodedDict;
class StrategyScanContext;
class SyncFileEntry;
class SyncFilesController;
struct NewEntryJobContext;
struct QueueJobParams;
struct ScannedChildren;

class FolderScans {
public:
    // Folders of one scan waiting for room in their class, oldest first.
    struct DeferredFolderScans {
        struct Folder {
            // The entry's path in the tree: the entry is looked up again,
            // never kept, so a folder removed meanwhile is skipped.
            std::string treePath;
            std::string fullPath;
        };
        ScanContext scan;
        std::deque<Folder> folders;
        // Set while its folders are released (queueing may re-enter).
        bool busy = false;
    };

    explicit FolderScans(SyncFilesController& fc) : fc_(fc) {}
    FolderScans(const FolderScans&) = delete;
    FolderScans& operator=(const FolderScans&) = delete;

    // ---- Starting scans
    // Nothing until started; the request runs as a class-3 message.
    void StartPeriodic(bool user, std::string reason, std::shared_ptr<StrategyScanContext> context);
    // The class-3 message's body.
    void RunPeriodicRequest(bool user, const std::string& reason, std::shared_ptr<StrategyScanContext> context);
    // The periodic scan that waited for the watch to watch the root.
    void RunAwaitingWatch();
    // relativePath empty: the whole folder, aborting a running scan.
    void Force(const std::string& relativePath, const std::string& reason);
    // The caller made scan.state; the scan runs as a BaseScanJob of the root.
    void StartCustom(ScanContext& scan);
    // A ScanFolderJob for the scan root, or for a folder entry.
    void QueueFolder(const std::string& fullPath, const ScanContext& scan, const QueueJobParams& params);
    void QueueFolderForEntry(SyncFileEntry* entry, const std::string& fullPath, const ScanContext& scan,
                             const QueueJobParams& params);
    // A scan started elsewhere counts among the live ones.
    void Track(std::shared_ptr<SharedScanState> state) { liveScans.push_back(std::move(state)); }
    // on_finished of the scans started here: the end on the core thread.
    std::function<void(SharedScanState*)> MakeFinishedCallback(std::function<void(SharedScanState*)> previous);

    // ---- State of the periodic scan
    bool IsPeriodicRunning() const;
    // Core tick the next periodic scan is due: -1 when none may run or one
    // runs, 0 when owed at once.
    int64_t GetNextPeriodicTime() const;
    void DisablePeriodic();
    bool IsInitialPending() const { return initialScanPending; }
    // When this run's first scan ended (wall seconds); -1 before.
    int64_t GetInitialScanEnd() const { return initialScanEnd; }
    // The newest id drawn by the end of this run's first scan: an owner time
    // above it is a record made since, not one of the scan's. The largest id
    // before the end.
    uint64_t GetInitialScanEndId() const { return initialScanEndId; }
    // A file this run's first scan took in written after the version the
    // tree recorded for it before the start, or new in a folder the tree
    // recorded: its user's change made while the agent was down. By the
    // path below the root.
    bool FoundChangedWhileDown(const std::string& relativePath) const {
        return changedWhileDown.contains(relativePath);
    }
    // A file or folder only this device holds, kept out of the tree (a
    // read-only folder's local files), that the scan took in: this run's
    // first scan judges it as it judges an item new to the tree, but for a
    // file whose times are older than its last change on disk (placed with
    // its version's times); a restart whose tree kept its records finds its
    // user's file.
    void NoteLocalOnlyFound(const SyncFileEntry& entry);
    // A local-only file this run's first scan took in where nothing recorded
    // it, not written since (its record's time is that scan's): a copy that
    // outlived its lost records, or an older version of the folder's file,
    // not its user's change.
    bool FoundWithoutRecordInFirstScan(const SyncFileEntry& local) const;
    void SetInitialPending(bool value) { initialScanPending = value; }
    bool IsRestartPending() const { return restartScanPending; }
    void SetRestartPending(bool value) { restartScanPending = value; }
    bool IsPeriodicEnabled() const { return periodicEnabled; }
    void SetPeriodicEnabled(bool value) { periodicEnabled = value; }
    // Bit 0: a scan or an indexed change has touched the folder.
    uint8_t GetEverStarted() const { return scanEverStarted; }
    void SetEverStarted(uint8_t value) { scanEverStarted = value; }
    // The reason the next scan gives; empty when none is pending.
    const std::string& GetPendingReason() const { return pendingScanReason; }
    void SetPendingReason(std::string reason) { pendingScanReason = std::move(reason); }
    // Appended to the reasons the next scan gives, once.
    void AddPendingReason(const std::string& reason);
    // Changes went unseen while the folder was blocked: a periodic scan is
    // owed, given the reason, and runs once the folder works again, also
    // where periodic scans are off. False when it was owed already.
    bool OweScanAfterBlock(const std::string& reason);
    // The folder works again: the owed scan starts now, or at the end of
    // the periodic scan that runs.
    void StartScanOwedAfterBlock();
    // Local activity: the last-change tick moves and the folder has been scanned.
    void MarkLocalActivity();
    int64_t GetLastFullEnd() const { return lastFullScanEnd; }
    int64_t GetLastEnd() const { return lastScanEnd; }
    // The ends of the newest full scan and of the newest scan, as if they ran.
    void SetLastEnds(int64_t fullEnd, int64_t end) {
        lastFullScanEnd = fullEnd;
        lastScanEnd = end;
    }
    int64_t GetLastLocalChangeTick() const { return lastLocalChangeTick; }

    // ---- The end of a scan
    void OnPeriodicFinished(SharedScanState* state);
    // Every live scan aborted and the deferred folder scans dropped.
    void AbortAll(const char* reason);

    // ---- Throttled folder scans
    // Queues the folder's scan, or defers it while its class is full.
    void QueueFolderThrottled(SyncFileEntry* entry, const std::string& fullPath, const ScanContext& scan);
    // Releases deferred folder scans of the context's scan while its class
    // has room.
    void CheckDeferred(const ScanContext& scan);

    // ---- Trash scan, checked paths, scanned folders
    void StartTrash();
    void OnTrashFinished(int64_t startTick);
    bool IsTrashRunning() const { return trashScanRunning; }
    // Hash texts of the stream entries the scans found; the trash scan keeps
    // their stored streams.
    std::set<std::string>& StreamHashes() { return streamHashes; }
    // The result of one path's disk check into the tree; a new folder is
    // scanned.
    void OnEntryCheckedOnDisk(NewEntryJobContext& context);
    // The children of a scanned folder its listing did not settle.
    CoTask::LazyTask ProcessScannedEntries(const ScanContext& scan, SyncFileEntry* parent,
                                           ScannedChildren& children, bool verified, CoUtil::Scheduler& scheduler);

    // ---- History
    // Copies of the finished scans (newest first), then of the live ones.
    std::vector<SharedScanState> GetHistory() const;
    void LoadHistory(const BencodedDict& stored);
    void WriteHistory(BencodeWriter& writer) const;
    // Newest first.
    std::list<SharedScanState>& History() { return scanHistory; }
    const std::list<SharedScanState>& History() const { return scanHistory; }
    std::vector<std::weak_ptr<SharedScanState>>& Live() { return liveScans; }
    std::list<DeferredFolderScans>& Deferred() { return deferredScans; }

private:
    // A periodic scan asked for while the watch runs but does not yet watch
    // the root: started then, it could pass a spot before a change there and
    // the watch come too late to see it.
    struct ScanAwaitingWatch {
        bool user = false;
        std::string reason;
        std::shared_ptr<StrategyScanContext> context;
    };
    void PruneLive();
    // A path the first scan took in, with what the tree recorded there
    // before: a folder new to the tree, or a file its user changed while
    // the agent was down.
    void NoteFoundInFirstScan(const SyncFileEntry& entry, bool wasInTree, int64_t recordedMTime);
    // The entry's path is checked on disk: its removal once it is gone.
    void PostRemovalCheck(SyncFileEntry* entry, bool verified);

    SyncFilesController& fc_;
    std::optional<ScanAwaitingWatch> scanAwaitingWatch;
    std::vector<std::weak_ptr<SharedScanState>> liveScans;
    std::list<SharedScanState> scanHistory;
    std::list<DeferredFolderScans> deferredScans;
    std::set<std::string> streamHashes;
    std::string pendingScanReason;
    int64_t lastFullScanEnd = 0;
    int64_t lastScanEnd = 0;
    int64_t lastLocalChangeTick = 0;
    bool trashScanRunning = false;
    bool initialScanPending = false;
    int64_t initialScanEnd = -1;
    // Ids run ahead of the clock at a start, and by minutes after a stored
    // state or a peer's ids that lie ahead: their second does not tell the
    // first scan's records from those made after it, the whole id does.
    uint64_t initialScanEndId = ~uint64_t{0};
    // See FoundChangedWhileDown; kept for the run.
    std::set<std::string> changedWhileDown;
    // Folders the first scan took in that the tree did not hold, outside
    // any folder it held but the root: what is new in them is no change
    // against a record (a folder started anew). Dropped at the scan's end.
    std::set<std::string> newInFirstScan;
    // The folder of the last new item the first scan took in, and whether
    // the tree recorded it before the start.
    const SyncFileEntry* firstScanFolder_ = nullptr;
    bool firstScanFolderRecorded_ = false;
    bool restartScanPending = false;
    bool periodicEnabled = true;
    bool scanOwedAfterBlock = false;
    uint8_t scanEverStarted = 0;
};
