#pragma once
// The agent's datagram socket: a Socket that remembers the local address it
// was bound to and receives, with every datagram, the local (destination)
// address the datagram was sent to, so that a host with several addresses
// answers from the one a peer used. WrappedUdpSocket is the variant of the
// UDP managers: buffer sizes from the settings, and optionally a port shared
// with sibling sockets.
//
// Threads: a socket belongs to the thread that reads it (a UDP manager's
// network thread, LAN discovery's) and has no lock. The buffer-size rules
// read the settings layers under their own locks.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "net/Socket.h"
#include "util/net/SockAddr.h"

class TransferSettings;

class UdpSocket : public ::Socket {
public:
    // Room for any native source address RecvFromToNative writes.
    static constexpr size_t kNativeAddressSize = 128;
    static constexpr size_t kControlBufferSize = 65536;

    // No descriptor yet; the local address is the wildcard.
    UdpSocket() = default;
    ~UdpSocket() override = default;
    UdpSocket(UdpSocket&&) noexcept = default;
    UdpSocket& operator=(UdpSocket&&) noexcept = default;

    const char* GetTypeName() const override { return "udp"; }
    // Stores the address, runs Setup, binds; a port 0 becomes the port the
    // system assigned. 0, or -1 on failure (logged).
    int Bind(const SockAddr& address) override;
    // Packet information for the stored address's family; false (logged)
    // when an option cannot be set. Derived classes call this last.
    virtual bool Setup();

    // A non-blocking datagram descriptor of the address's family; false
    // (logged) on failure.
    bool MakeSocket(const SockAddr& address);
    const SockAddr& GetAddress() const { return address_; }

    // One sendto of the whole buffer; the result and errno are the caller's.
    ssize_t SendTo(const SockAddr& destination, const void* bytes, size_t length, int flags);
    ssize_t SendToNative(const void* bytes, size_t length, int flags, const void* native, uint32_t nativeLength);

    // One datagram: its length, with its source and its destination (port 0;
    // the none value without packet information). A result that is not
    // positive is recvmsg's, and the outputs are untouched.
    int RecvFromTo(SockAddr* source, SockAddr* destination, void* buffer, size_t capacity);
    // The same with the source left native in kNativeAddressSize bytes of
    // the caller's; the destination is written only when packet information
    // came, with localPort as its port.
    long RecvFromToNative(void* nativeSource, SockAddr* destination, uint16_t localPort, void* buffer,
                          size_t capacity);

protected:
    SockAddr address_ = SockAddr::MakeAny(SockAddr::kIPv6Available);
};

class WrappedUdpSocket : public UdpSocket {
public:
    // Creates, sizes from the settings chain and binds. On any failure the
    // object holds no descriptor (-1) and the wildcard address.
    WrappedUdpSocket(const SockAddr& address, bool reusePort, const TransferSettings& settings);

    // SO_REUSEPORT when asked (a system without it is no failure), then the
    // packet information.
    bool Setup() override;
    bool ReusesPort() const { return reusePort_; }

private:
    bool reusePort_;
};

// The value to use for one buffer size: the new key's, unless only the
// built-in default holds it while a layer above the defaults holds the old
// key, whose value is then used.
int GetUdpBufferSetting(const TransferSettings& settings, uint64_t oldId, uint64_t newId);
// net.udp.so_sndbuf / net.max_so_sndbuf, net.udp.so_rcvbuf /
// net.max_so_rcvbuf and net.override_os_sockbuf_limit, applied to the
// socket. The outcome is not reported.
void ApplyUdpBufferSizes(::Socket& socket, const TransferSettings& settings);
