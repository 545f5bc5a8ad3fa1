#include "core/BaseEntryJob.h"

#include <utility>

#include "core/SyncFilesController.h"
#include "util/print/LogPrint.h"

// Ties a job to its files controller and runs a coroutine completion slice by slice. Complete
// starts or resumes the coroutine and, while it is unfinished, offers the job to the controller's
// queue again.
BaseEntryJob::BaseEntryJob(std::shared_ptr<SyncFilesController> controller, SyncFileEntry* entry)
    : controller_(std::move(controller)), entry_(entry) {
    // The path is kept as a value, so it stays usable after GetEntry starts to answer null.
    if (entry != nullptr) path_ = entry->GetPathVector();
}

BaseEntryJob::BaseEntryJob(std::shared_ptr<SyncFilesController> controller, PathVectorT<std::string> path)
    : controller_(std::move(controller)), path_(std::move(path)) {}

BaseEntryJob::BaseEntryJob(std::shared_ptr<SyncFilesController> controller)
    : controller_(std::move(controller)), forRoot_(true) {}

BaseEntryJob::~BaseEntryJob() {
    if (controller_) controller_->UnregisterJob(this);
}

BaseEntryCoJob::BaseEntryCoJob(std::shared_ptr<SyncFilesController> controller, SyncFileEntry* entry)
    : BaseEntryJob(std::move(controller), entry) {}

BaseEntryCoJob::~BaseEntryCoJob() = default;

bool BaseEntryCoJob::Complete() {
    if (!run_) {
        run_.emplace(CoComplete(scheduler_));
    } else {
        run_->ResumeInnermost();
    }
    if (run_->Finished()) return true;
    std::unique_ptr<BaseEntryJob> self(this);
    QueueJobParams params;
    params.flags[0] = 1;
    params.flags[2] = QueueJobParams::kModeDeferred;
    if (GetController()) GetController()->QueueJob(self, params);
    // An empty self means the queue took the job, which may already be gone: no member may be
    // touched from here on.
    if (!self) return false;
    // Nobody took it back: the caller still owns it and ends it here.
    self.release();
    LogPrintMasked(2, "BaseEntryCoJob[%p]: not requeued, completion abandoned", static_cast<void*>(this));
    return true;
}
