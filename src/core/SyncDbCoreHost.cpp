#include "core/SyncDbCoreHost.h"

#include <utility>

#include "core/FileSync.h"
#include "core/SyncMessageThread.h"
#include "fs/WorkerPool.h"

void SyncDbCoreHost::SetErrorHandler(std::weak_ptr<ErrorHandler> handler) {
    ErrorReporter<kErrorScopeDatabase>::SetErrorHandler(std::move(handler));
}

void SyncDbCoreHost::ReportError(SYNC_ERROR code, bool force, std::string_view text) {
    ErrorReporter<kErrorScopeDatabase>::ReportError(kErrorScopeDatabase, code, force, text);
}

void SyncDbCoreHost::RunDeleteJob(std::unique_ptr<Worker::Job> job, const std::string& /*path*/) {
    SyncManager* core = SyncManager::syncManager;
    // A shutting-down core drains no more disk jobs: the files go now.
    if (core != nullptr && !core->IsShutdownStarted()) {
        if (const std::shared_ptr<WorkerPool>& pool = core->GetDiskIoPool()) {
            pool->QueueJob(job, SyncMessageThread::Get().GetDiskIoQueueId());
            if (!job) return;
        }
    }
    job->Perform();
    job->Complete();
}
