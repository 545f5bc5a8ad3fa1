#pragma once
// The strategy of a member that follows the leader of a folder's scale-out
// cluster. The members share one storage, so a follower keeps its tree and
// database in step with it but never writes, renames or overwrites a file:
// local changes go to its complement, a strategy of the read-only member of
// T's family, whatever the key allows; remote entries are taken as present
// when the key is writable and transfers are not continuous.
//
// Threads: core thread with the core lock held, like every strategy. The
// complement lives exactly as long as its follower and is never installed in
// the controller.

#include <memory>
#include <type_traits>

#include "core/files/strategy/ClusterStrategy.h"
#include "core/files/strategy/ReadOnlyStrategy.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "core/files/strategy/WebSelectiveROStrategy.h"
#include "fs/SyncFileEntry.h"

// The read-only strategy C as a follower's complement: its overwrite answer
// is checked against the folder's overwrite mode.
template <class C>
class ClusterFollowerComplementStrategy : public C {
public:
    explicit ClusterFollowerComplementStrategy(SyncFilesController* fc) : C(fc) {}

    bool IsOverwriteAllowed(SyncFileEntry* entry, SyncFileEntry* fresh) override {
        return cluster_strategy::ComplementOverwriteAnswer(this->fc_, C::IsOverwriteAllowed(entry, fresh));
    }
};

// The read-only member of T's family: the read-only classes stand for
// themselves, the web-selective one for its twin, every other read-write
// class for ReadOnlyStrategy.
template <class T>
using ClusterComplementBase =
    std::conditional_t<std::is_base_of_v<ReadOnlyStrategy, T>, T,
                       std::conditional_t<std::is_same_v<T, WebSelectiveRWStrategy>, WebSelectiveROStrategy,
                                          ReadOnlyStrategy>>;

template <class T>
class ClusterFollowerStrategy : public ClusterStrategy<T> {
public:
    using Complement = ClusterFollowerComplementStrategy<ClusterComplementBase<T>>;

    explicit ClusterFollowerStrategy(SyncFilesController* fc)
        : ClusterStrategy<T>(fc), complement_(std::make_shared<Complement>(fc)) {}
    ~ClusterFollowerStrategy() override { complement_.reset(); }

    bool CheckNeedCreateNewFileEntry(const SyncFileInfo& info, SyncFileEntry* existing) override {
        return complement_->CheckNeedCreateNewFileEntry(info, existing);
    }
    SyncFileEntry* OnFileUpdated(NewEntryJobContext& context) override {
        return cluster_strategy::FollowerLocalUpdate(this->fc_, KeyIsReadWrite(), *complement_, context);
    }
    // Invalidations are counted quietly.
    void RemoveEntry(SyncFileEntry* entry, bool flag) override { complement_->RemoveEntryReadOnly(entry, flag, false); }
    bool CheckCanProceedRename(const SyncFileInfo& /*from*/, const SyncFileInfo& /*to*/, SyncFileEntry* /*fromEntry*/,
                               SyncFileEntry* /*toEntry*/) override {
        return false;
    }
    int GetStrategy() const override { return complement_->GetStrategy(); }
    bool ShouldPerformFileEntryJobForInsertedEntry(SyncFileEntry* entry, const PeerID* peer) override {
        if (cluster_strategy::TakeInsertedEntryAsPresent(this->fc_, KeyIsReadWrite(), entry)) return false;
        return T::ShouldPerformFileEntryJobForInsertedEntry(entry, peer);
    }
    int GetFullHashStateForEntry(SyncFileEntry* /*entry*/, const SyncFileInfo& /*info*/, FileType /*type*/) override {
        return 2;
    }
    // Only files go through the base; everything else stays marked for a disk
    // operation the leader does.
    SyncFileEntry::ErrorStatus ApplyEntryState(SyncFileEntry* entry, const SyncFileInfo& current,
                                               const SyncFileInfo& target, FileID& fileId) override {
        if (entry->GetType() == FT_FILE || (kSelectionDecides && !entry->IsSelected()))
            return FilesControllerStrategy::ApplyEntryState(entry, current, target, fileId);
        entry->SetPendingDiskOperation(true);
        return {};
    }
    bool ShouldOverwriteFile(const PVInfo& /*local*/, const PVInfo& /*remote*/) override { return false; }
    bool CanModifyFiles() const override { return false; }
    bool CheckEntryUpdatedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info) override {
        if (entry->HasFlag(SyncFileEntry::invalidated)) return complement_->CheckEntryUpdatedOnDisk(entry, info);
        return cluster_strategy::FollowerSeesEntryUpdated(this->fc_, entry, info);
    }
    bool ForceNeedFileEntryJobPerformOnDisk(SyncFileEntry* /*entry*/, bool /*flag*/) override { return false; }

private:
    // Unselected entries of the selective bases go to the base as they are.
    static constexpr bool kSelectionDecides = std::is_same_v<T, WebSelectiveRWStrategy> ||
                                              std::is_same_v<T, WebSelectiveROStrategy> ||
                                              std::is_same_v<T, NoDeletionsReadWriteStrategy>;

    // The key's write access, whatever this wrapper answers.
    bool KeyIsReadWrite() const { return this->FilesControllerStrategy::CanModifyFiles(); }

    std::shared_ptr<Complement> complement_;
};
