#pragma once
// Starts a folder's files controller: gives it a fresh tree, waits for an
// older controller of the same preferences folder to go away, makes the
// root and preferences folders, restores or creates the mutex file, records
// the root's identity and hands the loaded tree to the controller.
//
// Threads: Prepare and Finish run on the core thread; PerformDisk runs on
// the folder's disk pool and takes the core lock for the duplicate check,
// the error report and every change of the controller's members. The loaded
// tree belongs to the job until Finish. An InitRetryTimer belongs to its
// controller and is used on the core thread with the core lock held.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/base/CoTask.h"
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
    // While quiet retries remain, a run again wakes the disk worker at once;
    // after that the job waits a second between runs.
    bool WakesDiskWorker() const { return duplicateRetries_ > 0; }
    // The recorded root's file id differs from the one on disk and the
    // mutex file reports a state.
    bool IsRootReplaced() const { return rootReplaced_; }

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    EntryJobState GetNextState(SyncFilesController* fc) override;
    // A run again goes back to the disk pool by itself.
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;
    const char* GetName() override { return "InitFilesControllerJob"; }

private:
    // Steps of the disk run after the duplicate check.
    void CreateFolders();
    // The folder's file-system probes, loaded first when nobody has.
    void TakeProbes();
    void RestoreOrCreateState();
    void RecordRootIdentity();

    BencEntity stored_;
    std::unique_ptr<SyncFileEntryTree> loadedTree_;
    uint8_t firstRun_ = 0;
    int32_t duplicateRetries_;
    // Entries the database load puts aside for the controller.
    std::vector<SyncFileEntry*> setAside_;
    bool prepared_ = false;
    bool restored_ = false;
    bool readFailed_ = false;
    bool loaded_ = false;
    bool rootReplaced_ = false;
};

// Keeps an init job that waits for an older controller of its folder and
// hands it back to the controller one core second later.
class InitRetryTimer final : public BaseTask {
public:
    explicit InitRetryTimer(SyncFilesController* fc) : fc_(fc) {}

    void Park(std::unique_ptr<InitFilesControllerJob> job, int64_t now) {
        job_ = std::move(job);
        due_ = now + 1;
    }
    bool HasJob() const { return job_ != nullptr; }
    std::unique_ptr<InitFilesControllerJob> Take() { return std::move(job_); }

    void SecondsTick() override;
    void InvokeImmediately() override {}

private:
    SyncFilesController* fc_;
    std::unique_ptr<InitFilesControllerJob> job_;
    int64_t due_ = 0;
};
