#include "net/UDPSocketManager.h"

#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <thread>

#include "core/errors/SyncErrors.h"
#include "core/settings/TransferSettings.h"
#include "net/BindState.h"
#include "net/DataPipe.h"
#include "net/DataPipeError.h"
#include "net/UdpSocket.h"
#include "util/print/LogPrint.h"
#include "util/threads/ThreadHelpers.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr int kServiceWaitMillis = 1000;
constexpr const char* kUdpSource = QS_ASSERT_SOURCE("net/udp");
constexpr int kLineUnknownTransport = 851;

// A terminal pipe of a transport this build cannot carry: its stack set-up
// raises SE_NET_PROTOCOL_DISABLED, so a connection fails at once.
class FaultySocket final : public DataPipe {
public:
    FaultySocket(ConnectionPool* owner, const SockAddr& address, TRANSPORT transport)
        : DataPipe(owner, address, transport, true) {}

    void StackInitialized() override {
        RaiseError(DataPipeError(SE_NET_PROTOCOL_DISABLED, "FaultySocket", std::string()));
    }
};

}  // namespace

UDPSocketManager::UDPSocketManager(std::string name, std::shared_ptr<TransferSettings> settings)
    : ConnectionPool(std::move(name), 0, false, static_cast<int64_t>(GetMonotonicMicros() / kMicrosPerSecond)),
      settings_(std::move(settings)) {
    StartServiceMode();
}

UDPSocketManager::~UDPSocketManager() { Stop(); }

void UDPSocketManager::StartServiceMode() {
    StartNetworkThread([this] { ServiceLoop(); });
    while (!inLoop() && !stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void UDPSocketManager::ServiceLoop() {
    if (stopped()) return;
    do {
        ServicePass(kServiceWaitMillis);
        RunTimers(GetMonotonicMicros());
    } while (!stopped());
}

void UDPSocketManager::CloseSockets() {
    std::unique_ptr<WrappedUdpSocket> gone;
    std::lock_guard<std::mutex> hold(socketLock_);
    gone = std::move(primary_);
}

int UDPSocketManager::Listen(const SockAddr& address) {
    ConnectionPool::Stop();
    CloseSockets();
    TransferSettings fallback(nullptr);
    const TransferSettings& settings = settings_ ? *settings_ : fallback;

    // A family the bindings switched off gets no socket, as the TCP listener
    // of that family gets none: with "use_only_bind_interface" nothing may
    // listen beyond the bound interface.
    if (IsFamilyDisabled(address.family)) {
        LogPrint(LOG_NET, "UDP: Disable UDP connection pool on %A, protocol disabled", &address);
        StartServiceMode();
        return 0;
    }
    UdpSocket probe;
    if (!probe.Create(address.family == SockAddr::kFamilyIPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0)) {
        const int error = probe.lastError();
        LogPrint(LOG_NET, "UDP: Disable UDP connection pool on %A, no socket could be created, error=%d (%s)",
                 &address, error, probe.GetErrorText().c_str());
        StartServiceMode();
        return 0;
    }
    probe.Close();
    // A plain bind first: a port another program holds (without port reuse)
    // must fail here rather than be shared.
    {
        WrappedUdpSocket exclusive(address, false, settings);
        if (exclusive.fd() == -1) {
            StartServiceMode();
            return -1;
        }
    }
    LogPrint(LOG_NET, "UDP: binding UDP sockets");
    auto primary = std::make_unique<WrappedUdpSocket>(address, true, settings);
    if (primary->fd() == -1) {
        StartServiceMode();
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(socketLock_);
        primary_ = std::move(primary);
    }
    StartServiceMode();
    return 0;
}

DataPipe* UDPSocketManager::CreatePipe(TRANSPORT transport, const SockAddr& address) {
    if (!IsUdpTransport(transport) || transport == PROXY_UTP3) AssertFailed(kUdpSource, kLineUnknownTransport, 0);
    return new FaultySocket(this, address, transport);
}

int UDPSocketManager::GetPort() const {
    std::lock_guard<std::mutex> hold(socketLock_);
    if (!primary_ || primary_->fd() == -1) return -1;
    return primary_->GetLocalAddress().port;
}

bool UDPSocketManager::Stop() {
    const bool stoppedThread = ConnectionPool::Stop();
    std::lock_guard<std::mutex> hold(socketLock_);
    if (stoppedThread && primary_) {
        const SockAddr local = primary_->GetLocalAddress();
        LogPrint(LOG_NET, "UDP: Stopped UDP threads for %A", &local);
    }
    primary_.reset();
    return stoppedThread;
}
