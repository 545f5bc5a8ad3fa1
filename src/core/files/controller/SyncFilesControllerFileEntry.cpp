// The controller's hand-over of entries to the file entry job.
#include <memory>
#include <utility>

#include "core/files/controller/SyncFilesController.h"

void SyncFilesController::QueueFileEntryJob(SyncFileEntry* entry) { jobQueue.QueueFileEntryJob(entry); }

void SyncFilesController::QueueRemoteFileEntryJob(const SyncFileEntry& entry, std::shared_ptr<SyncPeer> peer) {
    jobQueue.QueueRemoteFileEntryJob(entry, std::move(peer));
}

void SyncFilesController::SetEntryFlag(SyncFileEntry* entry, uint32_t code) {
    if (entry != nullptr) errors.Clear(entry, static_cast<int32_t>(code));
}
