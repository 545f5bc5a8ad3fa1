#pragma once
// The read-only family: a folder whose key grants no write access takes the
// folder's content from peers and never publishes a local change. A changed
// or removed folder file is either invalidated (kept, counted) or recreated
// from the folder's version, by the overwrite mode; files that exist only
// locally are kept in the local files tree (the controller's second tree
// unless a subclass keeps its own) with otime -1 and never announced.
//
// Threads: core thread with the core lock held, like every strategy;
// SetOverwriteMode takes the core lock itself (settings callbacks call it).
// No state of their own.

#include "core/files/strategy/FilesControllerStrategy.h"

class SyncFileEntryTree;

class ReadOnlyStrategy : public FilesControllerStrategy {
public:
    explicit ReadOnlyStrategy(SyncFilesController* fc);
    ~ReadOnlyStrategy() override;

    void MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& old, bool& rescan) override;
    void MigrateOnStrategyChange(const std::shared_ptr<FilesControllerStrategy>& old) override;
    int OnEntrySelectedForDownload(SyncFileEntry* entry, bool flag) override;
    bool CheckNeedCreateNewFileEntry(const SyncFileInfo& info, SyncFileEntry* existing) override;
    void SetOverwriteMode(int mode) override;
    SyncFileEntry* OnFileUpdated(NewEntryJobContext& context) override;
    void OnEntryRemovedLocally(NewEntryJobContext* context, SyncFileEntry* entry) override;
    [[noreturn]] SyncFileEntry* OnFileRenamed(const SyncFileInfo& from, const SyncFileInfo& to,
                                              SyncFileEntry* fromEntry, SyncFileEntry* toEntry,
                                              const ScanContext& scan, const RenameCallback& callback) override;
    void OnStreamMissing(SyncFileEntry* stream) override;
    [[noreturn]] SyncFileEntry* MoveBranch(const std::string& from, const std::string& to, const std::string& path,
                                           const ScanContext& scan, const RenameCallback& callback) override;
    // flag true: nothing turns deleted or is published; files with content
    // are invalidated and looked at again by a file entry job.
    void RemoveEntry(SyncFileEntry* entry, bool flag) override;
    // The removal above; notify: the listener hears each invalidation and the
    // new count.
    void RemoveEntryReadOnly(SyncFileEntry* entry, bool flag, bool notify);
    EntryList GetInvalidatedEntries(EntryList list, uint64_t visit) override;
    int OnOverwriteChangesChanged(SyncFileEntry* entry) override;
    void SetInvalidated(SyncFileEntry* entry, bool value, bool notify) override;
    void RemovePath(SyncFileEntry* entry, bool flag) override;
    void StopDownloadingEntry(SyncFileEntry* /*entry*/) override {}
    void OnGotFileFromRemote(SyncFileEntry* /*existing*/, SyncFileEntry* /*remote*/) override {}
    // A peer's file new to the tree over a local-only file at its path.
    void OnInsertedFileFromRemote(SyncFileEntry* entry, bool wasNew, bool sameContent) override;
    // A file held for its user's change whose bytes are the peer's version
    // just taken follows the folder again.
    void OnProcessEntryCompleted(SyncFileEntry* entry, bool wasNew, bool fromPeer) override;
    void ReservedHookA() override {}
    bool CheckCanProceedRename(const SyncFileInfo& /*from*/, const SyncFileInfo& /*to*/,
                               SyncFileEntry* /*fromEntry*/, SyncFileEntry* /*toEntry*/) override {
        return false;
    }
    bool IsSelectiveSync() const override { return false; }
    int GetStrategy() const override { return 1; }
    bool AcceptsDirectTorrent(TorrentFile* /*torrent*/, DiskBuffer* /*buffer*/) override { return false; }
    void OnKeyAccessChecked() override;
    bool ShouldProcessFileInfo(const NewEntryJobContext& context) const override;
    SyncFileEntry* GetExistingEntryForNewFile(const NewEntryJobContext& context) override;
    // A folder only this device has lives in the local files tree.
    SyncFileEntry* FindParentForNewEntry(const PathVectorT<std::string>& parent) const override;
    bool CanPerformJobForKnownState(SyncFileEntry* entry, const PVInfo& known, const PVInfo& other,
                                    bool force) override;
    bool ShouldForceUpdateOwnEntry(SyncFileEntry* /*entry*/, const PVInfo& /*state*/) override { return false; }
    int GetFullHashStateForEntry(SyncFileEntry* entry, const SyncFileInfo& info, FileType type) override;
    bool ShouldVerifyMountBeforeRemoval(SyncFileEntry* entry) const override;
    CoTask::LazyTask CoOnFolderScanned(const ScanContext* scan, std::string parentPath, const ScannedNames& names,
                                       CoUtil::Scheduler& scheduler) override;
    bool ShouldOverwriteFile(const PVInfo& local, const PVInfo& remote) override;

    // The root of the local files tree: the controller's second tree here.
    virtual SyncFileEntry* GetLocalTreeRoot();
    // The folder's version wins over the local file (entry: the folder's,
    // fresh: what is on disk now, may be null).
    virtual bool IsOverwriteAllowed(SyncFileEntry* entry, SyncFileEntry* fresh);
    // Brings the folder's version back: lookup (may be null) is what is on
    // disk, hash the hash it was read with.
    virtual void RecreateEntry(const SyncFileInfo* lookup, SyncFileEntry* entry, const ByteVector& hash);

protected:
    // The tree GetLocalTreeRoot begins; null without one.
    SyncFileEntryTree* LocalTree() const;
    // A file only on disk goes into the local files tree.
    void RecordLocalOnlyEntry(NewEntryJobContext& context);
    // Parents before children.
    void RecreateSubtree(SyncFileEntry* entry);
    // Clears the flag, looks the file up again and recreates it; whether it
    // was invalidated.
    bool RestoreEntry(SyncFileEntry* entry);
};
