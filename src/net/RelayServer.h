#pragma once
// The relay server an agent runs for others while proxy_server_enabled is
// on. Relay clients connect to the agent's listening port, register under
// their peer id and ask to be joined to other registered clients; the
// server splices the two streams and rewrites the headers as they pass, so
// each side sees the other's peer id and its own connection number.
//
// The protocol has no authentication, so the server keeps every client's
// share bounded: a connection must register before it may connect, keeps
// the identity of its first REGISTER, and may leave at most
// kMaxPendingPerConnection connects waiting for their targets (the server as
// a whole kMaxPendingPerServer). A length field below the header size, or a
// command no client sends, ends the connection with SE_NET_STREAM_ERROR.
//
// Threads: every IncomingConnection, its sockets map and its Sockets belong
// to the network thread of its pool; work for another connection's thread
// is posted. The server's mutex guards the unregistered list, the pending
// connects and the registrations; the live-connection count is atomic.
// Construction and Stop run on the controlling thread (the core thread).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "events/PeerID.h"
#include "net/DataPipe.h"
#include "net/RelaySocks.h"
#include "net/RelayWire.h"
#include "net/TcpSocketPipe.h"
#include "util/net/SockAddr.h"
#include "util/threads/CoTask.h"

class ConnectionPool;
class TransferSettings;

namespace RelayServer {

class IncomingConnection;
class Server;

// One entry of proxy_server_local_addrs: the network (address with the
// mask applied) and the mask.
struct LocalSubnet {
    SockAddr network;
    SockAddr mask;
};

// "address mask" (split at runs of blanks) or "address/bits", trimmed first.
// Empty on success; else the reason: "failed to parse network address",
// "failed to parse network mask" or "Expecting format 'address mask' or
// 'address/bits'".
std::string ParseLocalSubnet(std::string_view text, LocalSubnet* out);

// The header's peer id names the management console.
bool IsConsolePeer(const PeerID& id);

// One relayed stream between two connections of the same network thread,
// held by both connections' sockets maps. Side A is the requester, side B
// the target; each side's peer id is written into the headers that come
// from that side.
class Socket {
public:
    struct Side {
        IncomingConnection* connection = nullptr;
        PeerID peerId;
        // The DATA header for data written to this side.
        std::array<uint8_t, Relay::kHeaderSize> dataTemplate{};
        bool templateValid = false;
    };

    Socket(IncomingConnection* requester, const PeerID& requesterId, uint32_t number);
    virtual ~Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Fills side B.
    virtual void SetPeer(IncomingConnection* target, const PeerID& targetId);
    // A CLOSE from `from` (received, or made up when from's connection
    // ends): forwarded, and the stream leaves both sockets maps.
    virtual void OnCloseHeader(IncomingConnection* from, const Relay::PacketHeader& header);
    // Rewrites the header's peer id and forwards it, except DATA, whose
    // header only fills the destination's template.
    virtual void OnHeader(IncomingConnection* from, Relay::PacketHeader& header);
    // One DATA packet per chunk, framed with the destination's template.
    virtual void OnData(IncomingConnection* from, std::span<const uint8_t> bytes);
    // The same for a chunk read into a buffer of its own, which a stream on
    // one thread hands down without copying it.
    virtual void OnDataBuffer(IncomingConnection* from, Memory::ArenaSpan&& buffer);

    uint32_t number() const { return number_; }
    const Side& sideA() const { return a_; }
    const Side& sideB() const { return b_; }

protected:
    // The side `from` writes from, and the other side.
    Side& SourceOf(IncomingConnection* from);
    Side& DestinationOf(IncomingConnection* from);
    // Fills the destination's template from a DATA header the first time.
    void TakeTemplate(IncomingConnection* from, const Relay::PacketHeader& header);

    Side a_;
    Side b_;
    uint32_t number_;
};

// One accepted relay connection, on top of its socket pipe.
//
// Flow control: a connection whose socket has more than kHighWater bytes
// waiting to be sent holds reading on the connections whose streams wrote
// them, until its queue has emptied (or it closes).
class IncomingConnection final : public DataPipe {
public:
    static constexpr uint64_t kHighWater = 4 << 20;
    // Payload still due of at least this size is read straight into a
    // buffer of its own, at most kDirectChunk at a time.
    static constexpr uint64_t kDirectMin = 65536;
    static constexpr uint64_t kDirectChunk = 1 << 20;

    IncomingConnection(ConnectionPool* pool, Server* server, bool isLocal, TRANSPORT transport);
    ~IncomingConnection() override;

    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;
    void Close() override;
    void CloseMT(DataPipe* from) override;
    // The socket's queue has emptied: the held sources read again.
    void DataPipeOnWriteReady(DataPipe* from) override;

    // A connection as another thread may name it: never dereferenced
    // there; its pool runs the work, which does nothing once it is gone.
    struct Handle {
        IncomingConnection* connection = nullptr;
        ConnectionPool* pool = nullptr;
        std::weak_ptr<const void> alive;
    };
    Handle MakeHandle() { return Handle{this, owner(), LifeToken()}; }
    // This connection's thread, after writing what the source sent: above
    // the high-water mark the source holds reading until this connection's
    // queue empties.
    void AfterForwardFrom(const Handle& source);
    // The source's thread: one more, or one less, reason not to read.
    void HoldSource();
    void ReleaseSource();

    // Network thread. The 30 bytes of the header down the connection.
    void WriteHeader(const Relay::PacketHeader& header);
    // The header, then the bytes, down the connection.
    void WriteData(const uint8_t* header, std::span<const uint8_t> bytes);
    void WriteDataBuffer(const uint8_t* header, Memory::ArenaSpan&& buffer);
    // Handles a CONNECT from this connection as if it had just arrived.
    void HandleConnect(Relay::PacketHeader& header);
    // The buffer down the connection, while it is open.
    void WriteSpan(Memory::ArenaSpan&& buffer);
    // Files the socket under id, replacing an entry with that key.
    void InsertSocket(const Relay::ConnectionID& id, std::shared_ptr<Socket> socket);
    // Erases the id's entry (only when it holds `only`, when given); clears
    // dataTarget when it is that socket.
    void DropSocket(const Relay::ConnectionID& id, const Socket* only = nullptr);
    // Moves the id's entry to detaching (cross-thread removals).
    void DetachSocket(const Relay::ConnectionID& id, const Socket* only);
    void EraseDetaching(const Socket* socket);
    std::shared_ptr<Socket> FindSocket(const Relay::ConnectionID& id) const;
    // A CLOSE to the far end of every stream.
    void CloseAllSockets();

    const PeerID& identity() const { return identity_; }
    bool registered() const { return registered_; }
    bool isLocal() const { return isLocal_; }
    TRANSPORT relayTransport() const { return transport_; }
    size_t socketCount() const { return sockets_.size(); }
    size_t detachingCount() const { return detaching_.size(); }
    // Pending connects this connection has waiting; under the server's mutex.
    size_t pendingCount = 0;
    SockAddr RemoteAddress() const;

private:
    void OnHeader(Relay::PacketHeader& header);
    void OnConnect(Relay::PacketHeader& header);
    // Every source held by this connection reads again.
    void ReleaseHeldSources();
    // Asks the pipe below for the next part of the payload in a buffer of
    // its own; false when it is not worth it or none can be had.
    bool RequestDirect(SocketPipe::WriteContinue* next);
    static void OnDirectRead(void* object, SocketPipe::WriteContinue* continuation);
    // Once: the live count goes down when the connection has finished.
    void Finish();

    Server* server_;
    std::unordered_map<Relay::ConnectionID, std::shared_ptr<Socket>> sockets_;
    std::unordered_map<const Socket*, std::shared_ptr<Socket>> detaching_;
    PeerID identity_;
    bool registered_ = false;
    bool isLocal_;
    TRANSPORT transport_;
    Socket* dataTarget_ = nullptr;
    uint64_t remaining_ = 0;
    // Everything that arrives is dropped (the connection has failed).
    bool draining_ = false;
    std::array<uint8_t, Relay::kHeaderSize> headerBuffer_{};
    size_t headerFill_ = 0;
    bool finished_ = false;
    // The buffer a direct read fills.
    Memory::ArenaSpan direct_;
    // Holds on this connection's reading, from the destinations it writes to.
    int holds_ = 0;
    // The sources this connection holds, until its queue empties.
    std::vector<Handle> heldSources_;
};

// The relay listener on the listening port: every accepted connection goes
// to the global server.
class ListenConnection final : public TcpListenSocketPipe {
public:
    // A server gone meanwhile closes what the listener accepts.
    ListenConnection(ConnectionPool* pool, const SockAddr& address, std::weak_ptr<Server> server);
    void OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) override;

private:
    std::weak_ptr<Server> server_;
};

class Server final : public SocksConnections::Owner {
public:
    // A connection may keep this many connects waiting for their targets;
    // the server as a whole kMaxPendingPerServer. Later ones are answered
    // with CLOSE.
    static constexpr size_t kMaxPendingPerConnection = 64;
    static constexpr size_t kMaxPendingPerServer = 4096;

    // Reads net_default_timeout, prefer_utp2_lan, proxy_server_allow_wan_tunnels
    // and proxy_server_local_addrs; mainPool is the TCP pool of the listeners.
    Server(const TransferSettings& settings, ConnectionPool* mainPool);
    // Requires a finished Stop (or no connection ever accepted).
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The accepting pool's thread: takes the pipe over as a relay connection.
    void OnIncomingConnection(std::unique_ptr<DataPipe, DataPipeDeleter> pipe);
    // Ends every connection and waits until all of them have finished;
    // after a minute it gives up and stopFailed() tells the owner to keep
    // the object rather than destroy it under live connections.
    CoTask::LazyTask Stop(CoUtil::Scheduler& scheduler);
    bool stopFailed() const { return stopFailed_; }

    // Any thread: the subnets are fixed at construction.
    bool IsOnLocalSubnet(const SockAddr& address) const override;
    // The console tunnels (SOCKS connections) of this server.
    const std::shared_ptr<SocksConnections>& socks() const { return socks_; }
    // Main pool thread: pending SOCKS pipes onto tunnels, then the relay
    // clients' waiting requests for the console are handled again.
    void DeliverPendingMCConnects() override;
    // The requester's thread: a stream to the console over a waiting SOCKS
    // connection from the validated console source, answered ACCEPT; or the
    // request waits (no validated console yet, or no tunnel at all), or is
    // answered CLOSE (a requester off the main pool, no tunnel on the
    // required side of the network while others wait).
    std::shared_ptr<Socket> ConnectToMC(IncomingConnection* requester, const PeerID& requesterId,
                                        const Relay::ConnectionID& requested);
    ConnectionPool* GetMainPool() const { return mainPool_; }
    const std::vector<LocalSubnet>& localSubnets() const { return localSubnets_; }
    uint64_t liveConnections() const { return liveConnections_.load(std::memory_order_acquire); }
    size_t pendingCount() const;
    size_t registeredCount() const;
    // The head of the peer id's registrations, or null (tests and log lines).
    IncomingConnection* RegisteredConnection(const PeerID& id) const;

    // Called from the connection's network thread.
    void ConnectionRegistered(IncomingConnection* connection, const PeerID& id);
    // The socket for the CONNECT, or null (the request waits, or was answered
    // with CLOSE).
    std::shared_ptr<Socket> HandleConnectRequest(IncomingConnection* requester, const PeerID& requesterId,
                                                 const Relay::ConnectionID& requested);
    void OnConnectionClosed(IncomingConnection* connection);
    // The requester's own waiting connects to id go (its CLOSE for them).
    void RemovePendingConnects(IncomingConnection* requester, const Relay::ConnectionID& id);
    void ConnectionFinished();

private:
    struct Registration {
        IncomingConnection* connection;
        std::shared_ptr<IncomingConnection> held;
        int rank;
    };
    struct PendingConnectRequest {
        IncomingConnection* requester;
        // The requester's identity: its registration is looked up by it.
        PeerID requesterId;
        Relay::ConnectionID target;
    };

    int RankOf(const IncomingConnection& connection) const;
    // mutex_ held: queues the request unless a cap is reached.
    bool AddPending(IncomingConnection* requester, const PeerID& requesterId, const Relay::ConnectionID& target);
    // mutex_ held: takes the waiting requests whose target matches and posts
    // each requester's replay to its thread.
    void DeliverPending(const std::function<bool(const Relay::ConnectionID&)>& matches);

    int timeout_;
    bool preferUtp2Lan_;
    bool allowWanTunnels_;
    std::vector<LocalSubnet> localSubnets_;
    ConnectionPool* mainPool_;
    std::shared_ptr<SocksConnections> socks_;
    std::atomic<uint64_t> liveConnections_{0};

    mutable std::mutex mutex_;
    std::list<std::shared_ptr<IncomingConnection>> unregistered_;
    std::list<PendingConnectRequest> pending_;
    std::unordered_map<PeerID, std::list<Registration>> registrations_;
    bool stopping_ = false;
    bool stopFailed_ = false;
};

}  // namespace RelayServer
