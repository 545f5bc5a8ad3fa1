#pragma once
// The shell's one reader of the core's state for the user interface, and the
// carrier of the user's pause, resume and debug-logging commands. A poller
// thread ticks once a second and queues a status refresh on the serial core
// queue; the refresh reads the core under the core lock and writes the
// fields of CoreStatus that changed. Observers hear of a changed status on
// the shell's loop, with a copy of it.
//
// Threads: the poller thread (ticks), the core queue's worker (refreshes and
// commands, one at a time, each under the core lock for its whole run), the
// shell's loop (commands from the menu, the "TrovelOn..." handlers, status
// observers), any thread for the readers. status_, canPause_ and
// debugLogging_ are guarded by mutex_, taken after the core lock, never
// before it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "desktop/CoreEventNotifier.h"
#include "desktop/CoreQueue.h"

struct SyncCoreError {
    int32_t type = 0;  // 1 error, 2 warning
    int64_t code = 0;
    std::string description;
    bool operator==(const SyncCoreError&) const = default;
};

struct CoreStatus {
    bool activeTransfer = false;
    bool paused = false;
    bool pausedFromUI = false;
    bool shuttingDown = false;
    bool starting = true;  // the first status only
    // A pause or resume is in flight: the refresh leaves the pause state alone.
    bool locked = false;
    uint64_t sendSpeed = 0;
    uint64_t recvSpeed = 0;
    std::vector<SyncCoreError> errors;
    std::vector<SyncCoreError> warnings;
    std::string speedString;
    std::string errorString;
    std::string activityUp = "Up";
    std::string activityDown = "Down";
    std::string activityState = "Working";
    bool operator==(const CoreStatus&) const = default;
};

class CoreController {
public:
    using Poster = CoreEventCenter::Poster;
    using Observer = std::function<void(const CoreStatus&)>;

    // Observes the centre's config-loaded, shutting-down, paused and resumed
    // notifications and starts the poller.
    CoreController(CoreEventCenter& center, Poster post);
    ~CoreController();
    CoreController(const CoreController&) = delete;
    CoreController& operator=(const CoreController&) = delete;

    bool IsCoreStarted() const { return !queue_.IsSuspended(); }
    // The serial core queue, for the shell's other core operations.
    CoreQueue& Queue() { return queue_; }
    // Any thread: resumes the queue once the core has started, then queues a
    // refresh unless one already waits.
    void RecheckStatus();
    // The loop: the menu's commands; the status shows the new state at once.
    void PauseSyncing();
    void ResumeSyncing();
    void SetDebugLogging(bool on);
    bool IsDebugLoggingEnabled() const;

    CoreStatus Status() const;
    bool CanPause() const;
    int64_t NotificationsCount() const;
    // A changed count reaches the count's observers on the loop.
    void SetNotificationsCount(int64_t count);
    // One status refresh on the calling thread, as the core queue runs it
    // (the benchmark times its hold of the core lock).
    void RefreshNow() { Refresh(); }
    // The observer runs on the loop after each change of the status.
    boost::signals2::connection ObserveStatus(Observer observer);
    // The observer runs on the loop after the notifications count changed;
    // it reads the count itself.
    boost::signals2::connection ObserveNotificationsCount(std::function<void()> observer);

private:
    void CheckCoreStatus();
    void Refresh();
    void OnShuttingDown();
    // Under mutex_: publishes a copy when the status differs from the last one sent.
    void PublishLocked();
    void PollerLoop();

    Poster post_;
    mutable std::mutex mutex_;
    CoreStatus status_;
    CoreStatus published_;
    bool canPause_ = false;
    bool debugLogging_ = false;
    bool closedForGood_ = false;
    int64_t notificationsCount_ = 0;
    using StatusSignal = boost::signals2::signal<void(const CoreStatus&)>;
    std::shared_ptr<StatusSignal> signal_ = std::make_shared<StatusSignal>();
    using CountSignal = boost::signals2::signal<void()>;
    std::shared_ptr<CountSignal> countSignal_ = std::make_shared<CountSignal>();
    std::vector<boost::signals2::scoped_connection> subscriptions_;

    std::mutex pollerMutex_;
    std::condition_variable pollerWake_;
    bool pollerStop_ = false;
    std::thread poller_;
    // Last: destroyed first, so that no operation outlives the fields it uses.
    CoreQueue queue_;
};

// The error line: "2 errors, 1 warning", "3 warning", "2 errors", or "".
std::string CoreErrorString(size_t errors, size_t warnings);
