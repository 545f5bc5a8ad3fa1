#pragma once
// The read-write family: a folder whose key grants write access turns local
// changes into new versions of its entries, signed and announced to peers.
// WebSelectiveRWStrategy downloads only selected entries (selective sync and
// virtual controllers); NoDeletionsReadWriteStrategy keeps removed files as
// entries and only deselects them (sync_deletions off).
//
// Threads: core thread with the core lock held, like every strategy. No
// state of their own.

#include "core/files/strategy/FilesControllerStrategy.h"

class ReadWriteStrategy : public FilesControllerStrategy {
public:
    explicit ReadWriteStrategy(SyncFilesController* fc);
    ~ReadWriteStrategy() override;

    void MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& old, bool& rescan) override;
    void MigrateOnStrategyChange(const std::shared_ptr<FilesControllerStrategy>& old) override;
    bool CheckNeedCreateNewFileEntry(const SyncFileInfo& info, SyncFileEntry* existing) override;
    void SetOverwriteMode(int /*mode*/) override {}
    SyncFileEntry* OnFileUpdated(NewEntryJobContext& context) override;
    void OnEntryRemovedLocally(NewEntryJobContext* context, SyncFileEntry* entry) override;
    SyncFileEntry* OnFileRenamed(const SyncFileInfo& from, const SyncFileInfo& to, SyncFileEntry* fromEntry,
                                 SyncFileEntry* toEntry, const ScanContext& scan,
                                 const RenameCallback& callback) override;
    void OnStreamMissing(SyncFileEntry* stream) override;
    SyncFileEntry* MoveBranch(const std::string& from, const std::string& to, const std::string& path,
                              const ScanContext& scan, const RenameCallback& callback) override;
    // flag true turns the subtree into deleted entries, children first.
    void RemoveEntry(SyncFileEntry* entry, bool flag) override;
    EntryList GetInvalidatedEntries(EntryList list, uint64_t visit) override;
    int OnOverwriteChangesChanged(SyncFileEntry* /*entry*/) override { return 0; }
    void SetInvalidated(SyncFileEntry* /*entry*/, bool /*value*/, bool /*notify*/) override {}
    void RemovePath(SyncFileEntry* entry, bool flag) override;
    void StopDownloadingEntry(SyncFileEntry* /*entry*/) override {}
    void OnGotFileFromRemote(SyncFileEntry* /*existing*/, SyncFileEntry* /*remote*/) override {}
    void ReservedHookA() override {}
    bool IsSelectiveSync() const override { return false; }
    int GetStrategy() const override { return 0; }
    bool AcceptsDirectTorrent(TorrentFile* /*torrent*/, DiskBuffer* /*buffer*/) override { return false; }

protected:
    // The folder-chain change time of the entry: its mtime while the first
    // scan is pending, else now.
    void UpdateChainChangeTime(SyncFileEntry* entry, int64_t time);

private:
    // A branch moved from the old path: recorded at both ends; moved as given.
    SyncFileEntry* RecordMove(SyncFileEntry* moved, const std::string& from);
    // The subtree as deleted entries, children first. followsPeersRemoval:
    // entries below the root held live without a disk record are left as
    // they are (NewEntryJobContext::followsPeersRemoval).
    // seen: the wall second the removal was seen (0: now).
    void RemoveBranch(SyncFileEntry* entry, bool followsPeersRemoval, int64_t seen = 0);
};

// What both web-selective classes share; no virtual functions.
class WebSelectiveStrategyBase {
public:
    explicit WebSelectiveStrategyBase(SyncFilesController* fc) : selectiveFc_(fc) {}

    bool SelectForDownload(SyncFileEntry* entry, bool flag);
    void CancelDownload(SyncFileEntry* entry);
    void RemovePath(SyncFileEntry* entry, bool flag);
    // The download selection of a remote entry just taken into the tree.
    void OnGotFileFromRemote(SyncFileEntry* existing, SyncFileEntry* remote);

protected:
    SyncFilesController* selectiveFc_;
};

// The overrides both web-selective classes share, over their family's base.
template <class Base>
class WebSelectiveStrategy : public Base, public WebSelectiveStrategyBase {
public:
    explicit WebSelectiveStrategy(SyncFilesController* fc) : Base(fc), WebSelectiveStrategyBase(fc) {}

    int OnEntrySelectedForDownload(SyncFileEntry* entry, bool flag) override {
        return SelectForDownload(entry, flag) ? 1 : 0;
    }
    void OnEntryRemovedLocally(NewEntryJobContext* /*context*/, SyncFileEntry* entry) override {
        if (entry != nullptr) this->RemoveEntry(entry, false);
    }
    void RemovePath(SyncFileEntry* entry, bool flag) override { WebSelectiveStrategyBase::RemovePath(entry, flag); }
    void StopDownloadingEntry(SyncFileEntry* entry) override { CancelDownload(entry); }
    void OnGotFileFromRemote(SyncFileEntry* existing, SyncFileEntry* remote) override {
        WebSelectiveStrategyBase::OnGotFileFromRemote(existing, remote);
    }
    bool IsSelectiveSync() const override { return true; }
    bool ShouldMaterializeEntry() const override { return false; }
    bool ShouldForceUpdateOwnEntry(SyncFileEntry* /*entry*/, const PVInfo& /*state*/) override { return false; }
};

class WebSelectiveRWStrategy : public WebSelectiveStrategy<ReadWriteStrategy> {
public:
    using WebSelectiveStrategy::WebSelectiveStrategy;
};

class NoDeletionsReadWriteStrategy : public WebSelectiveRWStrategy {
public:
    explicit NoDeletionsReadWriteStrategy(SyncFilesController* fc) : WebSelectiveRWStrategy(fc), noDeletionsFc_(fc) {}

    // Every removal only deselects: peers keep their copies.
    void RemoveEntry(SyncFileEntry* entry, bool flag) override;
    void OnGotFileFromRemote(SyncFileEntry* existing, SyncFileEntry* remote) override;

private:
    SyncFilesController* noDeletionsFc_;
};
