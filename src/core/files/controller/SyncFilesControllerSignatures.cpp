// Signature verification of remote batches: their jobs on the core's worker
// pool, the drain that turns verified batches into file-entry jobs in arrival
// order, and a peer's report of a bad signature on an entry this agent sent.

#include <memory>
#include <string>
#include <utility>

#include "core/files/folder/FilesControllerListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/files/controller/VerifyFileSignatureMessage.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/WorkerPool.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"

namespace fcsignatures {

const char* const kSignaturesSource = QS_ASSERT_SOURCE("fs/SyncFilesController");

// The short id the peer lines name a peer by.
unsigned ShortPeerId(const std::shared_ptr<SyncPeer>& peer) {
    return peer ? peer->GetPeerID().ShortId() : 0;
}

// The job has nothing to say about the batch: it was cancelled before it
// ran, or left no bit per entry for a failure.
bool NeedsVerification(const SyncFilesController::VerifyFilesInfo& batch) {
    if (!batch.done) return false;
    if (!batch.checked) return true;
    return !batch.allValid && batch.validBits.size() != batch.files.Size();
}

}  // namespace fcsignatures

void SyncFilesController::QueueSignatureVerification(const std::shared_ptr<VerifyFilesInfo>& batch) {
    batch->done = false;
    batch->checked = false;
    std::unique_ptr<Worker::Job> job = std::make_unique<VerifyFileSignatureMessage>(*this, batch);
    if (std::shared_ptr<WorkerPool> pool = GetCoreWorkerPool()) {
        job->SetActivity(VerifyFileSignatureMessage::kActivity, jobMonitor.lock());
        pool->QueueJob(job, SyncMessageThread::Get().GetWorkerQueueId());
        if (!job) return;
    }
    // No pool takes it (none, or stopping): the batch must not wait forever.
    job->Perform();
    batch->done = true;
    CheckPendingVerifiedFiles();
}

void SyncFilesController::CheckPendingVerifiedFiles() {
    if (IsStopping() || processingVerifiedFiles || pendingStrategyChanges != 0) return;
    processingVerifiedFiles = true;
    const size_t start = pendingVerification.size();
    bool completed = true;
    if (liveFileEntryJobs < kMaxLiveFileEntryJobs) {
        while (!pendingVerification.empty()) {
            const std::shared_ptr<VerifyFilesInfo> front = pendingVerification.front();
            if (fcsignatures::NeedsVerification(*front)) {
                const ByteVector name = LogName();
                LogPrintMasked(LOG_FILES, "FC[%R]: verifying %z remote files again, their check did not run", &name,
                               front->files.Size());
                // Without a pool it is verified at once and the loop goes on.
                QueueSignatureVerification(front);
            }
            // Later batches wait for it, even when they are done.
            if (!front->done) {
                completed = false;
                break;
            }
            CheckRemainingMergeFiles(true);
            if (liveFileEntryJobs >= kMaxLiveFileEntryJobs) break;
            pendingVerification.pop_front();
            SyncFileEntry entry;
            if (front->allValid) {
                for (size_t i = 0; i < front->files.Size(); ++i) {
                    front->files.Get(i, entry);
                    QueueRemoteFileEntryJob(entry, front->peer);
                }
            } else {
                // One bad entry keeps the whole batch out; each is reported.
                for (size_t i = 0; i < front->files.Size(); ++i) {
                    if (front->validBits[i]) continue;
                    front->files.Get(i, entry);
                    listener->OnBadFileSignature(front->peer, &entry);
                }
            }
            if (liveFileEntryJobs >= kMaxLiveFileEntryJobs) break;
        }
    }
    const size_t now = pendingVerification.size();
    if (now != start) {
        ScheduleDispatch();
        if (now < kMaxPendingRemoteBatches) listener->OnExclusiveMergeResumed();
    }
    processingVerifiedFiles = false;
    if (!completed) return;
    // Nothing of the drain may be left to start a pass: a merge that ended
    // while its last batch was refused still gets its parked entries back,
    // or dropped.
    CheckRemainingMergeFiles(false);
    if (liveFileEntryJobs <= 0 && pendingVerification.empty() && IsMergeTreeEmpty()) listener->FinishExclusiveMerge();
    if (liveFileEntryJobs < 0) ReportAssertFailure(fcsignatures::kSignaturesSource, __LINE__, kAssertCode);
    CheckFastMergeList();
}

void SyncFilesController::OnBadSignature(const std::shared_ptr<SyncPeer>& peer, const std::string& filePath) {
    const ByteVector name = LogName();
    const unsigned shortId = fcsignatures::ShortPeerId(peer);
    const ShareContext& ctx = *shareContext;
    if (ctx.signFilesMode == 0) {
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: [%04X] got bad signature for file \"%s\" - ignore, file signing is turned off", &name,
                       shortId, filePath.c_str());
        return;
    }
    SyncFileEntry* entry = filePath.empty() || !tree ? nullptr : tree->FindByPath(std::string_view(filePath));
    if (entry == nullptr || entry == &tree->Root() || SyncFileEntryTree::IsStub(entry)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: [%04X] got bad signature for file \"%s\" - ignore, path not found", &name,
                       shortId, filePath.c_str());
        return;
    }
    const auto text = entry->GetFullPathFmt();
    if (ctx.folderKey && ctx.folderKey->VerifyEntrySignature(*entry, ctx)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: [%04X] got bad signature for file %O - ignore, signature is valid", &name,
                       shortId, text.get());
        return;
    }
    if (strategy && strategy->GetStrategy() == 1) {
        LogPrintMasked(LOG_FILES, "FC[%R]: [%04X] got bad signature for file %O - will remove entry from files tree",
                       &name, shortId, text.get());
        RemoveEntryFromTree(entry);
        return;
    }
    LogPrintMasked(LOG_FILES,
                   "FC[%R]: [%04X] got bad signature for file %O - will fix signature and update owner time", &name,
                   shortId, text.get());
    entry->SetOwnerTimeRaw(entry->GetOwnerTime() + 1);
    entry->SetModified(true, false);
    if (ctx.folderKey && ctx.folderKey->secret && ctx.folderKey->secret->IsReadWrite()) {
        ctx.folderKey->SignEntry(*entry, ctx, true);
        tree->MoveToChangeListTail(entry);
    }
    SaveFiles(false, true);
}
