#pragma once
// The client end of one relay connection: a pipe on top of a TCP service
// connection to a relay server that carries many virtual connections, each
// the terminal pipe (Relay::Socket) of one ordinary stream. The stream's own
// pipes (encryption, then the consumer) stack on a socket exactly as on a
// TCP socket pipe.
//
// The connection registers the agent's peer id once its transport is up and
// then sends the CONNECT of every socket opened meanwhile. It never
// reconnects: after a failure its owner drops it and makes a new one.
//
// Ownership: the registry holds the shared reference to a connection (its
// deleter is DataPipe::Delete); the connection's table holds plain socket
// pointers; a socket holds a weak reference to its connection and a plain
// link that the connection cuts when the socket leaves its table; the stack
// above a socket owns the socket.
//
// Threads: everything runs on the network thread of the connection's pool,
// except the listener's state calls, which are posted to the connection's
// message thread, and the id allocation, which is under the multiplexor's id
// mutex. Quota allowances are atomics shared with the quota thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include "net/ArenaByteQueue.h"
#include "net/ConnectionPool.h"
#include "net/TunnelWire.h"
#include "net/MultiplexorConnection.h"
#include "net/QuotedConnection.h"
#include "net/RelayWire.h"
#include "net/SocketPipe.h"
#include "net/SocketPipeMsgThread.h"
#include "util/net/ConfigAddress.h"
#include "util/net/RatePool.h"
#include "util/net/Transport.h"

namespace Relay {

class Connection;
class Socket;

using SocketPtr = std::unique_ptr<Socket, DataPipeDeleter>;

class ConnectionListener {
public:
    // The connection's message thread: its state rose. source names the
    // connection (it may be deleted once the state is 5): a listener that
    // keeps several over time tells a late call of an old one from the
    // current one's.
    virtual void OnConnectionStateChanged(const Connection* source, const ConfigAddress& relay, TRANSPORT transport,
                                          DataPipe::State state, const DataPipeError& error) = 0;
    // Network thread: a stream another peer opened through the relay. The
    // listener takes the socket by moving it out; a socket left in place is
    // refused (the relay hears CLOSE).
    virtual void OnIncomingSocket(SocketPtr& socket) = 0;

protected:
    ~ConnectionListener() = default;
};

struct RelayVersion1 {
    static constexpr size_t kHeaderSize = Relay::kHeaderSize;
    using IdType = ConnectionID;
    using SocketBase = Socket;
};

class Connection final : public MultiplexorConnection<DataPipeMessageThread, RelayVersion1, Connection>,
                         public ITimeAwareDataPipe {
public:
    using Mux = MultiplexorConnection<DataPipeMessageThread, RelayVersion1, Connection>;
    friend Mux;

    // A connection in the pool, entered in its live pipes and held by the
    // pipe deleter; none while the pool is paused or not accepting. config:
    // null for the core message thread.
    static std::shared_ptr<Connection> Create(ConnectionPool* pool, const ConfigAddress& relay, const PeerID& own,
                                              ConnectionListener* listener, int64_t timeoutSeconds,
                                              const Quota::Links& links,
                                              DataPipeMessageThreadConfig* config = nullptr);
    ~Connection() override;

    // Network thread, from the outgoing socket's StackInitialized: numbers
    // the socket for the target and enters it in the table; its CONNECT goes
    // now when the relay is connected, else right after the REGISTER. A
    // connection that can no longer carry it fails the socket instead.
    void ConnectVirtualSocket(const PeerID& target, Socket* socket);

    void StackInitialized() override;
    void SetState(DataPipe* from, State state, const DataPipeError& error) override;
    void Close() override;
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;
    void OnPoolSecond(int64_t second) override;

    // ---- The sockets' side (network thread)
    // One whole DATA packet of n (at most kMaxPayload) bytes for the pair,
    // header and payload in one buffer: true when the connection below took
    // it (sent, or queued there to go in order), false when it was lost.
    bool SendData(const ConnectionID& pair, const uint8_t* bytes, size_t n, bool* blocked);
    // A control packet; false when it could not go.
    bool SendControl(const ConnectionID& pair, Command command);

    const ConfigAddress& relay() const { return relay_; }
    const PeerID& ownPeer() const { return own_; }
    size_t tableSize() const { return socketCount(); }

private:
    Connection(ConnectionPool* pool, const ConfigAddress& relay, const PeerID& own, ConnectionListener* listener,
               int64_t timeoutSeconds, const Quota::Links& links, DataPipeMessageThreadConfig* config);

    // The multiplexor's calls.
    void OnHeaderReady(SocketPipe::WriteContinue* next);
    void SendClose(const ConnectionID& pair);
    void LogUnknownPacket(uint8_t command, const ConnectionID& pair) const;
    void ProtocolError(SYNC_ERROR code, const char* location, const char* message);

    void OnConnectPacket(const ConnectionID& pair);
    void OnClosePacket(const ConnectionID& pair);
    bool SendPacket(Memory::ArenaSpan&& packet, bool* blocked);
    void PostStateChange(State state, const DataPipeError& error);
    void LeaveTimeAware();

    class IdGenerator {
    public:
        IdGenerator(uint32_t* counter, const PeerID& target) : counter_(counter), target_(target) {}
        ConnectionID operator()() { return ConnectionID{target_, ++*counter_}; }

    private:
        uint32_t* counter_;
        PeerID target_;
    };

    PeerID own_;
    uint32_t counter_ = 0;
    ConnectionListener* listener_;
    ConfigAddress relay_;
    int64_t timeout_;
    Quota::Links links_;
    // Set by Create: the incoming sockets' weak reference.
    std::weak_ptr<Connection> self_;
    bool timeAware_ = false;
};

class Socket final : public VirtualSocketDataPipe, public QuotedConnection, public ITimeAwareDataPipe {
public:
    // Outgoing, for a target peer (mode 'e'); numbered when its stack is
    // initialised. transport: PROXY over a TCP relay.
    Socket(ConnectionPool* pool, TRANSPORT transport, const SockAddr& relay, const PeerID& target,
           const Quota::Links& links, std::weak_ptr<Connection> connection);
    // Incoming, made on a received CONNECT (mode 'd'): connected at once,
    // holding what arrives until its stack is initialised.
    Socket(ConnectionPool* pool, TRANSPORT transport, const SockAddr& relay, const ConnectionID& pair,
           const Quota::Links& links, std::weak_ptr<Connection> connection);
    ~Socket() override;

    void StackInitialized() override;
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override;
    bool Write(std::span<const uint8_t> data) override;
    bool CanWrite() override;
    void DataPipeOnWriteReady(DataPipe* from) override;
    void SetState(DataPipe* from, State state, const DataPipeError& error) override;
    void CloseMT(DataPipe*) override {}
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;
    void FlushPendingWrites() override;
    void ContinueDelivery() override;
    bool HasPendingWriteData() override { return !pending_.empty(); }
    void AccountTraffic(Quota::Transfer* owner, int flag) override { AccountTickets(owner, flag); }
    void OnPoolSecond(int64_t second) override;

    const ConnectionID& GetConnectionId() const { return pair_; }
    bool IsIncoming() const { return encryptionMode() == kModePlain; }
    uint64_t pendingBytes() const { return pendingBytes_; }
    uint64_t flushRegistrations() const { return flushRegistrations_; }
    bool writePending() const { return writePending_; }

    // ---- The connection's side (network thread)
    Connection* tunnel() const { return relay_; }
    void AttachToRelay(Connection* relay, const ConnectionID& pair);
    void DetachTunnel() { relay_ = nullptr; }
    void TouchReadClock();
    bool TakeWriteBlocked();
    // Never a read target of its own: every payload byte passes the quota,
    // the hold and the incoming buffer.
    SocketPipe::WriteContinue& consumerRequest() { return noDirectRead_; }
    void DeliverFromTunnel(std::span<uint8_t> bytes);

private:
    // Sends what the allowance lets go, packet by packet; the bytes taken.
    uint64_t WritePacket(const uint8_t* bytes, uint64_t n);
    // Copies into the pending-write queue; false (and the socket fails) when
    // no memory is left.
    bool QueueCopy(std::span<const uint8_t> data);
    void MarkWritePending();
    void RegisterPendingWriteDataFlush();
    // Sends the queue oldest first; true when it is empty.
    bool FlushQueue();
    // Hands buffered incoming bytes up, oldest first, within the allowance.
    void FlushIncoming();
    // Bytes up through the consumer's request or the upper pipe; the count
    // the consumer took.
    uint64_t HandUp(std::span<uint8_t> bytes);
    bool BufferIncoming(std::span<const uint8_t> bytes);
    void LeavePoolSets();

    ConnectionID pair_;
    std::weak_ptr<Connection> connection_;
    Connection* relay_ = nullptr;
    ArenaByteQueue incoming_{"RelaySocket/incoming"};
    std::deque<Memory::ArenaSpan> pending_;
    uint64_t pendingBytes_ = 0;
    uint64_t flushRegistrations_ = 0;
    uint64_t slowWrites_ = 0;
    SocketPipe::WriteContinue noDirectRead_;
    bool writePending_ = false;
    bool flushScheduled_ = false;
    bool writeBlocked_ = false;
    bool wroteSinceTick_ = false;
    bool readSinceTick_ = false;
    bool holdIncoming_;
    bool inPoolSets_ = false;
};

}  // namespace Relay
