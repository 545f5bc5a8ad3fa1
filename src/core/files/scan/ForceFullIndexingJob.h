#pragma once
// The unit of the forced full-indexing walk: for one entry marked for a
// forced update it asks the controller to queue the full-indexing check and
// ends; it never reaches a worker.
//
// Threads: created, started and destroyed on the core thread with the core
// lock held.

#include <cstdint>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/scan/ScheduledTreeScanJob.h"

class ForceFullIndexingJob : public BaseEntryJob, public ScheduledTreeScanJobRefCnt {
public:
    ForceFullIndexingJob(SyncFilesController* fc, SyncFileEntry* entry);

    static bool ShouldScan(SyncFileEntry* entry) { return entry->HasFlag(SyncFileEntry::forceUpdate); }
    // Room in the idle class queue; the walk's own count is not consulted.
    static bool CanQueueMore(uint64_t outstanding, SyncFilesController* fc);
    static QueueJobParams GetQueueParams(SyncFilesController*) { return QueueJobParams(); }

    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController*) override { return true; }
    bool Complete(SyncFilesController*) override { return true; }
    FCPriority GetPriority() const override { return FCPriority::Idle; }
    const char* GetName() override { return "ForceFullIndexingJob"; }
};
