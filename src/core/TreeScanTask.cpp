/*
 * Walks a folder's entry tree depth first, a parent before its children, and hands each entry that
 * passes ShouldProcess to ProcessEntry. The walk is a coroutine that may yield between entries.
 * Its place is held as a stack of folders with next child positions, and around a yield it is
 * swapped for plain names and positions, because the tree may change meanwhile. SavePlace and
 * RestorePlace must therefore be called as a pair. The task list owns the running tasks until a
 * later Tick finds them finished.
 */
#include "core/TreeScanTask.h"

#include <algorithm>
#include <utility>

#include "core/SyncFilesController.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "util/print/LogPrint.h"

namespace {
constexpr uint32_t kTreeScanLogMask = 2;
}  // namespace

// The lambda keeps this, and the base is built before controller_ and function_ are set, so Walk
// must not run until construction is complete; Start is a separate call for that reason.
TreeScanTask::TreeScanTask(std::shared_ptr<SyncFilesController> controller, EntryFunction function, const char* name,
                           bool checkShutdown)
    : ScheduledBaseCoTask<CoTask::LazyTask>([this](CoUtil::Scheduler& scheduler) { return Walk(scheduler); }, name,
                                            CoUtil::Scheduler{0, kSliceMask}),
      controller_(std::move(controller)),
      function_(std::move(function)),
      name_(name),
      checkShutdown_(checkShutdown) {}

TreeScanTask::~TreeScanTask() = default;

void TreeScanTask::Stop() { stopped_ = true; }

void TreeScanTask::ProcessEntry(SyncFileEntry* entry) {
    if (function_) function_(entry);
}

void TreeScanTask::Start() { ForceRun(name_); }

// Each frame's next is moved on before the child is returned, so it points past current_. A
// used-up folder is popped and the search goes on in its parent; null means the walk is over.
SyncFileEntry* TreeScanTask::Advance(bool enterCurrent) {
    if (enterCurrent && current_ != nullptr) {
        const FileEntryArray* children = current_->GetChildrenArray();
        if (children != nullptr && !children->IsEmpty()) frames_.push_back(Frame{current_, 0});
    }
    while (!frames_.empty()) {
        Frame& top = frames_.back();
        const FileEntryArray* children = top.folder->GetChildrenArray();
        if (children != nullptr && top.next < children->Size()) return children->At(top.next++);
        frames_.pop_back();
    }
    return nullptr;
}

void TreeScanTask::SavePlace() {
    savedNames_.clear();
    savedPositions_.clear();
    if (current_ == nullptr) return;
    // frames_[k] holds the folder at depth k; its next position is one past
    // the child on the way to current_.
    for (const Frame& frame : frames_) savedPositions_.push_back(frame.next - 1);
    std::vector<const SyncFileEntry*> chain;
    for (const SyncFileEntry* e = current_; e->GetParent() != nullptr; e = e->GetParent()) chain.push_back(e);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) savedNames_.emplace_back((*it)->GetName());
    frames_.clear();
    current_ = nullptr;
}

// Example: names {a, b} with positions {2, 0}. If a now sits at 3, the root frame resumes at 4; if
// b is gone, the walk continues with a's child now at 0, or with the root's child 4 when a is
// empty.
void TreeScanTask::RestorePlace(SyncFileEntry* root) {
    frames_.clear();
    current_ = nullptr;
    // No names were saved when the walk had already reached its end; current_ then stays null and
    // ends the loop in Walk.
    if (root == nullptr || savedNames_.empty() || savedNames_.size() != savedPositions_.size()) return;
    SyncFileEntry* folder = root;
    for (size_t depth = 0; depth < savedNames_.size(); ++depth) {
        const FileEntryArray* children = folder->GetChildrenArray();
        const FileEntryArray::Iterator found =
            children ? children->FindPosition(savedNames_[depth]) : FileEntryArray::end();
        if (found.IsEnd()) {
            // Gone during the yield: its successor took its position.
            const size_t size = children ? children->Size() : 0;
            frames_.push_back(Frame{folder, std::min(savedPositions_[depth], size)});
            current_ = Advance(false);
            return;
        }
        frames_.push_back(Frame{folder, static_cast<size_t>(found.Index()) + 1});
        folder = *found;
    }
    current_ = folder;
}

CoTask::LazyTask TreeScanTask::Walk(CoUtil::Scheduler& scheduler) {
    const std::string tag = controller_ ? controller_->GetLogTag() : std::string();
    if (!controller_ || !controller_->AreFilesLoaded()) {
        LogPrintMasked(kTreeScanLogMask, "FC[%s]: %s: files are not loaded", tag.c_str(), name_);
    } else {
        SyncFileEntry* root = controller_->GetRootEntry();
        frames_.clear();
        if (root != nullptr) frames_.push_back(Frame{root, 0});
        current_ = Advance(false);
        while (current_ != nullptr) {
            if (stopped_) {
                LogPrintMasked(kTreeScanLogMask, "FC[%s]: %s: cancelled", tag.c_str(), name_);
                break;
            }
            if (checkShutdown_ && controller_->IsShuttingDown()) {
                LogPrintMasked(kTreeScanLogMask, "FC[%s]: %s: transfer is shutting down", tag.c_str(), name_);
                Stop();
                break;
            }
            if (ShouldProcess(current_)) ProcessEntry(current_);
            // Moves on before the yield, so the place saved is that of an entry not yet processed
            // and none is handled twice on resuming.
            current_ = Advance(true);
            // With a mask of 3 this holds at counters 3, 7 and 11. It is computed once, since
            // saving and restoring must agree.
            const bool yields = ((scheduler.counter + 1) & scheduler.mask) == 0;
            if (yields) SavePlace();
            co_await scheduler.Yield();
            if (yields) RestorePlace(controller_->GetRootEntry());
        }
    }
    frames_.clear();
    current_ = nullptr;
    // Reached on every path: files not loaded, cancelled, shutting down or done.
    Finish();
    finished_ = true;
}

std::weak_ptr<TreeScanTask> TreeScanTaskList::Register(std::shared_ptr<TreeScanTask> task) {
    if (!task) return {};
    std::weak_ptr<TreeScanTask> weak = task;
    task->Start();
    tasks_.push_back(std::move(task));
    return weak;
}

void TreeScanTaskList::Tick() {
    std::erase_if(tasks_, [](const std::shared_ptr<TreeScanTask>& task) { return task->IsFinished(); });
}
