#pragma once
// A read-write on-demand folder under a file policy. Renamed and moved
// entries get the policy before the caller hears of them.
//
// Threads: core thread with the core lock held, like every strategy.

#include "core/files/strategy/FilePolicyCacheBaseStrategy.h"
#include "core/files/strategy/FuseSelectiveRWStrategy.h"

class FilePolicyCacheRWStrategy : public FilePolicyCacheBaseStrategy<FuseSelectiveRWStrategy> {
public:
    using FilePolicyCacheBaseStrategy::FilePolicyCacheBaseStrategy;

    // From the read-only cache class only (fatal otherwise): the volume and
    // the policy state move here.
    void MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& old, bool& rescan) override;
    // From the same class only (fatal otherwise): the policy state moves here.
    void MigrateOnStrategyChange(const std::shared_ptr<FilesControllerStrategy>& old) override;
    SyncFileEntry* OnFileRenamed(const SyncFileInfo& from, const SyncFileInfo& to, SyncFileEntry* fromEntry,
                                 SyncFileEntry* toEntry, const ScanContext& scan,
                                 const RenameCallback& callback) override;
    SyncFileEntry* MoveBranch(const std::string& from, const std::string& to, const std::string& path,
                              const ScanContext& scan, const RenameCallback& callback) override;
};
