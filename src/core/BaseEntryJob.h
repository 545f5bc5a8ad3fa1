#pragma once
// Jobs of a folder's files controller: bound to an entry, to a path or to
// the folder root. The controller runs a job's state step on the core thread
// when the job's turn comes; the step says whether the job's work runs on a
// worker before it completes or goes straight to its completion.
// BaseEntryCoJob runs its completion as a coroutine in slices, queued again
// through the controller after each suspension.
//
// Threads: constructed, stepped and completed on the core thread; Perform
// runs on a worker. The entry is held weakly and revalidated on use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fs/SyncFileEntry.h"
#include "fs/Worker.h"
#include "util/path/PathVector.h"
#include "util/threads/CoTask.h"

class SyncFilesController;

class BaseEntryJob : public Worker::Job {
public:
    // What the state step answers.
    enum StepState : int {
        // Perform on a worker, then complete.
        kPerformOnWorker = 3,
        // Nothing to do on a worker: complete at once.
        kCompleteNow = 4,
    };

    BaseEntryJob(std::shared_ptr<SyncFilesController> controller, SyncFileEntry* entry);
    BaseEntryJob(std::shared_ptr<SyncFilesController> controller, PathVectorT<std::string> path);
    // Bound to the folder root.
    explicit BaseEntryJob(std::shared_ptr<SyncFilesController> controller);
    // Unregisters the job from its controller.
    ~BaseEntryJob() override;

    void SetTargetPath(PathVectorT<std::string> path) { path_ = std::move(path); }
    const PathVectorT<std::string>& GetTargetPath() const { return path_; }
    // Null when the entry changed or went away since the job was made.
    SyncFileEntry* GetEntry() const { return entry_.Get(); }
    bool IsForRoot() const { return forRoot_; }
    const std::shared_ptr<SyncFilesController>& GetController() const { return controller_; }

    virtual int StepState() { return kPerformOnWorker; }

private:
    std::shared_ptr<SyncFilesController> controller_;
    FileEntryWeakPtr entry_;
    PathVectorT<std::string> path_;
    bool forRoot_ = false;
};

class BaseEntryCoJob : public BaseEntryJob {
public:
    // Yields after every 8192 steps of the completion.
    static constexpr uint64_t kSliceMask = 8191;

    BaseEntryCoJob(std::shared_ptr<SyncFilesController> controller, SyncFileEntry* entry);
    ~BaseEntryCoJob() override;

    int StepState() override { return kCompleteNow; }
    bool Perform() override { return true; }
    // Starts or resumes the completion; while it is suspended the job goes
    // back to its controller (false: no longer owned by the caller).
    bool Complete() override;

protected:
    virtual CoTask::EagerTask CoComplete(CoUtil::Scheduler& scheduler) = 0;

private:
    std::optional<CoTask::EagerTask> run_;
    CoUtil::Scheduler scheduler_{0, kSliceMask};
};
