#pragma once
// A read-write selective folder presented through an on-demand volume.
// Local renames are never proceeded with: the volume reports them itself.
//
// Threads: core thread with the core lock held, like every strategy.

#include "core/files/strategy/FuseSelectiveStrategy.h"

class FuseSelectiveRWStrategy : public FuseSelectiveStrategy<WebSelectiveRWStrategy> {
public:
    FuseSelectiveRWStrategy(SyncFilesController* fc, std::shared_ptr<FuseVolume> volume);

    // The replaced strategy must be the read-only on-demand class (fatal
    // otherwise); its volume moves here.
    void MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& old, bool& rescan) override;
    bool CheckCanProceedRename(const SyncFileInfo& /*from*/, const SyncFileInfo& /*to*/,
                               SyncFileEntry* /*fromEntry*/, SyncFileEntry* /*toEntry*/) override {
        return false;
    }
};
