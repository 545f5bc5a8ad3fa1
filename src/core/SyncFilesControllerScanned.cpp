// The controller's side of a finished folder listing: the children the
// listing did not settle.

#include "core/FSEvent.h"
#include "core/ScanContext.h"
#include "core/ScanFolderJob.h"
#include "core/SyncFilesController.h"

CoTask::LazyTask SyncFilesController::ProcessScannedEntries(const ScanContext& /*scan*/, SyncFileEntry* /*parent*/,
                                                            ScannedChildren& /*children*/, bool /*verified*/,
                                                            CoUtil::Scheduler& /*scheduler*/) {
    co_return;
}

void SyncFilesController::SetEntryFSError(SyncFileEntry* /*entry*/, int32_t /*code*/, const ErrorInfo& /*error*/) {}

void SyncFilesController::ClearEntryFSError(SyncFileEntry* /*entry*/, int32_t /*code*/) {}
