#pragma once
// A walk over a folder's whole entry tree, depth first, run as a coroutine
// task of the core thread in slices of 8192 entries, and the list that keeps
// such tasks alive until they finish.
//
// Between two slices the tree may change. The walk keeps no pointer into the
// tree across a yield: it remembers the names on the path to the next entry
// and where each stood among its siblings, and finds its place again from
// the root when it resumes; when that entry (or a folder above it) is gone,
// it continues with whatever took the removed one's place.
//
// Threads: everything, construction, the slices, the callbacks and the list,
// runs on the core thread; no lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/CoTask.h"
#include "fs/tree/EntryTreeCursor.h"

class SyncFileEntry;
class SyncFilesController;

class TreeScanTask : public ScheduledBaseCoTask<CoTask::LazyTask> {
public:
    using EntryFunction = std::function<void(SyncFileEntry*)>;
    // Entries walked per slice, less one.
    static constexpr uint64_t kSliceMask = 8191;

    // controller may be null: the walk then ends at once as not loaded.
    // checkShutdown: stop when the controller starts shutting down. The
    // walk starts on the core thread's next pass.
    TreeScanTask(std::shared_ptr<SyncFilesController> controller, EntryFunction function, const char* name,
                 bool checkShutdown);
    ~TreeScanTask() override;

    static constexpr uint32_t kLineNoVisitor = 36;

    // Ends the walk before the next entry.
    virtual void Cancel();
    // Runs once when the walk ends, however it ends.
    virtual void OnFinished() {}
    virtual bool ShouldVisit(SyncFileEntry* /*entry*/) { return true; }
    // Calls the visitor; a walk without one must override this.
    virtual void Visit(SyncFileEntry* entry);

    bool IsStopped() const { return stopped_; }
    bool IsFinished() const { return finished_; }

protected:
    const std::shared_ptr<SyncFilesController>& GetController() const { return controller_; }
    bool ChecksShutdown() const { return checkShutdown_; }
    void SetStopFlag() { stopped_ = true; }

private:
    CoTask::LazyTask Walk(CoUtil::Scheduler& scheduler);

    std::shared_ptr<SyncFilesController> controller_;
    EntryFunction function_;
    // Parked across every yield.
    EntryTreeCursor cursor_;
    const char* name_;
    bool checkShutdown_;
    bool stopped_ = false;
    bool finished_ = false;
};

// Keeps registered walks until they finish.
class TreeScanTaskList {
public:
    // Keeps the task and starts it.
    std::weak_ptr<TreeScanTask> Register(std::shared_ptr<TreeScanTask> task);
    // On the core tick: drops finished tasks.
    void Tick();
    size_t Size() const { return tasks_.size(); }

private:
    std::vector<std::shared_ptr<TreeScanTask>> tasks_;
};
