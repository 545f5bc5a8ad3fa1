#pragma once
// A read-only folder that downloads only selected entries (selective sync
// and virtual controllers), selecting like its read-write twin.
//
// Threads: core thread with the core lock held, like every strategy. No
// state of its own.

#include "core/strategy/ReadOnlyStrategy.h"
#include "core/strategy/ReadWriteStrategy.h"

class WebSelectiveROStrategy : public ReadOnlyStrategy, public WebSelectiveStrategyBase {
public:
    explicit WebSelectiveROStrategy(SyncFilesController* fc) : ReadOnlyStrategy(fc), WebSelectiveStrategyBase(fc) {}

    int OnEntrySelectedForDownload(SyncFileEntry* entry, bool flag) override;
    void OnEntryRemovedLocally(NewEntryJobContext* context, SyncFileEntry* entry) override;
    void RemovePath(SyncFileEntry* entry, bool flag) override { WebSelectiveStrategyBase::RemovePath(entry, flag); }
    void StopDownloadingEntry(SyncFileEntry* entry) override { CancelDownload(entry); }
    void OnGotFileFromRemote(SyncFileEntry* existing, SyncFileEntry* remote) override {
        WebSelectiveStrategyBase::OnGotFileFromRemote(existing, remote);
    }
    bool IsSelectiveSync() const override { return true; }
    bool ShouldMaterializeEntry() const override { return false; }
    bool ShouldForceUpdateOwnEntry(SyncFileEntry* /*entry*/, const PVInfo& /*state*/) override { return false; }
    bool OnAtomicEntry(SyncFileEntry* entry, const PeerID* peer) override;
};
