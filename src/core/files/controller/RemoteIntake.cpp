// A folder's intake of its peers' entries (RemoteIntake.h): the batches into
// verification and out of it in arrival order, the merge tree of entries
// that wait for their folders, the end of a merge, the ignore test of remote
// entries and a peer's report of a bad signature. Core thread, core lock.

#include "core/files/controller/RemoteIntake.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/SyncMessageThread.h"
#include "core/files/controller/FolderLists.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/files/controller/VerifyFileSignatureMessage.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "core/patterns/PatternList.h"
#include "core/patterns/StreamWhiteList.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/peers/SyncPeer.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/WorkerPool.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"
#include "util/print/LogPrint.h"

namespace fcremote {

const char* const kRemoteSource = QS_ASSERT_SOURCE("fs/SyncFilesController");
// Entries a forced restore pass hands over before it looks at the live
// file-entry jobs.
constexpr int32_t kForcedRestoreBudget = 10000;

// Both '/' and the path's own delimiter are refused, so one component can't smuggle in a second
// level: with '\' as delimiter, "a\b" fails, while with '/' it passes as one name. Names that
// merely start with dots, such as ".cache" or "...", pass.
bool IsPlainName(std::string_view name, char delimiter) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name)
        if (c == '/' || c == '\0' || c == delimiter) return false;
    return true;
}

// For the log: a refused name may hold anything.
std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall below 0x20;
        // the cast keeps such bytes as they are. A name "a", newline, "b" comes out as "a?b".
        const auto u = static_cast<unsigned char>(c);
        out += u < 0x20 || u == 0x7F ? '?' : c;
    }
    return out;
}

// Restores the flag when the pass ends, whatever the path.
struct FlagScope {
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    // A copy would clear the flag in its own destructor while the pass is still running.
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
};

}  // namespace fcremote

// Holds the controller by reference, so the controller must outlive it. There is no merge tree
// until CreateMergeTree runs; until then IsMergeTreeEmpty answers true, which keeps the restore
// pass away from the null pointer.
RemoteIntake::RemoteIntake(SyncFilesController& fc) : fc_(fc) {}

// Defined here, where SyncFileEntryTree is a complete type, because the unique_ptr member has to
// delete one.
RemoteIntake::~RemoteIntake() = default;

void RemoteIntake::CreateMergeTree() { mergeTree_ = MakeMergeTree(); }

// Leaves merging_ and mergeSource_ untouched: a merge under way still ends through
// OnMergeCompleted or the last drain.
void RemoteIntake::Reset() {
    pendingVerification_.clear();
    if (mergeTree_) mergeTree_ = MakeMergeTree();
}

bool RemoteIntake::IsSafeRemotePath(const SyncFileEntry& entry) {
    const PathVectorT<std::string_view> path = entry.GetPathView();
    // Nothing to check, and path.Size() - 1 below would wrap around.
    if (path.Size() == 0) return false;
    const char delimiter = path.Delimiter() != 0 ? path.Delimiter() : '/';
    for (size_t i = 0; i < path.Size(); ++i)
        if (!fcremote::IsPlainName(path[i], delimiter)) return false;
    // The name is compared with the last component that was just checked, so code that reads the
    // name alone gets the same tested text as code that walks the path.
    return entry.GetName() == path[path.Size() - 1];
}

bool RemoteIntake::CanAcceptRemoteBatch() const {
    return pendingVerification_.size() < SyncFilesController::kMaxPendingRemoteBatches;
}

bool RemoteIntake::IsMergeTreeEmpty() const {
    if (!mergeTree_) return true;
    const FileEntryArray* children = mergeTree_->Root().GetChildrenArray();
    return children == nullptr || children->IsEmpty();
}

std::unique_ptr<SyncFileEntryTree> RemoteIntake::MakeMergeTree() const {
    auto made = std::make_unique<SyncFileEntryTree>(fc_.shareContext, fc_.settings, fc_.pathDelimiter);
    // Copies taken out of the tree carry this root path.
    const std::string& root = fc_.GetTreeRootPath();
    if (!root.empty()) FileEntryExtra(&made->Root()).Set(0, root.data(), root.size(), root.size() + 1);
    return made;
}

// Checks for room before it touches the entries, so that a refusal leaves the caller's vector
// whole. After that point the batch counts as taken, even if some or all of its entries are
// dropped for their paths.
bool RemoteIntake::OnFilesFromRemote(std::vector<SyncFileEntry>&& entries, std::shared_ptr<SyncPeer> sender) {
    if (!fc_.initialized) AssertFailed(fcremote::kRemoteSource, __LINE__, kAssertCode);
    const ByteVector name = fc_.LogName();
    if (!CanAcceptRemoteBatch()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: %z files from remote wait, %z batches pending verification", &name,
                       entries.size(), pendingVerification_.size());
        return false;
    }
    const SockAddr address = sender ? sender->GetEndpoint() : SockAddr();
    LogPrintMasked(LOG_FILES, "FC[%R]: got %z files from remote (%A)", &name, entries.size(), &address);
    if (fc_.tasks && fc_.tasks->checkMutex) fc_.tasks->checkMutex->GetTask()->Schedule("files from remote");
    if (entries.empty()) return true;

    auto batch = std::make_shared<VerifyFilesInfo>();
    // Copied, not moved: sender is still needed for mergeSource_ below.
    batch->peer = sender;
    batch->files.Reserve(entries.size());
    for (SyncFileEntry& entry : entries) {
        // Before any path is built from it, signed or not.
        if (!IsSafeRemotePath(entry)) {
            std::string shown;
            const PathVectorT<std::string_view> path = entry.GetPathView();
            for (size_t i = 0; i < path.Size(); ++i) shown += (i != 0 ? "/" : "") + fcremote::Printable(path[i]);
            LogPrintMasked(LOG_FILES, "FC[%R]: refused remote file with unsafe path \"%s\" (name \"%s\")", &name,
                           shown.c_str(), fcremote::Printable(entry.GetName()).c_str());
            continue;
        }
        batch->files.Append(entry);
    }
    batch->files.ShrinkToFit();
    entries.clear();
    // Set even when every entry was refused, since the peer's merge is running all the same.
    // Entries parked in the merge tree are later queued under this peer.
    mergeSource_ = std::move(sender);
    merging_ = true;
    if (batch->files.Empty()) return true;
    // The batch must be in the list before it is queued: without a pool,
    // QueueSignatureVerification verifies it at once and runs the drain, which takes its work from
    // this list.
    pendingVerification_.push_back(batch);
    QueueSignatureVerification(batch);
    return true;
}

// The flag goes down first because both calls test it, and parked entries are handled before the
// fast-merge check, which needs an empty merge tree. If jobs or batches are still under way both
// calls return early, and the end of a later CheckPendingVerifiedFiles makes them again.
void RemoteIntake::OnMergeCompleted() {
    merging_ = false;
    CheckRemainingMergeFiles(false);
    CheckFastMergeList();
}

// Walks the merge tree depth first beside the live tree. An entry reached is queued as a job and
// left as a stub; its children are visited only if the live tree already has a real entry at that
// path. A folder queued in this pass may therefore not exist yet, and what lies below it waits for
// a later pass.
void RemoteIntake::CheckRemainingMergeFiles(bool force) {
    // An unforced pass waits until all other work is done. The drain forces one while its own flag
    // is set and its batch is still in the list, which this test would otherwise refuse.
    if (!force && (fc_.liveFileEntryJobs > 0 || processingVerifiedFiles_ || !pendingVerification_.empty())) return;
    if (fc_.IsStopping() || restoringMergeTree_ || IsMergeTreeEmpty()) return;
    const fcremote::FlagScope restoring(restoringMergeTree_);
    SyncFileEntryTree& merge = *mergeTree_;

    // One frame per level walked; marked: something below still waits.
    struct Frame {
        SyncFileEntry* entry;
        std::vector<SyncFileEntry*> children;
        size_t next = 0;
        // If a frame is marked, so are all frames beneath it on the stack.
        bool marked = false;
    };
    // The walk runs over a copy of the child pointers, so it doesn't depend on the live array
    // while entries are turned into stubs.
    const auto childrenOf = [](SyncFileEntry* entry) {
        std::vector<SyncFileEntry*> out;
        if (const FileEntryArray* array = entry->GetChildrenArray())
            for (auto it = array->begin(); !it.IsEnd(); ++it) out.push_back(*it);
        return out;
    };
    // A forced pass may queue 10000 entries even with the job limit already reached; from then on
    // it stops as soon as the limit is met. An unforced pass starts at 0 and so obeys the limit
    // from its first entry.
    int32_t budget = force ? fcremote::kForcedRestoreBudget : 0;
    int32_t restored = 0;
    std::vector<Frame> stack;
    stack.push_back(Frame{&merge.Root(), childrenOf(&merge.Root())});
    bool stopped = false;
    while (!stack.empty() && !stopped) {
        Frame& top = stack.back();
        if (top.next == top.children.size()) {
            SyncFileEntry* left = top.entry;
            const bool waits = top.marked;
            stack.pop_back();
            // Nothing below waits any more, so the children can go and the folder shrinks to a
            // stub. The root is emptied but stays a real entry.
            if (!waits) {
                merge.DestroyChildren(left);
                if (left != &merge.Root()) merge.ConvertToStub(left);
            }
            continue;
        }
        // Taken out, and next advanced, before any push: push_back may move the frames and leave
        // top dangling.
        SyncFileEntry* entry = top.children[top.next++];
        if (!SyncFileEntryTree::IsStub(entry)) {
            // The job gets a copy because the original is turned into a stub right after; the stub
            // holds the place in the tree for children that still wait.
            const SyncFileEntry copy(*entry);
            fc_.QueueRemoteFileEntryJob(copy, mergeSource_);
            merge.ConvertToStub(entry);
            ++restored;
            if (budget > 0) --budget;
        }
        const PathVectorT<std::string_view> path = entry->GetPathView();
        const SyncFileEntry* local = fc_.tree ? fc_.tree->FindByPath(path) : nullptr;
        // Example: "a" and "a/b" exist locally, "a/b/c" doesn't but has parked children. The
        // frames of "a/b", "a" and the root are marked and survive. A second such entry under
        // "a/b" stops at the first frame, which is already marked.
        if (local != nullptr && !SyncFileEntryTree::IsStub(local)) {
            stack.push_back(Frame{entry, childrenOf(entry)});
        } else if (entry->GetChildrenArray() != nullptr && !entry->GetChildrenArray()->IsEmpty()) {
            // Its children keep waiting, and so none of its ancestors goes.
            for (auto it = stack.rbegin(); it != stack.rend() && !it->marked; ++it) it->marked = true;
        }
        if (budget == 0 && fc_.liveFileEntryJobs >= SyncFilesController::kMaxLiveFileEntryJobs) stopped = true;
    }

    // One dispatch for the whole pass rather than one per entry.
    if (restored > 0) fc_.jobQueue.ScheduleDispatch();
    const ByteVector name = fc_.LogName();
    const int32_t remaining = static_cast<int32_t>(merge.GetEntryCount()) - 1;
    LogPrintMasked(LOG_FILES, "FC[%R]: restored %d items from merge tree, %d remaining", &name, restored, remaining);
    // The merge is over and nothing under way could still create the missing folders, so what is
    // left is dropped and the peer is told through its flag. A forced pass doesn't get here with
    // an empty list, as the drain pops its batch only afterwards.
    if (!merging_ && fc_.liveFileEntryJobs <= 0 && pendingVerification_.empty() && !IsMergeTreeEmpty()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: flushing merge tree with %d remaining files", &name,
                       static_cast<int32_t>(mergeTree_->GetEntryCount()) - 1);
        // From here on the reference merge is dangling.
        mergeTree_ = MakeMergeTree();
        if (mergeSource_) mergeSource_->mergeTreeFlushed = true;
    }
}

// The last step of a merge: once nothing is merging, queued, pending or parked, it lets go of the
// merge source. That can't happen earlier, since parked entries are queued under that peer.
void RemoteIntake::CheckFastMergeList() {
    if (merging_ || fc_.liveFileEntryJobs > 0 || !pendingVerification_.empty() || processingVerifiedFiles_ ||
        !IsMergeTreeEmpty())
        return;
    const std::shared_ptr<TransferSettings>& settings = fc_.settings;
    if (mergeSource_ && mergeSource_->fellBackToFullMerge && settings && settings->Get<int>(tsid::merge_full) == 0) {
        const ByteVector name = fc_.LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: last merge was a fallback from fast to full, need to recalc fast merge list",
                       &name);
    }
    mergeSource_.reset();
}

// A known entry is judged by its own flag and the strategy, without a look at the ignore list;
// patterns matter only for entries that aren't here yet.
bool RemoteIntake::IsRemoteEntryIgnored(const SyncFileEntry* local, const SyncFileEntry& remote) const {
    bool ignored;
    if (local != nullptr) {
        ignored = local->HasFlag(SyncFileEntry::ignored) ||
                  (fc_.strategy && fc_.strategy->IsFileIgnored(const_cast<SyncFileEntry*>(local)));
    } else {
        const PathVectorT<std::string> path = remote.GetPathVector();
        const SyncIgnoreList* ignoreList = fc_.lists.GetIgnoreList();
        if (remote.GetType() == FT_STREAM) {
            // The first stream pattern that matches decides: a negated one,
            // or none at all, leaves the stream out; any other follows the
            // ignore test of the stream's file.
            const StreamWhiteList* streamList = fc_.lists.GetStreamList();
            const bool listed = streamList && streamList->IsMatched(remote.GetName());
            // Without a stream list no stream counts as listed, so every new one is ignored. The
            // strategy isn't asked about streams.
            ignored = !listed || (ignoreList && path.Size() != 0 && ignoreList->MatchPath(path.GetParentPV()));
        } else {
            ignored = (ignoreList && ignoreList->MatchPath(path)) ||
                      (fc_.strategy && fc_.strategy->IsFileIgnored(std::string_view(remote.GetPath())));
        }
    }
    if (ignored) {
        const ByteVector name = fc_.LogName();
        const auto text = remote.GetFullPathFmt();
        LogPrintMasked(LOG_FILES, "FC[%R]: remote file %O is in ignore list, skipping it", &name, text.get());
    }
    return ignored;
}

size_t RemoteIntake::GetPendingRemoteFilesCount() const {
    // A negative counter is taken as 0, since the cast would turn -1 into a huge number. Three
    // live jobs and batches of 10 and 5 files give 18.
    size_t count = fc_.liveFileEntryJobs > 0 ? static_cast<size_t>(fc_.liveFileEntryJobs) : 0;
    for (const std::shared_ptr<VerifyFilesInfo>& batch : pendingVerification_) count += batch->files.Size();
    return count;
}

namespace fcsignatures {

const char* const kSignaturesSource = QS_ASSERT_SOURCE("fs/SyncFilesController");

// The short id the peer lines name a peer by.
unsigned ShortPeerId(const std::shared_ptr<SyncPeer>& peer) {
    return peer ? peer->GetPeerID().ShortId() : 0;
}

// The job has nothing to say about the batch: it was cancelled before it
// ran, or left no bit per entry for a failure.
bool NeedsVerification(const RemoteIntake::VerifyFilesInfo& batch) {
    // Still with the worker: queuing it again would check it twice.
    if (!batch.done) return false;
    if (!batch.checked) return true;
    // The drain indexes validBits by file, so a failed batch needs one bit per entry: 5 files with
    // no bits are checked again, 5 files with 5 bits are not. An all-valid batch needs no bits.
    return !batch.allValid && batch.validBits.size() != batch.files.Size();
}

}  // namespace fcsignatures

void RemoteIntake::QueueSignatureVerification(const std::shared_ptr<VerifyFilesInfo>& batch) {
    // Cleared so that a batch queued a second time counts as under way again, not as one whose
    // check was skipped.
    batch->done = false;
    batch->checked = false;
    std::unique_ptr<Worker::Job> job = std::make_unique<VerifyFileSignatureMessage>(fc_, batch);
    if (std::shared_ptr<WorkerPool> pool = fc_.GetCoreWorkerPool()) {
        job->SetActivity(VerifyFileSignatureMessage::kActivity, fc_.jobMonitor.lock());
        pool->QueueJob(job, SyncMessageThread::Get().GetWorkerQueueId());
        // The pool empties the pointer when it accepts the job; a job still here was refused.
        if (!job) return;
    }
    // No pool takes it (none, or stopping): the batch must not wait forever.
    job->Perform();
    batch->done = true;
    // When the drain itself called, this returns at once on processingVerifiedFiles_, and the
    // drain's loop carries on with the batch now done.
    CheckPendingVerifiedFiles();
}

// Drains finished batches from the front until one is unfinished or the job limit is reached, then
// tries to close the merge. The flag keeps nested calls, such as the one from
// QueueSignatureVerification, from starting a second drain.
void RemoteIntake::CheckPendingVerifiedFiles() {
    if (fc_.IsStopping() || processingVerifiedFiles_ || fc_.strategyChanges.GetPending() != 0) return;
    processingVerifiedFiles_ = true;
    const size_t start = pendingVerification_.size();
    bool completed = true;
    if (fc_.liveFileEntryJobs < SyncFilesController::kMaxLiveFileEntryJobs) {
        while (!pendingVerification_.empty()) {
            // Own reference: the batch is used after pop_front has dropped the list's.
            const std::shared_ptr<VerifyFilesInfo> front = pendingVerification_.front();
            if (fcsignatures::NeedsVerification(*front)) {
                const ByteVector name = fc_.LogName();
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
            // Parked entries arrived before this batch, so they get their turn first. If they use
            // up the job limit, the batch stays at the front, untouched, for the next call.
            CheckRemainingMergeFiles(true);
            if (fc_.liveFileEntryJobs >= SyncFilesController::kMaxLiveFileEntryJobs) break;
            pendingVerification_.pop_front();
            SyncFileEntry entry;
            if (front->allValid) {
                for (size_t i = 0; i < front->files.Size(); ++i) {
                    front->files.Get(i, entry);
                    fc_.QueueRemoteFileEntryJob(entry, front->peer);
                }
            } else {
                // One bad entry keeps the whole batch out; each is reported.
                for (size_t i = 0; i < front->files.Size(); ++i) {
                    // In range, because NeedsVerification has sent back any failed batch without a
                    // bit for each file.
                    if (front->validBits[i]) continue;
                    front->files.Get(i, entry);
                    fc_.listener->OnBadFileSignature(front->peer, &entry);
                }
            }
            // Tested between batches, not between entries: a batch goes in whole, so the live
            // count may pass the limit by up to that batch's size.
            if (fc_.liveFileEntryJobs >= SyncFilesController::kMaxLiveFileEntryJobs) break;
        }
    }
    const size_t now = pendingVerification_.size();
    if (now != start) {
        fc_.jobQueue.ScheduleDispatch();
        // The list shrank and has room again, so batches that OnFilesFromRemote would have turned
        // away can come in.
        if (now < SyncFilesController::kMaxPendingRemoteBatches) fc_.listener->OnExclusiveMergeResumed();
    }
    // Must be cleared before the calls below, which do nothing while it is set.
    processingVerifiedFiles_ = false;
    if (!completed) return;
    // Nothing of the drain may be left to start a pass: a merge that ended
    // while its last batch was refused still gets its parked entries back,
    // or dropped.
    CheckRemainingMergeFiles(false);
    if (fc_.liveFileEntryJobs <= 0 && pendingVerification_.empty() && IsMergeTreeEmpty())
        fc_.listener->FinishExclusiveMerge();
    if (fc_.liveFileEntryJobs < 0) ReportAssertFailure(fcsignatures::kSignaturesSource, __LINE__, kAssertCode);
    CheckFastMergeList();
}

// Works down from the harmless cases: signing off, entry unknown, signature valid after all. Only
// an entry whose signature really fails here is changed, by removal or by signing it anew.
void RemoteIntake::OnBadSignature(const std::shared_ptr<SyncPeer>& peer, const std::string& filePath) {
    const ByteVector name = fc_.LogName();
    const unsigned shortId = fcsignatures::ShortPeerId(peer);
    const ShareContext& ctx = *fc_.shareContext;
    if (ctx.signFilesMode == 0) {
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: [%04X] got bad signature for file \"%s\" - ignore, file signing is turned off", &name,
                       shortId, filePath.c_str());
        return;
    }
    SyncFileEntry* entry = filePath.empty() || !fc_.tree ? nullptr : fc_.tree->FindByPath(std::string_view(filePath));
    // The root and stubs are no entries a peer could have been sent, so they count as not found.
    if (entry == nullptr || entry == &fc_.tree->Root() || SyncFileEntryTree::IsStub(entry)) {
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
    if (fc_.strategy && fc_.strategy->GetStrategy() == 1) {
        LogPrintMasked(LOG_FILES, "FC[%R]: [%04X] got bad signature for file %O - will remove entry from files tree",
                       &name, shortId, text.get());
        fc_.RemoveEntryFromTree(entry);
        return;
    }
    LogPrintMasked(LOG_FILES,
                   "FC[%R]: [%04X] got bad signature for file %O - will fix signature and update owner time", &name,
                   shortId, text.get());
    // Raised before SignEntry, so the new signature is made from the entry with its new time; 100
    // becomes 101.
    entry->SetOwnerTimeRaw(entry->GetOwnerTime() + 1);
    entry->SetModified(true, false);
    if (ctx.folderKey && ctx.folderKey->secret && ctx.folderKey->secret->IsReadWrite()) {
        ctx.folderKey->SignEntry(*entry, ctx, true);
        // The change list runs in owner-time order, and the entry has just been given a later
        // time.
        fc_.tree->MoveToChangeListTail(entry);
    }
    fc_.SaveFiles(false, true);
}
