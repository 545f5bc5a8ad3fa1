#pragma once
// The common base of the two cluster role wrappers: exactly the wrapped
// strategy T, so a wrapper keeps every operation T has (over the read-only
// family also the ones that family adds). With it, the decisions both
// wrappers make the same over every T.
//
// Threads: core thread with the core lock held, like every strategy. No
// state of its own.

class FilesControllerStrategy;
class ReadOnlyStrategy;
class SyncFileEntry;
class SyncFileInfo;
class SyncFilesController;
struct NewEntryJobContext;

template <class T>
class ClusterStrategy : public T {
public:
    explicit ClusterStrategy(SyncFilesController* fc) : T(fc) {}
};

namespace cluster_strategy {

// ---- Leader
// Empties the local files tree: what only this member had is the
// cluster's now.
void ClearLocalFilesTree(SyncFilesController* fc);
// A file recorded as present, without a separate disk size, in a writable
// folder without continuous transfers is the shared storage's file: not
// changed.
bool LeaderTakesAsUnchanged(SyncFilesController* fc, bool keyReadWrite, SyncFileEntry* entry);

// ---- Follower
// With a writable key and without continuous transfers a remote entry is
// taken as present on the shared storage, its version recorded; true then.
bool TakeInsertedEntryAsPresent(SyncFilesController* fc, bool keyReadWrite, SyncFileEntry* entry);
// The file on disk differs from the entry, or matches an entry not yet
// recorded as present.
bool FollowerSeesEntryUpdated(SyncFilesController* fc, SyncFileEntry* entry, const SyncFileInfo& info);
// A local update on a follower: the complement decides when the key is
// writable or the overwrite mode is not 0. Otherwise the broken expectation
// is logged, never fatal, and the change invalidates the folder's entry.
SyncFileEntry* FollowerLocalUpdate(SyncFilesController* fc, bool keyReadWrite, ReadOnlyStrategy& complement,
                                   NewEntryJobContext& context);
// The complement's overwrite answer; an answer false outside overwrite mode
// 2 is a broken expectation: logged, never fatal, the answer kept (the
// change is invalidated).
bool ComplementOverwriteAnswer(SyncFilesController* fc, bool answer);

}  // namespace cluster_strategy
