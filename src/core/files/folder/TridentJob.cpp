/*
 * Routes a job between the core thread, the worker pool and the disk pool according to the state
 * each step returns. Prepare names the first step, Perform runs it, and Route queues the job again
 * or sends it to completion. The job passes itself on as an owning pointer, so after queueing it
 * the thread must not touch a member. An atomic handoff value settles whether the worker or a
 * concurrent Continue goes on with a kept job.
 */
#include "core/files/folder/TridentJob.h"

#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "util/print/LogPrint.h"

namespace {

constexpr int kLineSkipNotRepeatable = 95;
constexpr int kLinePoolGone = 121;
constexpr int kLineNoCompleter = 150;
constexpr int kLineBadState = 163;

// Without a controller both weak pointers stay empty, which Route treats like pools that have gone
// away.
std::shared_ptr<TridentJob::ExecutionContext> ContextOf(SyncFilesController* fc) {
    auto context = std::make_shared<TridentJob::ExecutionContext>();
    if (fc != nullptr) {
        context->diskIO = fc->GetDiskIO();
        context->workerPool = fc->GetCoreWorkerPool();
    }
    return context;
}

}  // namespace

TridentJob::TridentJob(SyncFilesController* fc) : BaseEntryJob(fc), context_(ContextOf(fc)) {}

TridentJob::TridentJob(SyncFilesController* fc, SyncFileEntry* entry)
    : BaseEntryJob(fc, entry), context_(ContextOf(fc)) {}

TridentJob::TridentJob(SyncFilesController* fc, const std::string& relativePath, const FileEntryWeakPtr& entry,
                       bool fromPath)
    : BaseEntryJob(fc, relativePath, entry, fromPath), context_(ContextOf(fc)) {}

TridentJob::~TridentJob() = default;

void TridentJob::Fail(int line) {
    AssertFailed(QS_ASSERT_SOURCE("fs/jobs/TridentJob"), line, kAssertCode);
}

void TridentJob::SetCompletionQueue(int32_t id) {
    // The first queue set is remembered, with -1 for none yet, because Route restores it before
    // each disk step.
    if (firstCompletionQueue_ == -1) firstCompletionQueue_ = id;
    BaseEntryJob::SetCompletionQueue(id);
}

int64_t TridentJob::GetDriveId(SyncFilesController* fc) const {
    return fc != nullptr ? fc->GetDiskPoolId() : -1;
}

EntryJobState TridentJob::GetNextState(SyncFilesController* fc) {
    step_ = Prepare(fc);
    return static_cast<EntryJobState>(step_);
}

bool TridentJob::Perform(SyncFilesController* fc) {
    // Set before the step starts: a step that hands the job out may see Continue called before it
    // returns.
    handoff_.store(kStepRunning, std::memory_order_release);
    int32_t next =
        step_ == static_cast<int32_t>(EntryJobState::PerformDisk) ? PerformDisk(fc) : PerformWorker(fc);
    if (next == kKeep) {
        // Not continued yet: the next Continue goes on itself, and the job,
        // which may be gone at any moment from here, is not touched again.
        next = handoff_.exchange(kNoStep, std::memory_order_acq_rel);
        if (next == kStepRunning) return false;
    } else {
        handoff_.store(kNoStep, std::memory_order_relaxed);
    }
    // Reached with the step's own answer or with the state a Continue left meanwhile. If a kept
    // step was continued with Complete while running, the worker finds that state here and
    // completes the job itself.
    return Route(next, true);
}

bool TridentJob::Cancel(SyncFilesController* fc) {
    if (step_ == static_cast<int32_t>(EntryJobState::Complete)) return true;
    // The default OnCancel answers Skip, which Route takes from repeatable jobs; one that is not
    // repeatable has to answer another state.
    return Route(OnCancel(fc), true);
}

void TridentJob::Continue(int32_t state) {
    // Continued while the step that kept the job still runs: that worker goes
    // on with the state once the step has returned.
    int32_t running = kStepRunning;
    if (handoff_.compare_exchange_strong(running, state, std::memory_order_acq_rel, std::memory_order_acquire))
        return;
    // The step has already returned, so this thread owns the move and must queue or complete the
    // job itself.
    Route(state, false);
}

bool TridentJob::Route(int32_t state, bool fromWorker) {
    // Leaves before step_ is overwritten, so it goes on naming the step that kept the job.
    if (state == kKeep) return false;
    // Needed for Complete below: the pool that ran the last step is the one whose completion queue
    // takes the job.
    const int32_t previous = step_;
    step_ = state;
    switch (static_cast<EntryJobState>(state)) {
        case EntryJobState::Skip:
            if (fromWorker && IsRepeatable()) return true;
            // Does not return, so control cannot fall into the Perform case.
            Fail(kLineSkipNotRepeatable);
        case EntryJobState::Perform:
            if (std::shared_ptr<WorkerPool> pool = context_->workerPool.lock()) {
                // Has to come before queueing, after which another worker may already be running
                // or deleting the job. The same holds for the disk case.
                EndActivity();
                pool->Queue(std::unique_ptr<Worker::Job>(this));
                return false;
            }
            // A worker can still finish the job as aborted by answering true. A thread that called
            // Continue has no caller to hand it back to.
            if (!fromWorker) Fail(kLinePoolGone);
            aborted_ = true;
            return true;
        case EntryJobState::PerformDisk:
            if (std::shared_ptr<DiskIO> io = context_->diskIO.lock()) {
                BaseEntryJob::SetCompletionQueue(firstCompletionQueue_);
                EndActivity();
                // The arguments, virtual calls included, are evaluated before the job is handed
                // over.
                io->QueueJob(std::unique_ptr<Worker::Job>(this), GetDriveId(GetController()), WakesDiskWorker());
                return false;
            }
            if (!fromWorker) Fail(kLinePoolGone);
            aborted_ = true;
            return true;
        case EntryJobState::Complete: {
            // The worker that called Perform does the completing; the rest serves Continue on
            // other threads.
            if (fromWorker) return true;
            std::shared_ptr<WorkCompleter> completer;
            if (previous == static_cast<int32_t>(EntryJobState::Perform)) completer = context_->workerPool.lock();
            else if (previous == static_cast<int32_t>(EntryJobState::PerformDisk) ||
                     previous == static_cast<int32_t>(EntryJobState::Skip))
                completer = context_->diskIO.lock();
            if (!completer) Fail(kLineNoCompleter);
            std::unique_ptr<Worker::Job> self(this);
            completer->Complete(self);
            // A closed queue refused it: the job ends here.
            return false;
        }
    }
    Fail(kLineBadState);
}
