#include "core/files/jobs/FixFSErrorJob.h"

#include "core/files/controller/SyncFilesController.h"

// A removal whose end went unrecorded (the agent was killed) is applied
// again; what the user made at the path since is not taken with it.
FixFSErrorJob::FixFSErrorJob(SyncFilesController* fc, SyncFileEntry* entry) : FileEntryJob(fc, *entry, nullptr) {}

FixFSErrorJob::~FixFSErrorJob() = default;

bool FixFSErrorJob::CanQueueMore(uint64_t outstanding, SyncFilesController* fc) {
    return outstanding < fc->JobQueue().GetMaxRunningJobs();
}
