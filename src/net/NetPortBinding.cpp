#include "net/NetPortBinding.h"

#include "settings/TransferSettings.h"
#include "net/Network.h"
#include "net/ServiceConnection.h"
#include "net/UDPSocketManager.h"

NetPortBinding::NetPortBinding(std::shared_ptr<TransferSettings> settings) : PortBinding(std::move(settings)) {}

ConnectionPool* NetPortBinding::GetUdp4Pool() { return Net::GetUdp4Manager(); }
ConnectionPool* NetPortBinding::GetUdp6Pool() { return Net::GetUdp6Manager(); }

bool NetPortBinding::BindTcp(const SockAddr& ipv4, const SockAddr& ipv6) {
    if (settings()) return Net::SetTcpListenPort(ipv4, ipv6, *settings());
    TransferSettings defaults(nullptr);
    return Net::SetTcpListenPort(ipv4, ipv6, defaults);
}

bool NetPortBinding::BindUdp(ConnectionPool* pool, const SockAddr& address) {
    auto* manager = dynamic_cast<UDPSocketManager*>(pool);
    return manager != nullptr && manager->Listen(address) == 0;
}
