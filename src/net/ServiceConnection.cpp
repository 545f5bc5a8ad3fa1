#include "net/ServiceConnection.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <mutex>

#include "crypto/RsaKey.h"
#include "net/EncryptHandler.h"
#include "net/EncryptHandlerPipe.h"
#include "net/LANDiscovery.h"
#include "net/RelayConnections.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocketPipe.h"
#include "net/UDPSocketManager.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kServiceLog = LOG_INFO | LOG_NET;

std::mutex g_tcpManagersLock;
std::vector<TCPSocketManager*>& TcpManagers() {
    static std::vector<TCPSocketManager*> managers;
    return managers;
}

std::atomic<ConnectionPool*> g_udp4{nullptr};
std::atomic<ConnectionPool*> g_udp6{nullptr};
std::atomic<bool> g_inProcEnabled{false};

std::mutex g_inProcLock;
std::unique_ptr<InProcPool>& InProcPoolSlot() {
    static std::unique_ptr<InProcPool> pool;
    return pool;
}

// The socket pipe of a TCP route; null when there is no pool to place it on.
DataPipe* MakeTcpPipe(const ServiceConnectRequest& request) {
    ConnectionPool* pool = request.pool;
    if (pool == nullptr) {
        const std::vector<TCPSocketManager*> managers = Net::GetTcpManagers();
        if (request.details.tcpManagerIndex >= managers.size()) return nullptr;
        pool = managers[request.details.tcpManagerIndex];
    }
    if (pool == nullptr || !pool->accepting()) return nullptr;
    return new TcpSocketPipe(pool, request.directAddress, request.links, request.details.flags != 0);
}

// A virtual socket through the relay to the route's peer; the relay is
// reached over relayTransport (TCP or uTP3).
DataPipe* MakeRelayPipe(const ServiceConnectRequest& request, TRANSPORT relayTransport) {
    if (request.serviceEndpoint.GetText().empty() || request.details.peer.IsEmpty()) return nullptr;
    Relay::SocketPtr socket =
        Relay::GetRelayConnections().CreateSocket(request.serviceEndpoint, relayTransport, request.details.peer);
    return socket.release();
}

// The stream pipe of a uTP route from the UDP manager of the address's family.
DataPipe* MakeUdpPipe(const ServiceConnectRequest& request) {
    const SockAddr address = request.directAddress.GetSockAddr().IsSpecified()
                                 ? request.directAddress.GetSockAddr()
                                 : request.serviceEndpoint.GetSockAddr();
    if (!address.IsSpecified()) return nullptr;
    ConnectionPool* pool = request.pool != nullptr ? request.pool : Net::GetPoolForTransport(address, request.routeKind);
    auto* manager = dynamic_cast<UDPSocketManager*>(pool);
    if (manager == nullptr || !manager->accepting()) return nullptr;
    return manager->CreatePipe(request.routeKind, address, request.links, request.details.flags != 0);
}

DataPipe* MakeInProcPipe(const ServiceConnectRequest& request) {
    if (request.inProcTarget == nullptr) return nullptr;
    InProcPool* pool = Net::GetInProcPool();
    if (pool == nullptr || !pool->accepting()) return nullptr;
    return pool->OpenPipePair(request.owner, request.inProcTarget->destination, request.directAddress.GetSockAddr(),
                              request.inProcTarget->accept);
}

}  // namespace

// ---- Requests

ServiceConnectRequest::ServiceConnectRequest(std::shared_ptr<TransferSettings> owner_, Quota::Links links_)
    : owner(std::move(owner_)), links(links_) {}

ServiceConnectRequest::ServiceConnectRequest(std::shared_ptr<TransferSettings> owner_, Quota::Links links_,
                                             ConfigAddress direct, TRANSPORT kind, const InProcTarget* target)
    : owner(std::move(owner_)), directAddress(std::move(direct)), routeKind(kind), inProcTarget(target),
      links(links_) {}

ServiceConnectRequest::ServiceConnectRequest(std::shared_ptr<TransferSettings> owner_, Quota::Links links_,
                                             ConfigAddress endpoint, TRANSPORT kind,
                                             const ServiceRouteDetails& details_)
    : owner(std::move(owner_)), serviceEndpoint(std::move(endpoint)), routeKind(kind), details(details_),
      links(links_) {}

ServiceConnectRequest::~ServiceConnectRequest() = default;
ServiceConnectRequest::ServiceConnectRequest(ServiceConnectRequest&&) noexcept = default;
ServiceConnectRequest& ServiceConnectRequest::operator=(ServiceConnectRequest&&) noexcept = default;

EncryptHandlerPipe* CreateServiceConnection(ServiceConnectRequest& request) {
    const bool bypass = request.handler == nullptr;
    if (bypass && !request.plain) {
        LogPrintMasked(kServiceLog, "service connection to %s refused: no encryption handler and plain not asked",
                       request.directAddress.GetText().c_str());
        return nullptr;
    }
    DataPipe* socketPipe = nullptr;
    switch (request.routeKind) {
        case TCP:
            socketPipe = MakeTcpPipe(request);
            break;
        case INPROC:
            if (!request.directAddress.GetSockAddr().IsSpecified()) return nullptr;
            socketPipe = MakeInProcPipe(request);
            break;
        case PROXY:
            socketPipe = MakeRelayPipe(request, TCP);
            break;
        case PROXY_UTP3:
            if (!request.serviceEndpoint.GetSockAddr().IsSpecified()) {
                LogPrintMasked(kServiceLog, "UDP relay to unresolved address is not implemented");
                return nullptr;
            }
            socketPipe = MakeRelayPipe(request, uTP3);
            break;
        case uTP:
        case uTP2:
        case uTP3:
            socketPipe = MakeUdpPipe(request);
            break;
        default:
            return nullptr;
    }
    if (socketPipe == nullptr) return nullptr;
    if (socketPipe->state() >= DataPipe::kError) {
        socketPipe->DeletePipePtr();
        return nullptr;
    }
    auto* top = new EncryptHandlerPipe(socketPipe->owner(), request.owner, std::move(request.handler));
    top->BindWithNext(socketPipe);
    if (bypass) top->SetBypass();
    return top;
}

// ---- Pool globals

namespace Net {

namespace {

std::mutex g_serviceLock;
std::unique_ptr<ServiceConnectionManager>& ServiceSlot() {
    // The TLS library cleans up at exit in the reverse order of set-up: set up
    // before the slot, it ends after the pool's thread, whose per-thread state
    // that thread then releases as it ends.
    static const bool tlsReady = (InitOpenSSLOnce(), true);
    (void)tlsReady;
    static std::unique_ptr<ServiceConnectionManager> pool;
    return pool;
}

std::unique_ptr<ServiceConnectionManager> MakeServicePool() {
    auto pool = std::make_unique<ServiceConnectionManager>(ServiceConnectionManager::kServicePoolName, 0);
    pool->StartThreads();
    return pool;
}

}  // namespace

ServiceConnectionManager& GetServicePool() {
    std::lock_guard<std::mutex> hold(g_serviceLock);
    std::unique_ptr<ServiceConnectionManager>& slot = ServiceSlot();
    if (!slot) slot = MakeServicePool();
    return *slot;
}

ServiceConnectionManager* FindServicePool() {
    std::lock_guard<std::mutex> hold(g_serviceLock);
    return ServiceSlot().get();
}

void StartServicePool() {
    DestroyServicePool();
    std::unique_ptr<ServiceConnectionManager> fresh = MakeServicePool();
    std::lock_guard<std::mutex> hold(g_serviceLock);
    ServiceSlot() = std::move(fresh);
}

void DestroyServicePool() {
    // Its sockets live on this pool and are released on its thread.
    LANDiscovery::ReleaseInstance();
    std::unique_ptr<ServiceConnectionManager> gone;
    {
        std::lock_guard<std::mutex> hold(g_serviceLock);
        gone = std::move(ServiceSlot());
    }
    if (!gone) return;
    for (int i = 0; i < 3000 && gone->pipeCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Connections still open keep their pool: never freed under them.
    if (gone->pipeCount() != 0) (void)gone.release();
}

std::vector<TCPSocketManager*> GetTcpManagers() {
    std::lock_guard<std::mutex> hold(g_tcpManagersLock);
    return TcpManagers();
}

void SetTcpManagers(std::vector<TCPSocketManager*> managers) {
    std::lock_guard<std::mutex> hold(g_tcpManagersLock);
    TcpManagers() = std::move(managers);
}

ConnectionPool* GetUdp4Manager() { return g_udp4.load(std::memory_order_acquire); }
ConnectionPool* GetUdp6Manager() { return g_udp6.load(std::memory_order_acquire); }

void SetUdpManagers(ConnectionPool* udp4, ConnectionPool* udp6) {
    g_udp4.store(udp4, std::memory_order_release);
    g_udp6.store(udp6, std::memory_order_release);
}

void SetInProcTransportEnabled(bool enabled) { g_inProcEnabled.store(enabled, std::memory_order_release); }
bool IsInProcTransportEnabled() { return g_inProcEnabled.load(std::memory_order_acquire); }

InProcPool* GetInProcPool() {
    std::lock_guard<std::mutex> hold(g_inProcLock);
    std::unique_ptr<InProcPool>& slot = InProcPoolSlot();
    if (!slot && IsInProcTransportEnabled()) slot = std::make_unique<InProcPool>();
    return slot.get();
}

InProcPool* FindInProcPool() {
    std::lock_guard<std::mutex> hold(g_inProcLock);
    return InProcPoolSlot().get();
}

void DestroyInProcPool() {
    std::unique_ptr<InProcPool> gone;
    {
        std::lock_guard<std::mutex> hold(g_inProcLock);
        gone = std::move(InProcPoolSlot());
    }
}

ConnectionPool* GetPoolForTransport(const SockAddr& address, TRANSPORT kind) {
    switch (kind) {
        case PROXY:
        case TCP: {
            const std::vector<TCPSocketManager*> managers = GetTcpManagers();
            return managers.empty() ? nullptr : managers.front();
        }
        case INPROC:
            return GetInProcPool();
        default:
            return address.family == SockAddr::kFamilyIPv4 ? GetUdp4Manager() : GetUdp6Manager();
    }
}

}  // namespace Net
