#pragma once
// Gives an entry stored under a conflict name its own name back on disk once
// the entry that blocked the name has gone, then records it in the tree. The
// job holds the entry's whole folder while it runs, so no sibling job races
// the rename.
//
// Threads: constructed, started (GetNextState) and completed on the core
// thread with the core lock held; Perform on the folder's disk pool, with
// the job's own copy of the entry only.

#include "core/files/folder/BaseEntryJob.h"
#include "fs/SyncFileEntry.h"

class FixConflictNameJob final : public BaseEntryJob {
public:
    FixConflictNameJob(SyncFilesController* fc, SyncFileEntry* entry);
    ~FixConflictNameJob() override;

    const char* GetName() override { return "FixConflictNameJob"; }
    FCPriority GetPriority() const override { return FCPriority::Normal; }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

    bool IsRenameDone() const { return renameDone_; }

private:
    SyncFileEntry copy_;
    bool renameDone_ = false;
};
