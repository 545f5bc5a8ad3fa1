#include "core/status/CoreState.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/transfer/BaseTransfer.h"
#include "core/status/CoreError.h"
#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/state/links/ConsoleClientLink.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/services/SystemResources.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/AppSecrets.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kCoreStateSource = QS_ASSERT_SOURCE("core/CoreState");
// Line numbers the type assertions have always reported.
constexpr int kAddUnknownTypeLine = 149;
constexpr int kCountUnknownTypeLine = 454;

constexpr int64_t kMemoryCheckInterval = 300;
// Above this share of the machine's memory the agent shows the memory error.
constexpr double kMemoryLimitShare = 0.9;
constexpr int32_t kCoreDelay = 5;
constexpr int32_t kManagementDelay = 10;
constexpr int32_t kManagementPriority = 64;
constexpr int32_t kDefaultLockAccess = NoSharedLocksServerOnlineError::kReadOnlyAccess;

const char* TypeWord(int32_t type) { return type == BaseError::kError ? "error" : "warning"; }

bool IsExpiredJob(const BaseTransfer& transfer) {
    return transfer.GetTransferKind() == BaseTransfer::kTransferJobKind &&
           transfer.GetJobState() == BaseTransfer::kJobStateExpired;
}

}  // namespace

// ---- The secrets store's view

class CoreState::SecretsSink final : public CoreErrorSink {
public:
    explicit SecretsSink(CoreState& state) : state_(state) {}

    bool HasError(int64_t code) const override { return state_.FindError(code, false); }
    void AddError(int type, int64_t code, const std::string& text, int64_t delay, int64_t priority) override {
        state_.AddError(static_cast<BaseError::ErrorType>(type), code, text, static_cast<int32_t>(delay),
                        static_cast<int32_t>(priority));
    }
    void RemoveError(int64_t code, int64_t delay) override { state_.RemoveError(code, delay); }
    void Update() override { state_.Update(); }

private:
    CoreState& state_;
};

// ---- Signal

uint64_t CoreState::Signal::Connect(Slot slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = nextId_++;
    slots_.emplace_back(id, std::make_shared<Slot>(std::move(slot)));
    return id;
}

void CoreState::Signal::Disconnect(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->first != id) continue;
        slots_.erase(it);
        return;
    }
}

void CoreState::Signal::DisconnectAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.clear();
}

void CoreState::Signal::Emit(Event event) {
    std::vector<std::shared_ptr<Slot>> current;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slots_.empty()) return;
        current.reserve(slots_.size());
        for (const auto& entry : slots_) current.push_back(entry.second);
    }
    for (const std::shared_ptr<Slot>& slot : current) (*slot)(event);
}

// ---- Lifecycle

CoreState::CoreState() { CoreServices::AddListener(CoreListener{this, "CoreState"}); }

CoreState::~CoreState() {
    Stop();
    CoreServices::RemoveListener(this);
    changed.DisconnectAll();
}

void CoreState::Init(bool networkAvailable) {
    SetNetworkAvailable(networkAvailable);
    CoreServices* core = CoreServices::Get();
    if (ConsoleClient* client = core != nullptr ? core->GetConsoleClient() : nullptr)
        OnManagementClientStateChanged(client->GetConnectionState(), std::string());
    if (!secretsSink_) {
        secretsSink_ = std::make_unique<SecretsSink>(*this);
        AppSecrets::SetCoreErrorSink(secretsSink_.get());
    }
}

void CoreState::Stop() {
    if (!secretsSink_) return;
    AppSecrets::SetCoreErrorSink(nullptr);
    secretsSink_.reset();
}

// ---- Changing the collection

void CoreState::AddError(BaseError::ErrorType type, SYNC_ERROR code, const std::string& message,
                         int32_t delaySeconds, int32_t priority) {
    RunInMessageThread(
        [this, type, code, message, delaySeconds, priority] { DoAddError(type, code, message, delaySeconds, priority); });
}

void CoreState::AddError(const std::shared_ptr<BaseCoreError>& error) {
    if (!error) return;
    RunInMessageThread([this, error] { DoAddError(error); });
}

void CoreState::RemoveError(SYNC_ERROR code, int64_t delaySeconds) {
    RunInMessageThread([this, code, delaySeconds] { DoRemoveError(code, delaySeconds); });
}

void CoreState::DoAddError(BaseError::ErrorType type, SYNC_ERROR code, const std::string& message,
                           int32_t delaySeconds, int32_t priority) {
    auto it = errors.find(code);
    if (it != errors.end()) {
        // Cancels a delayed removal; the object keeps what it had.
        it->second->expiring = false;
        return;
    }
    std::shared_ptr<BaseCoreError> error;
    if (type == BaseError::kError)
        error = std::make_shared<CoreError>(code, message, delaySeconds);
    else if (type == BaseError::kWarning)
        error = std::make_shared<CoreWarning>(code, message, delaySeconds);
    else {
        ReportAssertFailure(kCoreStateSource, kAddUnknownTypeLine, kAssertCode);
        return;
    }
    error->SetPriority(priority);
    DoAddError(error);
}

void CoreState::DoAddError(const std::shared_ptr<BaseCoreError>& error) {
    if (errors.count(error->code) != 0) return;
    LogPrintMasked(LOG_GENERAL, "CoreState: added pending %s - code: %Lu, message: \"%s\", delay: %t sec",
                   TypeWord(error->type), error->code, SyncErrorMessage(error->code).c_str(), error->delay);
    errors.emplace(error->code, error);
    // Shown before it was handed over.
    if (error->active) TellListeners(error);
}

void CoreState::DoRemoveError(SYNC_ERROR code, int64_t delaySeconds) {
    auto it = errors.find(code);
    if (it == errors.end()) return;
    BaseCoreError& error = *it->second;
    if (delaySeconds > 0) {
        // The earlier deadline stands.
        if (!error.expiring) {
            error.expiring = true;
            error.expires_at = CoreNow.load(std::memory_order_relaxed) + delaySeconds;
        }
        return;
    }
    const bool wasActive = error.active;
    errors.erase(it);
    if (!wasActive) return;
    LogPrintMasked(LOG_GENERAL, "CoreState: removed error - code: %Lu, message: \"%s\"", code,
                   SyncErrorMessage(code).c_str());
    changed.Emit(ErrorsChanged);
}

void CoreState::TellListeners(const std::shared_ptr<BaseCoreError>& error) {
    ForEachCoreListener([&error](SyncCoreListener* listener) { listener->OnCoreError(error); });
}

// ---- Reading

CoreState::ErrorList CoreState::GetErrors(bool refresh) {
    if (refresh) Refresh();
    ErrorList list;
    for (const auto& [code, error] : errors) {
        if (!error->active) continue;
        ErrorEntry entry;
        entry.type = error->type;
        entry.code = code;
        entry.message = error->GetMessage();
        entry.last_updated = error->last_updated;
        entry.priority = error->priority;
        if (error->HasExtra()) {
            entry.extra = std::make_shared<BencodedDict>();
            error->FillExtra(*entry.extra);
        }
        list.push_back(std::move(entry));
    }
    return list;
}

bool CoreState::FindError(SYNC_ERROR code, bool refresh) {
    if (refresh) Refresh();
    return errors.count(code) != 0;
}

std::shared_ptr<BaseCoreError> CoreState::GetError(SYNC_ERROR code) const {
    auto it = errors.find(code);
    return it != errors.end() ? it->second : nullptr;
}

// ---- The tick

void CoreState::SecondsTick() {
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    if (now >= next_memory_check) {
        CheckMemory(PlatformApi::GetPhysicalMemorySize(), PlatformApi::GetResidentMemorySize());
        next_memory_check = now + kMemoryCheckInterval;
    }
    Refresh();
    Update();
}

void CoreState::Update() {
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    int64_t errorCount = 0;
    int64_t warningCount = 0;
    // Listeners told of an activation may add or remove entries: walk a copy
    // and skip entries that left the map meanwhile.
    std::vector<std::pair<SYNC_ERROR, std::shared_ptr<BaseCoreError>>> entries(errors.begin(), errors.end());
    for (auto& [code, error] : entries) {
        auto it = errors.find(code);
        if (it == errors.end() || it->second != error) continue;
        std::string text = error->GetMessage();
        if (text.empty()) text = SyncErrorMessage(code);
        if (!error->IsValid()) {
            const bool announce = error->expiring && error->active;
            errors.erase(it);
            if (announce) {
                LogPrintMasked(LOG_GENERAL, "CoreState: removed error - code: %Ld, message: \"%s\"", code,
                               text.c_str());
                changed.Emit(ErrorsChanged);
            }
            continue;
        }
        if (!error->active && now >= error->created + error->delay) {
            error->active = true;
            LogPrintMasked(LOG_GENERAL, "CoreState: activated %s - code: %Ld, message: \"%s\"", TypeWord(error->type),
                           code, text.c_str());
            changed.Emit(ErrorsChanged);
            TellListeners(error);
        }
        if (!error->active) continue;
        if (error->type == BaseError::kWarning)
            ++warningCount;
        else if (error->type == BaseError::kError)
            ++errorCount;
        else
            ReportAssertFailure(kCoreStateSource, kCountUnknownTypeLine, kAssertCode);
    }
    error_count.exchange(errorCount, std::memory_order_acq_rel);
    warning_count.exchange(warningCount, std::memory_order_acq_rel);
}

void CoreState::Refresh() {
    CoreLockGuard lock;
    CoreServices* core = CoreServices::Get();
    static const std::vector<BaseTransfer*> kNoTransfers;
    const std::vector<BaseTransfer*>& transfers = core != nullptr ? core->GetTransfers() : kNoTransfers;
    const TransferPeerCounts totals = core != nullptr ? core->GetPeerTotals() : TransferPeerCounts{};
    CheckPriorityPeers(transfers, totals);
    CheckLockServers(transfers, totals);
}

void CoreState::CheckPriorityPeers(const std::vector<BaseTransfer*>& transfers, const TransferPeerCounts& totals) {
    if (totals.priorityPeersConfigured == 0 || totals.priorityPeersConfigured == totals.priorityPeersConnected) {
        DoRemoveError(SE_NO_PRIORITY_PEERS_ONLINE, 0);
        return;
    }
    bool lacking = false;
    bool plural = false;
    for (const BaseTransfer* transfer : transfers) {
        if (IsExpiredJob(*transfer)) continue;
        const TransferPeerCounts counts = transfer->GetPeerCounts();
        if (counts.priorityPeersConfigured == 0 || counts.priorityPeersConnected != 0) continue;
        lacking = true;
        if (counts.priorityPeersConfigured >= 2) {
            plural = true;
            break;
        }
    }
    if (!lacking) {
        DoRemoveError(SE_NO_PRIORITY_PEERS_ONLINE, 0);
        return;
    }
    if (auto existing = CastCoreError<NoPriorityPeersOnlineError>(GetError(SE_NO_PRIORITY_PEERS_ONLINE))) {
        existing->plural = plural;
        return;
    }
    if (errors.count(SE_NO_PRIORITY_PEERS_ONLINE) != 0) return;
    DoAddError(std::make_shared<NoPriorityPeersOnlineError>(plural));
}

void CoreState::CheckLockServers(const std::vector<BaseTransfer*>& transfers, const TransferPeerCounts& totals) {
    if (totals.lockServersConfigured == 0 || totals.lockServersConnected >= totals.lockServersConfigured) {
        DoRemoveError(SE_SL_SERVER_CONNECTION_LOST, 0);
        return;
    }
    const BaseTransfer* lacking = nullptr;
    for (const BaseTransfer* transfer : transfers) {
        if (IsExpiredJob(*transfer)) continue;
        const std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController();
        if (!controller || !controller->IsStarted() || !controller->HasSharedLockClient()) continue;
        const TransferPeerCounts counts = transfer->GetPeerCounts();
        if (counts.lockServersConfigured != 0 && counts.lockServersConnected < counts.lockServersConfigured) {
            lacking = transfer;
            break;
        }
    }
    if (lacking == nullptr) {
        DoRemoveError(SE_SL_SERVER_CONNECTION_LOST, 0);
        return;
    }
    const std::shared_ptr<TransferSettings> settings = lacking->GetSettings();
    const auto access = static_cast<uint32_t>(
        settings ? settings->Get<int>(tsid::shared_locks_allowed_access_when_no_server) : kDefaultLockAccess);
    if (auto existing = CastCoreError<NoSharedLocksServerOnlineError>(GetError(SE_SL_SERVER_CONNECTION_LOST))) {
        if (existing->access == access) return;
    }
    DoRemoveError(SE_SL_SERVER_CONNECTION_LOST, 0);
    DoAddError(std::make_shared<NoSharedLocksServerOnlineError>(access));
}

void CoreState::CheckMemory(uint64_t physicalBytes, uint64_t residentBytes) {
    if (physicalBytes == 0 || residentBytes == 0) return;
    const double share = static_cast<double>(residentBytes) / static_cast<double>(physicalBytes);
    LogPrintMasked(LOG_GENERAL, "CoreState: Total memory: %Lu, used by Rezo: %Lu, percentage used: %0.2lf",
                   physicalBytes, residentBytes, share * 100.0);
    // The loads as the resources monitor last measured them; none before it exists.
    if (const SystemResources* monitor = CoreServices::Get() ? CoreServices::Get()->GetSystemResources()
                                                                   : nullptr) {
        LogPrintMasked(LOG_GENERAL, "CoreState: Cpu load: %u", monitor->GetCpuLoad());
        LogPrintMasked(LOG_GENERAL, "CoreState: Process cpu load: %u", monitor->GetProcessCpuLoad());
    }
    if (share > kMemoryLimitShare)
        AddError(BaseError::kError, SE_NOT_ENOUGH_MEMORY, std::string(), kCoreDelay, 0);
    else
        RemoveError(SE_NOT_ENOUGH_MEMORY, 0);
}

// ---- The core's own conditions

void CoreState::SetNetworkAvailable(bool available) {
    if (available)
        RemoveError(SE_NO_NETWORK, 0);
    else
        AddError(BaseError::kError, SE_NO_NETWORK, std::string(), kCoreDelay, 0);
}

void CoreState::OnManagementClientStateChanged(int32_t state, const std::string& /*message*/) {
    if (state == kManagementConnected || state == kManagementPendingApproval) {
        RemoveError(SE_NO_MANAGEMENT_SERVER_CONNECTION, kCoreDelay);
        RemoveError(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, kCoreDelay);
        return;
    }
    // The fingerprint error says more than a missing connection.
    if (FindError(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, false)) return;
    AddError(BaseError::kError, SE_NO_MANAGEMENT_SERVER_CONNECTION, std::string(), kManagementDelay,
             kManagementPriority);
}

void CoreState::OnManagementConnectionError(int64_t code, const std::string& message) {
    if (code == SE_ENC_PEER_VERIFY_ERROR) {
        AddError(BaseError::kError, SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT,
                 SyncErrorMessageWithDetail(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, message), kCoreDelay,
                 kManagementPriority);
        RemoveError(SE_NO_MANAGEMENT_SERVER_CONNECTION, 0);
        return;
    }
    RemoveError(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, 0);
    if (code == 0) return;
    const std::string text = SyncErrorMessageWithDetail(SE_NO_MANAGEMENT_SERVER_CONNECTION, message);
    // A new text replaces the object; the same one only cancels a removal.
    const std::shared_ptr<BaseCoreError> existing = GetError(SE_NO_MANAGEMENT_SERVER_CONNECTION);
    if (existing && existing->GetMessage() != text) RemoveError(SE_NO_MANAGEMENT_SERVER_CONNECTION, 0);
    AddError(BaseError::kError, SE_NO_MANAGEMENT_SERVER_CONNECTION, text, kCoreDelay, kManagementPriority);
}

void CoreState::OnSettingsFileResult(const std::string& fileName, bool succeeded) {
    // The failed file operation's errno, before anything here can change it.
    const int systemError = errno;
    if (fileName != "settings.dat" && fileName != "sync.dat") return;
    CoreLockGuard lock;
    // A file written or read: the drives are measured again at the next tick.
    if (SystemResources* monitor = CoreServices::Get() ? CoreServices::Get()->GetSystemResources() : nullptr)
        monitor->RefreshDiskStats();
    const std::shared_ptr<BaseCoreError> entry = GetError(SE_SETTINGS_NO_ACCESS);
    if (auto existing = CastCoreError<SettingsFilesError>(entry)) {
        if (succeeded)
            existing->RemoveFile(fileName);
        else
            existing->AddFile(fileName);
        if (!existing->IsValid()) DoRemoveError(SE_SETTINGS_NO_ACCESS, 0);
        return;
    }
    if (entry || succeeded) return;
    auto error = std::make_shared<SettingsFilesError>(systemError);
    error->AddFile(fileName);
    DoAddError(error);
}

void CoreState::SetFreeSpaceScope(int32_t scope, const std::string& message) {
    RunInMessageThread([this, scope, message] { DoSetFreeSpaceScope(scope, message); });
}

void CoreState::DoSetFreeSpaceScope(int32_t scope, const std::string& message) {
    CoreServices* core = CoreServices::Get();
    const std::shared_ptr<BaseCoreError> entry = GetError(SE_RUNNING_OUT_OF_FREE_SPACE);
    if (scope == CoreErrorFreeSpace::kNoScope) {
        if (entry && core != nullptr) core->ForceSaveState("has free space", true);
        DoRemoveError(SE_RUNNING_OUT_OF_FREE_SPACE, 0);
        return;
    }
    const auto newScope = static_cast<CoreErrorFreeSpace::Scope>(scope);
    if (auto existing = CastCoreError<CoreErrorFreeSpace>(entry)) {
        if (existing->GetScope() != newScope && core != nullptr) core->ForceSaveState("update scope", true);
        existing->SetScope(newScope);
        return;
    }
    if (entry) return;
    if (core != nullptr) core->ForceSaveState("new error", true);
    DoAddError(std::make_shared<CoreErrorFreeSpace>(newScope, message, kCoreDelay));
}

void CoreState::SetStuckJobs(const std::vector<std::string>& texts) {
    RunInMessageThread([this, texts] { DoSetStuckJobs(texts); });
}

void CoreState::DoSetStuckJobs(const std::vector<std::string>& texts) {
    if (texts.empty()) {
        DoRemoveError(SE_STUCK_JOBS_ACTIVITY_ERROR, 0);
        return;
    }
    std::string detail;
    for (const std::string& text : texts) {
        detail += '\n';
        detail += text;
    }
    const std::string message = SyncErrorMessageWithDetail(SE_STUCK_JOBS_ACTIVITY_ERROR, detail);
    if (const std::shared_ptr<BaseCoreError> existing = GetError(SE_STUCK_JOBS_ACTIVITY_ERROR)) {
        if (existing->GetMessage() == message) return;
        DoRemoveError(SE_STUCK_JOBS_ACTIVITY_ERROR, 0);
    }
    DoAddError(BaseError::kError, SE_STUCK_JOBS_ACTIVITY_ERROR, message, kCoreDelay, 0);
}

void CoreState::SetAgentTagsCondition(const std::string& name, const std::string& text) {
    RunInMessageThread([this, name, text] { DoSetAgentTagsCondition(name, text); });
}

void CoreState::DoSetAgentTagsCondition(const std::string& name, const std::string& text) {
    auto existing = CastCoreError<AgentTagsConditionError>(GetError(SE_SM_TAGS_CONDITION));
    if (text.empty()) {
        // The next update drops an object left without conditions.
        if (existing) existing->RemoveText(name);
        return;
    }
    if (!existing) {
        if (errors.count(SE_SM_TAGS_CONDITION) != 0) return;
        existing = std::make_shared<AgentTagsConditionError>();
        DoAddError(existing);
    }
    existing->SetText(name, text);
}

void CoreState::SetTrackerTime(uint32_t trackerTime) {
    if (trackerTime == UINT32_MAX) return;
    tracker_time_offset =
        static_cast<int32_t>(CoreWallNow.load(std::memory_order_relaxed) - static_cast<int64_t>(trackerTime));
}
