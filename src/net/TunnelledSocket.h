#pragma once
// One stream inside a tunnel: the terminal pipe on which a consumer stacks
// itself exactly as on a socket pipe. The tunnel feeds it (straight into the
// consumer's pending read when one waits) and takes its writes, one frame
// per write; V1 and V2 differ only in how a write is framed.
//
// Threads: the owner pool's network thread, like the tunnel that carries it;
// the constructor may run on any thread (the tunnel opens outgoing streams
// from its caller's thread and attaches them on the network thread). The
// link to the tunnel is cut when the tunnel drops the stream from its table,
// so a stream never writes to a tunnel that may be gone.

#include <atomic>
#include <cstdint>
#include <span>

#include "events/PeerID.h"
#include "net/SocketPipe.h"
#include "net/TunnelWire.h"
#include "util/memory/ByteVector.h"

class TunnelConnection;

class TunnelledSocket : public VirtualSocketDataPipe {
public:
    using Timeout = TunnelSocketTimeout;

    TunnelledSocket(ConnectionPool* pool, uint32_t peerVersion, const PeerID& remotePeer, uint32_t id, bool incoming,
                    const ByteVector& shareId, Timeout timeout, const SockAddr& remoteAddress, TRANSPORT transport);
    ~TunnelledSocket() override;

    // Marks the stack initialised and arms the idle time-out when there is one.
    void StackInitialized() override;
    bool CanWrite() override;
    // Closing and errors leave the tunnel first (it sends the close).
    void SetState(DataPipe* from, State state, const DataPipeError& error) override;
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;
    void CloseMT(DataPipe*) override {}

    // Network thread, by the tunnel: initialises the stack above, links the
    // tunnel below and hands the tunnel's transport and record upward.
    void AttachToTunnel(TunnelConnection* tunnel);
    // Network thread: true drops the idle time-out; false arms the network default.
    void SetTimeout(bool none);

    // ---- The tunnel's side (network thread)
    // The consumer's pending read; the tunnel reads into it directly.
    SocketPipe::WriteContinue& consumerRequest() { return continuation(); }
    // Bytes already in hand for the consumer; what it does not take is dropped.
    void DeliverFromTunnel(std::span<uint8_t> bytes);
    // The tunnel dropped the stream.
    void DetachTunnel() { tunnel_.store(nullptr, std::memory_order_relaxed); }
    void TouchReadClock();
    // A write found no room below since the last write-ready (then cleared).
    bool TakeWriteBlocked();

    uint32_t GetConnectionId() const { return id_; }
    const ByteVector& GetShareId() const { return shareId_; }
    uint32_t GetPeerVersion() const { return peerVersion_; }
    const PeerID& GetRemotePeerId() const { return remotePeer_; }
    bool HasTimeout() const { return hasTimeout_; }
    int64_t GetTimeoutSeconds() const { return timeout_; }
    // Any thread may compare it (a folder's message thread asks which tunnel a
    // stream runs over); only the network thread follows it.
    TunnelConnection* tunnel() const { return tunnel_.load(std::memory_order_relaxed); }

protected:
    // One whole frame down through the tunnel. False: taken, but no room
    // for more; remembered for the write-ready that follows.
    bool SendFrame(Memory::ArenaSpan&& frame);
    // A buffer of headroom + size bytes from the pool's outgoing arenas,
    // data starting after the headroom; empty when memory is short.
    Memory::ArenaSpan AllocFrame(uint64_t size);
    // Stamps the write and answers whether there is a tunnel to write to.
    bool BeginWrite();

    std::atomic<TunnelConnection*> tunnel_{nullptr};

private:
    int64_t timeout_;
    bool hasTimeout_;
    bool writeBlocked_ = false;
    uint32_t peerVersion_;
    PeerID remotePeer_;
    uint32_t id_;
    ByteVector shareId_;
};

// Data as one header and the whole buffer; the header goes into the
// buffer's headroom when there is room (no copy).
class TunnelledSocketV2 final : public TunnelledSocket {
public:
    using TunnelledSocket::TunnelledSocket;

    bool WriteBuffer(Memory::ArenaSpan&& buffer) override;
    bool Write(std::span<const uint8_t> data) override;
};

// Data cut into chunks of at most 1462 bytes, each with its own header, all
// chunks of one write in one buffer.
class TunnelledSocketV1 final : public TunnelledSocket {
public:
    using TunnelledSocket::TunnelledSocket;

    bool WriteBuffer(Memory::ArenaSpan&& buffer) override;
    bool Write(std::span<const uint8_t> data) override;
};
