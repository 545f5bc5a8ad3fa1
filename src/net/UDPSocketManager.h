#pragma once
// The pool of the stream transports over the agent's UDP port, one per
// address family ("UDP4", "UDP6"). It holds the port's socket so that the
// port is taken and known (pings and tracker requests carry its number);
// the stream engines are not built yet, so every pipe it makes for a uTP
// kind fails with SE_NET_PROTOCOL_DISABLED as soon as its stack is set up.
//
// Threads: Listen, Stop and the destructor run on the controlling (core)
// thread; the pool's network thread runs the plain service loop; GetPort
// may be read from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/ConnectionPool.h"
#include "util/net/Transport.h"

class DataPipe;
class TransferSettings;
class WrappedUdpSocket;
struct SockAddr;

class UDPSocketManager : public ConnectionPool {
public:
    static constexpr const char* kUdp4Name = "UDP4";
    static constexpr const char* kUdp6Name = "UDP6";

    // settings: the chain the sockets are sized from; starts the service
    // loop at once.
    UDPSocketManager(std::string name, std::shared_ptr<TransferSettings> settings);
    ~UDPSocketManager() override;

    // Binds the port of the address. 0 when bound, and also when no socket
    // of the family can be made at all or the bind state switches the family
    // off (the pool stays without sockets); -1 when the port is taken.
    int Listen(const SockAddr& address);
    // A pipe of the kind towards the address; uTP kinds fail on their first
    // stack set-up with SE_NET_PROTOCOL_DISABLED. Any other kind is a
    // programming error.
    DataPipe* CreatePipe(TRANSPORT transport, const SockAddr& address);
    // The bound port, or -1 without a socket.
    int GetPort() const;
    // Stops the network thread and closes the socket.
    bool Stop() override;

private:
    void StartServiceMode();
    void ServiceLoop();
    void CloseSockets();

    std::shared_ptr<TransferSettings> settings_;
    mutable std::mutex socketLock_;
    std::unique_ptr<WrappedUdpSocket> primary_;
};
