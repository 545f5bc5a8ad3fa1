/*
 * Walks a folder's entry tree as a coroutine, handing each accepted entry to a visitor and
 * yielding between slices, and holds the running walks in a list. A cancel or shutdown is noticed
 * between entries; every way out of the loop still leads through OnFinished to the finished flag,
 * which is what the list waits for.
 */
#include "core/files/folder/TreeScanTask.h"

#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "fs/SyncFileEntry.h"
#include "util/print/LogPrint.h"

namespace {
constexpr uint32_t kTreeScanLogMask = 2;
}  // namespace

// The base is built before the members, so the lambda may store this but must not run yet. The
// name is kept as a bare pointer and has to outlive the task.
TreeScanTask::TreeScanTask(std::shared_ptr<SyncFilesController> controller, EntryFunction function, const char* name,
                           bool checkShutdown)
    : ScheduledBaseCoTask<CoTask::LazyTask>([this](CoUtil::Scheduler& scheduler) { return Walk(scheduler); }, name,
                                            CoUtil::Scheduler{0, kSliceMask}),
      controller_(std::move(controller)),
      function_(std::move(function)),
      name_(name),
      checkShutdown_(checkShutdown) {
    ForceRun("Init");
}

TreeScanTask::~TreeScanTask() = default;

void TreeScanTask::Cancel() { stopped_ = true; }

void TreeScanTask::Visit(SyncFileEntry* entry) {
    if (!function_) AssertFailed(QS_ASSERT_SOURCE("fs/jobs/TreeScanTask"), kLineNoVisitor, kAssertCode);
    function_(entry);
}

CoTask::LazyTask TreeScanTask::Walk(CoUtil::Scheduler& scheduler) {
    const ByteVector tag(controller_ ? controller_->GetLogTag() : std::string());
    if (!controller_ || !controller_->AreFilesLoaded()) {
        LogPrintMasked(kTreeScanLogMask, "%s[%R]: Files are not loaded", name_, &tag);
    } else {
        cursor_.Start(controller_->GetRootEntry());
        while (!cursor_.AtEnd()) {
            if (stopped_) {
                LogPrintMasked(kTreeScanLogMask, "%s[%R]: Cancelled", name_, &tag);
                break;
            }
            if (checkShutdown_ && controller_->IsShuttingDown()) {
                LogPrintMasked(kTreeScanLogMask, "%s[%R]: Transfer is shutting down", name_, &tag);
                Cancel();
                break;
            }
            SyncFileEntry* entry = cursor_.Current();
            if (ShouldVisit(entry)) Visit(entry);
            // Advancing before parking makes the remembered place that of the next entry, so the
            // visited one is not visited twice.
            cursor_.Advance();
            // Works out beforehand whether this yield ends the slice: with mask 8191 that is at
            // counter 8191, 16383 and so on. Parking costs a path of names, so it is done just
            // there.
            const bool yields = ((scheduler.counter + 1) & scheduler.mask) == 0;
            if (yields) cursor_.Park();
            co_await scheduler.Yield();
            if (yields) cursor_.Resume(controller_->GetRootEntry());
        }
    }
    cursor_.Park();
    OnFinished();
    // Set after OnFinished, so that Tick cannot drop the task before its last callback has run.
    finished_ = true;
}

std::weak_ptr<TreeScanTask> TreeScanTaskList::Register(std::shared_ptr<TreeScanTask> task) {
    if (!task) return {};
    // Taken before the move below, which leaves the parameter empty.
    std::weak_ptr<TreeScanTask> weak = task;
    tasks_.push_back(std::move(task));
    return weak;
}

void TreeScanTaskList::Tick() {
    std::erase_if(tasks_, [](const std::shared_ptr<TreeScanTask>& task) { return task->IsFinished(); });
}
