/*
 * Turns the state of the sync core into one status value for the user interface and carries pause,
 * resume and debug-logging requests back to the core. Core events and a poller thread queue a
 * refresh, which reads the core under its lock, updates the status under mutex_ and publishes it.
 * Publishing posts a copy to the observers only when something differs from the last one sent.
 * Where both locks are needed, the core lock is taken before mutex_; the opposite order could
 * deadlock. Jobs that need a running core wait in the queue, which is closed for good at shutdown.
 */
#include "desktop/CoreController.h"

#include <chrono>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/base/SuspendState.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/transfer/BaseTransfer.h"
#include "util/codec/TextForms.h"
#include "util/print/LogPrint.h"

namespace {

constexpr auto kPollInterval = std::chrono::seconds(1);
constexpr const char* kRecheckStatus = "recheckStatus";
constexpr const char* kChangeSyncingState = "changeSyncingState";
constexpr const char* kDebugLogging = "debugLogging";
constexpr int kPauseAssertLine = 243;
constexpr int kResumeAssertLine = 265;

// Core lock held.
bool AllowPauseFromUI(SyncManager& core) {
    // Missing settings count as "pausing not allowed".
    TransferSettings* settings = core.GetCoreSettings();
    return settings != nullptr && settings->Get<bool>(tsid::allow_pause_from_ui);
}

// The result tells whether the field changed, so that callers can rebuild derived texts only when
// needed.
template <class T>
bool Assign(T& field, const T& value) {
    if (field == value) return false;
    field = value;
    return true;
}

}  // namespace

// For example, 2 and 1 give "2 errors, 1 warning", 0 and 3 give "3 warning", and 0 and 0 give an
// empty string.
std::string CoreErrorString(size_t errors, size_t warnings) {
    std::string text = errors != 0 ? std::to_string(errors) + " errors" : std::string();
    if (warnings != 0) text += (text.empty() ? "" : ", ") + std::to_string(warnings) + " warning";
    return text;
}

// ---------------------------------------------------------------- the loop

CoreController::CoreController(CoreEventCenter& center, Poster post)
    : post_(std::move(post)), queue_(!SyncManager::IsStarted()) {
    status_.speedString = StringForSpeed(0, 0, false);
    // The starting status counts as already published, so observers hear nothing until a field
    // differs from it.
    published_ = status_;
    subscriptions_.emplace_back(center.Observe("TrovelOnConfigLoaded", [this](auto&) { RecheckStatus(); }));
    subscriptions_.emplace_back(center.Observe("TrovelOnShuttingDown", [this](auto&) { OnShuttingDown(); }));
    subscriptions_.emplace_back(center.Observe("TrovelOnSyncPaused", [this](auto&) { RecheckStatus(); }));
    subscriptions_.emplace_back(center.Observe("TrovelOnSyncResumed", [this](auto&) { RecheckStatus(); }));
    // Started last, because its first tick may run at once and uses the queue and the status set
    // up above.
    poller_ = std::thread([this] { PollerLoop(); });
}

CoreController::~CoreController() {
    {
        // The flag is set under the mutex the poller waits with; otherwise the wake-up could fall
        // between its test of the flag and its sleep and be lost.
        std::lock_guard lock(pollerMutex_);
        pollerStop_ = true;
    }
    pollerWake_.notify_all();
    // Joined before the queue is closed and the members go, since a tick in progress still uses
    // them.
    poller_.join();
    subscriptions_.clear();
    queue_.Close();
}

void CoreController::PauseSyncing() {
    {
        std::lock_guard lock(mutex_);
        // Shows the pause at once, before the core has acted. While locked is set, Refresh leaves
        // the shown state alone, so a refresh that runs before the job below cannot flip the
        // display back to "not paused".
        status_.locked = status_.paused = status_.pausedFromUI = true;
        PublishLocked();
    }
    queue_.AddUnique(kChangeSyncingState, true, [this] {
        CoreLockGuard core;
        if (!SyncManager::IsStarted()) ReportAssertFailure(QS_ASSERT_SOURCE("SyncCoreController"), kPauseAssertLine, kAssertCode);
        if (SyncManager::syncManager != nullptr) SyncManager::syncManager->Pause(SuspendState::kUserPause, 0);
        std::lock_guard lock(mutex_);
        status_.locked = false;
        PublishLocked();
    });
}

void CoreController::ResumeSyncing() {
    {
        std::lock_guard lock(mutex_);
        status_.locked = true;
        status_.paused = status_.pausedFromUI = false;
        PublishLocked();
    }
    queue_.AddUnique(kChangeSyncingState, true, [this] {
        CoreLockGuard core;
        if (!SyncManager::IsStarted()) ReportAssertFailure(QS_ASSERT_SOURCE("SyncCoreController"), kResumeAssertLine, kAssertCode);
        SyncManager* manager = SyncManager::syncManager;
        if (manager != nullptr) manager->Resume(SuspendState::kUserPause);
        // Resuming lifts only the user's pause. If another source still holds the core, paused
        // goes back to true while pausedFromUI stays false, which the next refresh words as
        // "Paused by administrator".
        const bool stillHeld = manager != nullptr && manager->GetPauseState().Has(SuspendState::kAnySource);
        std::lock_guard lock(mutex_);
        status_.paused = stillHeld;
        status_.locked = false;
        PublishLocked();
    });
}

// The wish is stored first, so IsDebugLoggingEnabled answers with it even while the core has not
// started and the change is still queued. mutex_ is released before the core is called. Refresh
// also comes through here, with the core lock held.
void CoreController::SetDebugLogging(bool on) {
    {
        std::lock_guard lock(mutex_);
        debugLogging_ = on;
    }
    if (IsCoreStarted()) {
        SyncManager::SetDebugLogging(on);
        return;
    }
    queue_.AddUnique(kDebugLogging, true, [on] { SyncManager::SetDebugLogging(on); });
}

bool CoreController::IsDebugLoggingEnabled() const {
    std::lock_guard lock(mutex_);
    return debugLogging_;
}

// The core is going away: nothing queued may reach it.
void CoreController::OnShuttingDown() {
    queue_.Close();
    std::lock_guard lock(mutex_);
    closedForGood_ = true;
    status_.shuttingDown = true;
    status_.activeTransfer = false;
    PublishLocked();
}

CoreStatus CoreController::Status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

bool CoreController::CanPause() const {
    std::lock_guard lock(mutex_);
    return canPause_;
}

int64_t CoreController::NotificationsCount() const {
    std::lock_guard lock(mutex_);
    return notificationsCount_;
}

void CoreController::SetNotificationsCount(int64_t count) {
    {
        std::lock_guard lock(mutex_);
        // An unchanged count posts nothing. Observers get no value and read NotificationsCount
        // themselves, so they see the newest count even when several posts are pending.
        if (notificationsCount_ == count) return;
        notificationsCount_ = count;
    }
    std::weak_ptr<CountSignal> weak = countSignal_;
    post_([weak] {
        if (const auto signal = weak.lock()) (*signal)();
    });
}

boost::signals2::connection CoreController::ObserveStatus(Observer observer) {
    // A new observer is not told the current status; it has to read Status() for its starting
    // point.
    return signal_->connect(std::move(observer));
}

boost::signals2::connection CoreController::ObserveNotificationsCount(std::function<void()> observer) {
    return countSignal_->connect(std::move(observer));
}

// Call with mutex_ held. The poster must hand the callback on rather than run it inline, or
// observers would run under mutex_ and block when they call Status(). The copy fixes the value at
// this moment, and the weak pointer turns a callback that arrives after the signal is gone into a
// no-op.
void CoreController::PublishLocked() {
    if (status_ == published_) return;
    published_ = status_;
    std::weak_ptr<StatusSignal> weak = signal_;
    post_([weak, copy = status_] {
        if (const auto signal = weak.lock()) (*signal)(copy);
    });
}

// ---------------------------------------------------------------- any thread

void CoreController::CheckCoreStatus() {
    {
        std::lock_guard lock(mutex_);
        // After shutdown the queue's state is left as it is, even if a late event still asks for a
        // recheck.
        if (closedForGood_) return;
    }
    queue_.SetSuspended(!SyncManager::IsStarted());
}

void CoreController::RecheckStatus() {
    CheckCoreStatus();
    queue_.AddUnique(kRecheckStatus, false, [this] { Refresh(); });
}

// ---------------------------------------------------------------- poller thread

void CoreController::PollerLoop() {
    std::unique_lock lock(pollerMutex_);
    while (!pollerStop_) {
        // Released during the tick so that the destructor can set the stop flag meanwhile; the
        // wait below tests the flag before sleeping and then ends without the one-second delay.
        lock.unlock();
        // Before the core has started a tick does nothing: the refresh
        // waits for the notifications that resume the queue.
        if (IsCoreStarted()) RecheckStatus();
        lock.lock();
        pollerWake_.wait_for(lock, kPollInterval, [&] { return pollerStop_; });
    }
}

// ---------------------------------------------------------------- core queue worker

void CoreController::Refresh() {
    CoreLockGuard core;
    SyncManager* manager = SyncManager::syncManager;
    // Only shuttingDown changes here; the other fields keep their last values, as there is no
    // usable core to read.
    if (manager == nullptr || manager->IsShutdownStarted()) {
        std::lock_guard lock(mutex_);
        status_.shuttingDown = true;
        PublishLocked();
        return;
    }

    const bool coreDebug = SyncManager::IsDebugLogging();
    // The core's own setting wins: a change made elsewhere is taken over here, so the menus show
    // what is in force.
    if (IsDebugLoggingEnabled() != coreDebug) SetDebugLogging(coreDebug);

    const bool allowPause = AllowPauseFromUI(*manager);
    // The core's per-second totals hold only the rates; bytes left, times to
    // finish and the last completed synchronisation come from the transfers.
    TransferStats stats;
    for (const BaseTransfer* transfer : manager->GetTransfers()) {
        // Expired transfers would otherwise add their bytes and rates to the totals.
        if (transfer->GetJobState() == BaseTransfer::kJobStateExpired) continue;
        stats.Add(transfer->GetStats());
    }
    const bool paused = manager->GetPauseState().Has(SuspendState::kAnySource);
    const bool pausedFromUI = manager->GetPauseState().Has(SuspendState::kUserPause);
    const bool bytesLeft = stats.pendingDownloadBytes > 0 || stats.pendingUploadBytes > 0;
    const int64_t lastSync = stats.lastSyncCompleted;
    const bool active = manager->IsActive();
    // Clamped before the cast, since a rate of -1 would become 18446744073709551615.
    const uint64_t up = static_cast<uint64_t>(std::max<int64_t>(stats.upRate, 0));
    const uint64_t down = static_cast<uint64_t>(std::max<int64_t>(stats.downRate, 0));
    const bool bits = g_coreSettings.gui_use_bits != 0;

    std::vector<SyncCoreError> errors;
    std::vector<SyncCoreError> warnings;
    // Entries that are neither errors nor warnings are dropped.
    for (const CoreState::ErrorEntry& entry : manager->GetCoreState().GetErrors(false)) {
        SyncCoreError e{entry.type, static_cast<int64_t>(entry.code), entry.message};
        if (entry.type == BaseError::kError)
            errors.push_back(std::move(e));
        else if (entry.type == BaseError::kWarning)
            warnings.push_back(std::move(e));
    }

    // Taken only now, after the core has been read, so that Status() callers do not wait for the
    // walk over the transfers.
    std::lock_guard lock(mutex_);
    canPause_ = allowPause;
    // A pause or resume is still queued, so the whole status stays as the request left it;
    // canPause_ above is not part of it and is updated regardless.
    if (!status_.locked) {
        Assign(status_.paused, paused);
        Assign(status_.pausedFromUI, pausedFromUI);
        // A pause outranks the other texts. "Last synced" appears only with nothing left to
        // transfer and a known completion time; 0 means none, and the text stays empty.
        if (paused)
            Assign(status_.activityState, std::string(pausedFromUI ? "Paused by user" : "Paused by administrator"));
        else if (bytesLeft || lastSync == 0)
            Assign(status_.activityState, std::string());
        else
            Assign(status_.activityState,
                   "Last synced " + StringFriendlyLastActionDate(lastSync, kDateStyleMedium, kDateStyleNone));
        Assign(status_.activeTransfer, active);

        // Both assignments run before the test; written directly into the || the second would be
        // skipped whenever the first reports a change, leaving recvSpeed stale.
        const bool upChanged = Assign(status_.sendSpeed, up);
        const bool downChanged = Assign(status_.recvSpeed, down);
        if (upChanged || downChanged) {
            status_.speedString = StringForSpeed(up, down, bits);
            status_.activityUp = stats.pendingUploadBytes > 0
                                     ? ProgressStringForSpeed(up, static_cast<uint64_t>(stats.pendingUploadBytes),
                                                              static_cast<uint64_t>(std::max<int64_t>(stats.uploadEta, 0)),
                                                              "\u2191", bits)
                                     : std::string();
            status_.activityDown =
                stats.pendingDownloadBytes > 0
                    ? ProgressStringForSpeed(down, static_cast<uint64_t>(stats.pendingDownloadBytes),
                                             static_cast<uint64_t>(std::max<int64_t>(stats.downloadEta, 0)), "\u2193",
                                             bits)
                    : std::string();
        }

        // Entries are compared, not only counted: the same number of other
        // errors is a change the menus must show.
        const bool errorsChanged = Assign(status_.errors, errors);
        const bool warningsChanged = Assign(status_.warnings, warnings);
        if (errorsChanged || warningsChanged)
            status_.errorString = CoreErrorString(status_.errors.size(), status_.warnings.size());
    }
    PublishLocked();
}
