#pragma once
// Starts a folder's files controller: gives it a fresh tree, waits for an
// older controller of the same preferences folder to go away, makes the
// root and preferences folders, and hands the loaded tree to the controller.
//
// Threads: Prepare and Finish run on the core thread; PerformDisk runs on
// the folder's disk pool and takes the core lock for the duplicate check
// and the error report. The loaded tree belongs to the job until Finish.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/BaseEntryJob.h"
#include "util/bencode/bencoding.h"

class SyncFileEntryTree;

class InitFilesControllerJob final : public BaseEntryJob {
public:
    InitFilesControllerJob(std::shared_ptr<SyncFilesController> controller, const BencEntity& stored,
                           uint8_t firstRun);
    ~InitFilesControllerJob() override;

    // Core thread: the controller's tree moves into the job, the controller
    // gets an empty one.
    void Prepare();
    // Disk pool: false while an older controller of the folder is alive and
    // this one is not stopping (run again); true when done.
    bool PerformDisk();
    // Core thread: hands the tree over (CompleteInit).
    void Finish();
    // While quiet retries remain, a run again wakes the disk worker.
    bool WakesDiskWorker() const { return duplicateRetries_ > 0; }

    int StepState() override;
    // A run again goes back to the disk pool by itself.
    bool Perform() override;
    bool Complete() override;
    const char* GetName() override { return "InitFilesControllerJob"; }

private:
    BencEntity stored_;
    std::unique_ptr<SyncFileEntryTree> loadedTree_;
    uint8_t firstRun_ = 0;
    int32_t duplicateRetries_;
    bool prepared_ = false;
    bool loaded_ = false;
};
