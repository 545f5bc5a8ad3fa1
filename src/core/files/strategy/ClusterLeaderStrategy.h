#pragma once
// The strategy of the member that leads a folder's scale-out cluster: T's
// behaviour, except that taking over empties the local files tree and always
// asks for a rescan, and that a file already taken as present is not judged
// changed while transfers are not continuous.
//
// Threads: core thread with the core lock held, like every strategy. No
// state of its own.

#include <memory>

#include "core/files/strategy/ClusterStrategy.h"
#include "fs/SyncFileEntry.h"

template <class T>
class ClusterLeaderStrategy : public ClusterStrategy<T> {
public:
    explicit ClusterLeaderStrategy(SyncFilesController* fc) : ClusterStrategy<T>(fc) {}

    void MigrateOnPermissionChange(const std::shared_ptr<FilesControllerStrategy>& old, bool& rescan) override {
        T::MigrateOnPermissionChange(std::shared_ptr<FilesControllerStrategy>(old), rescan);
        cluster_strategy::ClearLocalFilesTree(this->fc_);
        rescan = true;
    }

    bool CheckEntryUpdatedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info) override {
        if (entry->HasFlag(SyncFileEntry::invalidated)) return true;
        if (cluster_strategy::LeaderTakesAsUnchanged(this->fc_, this->FilesControllerStrategy::CanModifyFiles(), entry))
            return false;
        return FilesControllerStrategy::CheckEntryUpdatedOnDisk(entry, info);
    }
};
