#include "core/files/db/SyncDbCoreHost.h"

#include <utility>

#include "core/base/CoreServices.h"
#include "fs/DiskIO.h"
#include "fs/storage/DeleteDBJob.h"

void SyncDbCoreHost::SetErrorHandler(std::weak_ptr<ErrorHandler> handler) {
    ErrorReporter<kErrorScopeDatabase>::SetErrorHandler(std::move(handler));
}

void SyncDbCoreHost::ReportError(SYNC_ERROR code, bool force, std::string_view text) {
    ErrorReporter<kErrorScopeDatabase>::ReportError(kErrorScopeDatabase, code, force, text);
}

void SyncDbCoreHost::RunDeleteJob(std::unique_ptr<DeleteDBJob> job) {
    CoreServices* core = CoreServices::Get();
    // A shutting-down core drains no more disk jobs: the files go now.
    if (core != nullptr && !core->IsShutdownStarted()) {
        if (const std::shared_ptr<DiskIO>& diskIo = core->GetDiskIO()) {
            // The service pool, completing on the core thread.
            diskIo->QueueJobOnDiskQueue(std::move(job));
            return;
        }
    }
    job->Perform();
    job->Complete();
}
