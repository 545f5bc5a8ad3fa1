#pragma once
// An entry job that moves in steps between the core thread, the core's
// worker pool and the folder's disk pool: each step answers where the next
// one runs. A step may also keep the job to itself (it is then owned by
// whoever it handed itself to) and later go on with Continue.
//
// Threads: Prepare on the core thread; PerformDisk on a disk thread,
// PerformWorker on a pool worker, one at a time. Continue on whichever thread
// the kept job was handed to, even while the step that kept it still runs:
// the job then goes on only once that step has returned, so nobody completes
// or deletes it under the worker. The pools are held weakly: a job whose pool
// went away (shutdown) finishes as aborted.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/files/folder/BaseEntryJob.h"

class DiskIO;
class WorkerPool;

class TridentJob : public BaseEntryJob {
public:
    // The step that keeps the job: nothing is queued.
    static constexpr int32_t kKeep = 5;

    // The pools a trident job moves between.
    struct ExecutionContext {
        std::weak_ptr<DiskIO> diskIO;
        std::weak_ptr<WorkerPool> workerPool;
    };

    explicit TridentJob(SyncFilesController* fc);
    TridentJob(SyncFilesController* fc, SyncFileEntry* entry);
    TridentJob(SyncFilesController* fc, const std::string& relativePath, const FileEntryWeakPtr& entry,
               bool fromPath = false);
    ~TridentJob() override;

    using BaseEntryJob::Cancel;
    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    void SetCompletionQueue(int32_t id) override;
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Cancel(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* /*fc*/) override { return true; }

    // Goes on with the given step after a kKeep.
    void Continue(int32_t state);
    bool IsAborted() const { return aborted_; }
    int32_t GetStep() const { return step_; }

protected:
    // Core thread: the first step.
    virtual int32_t Prepare(SyncFilesController* fc) = 0;
    virtual int32_t PerformDisk(SyncFilesController* fc) = 0;
    virtual int32_t OnCancel(SyncFilesController* /*fc*/) { return static_cast<int32_t>(EntryJobState::Skip); }
    virtual int32_t PerformWorker(SyncFilesController* fc) = 0;
    virtual bool WakesDiskWorker() const = 0;
    // Default: the folder's drive.
    virtual int64_t GetDriveId(SyncFilesController* fc) const;

private:
    // What Perform answers: true when the worker hands the job to its
    // completion queue.
    bool Route(int32_t state, bool fromWorker);
    [[noreturn]] static void Fail(int line);

    // No step runs on a worker.
    static constexpr int32_t kNoStep = -1;
    // A step runs and nobody has continued the job yet.
    static constexpr int32_t kStepRunning = -2;

    int32_t step_ = static_cast<int32_t>(EntryJobState::Skip);
    // kNoStep, kStepRunning, or the state a Continue left while the step ran.
    std::atomic<int32_t> handoff_{kNoStep};
    std::shared_ptr<ExecutionContext> context_;
    bool aborted_ = false;
    int32_t firstCompletionQueue_ = -1;
};
