// The core listener list, the core object's reactions to setting changes,
// the debug-logging switch and event ids.

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <typeinfo>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "net/NetGlobals.h"
#include "core/scale/ElectionTiming.h"
#include "util/bencode/bencoding.h"

namespace {

// detect_stuck_jobs_timeout when a change carries no value.
constexpr int32_t kDefaultStuckJobsTimeout = 300;

// The type check has to come before the static_cast, since the cast itself verifies nothing. A
// missing value and a value of another type are treated alike: with a fallback of 300, both a null
// pointer and a string value give 300.
int32_t IntValue(const TransferSettings::BaseVal* value, int32_t fallback) {
    if (value == nullptr || value->GetType() != typeid(int)) return fallback;
    return static_cast<const TransferSettings::TypedVal<int>*>(value)->GetValue();
}

}  // namespace

// ---- Listeners

void SyncManager::AddTransferListener(const CoreListener& entry) {
    // The entry reaches the transfers that are in the list at this moment; nothing here keeps it
    // for a transfer added later.
    for (BaseTransfer* transfer : transfers_) transfer->AddListener(entry);
}

void SyncManager::RemoveTransferListener(SyncCoreListener* listener) {
    for (BaseTransfer* transfer : transfers_) transfer->RemoveListener(listener);
}

// ---- Setting reactions

void SyncManager::OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* now,
                                   const TransferSettings::BaseVal* old) {
    switch (id) {
        case tsid::net_speed_hard_limit_kbps:
            // A change without a value counts as 0, which the conversion turns into no limit.
            Net::GetGlobals().SetHardLimit(HardRateLimitFromKbps(IntValue(now, 0)));
            break;
        case tsid::enable_core_dump:
            // The presence of an old value tells a real change from the replay of settings at
            // start-up; it matters only for mode 2, which is also the mode used when no value
            // comes.
            ApplyCoreDumpMode(IntValue(now, 2), old != nullptr);
            break;
        case tsid::detect_stuck_jobs_timeout:
            if (jobActivity_) {
                const int seconds = IntValue(now, kDefaultStuckJobsTimeout);
                LogPrintMasked(LOG_GENERAL, "update detect_stuck_jobs_timeout=%d for global job monitor", seconds);
                jobActivity_->SetStuckTimeout(seconds);
            }
            break;
        // Every cluster of the process elects at this pace.
        case tsid::raft_hb_sec:
            Scaleout::SetHeartbeatInterval(IntValue(now, Scaleout::kDefaultHeartbeatSeconds));
            break;
        // Folder scanners: their custom delays.
        case tsid::file_delay:
            if (scannerHolder_) scannerHolder_->ReloadDelays();
            break;
        default:
            break;
    }
    // This runs after the switch for every id, so a flagged setting is tracked whether or not a
    // case above reacted to it. A change without a new value leaves the restart record as it is.
    if (now != nullptr && (now->flags & kRestartFlag) != 0) TrackRestart(*now, old);
}

// Keeps, for each changed setting, the value from before its first change, which is the one a
// restart would replace. Going 5, 7, 9 stores 5 at the first step and leaves it alone at the
// second; going back to 5 then matches the stored value and removes the entry, so that setting no
// longer asks for a restart.
void SyncManager::TrackRestart(const TransferSettings::BaseVal& now, const TransferSettings::BaseVal* old) {
    const std::string& name = now.name;
    auto it = restartRequired_.find(name);
    if (it != restartRequired_.end()) {
        if (it->second->Equals(now)) {
            LogPrint(LOG_GENERAL, "setting '%s' reset to applied value", name.c_str());
            restartRequired_.erase(it);
        }
        return;
    }
    // Without an old value there is nothing a later change could be compared with, so no entry is
    // made.
    if (old == nullptr) return;
    LogPrint(LOG_GENERAL, "setting '%s' has been updated, a core restart %s requested", name.c_str(),
             restartRequired_.empty() ? "will be" : "already");
    // The map needs a copy of its own: OnSettingValueChanged passes objects that live only until
    // it returns.
    restartRequired_.emplace(name, old->Clone());
}

void SyncManager::OnSettingValueChanged(const std::string& name, const std::string& oldValue,
                                        const std::string& newValue) {
    if (!SettingNeedsRestartByName(name.c_str())) return;
    // Both values carry the restart flag because OnSettingChanged tracks only flagged ones. The id
    // is the same for every setting that comes this way; the name is what keeps their restart
    // entries apart.
    const TransferSettings::TypedVal<std::string> now(kGlobalSettingId, name, kRestartFlag, newValue);
    const TransferSettings::TypedVal<std::string> old(kGlobalSettingId, name, kRestartFlag, oldValue);
    OnSettingChanged(kGlobalSettingId, &now, &old);
}

std::vector<std::string> SyncManager::GetRestartRequiredSettings() const {
    std::vector<std::string> names;
    names.reserve(restartRequired_.size());
    for (const auto& entry : restartRequired_) names.push_back(entry.first);
    return names;
}

void SyncManager::WriteRestartRequired(BencodedDict& out) const {
    out.Erase("restartRequired");
    out.InsertBool("restartRequired", IsRestartRequired());
}

uint32_t SyncManager::HardRateLimitFromKbps(int32_t kbps) {
    // Zero and negative values both mean that no hard limit applies.
    if (kbps <= 0) return kNoHardRateLimit;
    if (kbps > kMaxHardRateLimitKbps) {
        LogPrint(LOG_GENERAL, "net.speed_hard_limit_kbps %d is out of range, using %d", kbps, kMaxHardRateLimitKbps);
        kbps = kMaxHardRateLimitKbps;
    }
    // The range checks come first, so the cast never sees a negative number and the product is
    // bounded by the cap. For example, 500 becomes 512000.
    return static_cast<uint32_t>(kbps) * 1024u;
}

void SyncManager::ApplyCoreDumpMode(int32_t mode, bool hasOld) {
    // The limits are read once, before the first change made here, and every mode starts from that
    // saved copy. Reading them again later would return what an earlier mode had set, and mode 2
    // could not restore the original.
    if (!coreLimitsSaved_) {
        if (getrlimit(RLIMIT_CORE, &savedCoreLimits_) != 0) {
            LogPrint(LOG_GENERAL, "'enable_core_dump' was not applied: failed to getrlimit (%d)", errno);
            return;
        }
        // Set only after a successful read, so a failed attempt is repeated at the next change.
        coreLimitsSaved_ = true;
    }
    rlimit limits = savedCoreLimits_;
    switch (mode) {
        case 0:
            limits.rlim_cur = 0;
            break;
        case 1:
            // Only the soft limit is ever altered. The hard limit stays as saved, which is why
            // mode 1 can raise the soft limit again after mode 0 has set it to zero.
            limits.rlim_cur = savedCoreLimits_.rlim_max;
            break;
        // On a real change, such as from 0 to 2, the untouched saved copy goes to setrlimit and
        // undoes the earlier mode.
        case 2:
            // The start-up replay keeps whatever the process was given.
            if (!hasOld) return;
            break;
        default:
            LogPrint(LOG_GENERAL, "wrong mode for 'enable_core_dump' - %d", mode);
            return;
    }
    if (setrlimit(RLIMIT_CORE, &limits) != 0)
        LogPrint(LOG_GENERAL, "'enable_core_dump' was not applied: failed to setrlimit (%d)", errno);
}

// ---- Debug logging

void SyncManager::SetDebugLogging(bool on) {
    DebugOptions* options = GetDebugOptions();
    // An unchanged state ends here, so it causes neither a save nor a notification.
    if (options == nullptr || on == IsDebugLogging()) return;
    options->SetDebugLogging(on);
    options->Save();
    // Taken only after the options are saved, so the save does not hold up other users of the core
    // lock; the listeners are called with it held.
    CoreLockGuard lock;
    ForEachCoreListener([on](SyncCoreListener* listener) { listener->OnDebugLoggingChanged(on); });
}

bool SyncManager::IsDebugLogging() {
    const DebugOptions* options = GetDebugOptions();
    return options != nullptr && options->IsDebugLoggingEnabled();
}

// ---- Event ids

uint64_t SyncManager::GetNextEventID() { return ::GetNextEventID(); }

void SyncManager::VerifyMaxEventID(uint64_t id) { CoreEventIds().VerifyMax(id, CoreWallNow.load(std::memory_order_relaxed)); }
