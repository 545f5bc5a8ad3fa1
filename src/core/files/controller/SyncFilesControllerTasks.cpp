// The files controller's scheduled tasks.
#include "core/files/controller/SyncFilesControllerTasks.h"

#include <string>
#include <utility>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/files/jobs/CheckMutexJob.h"
#include "core/files/folder/FolderCluster.h"
#include "core/files/folder/GatewayCache.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ShareContext.h"
#include "fs/tree/EntryTreeCursor.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kSaveAppliedReason = "SyncFilesController::SaveFiles - applied";

std::function<int()> IntervalOf(const std::shared_ptr<TransferSettings>& settings, uint64_t id, int fallback) {
    return [settings, id, fallback] { return settings ? settings->Get<int>(id) : fallback; };
}

}  // namespace

void SyncFilesController::TasksDeleter::operator()(FilesControllerTasks* doomed) const { delete doomed; }

void SyncFilesController::InitTasks() {
    if (!tasks) tasks.reset(new FilesControllerTasks());
    FilesControllerTasks& t = *tasks;
    t.checkMutex = std::make_unique<ScheduledJob>(IntervalOf(settings, tsid::mutex_file_check_interval, 15),
                                                  [this] { CheckMutexAction(); }, "CheckMutex");
    t.fixFSErrors = std::make_unique<ScheduledJob>(IntervalOf(settings, tsid::sync_fix_fs_errors_interval, 300),
                                                   [this] { errors.RunFixFSErrors(); }, "FixFSErrors");
    t.fixFSErrorsScan = std::make_unique<ScheduledTreeScanJob<FixFSErrorJob>>(this, nullptr, "FixFSErrorsScanTask");
    t.manualFSEventsScan =
        std::make_unique<ScheduledTreeScanJob<ScanTreeForFSEventsJob>>(this, nullptr, "ManualFSEventsScanTask");
    t.forceFullIndexing =
        std::make_unique<ScheduledTreeScanJob<ForceFullIndexingJob>>(this, nullptr, "ForceFullIndexingTask");
    t.saveFileEntries = std::make_unique<ScheduledTreeScanJob<SaveFileEntriesJob>>(
        this, IntervalOf(settings, tsid::db_save_interval, 300), "SaveFileEntriesTask");
    t.saveApplied = std::make_unique<ScheduledJob>(
        [] { return kAppliedSaveInterval; },
        [this] {
            if (tasks && tasks->saveFileEntries) tasks->saveFileEntries->ForceRun(kSaveAppliedReason);
        },
        "SaveAppliedEntriesTask");
    lists.CreateTasks();
    t.uncheckInvalidatedFiles = std::make_unique<ScheduledBaseCoTask<CoTask::LazyTask>>(
        nullptr, [this](CoUtil::Scheduler& scheduler) { return errors.UncheckInvalidatedFiles(scheduler); },
        "SyncFilesController::UncheckInvalidatedFiles");
    if (!IsMergeFullAvailability()) t.calcTreeHash = saving.MakeCalcTreeHashTask();
    else t.calcTreeHash.reset();
    t.saveCache = std::make_unique<ScheduledJob>(IntervalOf(settings, tsid::db_save_metadata_interval, 30),
                                                 [this] { saving.SaveCache(); }, "SaveCacheTask");
    t.saveTrash = std::make_unique<ScheduledJob>(IntervalOf(settings, tsid::db_save_trash_interval, 300),
                                                 [this] { saving.SaveTrash(); }, "SaveTrashTask");
    MakeGatewayCache();
}

void SyncFilesController::MakeGatewayCache() {
    if (cluster && cluster->type == FolderCluster::kTypeGws)
        gatewayCache = std::make_shared<GatewayCache>(settings, *this);
    else
        gatewayCache.reset();
}

void SyncFilesController::ForceRunTask(ScheduledTask* task, const char* reason) {
    if (task != nullptr) task->ForceRun(reason != nullptr ? std::string(reason) : std::string());
}

void SyncFilesController::SaveFilesNow() { SaveFiles(false, true); }

void BaseTransfer::SaveFiles(bool force, bool async) {
    if (const std::shared_ptr<SyncFilesController> fc = GetFilesController()) fc->SaveFiles(force, async);
}

void SyncFilesController::CheckMutexAction() {
    if (!mutexFile || !tasks) return;
    auto job = std::make_unique<CheckMutexJob>(this, mutexFile);
    job->BindScheduledJob(tasks->checkMutex.get());
    QueueDefaultJob(std::move(job), QueueJobParams());
}
