// "testDiskPerformance": the handler makes the private test job over the
// folder and hands it to a DiskPerformanceTestHolderJob, which ticks it once a
// second and reports the listing or hashing rate (see the header).

#include "jqv/actions/DiskPerformanceTestHolderJob.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/agent/FileSync.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferErrorKinds.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "torrent/FileEntryError.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/threads/ThreadTimer.h"

namespace {

constexpr uint32_t kDiskSpeedLog = 2;
constexpr int kFolderKeyKind = 1;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr char kCantStart[] = "Can't start test transfer";
constexpr char kListingFailed[] = "Failed to list files in the selected directory.";
// Codes of the per-file errors that name the file in the message.
constexpr int32_t kLockedFileCode = 2;
constexpr int32_t kNoPermissionCode = 13;

int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// count per second over ns nanoseconds, truncated; 0 over no time.
uint64_t RatePerSecond(uint64_t count, int64_t ns) {
    if (ns <= 0) return 0;
    return static_cast<uint64_t>(static_cast<unsigned __int128>(count) * kNanosPerSecond /
                                 static_cast<uint64_t>(ns));
}

// The job goes through the core's one removal: it leaves its cluster's list,
// whose network thread hands streams to listed jobs, before it is destroyed.
void Discard(std::unique_ptr<TransferJob>& job) {
    job->Remove(false);
    SyncManager::DeleteTransfer(job.release());
}

// The value the layer pins stays, no longer read-only.
void Unpin(TransferSettings& layer, uint64_t id) {
    if (TransferSettings::BaseVal* own = layer.HasValue(id) ? layer.GetOrCreateValue(id) : nullptr) own->ro = 0;
}

}  // namespace

// ---------------------------------------------------------------- handler (mt)

bool MCActionsHandler::ActionTestDiskPerformance(const std::string& token, const BencodedDict& request) {
    const BencEntity* pathValue = request.Get("path");
    if (pathValue == nullptr) {
        SendActionError(token, StrFormat("'%S' key is missing", "path"));
        return false;
    }
    const std::string pathText = pathValue->GetString();
    const BaseTransfer::ResolvedPath resolved = BaseTransfer::ResolvePathMacro(pathText, nullptr);
    if (!resolved.error.empty()) {
        SendActionError(token, StrFormat("Failed to resolve path '%s' : %s", pathText.c_str(), resolved.error.c_str()));
        return false;
    }
    const BencEntity* prefsValue = request.Get("preferences");
    const BencodedDict* preferences = prefsValue != nullptr && prefsValue->GetType() == BENC_DICT
                                          ? static_cast<const BencodedDict*>(prefsValue)
                                          : nullptr;

    SyncManager* core = SyncManager::syncManager;
    std::unique_ptr<TransferJob> job;
    if (core != nullptr) {
        JobCreationParams params;
        params.runContext = core->GetRunContext();
        params.jobType = TransferJob::kMasterJob;
        params.folderKey = FolderKey::Create(GenerateSyncSecret(), kFolderKeyKind);
        params.scriptLauncher = core->GetScriptLauncher();
        if (preferences != nullptr) params.settings = std::make_shared<BencodedDict>(*preferences);
        if (params.folderKey != nullptr) job.reset(TransferJob::Create(params));
    }
    // A job whose set-up failed is no job to test with.
    const FolderState* folderState = job != nullptr ? job->GetFolderState() : nullptr;
    if (job != nullptr && folderState != nullptr && folderState->GetErrorInfo().HasError()) Discard(job);
    if (job == nullptr) {
        SendActionError(token, kCantStart);
        return false;
    }
    // Nobody hears of this job: no history, no console status, no UI.
    job->GetListeners()->Clear();

    TransferSettings& settings = *job->GetSettings();
    // The master kind pins "lazy_indexing" off, and new folders pin the
    // owner's forced hashing on: both are for jobs that hand their files to
    // receivers. This job hands nothing on, so the test's own choice stands:
    // the request's "lazy_indexing" (converted as the job's settings are),
    // else the agent's value. Listing alone must not wait for hashes.
    Unpin(settings, tsid::lazy_indexing);
    const BencEntity* lazyValue = preferences != nullptr ? preferences->Get("lazy_indexing") : nullptr;
    if (lazyValue == nullptr || !settings.SetFromBenc(tsid::lazy_indexing, *lazyValue))
        settings.Reset(tsid::lazy_indexing);
    if (settings.Get<bool>(tsid::lazy_indexing)) {
        Unpin(settings, tsid::transfer_job_force_owner_to_hash_file);
        settings.Set<bool>(tsid::transfer_job_force_owner_to_hash_file, false, true);
    }

    // A refused path would leave the job waiting for a commit that never
    // comes: the refusal is the test's answer.
    ErrorInfo error;
    if (!job->AddPath(resolved.path, std::string(), false, &error)) {
        Discard(job);
        SendActionError(token, error.message.empty() ? std::string(kCantStart) : error.message);
        return false;
    }
    job->Commit();
    // Owns itself from here: it ends and deletes itself from its timer.
    new DiskPerformanceTestHolderJob(shared_from_this(), core->GetRunContext(), token, std::move(job));
    return true;
}

// ---------------------------------------------------------------- job (mt)

DiskPerformanceTestHolderJob::DiskPerformanceTestHolderJob(const std::shared_ptr<MCActionsHandler>& handler,
                                                           std::shared_ptr<RunContext> context, std::string token,
                                                           std::unique_ptr<TransferJob> testJob)
    : BaseMCActionJob(handler, std::move(token)), runContext_(std::move(context)), testJob_(std::move(testJob)) {
    LogPrintMasked(kDiskSpeedLog, "DISK_SPEED: started");
    timer_ = SyncMessageThread::Get().GetTimers().Add(
        std::make_shared<CoarseThreadTimer>([this] { OnThreadTimer(); }, 1, 1));
    startNs_ = SteadyNanos();
    lastReportNs_ = startNs_;
}

DiskPerformanceTestHolderJob::~DiskPerformanceTestHolderJob() {
    LogPrintMasked(kDiskSpeedLog, "DISK_SPEED: destroyed");
    if (testJob_ != nullptr) Discard(testJob_);
    timer_.reset();
}

bool DiskPerformanceTestHolderJob::Perform() {
    AssertFailed(QS_ASSERT_SOURCE("jqv/actions/DiskPerformanceTestHolderJob"), __LINE__, kAssertCode);
}

uint32_t DiskPerformanceTestHolderJob::FileCount() const {
    return testJob_->GetTransferSize().GetTotalFolderSize().GetFiles();
}

uint64_t DiskPerformanceTestHolderJob::HashedBytes() const {
    const std::shared_ptr<SyncFilesController> fc = testJob_->GetFilesController();
    return fc != nullptr ? fc->GetIndexedBytes() : 0;
}

bool DiskPerformanceTestHolderJob::LazyIndexing() const {
    return testJob_->GetSettings()->Get<bool>(tsid::lazy_indexing);
}

std::string DiskPerformanceTestHolderJob::CriticalErrorText() const {
    const FolderState* state = testJob_->GetFolderState();
    if (state == nullptr) return kListingFailed;
    for (const std::shared_ptr<BaseTransferError>& entry : state->GetEntries()) {
        if (entry == nullptr || entry->flags == 0) continue;
        const std::shared_ptr<TransferError> error = entry->GetError();
        if (error == nullptr) continue;
        if (const auto* perFile = dynamic_cast<const TransferErrorFileEntry*>(error.get())) {
            const std::shared_ptr<BaseFileEntryError>& file = perFile->GetFileError();
            if (file != nullptr && file->GetCode() == kLockedFileCode)
                return StrFormat("File '%s' is locked", file->GetPath().c_str());
            if (file != nullptr && file->GetCode() == kNoPermissionCode)
                return StrFormat("There is not enough permission to access the file '%s'", file->GetPath().c_str());
            return kListingFailed;
        }
        const std::string text = error->GetDescription();
        return text.empty() ? std::string(kListingFailed) : text;
    }
    return kListingFailed;
}

std::string DiskPerformanceTestHolderJob::FormatSummary(bool stopped) const {
    const char* word = stopped ? "Stopped" : "Complete";
    const int64_t elapsed = SteadyNanos() - startNs_;
    const uint32_t files = FileCount();
    if (LazyIndexing()) {
        return StrFormat("%s, average listing speed %u files/s, %u files total", word,
                         static_cast<unsigned>(RatePerSecond(files, elapsed)), files);
    }
    const uint64_t hashed = HashedBytes();
    return StrFormat("%s, average hashing speed %LZ/s (%LZ total in %u files)", word, RatePerSecond(hashed, elapsed),
                     hashed, files);
}

void DiskPerformanceTestHolderJob::OnThreadTimer() {
    if (IsCancelled()) {
        Complete();
        return;
    }
    testJob_->SecondsTick();
    const int64_t now = SteadyNanos();
    const TransferSize::SizeAndFiles size = testJob_->GetTransferSize().GetTotalFolderSize();
    const uint64_t hashed = HashedBytes();
    const bool lazy = LazyIndexing();
    const int state = testJob_->GetJobState();

    if (state == static_cast<int>(JobState::CRITICAL_ERROR)) {
        SendReply(CriticalErrorText(), SE_UNKNOWN_ERROR, true);
        Complete();
        return;
    }
    if (state == static_cast<int>(JobState::SEEDING) || size.GetFiles() > kMaxFiles) {
        SendReply(FormatSummary(false), true);
        Complete();
        return;
    }
    // A quiet second: the next rate covers it as well.
    if (size.GetFiles() == lastSize_.GetFiles() && hashed == lastHashedBytes_) return;

    const int64_t dt = now - lastReportNs_;
    const uint32_t previousFiles = lastSize_.GetFiles();
    const uint64_t previousHashed = lastHashedBytes_;
    lastReportNs_ = now;
    lastSize_ = size;
    lastHashedBytes_ = hashed;
    if (lazy) {
        SendReply(StrFormat("Listing speed %u files/s, %u files total",
                            static_cast<unsigned>(RatePerSecond(size.GetFiles() - previousFiles, dt)),
                            size.GetFiles()));
    } else {
        SendReply(StrFormat("Hashing speed %LZ/s (%LZ total in %u files)", RatePerSecond(hashed - previousHashed, dt),
                            hashed, size.GetFiles()));
    }
}

bool DiskPerformanceTestHolderJob::Complete() {
    // The list forgets the timer once it is released; the pass that runs
    // this step holds it until the step returns.
    timer_.reset();
    Unregister();
    delete this;
    return true;
}

void DiskPerformanceTestHolderJob::Cancel() {
    if (IsCancelled()) return;
    SendReply(FormatSummary(true), true);
    BaseMCActionJob::Cancel();
    // The handler itself is going: no later step may find the core gone.
    if (LockHandler() == nullptr) Complete();
}
