#pragma once
// A read-only selective folder presented through an on-demand volume.
//
// Threads: core thread with the core lock held, like every strategy.

#include "core/files/strategy/FuseSelectiveStrategy.h"
#include "core/files/strategy/WebSelectiveROStrategy.h"

class FuseSelectiveROStrategy : public FuseSelectiveStrategy<WebSelectiveROStrategy> {
public:
    FuseSelectiveROStrategy(SyncFilesController* fc, std::shared_ptr<FuseVolume> volume);

    // The replaced strategy must be the read-write on-demand class (fatal
    // otherwise); its volume moves here.
    void MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& old, bool& rescan) override;
};
