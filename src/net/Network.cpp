#include "net/Network.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/NetGlobals.h"
#include "net/RelayServer.h"
#include "net/ServiceConnection.h"
#include "net/ServiceConnectionManager.h"
#include "net/TCPSocketManager.h"
#include "net/TcpListenConnections.h"
#include "net/TcpSocketPipe.h"
#include "net/UDPSocketManager.h"
#include "net/util/InterfaceBindings.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kNetLog = 0x20000001;
constexpr const char* kNetworkSource = QS_ASSERT_SOURCE("net/network");
constexpr int kLineSecondPool = 1;
constexpr int kLinePoolCount = 2;
constexpr size_t kMaxPools = 65534;
// How long a pool being retired may take to see its connections go.
constexpr auto kRetireWait = std::chrono::seconds(30);

struct PoolListState {
    uint16_t base;
    std::vector<std::unique_ptr<TCPSocketManager>> pools;
    // An HTTP list without pools of its own uses the TCP list.
    bool refersToTcp = false;
};

// Guards the lists for readers on other threads; the controlling thread
// alone changes them.
std::mutex g_listsLock;
PoolListState g_tcp{Net::kTcpPoolBase, {}, false};
PoolListState g_http{Net::kHttpPoolBase, {}, true};
std::unique_ptr<UDPSocketManager> g_udp4Manager;
std::unique_ptr<UDPSocketManager> g_udp6Manager;
std::vector<std::unique_ptr<TcpListenConnections>> g_listeners;
std::vector<std::vector<SockAddr>> g_bindGroups;
// Pools whose connections did not go in time: kept, never freed under them.
std::vector<std::unique_ptr<ConnectionPool>> g_unreleased;
// The proxy-server mode: the relay server and its listeners.
std::shared_ptr<RelayServer::Server> g_proxyServer;
uint16_t g_socksPort = 0;
TcpListenConnections g_relayListeners;
TcpListenConnections g_socksListeners;
// Relay servers whose stop gave up or never ran: their connections may
// still point at them, so they are never destroyed, not even at exit.
void KeepUnstopped(std::shared_ptr<RelayServer::Server> server) {
    static auto* kept = new std::vector<std::shared_ptr<RelayServer::Server>>();
    kept->push_back(std::move(server));
}

PoolListState& ListOf(Net::PoolList list) { return list == Net::PoolList::Tcp ? g_tcp : g_http; }

void PublishTcpPools() {
    std::vector<TCPSocketManager*> managers;
    for (const auto& pool : g_tcp.pools) managers.push_back(pool.get());
    Net::SetTcpManagers(std::move(managers));
}

template <class Pool>
void Retire(std::unique_ptr<Pool> pool) {
    if (!pool) return;
    const auto until = std::chrono::steady_clock::now() + kRetireWait;
    while (pool->pipeCount() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pool->pipeCount() != 0) {
        LogPrintMasked(kNetLog, "%S[%p]: pool kept, %d connections still open", "Net", pool.get(),
                       static_cast<int>(pool->pipeCount()));
        pool->Pause();
        g_unreleased.push_back(std::move(pool));
        return;
    }
    pool.reset();
}

std::unique_ptr<TCPSocketManager> StartTcpPool(uint16_t index) {
    auto pool = std::make_unique<TCPSocketManager>(index);
    pool->StartThreads();
    return pool;
}

void DropHttpPools() {
    std::vector<std::unique_ptr<TCPSocketManager>> gone;
    {
        std::lock_guard<std::mutex> hold(g_listsLock);
        gone = std::move(g_http.pools);
        g_http.pools.clear();
        g_http.refersToTcp = true;
    }
    while (!gone.empty()) {
        Retire(std::move(gone.back()));
        gone.pop_back();
    }
}

void BlockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (error != 0) {
        std::fprintf(stderr, "pthread_sigmask(SIG_BLOCK, [SIGPIPE]) failed: %s\n", std::strerror(error));
        std::exit(2);
    }
}

bool ParsePort(std::string_view text, uint16_t* port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

namespace Net {

void Start(std::shared_ptr<TransferSettings> root) {
    if (IsStarted()) return;
    BlockSigpipe();
    GetGlobals().StartThread();
    g_udp4Manager = std::make_unique<UDPSocketManager>(UDPSocketManager::kUdp4Name, root);
    if (!g_coreSettings.net_disable_incoming_ipv6)
        g_udp6Manager = std::make_unique<UDPSocketManager>(UDPSocketManager::kUdp6Name, root);
    SetUdpManagers(g_udp4Manager.get(), g_udp6Manager.get());

    {
        std::lock_guard<std::mutex> hold(g_listsLock);
        if (!g_tcp.pools.empty()) AssertFailed(kNetworkSource, kLineSecondPool, 0);
    }
    SetPoolCount(PoolList::Tcp, 1);
    DropHttpPools();
    StartServicePool();
}

void Stop() {
    StopListening();
    {
        std::lock_guard<std::mutex> hold(g_listsLock);
        if (g_proxyServer) KeepUnstopped(std::move(g_proxyServer));
        g_proxyServer.reset();
    }
    {
        std::lock_guard<std::mutex> hold(g_listsLock);
        g_listeners.clear();
        g_bindGroups.clear();
    }
    DropHttpPools();
    std::vector<std::unique_ptr<TCPSocketManager>> tcp;
    {
        std::lock_guard<std::mutex> hold(g_listsLock);
        tcp = std::move(g_tcp.pools);
        g_tcp.pools.clear();
        // Nothing to refer to until the next start.
        g_http.refersToTcp = false;
    }
    SetTcpManagers({});
    while (!tcp.empty()) {
        Retire(std::move(tcp.back()));
        tcp.pop_back();
    }
    SetUdpManagers(nullptr, nullptr);
    Retire(std::move(g_udp6Manager));
    Retire(std::move(g_udp4Manager));
    DestroyServicePool();
    GetGlobals().StopThread();
}

bool IsStarted() {
    std::lock_guard<std::mutex> hold(g_listsLock);
    return !g_tcp.pools.empty();
}

void SetPoolCount(PoolList list, size_t n) {
    if (n < 1 || n > kMaxPools) AssertFailed(kNetworkSource, kLinePoolCount, 0);
    PoolListState& state = ListOf(list);
    std::vector<std::unique_ptr<TCPSocketManager>> gone;
    {
        std::lock_guard<std::mutex> hold(g_listsLock);
        state.refersToTcp = false;
        while (state.pools.size() > n) {
            gone.push_back(std::move(state.pools.back()));
            state.pools.pop_back();
        }
    }
    if (list == PoolList::Tcp) PublishTcpPools();
    for (auto& pool : gone) Retire(std::move(pool));
    while (true) {
        size_t have;
        {
            std::lock_guard<std::mutex> hold(g_listsLock);
            have = state.pools.size();
        }
        if (have >= n) break;
        auto pool = StartTcpPool(static_cast<uint16_t>(state.base + have));
        std::lock_guard<std::mutex> hold(g_listsLock);
        state.pools.push_back(std::move(pool));
    }
    if (list == PoolList::Tcp) PublishTcpPools();
}

std::vector<TCPSocketManager*> CopyPools(PoolList list) {
    std::lock_guard<std::mutex> hold(g_listsLock);
    const PoolListState& state = list == PoolList::Http && g_http.refersToTcp ? g_tcp : ListOf(list);
    std::vector<TCPSocketManager*> pools;
    for (const auto& pool : state.pools) pools.push_back(pool.get());
    return pools;
}

std::vector<std::vector<SockAddr>> ParseBindGroups(std::string_view text, std::vector<BindItemFailure>* failures) {
    std::vector<std::vector<SockAddr>> groups;
    for (std::string_view groupText : Split(text, ';')) {
        std::vector<SockAddr> group;
        for (std::string_view item : Split(groupText, ',')) {
            if (item.empty()) continue;
            const char* error = nullptr;
            uint16_t port = 0;
            const size_t colon = item.rfind(':');
            if (colon == std::string_view::npos)
                error = "no port";
            else if (!ParsePort(item.substr(colon + 1), &port))
                error = "invalid port value";
            if (error) {
                const std::string itemText(item);
                LogPrintMasked(kNetLog, "failed to parse bind address %s, ignored. Error=%S", itemText.c_str(), error);
                if (failures) failures->push_back({itemText, error});
                continue;
            }
            const std::string_view host = item.substr(0, colon);
            for (uint8_t family : {SockAddr::kFamilyIPv4, SockAddr::kFamilyIPv6}) {
                SockAddr address = InterfaceBindings::ResolveBindAddress(family, host);
                if (address.family != SockAddr::kFamilyIPv4 && address.family != SockAddr::kFamilyInProc &&
                    address.family != SockAddr::kFamilyIPv6)
                    continue;
                address.port = port;
                group.push_back(address);
            }
        }
        if (!group.empty()) groups.push_back(std::move(group));
    }
    return groups;
}

void CreateProxyServer(const TransferSettings& settings) {
    if (!settings.Get<bool>(tsid::proxy_server_enabled)) return;
    const int socksPort = settings.Get<int>(tsid::socks_server_port);
    std::lock_guard<std::mutex> hold(g_listsLock);
    g_socksPort = socksPort > 0 && socksPort <= 65535 ? static_cast<uint16_t>(socksPort) : 0;
    if (g_proxyServer || g_tcp.pools.empty()) return;
    g_proxyServer = std::make_shared<RelayServer::Server>(settings, g_tcp.pools.front().get());
}

std::shared_ptr<RelayServer::Server> GetProxyServer() {
    std::lock_guard<std::mutex> hold(g_listsLock);
    return g_proxyServer;
}

namespace {

// The relay and SOCKS listeners of the proxy-server mode on the first TCP pool.
bool ListenAsProxy(const std::shared_ptr<RelayServer::Server>& server, const SockAddr& ipv4, const SockAddr& ipv6) {
    const std::vector<TCPSocketManager*> pools = CopyPools(PoolList::Tcp);
    if (pools.empty()) return false;
    TCPSocketManager* pool = pools.front();
    if (g_coreSettings.bind_port != 0) {
        std::weak_ptr<RelayServer::Server> weak = server;
        const TcpListenConnections::Factory relay =
            [pool, weak](const SockAddr& address) -> std::shared_ptr<TcpListenSocketPipe> {
            if (pool->paused()) return nullptr;
            auto* pipe = new RelayServer::ListenConnection(pool, address, weak);
            return std::shared_ptr<TcpListenSocketPipe>(DataPipe::MakeShared(pipe), pipe);
        };
        if (!g_relayListeners.Update(relay, {ipv4, ipv6})) return false;
    }
    uint16_t socksPort = 0;
    {
        std::lock_guard<std::mutex> hold(g_listsLock);
        socksPort = g_socksPort;
    }
    if (socksPort == 0 || !server->socks()) return true;
    std::weak_ptr<RelayServer::SocksConnections> socks = server->socks();
    const TcpListenConnections::Factory factory =
        [pool, socks](const SockAddr& address) -> std::shared_ptr<TcpListenSocketPipe> {
        if (pool->paused()) return nullptr;
        auto* pipe = new RelayServer::SocksListenConnection(pool, address, socks);
        return std::shared_ptr<TcpListenSocketPipe>(DataPipe::MakeShared(pipe), pipe);
    };
    SockAddr socks4 = ipv4;
    SockAddr socks6 = ipv6;
    socks4.port = socksPort;
    socks6.port = socksPort;
    return g_socksListeners.Update(factory, {socks4, socks6});
}

}  // namespace

bool SetTcpListenPort(const SockAddr& ipv4, const SockAddr& ipv6, TransferSettings& settings) {
    if (std::shared_ptr<RelayServer::Server> server = GetProxyServer()) {
        // The listening port serves relay clients only.
        for (auto& listeners : g_listeners) listeners->Stop();
        return ListenAsProxy(server, ipv4, ipv6);
    }
    std::vector<std::vector<SockAddr>> groups{{ipv4, ipv6}};
    for (auto& group : ParseBindGroups(settings.Get<std::string>(tsid::net_tcp_multiport_bind)))
        groups.push_back(std::move(group));

    // This platform runs one TCP pool unless the bind groups need more.
    size_t poolCount = 1;
    if (groups.size() > poolCount) {
        settings.Set<int>(tsid::net_tcp_threads, static_cast<int>(groups.size()));
        LogPrintMasked(kNetLog, "increased TCP thread count to %z to match bind address count", groups.size());
        poolCount = groups.size();
    }

    std::vector<std::unique_ptr<TcpListenConnections>> dropped;
    {
        std::lock_guard<std::mutex> hold(g_listsLock);
        g_bindGroups = groups;
        while (g_listeners.size() > groups.size()) {
            dropped.push_back(std::move(g_listeners.back()));
            g_listeners.pop_back();
        }
        while (g_listeners.size() < groups.size()) g_listeners.push_back(std::make_unique<TcpListenConnections>());
    }
    dropped.clear();
    SetPoolCount(PoolList::Tcp, poolCount);
    const int httpThreads = settings.Get<int>(tsid::net_http_threads);
    if (httpThreads > 0 && static_cast<size_t>(httpThreads) <= kMaxPools) {
        SetPoolCount(PoolList::Http, static_cast<size_t>(httpThreads));
    } else if (httpThreads > 0) {
        // The value comes from a configuration or a settings push.
        LogPrintAlways("net.http.threads %d is above %z, the HTTP threads stay as they are", httpThreads,
                       kMaxPools);
    } else {
        DropHttpPools();
    }

    const std::vector<TCPSocketManager*> pools = CopyPools(PoolList::Tcp);
    for (size_t i = 0; i < groups.size(); ++i) {
        TCPSocketManager* pool = pools[i];
        const TcpListenConnections::Factory factory =
            [pool](const SockAddr& address) -> std::shared_ptr<TcpListenSocketPipe> {
            if (pool->paused()) return nullptr;
            auto* pipe = new TcpListenSocketPipe(pool, address, false, false);
            return std::shared_ptr<TcpListenSocketPipe>(DataPipe::MakeShared(pipe), pipe);
        };
        if (!g_listeners[i]->Update(factory, groups[i])) return false;
    }
    return true;
}

void StopListening() {
    g_relayListeners.Stop();
    g_socksListeners.Stop();
    for (auto& listeners : g_listeners) listeners->Stop();
}

CoTask::LazyTask StopListeningCo(CoUtil::Scheduler& scheduler) {
    StopListening();
    std::shared_ptr<RelayServer::Server> server;
    {
        std::lock_guard<std::mutex> hold(g_listsLock);
        server = std::move(g_proxyServer);
        g_proxyServer.reset();
    }
    if (!server) co_return;
    co_await server->Stop(scheduler);
    if (server->stopFailed()) KeepUnstopped(std::move(server));
}

std::vector<std::vector<SockAddr>> GetBindGroups() {
    std::lock_guard<std::mutex> hold(g_listsLock);
    return g_bindGroups;
}

}  // namespace Net
