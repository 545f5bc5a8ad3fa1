/*
 * Runs the life cycle of the peer-to-peer network layer as a small state machine: Start takes it
 * from stopped to started, Run to running, Pause back to started and Stop to stopped from either.
 * While it runs, Tick renews port mappings and pushes the rate limits into the network globals.
 * The stop path pauses the pools, closes the services and then waits a bounded time for the pools
 * to empty. Binding records, the port mapping object and the mirrored settings are file-level
 * state, mostly guarded by the settings lock, with atomics for what is polled without it.
 */
#include "core/agent/TorrentSession.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "core/agent/ApplySettings.h"
#include "core/base/CoreHooks.h"
#include "core/agent/InterfaceBindingsSettings.h"
#include "core/state/SettingsFile.h"
#include "core/base/SyncMessageThread.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/agent/wndmain.h"
#include "fs/SyncTypes.h"
#include "logging/Log.h"
#include "net/BindState.h"
#include "net/ConnectionPool.h"
#include "net/http/HttpConnectionPool.h"
#include "net/http/HttpServer.h"
#include "net/InProcPipe.h"
#include "net/LANDiscovery.h"
#include "net/NetCoreLink.h"
#include "fs/WorkerPool.h"
#include "net/NetGlobals.h"
#include "net/NetPortBinding.h"
#include "net/Network.h"
#include "net/PortMapping.h"
#include "net/RelayConnections.h"
#include "net/ServiceConnection.h"
#include "net/ServiceConnectionManager.h"
#include "net/TCPSocketManager.h"
#include "net/TunnelCheckConnection.h"
#include "net/util/InterfaceBindings.h"
#include "net/util/LocalAddresses.h"
#include "torrent/PeerConnection.h"
#include "torrent/TorrentFile.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint32_t kSessionMappingLog = 0x10000010;
constexpr uint64_t kSessionMiB = 1048576;
constexpr int64_t kSessionKiB = 1024;

// Start, Run and Pause move this by compare-and-exchange, so a call made in the wrong state
// changes nothing and returns without an error.
std::atomic<uint32_t> g_sessionState{TorrentSession::kStopped};
std::atomic<bool> g_sessionShuttingDown{false};
std::unique_ptr<HttpConnectionPool> g_sessionHttpPool;
// The last binding; g_sessionBound is clear until the first one.
SockAddr g_sessionLastBindAddress = SockAddr::MakeAny(true);
int32_t g_sessionLastBindPort = 0;
bool g_sessionBound = false;
// The upnp setting as the previous CheckEnableUPnP pass saw it; a difference marks the pass in
// which it was switched.
bool g_sessionUpnpSeen = false;
// Counts passes since the last UPnP request. Storing kUpnpRefreshTicks makes a request due at the
// next pass, storing 0 begins a full interval.
std::atomic<int32_t> g_sessionUpnpRefreshCounter{0};
uint32_t g_sessionUpnpLocalAddress = 0;
// Set by the callback of RemoveUpnpMappings and polled by QsShutdown; a new UPnP request clears
// it, since there is then something to remove again.
std::atomic<bool> g_sessionUpnpStopped{false};
// The mappings' removal was asked for in this session.
bool g_sessionMappingsReleased = false;
// Guarded by the settings lock. Users take their own shared_ptr through SessionPortMapping, so
// replacing this one does not destroy an object still in use.
std::shared_ptr<PortMapping> g_sessionPortMapping;
std::atomic<TorrentSession::ShutdownReadyCheck> g_shutdownReady{nullptr};
std::atomic<TorrentSession::ShutdownWaitDone> g_shutdownWaitDone{nullptr};

// The initialisers are positional: a member added or moved in TorrentSessionSettings needs the
// same change here.
TorrentSessionSettings g_sessionSettings{
    TorrentFile::kBaseChunkSize,
    PeerConnection::kMaxRequestLength,
    5,
    {0, 0, 0, 0},
    false,
    false,
    2,
    static_cast<uint8_t>(TorrentFile::kMaxPiecesInProgress),
    static_cast<uint8_t>(TorrentFile::kFirstPiecesHad),
};

// Builds the mapping object on first use. The lock covers both the test and the creation, so two
// threads arriving together get the same object.
std::shared_ptr<PortMapping> SessionPortMapping() {
    SettingsLockGuard lock(GetSettingsLock());
    if (!g_sessionPortMapping) {
        // UPnP keeps its results in two global settings, under their lock.
        PortMappingSettings settings;
        // The three callbacks run later, outside this function's lock scope, so each takes the
        // settings lock for itself.
        settings.getCachedHost = [] {
            SettingsLockGuard hold(GetSettingsLock());
            return g_coreSettings.upnp_cached_host;
        };
        settings.setCachedHost = [](const std::string& url) {
            SettingsLockGuard hold(GetSettingsLock());
            g_coreSettings.upnp_cached_host = url;
        };
        settings.setExternalIp = [](const std::string& text) {
            SettingsLockGuard hold(GetSettingsLock());
            g_coreSettings.upnp_external_ip = text;
        };
        g_sessionPortMapping = std::make_shared<PortMapping>(std::move(settings));
    }
    return g_sessionPortMapping;
}

int32_t SessionActualBindPort() {
    SettingsLockGuard lock(GetSettingsLock());
    return g_coreSettings.actual_bind_port;
}

// The interface resolver: "bind_interface" and the layer's "net.lan_mask".
void ConfigureSessionBindings(const std::shared_ptr<TransferSettings>& settings) {
    const std::string lanMask = settings ? settings->Get<std::string>(tsid::net_lan_mask) : std::string();
    InterfaceBindings::Init(ReadBindInterfaceText(), lanMask);
}

SockAddr SessionIPv4(uint32_t address) { return SockAddr::FromIPv4(address, 0); }

// The global limits as "max_ul_rate", "max_dl_rate" (KiB/s, 0: none) and
// "rate_limit_local_peers" ask for them.
struct SessionRateLimits {
    int64_t upload;
    bool uploadLimited;
    int64_t download;
    bool downloadLimited;
    uint8_t mode;
};

// Reads the three settings under one lock, so a limit is never paired with a mode from a different
// change. The factor is 64-bit, which keeps large rates from overflowing: 3000000 KiB/s becomes
// 3072000000 bytes, more than an int32_t holds.
SessionRateLimits WantedRateLimits() {
    SettingsLockGuard lock(GetSettingsLock());
    const int32_t upload = g_coreSettings.max_ul_rate;
    const int32_t download = g_coreSettings.max_dl_rate;
    return {upload != 0 ? upload * kSessionKiB : Net::Globals::kNoLimit, upload != 0,
            download != 0 ? download * kSessionKiB : Net::Globals::kNoLimit, download != 0,
            uint8_t(g_coreSettings.rate_limit_local_peers != 0 ? 1 : 0)};
}

// The globals hold what the settings ask for.
bool RateLimitsApplied() {
    // The wanted mode counts only for a limited direction; an unlimited one has to show
    // kModeNotLimited, whatever rate_limit_local_peers says.
    const SessionRateLimits wanted = WantedRateLimits();
    const Net::Globals& globals = Net::GetGlobals();
    return globals.GetUploadLimit() == wanted.upload &&
           globals.GetUploadMode() == (wanted.uploadLimited ? wanted.mode : Net::Globals::kModeNotLimited) &&
           globals.GetDownloadLimit() == wanted.download &&
           globals.GetDownloadMode() == (wanted.downloadLimited ? wanted.mode : Net::Globals::kModeNotLimited);
}

// The HTTP pool sends only while the session runs.
std::shared_ptr<HttpPoolContext> SessionHttpContext(std::shared_ptr<TransferSettings> settings) {
    auto context = std::make_shared<HttpPoolContext>();
    context->settings = std::move(settings);
    // Without a core link the completer keeps its default. It is looked up once, when the context
    // is made.
    if (NetCoreLink* link = Net::GetCoreLink()) context->completer = link->GetWorkerPool();
    // The leading :: picks the process-wide function, not TorrentSession::IsShuttingDown, which
    // covers only the wait in QsShutdown.
    context->isShuttingDown = [] { return ::IsShuttingDown(); };
    context->isNetworkRunning = [] { return TorrentSession::GetState() == TorrentSession::kRunning; };
    return context;
}

// Skips null pools and ones already listed, so callers can pass lookup results straight in and no
// pool is paused or counted twice.
void AddSessionPool(std::vector<ConnectionPool*>& pools, ConnectionPool* pool) {
    if (pool != nullptr && std::find(pools.begin(), pools.end(), pool) == pools.end()) pools.push_back(pool);
}

}  // namespace

namespace TorrentSession {

// Start comes before the settings are applied because it publishes the interface bindings and
// creates the HTTP pool; the settings are then saved again with whatever applying them changed.
void Init(std::shared_ptr<TransferSettings> settings) {
    SaveSettingsFile();
    Start(settings);
    // The core binds the listening port itself right after: no forced
    // network reload for it.
    ApplySettingsChange(false, true);
    SaveSettingsFile();
}

void Start(std::shared_ptr<TransferSettings> settings) {
    uint32_t expected = kStopped;
    if (!g_sessionState.compare_exchange_strong(expected, kStarted)) return;
    ConfigureSessionBindings(settings);
    ApplyRateLimits();
    g_sessionMappingsReleased = false;
    // The previous pool goes only once the new one is in place.
    std::unique_ptr<HttpConnectionPool> previous =
        std::exchange(g_sessionHttpPool, std::make_unique<HttpConnectionPool>(SessionHttpContext(settings)));
}

// Pause and Stop reset the published bindings. In that case a temporary set is built from
// bind_interface with an empty LAN mask, and it is not published.
SockAddr GetBindAddress() {
    std::shared_ptr<const InterfaceBindings> bindings = InterfaceBindings::Current();
    if (!bindings) bindings = std::make_shared<const InterfaceBindings>(ReadBindInterfaceText(), std::string_view());
    return bindings->GetListenAddress();
}

// Compares the bind_port setting, not the port really taken. A session that had to fall back to
// another port therefore does not look changed each time.
bool HasBindAddressChanged(const SockAddr& address) {
    SettingsLockGuard lock(GetSettingsLock());
    return g_coreSettings.bind_port != g_sessionLastBindPort || !(address == g_sessionLastBindAddress);
}

// Returns false and leaves the output untouched until a binding was recorded. The port filled in
// is bind_port as it stood at that binding; the one really taken is in actual_bind_port.
bool GetListenAddress(SockAddr* address) {
    SettingsLockGuard lock(GetSettingsLock());
    if (!g_sessionBound) return false;
    *address = g_sessionLastBindAddress;
    address->port = static_cast<uint16_t>(g_sessionLastBindPort);
    return true;
}

// Without force, an unchanged address and port end the call before any server is started.
void SetupListeningPort(bool force, std::shared_ptr<TransferSettings> settings) {
    const SockAddr address = GetBindAddress();
    if (!force && !HasBindAddressChanged(address)) return;
    // The web UI and the local API listen before the peer port is chosen.
    HttpServer::Server::Instance().Start();
    // In proxy-server mode the relay server takes the listening port.
    if (settings) Net::CreateProxyServer(*settings);
    // The settings pointer is moved away here, so every other use of it has to come earlier.
    NetPortBinding binding(std::move(settings));
    BindListeningPort(binding, address);
}

// Offers the port of the last run, lets the binding choose a first candidate and walks on from
// there until one can be bound. The outcome is recorded even when no port was found; only a failed
// choice returns early.
void BindListeningPort(PortBinding& binding, const SockAddr& address) {
    {
        // This has to precede ChoosePort, which can only consider a last port it was given. The
        // scope ends here so that the lock is not held by this function while sockets are bound.
        SettingsLockGuard lock(GetSettingsLock());
        const int32_t kept = g_coreSettings.actual_bind_port;
        if (kept > 0 && kept <= UINT16_MAX) binding.SetLastPort(static_cast<uint16_t>(kept));
    }
    uint32_t port = binding.ChoosePort();
    if (port == 0) {
        // Having no candidate at all is fatal: the core is asked to shut down, and the earlier
        // binding record stays as it was.
        if (NetCoreLink* link = Net::GetCoreLink())
            link->PostShutdown(PortBinding::kNoPortShutdownCode, PortBinding::kNoPortShutdownReason);
        return;
    }
    // A concrete address restricts only its own family. With a concrete IPv4 address, IPv6 still
    // binds to any address; with an unspecified one, both families do.
    const SockAddr ipv4 = address.IsIPv4() && address.IsSpecified() ? address : SockAddr::MakeAny(false);
    const SockAddr ipv6 =
        address.family == SockAddr::kFamilyIPv6 && address.IsSpecified() ? address : SockAddr::MakeAny(true);
    // Starting at kLastReusedPort, the first try is that port, the second kFirstAutoPort and the
    // third the one after it. The counter is 32 bits wide, so stepping past 65535 cannot wrap to 0
    // before the range test. The loop also ends when the binding gives up.
    for (uint32_t attempt = 0; attempt < PortBinding::kAutoPortCount; ++attempt, ++port) {
        if (port > PortBinding::kLastReusedPort) port = PortBinding::kFirstAutoPort;
        if (binding.BindAll(ipv4, ipv6, static_cast<uint16_t>(port)) || binding.gaveUp()) break;
    }
    const uint16_t bound = binding.GetBoundPort();
    SettingsLockGuard lock(GetSettingsLock());
    g_sessionLastBindAddress = address;
    g_sessionLastBindPort = g_coreSettings.bind_port;
    g_sessionBound = true;
    // Becomes 0 when nothing was bound. CheckEnableUPnP then requests no mapping, and the next
    // binding is offered no last port.
    g_coreSettings.actual_bind_port = bound;
    if (bound == 0) LogPrint(LOG_NET, "TorrentSession: no listening port could be bound");
}

// Needs a preceding Start or Pause. It also serves as the restart after Pause, which is why it
// publishes the bindings again and resumes the pools that StopServices paused.
void Run(std::shared_ptr<TransferSettings> settings) {
    uint32_t expected = kStarted;
    if (!g_sessionState.compare_exchange_strong(expected, kRunning)) return;
    CoreHooks::SetNetworkTick(&Tick);
    ConfigureSessionBindings(settings);
    for (ConnectionPool* pool : GetPools()) pool->Resume();
    // Makes the first UPnP request due at the first tick instead of a whole interval later.
    g_sessionUpnpRefreshCounter.store(kUpnpRefreshTicks, std::memory_order_relaxed);
    int64_t cacheMiB = 0;
    {
        SettingsLockGuard lock(GetSettingsLock());
        cacheMiB = g_coreSettings.diskio_cache_limit;
    }
    // Negative values are raised to 0 before the cast, since as unsigned they would turn into a
    // huge limit. A setting of 64 gives 67108864 bytes.
    AlignedBufPool::SetCacheLimit(static_cast<uint64_t>(std::max<int64_t>(cacheMiB, 0)) * kSessionMiB);
}

void Tick(int64_t now) {
    (void)now;
    // The shutdown test matters while QsShutdown waits: the state is still running then, and a
    // tick would request again the mappings being removed.
    if (g_sessionShuttingDown.load(std::memory_order_acquire) || GetState() != kRunning) return;
    CheckEnableUPnP();
    ApplyRateLimits();
    // Headless: the agent main loop alone hears the tick.
    PostAgentTimer();
}

// One pass per tick: notices a switched setting, requests a UPnP mapping when one is due or the
// local address changed, and queues the protocol steps that carry requests forward.
void CheckEnableUPnP() {
    bool upnp = false;
    bool tcpOnly = false;
    {
        SettingsLockGuard lock(GetSettingsLock());
        upnp = g_sessionSettings.upnp;
        tcpOnly = g_sessionSettings.upnpTcpOnly;
    }
    const bool switched = upnp != g_sessionUpnpSeen;
    if (switched) {
        g_sessionUpnpSeen = upnp;
        g_sessionUpnpRefreshCounter.store(kUpnpRefreshTicks, std::memory_order_relaxed);
    }
    if (!upnp || IsNetworkDisabled()) return;

    std::shared_ptr<PortMapping> mapping = SessionPortMapping();
    const uint32_t ip = GetLocalIPv4();
    // Nothing listens without a port: 0 is never mapped, and the request
    // stays due until there is one.
    const int32_t actual = SessionActualBindPort();
    const uint16_t port = actual > 0 && actual <= UINT16_MAX ? static_cast<uint16_t>(actual) : 0;
    // While a UPnP request is in progress the counter stands still, so a slow router delays the
    // next refresh instead of having requests overlap.
    if (!mapping->IsUpnpBusy()) {
        const int32_t previous = g_sessionUpnpRefreshCounter.fetch_add(1, std::memory_order_relaxed);
        // After a reset to 0, passes read 0, 1, 2 and so on, and the one that reads
        // kUpnpRefreshTicks - 1 is due. With an interval of 10 that would be the tenth pass.
        if (previous > kUpnpRefreshTicks - 2 || ip != g_sessionUpnpLocalAddress) {
            if (ip != g_sessionUpnpLocalAddress) {
                const SockAddr next = SessionIPv4(ip);
                if (g_sessionUpnpLocalAddress == 0) {
                    LogPrintMasked(kSessionMappingLog, "UPNP: Using IP address %a", &next);
                } else {
                    const SockAddr old = SessionIPv4(g_sessionUpnpLocalAddress);
                    LogPrintMasked(kSessionMappingLog, "Changing IP address from %a to %a", &old, &next);
                }
                g_sessionUpnpLocalAddress = ip;
            }
            if (port != 0) {
                g_sessionUpnpRefreshCounter.store(0, std::memory_order_relaxed);
                g_sessionUpnpStopped.store(false, std::memory_order_release);
                mapping->MapUpnp(ip, port, tcpOnly);
            }
        }
    }
    if (switched && port != 0 && !mapping->IsNatPmpBusy()) mapping->MapNatPmp(ip, port);
    // The steps run from the service pool's queue, not in this call. The captured pointer keeps
    // the mapping alive until they have run, even if SetPortMapping replaces it meanwhile.
    if (ServiceConnectionManager* service = Net::FindServicePool()) {
        service->QueueNT([mapping] {
            mapping->StepUpnp();
            mapping->StepNatPmp();
        });
    }
}

void ApplyRateLimits() {
    const SessionRateLimits wanted = WantedRateLimits();
    Net::GetGlobals().SetLimits(wanted.upload, wanted.uploadLimited, wanted.download, wanted.downloadLimited,
                                wanted.mode);
}

// Returns only once the limits are in the globals and the pools' loops have had a chance to act on
// them. It has no time limit of its own.
CoTask::LazyTask ApplyRateLimitsAndWait(CoUtil::Scheduler& scheduler) {
    while (!RateLimitsApplied()) {
        ApplyRateLimits();
        co_await scheduler.Yield();
    }
    std::vector<std::pair<ConnectionPool*, uint64_t>> noted;
    // Noted after the limits were applied, so that a changed count proves a loop moved on after
    // that point. A pool noted at 41 is done when it reads 42; a stopped pool counts as done, as
    // its loop will not advance.
    for (ConnectionPool* pool : GetPools()) noted.emplace_back(pool, pool->loopCycles());
    for (;;) {
        const bool seen = std::all_of(noted.begin(), noted.end(), [](const auto& entry) {
            return entry.first->stopped() || entry.first->loopCycles() != entry.second;
        });
        if (seen) co_return;
        co_await scheduler.Yield();
    }
}

// The order is to pause the pools first, then close what still holds connections, and wait for the
// pools last. Waiting earlier would run into connections that nothing had told to end.
CoTask::LazyTask StopServices(CoUtil::Scheduler& scheduler) {
    for (ConnectionPool* pool : GetPools()) pool->Pause();
    if (ConnectionPool* udp = Net::GetUdp4Manager()) udp->Stop();
    if (ConnectionPool* udp = Net::GetUdp6Manager()) udp->Stop();
    // The relay server's connections end before the pools are awaited.
    co_await Net::StopListeningCo(scheduler);
    // Relays are reconnected on demand by the next socket after the restart.
    Relay::GetRelayConnections().CloseAll();

    std::shared_ptr<PortMapping> mapping = SessionPortMapping();
    mapping->StopNatPmp();
    mapping->StopUpnp();
    LANDiscovery::ReleaseInstance();
    co_await HttpServer::Server::Instance().Close(scheduler);

    // The pool, its thread and its queue outlive the restart.
    if (g_sessionHttpPool) g_sessionHttpPool->SuspendForNetworkRestart();
    co_await WaitPoolsIdle(scheduler);
}

// Polls until the pools are empty or kPoolsIdleSeconds have passed. The optional idle flag tells
// the two outcomes apart; the coroutine itself ends normally in both.
CoTask::LazyTask WaitPoolsIdle(CoUtil::Scheduler& scheduler, bool* idle) {
    const int64_t start = SyncMessageThread::SteadySeconds();
    for (;;) {
        // Fetched anew each round, because pools may come or go while the coroutine is suspended.
        const std::vector<ConnectionPool*> pools = GetPools();
        const bool allIdle = std::all_of(pools.begin(), pools.end(), [](ConnectionPool* pool) { return pool->IsEmpty(); });
        if (allIdle) break;
        if (SyncMessageThread::SteadySeconds() >= start + kPoolsIdleSeconds) {
            // The stop goes on: a pool that never empties must not keep the
            // agent from ending.
            std::string busy;
            for (ConnectionPool* pool : pools) {
                const int64_t count = pool->pipeCount();
                if (count != 0) busy += StrFormat(" %s (%Ld)", pool->name().c_str(), count);
            }
            LogPrint(LOG_GENERAL, "TorrentSession: pools still busy after %Ld seconds:%s", kPoolsIdleSeconds,
                     busy.c_str());
            if (idle != nullptr) *idle = false;
            co_return;
        }
        co_await scheduler.Yield();
        // Repeated after each yield, so tunnel checks that turn up during the wait are released
        // too.
        TunnelCheckConnection::ReleaseAllPending();
    }
    if (idle != nullptr) *idle = true;
}

CoTask::LazyTask Pause(CoUtil::Scheduler& scheduler) {
    uint32_t expected = kRunning;
    // The state changes before the services stop, so Tick and the HTTP pool's network test already
    // see a session that is not running. The HTTP pool object is kept for the next Run.
    if (!g_sessionState.compare_exchange_strong(expected, kStarted)) co_return;
    co_await StopServices(scheduler);
    InterfaceBindings::Reset();
}

CoTask::LazyTask Stop(CoUtil::Scheduler& scheduler) {
    // The exchange lets one caller do the work. A second Stop sees kStopped and returns at once,
    // possibly before the first has finished.
    const uint32_t was = g_sessionState.exchange(kStopped);
    if (was == kStopped) co_return;
    // A session that is merely started was either never run or has been through Pause, which
    // already stopped the services.
    if (was == kRunning) co_await StopServices(scheduler);
    g_sessionHttpPool.reset();
    {
        // Clears the binding record, so GetListenAddress reports nothing until the next binding.
        SettingsLockGuard lock(GetSettingsLock());
        g_sessionBound = false;
        g_sessionLastBindAddress = SockAddr::MakeAny(true);
        g_sessionLastBindPort = 0;
    }
    // The pools themselves end with the network layer's stop, off the core
    // thread: their threads may wait for the core lock.
    InterfaceBindings::Reset();
}

// Asks for the port mappings to be removed, waits for that and for the optional check, then stops
// the session. The wait is bounded by kQsShutdownSeconds, so a router that does not answer only
// delays the end.
CoTask::LazyTask QsShutdown(CoUtil::Scheduler& scheduler) {
    std::shared_ptr<PortMapping> mapping = SessionPortMapping();
    {
        SettingsLockGuard lock(GetSettingsLock());
        // The removal is requested once per Start; a repeated call goes straight to the wait.
        if (!g_sessionMappingsReleased) {
            g_sessionMappingsReleased = true;
            g_sessionShuttingDown.store(true, std::memory_order_release);
            if (mapping->GetNatPmpPort(true) != 0) {
                mapping->MapNatPmp(GetLocalIPv4(), 0);
                // No tick steps NAT-PMP once the session stops: the release
                // goes out now, queued ahead of the pool's pause.
                if (ServiceConnectionManager* service = Net::FindServicePool())
                    service->QueueNT([mapping] { mapping->StepNatPmp(); });
            }
            // Cleared before the request, because the callback may run at any time after it, and
            // clearing later could wipe out its signal.
            g_sessionUpnpStopped.store(false, std::memory_order_release);
            mapping->RemoveUpnpMappings([] { g_sessionUpnpStopped.store(true, std::memory_order_release); });
        }
    }
    // Without a check installed (a headless agent) nothing else is waited for.
    const ShutdownReadyCheck check = g_shutdownReady.load(std::memory_order_acquire);
    const ShutdownWaitDone waitDone = g_shutdownWaitDone.load(std::memory_order_acquire);
    const int64_t start = SyncMessageThread::SteadySeconds();
    for (;;) {
        const bool unmapped = g_sessionUpnpStopped.load(std::memory_order_acquire);
        if (unmapped && (check == nullptr || check())) break;
        if (SyncMessageThread::SteadySeconds() >= start + kQsShutdownSeconds) {
            if (!unmapped)
                LogPrint(LOG_GENERAL, "Torrent session shutdown: port mappings not removed after %Ld seconds",
                         kQsShutdownSeconds);
            break;
        }
        co_await scheduler.Yield();
    }
    // Called after a timeout as well, so it signals the end of the wait and not that the check
    // succeeded.
    if (waitDone != nullptr) waitDone();
    LogPrintMasked(1, "Torrent session shutdown: done waiting");
    // Cleared once stopped: a tick in between would map the ports again.
    co_await Stop(scheduler);
    g_sessionShuttingDown.store(false, std::memory_order_release);
}

// NAT-PMP takes precedence: if it reports 0 and UPnP 40001, the result is 40001. A result of 0
// means neither has a mapping.
uint16_t GetExternalPort(bool tcp) {
    std::shared_ptr<PortMapping> mapping = SessionPortMapping();
    const uint16_t natPmp = mapping->GetNatPmpPort(tcp);
    return natPmp != 0 ? natPmp : mapping->GetUpnpPort(tcp);
}

// Hands out the shared record itself, not a copy. RefreshSettings writes its UPnP fields and state
// word under the settings lock, so hold that lock when touching them.
TorrentSessionSettings& GetSettings() { return g_sessionSettings; }

void RefreshSettings(bool upnp, bool upnpTcpOnly, uint32_t stateWord) {
    SettingsLockGuard lock(GetSettingsLock());
    g_sessionSettings.upnp = upnp;
    g_sessionSettings.upnpTcpOnly = upnpTcpOnly;
    g_sessionSettings.stateWord = static_cast<int32_t>(stateWord);
}

// Builds a fresh list of borrowed pointers. The in-process pool is included only while the state
// is not kStopped, so the result depends on when in a stop it is asked for.
std::vector<ConnectionPool*> GetPools() {
    std::vector<ConnectionPool*> pools;
    AddSessionPool(pools, Net::GetUdp4Manager());
    AddSessionPool(pools, Net::GetUdp6Manager());
    AddSessionPool(pools, Net::FindServicePool());
    if (GetState() != kStopped) AddSessionPool(pools, Net::FindInProcPool());
    for (const Net::PoolList list : {Net::PoolList::Tcp, Net::PoolList::Http})
        for (TCPSocketManager* pool : Net::CopyPools(list)) AddSessionPool(pools, pool);
    return pools;
}

State GetState() { return static_cast<State>(g_sessionState.load(std::memory_order_acquire)); }

bool IsShuttingDown() { return g_sessionShuttingDown.load(std::memory_order_acquire); }

// A borrowed pointer, null before the first Start and after Stop; a later Start replaces the pool.
HttpConnectionPool* GetHttpPool() { return g_sessionHttpPool.get(); }

void SetExternalAddress(const SockAddr& address, bool fromMapping) {
    SessionPortMapping()->SetExternalAddress(address, fromMapping);
}

std::string GetExternalAddress() { return SessionPortMapping()->GetExternalAddress(); }

void SetRouterInfo(const std::string& friendlyName, const std::string& manufacturer, const std::string& modelName,
                   const std::string& modelNumber) {
    SessionPortMapping()->SetRouterInfo(RouterInfo{friendlyName, manufacturer, modelName, modelNumber});
}

RouterInfo GetRouterInfo() { return SessionPortMapping()->GetRouterInfo(); }

// Passing null drops the current object, and the next SessionPortMapping call then builds a
// default one.
void SetPortMapping(std::shared_ptr<PortMapping> mapping) {
    SettingsLockGuard lock(GetSettingsLock());
    g_sessionPortMapping = std::move(mapping);
}

// Install both before QsShutdown begins. A null ready check means that only the port mappings are
// waited for.
void SetShutdownWait(ShutdownReadyCheck ready, ShutdownWaitDone done) {
    g_shutdownReady.store(ready, std::memory_order_release);
    g_shutdownWaitDone.store(done, std::memory_order_release);
}

}  // namespace TorrentSession
