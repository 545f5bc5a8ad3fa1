#pragma once
// A folder's job queue: six class queues, the intake for jobs queued from
// other threads, the paths of running jobs (the job info tree) and the
// counters of live jobs and of work outside the queue. One job starts per
// dispatch step.
//
// It calls back into its controller for the folder's state (stopping, log
// name, settings, pools, database turns) and queues through the
// controller's virtual QueueJob, so a controller kind sees every job.
//
// Threads: core thread with the core lock held, except where noted. The
// intake is guarded by its own mutex; the counters are atomic and may move
// on any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/FCJobTypes.h"
#include "core/files/folder/JobInfoTree.h"
#include "util/path/PathVector.h"

class BaseEntryJob;
class BaseEntryMessage;
class FileEntryWeakPtr;
class SyncFileEntry;
class SyncFilesController;
class SyncPeer;

class FolderJobQueue {
public:
    static constexpr int32_t kQueueClasses = 6;

    explicit FolderJobQueue(SyncFilesController& fc);
    ~FolderJobQueue();
    FolderJobQueue(const FolderJobQueue&) = delete;
    FolderJobQueue& operator=(const FolderJobQueue&) = delete;

    // Takes the job (null: one dispatch step only); a refused or dropped job
    // is deleted. Without the core lock, deferred, or nested too deep, the
    // job goes through the intake.
    void Queue(int32_t activity, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params);
    // These queue through the controller's QueueJob with the default activity.
    void QueueDefault(std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params);
    void QueueFunctions(std::function<void()> perform, std::function<void()> complete, FCPriority priority,
                        const QueueJobParams& params, const char* name);
    void QueueMessage(std::function<void()> fn, FCPriority priority, bool flag);
    void QueueEntryMessage(std::unique_ptr<BaseEntryMessage> message, const QueueJobParams& params);
    // The file-entry job of a local entry, and of a peer's entry (activity
    // "merging_tree", no dispatch step).
    void QueueFileEntryJob(SyncFileEntry* entry);
    void QueueRemoteFileEntryJob(const SyncFileEntry& entry, std::shared_ptr<SyncPeer> peer);
    // Any thread: into the intake, drained by a task on the core message thread.
    void QueueMt(std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params);
    // Core thread: the intake's jobs into their queues.
    void DrainIntake();
    // One dispatch step through the intake, unless one is posted.
    void ScheduleDispatch();

    // A started job ended.
    void OnJobFinished(const void* job, bool untracked, const PathVectorT<std::string>* runningPath);
    void OnIdleWorkPossible();
    // Drops the queued jobs; keepMarked keeps messages queued with their flag.
    void DropQueued(bool keepMarked);
    // Drops the jobs of queue c that drop says so of; they are deleted once
    // the queue is consistent again, as their destructors report here.
    void DropQueuedIf(int32_t queueClass, const std::function<bool(BaseEntryJob&)>& drop);

    // The jobs waiting for the busy count to drop are queued now (a scan
    // aborted ends at its next start, not once the folder's work is done).
    void QueueWaitingNotBusy();

    // Every queued job, highest class first and in queue order within one.
    void ForEachQueued(const std::function<void(const BaseEntryJob&)>& visit) const;

    size_t GetQueueCounter(int32_t queueIndex) const;
    bool HasMorePressingWork(int32_t queueClass) const;
    // disk_worker_pool_size x 10.
    size_t GetMaxRunningJobs() const;
    // No job runs or waits: queues, intake, counters, clean-ups, external work.
    bool IsIdle() const;
    // The job counts and the queue sizes, for the log.
    std::string GetCountsText() const;

    // Any thread.
    void CountQueuedJob(int32_t queueClass);
    void UncountQueuedJob(int32_t queueClass);
    void BeginExternalWork();
    void EndExternalWork();
    int32_t GetBusyCount() const { return busyJobs.load(std::memory_order_relaxed); }
    int32_t GetLiveJobCount(int32_t queueClass) const { return liveJobCounters[queueClass].load(); }
    void OnIndexingJobCreated();
    void OnIndexingJobDestroyed();
    int32_t GetLiveIndexingJobs() const { return liveIndexingJobs.load(std::memory_order_relaxed); }
    bool HasIndexingStarted() const { return indexingStarted; }
    void OnTorrentJobCreated();
    void OnTorrentJobDestroyed();
    int32_t GetPendingTorrentJobs() const { return pendingTorrentJobs.load(std::memory_order_relaxed); }
    // A distributing run's clean-up state alive: the controller is not idle
    // meanwhile.
    void OnCleanupStarted() { runningCleanups.fetch_add(1, std::memory_order_relaxed); }
    void OnCleanupEnded() { runningCleanups.fetch_sub(1, std::memory_order_relaxed); }

    // The job's entry changed, went away or appeared since it was queued.
    bool IsJobEntryOutdated(const FileEntryWeakPtr& entryRef, const PathVectorT<std::string>& path,
                            bool fromPath) const;
    JobInfoTree& InfoTree() { return jobInfoTree; }
    const JobInfoTree& InfoTree() const { return jobInfoTree; }

private:
    struct QueuedEntryJob {
        std::unique_ptr<BaseEntryJob> job;
        int32_t activity;
        QueueJobParams params;
    };
    void DispatchStep();
    // The busy count dropped to zero: the jobs waiting for it are queued by
    // the intake's next drain. Any thread.
    void WakeNotBusy();
    // Posts the intake's drain to the core thread.
    void PostDrain();
    void SetUpJob(int32_t activity, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params);
    void ReleaseJobPath(const void* job, bool untracked, const PathVectorT<std::string>* runningPath);
    bool HasLoadedTorrents() const;
    std::string FormatJobsCount() const;
    // The sizes of the queues, highest class first, written into the
    // caller's buffer: a job's setup line prints them for every job.
    static constexpr size_t kQueueSizesChars = kQueueClasses * 21 + 4;
    const char* FormatQueueSizes(char (&out)[kQueueSizesChars]) const;

    SyncFilesController& fc_;
    JobInfoTree jobInfoTree;
    std::deque<QueuedEntryJob> jobQueues[kQueueClasses];
    std::set<const BaseEntryJob*> untrackedJobs;
    std::atomic<int32_t> queueNesting{0};
    // Guards the two intake vectors and the drain-posted flag only.
    mutable std::mutex intakeMutex;
    std::vector<std::pair<std::unique_ptr<BaseEntryJob>, QueueJobParams>> intakePending;
    std::vector<std::pair<std::unique_ptr<BaseEntryJob>, QueueJobParams>> intakeDraining;
    bool intakeDrainPosted = false;
    // Jobs queued with untilNotBusy while the folder was busy, taken by a
    // drain that finds the busy count zero.
    std::vector<QueuedEntryJob> waitingNotBusy;
    std::atomic<int32_t> liveJobCounters[kQueueClasses] = {};
    std::atomic<int32_t> externalWork{0};
    std::atomic<int32_t> runningCleanups{0};
    std::atomic<int32_t> busyJobs{0};
    std::atomic<int32_t> liveIndexingJobs{0};
    std::atomic<int32_t> pendingTorrentJobs{0};
    bool indexingStarted = false;
};
