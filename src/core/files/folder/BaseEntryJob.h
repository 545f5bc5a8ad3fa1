#pragma once
// The bases of a folder's file work: an entry job is bound to one path of the
// folder (and, where it has one, to the entry there), is queued with its
// files controller, and tells the controller where its next step runs (a
// worker, the folder's disk pool, or at once on the core thread). A message is
// a job of the highest class whose whole body runs on the core thread when
// the controller starts it.
//
// Threads: constructed, started (ResolveEntry, GetNextState), completed and
// usually destroyed on the core thread with the core lock held; Perform runs
// on one worker at a time. Whoever holds the job (queue, worker, completion
// queue) is its only owner. A job destroyed on another thread hands its
// release (path, counters) to the core thread in a posted task that holds the
// controller only weakly: the controller is never touched off the core thread.

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/files/folder/FCJobTypes.h"
#include "fs/SyncFileEntry.h"
#include "fs/Worker.h"
#include "util/path/PathVector.h"
#include "util/threads/CoTask.h"

class SyncFilesController;

class BaseEntryJob : public Worker::Job {
public:
    // The counted class of a job the controller does not count.
    static constexpr int32_t kNotCounted = 6;

    // Bound to the folder root.
    explicit BaseEntryJob(SyncFilesController* fc);
    // A path on disk, made relative to the folder; the entry there, if any.
    BaseEntryJob(SyncFilesController* fc, const std::string& diskPath);
    // The entry's path; the entry itself only while it is in the tree.
    BaseEntryJob(SyncFilesController* fc, SyncFileEntry* entry);
    // A folder-relative path and an entry reference taken by the caller;
    // fromPath when the path is the disk's spelling.
    BaseEntryJob(SyncFilesController* fc, const std::string& relativePath, const FileEntryWeakPtr& entry,
                 bool fromPath = false);
    BaseEntryJob(SyncFilesController* fc, PathVectorT<std::string> path, const FileEntryWeakPtr& entry,
                 bool fromPath);
    // Releases a started job's path and its counter with the controller.
    ~BaseEntryJob() override;

    // Worker::Job: the controller's forms below.
    bool Perform() override;
    bool Complete() override;
    const char* GetName() override;
    std::string GetActivityInfo() const override;

    // Work on a worker; true when finished.
    virtual bool Perform(SyncFilesController* fc) = 0;
    // Called instead of Perform for a cancelled queued disk job.
    virtual bool Cancel(SyncFilesController* fc);
    // On the core thread; true lets the caller delete the job.
    virtual bool Complete(SyncFilesController* fc) = 0;
    // Asked of the front job of a queue; false ends that dispatch pass.
    virtual bool CanStartNow() { return true; }
    // Marks the job registered and runs the outdated test; false (after
    // OnEntryResolved) for an outdated job.
    virtual bool ResolveEntry(const std::shared_ptr<SyncFilesController>& fc);
    // The class queue the job waits in.
    virtual FCPriority GetPriority() const { return FCPriority::Normal; }
    // Messages are not counted.
    virtual bool CountsInQueue() const { return true; }
    // Where the job runs next; core thread.
    virtual EntryJobState GetNextState(SyncFilesController* fc) = 0;
    // The job was found outdated; it may re-issue its request.
    virtual void OnEntryResolved(SyncFilesController* /*fc*/) {}
    // For classes above Low: whether the controller logs the setup line.
    virtual bool ShouldLogSetup() const { return true; }

    // The override path, else the target path, else the entry's path.
    PathVectorT<std::string> GetEffectivePath() const;
    // The path as the log lines give it.
    std::string GetPathText() const;
    const PathVectorT<std::string>& GetTargetPath() const { return targetPath_; }
    void SetTargetPath(PathVectorT<std::string>&& path) {
        overridePath_ = std::make_unique<PathVectorT<std::string>>(std::move(path));
    }
    // Null when the entry changed or went away since it was referenced.
    SyncFileEntry* GetEntry() const { return entry_.Get(); }
    const FileEntryWeakPtr& GetEntryRef() const { return entry_; }
    void SetEntry(SyncFileEntry* entry) { entry_.Reset(entry); }
    SyncFilesController* GetController() const { return fc_; }

    bool IsFromPath() const { return (flags_ & kFromPath) != 0; }
    bool IsWanted() const { return (flags_ & kWanted) != 0; }
    // A duplicate: the controller drops it instead of queueing it.
    void ClearWanted() { flags_ &= static_cast<uint8_t>(~kWanted); }
    bool IsRegistered() const { return (flags_ & kRegistered) != 0; }
    bool GetMessageFlag() const { return (flags_ & kMessageFlag) != 0; }

    // ---- What the controller's queue keeps in the job
    // Counts the job in its class (when it counts).
    void CountOnQueue();
    // Releases the path and the counter now and forgets the registration:
    // the job is about to be queued again.
    void Unregister();
    int32_t GetCountedClass() const { return countedClass_; }
    uint8_t GetLastLoggedState() const { return lastLoggedState_; }
    void SetLastLoggedState(uint8_t state) { lastLoggedState_ = state; }
    // The path the job holds in the controller's job info tree while it runs.
    void SetRunningPath(PathVectorT<std::string>&& path) {
        runningPath_ = std::make_unique<PathVectorT<std::string>>(std::move(path));
    }
    void SetUntracked(bool untracked) { untracked_ = untracked; }
    bool IsUntracked() const { return untracked_; }

protected:
    void SetMessageFlag(bool flag);
    // Runs the release on the core thread: at once when the caller holds the
    // core lock, else in a posted task that finds the controller weakly and
    // does nothing once it is gone.
    void ReleaseOnCoreThread(std::function<void(SyncFilesController&)> release);

private:
    enum Flag : uint8_t {
        kFromPath = 1,
        kWanted = 2,
        kRegistered = 4,
        kMessageFlag = 8,
    };

    void Release();

    SyncFilesController* fc_;
    std::weak_ptr<SyncFilesController> fcRef_;
    PathVectorT<std::string> targetPath_;
    // Held apart: a path vector keeps its first components inline and most
    // jobs wait in a queue without either, a scan queueing thousands of them.
    std::unique_ptr<PathVectorT<std::string>> overridePath_;
    std::unique_ptr<PathVectorT<std::string>> runningPath_;
    FileEntryWeakPtr entry_;
    uint8_t flags_ = kWanted;
    int8_t countedClass_ = kNotCounted;
    uint8_t lastLoggedState_ = 0;
    bool untracked_ = false;
};

// A job whose worker part and completion part are coroutines. A part that
// suspends sends the job back to the front of its queue; the disk part then
// resumes on the disk pool, the completion part on the core thread.
class BaseEntryCoJob : public BaseEntryJob {
public:
    // Yields after every 8192 steps.
    static constexpr uint64_t kSliceMask = 8191;

    enum CoPhase : int32_t {
        kNew = 0,
        kDiskRunning = 1,
        kWorkerDone = 2,
        kCompleting = 3,
        kDone = 4,
    };

    using BaseEntryJob::BaseEntryJob;
    ~BaseEntryCoJob() override;

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;
    EntryJobState GetNextState(SyncFilesController* fc) override;

    // Sets the target path to the entry's and references it when in the tree.
    void RetargetToEntry(SyncFileEntry* entry);
    CoPhase GetPhase() const { return phase_; }
    // Core thread: runs the step a suspended coroutine handed over with
    // HopToCoreThread (Complete does so first); false without one.
    bool RunCoreStep();

    // co_await HopToCoreThread(step) in either coroutine, or in one they
    // await: the job suspends and goes back to the core thread, whose
    // Complete runs step (core lock held, the job still holding its path)
    // before the coroutine resumes where it was; a disk part resumes on the
    // disk pool. No worker waits for the core thread. A job dropped meanwhile
    // (the controller stopping) ends without running step.
    struct CoreHop {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        void await_resume() const noexcept {}
    };
    CoreHop HopToCoreThread(std::function<void()> step) {
        coreStep_ = std::move(step);
        return {};
    }
    // co_await GiveWayUntilNotBusy() in the disk part: the job goes back to
    // the front of its queue and resumes once the folder's busy count has
    // dropped to zero (work that may last minutes, a torrent job on a
    // stalled disk, is not polled).
    std::suspend_always GiveWayUntilNotBusy() {
        untilNotBusy_ = true;
        return {};
    }

protected:
    // Core thread: the first state.
    virtual EntryJobState CoPrepare(SyncFilesController* fc) = 0;
    // The worker coroutine (PerformDisk).
    virtual CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) = 0;
    // The completion coroutine, core thread.
    virtual CoTask::EagerTask CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) = 0;

private:
    void ResetHolder();
    // Back to the front of its queue; false: the queue owns the job again.
    bool Requeue(SyncFilesController* fc, uint8_t mode);

    struct Holder {
        CoUtil::Scheduler scheduler{0, kSliceMask};
        std::optional<CoTask::EagerTask> task;
    };
    Holder holder_;
    // Set by a suspended coroutine, run and cleared by RunCoreStep.
    std::function<void()> coreStep_;
    CoPhase phase_ = kNew;
    // Set by GiveWayUntilNotBusy for the next requeue.
    bool untilNotBusy_ = false;
};

// The mark of the jobs that index the folder: counted live by the controller.
class BaseIndexingJob {
public:
    explicit BaseIndexingJob(SyncFilesController* fc);
    virtual ~BaseIndexingJob();
    BaseIndexingJob(const BaseIndexingJob&) = delete;
    BaseIndexingJob& operator=(const BaseIndexingJob&) = delete;

private:
    SyncFilesController* indexingFc_;
};

class IndexingJob : public BaseEntryJob, public BaseIndexingJob {
public:
    template <class... Args>
    explicit IndexingJob(SyncFilesController* fc, Args&&... args)
        : BaseEntryJob(fc, std::forward<Args>(args)...), BaseIndexingJob(fc) {}
    int32_t GetIOWeight() const override { return 2; }
};

class IndexingCoJob : public BaseEntryCoJob, public BaseIndexingJob {
public:
    template <class... Args>
    explicit IndexingCoJob(SyncFilesController* fc, Args&&... args)
        : BaseEntryCoJob(fc, std::forward<Args>(args)...), BaseIndexingJob(fc) {}
    int32_t GetIOWeight() const override { return 2; }
};

// A job whose body runs on the core thread when the controller starts it.
// It has a path of its own, so it runs beside any job.
class BaseEntryMessage : public BaseEntryJob {
public:
    explicit BaseEntryMessage(SyncFilesController* fc);
    BaseEntryMessage(SyncFilesController* fc, SyncFileEntry* entry);

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    virtual void Process(SyncFilesController* fc) = 0;
    FCPriority GetPriority() const override { return FCPriority::Urgent; }
    bool CountsInQueue() const override { return false; }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* /*fc*/) override { return true; }
    bool Complete(SyncFilesController* /*fc*/) override { return true; }

protected:
    // The first component of every message's own path.
    static constexpr const char* kMessagePathPrefix = "messages_BFS@x!&js@J";
    void SetOwnPath();
};

// A message bound to the folder root: it waits for every running job and
// runs alone.
class UniqueBaseEntryMessage : public BaseEntryMessage {
public:
    explicit UniqueBaseEntryMessage(SyncFilesController* fc);
};
