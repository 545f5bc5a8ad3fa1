#include "jqv/PolicyStartIds.h"

#include "core/agent/FileSync.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferErrorKinds.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "core/files/strategy/FuseVolume.h"
#include "jqv/PolicyJobs.h"
#include "core/transfer/BaseTransfer.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kStartIdsLog = 0x10200000;
constexpr int kScriptOnlyJobKind = 3;

bool HasLoadedController(const BaseTransfer& transfer) {
    const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController();
    return fc != nullptr && fc->AreFilesLoaded();
}

}  // namespace

PolicyStartIds::PolicyStartIds(PolicyJobs& jobs, const void* client, LastPolicy lastPolicy, ApplyPolicy applyPolicy,
                               AppsCheck check)
    : jobs_(jobs),
      client_(client),
      lastPolicy_(std::move(lastPolicy)),
      applyPolicy_(std::move(applyPolicy)),
      check_(check ? std::move(check) : AppsCheck(FuseVolume::AsyncGetAppsAccessingToFuse)),
      self_(std::make_shared<PolicyStartIds*>(this)) {}

PolicyStartIds::~PolicyStartIds() = default;

// Drops what the old run left in the folder before the core lets it go; the
// job ids bound to it go too, or the next lookup would meet a freed transfer.
bool PolicyStartIds::RemoveForRecreation(BaseTransfer& transfer) {
    if (const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController();
        fc != nullptr && fc->AreFilesLoaded())
        fc->QueueCleanTempFiles(false);
    const BaseTransfer* removed = &transfer;
    if (!SyncManager::syncManager->DeactivateTransfer(&transfer, false)) return false;
    jobs_.ForgetTransfer(removed);
    return true;
}

// ---- Core thread: deciding and removing

bool PolicyStartIds::ProcessTransferStartId(BaseTransfer* transfer, const BencodedDict& job) {
    if (transfer == nullptr || SyncManager::syncManager == nullptr) return false;
    const int64_t startId = job.GetInt64("startId", 0);
    if (startId == 0 || startId <= transfer->GetMCInfo().startId) return false;

    const bool loaded = HasLoadedController(*transfer);
    const bool needsController =
        transfer->GetTransferKind() != BaseTransfer::kTransferJobKind ||
        (transfer->GetJobKind() != kScriptOnlyJobKind && transfer->GetJobState() != BaseTransfer::kJobStateExpired);
    if (needsController && !loaded) {
        // The next policy with the same startId tries again.
        LogPrintMasked(kStartIdsLog, "JQV[%p]: transfer %s[%S] will not be recreated, bcs fc isn't loaded", client_,
                       transfer->GetName().c_str(), transfer->GetKeyIdText().c_str());
        return false;
    }
    std::shared_ptr<FilesControllerStrategy> strategy;
    if (loaded) strategy = transfer->GetFilesController()->GetStrategy();
    const bool async = strategy != nullptr && strategy->IsFuse();
    LogPrintMasked(kStartIdsLog,
                   "JQV[%p]: transfer %s[%S] will be recreated, mutex file, suffix files and transfer databases will "
                   "be deleted, async = %d",
                   client_, transfer->GetName().c_str(), transfer->GetKeyIdText().c_str(), async ? 1 : 0);

    if (async && !job.GetBool("force_restart", false)) {
        // The transfer keeps running until the volume is known to be free.
        const std::string mountPath = strategy->GetFolderPath();
        std::weak_ptr<PolicyStartIds*> weak = self_;
        const uint64_t transferKey = transfer->GetKey();
        const void* identity = transfer;
        check_(
            [weak, transferKey, identity, mountPath](Apps apps, bool complete) {
                if (const std::shared_ptr<PolicyStartIds*> self = weak.lock())
                    (*self)->OnAppsChecked(transferKey, identity, mountPath, apps, complete);
            },
            mountPath);
        return false;
    }
    return RemoveForRecreation(*transfer);
}

// ---- Core thread: the background check's answer

void PolicyStartIds::OnAppsChecked(uint64_t transferKey, const void* identity, const std::string& mountPath,
                                   const Apps& apps, bool complete) {
    // The captured transfer may be gone: only its key is trusted.
    BaseTransfer* transfer =
        SyncManager::syncManager != nullptr ? SyncManager::syncManager->GetTransferById(transferKey) : nullptr;
    if (transfer == nullptr) {
        LogPrintMasked(kStartIdsLog, "JQV[%p]: can't recreate transfer[%p] - already deleted", client_, identity);
        return;
    }
    if (!complete) {
        LogPrintMasked(kStartIdsLog, "JQV[%p]: can't get apps preventing recreation of transfer[%p]", client_,
                       identity);
        return;
    }
    if (!apps.empty()) {
        // The policy's startId stays newer: its next application checks again.
        std::set<std::string> names;
        for (const auto& app : apps) names.insert(app.second);
        if (FolderState* state = transfer->GetFolderState())
            state->AddError(std::make_shared<TransferErrorFuseRestart>(mountPath, std::move(names)));
        return;
    }
    RemoveForRecreation(*transfer);
    const BencodedDict* last = lastPolicy_ ? lastPolicy_() : nullptr;
    if (last == nullptr || !applyPolicy_) return;
    LogPrintMasked(kStartIdsLog, "JQV[%p]: Reapplying policy", client_);
    BencodedDict policy = *last;
    policy.Erase("tags");
    applyPolicy_(policy);
}
