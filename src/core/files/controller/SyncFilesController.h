#pragma once
// The per-folder files controller: owns the folder's entry trees, its lists,
// its strategy and its job queues, and tells its transfer of every change
// through the FilesControllerListener. Torrents see it as their
// TorrentFolder; what only torrents made virtual is final here, so the
// core's own calls stay direct.
//
// Threads: every operation runs on the core thread with the core lock held
// unless noted. The registry of live controllers is guarded by the core lock;
// `stopping` is atomic (database loads read it without the lock). Init job disk steps run on the folder's disk pool and
// take the core lock for the duplicate check.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/folder/ClusterRoleChanges.h"
#include "core/files/folder/ConflictNames.h"
#include "core/files/controller/EntryAttributesWrite.h"
#include "core/files/controller/EntryErrors.h"
#include "core/files/controller/EntryIdentity.h"
#include "core/files/controller/FilesListenerSlot.h"
#include "core/files/controller/FolderDownloadOrder.h"
#include "core/files/controller/FolderLists.h"
#include "core/files/controller/FolderRemovals.h"
#include "core/files/controller/FolderRenames.h"
#include "core/files/controller/FolderSaving.h"
#include "core/files/controller/JobCommitEntry.h"
#include "core/files/controller/RemoteIntake.h"
#include "core/files/folder/FCJobTypes.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/db/DatabaseRoomProbe.h"
#include "core/files/db/FolderDatabase.h"
#include "core/files/db/FolderEntryLoad.h"
#include "core/files/folder/JobInfoTree.h"
#include "core/files/controller/FolderJobQueue.h"
#include "core/files/controller/FolderScans.h"
#include "core/files/controller/FolderStrategyChanges.h"
#include "core/files/controller/FolderTorrents.h"
#include "core/files/controller/FolderWatch.h"
#include "core/patterns/PatternList.h"
#include "core/files/folder/SameStorageProbe.h"
#include "core/files/folder/ScanContext.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "fs/FSBridge.h"
#include "fs/storage/AppliedJournal.h"
#include "torrent/TorrentFolder.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"
#include "util/threads/CoTask.h"

class BaseEntryJob;
class FileEntryWeakPtr;
class Torrent;
class TorrentLoginRequisites;
class BaseTransfer;
class DiskIO;
class BaseTransferError;
class ErrorHandler;
class FilesControllerListener;
class FilesControllerStrategy;
class FolderKey;
class JobActivityMonitor;
class SyncPeer;
class SyncDb;
class SyncFileEntryTree;
class SyncMutexFile;
class BencEntity;
struct AddTransferParams;
struct FolderCluster;
namespace Scaleout {
template <class>
class ClusterTransferT;
}
enum ErrorScope : int32_t;
class DownloadQueueSorting;
class SyncIgnoreList;
class WorkerPool;
class ErrorInfo;
class FSBridgeImplBase;
class ShareContext;
class SyncFileEntry;
class SyncTrashFolder;
class SyncTrashFolderKey;
class BaseEntryMessage;
class ChangeListReader;
class SyncFileInfo;
class BencodedDict;
class ScheduledTask;
class PreviousJobRunContext;
struct CommitInfo;
struct PeerID;
struct FSEvent;
struct ScanContext;
struct FilesControllerTasks;
class GatewayCache;
class PartialPiecesStore;
enum FolderHealth : int32_t;

class SyncFilesController : public PatternListCallback,
                            public std::enable_shared_from_this<SyncFilesController>,
                            public TransferSettings::CallbackListener,
                            public FolderPathContext::Controller,
                            public TorrentFolder {
public:
    // Kinds Create accepts: 0 and 1 plain, 2 and 3 virtual, 4 mobile backup,
    // 5 mobile backup of an Android device.
    static constexpr uint8_t kMaxCreateKind = 5;
    // Init job runs that wait quietly for an older controller of the same
    // preferences folder before each further run logs and reports it.
    static constexpr int32_t kQuietDuplicateRetries = 10;
    static constexpr const char* kDefaultPrefsFolderName = ".sync";

    // Null for a kind above kMaxCreateKind.
    static std::shared_ptr<SyncFilesController> Create(std::shared_ptr<TransferSettings> settings,
                                                       std::shared_ptr<ShareContext> shareContext, uint8_t kind);
    // Light: registers the controller; starts nothing.
    SyncFilesController(std::shared_ptr<TransferSettings> settings, std::shared_ptr<ShareContext> shareContext);
    // With an empty share context of its own.
    explicit SyncFilesController(std::shared_ptr<TransferSettings> settings = nullptr);
    virtual ~SyncFilesController();
    SyncFilesController(const SyncFilesController&) = delete;
    SyncFilesController& operator=(const SyncFilesController&) = delete;

    // ---- Lifecycle
    void OnPatternListUpdated(PatternList* list) override { lists.OnPatternListUpdated(list); }
    void OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* now,
                          const TransferSettings::BaseVal* old) override;
    // First set-up of a folder without stored state; queues the init job.
    // A null listener keeps the stub.
    virtual void Init(const AddTransferParams& params, uint8_t initMode, FilesControllerListener* listener,
                      std::shared_ptr<DiskIO> diskIO, std::weak_ptr<ErrorHandler> errorSource,
                      std::weak_ptr<JobActivityMonitor> jobMonitor);
    // Set-up from the stored "fc" dictionary, ending with RunInitJob; a
    // dictionary that names no database falls back to Init.
    virtual void LoadConfig(const AddTransferParams& params, const BencEntity& stored, uint8_t initMode, bool async,
                            FilesControllerListener* listener, std::shared_ptr<DiskIO> diskIO,
                            std::weak_ptr<ErrorHandler> errorSource, std::weak_ptr<JobActivityMonitor> jobMonitor);
    // Runs the init job queued, or at once on this thread; a disk step that
    // asks to run again sends the job to the queue all the same.
    void RunInitJob(const BencEntity& stored, uint8_t initMode, bool async);
    // The init job's completion; false while stopping.
    virtual bool CompleteInit(bool success, std::unique_ptr<SyncFileEntryTree> loadedTree, bool hadDatabase,
                              bool saveCoreState, const std::vector<SyncFileEntry*>& entriesWithErrors);
    void InitTasksLocked();
    void StopTasks();
    // For good; a second call does nothing.
    void Shutdown();
    void RemoveAllQueuedJobs(bool keepMarked);
    void CloseDatabase();
    // Null restores the stub.
    void SetListener(FilesControllerListener* listener);
    // When the mutex file, the state and the same-storage probe allow it:
    // started, and the folder watch runs.
    void TryStart();
    void StopIfStarted();
    virtual void StartFolderNotifications();
    virtual void StopFolderNotifications();
    virtual void UpdatePeriodicScanEnabled(bool enabled);
    virtual bool IsPeriodicScanAllowed() const;
    virtual void InitTasks();
    virtual void InitDiskIOPool();
    // The maximum name length: stored, else the folder setting, else the
    // bridge's.
    virtual uint32_t SetFSBridgeForPath(const std::string& path);
    virtual char SetPathStyle(const std::string& path);
    virtual void LoadPrefsFolderName(const BencEntity& stored);
    virtual bool ShouldRetainFileHashes() const { return false; }
    virtual bool IsVirtual() const { return false; }
    virtual bool IsMobileBackup() const { return false; }
    // The bridge, the normalised path, the root-path record and the path style.
    void SetPath(const std::string& newPath);
    // The three trees, new.
    void CreateTrees();
    // Another live controller has the same preferences folder.
    bool IsDuplicateController() const;
    // The preferences folder's full path.
    std::string GetPrefsFolderPath() const;
    // The folder's data goes: its files, databases and watch.
    virtual void RemoveFolderData();

    // ---- Accessors (the controller's own state)
    const std::string& GetPath() const { return path; }
    virtual const std::string& GetPathForDiskIO() const { return path; }
    virtual const std::string& GetTreeRootPath() const { return path; }
    bool IsInitialized() const { return initialized; }
    bool IsStopping() const { return stopping.load(std::memory_order_acquire); }
    bool IsFolderDataRemoved() const { return folderDataRemoved; }
    const std::shared_ptr<TransferSettings>& GetSettings() const final { return settings; }
    const std::shared_ptr<ShareContext>& GetShareContextShared() const { return shareContext; }
    SyncFileEntryTree* GetTree() const final { return tree.get(); }
    const std::shared_ptr<DiskIO>& GetDiskIO() const final { return diskIO; }
    // The jobs monitor its jobs' activities are recorded with; null when gone.
    std::shared_ptr<JobActivityMonitor> GetJobMonitor() const final { return jobMonitor.lock(); }
    // The chunks of incomplete pieces the folder's torrents left behind for
    // the next torrent of the same entry; made on first use.
    const std::shared_ptr<PartialPiecesStore>& GetPartialPieces() final;
    int64_t GetDiskPoolId() const final { return diskPoolId; }
    uint8_t GetKind() const { return kind; }

    // ---- What other subsystems ask of the controller
    // The entry at a path relative to the folder root, by exact names; null
    // when there is none.
    SyncFileEntry* FindEntry(const PathVectorT<std::string>& path) const override;
    // As FindEntry; in names-on-disk mode a step that finds no child by name,
    // or one with a name on disk, takes the names-on-disk index's answer.
    SyncFileEntry* FindEntryWithNamesOnDisk(const PathVectorT<std::string>& path) const override;
    bool RefusesNamesOnDiskLookup() const override { return false; }
    // The entry at a full path on disk; null when there is none.
    virtual SyncFileEntry* FindEntryByFullPath(const std::string& fullPath) const;
    // Copies of the finished scans (newest first), then of the live ones in
    // start order, as reported.
    virtual std::vector<SharedScanState> GetScanHistory() const;
    // The error an entry's status record stands for, by the record's detail
    // (the id in the folder's error table); empty when none is stored.
    virtual ErrorInfo GetErrorInfoForEntry(int32_t detail) const;
    // A file still to be obtained under the folder's settings.
    virtual bool IsEntryAwaitingDownload(const SyncFileEntry& entry) const;
    // The bridge to the folder's storage; null before the folder has one.
    std::shared_ptr<FSBridgeImplBase> GetFSBridge() const override;
    // The controller has finished starting.
    virtual bool IsStarted() const { return started; }
    // The strategy has a shared-lock client; none of this build's has.
    virtual bool HasSharedLockClient() const { return false; }
    // The folder's context (owners, log name); null before the tree has one.
    std::shared_ptr<const ShareContext> GetShareContext() const override { return shareContext; }
    // The transfer's listener; the stub when none listens.
    FilesControllerListener* GetListener() const override { return listener; }
    std::shared_ptr<TorrentFolder> GetSharedFolder() final { return shared_from_this(); }
    void QueueTorrentJob(BaseTorrentFile* torrent, std::function<void()> perform,
                         std::function<void()> completion) final;
    void LoadTorrentMetadata(std::shared_ptr<const void> requester, ByteVector hash, ByteVector pathKey,
                             ByteVector versionKey, std::function<void(ByteVector&& data, bool partial)> done) final;

    // What the archive restore queue asks.
    // The root of the folder's entry tree; null before the tree exists.
    SyncFileEntry* GetRootEntry() const override;
    // The folder's archive and its index; null when the folder has none.
    SyncTrashFolder* GetTrashFolder() const override { return trashFolder.get(); }
    // The scanner still has work at or under the folder.
    virtual bool IsScanPendingUnder(const SyncFileEntry* folder) const;
    // Starts a torrent that takes the entry's data from its archived copy;
    // false when none could be started.
    virtual bool LoadArchiveTorrent(SyncFileEntry& entry, int priority);
    // ---- What the files queries, tree scans and entry jobs use
    // The folder's path delimiter.
    char GetDelimiter() const override { return pathDelimiter; }
    // The root path the folder answers with: the strategy's when its
    // strategy supplies one, else GetRootPath.
    virtual std::string GetStrategyCheckedRootPath() const { return GetRootPath(); }
    // Saved under "selective_sync".
    virtual bool IsSelectiveSync() const { return selectiveSync; }
    virtual bool AreFilesLoaded() const { return initialized; }
    virtual bool IsShuttingDown() const { return IsStopping(); }
    // What the controller's log lines name the folder by.
    virtual std::string GetLogTag() const;

    // What the global file index asks: the root path, the entry at a
    // folder-relative path text (null when none), and the service folder
    // below the root that holds the archive.
    static constexpr const char* kServiceFolderName = ".sync";
    std::string GetRootPath() const override;
    SyncFileEntry* FindEntryByName(const std::string& path) const;
    // The folder path, the folder's delimiter and the relative path.
    std::string GetFullPath(const std::string& relativePath) const;
    // The part after the folder path and its delimiter; empty for the folder
    // path itself; unchanged while the folder path is empty.
    std::string GetRelativePath(const std::string& fullPath) const override;
    std::string_view GetRelativePathView(std::string_view fullPath) const;

    // ---- What the resources monitor reads and asks
    // The drive id of the folder's disk information; -1 when unknown.
    int64_t GetDriveId() const override { return diskPoolId; }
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
    virtual const SyncIgnoreList* GetIgnoreList() const { return lists.GetIgnoreList(); }
    // The pool worker jobs of this folder run on; null runs them inline.
    virtual std::shared_ptr<WorkerPool> GetWorkerPool() const { return nullptr; }
    // state 1 = selected; the listener hears a change of the selected bit.
    virtual void SetEntryState(SyncFileEntry* entry, int32_t state);
    virtual void SetEntryIgnored(SyncFileEntry* entry, bool ignored);
    void SaveFilesNow() override;
    // What jobs and the post-download completion call of the saving
    // (FolderSaving.h).
    void SaveAppliedEntriesSoon() { saving.SaveAppliedEntriesSoon(); }
    void RecordLocalChange(SyncFileEntry& changed) final { saving.RecordLocalChange(changed); }
    // The next periodic scan starts at once, for that reason.
    virtual void ForceNextPeriodicScan(const char* reason);
    // A file-policy cache at its high watermark frees room down to the low one.
    virtual void CheckCacheCleanup() { RecheckUnusedFilesWatermarks(); }
    // Pins the download-order settings read-only and applies the order;
    // null restores the default order.
    virtual void ForceDownloadQueueSorting(std::shared_ptr<const DownloadQueueSorting> sorting, const char* label);
    // The clean-up watermarks in percent, read-only.
    virtual void SetUnusedFilesWatermarks(int32_t highPercent, int32_t lowPercent);

    // ---- Entry lookups and updates the listener hears of
    // The tree's lookups; null for an empty path.
    SyncFileEntry* FindEntryByRelativePath(const std::string& relativePath) const final;
    SyncFileEntry* FindEntryByPathVector(const PathVectorT<std::string>& path) const final;
    // Into the tree under parent: a number when it has none, the parent
    // marked as having modified children (and children with pieces). Null
    // when the name is taken.
    SyncFileEntry* InsertEntry(SyncFileEntry* parent, SyncFileEntry* entry);
    // A standalone entry merged into the tree in place of the one at its
    // path, then numbered and its parent marked as above; null when a folder
    // on its path is missing.
    SyncFileEntry* InsertEntry(const SyncFileEntry& copy) final;
    // Recounts the pieces held; the listener hears a changed count.
    void UpdateEntryPieces(SyncFileEntry* entry) final;
    // A download takes a newer version of its entry from a peer: received
    // gets the local state of the download's copy, and the listener hears
    // of it with the entry in the tree (live, may be null).
    void CarryLocalState(SyncFileEntry* live, const SyncFileEntry& local, SyncFileEntry& received) final;
    // Folders can be neither stored nor faked on the folder's storage.
    bool FakeFolderTest() const;
    // A download of this entry goes straight into its target, with an upload
    // of the storage open until it completes: for files on a storage that
    // keeps no partial files and needs no upload session behind them.
    bool CanWriteDirectly(const SyncFileEntry& entry) const final;
    // The file on disk already has the state the entry asks for.
    bool EntryMatchesDiskState(const SyncFileEntry* entry, const SyncFileInfo& info) const;
    // Folders only (false otherwise): a class-3 message sets the folder's
    // always-selected flag, unless the folder changed in between.
    bool SetAutoSelectChildrenForDownload(SyncFileEntry* entry, bool flag);
    // The strategy archives the file; a cluster member above role 4 never
    // archives (false). from: where relativePath's file lies now, when not
    // at its path.
    bool ArchiveFile(const SyncFileInfo& info, const std::string& relativePath, const SyncTrashFolderKey& key,
                     uint64_t version, bool flag, const std::string& from = std::string());
    void RemoveEntryFromTree(SyncFileEntry* entry);
    void RemoveChildrenFromTree(SyncFileEntry* entry);
    // SetExists; the listener hears a changed piece count of a tree entry.
    void SetEntryExists(SyncFileEntry* entry, bool exists, int folderPresence);
    bool IsMergeFullAvailability() const;
    // No merge work holds downloads back, or merges do not block them.
    bool CanStartDownloads() const;
    int64_t GetTreeTimestamp() const;
    // 0 without a cluster object.
    uint8_t GetClusterType() const;
    // The coordinator of the transfer behind the listener, in a cluster;
    // null outside one.
    Scaleout::ClusterTransferT<BaseTransfer>* GetClusterCoordinator() const;
    // A file-entry job went away: parked entries and verified batches get
    // their turn; the last one of a finished merge ends the exclusive merge.
    void OnFileEntryJobFinished();
    void OnFileEntryJobCreated() { ++liveFileEntryJobs; }
    int32_t GetLiveFileEntryJobs() const { return liveFileEntryJobs; }

    // ---- The transfer's periodic step and services for policies
    // Nothing before start-up completed. The folder error is taken again;
    // once it is gone, what it held back runs at once, once per block.
    void OnStateSyncTick();
    // The current size on disk from the transfer's counters.
    void RecheckUnusedFilesWatermarks();
    void UpdateCurrentSize(uint64_t size);
    uint64_t GetCurrentSize() const { return currentSize; }
    // Empties the second tree, child by child of its root.
    void ClearAuxTree();
    // The local-only files of the subtree leave the folder's list of local
    // changes (they carry the invalidated flag while they are listed).
    void UnlistLocalOnlyFiles(SyncFileEntry* top);
    SyncFileEntryTree* GetAuxTree() const { return auxTree.get(); }
    SyncFileEntryTree* GetMergeTree() const { return intake.GetMergeTree(); }

    // ---- Retired controllers the core keeps until they are idle
    // Shuts the controller down: its queued work goes.
    virtual void StopForShutdown();
    // No job runs or waits (queues, intake, counters), no file-entry job or
    // verified batch is alive and no external work holds the folder.
    virtual bool IsIdle() const;
    virtual void SaveAndClose();
    // The job counts as text, for the log.
    virtual std::string GetJobCountsText() const;

    // The drive the database jobs run on: the folder's pool when the
    // database lives in the preferences folder, else -2.
    QueueJobParams GetDatabaseQueueParams() const;
    // The folder error of one scope at the transfer's error handler, when it
    // still exists; core lock held.
    void ReportFolderError(ErrorScope scope, SYNC_ERROR code, const std::string& text) const;
    // Hands the error to the folder's error handler, when it still exists.
    void AddFolderError(std::shared_ptr<BaseTransferError> error) const;
    void ClearFolderError(ErrorScope scope, SYNC_ERROR code) const;
    // What the controller's log lines print for %R.
    ByteVector LogName() const;

    // ---- Entry helpers for jobs and transfers
    // The path the user interfaces show: the volume path for an on-demand
    // folder, else the full path on disk.
    std::string GetPresentedPath(const SyncFileEntry* entry) const;
    // Gives a new local entry its owner time (and signature) before it
    // enters the tree; the caller inserts it, then drops the reader. Null
    // for a read-only key.
    std::unique_ptr<ChangeListReader> StampNewLocalEntry(SyncFileEntry* entry) final;
    void IgnoreModifiedFile(SyncFileEntry* entry, bool notify);
    // Unlists the subtree's local-only files, then releases it.
    void RemoveAuxTreeEntry(SyncFileEntry* entry);
    // A file became complete here: the other members of a gateway cluster
    // hear of it.
    void NotifyFileAvailable(SyncFileEntry* entry);
    void MarkHasRemoteCopy(SyncFileEntry* entry);
    // Not symmetric: only a's state is tested, and a's ACL ids must occur
    // in b's list of the same length.
    bool IsSameVersion(const SyncFileEntry* a, const SyncFileEntry* b) const;
    // keepPartial: the target's partial-metadata record follows it to its
    // new signature, so the pieces hashed for the old one stay known.
    void CopyVersionFrom(SyncFileEntry* target, const SyncFileEntry* source, bool keepPartial);
    // Moves the entry's partial-metadata record from the signature it had to
    // the one it has now.
    void MovePartialMetadata(const SyncFileEntry& entry, const ByteVector& oldSignature);
    // ---- What the folder's strategy reads and records changes with
    const std::shared_ptr<FilesControllerStrategy>& GetStrategy() const { return strategy; }
    void InstallStrategy(std::shared_ptr<FilesControllerStrategy> next);
    // The folder's first strategy, its archive (stored: the "fc" record of a
    // load) and its recheck task; false, with the folder error reported,
    // when this build has no strategy for the folder.
    bool SetUpStrategy(const AddTransferParams& params, const BencodedDict* stored);
    void SetKind(uint8_t value) { kind = value; }
    bool IsInitialScanPending() const { return scans.IsInitialPending(); }
    uint64_t GetDeviceId() const final { return deviceId; }
    // Replaces the folder's archive; null only drops it.
    void InstallTrashFolder(std::unique_ptr<SyncTrashFolder> trash);
    // Signs a changed tree entry (or clears its signature) and moves it to
    // the change-list tail, from where peers learn of it.
    void MarkEntryChangedLocally(SyncFileEntry* entry);
    void QueueFileEntryJobForDiskOperation(SyncFileEntry* entry);

    // ---- Configuration record, preferences folder and start-up
public:
    // The "fc" record's keys, in their fixed order, into an open dictionary.
    virtual void WriteConfig(class BencodeWriter& writer) const;
    // "fc" and its dictionary: the live record once start-up completed,
    // before that the stored record unchanged, in key order.
    void SaveConfig(BencodeWriter& writer) const;
    // The "fc" dictionary as a value; empty when it does not decode.
    BencodedDict GetConfig() const;
    // The record (or the one under its "fc") has "db_name" or "db_path".
    static bool HasStoredDatabase(const BencEntity& stored);
    // The record a load kept (empty for a folder set up through Init).
    const BencodedDict& GetStoredConfig() const;
    // Looks the root up again (not on a cloud storage) and records it.
    void UpdateRootDeviceInfo(const std::string& rootPath);
    void SetRootFileInfo(const SyncFileInfo& info);
    // Only with transfer_job_mutex_lock on; the previous one goes.
    virtual void CreateMutexFile(uint8_t initMode);
    virtual void LoadMutexFile(const BencodedDict& stored);
    const std::shared_ptr<SyncMutexFile>& GetMutexFile() const { return mutexFile; }
    SYNC_ERROR GetMutexFileState() const;
    // The preferences folder's path with the folder path replaced by newRoot.
    std::string GetPrefsFolderPathUnder(const std::string& newRoot) const;
    // The state of this share's identity files found under newRoot (opened
    // as already made, never overwriting); 0 when they belong to this share
    // or the folder keeps none.
    SYNC_ERROR CheckMutexFileAt(const std::string& newRoot) const;
    const std::string& GetPrefsFolderName() const { return prefsFolderName; }
    bool IsContinuousTransfer() const final { return continuousTransfer; }
    bool HasScanEverStarted() const { return (scans.GetEverStarted() & 1) != 0; }
    bool AreChildrenSelectedForDownload() const { return childrenSelectedForDownload; }
    void SetChildrenSelectedForDownload(bool on) { childrenSelectedForDownload = on; }
    bool UsesPlaceholders() const { return placeholders; }
    uint64_t GetCreationTime() const { return creationTime; }
    // Core thread: the init job waits a second before its next disk run.
    void ParkInitJob(std::unique_ptr<class InitFilesControllerJob> job);
    bool HasParkedInitJob() const;

protected:
    friend class InitRetryTimer;
    // Core thread: the parked init job goes back to the disk pool.
    void ResumeParkedInitJob();
    // The share context's default ACLs of every entry kind, built afresh
    // from the folder settings and its current ACL modes.
    void RebuildDefaultAcls();
    // The record as LoadConfig received it; null for a folder set up new.
    std::unique_ptr<BencodedDict> storedConfig;
    std::unique_ptr<class InitRetryTimer> initRetry;
    bool continuousTransfer = true;
    bool entryOnIndexFailure = true;
    bool childrenSelectedForDownload = false;
    bool ignoreAclProtectedFlag = false;

    // ---- Folder database and entry load
public:
    FolderDatabase& Database() { return database; }
    const FolderDatabase& Database() const { return database; }
    // The torrents' way to the folder's database.
    SyncDb* GetDatabase() const final { return database.Get(); }
    FolderEntryLoad& EntryLoad() { return entryLoad; }
    const FolderEntryLoad& EntryLoad() const { return entryLoad; }
    DatabaseRoomProbe& RoomProbe() { return roomProbe; }
    int64_t GetLastModificationTime() const { return lastModificationTime; }
    // Raised for every entry taken from disk, so a file moved after the load
    // still counts as known to the rename check by file id.
    void UpdateLastModificationTime(const SyncFileEntry& entry);

protected:
    friend class FolderEntryLoad;
    friend class FolderDatabase;
    FolderEntryLoad entryLoad{*this};
    DatabaseRoomProbe roomProbe{*this};
    int64_t lastModificationTime = 0;

    // ---- Scheduled tasks and saving
public:
    // The saving of entries, caches and archive, and the tree hash
    // (FolderSaving.h).
    FolderSaving& Saving() { return saving; }
    // What the controller's parts, transfers and tests call of the saving;
    // always 0.
    int SaveFiles(bool forced, bool async) {
        saving.SaveFiles(forced, async);
        return 0;
    }
    void ForceRunTask(ScheduledTask* task, const char* reason);
    // Queues the full-indexing check of a file marked for a forced update;
    // the check job comes with the change checks.
    virtual void QueueCheckForFullIndexing(SyncFileEntry* entry);
    // Null before InitTasks and after StopTasks.
    FilesControllerTasks* GetTasks() const { return tasks.get(); }

protected:
    struct TasksDeleter {
        void operator()(FilesControllerTasks* tasks) const;
    };
    void CheckMutexAction();

    std::unique_ptr<FilesControllerTasks, TasksDeleter> tasks;
    friend class FolderSaving;
    FolderSaving saving{*this};

    // ---- Ignore and stream lists, storage capabilities, temporary files
public:
    FolderLists& Lists() { return lists; }
    const FolderLists& Lists() const { return lists; }
    // What jobs, the console and tests call of the lists (FolderLists.h); a
    // controller kind may set up its ignore list its own way.
    virtual void InitIgnoreList() { lists.InitIgnoreList(); }
    virtual void LoadIgnoreList(BencodedDict& dict) { lists.LoadIgnoreList(dict); }
    virtual void InitStreamWhiteList() { lists.InitStreamWhiteListFile(); }
    virtual void LoadStreamWhiteList(BencodedDict& dict) { lists.LoadStreamWhiteList(dict); }
    void UpdateIgnoreListMC(const std::string& patterns) { lists.UpdateIgnoreListMC(patterns); }
    // Folder settings the storage cannot honour, forced and made read-only.
    virtual void ApplyStorageCapabilities();
    // A cloud folder's provider ("s3", "azure", "af", "gs", "od").
    const std::string& GetCloudRootPath() const { return cloudRootPath; }
    // Only the virtual controller keeps no temporary download files.
    virtual bool KeepsNoTempFiles() const { return IsVirtual(); }
    // Removes leftover partial and drive test files from the folder root;
    // validated, the partial files of downloads in progress stay.
    void QueueCleanTempFiles(bool validateWithTree);
    // A transfer job that ended in state 15, 16 or 17 (expired, critical
    // error, script aborted on shutdown) while the controller runs, with
    // transfer_job_keep_suffixes off, leaves no partial files behind: an
    // unvalidated clean-up. Whether one was queued.
    bool ShouldCleanTempFilesAtJobEnd(int32_t jobState) const;
    bool QueueCleanTempFilesAtJobEnd(int32_t jobState);
    // A selective-sync folder drops what it downloaded: files, their partial
    // files and their entries. Takes the core lock.
    void QueueCleanDownloadedFiles();

protected:
    std::string cloudRootPath;


    // ---- Folder watch and scanner hand-over
public:
    // A change of the path, merged and delayed by the folder scanner like a
    // notification; straight to OnPathEvent while the watch is off. Nothing
    // while notifications are off for the folder.
    virtual void PostPathChange(const std::string& fullPath, bool fromFsEvent);
    // PostPathChange with the entry's full path (a stream's file).
    virtual void PostEntryChange(SyncFileEntry* entry);
    // The scanner's dispatch of a path at or under the root; 0: not processed.
    // A loss the watcher caused itself (announceLoss false) is handled alike
    // but raises no error for the user.
    virtual int32_t OnPathEvent(const std::string& fullPath, bool fromFsEvent, bool eventsLost, bool announceLoss);
    // The scanner of the folder's storage kind; null when the process has none.
    std::shared_ptr<class SyncFolderScanner> GetFolderScanner() const;
    // The scanner's word that the notifier watches the root (or gave up
    // waiting): a periodic scan held back until now starts.
    virtual void OnFolderWatchStarted();

    // ---- File-system events
public:
    // What the lookup of the event's path means for its entry. second: the
    // lookup of the rename complement (may be empty); complementPath: the
    // complement the scanner kept.
    virtual void OnFileInfoForEntry(const FSEvent& event, const SyncFileInfo& second, bool renameCheck,
                                    const std::string& complementPath, const ScanContext& scan);
    FolderWatch& Watch() { return watch; }
    const FolderWatch& Watch() const { return watch; }

protected:
    friend class FolderWatch;
    FolderWatch watch{*this};

    // ---- Setting reactions, download queue sorting and previous job run context
public:
    // The folder's own overwrite_changes := mode, unless the value in force
    // is read-only; the change reaches every listener of the layer.
    void SetOverwriteModeSetting(int mode);
    // The order missing files are downloaded in (FolderDownloadOrder.h).
    FolderDownloadOrder& DownloadOrder() { return downloadOrder; }
    // A new run of a job that retains file hashes: the context of the
    // previous run's record the transfer hands over.
    void CreatePreviousRunContext(const AddTransferParams& params);
    // The context a stored "previous_job_run_context" names (its "fc").
    void LoadPreviousRunContext(const BencodedDict& stored);
    // "previous_job_run_context" while there is a context.
    void WritePreviousRunContext(BencodeWriter& writer) const;

protected:
    friend class FolderDownloadOrder;
    FolderDownloadOrder downloadOrder{*this};

    // ---- Folder scans and scan history
public:
    // Nothing until started; the request runs as a class-3 message.
    virtual void StartPeriodicScan(bool user, std::string reason, std::shared_ptr<StrategyScanContext> context);
    virtual void StartPeriodicScanNoContext(bool user, const std::string& reason);
    // relativePath empty: the whole folder, aborting a running scan.
    void ForceScan(const std::string& relativePath, const std::string& reason) override;
    virtual bool IsPeriodicScanRunning() const;
    bool IsTrashScanRunning() const { return scans.IsTrashRunning(); }
    // A ScanFolderJob for the scan root, or for a folder entry.
    virtual void QueueScanFolder(const std::string& fullPath, const ScanContext& scan, const QueueJobParams& params);
    virtual void QueueScanFolderForEntry(SyncFileEntry* entry, const std::string& fullPath, const ScanContext& scan,
                                         const QueueJobParams& params);
    // The caller made scan.state; the scan runs as a BaseScanJob of the root.
    void StartCustomScan(ScanContext& scan);
    // The end of a scan; core thread.
    void OnPeriodicScanFinished(SharedScanState* state);
    // Core tick the next periodic scan is due: -1 when none may run or one
    // runs, 0 when owed at once.
    int64_t GetNextPeriodicScanTime() const;
    // Queues the folder's scan, or defers it while its class is full.
    void QueueFolderScanThrottled(SyncFileEntry* entry, const std::string& fullPath, const ScanContext& scan);
    void DisablePeriodicScan();
    // The result of one path's disk check into the tree; a new folder is
    // scanned.
    void OnEntryCheckedOnDisk(struct NewEntryJobContext& context);
    void SetLazyIndexing(bool value);
    std::string GetScanRootPath() const;
    bool IsPosixAclSyncEnabled() const;
    // The stored "scan_history" list of the "fc" record.
    virtual void LoadScanHistory(const BencodedDict& stored);
    int64_t GetLastScanEnd() const { return scans.GetLastEnd(); }
    FolderScans& Scans() { return scans; }
    const FolderScans& Scans() const { return scans; }

protected:
    friend class FolderScans;
    FolderScans scans{*this};

    // ---- Scanned folder children
public:
    // Settles the children of a scanned folder its listing did not settle:
    // removals (verified first where the strategy asks), name-conflict fixes,
    // stream hashes for the trash scan; then the strategy's own step unless
    // verified. Core thread, in slices of the scheduler.
    CoTask::LazyTask ProcessScannedEntries(const struct ScanContext& scan, SyncFileEntry* parent,
                                           struct ScannedChildren& children, bool verified,
                                           CoUtil::Scheduler& scheduler);
    // Pending entry jobs the periodic scans give way to; any thread.
    bool HasPendingEntryJobs() const { return GetBusyCount() != 0; }
    // The start-up check of the database and the mutex file failed: scans
    // touch nothing.
    bool HasCriticalError() const { return initFolderError != 0; }

    // ---- New-entry indexing
public:
    // Queues the new-entry job of the event's path for an item of the given
    // kind, with the event's lookup.
    virtual void QueueCalcMetadata(const FSEvent& event, FileType type, const ScanContext& scan);
    // The entries a job's previous run left, for unchanged files to skip
    // hashing; null when there is none.
    PreviousJobRunContext* GetPreviousRunContext() const { return previousRunContext.get(); }
    void SetPreviousRunContext(std::shared_ptr<PreviousJobRunContext> context);
    // Files get their hash stored with them after indexing.
    virtual bool SyncsFileMetadata() const;

protected:
    std::shared_ptr<PreviousJobRunContext> previousRunContext;

    // ---- Path removal and renames
public:
    // Moves of entry branches found on disk or done by jobs (FolderRenames.h).
    FolderRenames& Renames() { return renames; }
    // Removals of items without an entry, and the folders a peer removed
    // that stay for this agent's own items (FolderRemovals.h).
    FolderRemovals& Removals() { return removals; }
    // Queues the removal of the preferences folder of a removed folder: only
    // the path the preferences-folder check accepted.
    void QueueRemovePrefsFolder();
protected:
    friend class FolderRenames;
    FolderRenames renames{*this};
    friend class FolderRemovals;
    FolderRemovals removals{*this};

    // ---- On-disk verification, read-only strategies and controller messages
public:
    // The strategy's change test of an entry found on disk; a forced update
    // counts as changed wherever the strategy allows a test at all.
    bool IsEntryUpdatedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info) final;
    // IsEntryUpdatedOnDisk, then: a hashless file left by lazy indexing is
    // indexed once lazy indexing is off (writable folders only); a changed
    // file id repairs the identity map and is no change by itself.
    bool CheckEntryUpdatedOnDiskAndVerifyFileID(SyncFileEntry* entry, const SyncFileInfo& info);
    // The mutex file's drive test; true without a mutex file. Disk pool:
    // reads the mutex file pointer taken when the job was made.
    static bool IsDriveAvailable(const std::shared_ptr<SyncMutexFile>& mutex);
    // 0 while the strategy may modify files, else overwrite_changes.
    int GetOverwriteMode() const final;
    // Key changes, root moves and strategy rebuilds (FolderStrategyChanges.h).
    FolderStrategyChanges& StrategyChanges() { return strategyChanges; }
    // Appended to the reasons the next scan gives.
    void AddPendingScanReason(const std::string& reason);
protected:
    // The "CheckFileWithChangedFileID" job: the identity map is corrected on
    // the core thread after its disk read.
    void QueueFileIDRepair(SyncFileEntry* entry, const FileID& found);
    friend class FolderStrategyChanges;
    FolderStrategyChanges strategyChanges{*this};

    // ---- Identity map, error statuses and streams
public:
    EntryIdentity& Identity() { return identity; }
    const EntryIdentity& Identity() const { return identity; }
    // Error statuses on entries, lock rechecks and the invalidated count
    // (EntryErrors.h).
    EntryErrors& Errors() { return errors; }
    const EntryErrors& Errors() const { return errors; }
    // Streams are synced: a scanned file's are listed.
    bool ReadsFileStreams() const;
    // Queues the stream listing of a scanned file when streams are synced.
    void QueueExtendedAttributesJob(SyncFileEntry* entry, std::shared_ptr<SyncFileInfo> info, const ScanContext& scan);
    // The streams listed in info against the file's stream entries: new and
    // changed ones indexed, vanished ones handed to the strategy.
    void ProcessFileStreams(SyncFileEntry* file, const std::shared_ptr<SyncFileInfo>& info, const ScanContext& scan);

protected:
    friend class EntryIdentity;
    EntryIdentity identity{*this};
    friend class EntryErrors;
    EntryErrors errors{*this};

    // ---- Conflict names and job helpers
public:
    ConflictNames& Conflicts() { return conflicts; }
    const ConflictNames& Conflicts() const { return conflicts; }
    // The file entry job asks these of the controller itself.
    ConflictNames::SupportedName GetSupportedNameForEntry(const SyncFileEntry& entry) const;
    bool FixConflictName(SyncFileEntry* entry);
    // Where the entry lies on disk: its absolute name on disk, else the
    // folder path joined with its path by names on disk.
    std::string GetEntryDiskPath(const SyncFileEntry& entry) const;
    // The strategy's fallback disk lookup of a conflict name; virtual so
    // that a test can record the lookups.
    virtual bool CheckFSDuplicates(SyncFileEntry* treeEntry, const SyncFileEntry& entry,
                                   const std::string& candidatePath, std::string& candidateName, bool nameChanged,
                                   bool& abort);

    // What jobs call; a test may record the calls.
    virtual void ScheduleFixFSErrors(const char* reason, bool now) { errors.ScheduleFixFSErrors(reason, now); }
    // Any thread; the tick, the scan flag and the listener's report come on
    // the core thread.
    void OnIndexingProgress(uint64_t bytes, bool finished);
    void ForwardIndexingProgress(uint64_t bytes, bool finished);
    uint64_t GetIndexedBytes() const { return indexedBytes.load(std::memory_order_relaxed); }
    bool IsLazyIndexing() const;
    void SetContinuousTransfer(bool value) { continuousTransfer = value; }
    // Whether a new file that fails to index gets an entry carrying the
    // error (on by default). Core thread.
    void SetEntryOnIndexFailure(bool value) { entryOnIndexFailure = value; }
    bool GetEntryOnIndexFailure() const { return entryOnIndexFailure; }
    // Before Init: a job's controller that never watches its folder.
    void SetNotificationsEnabled(bool value) { watch.SetNotificationsEnabled(value); }
    uint32_t GetAclMode() const;
    void SetWindowsAclMode(uint32_t mode);
    bool AreSymlinksSupported() const;
    bool FollowsSymlinks() const;
    uint32_t AddInitialScanFlags(uint32_t flags) const;
    int64_t GetMTimeResolution() const;
protected:
    // Any thread.
    std::atomic<uint64_t> indexedBytes{0};
    friend class ConflictNames;
    ConflictNames conflicts{*this};

    // ---- Remote intake, merge tree and signature verification
public:
    using VerifyFilesInfo = RemoteIntake::VerifyFilesInfo;
    // Live file-entry jobs at which the drain of verified batches and the
    // restore passes stop.
    static constexpr int32_t kMaxLiveFileEntryJobs = 10000;
    // Batches waiting for verification at which the folder takes no more:
    // the merge source holds its next batch until OnExclusiveMergeResumed.
    static constexpr size_t kMaxPendingRemoteBatches = 1000;

    RemoteIntake& Intake() { return intake; }
    const RemoteIntake& Intake() const { return intake; }
    // What peers, transfers, jobs and tests call of the intake
    // (RemoteIntake.h); a controller kind may take a peer's batch its own way.
    virtual bool OnFilesFromRemote(std::vector<SyncFileEntry>&& entries, std::shared_ptr<SyncPeer> sender);
    // Batches waiting for verification or their turn.
    size_t GetPendingRemoteBatchCount() const { return intake.GetPendingBatches().size(); }
    virtual void OnMergeCompleted() { intake.OnMergeCompleted(); }
    bool IsRemoteEntryIgnored(const SyncFileEntry* local, const SyncFileEntry& remote) const;
    void OnBadSignature(const std::shared_ptr<SyncPeer>& peer, const std::string& path);
    size_t GetPendingRemoteFilesCount() const { return intake.GetPendingRemoteFilesCount(); }
    bool IsMerging() const { return intake.IsMerging(); }

protected:
    friend class RemoteIntake;
    RemoteIntake intake{*this};

    // ---- File entry job, root ACL and file-system error jobs
public:
    // Queues a file-entry job that brings a peer's entry to disk: activity
    // "merging_tree", no dispatch step (the caller dispatches once).
    virtual void QueueRemoteFileEntryJob(const SyncFileEntry& entry, std::shared_ptr<SyncPeer> peer);
    // Queues the entry job that applies a local entry's own state again.
    virtual void QueueFileEntryJob(SyncFileEntry* entry);
    // Drops every error status of that code from the entry.
    virtual void SetEntryFlag(SyncFileEntry* entry, uint32_t code);

    // ---- Archived files found, post-download completion and post-download jobs
public:
    void NotifyArchivedFileFound(SyncFileEntry* entry);
    // All pieces of the entry's torrent are here: the job that puts the
    // download in place is queued, holding the torrent.
    void OnTorrentFinished(SyncFileEntry* entry, std::shared_ptr<class FinishedTorrent> torrent,
                           uint64_t suffixSize, bool suffixSizePresent) final;
    // Drops the lock statuses 1 and 2 a direct transfer left on the entry.
    void ClearDirectTorrentErrors(SyncFileEntry* entry) final;
    // The entry's torrent is gone; forceIndex: index a hashless file fully.
    // kind: the torrent's file entry error code, 0 for none.
    void OnTorrentUnloaded(SyncFileEntry* entry, const std::shared_ptr<ErrorInfo>& error, int32_t value,
                           bool forceIndex, bool checkMetadata, int32_t kind = 0) final;
    // A post-download job ended: a failed one sends the entry back to the
    // download decision unless askAgain is off (a check of the disk decides
    // what the entry becomes); a successful one marks it downloaded and saves.
    // checkedHash: the hash the placed bytes were checked against, if any.
    void OnPostDownloadFinished(SyncFileEntry* entry, bool success, const ByteVector& checkedHash, bool askAgain);

    // ---- Torrent loading and peer admission, attribute writes, selection for download
public:
    // Torrent loading, peer admission and forced full indexing
    // (FolderTorrents.h).
    FolderTorrents& Torrents() { return torrents; }
    const FolderTorrents& Torrents() const { return torrents; }
    // A peer's request by folder-relative path; only a safe path is looked up.
    TorrentLoad GetTorrentForPath(const std::string& relativePath, const TorrentLoginRequisites& requisites,
                                  int32_t kind, uint32_t peerVersion) final;
    // False makes the torrent fail itself ("metadata not loaded").
    bool OnEntryMetadataLoaded(Torrent* torrent, SyncFileEntry* entry, bool present, bool parsed) final;
    bool IsHashRequired(const SyncFileEntry& entry) const final;
    virtual void QueueCheckFileForFullIndexing(SyncFileEntry* entry);
    // The piece hashes a torrent computed for this version of the entry;
    // nothing without a database.
    void SavePartialMetadata(const SyncFileEntry& entry, const ByteVector& data) final;

    // Writes of entry attributes and fs meta onto the disk
    // (EntryAttributesWrite.h).
    EntryAttributesWriter& Attributes() { return attributes; }
    bool IsFSMetaEnabled() const final;
protected:
    friend class EntryAttributesWriter;
    EntryAttributesWriter attributes{*this};
    friend class FolderTorrents;
    FolderTorrents torrents{*this};

    // ---- Virtual controller, commit entries and flat absolute-path add
public:
    // The name of a transfer job's commit entry, directly below the root.
    static constexpr const char* kCommitEntryName = "transfer_job_commit";
    JobCommitEntry& CommitEntry() { return commitEntry; }
    // What transfer jobs and tests call of the commit entry (JobCommitEntry.h).
    std::optional<CommitInfo> GetCommitInfo();
    bool IsCommitInfoMissing() { return commitEntry.IsInfoMissing(); }
    SyncFileEntry* CreateServiceEntry(const std::string& payload, const std::string& name, int64_t time);
    void SetCommitMaster(const PeerID* master) { commitEntry.SetMaster(master); }
    // Used by the transfer job as it adds files.
    virtual void SetPathForDiskIOIfEmpty(const std::string& diskPath);
    virtual void SetPathForDiskIO(const std::string& /*diskPath*/) {}
    virtual void CreateCommitEntry(int64_t expiration, BencodedDict command, BencodedDict completeCommand);
    virtual void AddFile(const std::string& /*diskPath*/, const std::string& /*treePath*/) {}
    // Selects the entry for download (flag: always selected): the strategy's
    // selection; a virtual controller also gives it the disk path.
    virtual bool SelectFileForDownload(SyncFileEntry* entry, bool flag, const std::string& diskPath);

protected:
    friend class JobCommitEntry;
    JobCommitEntry commitEntry{*this};

    // ---- Atomic storage, notification switching and mobile backup
public:
    // The folder path as the transfer gave it, before the bridge normalised it.
    const std::string& GetTransferPath() const { return transferPath; }

    // ---- On-demand and file-policy cache strategies, metadata writing and unused-file clean-up
public:
    // What the folder's cache holds: sizeOnDisk, the archive folder's size and
    // the size ignored by the newest scan.
    uint64_t GetUsedCacheSize(uint64_t sizeOnDisk) const;

    // ---- Cluster strategies and role changes
public:
    ClusterRoleChanges& ClusterRoles() { return clusterRoles; }
    // Tells the transfer of a role change; a controller kind may add to it.
    virtual void SetClusterRole(uint8_t previousRole, uint8_t newRole, const struct PeerID* previousLeader,
                                const struct PeerID* newLeader);
    // False for a folder in cloud storage, else the strategy's answer.
    bool CanChangeRootFolder(const std::string& newRoot) const;
    // The strategy's restoring of the invalidated files at and below the
    // entry at the path (empty: the root): how many; 0 when the tree has no
    // such entry.
    int FixInvalidatedFiles(const std::vector<std::string>& path);
protected:
    friend class ClusterRoleChanges;
    ClusterRoleChanges clusterRoles{*this};

    // ---- Same-storage probe, health and gateway cache
public:
    // The debug features bit without which BreakFSAccess refuses.
    static constexpr uint32_t kFeatureBreakFSAccess = 0x10000;
    SameStorageProbe& StorageProbe() { return storageProbe; }
    const SameStorageProbe& StorageProbe() const { return storageProbe; }
    // Answers from the previous call's lookup of the root and starts a new
    // one; never waits.
    FolderHealth IsHealthy();
    // Puts the folder on a bridge whose every operation fails, once the
    // controller is idle; refused (false) unless kFeatureBreakFSAccess is
    // set, and while the controller stops.
    bool BreakFSAccess();
    // Null unless the folder is in a gateway cluster.
    const std::shared_ptr<GatewayCache>& GetGatewayCache() const { return gatewayCache; }
protected:
    friend class SameStorageProbe;
    SameStorageProbe storageProbe{*this};
    ErrorInfo healthError;
    std::shared_ptr<GatewayCache> gatewayCache;
    // A new one for a folder of a gateway cluster, none for any other.
    void MakeGatewayCache();

    friend class InitFilesControllerJob;

    // What every insertion into the tree does once the tree holds the entry.
    SyncFileEntry* OnEntryInserted(SyncFileEntry* entry);

    void QueueInitJob(const BencEntity& stored, uint8_t initMode);
    // What Init and LoadConfig share: identity, paths, trees, tasks, pool,
    // lists and the share context's options.
    // stored: the "fc" record of a restored folder, null for a new one.
    void SetUp(const AddTransferParams& params, FilesControllerListener* listener, std::shared_ptr<DiskIO> diskIO,
               std::weak_ptr<ErrorHandler> errorSource, const BencodedDict* stored = nullptr);

    // ---- Members (core thread unless noted)
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<ShareContext> shareContext;
    std::unique_ptr<SyncFileEntryTree> tree;
    std::unique_ptr<SyncFileEntryTree> auxTree;
    std::string path;
    std::string transferPath;
    std::string prefsFolderName = kDefaultPrefsFolderName;
    std::unique_ptr<SyncTrashFolder> trashFolder;
    std::shared_ptr<FolderKey> folderKey;
    uint64_t rootFileId[2] = {0, 0};
    uint64_t deviceId = ~uint64_t{0};
    int32_t liveFileEntryJobs = 0;
    char pathDelimiter = '/';
    std::weak_ptr<JobActivityMonitor> jobMonitor;
    std::shared_ptr<SyncMutexFile> mutexFile;
    uintptr_t transferValue = 0;

    uint8_t kind = 0;
    bool selectiveSync = false;
    bool placeholders = true;
    // Set and read atomically: database loads read it without the lock.
    std::atomic<bool> stopping{false};
    bool started = false;
    bool initialized = false;
    bool folderDataRemoved = false;
    bool ownDiskPool = false;

    uint64_t creationTime = 0;
    friend class FolderLists;
    FolderLists lists{*this};
    // Read by worker threads (FilesListenerSlot.h).
    FilesListenerSlot listener;
    std::weak_ptr<ErrorHandler> errorSource;
    uint64_t initFolderError = 0;
    // The folder error as the last periodic step found it.
    SYNC_ERROR tickFolderError = 0;
    std::shared_ptr<FilesControllerStrategy> strategy;
    int64_t diskPoolId = -1;
    std::shared_ptr<DiskIO> diskIO;
    std::shared_ptr<PartialPiecesStore> partialPieces;
    uint64_t nextEntryNumber = 1;
    // The folder's size on disk as last reported.
    uint64_t currentSize = 0;
    std::shared_ptr<FolderCluster> cluster;

private:
    bool listeningToSettings_ = false;

    // ---- Job and message queue
public:
    static constexpr int32_t kQueueClasses = FolderJobQueue::kQueueClasses;
    FolderJobQueue& JobQueue() { return jobQueue; }
    const FolderJobQueue& JobQueue() const { return jobQueue; }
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
    // An entry message through QueueJob with the messages' activity.
    void QueueEntryMessage(std::unique_ptr<BaseEntryMessage> message, const QueueJobParams& params);
    // Any thread: queued by a task on the core message thread.
    void QueueMtJob(std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params);
    // A started job ended; core thread.
    void OnEntryJobFinished(const void* job, bool untracked, const PathVectorT<std::string>* runningPath);
    // Jobs waiting in queue c.
    virtual size_t GetQueueCounter(int32_t queueIndex) const { return jobQueue.GetQueueCounter(queueIndex); }
    // The error that keeps the folder from working, 0 when none; the caller
    // holds the core lock. skipDatabase leaves the database's state out.
    SYNC_ERROR GetFolderError(bool skipDatabase) const;
    // The strategy is an on-demand volume strategy.
    bool IsFuseFolder() const;
    // Counted jobs above class Low and external work; background scans step
    // aside while it is not 0. Any thread.
    int32_t GetBusyCount() const { return jobQueue.GetBusyCount(); }
    int32_t GetLiveIndexingJobs() const { return jobQueue.GetLiveIndexingJobs(); }
    // Set by the first indexing job, never cleared.
    bool HasIndexingStarted() const { return jobQueue.HasIndexingStarted(); }
    // Torrent disk jobs alive; they count as external work too. Any thread.
    void OnTorrentJobCreated() final { jobQueue.OnTorrentJobCreated(); }
    void OnTorrentJobDestroyed() final { jobQueue.OnTorrentJobDestroyed(); }
    // The job's entry changed, went away or appeared since it was queued.
    bool IsJobEntryOutdated(const FileEntryWeakPtr& entryRef, const PathVectorT<std::string>& path,
                            bool fromPath) const;
    // The core's shared worker pool; null while the core has none.
    std::shared_ptr<WorkerPool> GetCoreWorkerPool() const;

private:
    FolderJobQueue jobQueue{*this};
protected:
    // ---- Folder database (last: jobs waiting for their turn go first,
    // while the rest of the controller is still whole)
    FolderDatabase database;
};
