#pragma once
// How a folder may be used, decided in one place: every files controller
// hands its access-mode decisions to one strategy object, picked by Create
// from the folder key's access, selective sync, the on-demand volume, the
// atomic-storage flag and the cluster role. The strategy calls back into its
// controller, which outlives it and owns it through a shared pointer.
//
// Threads: every operation runs on the core thread with the core lock held,
// like the controller's own. The strategy keeps no state besides the
// controller pointer and the folder key.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/ClusterRole.h"
#include "fs/SyncFileEntry.h"
#include "util/threads/CoTask.h"

class BaseEntryJob;
class BencodedDict;
class DiskBuffer;
class ErrorHandler;
class FolderKey;
class PVInfo;
class SyncFileInfo;
class SyncFilesController;
class SyncHandle;
class SyncTrashFolderKey;
class TorrentFile;
class TransferSize;
struct AddTransferParams;
struct FileID;
struct NewEntryJobContext;
struct QueueJobParams;
struct ScanContext;
struct ScannedChildren;

class FilesControllerStrategy {
public:
    // Every class the factory can pick, wrappers aside.
    enum class Kind : uint8_t {
        ReadWrite,
        NoDeletionsReadWrite,
        WebSelectiveRW,
        WebSelectiveRO,
        ReadOnly,
        AtomicStorage,
        FuseSelectiveRW,
        FuseSelectiveRO,
        FilePolicyCacheRW,
        FilePolicyCacheRO,
    };
    // Entry error statuses the strategies record.
    static constexpr int32_t kErrorCreateFile = 19;
    static constexpr int32_t kErrorInvalidSymlink = 20;

    // What decides the class.
    struct Inputs {
        uint8_t role = ClusterRole::kNone;
        bool readWrite = false;
        bool selective = false;
        bool isVirtual = false;
        bool onDemand = false;
        bool deletions = true;
        bool atomic = false;
        bool hasPolicy = false;
    };
    struct Choice {
        Kind kind = Kind::ReadWrite;
        // Role 1 and 5 wrap the class as cluster leader or follower.
        uint8_t role = ClusterRole::kNone;
        friend bool operator==(const Choice&, const Choice&) = default;
    };
    // A role outside 0, 1 and 5, and an on-demand folder in a cluster, are
    // broken invariants: fatal.
    static Choice Choose(const Inputs& in);
    static const char* KindName(Kind kind);
    // The strategy for the controller, or null with a folder error reported
    // through errors when this build has no strategy of the chosen kind.
    static std::shared_ptr<FilesControllerStrategy> Create(SyncFilesController* fc, const AddTransferParams& params,
                                                           bool onDemand, std::weak_ptr<ErrorHandler> errors);

    explicit FilesControllerStrategy(SyncFilesController* fc);
    FilesControllerStrategy(const FilesControllerStrategy&) = delete;
    FilesControllerStrategy& operator=(const FilesControllerStrategy&) = delete;

    using RenameCallback = std::function<void(SyncFileEntry*, SyncFileEntry*)>;
    using EntryList = std::vector<SyncFileEntry*>;
    // The children of a scanned folder, by name on disk.
    using ScannedNames = ScannedChildren;

    // ---- The interface, in its order
    virtual ~FilesControllerStrategy();
    virtual void OnDatabaseLoaded() {}
    virtual void Init() {}
    virtual QueueJobParams GetDatabaseJobParams() const;
    virtual void MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& old, bool& rescan) = 0;
    virtual void MigrateOnStrategyChange(const std::shared_ptr<FilesControllerStrategy>& old) = 0;
    virtual void OnShutdown() {}
    virtual void CreateTrashFolder();
    virtual void LoadTrashFolder(const BencodedDict& stored);
    virtual int OnEntrySelectedForDownload(SyncFileEntry* entry, bool flag);
    [[noreturn]] virtual void UnsupportedEntryOperation();
    virtual bool CheckNeedCreateNewFileEntry(const SyncFileInfo& info, SyncFileEntry* existing) = 0;
    virtual void SetOverwriteMode(int mode) = 0;
    virtual SyncFileEntry* OnFileUpdated(NewEntryJobContext& context) = 0;
    virtual SyncFileEntry* OnStreamUpdated(NewEntryJobContext& context);
    virtual void OnEntryRemovedLocally(NewEntryJobContext* context, SyncFileEntry* entry) = 0;
    virtual SyncFileEntry* OnFileRenamed(const SyncFileInfo& from, const SyncFileInfo& to, SyncFileEntry* fromEntry,
                                         SyncFileEntry* toEntry, const ScanContext& scan,
                                         const RenameCallback& callback) = 0;
    virtual void OnLocalEntryApplied(SyncFileEntry* /*entry*/) {}
    virtual void OnEntryDownloadFailed(SyncFileEntry* /*entry*/) {}
    virtual void OnStreamMissing(SyncFileEntry* stream) = 0;
    virtual void OnPeriodicScanStarted(const ScanContext& /*scan*/, bool /*initial*/) {}
    virtual void OnPeriodicScanFinished(const ScanContext& /*scan*/, bool /*initial*/) {}
    virtual void OnRootFolderChanged(const std::string& /*previousRoot*/) {}
    virtual SyncFileEntry* MoveBranch(const std::string& from, const std::string& to, const std::string& path,
                                      const ScanContext& scan, const RenameCallback& callback) = 0;
    virtual void RemoveEntry(SyncFileEntry* entry, bool flag);
    virtual EntryList GetInvalidatedEntries(EntryList list, uint64_t visit) = 0;
    // Restores the invalidated files at and below the entry (null: the
    // whole tree); how many were restored.
    virtual int OnOverwriteChangesChanged(SyncFileEntry* entry) = 0;
    virtual void SetInvalidated(SyncFileEntry* entry, bool value, bool notify) = 0;
    virtual void RemovePath(SyncFileEntry* entry, bool flag);
    virtual void StopDownloadingEntry(SyncFileEntry* entry) = 0;
    virtual void OnGotFileFromRemote(SyncFileEntry* existing, SyncFileEntry* remote) = 0;
    virtual void OnInsertedFileFromRemote(SyncFileEntry* /*entry*/, bool /*a*/, bool /*b*/) {}
    virtual void ReservedHookA() = 0;
    virtual void OnProcessEntryCompleted(SyncFileEntry* /*entry*/, bool /*a*/, bool /*b*/) {}
    virtual bool CheckCanProceedRename(const SyncFileInfo& /*from*/, const SyncFileInfo& /*to*/,
                                       SyncFileEntry* /*fromEntry*/, SyncFileEntry* /*toEntry*/) {
        return true;
    }
    virtual bool CanCreateMissingEntry(SyncFileEntry* /*entry*/) { return true; }
    virtual bool IsSelectiveSync() const = 0;
    virtual bool ShouldMaterializeEntry() const { return true; }
    virtual bool IgnoreKnownState() const { return false; }
    virtual bool CanDeleteTempFiles() const { return true; }
    virtual int GetStrategy() const = 0;
    virtual bool AcceptsDirectTorrent(TorrentFile* torrent, DiskBuffer* buffer) = 0;
    virtual void OnRemoveFolderData() {}
    virtual void OnKeyAccessChecked() {}
    virtual void ReservedHookB() {}
    virtual bool CanChangeRootFolder(const std::string& /*newRoot*/) { return true; }
    virtual bool ShouldScanAcl(const NewEntryJobContext& context, bool forced) const;
    virtual bool ShouldProcessFileInfo(const NewEntryJobContext& context) const;
    virtual SyncFileEntry* GetExistingEntryForNewFile(const NewEntryJobContext& context);
    // The folder entry a new item found on disk goes under: the tree's.
    virtual SyncFileEntry* FindParentForNewEntry(const PathVectorT<std::string>& parent) const;
    virtual bool OnAtomicEntry(SyncFileEntry* /*entry*/, const PeerID* /*peer*/) { return true; }
    virtual bool ShouldPerformFileEntryJobForInsertedEntry(SyncFileEntry* entry, const PeerID* peer);
    virtual bool CanPerformJobForKnownState(SyncFileEntry* entry, const PVInfo& known, const PVInfo& other,
                                            bool force);
    virtual bool CanWriteAttributes(SyncHandle* /*handle*/, const std::string& /*path*/, uint8_t /*role*/,
                                    uint32_t /*request*/) {
        return true;
    }
    virtual bool IsSettingSupported(uint64_t /*settingId*/) const { return true; }
    virtual bool ShouldForceUpdateOwnEntry(SyncFileEntry* entry, const PVInfo& state);
    virtual bool ShouldDownloadFileUpdates() const { return true; }
    virtual std::shared_ptr<SyncHandle> OpenFileHandle(BaseEntryJob* job, const std::string& path, FileType type,
                                                       bool asynchronous);
    virtual int GetFullHashStateForEntry(SyncFileEntry* entry, const SyncFileInfo& info, FileType type);
    virtual bool ArchiveFile(const SyncFileInfo& info, const std::string& path, const SyncTrashFolderKey& key,
                             uint64_t version, bool flag, const std::string& from);
    virtual void FreeUpFileSpaceByTimeout(SyncFileEntry* /*entry*/, const SyncFileInfo& /*info*/, bool /*flag*/) {}
    virtual SyncFileEntry::ErrorStatus ApplyEntryState(SyncFileEntry* entry, const SyncFileInfo& current,
                                                       const SyncFileInfo& target, FileID& fileId);
    virtual void RecheckLockedFiles();
    virtual void AutoSelectEntry(SyncFileEntry* entry);
    virtual bool IsFuse() const { return false; }
    virtual std::string GetFolderPath() const;
    virtual int GetFileIDTrackingMode() const { return 0; }
    virtual bool CanSwitchFSBridge() const { return true; }
    virtual bool IsFolderAccessible() const { return true; }
    virtual void OnTimer() {}
    virtual bool ShouldVerifyMountBeforeRemoval(SyncFileEntry* /*entry*/) const { return true; }
    virtual CoTask::LazyTask CoOnFolderScanned(const ScanContext* scan, std::string parentPath,
                                               const ScannedNames& names, CoUtil::Scheduler& scheduler);
    virtual bool ShouldOverwriteFile(const PVInfo& /*local*/, const PVInfo& /*remote*/) { return false; }
    virtual void OnTorrentUnloaded(SyncFileEntry* /*entry*/) {}
    virtual void OnEntryHasRemoteCopy(SyncFileEntry* /*entry*/) {}
    virtual bool CanModifyFiles() const;
    // compareRequested: the scan record asks for a comparison (its check
    // byte); without one every entry counts as changed. recorded: the
    // entry's stored version (PVInfo of the entry, not current).
    virtual bool IsEntryChangedInScan(bool compareRequested, const PVInfo& recorded, const SyncFileInfo& info,
                                      bool flag);
    virtual bool ShouldCheckEntryUpdatedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info);
    virtual bool CheckEntryUpdatedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info);
    virtual bool ForceNeedFileEntryJobPerformOnDisk(SyncFileEntry* entry, bool flag);
    virtual void OnCacheSizeExceeded(uint64_t /*bytesToFree*/) {}
    virtual void ApplyFilePolicy(const BencodedDict& /*policy*/) {}
    virtual void ReapplyFilePolicy() {}
    virtual const BencodedDict& GetAppliedFilePolicy() const;
    virtual bool IsFileIgnored(SyncFileEntry* /*entry*/) const { return false; }
    virtual bool IsFileIgnored(std::string_view /*path*/) const { return false; }
    virtual bool IsGatewayCache() const { return false; }
    virtual uint64_t GetTotalDiskSpace() const;
    virtual uint64_t GetFreeDiskSpace() const;
    virtual bool HasAvailableDiskSpace(uint64_t bytes) const;
    virtual std::unique_ptr<TransferSize> CreateTransferSize() const;
    virtual bool UsesSharedLocks() const { return false; }
    virtual bool ReservedFlagB() const { return false; }
    virtual std::string GetScanRootPath() const;
    // Conflict names: the disk's duplicate check, the controller's by default.
    virtual bool CheckFSDuplicates(SyncFileEntry* treeEntry, const SyncFileEntry& entry,
                                   const std::string& candidatePath, std::string& candidateName, bool nameChanged,
                                   bool& abort);

    SyncFilesController* GetController() const { return fc_; }
    const std::shared_ptr<FolderKey>& GetFolderKey() const { return folderKey_; }

    // ---- A rename the on-demand volume made (FilesControllerStrategyRename.cpp)
    // Moves the tree branch at from to to (full paths on disk; newName, when
    // not empty, is the tree's name for the last component of to): a
    // read-write strategy moves it (MoveBranch), a read-only one refuses.
    // scan is held while a moved folder is scanned. The entry at the new
    // path, or null.
    SyncFileEntry* OnEntryRenamed(const std::string& from, const std::string& to, const std::string& newName,
                                  const ScanContext& scan);

protected:
    // The base removal: parents before children, nothing turns deleted.
    // notifyDeselected tells the listener of each deselected entry.
    void RemoveEntryKeepingState(SyncFileEntry* entry, bool notifyDeselected);
    // The %R of the strategy's log lines.
    ByteVector LogId() const;
    // A removed entry that still records what its disk held (a removal not
    // saved before a stop) forgets it: the next version from a peer would
    // look like a local change and wait for it for ever. True when it did.
    bool ForgetRemovedDiskRecord(SyncFileEntry* entry);

    SyncFilesController* fc_;
    std::shared_ptr<FolderKey> folderKey_;
};
