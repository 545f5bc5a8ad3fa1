/*
 * Turns one entry into a queued full-indexing check when the job starts.
 */
#include "core/files/scan/ForceFullIndexingJob.h"

#include "core/files/controller/SyncFilesController.h"

ForceFullIndexingJob::ForceFullIndexingJob(SyncFilesController* fc, SyncFileEntry* entry) : BaseEntryJob(fc, entry) {}

bool ForceFullIndexingJob::CanQueueMore(uint64_t, SyncFilesController* fc) {
    // With a limit of 4, three queued idle jobs leave room and four do not.
    return fc->GetQueueCounter(static_cast<int32_t>(FCPriority::Idle)) < fc->JobQueue().GetMaxRunningJobs();
}

EntryJobState ForceFullIndexingJob::GetNextState(SyncFilesController* fc) {
    if (SyncFileEntry* entry = GetEntry()) fc->QueueCheckForFullIndexing(entry);
    return EntryJobState::Skip;
}
