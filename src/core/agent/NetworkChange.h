#pragma once
// Network start and change of the core object: one network reload at a time
// as a coroutine task on the core thread (stop everything that talks to the
// network, wait until the connection pools are idle, start it again on the
// new network and rebind the listening port), the listening-port check, and
// the reachability watcher whose changes reach the core as messages.
//
// Threads: everything runs on the core thread. The bind failure list has no lock: it is
// filled while the listening sockets are rebound and read by the check, both
// on the core thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/CoTask.h"
#include "core/discovery/NetworkState.h"

class ConnectionPool;
struct SockAddr;

// What the reload needs of the core object and the torrent session (pure)
// and of the network, discovery, tunnel and management layers (no-op
// defaults until those layers exist). Called on the core thread.
class NetworkChangeHost {
public:
    virtual ~NetworkChangeHost() = default;

    // ---- Core object
    virtual bool IsShuttingDown() = 0;
    // SyncManager::Stop / Start with a stop source (seconds <= 0: no limit).
    virtual void StopCore(int source, int seconds) = 0;
    virtual void StartCore(int source) = 0;
    // OnNetworkReloaded of every core listener.
    virtual void NotifyNetworkReloaded() = 0;
    // The core state's errors: the text of a present error, add, remove.
    virtual bool FindCoreError(int64_t code, std::string* text) = 0;
    virtual void AddCoreError(int type, int64_t code, const std::string& text, int64_t delay, int64_t priority) = 0;
    virtual void RemoveCoreError(int64_t code) = 0;

    // ---- Neighbouring layers
    // Folder discoveries announce themselves again; the tracker client drops
    // its pending requests and its tracker servers.
    virtual void ResetDiscoveryRetries() {}
    // The management client's Stop and Resume.
    virtual void StopManagedClient() {}
    virtual void StartManagedClient() {}
    // The torrent session's stop-network coroutine.
    virtual CoTask::LazyTask StopTorrentNetwork() = 0;
    // Only when its network is stopped; re-reads its settings, resumes the pools.
    virtual void StartTorrentNetwork() = 0;
    // The incoming tunnel checks no discovery has taken.
    virtual void DropTunnelChecks() = 0;
    // The fixed pools and those registered by the network layer.
    virtual std::vector<ConnectionPool*> GetConnectionPools() = 0;
    virtual void EnsureLanDiscovery() {}
    // Publishes the interface bindings anew, then ReapplyNetworkSettingsLocked
    // under the settings lock.
    virtual void ReapplyNetworkSettings();
    // The torrent session binds its listening port (force: even unchanged).
    virtual void RebindListenSockets(bool force) = 0;
    // The secrets holder re-checks SE_CONFIG_DECRYPT_FAILED.
    virtual void UpdateDecryptError();
    // Configured listening port (0: none) and the port the agent listens on
    // (all its listeners on one port; 0 while they are not).
    virtual int32_t GetConfiguredBindPort();
    virtual uint16_t GetBoundBindPort();
};

class NetworkChange {
public:
    static constexpr const char* kTaskName = "SyncManager::ChangeNetwork";
    static constexpr int kStopSource = 5;

    explicit NetworkChange(NetworkChangeHost& host);
    ~NetworkChange();
    NetworkChange(const NetworkChange&) = delete;
    NetworkChange& operator=(const NetworkChange&) = delete;

    // Starts a reload or queues the change; queued changes are retried in
    // arrival order once per second until each can start.
    void ScheduleNetworkChange(NetworkState::ConnectionType type);
    // False while a reload is active or the core shuts down.
    bool ChangeNetwork(NetworkState::ConnectionType type);
    // Rebinds the listening sockets on the core thread and waits for it.
    void StartNetwork(NetworkState::ConnectionType type);
    // Socket layer: binding a listening socket failed.
    void OnBindFailed(const SockAddr& address, const std::string& name, int error, const std::string& errorText);
    // Raises SE_BIND_PORT_BUSY when no port is bound or the configured one
    // is not, else clears it; empties the bind failure list.
    void UpdateBindPortError();

    bool IsReloadActive() const;
    size_t PendingChangeCount() const { return pending_.size(); }
    const std::map<std::string, std::string>& GetBindFailures() const { return bindFailures_; }

    // The reachability watcher: address changes become network-change
    // messages. Start once the core has started; false when it cannot watch.
    bool StartMonitor();
    void StopMonitor();

private:
    class RetryTicker;

    CoTask::LazyTask Reload(CoUtil::Scheduler& scheduler, NetworkState::ConnectionType type);
    CoTask::LazyTask StopNetworkServices();
    void RetryPending();

    NetworkChangeHost& host_;
    std::unique_ptr<ScheduledBaseCoTask<CoTask::LazyTask>> task_;
    std::unique_ptr<RetryTicker> retry_;
    std::deque<NetworkState::ConnectionType> pending_;
    std::map<std::string, std::string> bindFailures_;
    std::unique_ptr<NetworkReachability> monitor_;
};
