// Small operations of the core object used by other components: forced
// saves, removing folders, job activity and retired files controllers, and
// the end of the global file index.

#include <utility>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/services/GlobalFileStorage.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/SyncSecret.h"
#include "fs/DiskIO.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "logging/Log.h"

namespace {

// detect_stuck_jobs_timeout without a settings layer.
constexpr int kDefaultStuckTimeout = 300;
constexpr int32_t kDefaultNetTimeout = 30;

}  // namespace

void SyncManager::ForceSaveState(const std::string& reason, bool async) {
    if (!stateFile_->IsStarted()) return;
    LogPrint(LOG_GENERAL, "force save state, reason: %s", reason.c_str());
    if (std::shared_ptr<GlobalFileStorage> storage = globalFileStorage_) {
        if (async && diskIo_) diskIo_->RunAsync(DiskIO::kServicePoolId, [storage] { storage->CommitNow(); }, [] {});
        else storage->CommitNow();
    }
    CoreLockGuard lock;
    for (BaseTransfer* transfer : transfers_)
        if (transfer->HasFilesController()) transfer->SaveFiles(true, async);
    stateFile_->RequestStateSave();
    stateFile_->SaveStateIfChanged();
    SaveSettingsFile();
}

bool SyncManager::RemoveTransfer(BaseTransfer* transfer, bool flag) {
    if (transfer == nullptr) return false;
    CoreLockGuard lock;
    for (BaseTransfer* folder : folders_)
        if (folder == transfer) return DeactivateTransfer(transfer, flag);
    return false;
}

bool SyncManager::RemoveTransferByKey(uint64_t key, bool flag) {
    CoreLockGuard lock;
    for (BaseTransfer* folder : folders_)
        if (folder->GetId() == key) return RemoveTransfer(folder, flag);
    return false;
}

std::vector<std::string> SyncManager::RemoveFolder(BaseTransfer* folder, bool flag) {
    std::vector<std::string> removed;
    if (folder == nullptr) {
        ReportAssertFailure(QS_ASSERT_SOURCE("core/FileSync"), 2417, kAssertCode);
        return removed;
    }
    CoreLockGuard lock;
    std::vector<BaseTransfer*> candidates{folder};
    if (!folder->IsBeingRemoved()) {
        // Older folders of the same share still on their way out go with it.
        const std::shared_ptr<SyncSecret> secret = folder->GetSecret();
        for (BaseTransfer* other : folders_) {
            if (other == folder || !other->IsBeingRemoved() || !secret) continue;
            const std::shared_ptr<SyncSecret> otherSecret = other->GetSecret();
            if (otherSecret && otherSecret->GetShareID() == secret->GetShareID()) candidates.push_back(other);
        }
    }
    for (BaseTransfer* candidate : candidates) {
        std::string path = candidate->GetPath();
        if (RemoveTransfer(candidate, flag)) removed.push_back(std::move(path));
    }
    return removed;
}

void SyncManager::SetDefaultJobActivity(Worker::Job& job) {
    // A job with an activity of its own keeps it.
    job.SetActivity(JobActivityMonitor::kCatchAll, jobActivity_);
}

void SyncManager::RunInMessageThread(std::function<void()> task) { ::RunInMessageThread(std::move(task)); }

bool SyncManager::HoldsCoreLock() const { return CoreLock::IsHeldByCurrentThread(); }

void SyncManager::CreateJobActivityMonitor() {
    if (jobActivity_) return;
    if (TransferSettings* settings = GetCoreSettings()) jobActivity_ = std::make_shared<JobActivityMonitor>(*settings);
    else jobActivity_ = std::make_shared<JobActivityMonitor>(kDefaultStuckTimeout, false);
}

void SyncManager::RetireFilesController(std::shared_ptr<SyncFilesController> controller) {
    if (!controller) return;
    controller->StopForShutdown();
    deadControllers_.push_back(std::move(controller));
}

int32_t SyncManager::GetNetDefaultTimeout() const {
    if (!runContext_->settings) return kDefaultNetTimeout;
    return runContext_->settings->Get<int>(tsid::net_default_timeout);
}

void SyncManager::ReleaseGlobalFileStorage() {
    if (!globalFileStorage_) return;
    globalFileStorage_->Stop();
    globalFileStorage_.reset();
}
