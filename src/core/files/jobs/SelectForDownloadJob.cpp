#include "core/files/jobs/SelectForDownloadJob.h"

#include <cstdint>
#include <string>

#include "core/files/controller/SyncFilesController.h"
#include "fs/SyncFileEntryIterators.h"
#include "util/print/LogPrint.h"

namespace select_for_download {

constexpr const char* kSelectSource = QS_ASSERT_SOURCE("fs/jobs/SelectForDownloadJob");
constexpr int kLineNotSelective = 20;
constexpr int kLineNoController = 113;
constexpr uint32_t kAssertCode = 0;
const int32_t kDehydratePostponed = static_cast<int32_t>(0x80000001u);

ByteVector FolderId(const SyncFilesController* fc) { return fc != nullptr ? fc->LogName() : ByteVector(); }

void MarkAlwaysSelected(SyncFileEntry* entry) {
    entry->SetAlwaysSelectedForDownload(true);
    entry->RemoveErrorStatusCode(kDehydratePostponed);
}

// The walk stands on entry across a pause: true when the tree still holds
// this very entry at its path.
bool StillAt(SyncFilesController* fc, const SyncFileEntry* entry, const PathVectorT<std::string>& path) {
    return fc->FindEntryByPathVector(path) == entry;
}

}  // namespace select_for_download

SelectForDownloadJob::SelectForDownloadJob(SyncFilesController* fc, SyncFileEntry* entry, bool alwaysSelected,
                                           const char* name)
    : BaseEntryCoJob(fc, entry),
      selected_(entry),
      selectedPath_(entry != nullptr ? entry->GetPathVector() : PathVectorT<std::string>()),
      name_(name),
      alwaysSelected_(alwaysSelected) {
    const std::deque<SyncFileEntry*> parents = GetUnitializedParents(fc, entry);
    if (fc == nullptr || !fc->IsSelectiveSync())
        AssertFailed(select_for_download::kSelectSource, select_for_download::kLineNotSelective,
                     select_for_download::kAssertCode);
    if (entry == nullptr) return;
    const ByteVector id = select_for_download::FolderId(fc);
    const auto text = entry->GetFullPathFmt();
    if (parents.size() <= 1) {
        LogPrintMasked(LOG_FILES, "SelectForDownloadJob[%R]: %O will be selected for download, asfd=%d", &id,
                       text.get(), alwaysSelected ? 1 : 0);
        return;
    }
    // The job's path covers the whole chain for the controller's exclusion.
    RetargetToEntry(parents.back());
    const auto top = parents.back()->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "SelectForDownloadJob[%R]: %O will be selected for download, asfd=%d, starts from %O",
                   &id, text.get(), alwaysSelected ? 1 : 0, top.get());
}

std::deque<SyncFileEntry*> SelectForDownloadJob::GetUnitializedParents(SyncFilesController* /*fc*/,
                                                                      SyncFileEntry* entry) {
    std::deque<SyncFileEntry*> out;
    if (entry == nullptr) return out;
    out.push_back(entry);
    if (!entry->IsInTree()) return out;
    for (SyncFileEntry* up = entry->GetParent(); up != nullptr && up->GetParent() != nullptr; up = up->GetParent()) {
        if (up->IsSelected() && !up->HasFlag(SyncFileEntry::pendingDiskOperation)) break;
        out.push_back(up);
        if (!up->IsInTree()) break;
    }
    return out;
}

void SelectForDownloadJob::SelectWithFolders(SyncFilesController* fc, SyncFileEntry* entry) {
    const std::deque<SyncFileEntry*> parents = GetUnitializedParents(fc, entry);
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
        fc->SetEntryState(*it, 1);
        fc->QueueFileEntryJob(*it);
    }
}

const char* SelectForDownloadJob::GetName() { return name_ != nullptr ? name_ : "SelectForDownloadJob"; }

SyncFileEntry* SelectForDownloadJob::ResolveSelected(SyncFilesController* fc) const {
    if (fc == nullptr || selectedPath_.IsEmpty()) return nullptr;
    // Looked up first, so a removed entry is never read through the reference.
    SyncFileEntry* at = fc->FindEntryByPathVector(selectedPath_);
    if (at == nullptr || !(selected_ == at)) return nullptr;
    return selected_.Get();
}

EntryJobState SelectForDownloadJob::CoPrepare(SyncFilesController* fc) {
    SyncFileEntry* entry = ResolveSelected(fc);
    if (entry == nullptr) {
        const ByteVector id = select_for_download::FolderId(fc);
        const std::string path = selectedPath_.GetPath();
        LogPrintMasked(LOG_FILES, "SelectForDownloadJob[%R]: \"%s\" is gone, nothing to select", &id, path.c_str());
        return EntryJobState::Skip;
    }
    // The tree may have changed while the job waited.
    SelectWithFolders(fc, entry);
    if (alwaysSelected_) select_for_download::MarkAlwaysSelected(entry);
    return EntryJobState::Complete;
}

CoTask::EagerTask SelectForDownloadJob::CoPerform(SyncFilesController* fc, CoUtil::Scheduler& /*scheduler*/) {
    if (fc == nullptr)
        ReportAssertFailure(select_for_download::kSelectSource, select_for_download::kLineNoController,
                            select_for_download::kAssertCode);
    co_return;
}

CoTask::EagerTask SelectForDownloadJob::CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) {
    SyncFileEntry* entry = ResolveSelected(fc);
    if (entry == nullptr) co_return;
    bool changed = false;
    SyncFileEntry::d_iterator it(entry);
    ++it;
    for (; it != SyncFileEntry::d_end(); ++it) {
        SyncFileEntry* e = *it;
        if (e->IsCreated(false) && !e->HasFlag(SyncFileEntry::ignored)) {
            if (alwaysSelected_) select_for_download::MarkAlwaysSelected(e);
            if (!e->IsSelected()) {
                fc->SetEntryState(e, 1);
                e->SetPendingDiskOperation(true);
                changed = true;
            }
        }
        CoUtil::Scheduler::YieldAwaiter yield = scheduler.Yield();
        if (!yield.ready) {
            const PathVectorT<std::string> place = e->GetPathVector();
            co_await yield;
            // A subtree that changed under the pause is not walked further.
            if (ResolveSelected(fc) != entry || !select_for_download::StillAt(fc, e, place)) break;
        }
    }
    if (changed) fc->ScheduleFixFSErrors("SelectForDownloadJob", true);
    fc->SaveFilesNow();
}
