#pragma once
// The NAT-PMP client: asks the gateway guessed from the local subnet to
// forward the listening port for TCP and UDP with a lifetime of one hour,
// renews every 2521 steps (one step a second), learns the external address
// and keeps the mapped external ports. Answers count only when they come
// from the gateway's address and NAT-PMP port.
//
// Threads: MapPort and Close queue their work on the service pool and
// return; UpdateInServiceThread and the answer reader run on that pool's
// network thread, which owns the state. IsMappingRequested and the mapped
// ports are atomics read from any thread. The client outlives the tasks it
// queued: it is destroyed after its pool ran them (Close first).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/Socket.h"
#include "util/net/SockAddr.h"

class ConnectionPool;
class NatPmp;
template <class SocketT>
class UdpSocketDataPipe;

// What the client needs from the machine and what it reports back; the
// defaults are the service pool, the local addresses and port 5351.
struct NatPmpEnvironment {
    static constexpr uint16_t kPort = 5351;

    // The pool whose network thread runs the client; null while there is none.
    std::function<ConnectionPool*()> pool;
    // Host order.
    std::function<uint32_t()> localIPv4;
    std::function<uint32_t(uint32_t)> netmaskOf;
    // Each external address learned.
    std::function<void(const SockAddr&)> externalAddress;
    // The gateway's port, and the local port the client binds.
    uint16_t gatewayPort = kPort;
    uint16_t bindPort = kPort;
};

class NatPmpUdpSocket final : public Socket {
public:
    const char* GetTypeName() const override { return "NAT-PMP"; }
    // A plain bind: a busy port here is not the listening port's failure.
    int Bind(const SockAddr& address) override;
    // Creates, sets address reuse and binds; false with the error number kept.
    bool Setup(NatPmp* client, const SockAddr& bindAddress);
    void ReadDatagrams();

private:
    NatPmp* client_ = nullptr;
};

using NatPmpUdpPipe = UdpSocketDataPipe<NatPmpUdpSocket>;

class NatPmp {
public:
    static constexpr int kRenewSteps = 2520;
    // Steps after a mapping step during which answers are awaited.
    static constexpr int kAnswerSteps = 10;
    static constexpr uint32_t kLifetime = 3600;
    static constexpr size_t kMaxDatagram = 2047;

    explicit NatPmp(NatPmpEnvironment environment = {});
    ~NatPmp();
    NatPmp(const NatPmp&) = delete;
    NatPmp& operator=(const NatPmp&) = delete;

    // Any thread. Port 0 releases the mappings and then stays idle.
    void MapPort(uint32_t configuredIPv4, uint16_t port);
    // Any thread: the socket goes.
    void Close();
    bool IsMappingRequested() const { return requested_.load(std::memory_order_acquire); }
    // Network thread: one step.
    void UpdateInServiceThread();
    uint16_t GetMappedPort(bool tcp) const {
        return (tcp ? mappedTcp_ : mappedUdp_).load(std::memory_order_acquire);
    }
    uint32_t GetExternalIPv4() const { return externalAddress_.load(std::memory_order_acquire); }

    // The mapping request: opcode 2 for TCP, 1 for UDP, big-endian fields.
    static std::array<uint8_t, 12> MappingRequest(bool tcp, uint16_t port, uint32_t lifetime);
    // The first host of the subnet.
    static uint32_t GatewayGuess(uint32_t localIPv4, uint32_t netmask);
    // Network thread: one received datagram.
    void OnAnswer(const SockAddr& source, const uint8_t* data, size_t length);

private:
    ConnectionPool* Pool() const;
    uint32_t OwnAddress() const;
    uint32_t Gateway() const;
    bool OpenSocket();
    void DropSocket();
    // Sent bytes, or -1.
    long SendToGateway(uint32_t gateway, const uint8_t* data, size_t length);
    // TCP then, when that went out, UDP.
    void SendMappingPair(uint32_t gateway, uint32_t lifetime);

    NatPmpEnvironment env_;
    int step_ = 0;
    uint16_t port_ = 0;
    uint32_t configured_ = 0;
    std::atomic<bool> requested_{false};
    std::atomic<uint32_t> externalAddress_{0};
    std::atomic<uint16_t> mappedTcp_{0};
    std::atomic<uint16_t> mappedUdp_{0};
    std::shared_ptr<NatPmpUdpPipe> socket_;
};
