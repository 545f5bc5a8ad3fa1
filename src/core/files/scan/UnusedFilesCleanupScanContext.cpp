#include "core/files/scan/UnusedFilesCleanupScanContext.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "core/files/folder/FilesControllerListener.h"
#include "core/files/scan/ScanFolderJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/ShareContext.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint64_t kUnsetOwnerTime = ~uint64_t{0};

void LogKept(const ShareContext& ctx, const SyncFileEntry& entry, const char* fmt) {
    const ByteVector name(ctx.GetLogName());
    const auto path = entry.GetFullPathFmt();
    LogPrintMasked(LOG_FILES, fmt, &name, path.get());
}

}  // namespace

CoTask::EagerTask UnusedFilesCleanupScanContext::CollectCandidates(std::shared_ptr<SyncFilesController> controller,
                                                                   SyncFileEntry* folder,
                                                                   std::vector<ScannedItem> items,
                                                                   CoUtil::Scheduler& yield) {
    // Keeps the context alive while the scan holds this frame.
    const auto self = shared_from_this();
    if (folder != nullptr && folder->GetOwnerTime() == kUnsetOwnerTime) co_return;
    for (const ScannedItem& item : items) {
        co_await yield.Yield();
        // Looked up after the yield: the tree may have changed meanwhile.
        SyncFileEntry* entry = item.entry.Get();
        if (entry == nullptr || !IsEligible(*entry)) continue;
        if (!item.accessTime || *item.accessTime == -1) continue;

        const std::shared_ptr<const ShareContext> ctx = controller->GetShareContext();
        // Without the folder's context the owner is unknown: the file may be
        // the only copy, so it stays.
        if (ctx == nullptr) continue;
        FilesControllerListener* listener = controller->GetListener();
        const bool priorityPeers = listener != nullptr && listener->HasPriorityPeers();
        if (!priorityPeers && entry->IsOwnerKnown(*ctx)) {
            LogKept(*ctx, *entry, "FC[%R]: Will not free-up space for file %O, owned locally with no priority peers");
            continue;
        }
        if (priorityPeers && !entry->HasFlag(SyncFileEntry::hasRemoteCopy)) {
            LogKept(*ctx, *entry, "FC[%R]: Will not free-up space for file %O, not uploaded to priority peers yet");
            continue;
        }
        Select(*item.accessTime, entry);
    }
}

CoTask::EagerTask UnusedFilesCleanupScanContext::OnFolderScanned(std::shared_ptr<SyncFilesController> controller,
                                                                 const ScannedChildren& children,
                                                                 CoUtil::Scheduler& yield) {
    std::vector<const ScannedChildren::value_type*> named;
    named.reserve(children.size());
    for (const auto& child : children)
        if (child.second.entry.Get() != nullptr) named.push_back(&child);
    // The map's order changes from run to run; equal access times keep this one.
    std::sort(named.begin(), named.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::vector<ScannedItem> items;
    items.reserve(named.size());
    for (const auto* child : named) {
        std::optional<int64_t> accessTime;
        if (child->second.accessTime != -1) accessTime = child->second.accessTime;
        items.push_back(ScannedItem{child->second.entry, accessTime});
    }
    // The listed folder is every child's parent (null at the root).
    SyncFileEntry* folder = items.empty() ? nullptr : items.front().entry.Get()->GetParentFolder();
    return CollectCandidates(std::move(controller), folder, std::move(items), yield);
}

SyncFileEntry* UnusedFilesCleanupScanContext::Candidate::Resolve(const SyncFilesController& controller) const {
    SyncFileEntry* found = controller.FindEntryByPathVector(path);
    // Compared before it is read: the entry taken may have been freed.
    if (found == nullptr || !(entry == found)) return nullptr;
    return entry.Get();
}

bool UnusedFilesCleanupScanContext::IsEligible(const SyncFileEntry& entry) {
    return entry.GetOwnerTime() != kUnsetOwnerTime && entry.GetType() == FT_FILE && entry.ExistsOnDisk(false) &&
           !entry.IsAlwaysSelectedForDownload(true);
}

void UnusedFilesCleanupScanContext::Select(int64_t accessTime, SyncFileEntry* entry) {
    const uint64_t size = entry->GetSize();
    selectedBytes_ += size;
    // A multimap puts an equal time after the ones already there.
    candidates_.emplace(accessTime, Candidate{FileEntryWeakPtr(entry), size, entry->GetPathVector()});
    if (selectedBytes_ > bytesToFree_) Trim();
}

void UnusedFilesCleanupScanContext::Trim() {
    while (!candidates_.empty()) {
        // The most recently accessed; of equal times the last inserted.
        const auto last = std::prev(candidates_.end());
        const uint64_t size = last->second.size;
        if (selectedBytes_ - size < bytesToFree_) return;
        selectedBytes_ -= size;
        oldestKeptAccessTime_ = oldestKeptAccessTime_ == -1 ? last->first : std::min(oldestKeptAccessTime_, last->first);
        candidates_.erase(last);
    }
}
