#pragma once
// Service connections to servers (trackers, relays, the console, HTTP
// endpoints): the pool globals a route is placed by, and the building of
// one outgoing service connection's pipe stack from a request.
//
// Threads: CreateServiceConnection runs on the caller's thread (a message
// thread); the pipes it makes belong to their pools' network threads from
// then on, the caller owns the top pipe.
// The pool globals are read from any thread: the TCP manager list is swapped
// whole under its mutex, the UDP manager pointers and the in-process flag are
// atomics, the in-process pool is made and deleted under its own mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "events/PeerID.h"
#include "net/InProcPipe.h"
#include "net/ServiceConnectionManager.h"
#include "util/net/ConfigAddress.h"
#include "util/net/RatePool.h"
#include "util/net/Transport.h"

class EncryptHandler;
class EncryptHandlerPipe;
class TCPSocketManager;
class TransferSettings;

// What the in-process route connects to: the destination's identity and the
// tunnel layer's accept for the new pair.
struct InProcTarget {
    InProcPool::Identity destination{};
    InProcPool::AcceptFn accept;
};

// The route details, carried unchanged to the route.
struct ServiceRouteDetails {
    PeerID peer{};
    uint16_t tcpManagerIndex = 0;
    uint8_t extra = 0;
    // Handed to the socket pipe (a TCP pipe: a service connection when set).
    uint8_t flags = 0;
};

struct ServiceConnectRequest {
    // The settings holder that owns the connection; the encryption pipe
    // keeps a copy.
    std::shared_ptr<TransferSettings> owner;
    // Used by the relay routes.
    ConfigAddress serviceEndpoint;
    // Used by the TCP, uTP and in-process routes.
    ConfigAddress directAddress;
    TRANSPORT routeKind = UNKNOWN;
    // Moved into the encryption pipe.
    std::unique_ptr<EncryptHandler> handler;
    const InProcTarget* inProcTarget = nullptr;
    ServiceRouteDetails details;
    // When set, the socket pipe is made on this pool.
    ConnectionPool* pool = nullptr;
    // The socket pipe's rate pools (none: not limited).
    Quota::Links links;
    // Without a handler the connection is refused unless the caller asks
    // for plain traffic here: a forgotten handler never goes out in clear.
    bool plain = false;

    ServiceConnectRequest(std::shared_ptr<TransferSettings> owner, Quota::Links links);
    ServiceConnectRequest(std::shared_ptr<TransferSettings> owner, Quota::Links links, ConfigAddress direct,
                          TRANSPORT kind, const InProcTarget* target);
    ServiceConnectRequest(std::shared_ptr<TransferSettings> owner, Quota::Links links, ConfigAddress endpoint,
                          TRANSPORT kind, const ServiceRouteDetails& details);
    ~ServiceConnectRequest();
    ServiceConnectRequest(ServiceConnectRequest&&) noexcept;
    ServiceConnectRequest& operator=(ServiceConnectRequest&&) noexcept;
};

// The top pipe of the new connection (an EncryptHandlerPipe the caller owns
// and stack-initialises on its pool), or null for a failed attempt. Takes
// the request's handler.
EncryptHandlerPipe* CreateServiceConnection(ServiceConnectRequest& request);

namespace Net {

// The service pool, made and started on first use when the network start
// has not made it.
ServiceConnectionManager& GetServicePool();
// The service pool, or null while there is none; never makes one.
ServiceConnectionManager* FindServicePool();
// A new started service pool in place of the old one (destroyed).
void StartServicePool();
// Destroys the service pool once its connections are gone.
void DestroyServicePool();

// The current list of TCP managers; the network start replaces it whole.
// The managers outlive their place in the list (the network start stops
// them only after every connection on them has gone).
std::vector<TCPSocketManager*> GetTcpManagers();
void SetTcpManagers(std::vector<TCPSocketManager*> managers);
// The UDP managers per family; null while there is none (IPv6 off, or the
// UDP transports not started).
ConnectionPool* GetUdp4Manager();
ConnectionPool* GetUdp6Manager();
void SetUdpManagers(ConnectionPool* udp4, ConnectionPool* udp6);

// The in-process transport: off until discovery enables it.
void SetInProcTransportEnabled(bool enabled);
bool IsInProcTransportEnabled();
// The in-process pool; made when absent while the transport is enabled,
// else null.
InProcPool* GetInProcPool();
// The in-process pool, or null while there is none; never makes one.
InProcPool* FindInProcPool();
// Deletes the in-process pool (also done at exit).
void DestroyInProcPool();

// The pool a pipe of that route kind belongs on: the first TCP manager for
// the relay over TCP and TCP, the in-process pool for INPROC, else the UDP
// manager of the address's family. Null when there is none.
ConnectionPool* GetPoolForTransport(const SockAddr& address, TRANSPORT kind);

}  // namespace Net
