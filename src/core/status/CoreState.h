#pragma once
// The agent's core errors and warnings: at most one object per code, shown
// once its delay has passed, removed at once or after a delay, counted, and
// announced to the core listeners and to the observers of `changed`. The
// core state raises and clears several codes itself (network, memory,
// management console, settings files, disk space, stuck jobs, agent tags,
// priority peers, lock servers); other subsystems use AddError/RemoveError.
//
// Threads: `errors_` and the objects in it are touched only on the core
// message thread or under the core lock. AddError, RemoveError and the
// Set... operations hand their work to RunInMessageThread (at once on "mt",
// else queued); the refresh
// checks and OnSettingsFileResult take the core lock themselves. Readers
// (GetErrors, FindError, GetError) run on "mt" or under the core lock. The two
// counts are atomics, read from any thread. `changed` keeps its slots behind
// its own mutex and calls them on the emitting thread (the core thread).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/status/BaseError.h"
#include "events/SyncCoreListener.h"
#include "errors/SyncErrors.h"

class BaseCoreError;
class BaseTransfer;
class BencodedDict;
struct TransferPeerCounts;

class CoreState : public SyncCoreListener {
public:
    enum Event : int32_t { ErrorsChanged = 0 };

    // One shown entry as the listings see it.
    struct ErrorEntry {
        int32_t type = 0;  // 1 error, 2 warning
        SYNC_ERROR code = 0;
        std::string message;
        int64_t last_updated = 0;
        int32_t priority = 0;
        // Only for kinds that carry extra data.
        std::shared_ptr<BencodedDict> extra;
    };
    using ErrorList = std::vector<ErrorEntry>;

    // A list of slots behind a mutex. Slots run on the emitting thread, in
    // connection order, outside the mutex (a slot may disconnect itself).
    class Signal {
    public:
        using Slot = std::function<void(Event)>;
        // The id to disconnect with.
        uint64_t Connect(Slot slot);
        void Disconnect(uint64_t id);
        void DisconnectAll();
        void Emit(Event event);

    private:
        std::mutex mutex_;
        uint64_t nextId_ = 1;
        std::vector<std::pair<uint64_t, std::shared_ptr<Slot>>> slots_;
    };

    // Registers with the core listener list under "CoreState".
    CoreState();
    ~CoreState();
    CoreState(const CoreState&) = delete;
    CoreState& operator=(const CoreState&) = delete;

    // Once the core has started: the network now and the management client's
    // state (when the core has one), and the secrets store's decryption error
    // reaches this state from now on.
    void Init(bool networkAvailable);
    // Shutdown: the secrets store no longer reports here.
    void Stop();

    // ---- Changing the collection
    // An unknown type is reported and adds nothing; a code already present
    // only cancels its delayed removal.
    void AddError(BaseError::ErrorType type, SYNC_ERROR code, const std::string& message, int32_t delaySeconds,
                  int32_t priority);
    // The object is dropped when its code is present.
    void AddError(const std::shared_ptr<BaseCoreError>& error);
    // Delay <= 0 erases at once; a later delay never replaces an earlier one.
    void RemoveError(SYNC_ERROR code, int64_t delaySeconds);

    // ---- Reading (core thread or core lock)
    // Shown entries in code order.
    ErrorList GetErrors(bool refresh);
    // Shown or pending.
    bool FindError(SYNC_ERROR code, bool refresh);
    std::shared_ptr<BaseCoreError> GetError(SYNC_ERROR code) const;
    int64_t GetErrorCount() const { return error_count.load(std::memory_order_acquire); }
    int64_t GetWarningCount() const { return warning_count.load(std::memory_order_acquire); }
    int32_t GetTrackerTimeOffset() const { return tracker_time_offset; }

    // ---- The core's checks
    // Once per second on the core thread.
    void SecondsTick();
    // Shows due entries, drops invalid ones, recounts.
    void Update();
    // The priority-peer and lock-server checks, under the core lock, over
    // the core's folders.
    void Refresh();
    // The same checks over given folders and the core's per-second sums of
    // their peer counts.
    void CheckPriorityPeers(const std::vector<BaseTransfer*>& transfers, const TransferPeerCounts& totals);
    void CheckLockServers(const std::vector<BaseTransfer*>& transfers, const TransferPeerCounts& totals);
    // Sizes in bytes; either 0 skips the check.
    void CheckMemory(uint64_t physicalBytes, uint64_t residentBytes);
    void SetNetworkAvailable(bool available);
    // "settings.dat" or "sync.dat" was loaded or saved; other names are
    // ignored. A failure names the caller's errno.
    void OnSettingsFileResult(const std::string& fileName, bool succeeded);
    // Scope 0: no watched disk is short of space.
    void SetFreeSpaceScope(int32_t scope, const std::string& message);
    // One "activity: info" text per stuck job; empty when none.
    void SetStuckJobs(const std::vector<std::string>& texts);
    // An empty text drops the condition.
    void SetAgentTagsCondition(const std::string& name, const std::string& text);
    // A tracker's wall-clock time; all bits set means none.
    void SetTrackerTime(uint32_t trackerTime);

    // ---- SyncCoreListener
    void OnManagementClientStateChanged(int32_t state, const std::string& message) override;
    void OnManagementConnectionError(int64_t code, const std::string& message) override;

    // The management client's states.
    static constexpr int32_t kManagementConnected = 4;
    static constexpr int32_t kManagementPendingApproval = 5;

private:
    // What the secrets store asks of the core state (CoreErrorSink).
    class SecretsSink;

    // The work of the public operations, on the core thread.
    void DoAddError(BaseError::ErrorType type, SYNC_ERROR code, const std::string& message, int32_t delaySeconds,
                    int32_t priority);
    void DoAddError(const std::shared_ptr<BaseCoreError>& error);
    void DoRemoveError(SYNC_ERROR code, int64_t delaySeconds);
    void DoSetFreeSpaceScope(int32_t scope, const std::string& message);
    void DoSetStuckJobs(const std::vector<std::string>& texts);
    void DoSetAgentTagsCondition(const std::string& name, const std::string& text);
    void TellListeners(const std::shared_ptr<BaseCoreError>& error);

    std::map<SYNC_ERROR, std::shared_ptr<BaseCoreError>> errors;
    std::atomic<int64_t> error_count{0};
    std::atomic<int64_t> warning_count{0};
    int32_t tracker_time_offset = 0;
    int64_t next_memory_check = 0;
    // Installed with the secrets store while set.
    std::unique_ptr<SecretsSink> secretsSink_;

public:
    // Observers connect here; emitted with ErrorsChanged. Declared last so
    // that it goes before the entries.
    Signal changed;
};
