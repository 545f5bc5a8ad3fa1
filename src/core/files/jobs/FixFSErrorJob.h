#pragma once
// The file entry job the folder's "FixFSErrorsScanTask" walk queues for an
// entry whose disk operation failed: the entry's own state applied again,
// the walk told when the job is gone.
//
// Threads: as FileEntryJob; the walk is told where the job is destroyed
// (the core thread, or a worker for a job dropped there).

#include <cstdint>

#include "core/files/folder/FCJobTypes.h"
#include "core/files/jobs/FileEntryJob.h"
#include "core/files/scan/ScheduledTreeScanJob.h"

// The walk is told (second base, destroyed first) before the entry job goes.
class FixFSErrorJob final : public FileEntryJob, public ScheduledTreeScanJobRefCnt {
public:
    FixFSErrorJob(SyncFilesController* fc, SyncFileEntry* entry);
    ~FixFSErrorJob() override;

    // Entries still waiting for their disk operation.
    static bool ShouldScan(SyncFileEntry* entry) { return entry->HasFlag(SyncFileEntry::pendingDiskOperation); }
    static bool CanQueueMore(uint64_t outstanding, SyncFilesController* fc);
    static QueueJobParams GetQueueParams(SyncFilesController*) { return QueueJobParams(); }

    const char* GetName() override { return "FixFSErrorJob"; }
};
