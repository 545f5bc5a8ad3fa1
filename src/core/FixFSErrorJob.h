#pragma once
// The file entry job the folder's "FixFSErrors" walk queues for an entry
// whose disk operation failed: the entry's own state applied again, the walk
// told when the job is gone.
//
// Threads: as FileEntryJob; the callback runs where the job is destroyed
// (the core thread, or a worker for a job dropped there).

#include <functional>

#include "core/FileEntryJob.h"

class FixFSErrorJob final : public FileEntryJob {
public:
    FixFSErrorJob(SyncFilesController* fc, SyncFileEntry* entry, std::function<void()> onFinished);
    // Tells the walk before the entry job goes.
    ~FixFSErrorJob() override;

    const char* GetName() override { return "FixFSErrorJob"; }

private:
    std::function<void()> onFinished_;
};
