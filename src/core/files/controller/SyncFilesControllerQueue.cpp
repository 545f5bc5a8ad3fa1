// The controller's side of its job queue (FolderJobQueue): the calls jobs
// and other subsystems make, and the folder state asked before the folder
// may work.

#include <memory>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/BaseEntryJob.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "core/status/ErrorHandler.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "fs/WorkerPool.h"
#include "fs/storage/SyncDb.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kQueueSource = QS_ASSERT_SOURCE("fs/SyncFilesController");
constexpr int kLineNoCoreLock = 1924;
constexpr int kLineNoStrategy = 7210;

void RequireCoreLock() {
    if (!CoreLock::IsHeldByCurrentThread()) AssertFailed(kQueueSource, kLineNoCoreLock, kAssertCode);
}

}  // namespace

void SyncFilesController::QueueJob(int32_t activity, std::unique_ptr<BaseEntryJob> job,
                                   const QueueJobParams& params) {
    jobQueue.Queue(activity, std::move(job), params);
}

void SyncFilesController::QueueDefaultJob(std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) {
    jobQueue.QueueDefault(std::move(job), params);
}

void SyncFilesController::QueueJob(std::function<void()> perform, std::function<void()> complete,
                                   FCPriority priority, const QueueJobParams& params, const char* name) {
    jobQueue.QueueFunctions(std::move(perform), std::move(complete), priority, params, name);
}

void SyncFilesController::QueueMessage(std::function<void()> fn, FCPriority priority, bool flag) {
    jobQueue.QueueMessage(std::move(fn), priority, flag);
}

void SyncFilesController::QueueEntryMessage(std::unique_ptr<BaseEntryMessage> message, const QueueJobParams& params) {
    jobQueue.QueueEntryMessage(std::move(message), params);
}

void SyncFilesController::QueueMtJob(std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) {
    jobQueue.QueueMt(std::move(job), params);
}

bool SyncFilesController::IsIdle() const {
    if (liveFileEntryJobs > 0 || !intake.GetPendingBatches().empty()) return false;
    return jobQueue.IsIdle();
}

std::string SyncFilesController::GetJobCountsText() const { return jobQueue.GetCountsText(); }

std::shared_ptr<WorkerPool> SyncFilesController::GetCoreWorkerPool() const {
    const std::shared_ptr<RunContext>& context = SyncMessageThread::Get().GetRunContext();
    return context ? context->workerPool.lock() : nullptr;
}

// ---- Folder state the transfer and the core ask before letting the folder work

SYNC_ERROR SyncFilesController::GetFolderError(bool skipDatabase) const {
    RequireCoreLock();
    if (!initialized) return 0;
    if (!skipDatabase && database.Get() != nullptr && database.Get()->BlocksFolder()) return SE_FS_DATABASE_ERROR;
    if (!skipDatabase && saving.WaitsForUnstoredRows()) return SE_FS_DATABASE_ERROR;
    if (mutexFile) {
        if (const SYNC_ERROR state = mutexFile->GetState(); state != 0) return state;
    }
    if (const std::shared_ptr<ErrorHandler> reporter = errorSource.lock()) {
        return reporter->GetScopeErrorCode(kErrorScopeFolderAccess);
    }
    return 0;
}

bool SyncFilesController::IsFuseFolder() const {
    if (!strategy) AssertFailed(kQueueSource, kLineNoStrategy, kAssertCode);
    return strategy->IsFuse();
}

void SyncFilesController::OnEntryJobFinished(const void* job, bool untracked,
                                             const PathVectorT<std::string>* runningPath) {
    jobQueue.OnJobFinished(job, untracked, runningPath);
}

bool SyncFilesController::IsJobEntryOutdated(const FileEntryWeakPtr& entryRef, const PathVectorT<std::string>& path,
                                             bool fromPath) const {
    return jobQueue.IsJobEntryOutdated(entryRef, path, fromPath);
}
