// The controller's hand-over of entries to the file entry job.
#include <memory>
#include <utility>

#include "core/files/jobs/FileEntryJob.h"
#include "core/files/controller/SyncFilesController.h"

namespace {
// The jobs monitor's "merging_tree" activity.
constexpr int32_t kMergingTreeActivity = 3;
}  // namespace

void SyncFilesController::QueueFileEntryJob(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    QueueDefaultJob(std::make_unique<FileEntryJob>(this, *entry, nullptr), QueueJobParams());
}

void SyncFilesController::QueueRemoteFileEntryJob(const SyncFileEntry& entry, std::shared_ptr<SyncPeer> peer) {
    auto job = std::make_unique<FileEntryJob>(this, entry, std::move(peer));
    QueueJobParams params;
    params.mode = QueueJobParams::kModeNoDispatch;
    QueueJob(kMergingTreeActivity, std::move(job), params);
}

void SyncFilesController::SetEntryFlag(SyncFileEntry* entry, uint32_t code) {
    if (entry != nullptr) ClearEntryErrorStatus(entry, static_cast<int32_t>(code));
}
