// The console's policy: its steps in their fixed order, the job list of its
// "folders", the report of the result and the re-application of the stored
// policy.
//
// Core thread, under the core lock: the dispatcher, the tick and the callers
// that re-apply (they take the core lock first).

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cloud/CloudStorage.h"
#include "core/agent/ApplySettings.h"
#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/discovery/NetworkState.h"
#include "core/base/RunContext.h"
#include "query/agent-tags/AgentTags.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/BandwidthScheduler.h"
#include "jqv/HistoryEventHandler.h"
#include "jqv/MCEventHandler.h"
#include "jqv/HistoryReporter.h"
#include "jqv/ManagementClient.h"
#include "jqv/PolicyApplication.h"
#include "jqv/PolicyFolders.h"
#include "jqv/PolicyPreparation.h"
#include "jqv/PolicySettings.h"
#include "jqv/PolicyTransferJobs.h"
#include "jqv/quorbel-cpu/QuorbelCpuDispatcher.h"
#include "jqv/StatusReports.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "core/transfer/TransferJob.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kJqvPolicyLog = 0x20200000;
constexpr uint32_t kJqvClientLog = 0x10200000;
constexpr uint32_t kAppliedEventKind = 3;
constexpr uint64_t kAppliedEventCode = 1;

bool CoreHasSettingsNoAccess() {
    return SyncManager::syncManager != nullptr &&
           SyncManager::syncManager->GetCoreState().GetError(SE_SETTINGS_NO_ACCESS) != nullptr;
}

// Service folders are never the console's: they always count as pending
// deletion, so no policy removes them.
bool IsDeletePending(BaseTransfer* transfer) {
    SyncFolder* folder = transfer->AsSyncFolder();
    return folder != nullptr && folder->IsServiceFolder();
}

// The console's rule set: an empty list turns it off; otherwise the step
// fails unless some hour got limits.
PolicyStatus ApplyScheduleStep(const BencodedList& rules) {
    BandwidthScheduler* scheduler = BandwidthScheduler::Get();
    if (scheduler == nullptr) return kPolicyFailed;
    if (rules.GetCount() == 0) {
        scheduler->DisableRules(BandwidthScheduler::kConsole);
        return kPolicyApplied;
    }
    bool changed = false;
    scheduler->SetRules(BandwidthScheduler::kConsole, rules, &changed);
    return changed ? kPolicyApplied : kPolicyFailed;
}

}  // namespace

// ---- application

bool ManagedClient::ApplyPolicy(const BencodedDict& policy, bool withTags) {
    if (CoreHasSettingsNoAccess()) return false;
    // Console events queued before the first policy are not the console's.
    if (context_.policyId == -1 && eventHandler_) eventHandler_->ClearEvents();
    const long long before = static_cast<long long>(context_.policyId);
    const int64_t id = policy.GetInt64("id", -1);
    const auto logStep = [&](const char* step, PolicyStatus status) {
        LogPrintMasked(kJqvPolicyLog, "JQV[%s][%Ld]: policy[%Ld] applying - %s applying status: %d", LogPrefixState(),
                       before, static_cast<long long>(id), step, static_cast<int>(status));
    };
    PolicyStatus status = 0;

    if (const BencEntity* schedule = policy.Get("schedule"); schedule != nullptr && schedule->GetType() == BENC_LIST) {
        const auto& rules = static_cast<const BencodedList&>(*schedule);
        status = ApplyScheduleStep(rules);
        logStep("schedule", status);
    }
    if (const BencEntity* storages = policy.Get("storages"); storages != nullptr && storages->GetType() == BENC_LIST)
        CloudStorage::Instance().ApplyStorages(static_cast<const BencodedList&>(*storages));
    if (const BencEntity* advanced = policy.Get("advanced_settings");
        advanced != nullptr && advanced->GetType() == BENC_DICT) {
        const PolicyStatus step = ApplyAdvancedSettingsStep(static_cast<const BencodedDict&>(*advanced));
        logStep("advanced_settings", step);
        status |= step;
    }
    const int64_t ts = policy.GetInt64("ts", 0);
    consoleTsTime_ = Now();
    consoleTs_ = ts;
    if (const BencEntity* folders = policy.Get("folders"); folders != nullptr && folders->GetType() == BENC_DICT) {
        const BencEntity* scripts = policy.Get("scripts");
        const PolicyStatus step =
            ApplyFolders(static_cast<const BencodedDict&>(*folders),
                         scripts != nullptr && scripts->GetType() == BENC_DICT
                             ? static_cast<const BencodedDict*>(scripts)
                             : nullptr,
                         ts);
        logStep("Folders", step);
        status |= step;
    }
    std::shared_ptr<PolicyApplication::DeferredReport> join;
    if (const BencEntity* connectivity = policy.Get("connectivity_settings");
        connectivity != nullptr && connectivity->GetType() == BENC_DICT) {
        join = std::make_shared<PolicyApplication::DeferredReport>(id);
        const PolicyStatus step =
            ProcessConnectivitySettings(static_cast<const BencodedDict&>(*connectivity), id, join);
        logStep("connectivity_settings", step);
        status |= step;
    }
    if (const BencEntity* tags = withTags ? policy.Get("tags") : nullptr; tags != nullptr && tags->GetType() == BENC_LIST) {
        const PolicyStatus step = ApplyTagsStep(static_cast<const BencodedList&>(*tags));
        logStep("tags", step);
        status |= step;
    }
    UpdateTagMacrosStep();
    policyReceivedTime_ = Now();
    // A step that finishes later reports the policy once, when both it and
    // every other step are done, with all their statuses.
    if ((status & kPolicyReportedLater) != 0) {
        if (const std::optional<PolicyStatus> joined = join->StepsDone(status)) ReportPolicyApplied(id, *joined);
    } else {
        ReportPolicyApplied(id, status);
    }
    return (status & kPolicyApplied) != 0;
}

bool ManagedClient::ReapplyPolicy() {
    if (context_.policy.GetDictMap().empty()) return false;
    LogPrintMasked(kJqvClientLog, "JQV[%p]: Reapplying policy", static_cast<void*>(this));
    // The stored policy itself, not a copy: only a new policy or a reset
    // of the identity replaces it, never its own application.
    return ApplyPolicy(context_.policy, false);
}

PolicyStatus ManagedClient::ApplyAdvancedSettingsStep(const BencodedDict& settings) {
    if (!runContext_ || !runContext_->settings) return kPolicyFailed;
    AdvancedSettingsTarget target{*runContext_->settings};
    target.addresses = &context_.addresses;
    target.core = SyncManager::syncManager;
    target.client = this;
    target.stateName = LogPrefixState();
    target.policyId = context_.policyId;
    const PolicyStatus status = ApplyAdvancedSettings(settings, target);
    UpdateReportIntervals();
    return status;
}

PolicyStatus ManagedClient::ApplyTagsStep(const BencodedList& tags) {
    if (SyncManager::syncManager == nullptr) return kPolicyFailed;
    return ApplyTags(tags, *SyncManager::syncManager);
}

void ManagedClient::UpdateTagMacrosStep() {
    if (SyncManager::syncManager == nullptr) return;
    UpdateTagMacros(SyncManager::syncManager->GetAgentTags(), context_.tagMacros);
}

void ManagedClient::ReportPolicyApplied(int64_t id, PolicyStatus status) {
    if ((status & kPolicyReportedLater) != 0) return;
    if ((status & kPolicyNetworkChanged) != 0) {
        NetworkState* network = NetworkState::Instance();
        const NetworkState::ConnectionType type = network->GetConnectionType();
        network->PostNetworkTypeChange(type);
        if (type == NetworkState::NO_NETWORK) ApplySettingsChange(false, true);
    }
    if (HistoryReporter* reporter = JobHistoryReporter())
        reporter->Report(MakeHistoryEvent(kAppliedEventKind, kHistoryTrace, kAppliedEventCode, "Apply policy", "App",
                                          PolicyApplication::AppliedEventData(id, status)),
                         0);
    LogPrintMasked(kJqvPolicyLog, "JQV[%s][%Ld]: policy[%Ld] applying - old id: %Ld, new id: %Ld, status: %d",
                   LogPrefixState(), static_cast<long long>(context_.policyId), static_cast<long long>(id),
                   static_cast<long long>(context_.policyId), static_cast<long long>(id), static_cast<int>(status));
    if ((status & kPolicyFailed) == 0) context_.policyId = id;
    if (eventHandler_) eventHandler_->OnPolicyApplied();
    // The next status and resources reports go whole.
    context_.lastStatus = BencodedDict();
    context_.lastResources = BencodedDict();
}

HistoryReporter* ManagedClient::JobHistoryReporter() const {
    return SyncManager::syncManager != nullptr ? SyncManager::syncManager->GetHistoryReporter() : nullptr;
}

// ---- the job list

PolicyStatus ManagedClient::ApplyFolders(const BencodedDict& folders, const BencodedDict* scripts, int64_t ts) {
    PolicyJobIds ids;
    std::vector<const BencodedDict*> ordered;
    if (const BencEntity* items = folders.Get("items"); items != nullptr) {
        // "items" that is not a list names no job, yet it is not an empty
        // list either: taking it as one would remove (and with
        // "remove_from_disk" delete) every folder. The step fails instead.
        if (items->GetType() != BENC_LIST) {
            LogPrintMasked(kJqvPolicyLog, "JQV[%s][%Ld]: \"items\" of \"folders\" is not a list, folders untouched",
                           LogPrefixState(), static_cast<long long>(context_.policyId));
            return kPolicyFailed;
        }
        ordered = PolicyApplication::OrderJobs(static_cast<const BencodedList&>(*items), ids);
    }
    const std::string& extra = folders.GetString("extra_folders");
    const bool remove = extra != "keep";
    const bool deleteFiles = extra == "remove_from_disk";
    const int keep =
        runContext_ && runContext_->settings ? runContext_->settings->Get<int>(tsid::keep_expired_transfer_num) : 0;
    if (SyncManager::syncManager != nullptr) {
        if (remove) RemoveExtraTransfers(ids, deleteFiles);
        if (keep > 0) SyncManager::syncManager->PruneExpiredJobs();
    }
    return ApplySharesList(ordered, scripts, ts);
}

void ManagedClient::RemoveExtraTransfers(const PolicyJobIds& ids, bool deleteFiles) {
    SyncManager& core = *SyncManager::syncManager;
    const int keep =
        runContext_ && runContext_->settings ? runContext_->settings->Get<int>(tsid::keep_expired_transfer_num) : 0;
    // Deactivation changes the core's list.
    const std::vector<BaseTransfer*> transfers = core.GetTransfers();
    for (BaseTransfer* transfer : transfers) {
        if (IsDeletePending(transfer)) continue;
        if (ids.contains(transfer->GetKeyIdText())) continue;
        if (keep < 1 || transfer->GetTransferKind() != BaseTransfer::kTransferJobKind) {
            std::erase_if(jobs_->jobMap, [&](const auto& bound) { return bound.second == transfer; });
            core.DeactivateTransfer(transfer, deleteFiles);
        } else if (transfer->GetJobState() != BaseTransfer::kJobStateExpired) {
            static_cast<TransferJob*>(transfer)->SetState(JobState::EXPIRED);
        }
    }
}

PolicyStatus ManagedClient::ApplySharesList(const std::vector<const BencodedDict*>& list,
                                            const BencodedDict* scripts, int64_t ts) {
    PolicyJobList collected;
    collected.reserve(list.size());
    // The share ids collected so far, for the duplicate check.
    std::unordered_set<std::string> seen;
    seen.reserve(list.size());
    for (const BencodedDict* item : list) {
        const JobCollector collector = [&](const std::string& type, std::shared_ptr<FolderKey> key) {
            ByteVector shareId = key->secret ? key->secret->GetShareID() : ByteVector();
            if (!seen.emplace(reinterpret_cast<const char*>(shareId.data()), shareId.size()).second)
                ReportAssertFailure(QS_ASSERT_SOURCE("jqv/ManagementClient"), __LINE__, kAssertCode);
            for (const auto& [id, entry] : jobs_->pendingJobs) {
                if (id != shareId) continue;
                if (entry->type == type) {
                    entry->UpdatePending(*item, std::move(key), true);
                    collected.emplace_back(std::move(shareId), entry);
                    return 0;
                }
                ReportAssertFailure(QS_ASSERT_SOURCE("jqv/ManagementClient"), __LINE__, kAssertCode);
                break;
            }
            // The policy outlives the pass: the entry refers to its item.
            collected.emplace_back(std::move(shareId),
                                   std::make_shared<PolicyJobEntry>(type, *item, std::move(key), true));
            return 0;
        };
        AddPolicyJob(*item, collector, ts);
    }
    folders_->BeginPass();
    const int result = jobs_->ProcessJobs(collected, scripts);
    folders_->EndPass();
    return static_cast<PolicyStatus>(result);
}

int ManagedClient::AddPolicyJob(const BencodedDict& item, const JobCollector& collector, int64_t ts) {
    std::shared_ptr<FolderKey> key =
        jobs_->MakeFolderKey(item, ts, runContext_ ? runContext_->settings.get() : nullptr);
    if (!key) return kJobFailed;
    const std::string& type = item.GetString("type");
    return collector(type.empty() ? std::string("sync") : type, std::move(key));
}

// ---- job reports

void ManagedClient::ReportJobError(const std::shared_ptr<FolderKey>& key, SYNC_ERROR code, const std::string& text) {
    if (key) status_->SendErrorMessage(*key, key->GetIdHex(), code, text);
}

void ManagedClient::ReportJobStatus(const std::shared_ptr<FolderKey>& key, const std::string& status) {
    if (key) status_->SendCustomStatus(*key, key->GetIdHex(), status);
}

// ---- job handlers (wired to the folder and transfer-job code)

int ManagedClient::ProcessSyncFolder(const std::shared_ptr<PolicyJobEntry>& entry, int folderClass) {
    return folders_->ProcessSyncFolder(entry, folderClass);
}

int ManagedClient::ProcessTransferJob(const std::shared_ptr<PolicyJobEntry>& entry, const BencodedDict* scripts) {
    const int result = transferJobs_->ProcessTransferJob(entry, scripts);
    // A transfer job may have been made, replaced or removed.
    folders_->TransfersChanged();
    return result;
}

int ManagedClient::ProcessWorkflowJob(const std::shared_ptr<FolderKey>& key, const BencodedDict& job) {
    const int result = transferJobs_->ProcessWorkflowJob(key, job);
    folders_->TransfersChanged();
    return result;
}

void ManagedClient::SendServerMessage(BencodedDict&& reply) {
    reply.Erase("m");
    reply.InsertCString("m", "quorbelCpu");
    SendMessage(std::move(reply), false);
}

BaseTransfer* ManagedClient::CreateSyncTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& policy) {
    BaseTransfer* made = folders_->CreateSyncTransfer(key, policy);
    folders_->TransfersChanged();
    return made;
}

bool ManagedClient::ApplyWorkflowTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& job) {
    return QuorbelCpu::IRequestDispatcher::Instance()->OnTransferPolicy(key, job);
}
