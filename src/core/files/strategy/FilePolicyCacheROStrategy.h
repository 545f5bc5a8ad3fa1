#pragma once
// A read-only on-demand folder under a file policy.
//
// Threads: core thread with the core lock held, like every strategy.

#include "core/files/strategy/FilePolicyCacheBaseStrategy.h"
#include "core/files/strategy/FuseSelectiveROStrategy.h"

class FilePolicyCacheROStrategy : public FilePolicyCacheBaseStrategy<FuseSelectiveROStrategy> {
public:
    using FilePolicyCacheBaseStrategy::FilePolicyCacheBaseStrategy;

    // From the read-write cache class only (fatal otherwise): the volume and
    // the policy state move here.
    void MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& old, bool& rescan) override;
    // From the same class only (fatal otherwise): the policy state moves here.
    void MigrateOnStrategyChange(const std::shared_ptr<FilesControllerStrategy>& old) override;
};
