#pragma once
// The process-wide network session: its state (stopped, started, running)
// that the network layer consults, the HTTP client pool, the choice and
// binding of the listening port, its mapping on the router and the refresh
// of that mapping, the per-second network tick, the global rate limits and
// the ordered stop of the network services. Not an object: operations over
// one record of globals. The core drives it: Init at start, then
// SetupListeningPort and Run; Tick every second; Pause when the network
// stops; QsShutdown once every folder is gone; Stop at the end.
//
// Threads: everything runs on the core thread (the coroutines as its tasks),
// except what reads the state, the shutting-down flag and the tuning record,
// which may happen on any thread. The settings lock is the session's lock:
// the settings code takes it too. The port-mapping steps run on the service
// pool's network thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/CoTask.h"
#include "util/net/SockAddr.h"

class ConnectionPool;
class HttpConnectionPool;
class PortBinding;
class PortMapping;
class TransferSettings;
struct RouterInfo;

// The torrent tuning record that the peer wire and the piece picker read.
struct TorrentSessionSettings {
    // The base request (chunk) size, and the default request limit of a remote.
    uint64_t chunkSize;
    // The largest request accepted from a peer ("max_req").
    uint64_t maxRequestSize;
    // Set to 5 again on every settings application.
    int32_t stateWord;
    uint8_t reserved[4];
    // Copies of the global settings "upnp" and "net.upnp_tcp_only".
    bool upnp;
    bool upnpTcpOnly;
    uint8_t firstTuning;
    // The piece picker's limits on pieces in progress and pieces had.
    uint8_t maxPiecesInProgress;
    uint8_t firstPiecesHad;
};

namespace TorrentSession {

enum State : uint32_t { kStopped = 0, kStarted = 1, kRunning = 2 };

constexpr int64_t kQsShutdownSeconds = 5;
constexpr int64_t kPoolsIdleSeconds = 30;
// Ticks between two mapping requests for the same address.
constexpr int32_t kUpnpRefreshTicks = 1200;

// Saves the settings file, starts the session and applies the settings.
void Init(std::shared_ptr<TransferSettings> settings);
// Stopped → started: the interface bindings, the rate limits, a new HTTP
// client pool. Nothing in any other state.
void Start(std::shared_ptr<TransferSettings> settings);
// Binds the listening port when forced or when the bind address or
// "bind_port" changed since the last binding.
void SetupListeningPort(bool force, std::shared_ptr<TransferSettings> settings);
// The binding part of SetupListeningPort over the given binding: the first
// port, then up to 55000 attempts; "actual_bind_port" becomes the port all
// listeners share (0 when none). No first port shuts the agent down.
void BindListeningPort(PortBinding& binding, const SockAddr& address);
// The address the listening port is bound for: the wildcard, or that of
// "bind_interface".
SockAddr GetBindAddress();
bool HasBindAddressChanged(const SockAddr& address);
// The address of the last binding with the "bind_port" of that time; false
// while there was none since the session started.
bool GetListenAddress(SockAddr* address);
// Started → running: pools resumed, port mapping due at the next tick.
void Run(std::shared_ptr<TransferSettings> settings);
void Tick(int64_t now);
void CheckEnableUPnP();
void ApplyRateLimits();
// Applies the limits, then waits until every running pool has looped once.
CoTask::LazyTask ApplyRateLimitsAndWait(CoUtil::Scheduler& scheduler);
// Running → started: the services stop and the pools go idle.
CoTask::LazyTask Pause(CoUtil::Scheduler& scheduler);
// Any state → stopped (the services stop first when running).
CoTask::LazyTask Stop(CoUtil::Scheduler& scheduler);
// Removes the port mappings (at most kQsShutdownSeconds), then Stop.
CoTask::LazyTask QsShutdown(CoUtil::Scheduler& scheduler);
// What QsShutdown also waits for, within the same kQsShutdownSeconds: ready
// answers true once it may go on, and done runs when the wait ends either
// way, to drop what is still in flight before the pools are awaited. The
// desktop shell's usage statistics install theirs, so that the shutdown
// event can leave; null (the default) waits for nothing. Called on the core
// thread; installed from any thread, not while a shutdown runs.
using ShutdownReadyCheck = bool (*)();
using ShutdownWaitDone = void (*)();
void SetShutdownWait(ShutdownReadyCheck ready, ShutdownWaitDone done);
CoTask::LazyTask StopServices(CoUtil::Scheduler& scheduler);
// Until every pool is idle, at most kPoolsIdleSeconds; then the pools still
// busy are logged. idle (may be null): whether they all became idle.
CoTask::LazyTask WaitPoolsIdle(CoUtil::Scheduler& scheduler, bool* idle = nullptr);
// The external port the router maps for TCP (or UDP); 0 when none.
uint16_t GetExternalPort(bool tcp);
TorrentSessionSettings& GetSettings();
// The settings application's refresh of the tuning record.
void RefreshSettings(bool upnp, bool upnpTcpOnly, uint32_t stateWord);
// The UDP managers, the service pool, the in-process pool (not while
// stopped) and the pools of the network layer's two lists; missing ones
// are skipped.
std::vector<ConnectionPool*> GetPools();
State GetState();
// Set while the shutdown waits for the port mappings to go.
bool IsShuttingDown();
// The HTTP client pool; null while stopped.
HttpConnectionPool* GetHttpPool();
// An external address learned (by the router mapping when fromMapping):
// wildcard and private ones are ignored, and one learned otherwise never
// replaces one from the mapping. The text is empty while none is known.
void SetExternalAddress(const SockAddr& address, bool fromMapping);
std::string GetExternalAddress();
// The router's description, kept for reports.
void SetRouterInfo(const std::string& friendlyName, const std::string& manufacturer, const std::string& modelName,
                   const std::string& modelNumber);
RouterInfo GetRouterInfo();
// The port mapping in use; null restores the built-in one.
void SetPortMapping(std::shared_ptr<PortMapping> mapping);

}  // namespace TorrentSession
