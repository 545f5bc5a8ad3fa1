#include "jqv/PolicyJobs.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "core/agent/FileSync.h"
#include "events/PendingJob.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Secrets.h"
#include "crypto/SyncSecret.h"
#include "jqv/HistoryReporter.h"
#include "core/transfer/BaseTransfer.h"
#include "util/print/LogPrint.h"
#include "util/time/CachedClock.h"

namespace {

constexpr uint32_t kJobsWarnLog = 0x20200000;
constexpr uint32_t kJobsErrorLog = 0x40200000;
constexpr int kJobDefaultHashingAlgo = 1;
const char* const kPolicyJobsSource = QS_ASSERT_SOURCE("jqv/PolicyJobs");

bool IsFolderJobType(const std::string& type) {
    return type == "sync" || type == "storage" || type == "cache" || type == "hybrid";
}

bool IsTransferJobType(const std::string& type) { return type == "transfer" || type == "script"; }

bool IsJobIntegerEntry(const BencEntity* value) {
    return value != nullptr && (value->GetType() == BENC_INT || value->GetType() == BENC_BIGINT);
}

const BencodedDict* JobDictEntry(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
}

// "key_tokens" gives the key at least one token.
bool JobHasKeyTokens(const BencodedDict& job) {
    const BencEntity* tokens = job.Get("key_tokens");
    if (tokens == nullptr || tokens->GetType() != BENC_LIST) return false;
    const auto& list = *static_cast<const BencodedList*>(tokens);
    for (size_t i = 0; i < list.GetCount(); ++i)
        if (list.GetDict(i) != nullptr) return true;
    return false;
}

bool KeyHasTokens(const FolderKey& key) {
    key.tokenLock.ReadLock();
    const bool none = key.olderToken == KeyToken() && key.newerToken == KeyToken();
    key.tokenLock.ReadUnlock();
    return !none;
}

}  // namespace

// ---- PolicyJobEntry

PolicyJobEntry::PolicyJobEntry(std::string jobType, const BencodedDict& job, std::shared_ptr<FolderKey> folderKey,
                               bool borrow)
    : type(std::move(jobType)) {
    Update(job, std::move(folderKey), borrow);
}

void PolicyJobEntry::Update(const BencodedDict& job, std::shared_ptr<FolderKey> folderKey, bool borrow) {
    key = std::move(folderKey);
    if (borrow) {
        borrowed_ = &job;
        owned_ = BencodedDict();
    } else {
        owned_ = job;
        borrowed_ = nullptr;
    }
    jid = job.GetInt64("jid", 0);
    jrid = job.GetInt64("jrid", 0);
    name = job.GetStringCopy("name");
    const std::string& jobPath = job.GetString("path");
    // A path the user chose stays while the policy keeps the same one.
    if (jobPath == policyPath) return;
    path = jobPath;
    policyPath = jobPath;
    pending = false;
}

void PolicyJobEntry::UpdatePending(const BencodedDict& job, std::shared_ptr<FolderKey> folderKey, bool borrow) {
    if (!pending) ReportAssertFailure(kPolicyJobsSource, __LINE__, kAssertCode);
    Update(job, std::move(folderKey), borrow);
}

void PolicyJobEntry::Own() {
    if (borrowed_ == nullptr) return;
    owned_ = *borrowed_;
    borrowed_ = nullptr;
}

void PolicyJobEntry::SetPath(const std::string& newPath) {
    path = newPath;
    ClearError();
}

void PolicyJobEntry::SetError(SYNC_ERROR code, const std::string& text) {
    if (code == errorCode && (text.empty() || text == errorMessage)) return;
    if (code == 0) {
        if (!text.empty()) ReportAssertFailure(kPolicyJobsSource, __LINE__, kAssertCode);
        ClearError();
        return;
    }
    errorCode = code;
    errorMessage = text.empty() ? SyncErrorMessage(code) : text;
    changed = true;
}

void PolicyJobEntry::ClearError() {
    errorCode = 0;
    errorMessage.clear();
}

void PolicyJobEntry::MarkPending() {
    if (pending) return;
    pending = true;
    changed = true;
}

bool PolicyJobEntry::IsReadWriteTransfer() const {
    return type == "transfer" && key != nullptr && key->secret != nullptr && key->secret->IsReadWrite();
}

// ---- PolicyJobs

PolicyJobs::PolicyJobs(PolicyJobHost& host, Clock clock) : host_(host), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return CachedSteadyClock.load(std::memory_order_relaxed); };
}

int PolicyJobs::ProcessJobs(const PolicyJobList& jobs, const BencodedDict* scripts) {
    // The core announces the transfers made during the pass together, when
    // the join goes.
    std::shared_ptr<PendingTransferEvents> join;
    if (SyncManager::syncManager != nullptr) join = SyncManager::syncManager->JoinNewJobsEntriesEvents();

    PolicyJobList nextPending;
    int result = kJobNothing;
    for (const auto& [shareId, entry] : jobs) {
        const std::string& type = entry->type;
        if (IsFolderJobType(type) || IsTransferJobType(type)) {
            const int r = IsFolderJobType(type) ? host_.ProcessSyncFolder(entry, 0)
                                                : host_.ProcessTransferJob(entry, scripts);
            if (r == kJobPostponed) {
                entry->MarkPending();
            } else {
                result |= r;
                if (r == kJobUpToDate) continue;
            }
        } else if (type == "workflowJob") {
            result |= host_.ProcessWorkflowJob(entry->key, entry->Dict());
        } else if (type == "workflowTransfer") {
            if (!host_.ApplyWorkflowTransfer(entry->key, entry->Dict())) result |= kJobFailed;
        } else {
            LogPrintMasked(kJobsWarnLog, "JQV[%s][%Ld]: can't process job type %s", host_.JobLogState(),
                           host_.JobLogPolicyId(), type.c_str());
            continue;
        }
        if (!entry->pending) continue;
        const bool listed = std::any_of(nextPending.begin(), nextPending.end(),
                                        [&id = shareId](const auto& kept) { return kept.first == id; });
        if (!listed) nextPending.emplace_back(shareId, entry);
    }
    // The pass may have run over the pending list itself: the old list goes
    // only after the swap.
    pendingJobs.swap(nextPending);
    // They outlive the policy they were read from.
    for (const auto& [shareId, entry] : pendingJobs) entry->Own();
    AnnouncePendingJobs(false);
    join.reset();
    return result;
}

int PolicyJobs::ReapplyPendingJobs(const BencodedDict& lastPolicy) {
    if (pendingJobs.empty()) return kJobUpToDate;
    const PolicyJobList jobs = pendingJobs;
    return ProcessJobs(jobs, JobDictEntry(lastPolicy, "scripts"));
}

void PolicyJobs::AnnouncePendingJobs(bool all) {
    std::vector<PendingJob> announced;
    for (const auto& [shareId, entry] : pendingJobs) {
        if (!all && !entry->changed) continue;
        entry->ClearChanged();
        PendingJob& job = announced.emplace_back();
        job.type = entry->type;
        job.name = entry->name;
        job.path = entry->path;
        if (entry->key != nullptr) job.shareId = entry->key->GetIdHex();
        job.errorCode = entry->errorCode;
        job.errorMessage = entry->errorMessage;
    }
    if (announced.empty()) return;
    ForEachCoreListener([&](SyncCoreListener* listener) { listener->OnPendingJobsChanged(announced); });
}

std::shared_ptr<FolderKey> PolicyJobs::MakeFolderKey(const BencodedDict& job, int64_t ts,
                                                     const TransferSettings* settings) {
    int algo = settings != nullptr ? settings->Get<int>(tsid::transfer_job_hashing_algo) : kJobDefaultHashingAlgo;
    if (const BencodedDict* preferences = JobDictEntry(job, "preferences")) {
        const BencEntity* value = preferences->Get("transfer_job_hashing_algo");
        if (IsJobIntegerEntry(value)) algo = value->GetInt(algo);
    }
    const std::string& stored = job.GetString("secret");
    // A policy applied again names the secrets of the folders it made. The
    // key of the job's folder is taken as it stands when a new one would
    // equal it: same secret, same hashing, no key tokens on either side
    // (token times follow the clock of each application). Otherwise its
    // parsed secret is still taken when the text is the same: deriving a
    // secret's keys is costly.
    const std::string& jobId = job.GetString("id");
    BaseTransfer* bound = nullptr;
    if (const auto it = jobMap.find(jobId); it != jobMap.end()) bound = it->second;
    std::shared_ptr<FolderKey> folderKey;
    if (bound != nullptr && bound->GetTransferKind() == BaseTransfer::kSyncFolderKind && !JobHasKeyTokens(job)) {
        folderKey = bound->GetFolderKey();
        if (folderKey != nullptr && (folderKey->secret == nullptr || folderKey->GetHashingAlgo() != algo ||
                                     KeyHasTokens(*folderKey)))
            folderKey = nullptr;
    }
    // The stored secret is encrypted with the settings master key: the text
    // that was last found to be the folder's own is not decrypted again.
    const auto checked = checkedSecrets_.find(jobId);
    if (folderKey != nullptr && checked != checkedSecrets_.end() && checked->second.stored == stored &&
        checked->second.key.lock() == folderKey)
        return folderKey;

    Secrets::String text = Secrets::String::FromProtected(stored);
    std::shared_ptr<SyncSecret> running = bound != nullptr ? bound->GetSecret() : nullptr;
    const bool sameSecret = running != nullptr && !text.View().empty() && running->GetFullString().View() == text.View();
    if (sameSecret && folderKey != nullptr && folderKey->secret == running) {
        if (checkedSecrets_.size() >= 2 * jobMap.size() + kCheckedSecretsSlack)
            std::erase_if(checkedSecrets_, [](const auto& held) { return held.second.key.expired(); });
        CheckedSecret& record = checkedSecrets_[jobId];
        record.stored = stored;
        record.key = folderKey;
        return folderKey;
    }
    std::shared_ptr<FolderKey> key =
        sameSecret ? FolderKey::Create(std::move(running), algo) : FolderKey::Create(std::move(text), algo);
    if (key == nullptr) {
        LogPrintMasked(kJobsErrorLog, "JQV[%s][%Ld]: received invalid folder key", host_.JobLogState(),
                       host_.JobLogPolicyId());
        return nullptr;
    }
    const BencEntity* tokens = job.Get("key_tokens");
    if (tokens == nullptr || tokens->GetType() != BENC_LIST) return key;
    const auto& list = *static_cast<const BencodedList*>(tokens);
    const int64_t now = Now();
    // One token per "to": the first one given wins.
    std::set<KeyToken> taken;
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* token = list.GetDict(i);
        if (token == nullptr) continue;
        // Encrypted in the stored policy, like the secret.
        const Secrets::String value = Secrets::String::FromProtected(token->GetStringCopy("v"));
        taken.insert(KeyToken(*key, value.data(), value.View().size(), now, ts, token->GetInt64("from", 0),
                              token->GetInt64("to", 0)));
    }
    key->SetKeyTokens(taken);
    return key;
}

bool PolicyJobs::FindJobTransfer(const BencodedDict& job, int expectedKind, BaseTransfer*& transfer,
                                 std::string& jobId) const {
    jobId = job.GetStringCopy("id");
    transfer = nullptr;
    const auto it = jobMap.find(jobId);
    if (it == jobMap.end() || it->second == nullptr) return true;
    const int kind = it->second->GetTransferKind();
    if (kind == expectedKind) {
        transfer = it->second;
        return true;
    }
    LogPrintMasked(kJobsErrorLog, "Transfer id=%S has type=%d, expected type=%d", jobId.c_str(), kind, expectedKind);
    return false;
}

void PolicyJobs::ForgetTransfer(const BaseTransfer* transfer) {
    std::erase_if(jobMap, [transfer](const auto& bound) { return bound.second == transfer; });
}

bool PolicyJobs::ShouldReportFailure(const std::string& jobId, SYNC_ERROR code) const {
    const auto job = reportedFailures.find(jobId);
    if (job == reportedFailures.end()) return true;
    const auto record = job->second.find(code);
    return record == job->second.end() || Now() - record->second > kFailureQuietSeconds;
}

void PolicyJobs::RememberReportedFailure(const std::string& jobId, SYNC_ERROR code) {
    if (code == 0 || jobId.empty()) return;
    reportedFailures[jobId][code] = Now();
}

void PolicyJobs::PruneReportedFailures() {
    const int64_t now = Now();
    for (auto job = reportedFailures.begin(); job != reportedFailures.end();) {
        std::erase_if(job->second, [&](const auto& record) { return now - record.second > kFailureQuietSeconds; });
        job = job->second.empty() ? reportedFailures.erase(job) : std::next(job);
    }
}

void PolicyJobs::ReportJobFailureEvent(const std::string& jobId, SYNC_ERROR code,
                                       std::shared_ptr<HistoryEvent> event) {
    if (HistoryReporter* reporter = host_.JobHistoryReporter()) reporter->Report(event, 0);
    RememberReportedFailure(jobId, code);
}
