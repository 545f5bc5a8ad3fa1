#pragma once
// A folder's intake of its peers' entries: the batches on their way through
// signature verification, the drain that turns verified batches into
// file-entry jobs strictly in arrival order, the merge tree where entries
// wait for their folders, the merge source and the end of a merge, the ignore
// test of remote entries and a peer's report of a bad signature. It owns the
// pending batches, the merge tree and the merge state; it queues through the
// controller (file-entry jobs, dispatch, verification on the core's worker
// pool) and tells the controller's listener.
//
// Threads: the core thread with the core lock held. Only a batch's
// verification job runs on a worker (VerifyFileSignatureMessage.h); its
// completion comes back here on the core thread.

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

class SyncFileEntry;
class SyncFileEntryTree;
class SyncFilesController;
class SyncPeer;

class RemoteIntake {
public:
    // One batch of a peer's entries on its way through verification
    // (VerifyFileSignatureMessage.h).
    struct VerifyFilesInfo;
    using Batches = std::list<std::shared_ptr<VerifyFilesInfo>>;

    explicit RemoteIntake(SyncFilesController& fc);
    ~RemoteIntake();
    RemoteIntake(const RemoteIntake&) = delete;
    RemoteIntake& operator=(const RemoteIntake&) = delete;

    // A peer's batch for verification and then its file-entry jobs. True:
    // the entries were taken over (those with unsafe names refused one by
    // one); false, the entries left with the caller, while
    // SyncFilesController::kMaxPendingRemoteBatches batches wait.
    bool OnFilesFromRemote(std::vector<SyncFileEntry>&& entries, std::shared_ptr<SyncPeer> sender);
    // Room for one more batch.
    bool CanAcceptRemoteBatch() const;
    // Batches waiting for verification or their turn, oldest first.
    Batches& GetPendingBatches() { return pendingVerification_; }
    const Batches& GetPendingBatches() const { return pendingVerification_; }
    // A merge with the peer ended.
    void OnMergeCompleted();
    // Re-queues entries parked in the merge tree whose folders now exist;
    // drops the rest once the merge is over and nothing else is pending.
    void CheckRemainingMergeFiles(bool force);
    // After a merge that fell back from fast to full, once all is taken in.
    void CheckFastMergeList();
    // The file-entry job's ignore test; local may be null.
    bool IsRemoteEntryIgnored(const SyncFileEntry* local, const SyncFileEntry& remote) const;
    // Turns verified batches into file-entry jobs, strictly in arrival order.
    void CheckPendingVerifiedFiles();
    // A peer reports a bad signature on an entry this agent sent.
    void OnBadSignature(const std::shared_ptr<SyncPeer>& peer, const std::string& path);
    // Live file-entry jobs plus the entries waiting in pending batches.
    size_t GetPendingRemoteFilesCount() const;
    bool IsMerging() const { return merging_; }
    const std::shared_ptr<SyncPeer>& GetMergeSource() const { return mergeSource_; }
    // Verified batches are being turned into jobs.
    bool IsDraining() const { return processingVerifiedFiles_; }
    // Every component of the peer's path (and its name) is a plain name:
    // not empty, ".", "..", no separator, no NUL; never absolute.
    static bool IsSafeRemotePath(const SyncFileEntry& entry);

    SyncFileEntryTree* GetMergeTree() const { return mergeTree_.get(); }
    bool IsMergeTreeEmpty() const;
    // A new empty merge tree, named by the tree root path.
    void CreateMergeTree();
    // The pending batches go, and the merge tree (when there is one) starts
    // empty again.
    void Reset();

private:
    // On the core's worker pool; verified here when the pool is missing or
    // refuses it.
    void QueueSignatureVerification(const std::shared_ptr<VerifyFilesInfo>& batch);
    std::unique_ptr<SyncFileEntryTree> MakeMergeTree() const;

    SyncFilesController& fc_;
    // Remote batches waiting for signature verification.
    Batches pendingVerification_;
    std::unique_ptr<SyncFileEntryTree> mergeTree_;
    std::shared_ptr<SyncPeer> mergeSource_;
    bool merging_ = false;
    bool restoringMergeTree_ = false;
    // Set while verified batches are turned into jobs.
    bool processingVerifiedFiles_ = false;
};
