// stand-in until the file entry job exists: a peer's entry is not applied.
#include "core/SyncFilesController.h"

void SyncFilesController::QueueRemoteFileEntryJob(const SyncFileEntry& /*entry*/, std::shared_ptr<SyncPeer> /*peer*/) {}
