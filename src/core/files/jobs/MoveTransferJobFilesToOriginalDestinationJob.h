#pragma once
// Puts the files of a receiving transfer job in place once the whole job has
// arrived: every file of the temporary location moves to the same relative
// place under the destination root, what is in the way is archived (a tree
// file up to max_file_size_for_versioning MiB) or removed, each entry's
// attributes are written again, the emptied temporary folders go, and the
// service files left in the temporary root move into the destination's
// preferences folder. The temporary location's own preferences folder is
// superseded by the destination's: it is cleared, never moved. The creator
// hears success or failure once.
//
// Nothing outside the destination is touched: items are looked up without
// following links, a link is moved or removed as a link, and a path that
// would leave either root is refused. A source goes only after its copy
// completed (storage without rename).
//
// Threads: constructed and queued on the core thread (core lock held).
// CoPrepare runs on the core thread and also makes the controller's switch to
// the destination root there. CoPerform walks the tree on one worker of the
// folder's disk pool, reading entries (kinds, names) the way every disk step
// of the folder does, and hands each file to the disk pool as its own move.
// Entry error statuses, the folder error and the completion change only on
// the core thread (posted tasks, CoComplete). The flags the moves share
// (cancelled, succeeded) are atomics; the state lives in a shared impl that
// the running moves hold and that is released on the core thread.
//
// The job never leaves its creator waiting: an abort asked by the test
// interceptor or a shutdown seen during the walk stops the moves, resumes the
// controller and reports failure (during a shutdown the creator may ask
// IsShuttingDown before it counts the failure against the job).

#include <functional>
#include <memory>

#include "core/files/folder/BaseEntryJob.h"

class MoveTransferJobFilesToOriginalDestinationJobImpl;

class MoveTransferJobFilesToOriginalDestinationJob final : public BaseEntryCoJob {
public:
    // Called once on the core thread with whether every file was put in place.
    using Completion = std::function<void(bool succeeded)>;

    // Bound to the folder root, so it runs apart from every other job of the
    // folder. Queue it with SyncFilesController::QueueDefaultJob.
    MoveTransferJobFilesToOriginalDestinationJob(SyncFilesController* fc, Completion onComplete);
    ~MoveTransferJobFilesToOriginalDestinationJob() override;

    const char* GetName() override { return "MoveTransferJobFilesToOriginalDestinationJob"; }

protected:
    EntryJobState CoPrepare(SyncFilesController* fc) override;
    CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;
    CoTask::EagerTask CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;

private:
    std::shared_ptr<MoveTransferJobFilesToOriginalDestinationJobImpl> impl_;
};
