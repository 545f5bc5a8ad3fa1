/*
 * ChoosePort picks a port number and BindAll puts the listeners on it: it binds what is still
 * unbound, pulls listeners left on another port over to the new one and publishes the result for
 * GetListeningPort. The optionals tcp_, udp4_ and udp6_ carry over between calls, so a later
 * attempt builds on what an earlier one bound. last_ holds the port of the latest successful bind
 * and is the target of the realignment.
 */
#include "net/PortBinding.h"

#include <atomic>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/NetCoreLink.h"
#include "net/ServiceConnection.h"
#include "util/print/LogPrint.h"
#include "util/time/Clocks.h"

namespace {

std::atomic<uint16_t> g_listeningPort{0};

}  // namespace

PortBinding::PortBinding(std::shared_ptr<TransferSettings> settings) : settings_(std::move(settings)) {}

PortBinding::~PortBinding() = default;

uint16_t PortBinding::GetListeningPort() { return g_listeningPort.load(std::memory_order_acquire); }

uint16_t PortBinding::ChoosePort() {
    const int32_t configured = g_coreSettings.bind_port;
    if (configured > 0 && configured <= UINT16_MAX) return static_cast<uint16_t>(configured);
    if (!CanAutoSelectPort()) return 0;
    if (last_ && *last_ >= kFirstAutoPort && *last_ <= kLastReusedPort) return *last_;
    uint32_t random = 0;
    RandomBytesMt(&random, sizeof(random));
    // The remainder is 0 to 54999, so the port is 10000 to 64999: a random value of 55001 gives
    // 10001.
    return static_cast<uint16_t>(random % kAutoPortCount + kFirstAutoPort);
}

uint16_t PortBinding::GetBoundPort() const {
    if (!tcp_ || !udp4_ || !udp6_) return 0;
    return *tcp_ == *udp4_ && *tcp_ == *udp6_ ? *tcp_ : 0;
}

bool PortBinding::BindAll(SockAddr ipv4, SockAddr ipv6, uint16_t port) {
    if (gaveUp_) return false;
    ipv4.port = port;
    ipv6.port = port;
    // Say TCP and IPv6 took 10000 and IPv4 UDP did not: a call with 12000 binds UDP there, and
    // Realign then moves the other two to 12000. If that UDP bind fails too, they stay on 10000
    // and 0 is published.
    if (TryBind(ipv4, ipv6)) Realign(ipv4, ipv6);
    const uint16_t bound = GetBoundPort();
    g_listeningPort.store(bound, std::memory_order_release);
    return bound != 0;
}

bool PortBinding::TryBind(const SockAddr& ipv4, const SockAddr& ipv6) {
    bool result = false;
    if (!tcp_) {
        if (BindTcp(ipv4, ipv6)) {
            tcp_ = last_ = ipv4.port;
            result = true;
        } else if (!CanAutoSelectPort()) {
            // Without a choice of port UDP is not tried at all.
            return OnBindFailed();
        }
    }
    if (!udp4_) {
        ConnectionPool* pool = GetUdp4Pool();
        if (pool == nullptr || BindUdp(pool, ipv4)) {
            udp4_ = last_ = ipv4.port;
            result = true;
        }
    }
    if (udp6_) return result;
    ConnectionPool* pool = GetUdp6Pool();
    if (pool != nullptr && !BindUdp(pool, ipv6)) return result;
    udp6_ = last_ = ipv6.port;
    return true;
}

// An entry whose move fails is emptied, so the next TryBind binds it afresh.
void PortBinding::Realign(const SockAddr& ipv4, const SockAddr& ipv6) {
    if (tcp_ && tcp_ != last_) {
        if (BindTcp(ipv4, ipv6))
            tcp_ = last_ = ipv4.port;
        else
            tcp_.reset();
    }
    if (udp4_ && udp4_ != last_) {
        ConnectionPool* pool = GetUdp4Pool();
        if (pool == nullptr || BindUdp(pool, ipv4))
            udp4_ = last_ = ipv4.port;
        else
            udp4_.reset();
    }
    if (udp6_ && udp6_ != last_) {
        ConnectionPool* pool = GetUdp6Pool();
        if (pool == nullptr || BindUdp(pool, ipv6))
            udp6_ = last_ = ipv6.port;
        else
            udp6_.reset();
    }
}

bool PortBinding::OnBindFailed() {
    // The listeners stay as they are: nothing claims a port that is not
    // listened on, and later attempts fail without binding.
    gaveUp_ = true;
    LogPrintAlways("%s", kBusyShutdownReason);
    if (NetCoreLink* link = Net::GetCoreLink()) link->PostShutdown(kBusyShutdownCode, kBusyShutdownReason);
    return false;
}

bool PortBinding::CanAutoSelectPort() {
    return settings_ == nullptr || !settings_->Get<bool>(tsid::proxy_server_enabled);
}

ConnectionPool* PortBinding::GetUdp4Pool() { return Net::GetUdp4Manager(); }

ConnectionPool* PortBinding::GetUdp6Pool() { return Net::GetUdp6Manager(); }
