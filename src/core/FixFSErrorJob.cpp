/*
 * Queues further jobs only while the outstanding count is strictly below the controller's limit:
 * with 4, three outstanding permit another.
 */
#include "core/FixFSErrorJob.h"

#include "core/SyncFilesController.h"

FixFSErrorJob::FixFSErrorJob(SyncFilesController* fc, SyncFileEntry* entry) : FileEntryJob(fc, *entry, nullptr) {}

FixFSErrorJob::~FixFSErrorJob() = default;

bool FixFSErrorJob::CanQueueMore(uint64_t outstanding, SyncFilesController* fc) {
    return outstanding < fc->GetMaxRunningJobs();
}
