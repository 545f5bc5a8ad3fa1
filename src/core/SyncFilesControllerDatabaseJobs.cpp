// The folder database's jobs take turns: they share one connection, and two
// disk threads' transactions on it would commit each other's halves. A lock
// around each transaction cannot do this, since one job's save takes the
// archive's lock before its transaction and the synchronous save the other
// way round; the turn is taken before either, on the core thread.

#include <memory>
#include <utility>

#include "core/BaseEntryJob.h"
#include "core/CoreLock.h"
#include "core/SyncFilesController.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"

bool SyncFilesController::TakeDatabaseTurn(int32_t activity, std::unique_ptr<BaseEntryJob>& job,
                                           const QueueJobParams& params) {
    if (databaseJob == nullptr || databaseJob == job.get()) {
        databaseJob = job.get();
        return true;
    }
    databaseJobsWaiting.push_back(QueuedEntryJob{std::move(job), activity, params});
    return false;
}

void SyncFilesController::PassDatabaseTurn(const void* finished) {
    if (databaseJob != finished) return;
    databaseJob = nullptr;
    if (databaseJobsWaiting.empty()) return;
    QueuedEntryJob next = std::move(databaseJobsWaiting.front());
    databaseJobsWaiting.pop_front();
    databaseJob = next.job.get();
    // Its start was decided when it was set up: straight to its disk step.
    const int64_t drive = next.params.driveId == -1 ? diskPoolId : next.params.driveId;
    next.job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
    next.job->SetActivity(next.activity, jobMonitor.lock());
    if (diskIO) diskIO->QueueJob(std::move(next.job), drive, true);
}
