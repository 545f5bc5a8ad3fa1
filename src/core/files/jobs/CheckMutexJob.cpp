#include "core/files/jobs/CheckMutexJob.h"

#include "core/base/SyncMessageThread.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/files/folder/SyncMutexFile.h"
#include "errors/SyncErrors.h"
#include "util/print/LogPrint.h"

namespace {
constexpr uint32_t kCheckMutexLogMask = 2;
}  // namespace

CheckMutexJob::CheckMutexJob(SyncFilesController* fc, const std::shared_ptr<SyncMutexFile>& mutexFile)
    : BaseEntryJob(fc), mutexFile_(mutexFile) {}

// The binding goes first, so the scheduled job may start the next check.
CheckMutexJob::~CheckMutexJob() { ReleaseScheduledJob(); }

bool CheckMutexJob::Perform(SyncFilesController* fc) {
    const std::shared_ptr<SyncMutexFile> mutexFile = mutexFile_.lock();
    if (!mutexFile) {
        // The mutex file went away with its folder: that is a failed check.
        result_ = SE_UNKNOWN_ERROR;
        return true;
    }
    fc->Lists().RefreshListFeeds();
    if (!mutexFile->Check(*fc, true)) {
        result_ = mutexFile->GetState();
        LogPrintMasked(kCheckMutexLogMask, "CHECK_MUTEX_JOB: check failed with error : %Lu", result_);
    }
    return true;
}

bool CheckMutexJob::Complete(SyncFilesController* fc) {
    if (result_ != 0) {
        fc->StopIfStarted();
        FilesControllerTasks* tasks = fc->GetTasks();
        if (tasks != nullptr && tasks->checkMutex) tasks->checkMutex->GetTask()->Schedule("check failed");
    } else {
        fc->TryStart();
    }
    return true;
}
