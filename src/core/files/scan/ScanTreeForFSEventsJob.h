#pragma once
// The unit of the walk that re-checks entries whose live events were dropped
// by the overflow rule: for one entry marked with forceIndex it clears the
// mark and asks the controller for a check of its path, which no overflow
// drops.
//
// Threads: created, started and destroyed on the core thread with the core
// lock held.

#include <cstdint>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/scan/ScheduledTreeScanJob.h"

class ScanTreeForFSEventsJob : public BaseEntryMessage, public ScheduledTreeScanJobRefCnt {
public:
    ScanTreeForFSEventsJob(SyncFilesController* fc, SyncFileEntry* entry);

    static bool ShouldScan(SyncFileEntry* entry) { return entry->HasFlag(SyncFileEntry::forceIndex); }
    static bool CanQueueMore(uint64_t outstanding, SyncFilesController* fc);
    static QueueJobParams GetQueueParams(SyncFilesController*) { return QueueJobParams(); }

    const char* GetName() override { return "ScanTreeForFSEventsJob"; }
    FCPriority GetPriority() const override { return FCPriority::Low; }
    // Finds the entry again by its path: one that changed since the walk
    // still gets its check.
    void Process(SyncFilesController* fc) override;
    void OnEntryResolved(SyncFilesController* fc) override { Process(fc); }
};
