// A folder's job queue: six class queues, the intake for work from other
// threads, one job started per dispatch step.
#include "core/files/controller/FolderJobQueue.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/db/FolderDatabase.h"
#include "core/files/folder/BaseEntryJob.h"
#include "core/files/jobs/FileEntryJob.h"
#include "core/files/scan/AfterFolderDiskStep.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/SyncFileEntry.h"
#include "fs/WorkerPool.h"
#include "torrent/CoreTorrentRegistry.h"
#include "util/memory/ByteVector.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "util/print/LogPrint.h"

namespace {

// Takes one folder's entry jobs from acceptance to release. Queue sends work that arrives without
// the core lock, or too deeply nested, to an intake drained on the message thread, and puts the
// rest into priority queues. DispatchStep starts at most one job and marks its path as running;
// SetUpJob then sends it to a pool or completes it on the spot. OnJobFinished frees the path and
// schedules another step, which keeps the chain going. The queues and the running paths need the
// core lock, the intake and the jobs parked until the folder is not busy need intakeMutex, and the
// counters are atomic.
constexpr const char* kJobQueueSource = QS_ASSERT_SOURCE("fs/SyncFilesController");
constexpr int kLineJobQueueNoCoreLock = 1924;
constexpr int kLineJobQueueBadState = 1990;
// Active QueueJob calls from which normal jobs wait for the intake.
constexpr int32_t kMaxNesting = 10;
constexpr int32_t kDefaultActivity = 15;
constexpr int32_t kRunningJobsPerDiskWorker = 10;
// The jobs monitor's "merging_tree" activity.
constexpr int32_t kMergingTreeActivity = 3;

void RequireJobQueueCoreLock() {
    if (!CoreLock::IsHeldByCurrentThread()) AssertFailed(kJobQueueSource, kLineJobQueueNoCoreLock, kAssertCode);
}

// The verbose switch of job logging: the detail bit beside the files bit.
bool VerboseJobLogging() {
    return IsLogMaskEnabled(LOG_FILES | LOG_DETAIL);
}

// Two functions bound to the folder root: the first on the disk pool, the
// second on the core thread afterwards.
class FolderAnonJob final : public BaseEntryJob {
public:
    FolderAnonJob(SyncFilesController* fc, std::function<void()> perform, std::function<void()> complete,
                  FCPriority priority, const char* name)
        : BaseEntryJob(fc), perform_(std::move(perform)), complete_(std::move(complete)), priority_(priority),
          name_(name) {}

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    const char* GetName() override { return name_ != nullptr ? name_ : "AnonJob"; }
    FCPriority GetPriority() const override { return priority_; }
    EntryJobState GetNextState(SyncFilesController* /*fc*/) override { return EntryJobState::PerformDisk; }
    // An empty perform function raises bad_function_call here.
    bool Perform(SyncFilesController* /*fc*/) override {
        perform_();
        return true;
    }
    bool Complete(SyncFilesController* /*fc*/) override {
        if (complete_) complete_();
        return true;
    }

private:
    std::function<void()> perform_;
    std::function<void()> complete_;
    FCPriority priority_;
    // Only the pointer is kept, so the text must outlive the job; a string literal does.
    const char* name_;
};

class FolderAnonMessage final : public BaseEntryMessage {
public:
    FolderAnonMessage(SyncFilesController* fc, std::function<void()> fn, FCPriority priority, bool flag)
        : BaseEntryMessage(fc), fn_(std::move(fn)), priority_(priority) {
        // DropQueued looks at this flag to decide which queued jobs survive when it is told to
        // keep marked ones.
        SetMessageFlag(flag);
    }
    const char* GetName() override { return "AnonMessage"; }
    FCPriority GetPriority() const override { return priority_; }
    void Process(SyncFilesController* /*fc*/) override { fn_(); }

private:
    std::function<void()> fn_;
    FCPriority priority_;
};

}  // namespace

FolderJobQueue::FolderJobQueue(SyncFilesController& fc) : fc_(fc) {}

FolderJobQueue::~FolderJobQueue() {
    // Their destructors lower the counters, and a drop to zero takes the
    // intake's mutex: gone before the members they touch.
    for (auto& queue : jobQueues) queue.clear();
    // Swapped out under the mutex and destroyed after it is released, because a job's destructor
    // can reach WakeNotBusy, which locks the same mutex.
    std::vector<QueuedEntryJob> waiting;
    {
        std::lock_guard<std::mutex> lock(intakeMutex);
        waiting.swap(waitingNotBusy);
    }
}

// ---- accepting jobs

void FolderJobQueue::Queue(int32_t activity, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) {
    // Counts this call for as long as it runs, whichever return it takes. The counter is atomic
    // because calls without the core lock pass through here too.
    struct NestingGuard {
        std::atomic<int32_t>& n;
        int32_t depth;
        explicit NestingGuard(std::atomic<int32_t>& counter) : n(counter), depth(counter.fetch_add(1) + 1) {}
        ~NestingGuard() { n.fetch_sub(1); }
    } nesting(queueNesting);

    // The tenth active call has depth 10, so its normal job goes to the intake instead of
    // dispatching from an ever deeper stack. A no-dispatch job is exempt from the depth rule, but
    // not from the need for the core lock.
    if (!CoreLock::IsHeldByCurrentThread() || params.mode == QueueJobParams::kModeDeferred ||
        (nesting.depth >= kMaxNesting && params.mode == QueueJobParams::kModeNormal)) {
        QueueMt(std::move(job), params);
        return;
    }
    // Tested after the intake branch, so work from other threads is still accepted during a stop
    // and judged here when it is drained. A refused job is destroyed on return.
    if (fc_.IsStopping() && !params.evenWhileStopping) {
        const ByteVector name = fc_.LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: Won't process entry jobs anymore, I'm about to shutdown",
                       &name);
        return;
    }
    // A null job is a plain request for a dispatch step; ScheduleDispatch sends one through the
    // intake.
    if (!job) {
        DispatchStep();
        return;
    }
    if (!job->IsWanted()) {
        if (VerboseJobLogging()) {
            const ByteVector name = fc_.LogName();
            LogPrintMasked(LOG_FILES, "FC[%R]: Removing invalidated job \"%s\" for path \"%s\"", &name,
                           job->GetName(), job->GetPathText().c_str());
        }
        return;
    }
    // Untracked jobs pass by the queues, the running limit and the path check. The address is
    // recorded before the job is moved away, and ReleaseJobPath later erases it by that address.
    if (params.untracked) {
        job->SetUntracked(true);
        untrackedJobs.insert(job.get());
        SetUpJob(activity, std::move(job), params);
        return;
    }
    int32_t c = static_cast<int32_t>(job->GetPriority());
    // A priority outside the queue range is filed as Normal, so the index below is valid.
    if (c < 0 || c >= kQueueClasses) c = static_cast<int32_t>(FCPriority::Normal);
    BaseEntryJob* raw = job.get();
    QueuedEntryJob queued{std::move(job), activity, params};
    if (params.untilNotBusy) {
        // Checked under the mutex the drop to zero takes before it wakes:
        // a drop just now is seen here, or wakes the job parked here.
        std::lock_guard<std::mutex> lock(intakeMutex);
        if (busyJobs.load(std::memory_order_relaxed) != 0) {
            waitingNotBusy.push_back(std::move(queued));
            return;
        }
    }
    // The front is that of the job's own class only; a higher class is still served first.
    if (params.front) jobQueues[c].push_front(std::move(queued));
    else jobQueues[c].push_back(std::move(queued));
    // The raw pointer stays valid because moving the unique_ptr does not move the job. A job
    // parked above has already returned and is not counted here, so it does not add to the busy
    // count it waits for.
    raw->CountOnQueue();
    if (params.mode == QueueJobParams::kModeNoDispatch) return;
    DispatchStep();
}

void FolderJobQueue::QueueDefault(std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) {
    fc_.QueueJob(kDefaultActivity, std::move(job), params);
}

void FolderJobQueue::QueueFunctions(std::function<void()> perform, std::function<void()> complete,
                                    FCPriority priority, const QueueJobParams& params, const char* name) {
    fc_.QueueJob(kDefaultActivity,
                 std::make_unique<FolderAnonJob>(&fc_, std::move(perform), std::move(complete), priority, name),
                 params);
}

void FolderJobQueue::QueueMessage(std::function<void()> fn, FCPriority priority, bool flag) {
    fc_.QueueJob(kDefaultActivity, std::make_unique<FolderAnonMessage>(&fc_, std::move(fn), priority, flag),
                 QueueJobParams());
}

void FolderJobQueue::QueueEntryMessage(std::unique_ptr<BaseEntryMessage> message, const QueueJobParams& params) {
    fc_.QueueJob(kDefaultActivity, std::move(message), params);
}

void FolderJobQueue::QueueFileEntryJob(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    fc_.QueueDefaultJob(std::make_unique<FileEntryJob>(&fc_, *entry, nullptr), QueueJobParams());
}

void FolderJobQueue::QueueRemoteFileEntryJob(const SyncFileEntry& entry, std::shared_ptr<SyncPeer> peer) {
    auto job = std::make_unique<FileEntryJob>(&fc_, entry, std::move(peer));
    QueueJobParams params;
    // Merging only fills the queue, and a later dispatch step starts the job. Called without the
    // core lock, the job passes through QueueMt, which turns the mode back to normal.
    params.mode = QueueJobParams::kModeNoDispatch;
    fc_.QueueJob(kMergingTreeActivity, std::move(job), params);
}

bool FolderJobQueue::IsIdle() const {
    if (jobInfoTree.GetRunningCount() != 0 || !untrackedJobs.empty()) return false;
    if (externalWork.load(std::memory_order_relaxed) != 0) return false;
    if (runningCleanups.load(std::memory_order_relaxed) != 0) return false;
    // Queue length and live counter are both asked, since a started job has left its queue but can
    // still be alive.
    for (int32_t c = 0; c < kQueueClasses; ++c) {
        if (!jobQueues[c].empty() || liveJobCounters[c].load(std::memory_order_relaxed) != 0) return false;
    }
    std::lock_guard<std::mutex> lock(intakeMutex);
    // Jobs being drained stay listed in intakeDraining until the whole batch is through, so the
    // folder does not look idle halfway. The caller must not hold intakeMutex, which is not
    // recursive.
    return intakePending.empty() && intakeDraining.empty() && waitingNotBusy.empty();
}

std::string FolderJobQueue::GetCountsText() const {
    char sizes[kQueueSizesChars];
    return FormatJobsCount() + ", queues: " + FormatQueueSizes(sizes);
}

void FolderJobQueue::QueueMt(std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) {
    QueueJobParams kept = params;
    // A job that kept the deferred mode would be sent back to the intake by Queue at every drain
    // and never start.
    kept.mode = QueueJobParams::kModeNormal;
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(intakeMutex);
        intakePending.emplace_back(std::move(job), kept);
        // One posted drain serves everything that arrives before it runs: of three jobs queued in
        // a row, only the first posts.
        if (!intakeDrainPosted) post = intakeDrainPosted = true;
    }
    // Done after the mutex is released, because PostDrain locks it when posting fails.
    if (post) PostDrain();
}

void FolderJobQueue::PostDrain() {
    // The task holds a weak reference, so it neither keeps the controller alive nor touches one
    // that is gone.
    std::weak_ptr<SyncFilesController> self = fc_.weak_from_this();
    const bool posted = SyncMessageThread::Get().PostTask([self] {
        if (std::shared_ptr<SyncFilesController> fc = self.lock()) fc->JobQueue().DrainIntake();
    });
    if (!posted) {
        // The message thread is stopping: a later call tries again.
        std::lock_guard<std::mutex> lock(intakeMutex);
        intakeDrainPosted = false;
    }
}

void FolderJobQueue::WakeNotBusy() {
    {
        std::lock_guard<std::mutex> lock(intakeMutex);
        // A drain already on its way looks at the parked jobs itself, so a second post would add
        // nothing.
        if (waitingNotBusy.empty() || intakeDrainPosted) return;
        intakeDrainPosted = true;
    }
    PostDrain();
}

void FolderJobQueue::DrainIntake() {
    std::vector<QueuedEntryJob> woken;
    {
        std::lock_guard<std::mutex> lock(intakeMutex);
        intakeDraining.swap(intakePending);
        // Cleared in the same locked section as the swap. A job that arrives after it lands in the
        // fresh intakePending and posts its own drain; clearing the flag only after the loops
        // would leave such a job stranded.
        intakeDrainPosted = false;
        // Busy again since the wake: they wait for the next drop.
        if (busyJobs.load(std::memory_order_relaxed) == 0) woken.swap(waitingNotBusy);
    }
    // Runs with the core lock held, or Queue would send the jobs straight back to the intake.
    // Woken jobs keep untilNotBusy, so if the first one makes the folder busy again, the next is
    // parked once more.
    for (QueuedEntryJob& w : woken) fc_.QueueJob(w.activity, std::move(w.job), w.params);
    // The intake does not store the caller's activity, so these jobs run under the default one.
    for (auto& [job, params] : intakeDraining) fc_.QueueJob(kDefaultActivity, std::move(job), params);
    intakeDraining.clear();
}

void FolderJobQueue::ScheduleDispatch() {
    RequireJobQueueCoreLock();
    {
        std::lock_guard<std::mutex> lock(intakeMutex);
        if (intakeDrainPosted) return;
    }
    // Going through the intake makes the next start come from a new message-thread task instead of
    // growing the current call chain.
    QueueMt(nullptr, QueueJobParams());
}

// ---- dispatch

void FolderJobQueue::DispatchStep() {
    // Nothing starts while the running limit is reached or while a running job holds the folder
    // root.
    if (jobInfoTree.GetRunningCount() >= GetMaxRunningJobs() || !jobInfoTree.IsRootFree()) return;
    int32_t chosen = -1;
    // The highest non-empty class wins outright. Class 0 is left out here because it also has to
    // wait until the folder has no loaded torrent.
    for (int32_t c = kQueueClasses - 1; c >= 1; --c) {
        if (!jobQueues[c].empty()) {
            chosen = c;
            break;
        }
    }
    if (chosen < 0) {
        if (jobQueues[0].empty() || HasLoadedTorrents()) return;
        chosen = 0;
    }
    QueuedEntryJob& head = jobQueues[chosen].front();
    // Only the head of the chosen queue is tried. If it cannot start, or its path collides with a
    // running one, the step ends without looking further, which keeps the order within the class.
    if (!head.job->CanStartNow()) return;
    PathVectorT<std::string> path = head.job->GetEffectivePath();
    if (!jobInfoTree.CanStart(path)) return;
    // Marked before SetUpJob, which may hand the job to another thread or complete it at once;
    // from then on CanStart has to see the path as taken.
    jobInfoTree.MarkRunning(path);
    // Moved out before the pop, which would leave head dangling. SetUpJob can also lead back into
    // Queue, so the deque must be settled by then.
    QueuedEntryJob taken = std::move(head);
    jobQueues[chosen].pop_front();
    // The job carries the very path that was marked, so that ReleaseJobPath can unmark the same
    // one.
    taken.job->SetRunningPath(std::move(path));
    SetUpJob(taken.activity, std::move(taken.job), taken.params);
}

const char* FolderJobQueue::FormatQueueSizes(char (&out)[kQueueSizesChars]) const {
    // Sizes run from the highest class to class 0: two jobs in class 3 alone print as "0 0 2 0 0 0
    // + 0". The buffer must fit the whole text, because snprintf returns the length it wanted and
    // used would otherwise pass the end.
    size_t used = 0;
    for (int32_t c = kQueueClasses - 1; c >= 0; --c)
        used += static_cast<size_t>(std::snprintf(out + used, sizeof out - used, "%zu ", jobQueues[c].size()));
    // Folder scans parked for an overfull queue are counted here once scans
    // park any.
    std::snprintf(out + used, sizeof out - used, "+ 0");
    return out;
}

void FolderJobQueue::SetUpJob(int32_t activity, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) {
    // Holds the controller for the length of this call, whatever completing the job sets off.
    const std::shared_ptr<SyncFilesController> self = fc_.shared_from_this();
    if (!job->ResolveEntry(self)) {
        const ByteVector name = fc_.LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: Entry job \"%s\" for path \"%s\" is outdated, skip", &name,
                       job->GetName(), job->GetPathText().c_str());
        return;
    }
    const EntryJobState state = job->GetNextState(&fc_);
    const auto stateValue = static_cast<int32_t>(state);
    // Verbose logging covers all jobs, otherwise only those of Normal priority or above that ask
    // for it. Comparing with the last logged state avoids repeating the line when a job is set up
    // again in the same state.
    if ((VerboseJobLogging() ||
         (job->GetPriority() >= FCPriority::Normal && job->ShouldLogSetup() && IsLogMaskEnabled(LOG_FILES))) &&
        job->GetLastLoggedState() != stateValue) {
        job->SetLastLoggedState(static_cast<uint8_t>(stateValue));
        const ByteVector name = fc_.LogName();
        char sizes[kQueueSizesChars];
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: Setup entry job \"%s\" for path \"%s\", next state is \"%s\", running %z/%z, "
                       "queue size %s",
                       &name, job->GetName(), job->GetPathText().c_str(), EntryJobStateName(stateValue),
                       static_cast<size_t>(jobInfoTree.GetRunningCount()), untrackedJobs.size(),
                       FormatQueueSizes(sizes));
    }
    switch (state) {
        case EntryJobState::Skip:
            return;
        case EntryJobState::Perform: {
            std::shared_ptr<WorkerPool> pool = fc_.GetCoreWorkerPool();
            if (!pool) {
                const ByteVector name = fc_.LogName();
                LogPrintMasked(LOG_FILES, "FC[%R]: no worker pool for entry job \"%s\", dropped", &name,
                               job->GetName());
                return;
            }
            // Completion queue and activity are set before the handover; after it the job belongs
            // to the pool and may already be running.
            job->SetCompletionQueue(SyncMessageThread::Get().GetWorkerQueueId());
            job->SetActivity(activity, fc_.GetJobMonitor());
            pool->Queue(std::move(job));
            // Each start asks for another step, so the folder fills up to its running limit one
            // job at a time.
            ScheduleDispatch();
            return;
        }
        case EntryJobState::PerformDisk: {
            const std::shared_ptr<DiskIO>& diskIO = fc_.GetDiskIO();
            if (!diskIO) {
                const ByteVector name = fc_.LogName();
                LogPrintMasked(LOG_FILES, "FC[%R]: no disk pool for entry job \"%s\", dropped", &name,
                               job->GetName());
                return;
            }
            // Folder database jobs share one connection: one at a time.
            if (params.database && !fc_.Database().TakeTurn(activity, job, params)) return;
            // A drive id of -1 selects the folder's own disk pool.
            const int64_t drive = params.driveId == -1 ? fc_.GetDiskPoolId() : params.driveId;
            job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
            job->SetActivity(activity, fc_.GetJobMonitor());
            {
                // No other job of the folder starts while one holds its root:
                // that job's thread is woken at once, not with the wakes the
                // core thread holds over its busy cycles.
                std::optional<Worker::WakeBatch> now;
                if (!jobInfoTree.IsRootFree()) now.emplace();
                diskIO->QueueJob(std::move(job), drive, true);
            }
            ScheduleDispatch();
            return;
        }
        case EntryJobState::Complete: {
            // Ownership is given up before the call because Complete may pass the job on; a
            // unique_ptr still holding it would then delete it a second time.
            BaseEntryJob* raw = job.release();
            // false: the job went elsewhere (queued itself again).
            if (raw->Complete(&fc_)) delete raw;
            return;
        }
    }
    AssertFailed(kJobQueueSource, kLineJobQueueBadState, kAssertCode);
}

// ---- finished jobs

void FolderJobQueue::OnJobFinished(const void* job, bool untracked, const PathVectorT<std::string>* runningPath) {
    // Takes the core lock itself, so a job may finish on any thread.
    CoreLockGuard lock;
    // Comes before the next step is scheduled, which could otherwise find this path still taken
    // and start nothing.
    ReleaseJobPath(job, untracked, runningPath);
    // The folder database's next job may start.
    fc_.Database().PassTurn(job);
    // The job may have ended a folder's failed step, by whichever road.
    ScanFoldersOwedAfterStep(fc_);
    ScheduleDispatch();
    OnIdleWorkPossible();
}

void FolderJobQueue::ReleaseJobPath(const void* job, bool untracked, const PathVectorT<std::string>* runningPath) {
    if (untracked) {
        // The pointer serves only as a key and is not dereferenced. An untracked job never marked
        // a path, so there is nothing else to release.
        untrackedJobs.erase(static_cast<const BaseEntryJob*>(job));
        return;
    }
    if (runningPath != nullptr) jobInfoTree.UnmarkRunning(*runningPath);
}

void FolderJobQueue::OnIdleWorkPossible() {
    RequireJobQueueCoreLock();
    // A job in any class from 1 up means class 0 could not be chosen anyway, so no step is
    // scheduled for it here.
    for (int32_t c = 1; c < kQueueClasses; ++c)
        if (!jobQueues[c].empty()) return;
    if (jobQueues[0].empty() || HasLoadedTorrents()) return;
    ScheduleDispatch();
}

void FolderJobQueue::DropQueued(bool keepMarked) {
    for (auto& queue : jobQueues) {
        std::deque<QueuedEntryJob> kept;
        std::deque<QueuedEntryJob> dropped;
        for (QueuedEntryJob& q : queue) {
            // Without keepMarked all queued jobs go; with it the flagged ones stay in their old
            // order.
            if (keepMarked && q.job->GetMessageFlag()) kept.push_back(std::move(q));
            else dropped.push_back(std::move(q));
        }
        queue.swap(kept);
        // Their counters go with them; the queue is consistent by now.
        dropped.clear();
    }
    // No message waits for the busy count; deleted outside the mutex, which
    // their counters' drop to zero takes.
    std::vector<QueuedEntryJob> waiting;
    {
        std::lock_guard<std::mutex> lock(intakeMutex);
        waiting.swap(waitingNotBusy);
    }
}

void FolderJobQueue::QueueWaitingNotBusy() {
    std::vector<QueuedEntryJob> waiting;
    {
        std::lock_guard<std::mutex> lock(intakeMutex);
        waiting.swap(waitingNotBusy);
    }
    // Queued after the mutex is released, since Queue may lock it again.
    for (QueuedEntryJob& w : waiting) {
        // With the flag still set, Queue would park the job again as long as the folder is busy.
        w.params.untilNotBusy = false;
        fc_.QueueJob(w.activity, std::move(w.job), w.params);
    }
}

void FolderJobQueue::DropQueuedIf(int32_t queueClass, const std::function<bool(BaseEntryJob&)>& drop) {
    // The class is used as an index unchecked, so the caller must pass a valid one.
    std::deque<QueuedEntryJob>& queue = jobQueues[queueClass];
    std::vector<std::unique_ptr<BaseEntryJob>> dropped;
    auto kept = std::stable_partition(queue.begin(), queue.end(),
                                      [&](QueuedEntryJob& queued) { return !drop(*queued.job); });
    // The jobs are moved aside and destroyed on return, after the erase, so their destructors meet
    // a queue that is already whole. The stable partition keeps the order: dropping B from A, B, C
    // leaves A, C.
    for (auto it = kept; it != queue.end(); ++it) dropped.push_back(std::move(it->job));
    queue.erase(kept, queue.end());
}

// ---- queries and counters

void FolderJobQueue::ForEachQueued(const std::function<void(const BaseEntryJob&)>& visit) const {
    // Visits in the order classes are served, highest first. Jobs in the intake or parked until
    // not busy are not included, and visit must not change the queues.
    for (int32_t c = kQueueClasses - 1; c >= 0; --c)
        for (const QueuedEntryJob& queued : jobQueues[c]) visit(*queued.job);
}

size_t FolderJobQueue::GetQueueCounter(int32_t queueIndex) const {
    if (queueIndex < 0 || queueIndex >= kQueueClasses) return 0;
    return jobQueues[queueIndex].size();
}

bool FolderJobQueue::HasMorePressingWork(int32_t queueClass) const {
    // The highest class has nothing above it. For class 3, the loop below looks at classes 4 and
    // 5.
    if (queueClass > 4) return false;
    for (int32_t c = queueClass + 1; c < kQueueClasses; ++c)
        if (c >= 0 && !jobQueues[c].empty()) return true;
    // For class 0 a loaded torrent of this folder counts as more pressing work, matching the rule
    // in DispatchStep.
    return queueClass == 0 && HasLoadedTorrents();
}

bool FolderJobQueue::HasLoadedTorrents() const {
    const CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core();
    if (torrents == nullptr) return false;
    const TorrentFolder* folder = &fc_;
    for (const Torrent* t : torrents->GetLoadedTorrents())
        if (t != nullptr && t->GetFilesController() == folder) return true;
    return false;
}

size_t FolderJobQueue::GetMaxRunningJobs() const {
    const std::shared_ptr<TransferSettings>& settings = fc_.GetSettings();
    const int perPool = settings ? settings->Get<int>(tsid::disk_worker_pool_size) : 4;
    // A pool size of 4, also used without settings, allows 40 running jobs. Zero or a negative
    // size is taken as 1 and allows 10, so the folder can still make progress.
    return static_cast<size_t>(perPool > 0 ? perPool : 1) * kRunningJobsPerDiskWorker;
}

std::string FolderJobQueue::FormatJobsCount() const {
    char buf[128];
    const long refs = fc_.weak_from_this().use_count();
    // weak_from_this adds no reference of its own; the text shows one less than the count, and
    // never below zero.
    std::snprintf(buf, sizeof buf, "jobs_count: %zu/%zu, strategy_idle: %d, refs: %ld",
                  static_cast<size_t>(jobInfoTree.GetRunningCount()), untrackedJobs.size(), fc_.IsIdle() ? 1 : 0,
                  refs > 0 ? refs - 1 : 0);
    return buf;
}

void FolderJobQueue::CountQueuedJob(int32_t queueClass) {
    if (queueClass < 0 || queueClass >= kQueueClasses) return;
    liveJobCounters[queueClass].fetch_add(1, std::memory_order_relaxed);
    // Classes 3 and up make the folder busy. UncountQueuedJob must get the same class, or the busy
    // count drifts and parked jobs wake too early or not at all.
    if (queueClass > 2) busyJobs.fetch_add(1, std::memory_order_relaxed);
}

void FolderJobQueue::UncountQueuedJob(int32_t queueClass) {
    if (queueClass < 0 || queueClass >= kQueueClasses) return;
    liveJobCounters[queueClass].fetch_sub(1, std::memory_order_relaxed);
    // fetch_sub returns the value before the drop, so 1 means this call brought it to zero; just
    // one thread sees that and wakes the parked jobs.
    if (queueClass > 2 && busyJobs.fetch_sub(1, std::memory_order_relaxed) == 1) WakeNotBusy();
}

void FolderJobQueue::BeginExternalWork() {
    externalWork.fetch_add(1, std::memory_order_relaxed);
    // External work counts as busy too, so it holds back parked jobs as well as IsIdle. Each call
    // needs its EndExternalWork.
    busyJobs.fetch_add(1, std::memory_order_relaxed);
}

void FolderJobQueue::EndExternalWork() {
    externalWork.fetch_sub(1, std::memory_order_relaxed);
    if (busyJobs.fetch_sub(1, std::memory_order_relaxed) == 1) WakeNotBusy();
}

void FolderJobQueue::OnIndexingJobCreated() {
    liveIndexingJobs.fetch_add(1, std::memory_order_relaxed);
    // Set here and not reset when the job goes, so it tells indexing that has ended from indexing
    // that never began.
    indexingStarted = true;
}

void FolderJobQueue::OnIndexingJobDestroyed() {
    liveIndexingJobs.fetch_sub(1, std::memory_order_relaxed);
}

void FolderJobQueue::OnTorrentJobCreated() {
    pendingTorrentJobs.fetch_add(1, std::memory_order_relaxed);
    // A torrent job is external work as well, so while it lives the folder is neither idle nor
    // free for parked jobs.
    BeginExternalWork();
}

void FolderJobQueue::OnTorrentJobDestroyed() {
    pendingTorrentJobs.fetch_sub(1, std::memory_order_relaxed);
    EndExternalWork();
}

// ---- the outdated test

bool FolderJobQueue::IsJobEntryOutdated(const FileEntryWeakPtr& entryRef, const PathVectorT<std::string>& path,
                                        bool fromPath) const {
    // An empty path has no component to compare, so such a job is never outdated.
    if (path.IsEmpty()) return false;
    if (entryRef.IsNull()) {
        // A path-built job names its file as the disk does: an entry kept on
        // disk under another name is not at its path. Else the event, which
        // finds no entry there, is outdated again at every repost.
        const SyncFileEntry* found = fc_.FindEntry(path);
        // A job without an entry was made for a path that had none, so an entry found there now
        // makes it outdated, save for the name case above.
        return found != nullptr &&
               !(fromPath && found->HasNameOnDisk() && found->GetNameOnDiskView() != std::string_view(path.back()));
    }
    const SyncFileEntry* entry = entryRef.Get();
    if (entry == nullptr) return true;
    // A job built from an entry follows that entry, so it stays current while the entry lives,
    // whatever its path has become.
    if (!fromPath) return false;
    const char delimiter = fc_.GetDelimiter();
    size_t depth = path.Size();
    // Climbs from the entry towards the root while stepping back through the path; the root has no
    // parent and no component. For a path of two parts, the entry is held against path[1] and its
    // parent against path[0].
    for (const SyncFileEntry* e = entry; e != nullptr && e->GetParent() != nullptr && depth > 0;
         e = e->GetParent()) {
        // A separate name on disk means the entry's own name need not match the path, so the
        // comparison ends without calling the job outdated.
        if (e->HasNameOnDisk()) return false;
        const std::string_view name = e->GetName();
        if (!name.empty() && name.front() == delimiter) return false;
        --depth;
        if (name.size() != path[depth].size()) return true;
    }
    return false;
}
