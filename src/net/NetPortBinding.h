#pragma once
// The port binding over the real listeners: TCP through the network's
// listening sockets (every bind group), UDP through the UDP managers.

#include <memory>

#include "net/PortBinding.h"

class NetPortBinding final : public PortBinding {
public:
    explicit NetPortBinding(std::shared_ptr<TransferSettings> settings);

protected:
    ConnectionPool* GetUdp4Pool() override;
    ConnectionPool* GetUdp6Pool() override;
    bool BindTcp(const SockAddr& ipv4, const SockAddr& ipv6) override;
    bool BindUdp(ConnectionPool* pool, const SockAddr& address) override;
};
