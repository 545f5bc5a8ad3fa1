#pragma once
// The agent's listening port: one port number shared by the TCP listener and
// the UDP sockets of IPv4 and IPv6. A bind attempt remembers which listeners
// took the port, moves the others to the port that worked last, and reports
// success only when all three are on one port. The binders are virtual: the
// network layer binds the real listeners, tests put their own in.
//
// Threads: one binding belongs to the core thread (the listening set-up);
// the pools' own threads are reached through the binders. The port the agent
// listens on is published process-wide as an atomic, read from any thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "util/net/SockAddr.h"

class ConnectionPool;
class TransferSettings;

class PortBinding {
public:
    static constexpr int32_t kBusyShutdownCode = -3;
    static constexpr const char* kBusyShutdownReason = "Listening port is busy and auto select is not possible";
    // For the caller: no port configured and none may be chosen.
    static constexpr int32_t kNoPortShutdownCode = -2;
    static constexpr const char* kNoPortShutdownReason = "Listening port must be specified";
    // Chosen ports lie in [kFirstAutoPort, kFirstAutoPort + kAutoPortCount).
    static constexpr uint16_t kFirstAutoPort = 10000;
    static constexpr uint32_t kAutoPortCount = 55000;
    // A kept port above this is not reused.
    static constexpr uint16_t kLastReusedPort = 65000;

    explicit PortBinding(std::shared_ptr<TransferSettings> settings);
    virtual ~PortBinding();
    PortBinding(const PortBinding&) = delete;
    PortBinding& operator=(const PortBinding&) = delete;

    // The configured listening port; else, when a port may be chosen, the
    // kept one (10000 to 65000) or a random one; else 0.
    uint16_t ChoosePort();
    // Binds the listeners on the port. True only when all three share it;
    // a failure is never reported as success. Once the busy port made the
    // agent shut down, every later call fails at once without binding.
    bool BindAll(SockAddr ipv4, SockAddr ipv6, uint16_t port);
    uint16_t GetLastPort() const { return last_.value_or(0); }
    void SetLastPort(uint16_t port) { last_ = port; }
    // The port all three listeners share; 0 while they do not.
    uint16_t GetBoundPort() const;
    // The busy port made the agent shut down: stop trying further ports.
    bool gaveUp() const { return gaveUp_; }

    // The port the agent listens on (the last BindAll's shared port), 0
    // while it does not listen on one port. What the agent advertises.
    static uint16_t GetListeningPort();

protected:
    // The port is busy and no other may be chosen: shuts the agent down
    // (code -3) and answers false.
    virtual bool OnBindFailed();
    // False while the relay/SOCKS proxy server runs (proxy_server_enabled).
    virtual bool CanAutoSelectPort();
    // The UDP managers; null counts as bound (IPv6 off, or no UDP transport).
    virtual ConnectionPool* GetUdp4Pool();
    virtual ConnectionPool* GetUdp6Pool();
    // (Re)binds the TCP listener on the addresses' port; true on success.
    virtual bool BindTcp(const SockAddr& ipv4, const SockAddr& ipv6) = 0;
    // Binds the pool's UDP sockets on the address; true on success.
    virtual bool BindUdp(ConnectionPool* pool, const SockAddr& address) = 0;

    const std::shared_ptr<TransferSettings>& settings() const { return settings_; }

private:
    bool TryBind(const SockAddr& ipv4, const SockAddr& ipv6);
    void Realign(const SockAddr& ipv4, const SockAddr& ipv6);

    std::optional<uint16_t> tcp_;
    std::optional<uint16_t> udp4_;
    std::optional<uint16_t> udp6_;
    std::optional<uint16_t> last_;
    std::shared_ptr<TransferSettings> settings_;
    bool gaveUp_ = false;
};
