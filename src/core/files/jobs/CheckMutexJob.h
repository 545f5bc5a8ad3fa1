#pragma once
// Re-checks the folder's mutex file on the disk pool and stops or starts
// the controller by the result; one job per run of the "CheckMutex" task.
//
// Threads: built, started and completed on the core thread with the core
// lock held; Perform on the folder's disk pool. The mutex file is held
// weakly and locked only for the check; result_ is written by Perform and
// read by Complete, one step at a time.

#include <cstdint>
#include <memory>

#include "core/files/folder/BaseEntryJob.h"
#include "core/base/ScheduledJob.h"

class SyncMutexFile;

class CheckMutexJob final : public BaseEntryJob, public ScheduledJob::Worker {
public:
    CheckMutexJob(SyncFilesController* fc, const std::shared_ptr<SyncMutexFile>& mutexFile);
    ~CheckMutexJob() override;

    const char* GetName() override { return "CheckMutexJob"; }
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;
    EntryJobState GetNextState(SyncFilesController*) override { return EntryJobState::PerformDisk; }

    // 0 after a passing check.
    uint64_t GetResult() const { return result_; }

private:
    std::weak_ptr<SyncMutexFile> mutexFile_;
    uint64_t result_ = 0;
};
