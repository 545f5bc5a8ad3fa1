// Placeholder of the job and message queue until fc-queue's block replaces
// it (that merge deletes this file): the job's worker step on the folder's
// disk pool, its completion on the core message thread.

#include <memory>
#include <utility>

#include "core/BaseEntryJob.h"
#include "core/SyncFilesController.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "util/print/LogPrint.h"

void SyncFilesController::QueueJob(std::unique_ptr<BaseEntryJob>& job, const QueueJobParams& params) {
    if (!job) return;
    if (IsStopping()) {
        const ByteVector name = LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: Won't process entry jobs anymore, I'm about to shutdown", &name);
        job.reset();
        return;
    }
    const int state = job->StepState();
    if (state == BaseEntryJob::kCompleteNow || !diskIO) {
        if (state != BaseEntryJob::kCompleteNow) job->Perform();
        if (job->Complete()) job.reset();
        else job.release();
        return;
    }
    job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
    diskIO->QueueJob(std::unique_ptr<Worker::Job>(job.release()), params.driveId == -1 ? diskPoolId : params.driveId,
                     true);
}
