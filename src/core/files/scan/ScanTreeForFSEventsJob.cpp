/*
 * Turns an entry's forceIndex mark into a queued recursive check of its path, and does nothing
 * when the entry is gone or no longer marked.
 */
#include "core/files/scan/ScanTreeForFSEventsJob.h"

#include "core/files/folder/FSEvent.h"
#include "core/files/controller/SyncFilesController.h"

ScanTreeForFSEventsJob::ScanTreeForFSEventsJob(SyncFilesController* fc, SyncFileEntry* entry)
    : BaseEntryMessage(fc, entry) {}

bool ScanTreeForFSEventsJob::CanQueueMore(uint64_t outstanding, SyncFilesController* fc) {
    // With a limit of 4, a walk that has 3 jobs outstanding may queue one more, and with 4 it has
    // to wait.
    return outstanding < fc->JobQueue().GetMaxRunningJobs();
}

void ScanTreeForFSEventsJob::Process(SyncFilesController* fc) {
    const PathVectorT<std::string>& path = GetTargetPath();
    SyncFileEntry* entry = path.IsEmpty() ? nullptr : fc->FindEntryByPathVector(path);
    if (entry == nullptr || !entry->HasFlag(SyncFileEntry::forceIndex)) return;
    const FSEvent event(entry, *fc);
    entry->SetFlag(SyncFileEntry::forceIndex, false);
    FSEventPostOptions options;
    options.check_on_worker = 1;
    options.repost_self = 1;
    options.verify_removal = 1;
    options.scan.recursive = 1;
    fc->Watch().QueueCheckFileOnFSEvent(event, options);
}
