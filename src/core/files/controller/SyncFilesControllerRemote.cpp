// Remote intake: a peer's batches into verification, the merge tree of
// entries that wait for their folders, the end of a merge, and the ignore
// test of remote entries.

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/folder/FilesControllerListener.h"
#include "core/patterns/PatternList.h"
#include "core/patterns/StreamWhiteList.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/files/controller/VerifyFileSignatureMessage.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FileEntryExtra.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/net/SockAddr.h"
#include "util/print/LogPrint.h"

namespace fcremote {

const char* const kRemoteSource = QS_ASSERT_SOURCE("fs/SyncFilesController");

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
        const auto u = static_cast<unsigned char>(c);
        out += u < 0x20 || u == 0x7F ? '?' : c;
    }
    return out;
}

// Restores the flag when the pass ends, whatever the path.
struct FlagScope {
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
};

}  // namespace fcremote

bool SyncFilesController::IsSafeRemotePath(const SyncFileEntry& entry) {
    const PathVectorT<std::string_view> path = entry.GetPathView();
    if (path.Size() == 0) return false;
    const char delimiter = path.Delimiter() != 0 ? path.Delimiter() : '/';
    for (size_t i = 0; i < path.Size(); ++i)
        if (!fcremote::IsPlainName(path[i], delimiter)) return false;
    return entry.GetName() == path[path.Size() - 1];
}

bool SyncFilesController::CanAcceptRemoteBatch() const {
    return pendingVerification.size() < kMaxPendingRemoteBatches;
}

bool SyncFilesController::IsMergeTreeEmpty() const {
    if (!mergeTree) return true;
    const FileEntryArray* children = mergeTree->Root().GetChildrenArray();
    return children == nullptr || children->IsEmpty();
}

std::unique_ptr<SyncFileEntryTree> SyncFilesController::MakeMergeTree() const {
    auto made = std::make_unique<SyncFileEntryTree>(shareContext, settings, pathDelimiter);
    // Copies taken out of the tree carry this root path.
    const std::string& root = GetTreeRootPath();
    if (!root.empty()) FileEntryExtra(&made->Root()).Set(0, root.data(), root.size(), root.size() + 1);
    return made;
}

bool SyncFilesController::OnFilesFromRemote(std::vector<SyncFileEntry>&& entries, std::shared_ptr<SyncPeer> sender) {
    if (!initialized) AssertFailed(fcremote::kRemoteSource, __LINE__, kAssertCode);
    const ByteVector name = LogName();
    if (!CanAcceptRemoteBatch()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: %z files from remote wait, %z batches pending verification", &name,
                       entries.size(), pendingVerification.size());
        return false;
    }
    const SockAddr address = sender ? sender->GetEndpoint() : SockAddr();
    LogPrintMasked(LOG_FILES, "FC[%R]: got %z files from remote (%A)", &name, entries.size(), &address);
    if (tasks && tasks->checkMutex) tasks->checkMutex->GetTask()->Schedule("files from remote");
    if (entries.empty()) return true;

    auto batch = std::make_shared<VerifyFilesInfo>();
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
    mergeSource = std::move(sender);
    merging = true;
    if (batch->files.Empty()) return true;
    pendingVerification.push_back(batch);
    QueueSignatureVerification(batch);
    return true;
}

void SyncFilesController::OnMergeCompleted() {
    merging = false;
    CheckRemainingMergeFiles(false);
    CheckFastMergeList();
}

void SyncFilesController::CheckRemainingMergeFiles(bool force) {
    if (!force && (liveFileEntryJobs > 0 || processingVerifiedFiles || !pendingVerification.empty())) return;
    if (IsStopping() || restoringMergeTree || IsMergeTreeEmpty()) return;
    const fcremote::FlagScope restoring(restoringMergeTree);
    SyncFileEntryTree& merge = *mergeTree;

    // One frame per level walked; marked: something below still waits.
    struct Frame {
        SyncFileEntry* entry;
        std::vector<SyncFileEntry*> children;
        size_t next = 0;
        bool marked = false;
    };
    const auto childrenOf = [](SyncFileEntry* entry) {
        std::vector<SyncFileEntry*> out;
        if (const FileEntryArray* array = entry->GetChildrenArray())
            for (auto it = array->begin(); !it.IsEnd(); ++it) out.push_back(*it);
        return out;
    };
    int32_t budget = force ? kForcedRestoreBudget : 0;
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
            if (!waits) {
                merge.DestroyChildren(left);
                if (left != &merge.Root()) merge.ConvertToStub(left);
            }
            continue;
        }
        SyncFileEntry* entry = top.children[top.next++];
        if (!SyncFileEntryTree::IsStub(entry)) {
            const SyncFileEntry copy(*entry);
            QueueRemoteFileEntryJob(copy, mergeSource);
            merge.ConvertToStub(entry);
            ++restored;
            if (budget > 0) --budget;
        }
        const PathVectorT<std::string_view> path = entry->GetPathView();
        const SyncFileEntry* local = tree ? tree->FindByPath(path) : nullptr;
        if (local != nullptr && !SyncFileEntryTree::IsStub(local)) {
            stack.push_back(Frame{entry, childrenOf(entry)});
        } else if (entry->GetChildrenArray() != nullptr && !entry->GetChildrenArray()->IsEmpty()) {
            // Its children keep waiting, and so none of its ancestors goes.
            for (auto it = stack.rbegin(); it != stack.rend() && !it->marked; ++it) it->marked = true;
        }
        if (budget == 0 && liveFileEntryJobs >= kMaxLiveFileEntryJobs) stopped = true;
    }

    if (restored > 0) ScheduleDispatch();
    const ByteVector name = LogName();
    const int32_t remaining = static_cast<int32_t>(merge.GetEntryCount()) - 1;
    LogPrintMasked(LOG_FILES, "FC[%R]: restored %d items from merge tree, %d remaining", &name, restored, remaining);
    if (!merging && liveFileEntryJobs <= 0 && pendingVerification.empty() && !IsMergeTreeEmpty()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: flushing merge tree with %d remaining files", &name,
                       static_cast<int32_t>(mergeTree->GetEntryCount()) - 1);
        mergeTree = MakeMergeTree();
        if (mergeSource) mergeSource->mergeTreeFlushed = true;
    }
}

void SyncFilesController::CheckFastMergeList() {
    if (merging || liveFileEntryJobs > 0 || !pendingVerification.empty() || processingVerifiedFiles ||
        !IsMergeTreeEmpty())
        return;
    if (mergeSource && mergeSource->fellBackToFullMerge && settings && settings->Get<int>(tsid::merge_full) == 0) {
        const ByteVector name = LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: last merge was a fallback from fast to full, need to recalc fast merge list",
                       &name);
    }
    mergeSource.reset();
}

bool SyncFilesController::IsRemoteEntryIgnored(const SyncFileEntry* local, const SyncFileEntry& remote) const {
    bool ignored;
    if (local != nullptr) {
        ignored = local->HasFlag(SyncFileEntry::ignored) ||
                  (strategy && strategy->IsFileIgnored(const_cast<SyncFileEntry*>(local)));
    } else {
        const PathVectorT<std::string> path = remote.GetPathVector();
        const SyncIgnoreList* ignoreList = lists.GetIgnoreList();
        if (remote.GetType() == FT_STREAM) {
            // The first stream pattern that matches decides: a negated one,
            // or none at all, leaves the stream out; any other follows the
            // ignore test of the stream's file.
            const StreamWhiteList* streamList = lists.GetStreamList();
            const bool listed = streamList && streamList->IsMatched(remote.GetName());
            ignored = !listed || (ignoreList && path.Size() != 0 && ignoreList->MatchPath(path.GetParentPV()));
        } else {
            ignored = (ignoreList && ignoreList->MatchPath(path)) ||
                      (strategy && strategy->IsFileIgnored(std::string_view(remote.GetPath())));
        }
    }
    if (ignored) {
        const ByteVector name = LogName();
        const auto text = remote.GetFullPathFmt();
        LogPrintMasked(LOG_FILES, "FC[%R]: remote file %O is in ignore list, skipping it", &name, text.get());
    }
    return ignored;
}

size_t SyncFilesController::GetPendingRemoteFilesCount() const {
    size_t count = liveFileEntryJobs > 0 ? static_cast<size_t>(liveFileEntryJobs) : 0;
    for (const std::shared_ptr<VerifyFilesInfo>& batch : pendingVerification) count += batch->files.Size();
    return count;
}
