#pragma once
// The process-wide network state (connection type, network name), the
// network-change message that carries a change to the core thread, the
// debounce task, and the reachability watcher that turns address changes of
// the machine into debounced network-change messages.
//
// Threads: NetworkState may be read and posted to from any thread; its type
// is atomic and its name is guarded by its own mutex. Messages are processed
// on the core thread. A DebounceTask is poked and run with the core lock
// held. NetworkReachability is built and destroyed on the core thread; its
// address-change handler runs on the watcher's reader thread and touches the
// tasks only under the core lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/CoTask.h"
#include "core/base/NetworkConnection.h"
#include "core/base/SyncMessageThread.h"

class NetworkMonitor;

class NetworkState : public NetworkConnection {
public:
    class NetworkChangedMessage final : public SyncThreadMessage {
    public:
        NetworkChangedMessage(ConnectionType type, std::string name) : type_(type), name_(std::move(name)) {}
        void Process() override;

    private:
        ConnectionType type_;
        std::string name_;
    };

    // Created on first call, never destroyed.
    static NetworkState* Instance();
    // "NO_NETWORK" .. "WIRED_NETWORK"; "UNKNOWN" outside 0..3.
    static const char* TypeName(int type);
    // What the machine's addresses give now: NO_NETWORK without a local
    // address, else the kind of the interface holding it.
    static ConnectionType ComputeConnectionType();

    void PostNetworkChange(ConnectionType type, const std::string& name);
    void PostNetworkTypeChange(ConnectionType type);
    // Core thread: the processing of a network-change message.
    void OnNetworkChangeEvent(ConnectionType type, const std::string& name);

    // Wi-Fi or wired.
    bool IsConnected() const { return GetConnectionType() >= WIFI_NETWORK; }
    ConnectionType GetConnectionType() const { return type_.load(std::memory_order_acquire); }
    std::string GetNetworkName() const;

private:
    explicit NetworkState(ConnectionType type) : type_(type) {}

    std::atomic<ConnectionType> type_;
    mutable std::mutex nameLock_;
    std::string name_;
};

// Runs its action once a burst of pokes has been quiet for the quiet period
// (or the first poke is older than the maximum delay). Registered with the
// message thread for its life; the loop calls InvokeImmediately every cycle.
template <class Duration>
class DebounceTask final : public BaseTask {
public:
    using Clock = std::chrono::steady_clock;

    DebounceTask(Duration quiet, Duration maxDelay, std::function<void()> action)
        : quiet_(quiet), maxDelay_(maxDelay), action_(std::move(action)) {}

    // Core lock held.
    void Poke() { PokeAt(Clock::now()); }
    void PokeAt(Clock::time_point now) {
        if (!pending_) firstPoke_ = now;
        pending_ = true;
        lastPoke_ = now;
    }
    // True when the action ran.
    bool RunIfDue(Clock::time_point now) {
        if (!pending_) return false;
        // Compared in the task's unit: a maximum delay of Duration::max() must not overflow.
        const Duration sinceLast = std::chrono::duration_cast<Duration>(now - lastPoke_);
        const Duration sinceFirst = std::chrono::duration_cast<Duration>(now - firstPoke_);
        if (sinceLast <= quiet_ && sinceFirst <= maxDelay_) return false;
        pending_ = false;
        action_();
        return true;
    }
    bool IsPending() const { return pending_; }

    void SecondsTick() override {}
    void InvokeImmediately() override { RunIfDue(Clock::now()); }

private:
    const Duration quiet_;
    const Duration maxDelay_;
    Clock::time_point lastPoke_{};
    Clock::time_point firstPoke_{};
    std::function<void()> action_;
    bool pending_ = false;
};

// Watches the machine's addresses; a change becomes a NetworkChangedMessage
// about one second after the last change of a burst.
class NetworkReachability {
public:
    using Task = DebounceTask<std::chrono::milliseconds>;
    static constexpr std::chrono::milliseconds kQuietPeriod{1000};

    // Core thread. Starts watching and judges the present state at once.
    NetworkReachability();
    ~NetworkReachability();
    NetworkReachability(const NetworkReachability&) = delete;
    NetworkReachability& operator=(const NetworkReachability&) = delete;

    // False when the system's change events cannot be watched.
    bool IsWatching() const;

private:
    void OnAddressChange();
    void PostIfEnabled(NetworkState::ConnectionType type);

    // Under the core lock.
    std::shared_ptr<Task> connected_;
    std::shared_ptr<Task> disconnected_;
    bool firstCallback_ = true;
    NetworkState::ConnectionType latest_ = NetworkState::WIRED_NETWORK;
    std::unique_ptr<NetworkMonitor> monitor_;
};
