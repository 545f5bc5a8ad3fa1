#pragma once
// One uTP3 connection, or the listening endpoint: its owner's operations, the
// queues between the worker threads and the socket, the state machine's
// operations (SocketStates.h), and the steps the context's service pass, the
// acknowledgement thread and the dispatch thread run on it.
//
// Threads:
// - Owner thread (the UDP pool's network thread, which also runs the
//   context's service pass): construction, the owner's operations (Connect,
//   Write, Close, SetEventHandler, SetName), ReadData, ProcessServiceQueue,
//   CheckTimeouts, CheckWritable, ContextRemoved, TrimMemory, GetStatusText,
//   and the state machine (SocketStates.h). The state, the flags without
//   atomics and the event handler belong to it.
// - Receive-messages thread: Deliver and AcceptDatagram, through its cursor's
//   writer handles; it reads only the flags below and the peer address.
// - Acknowledgement thread: GenerateAcks (the bitmap's reading side and the
//   acknowledgement send queue's writer).
// - Dispatch thread: DispatchStep and SendPrepared (the send queue's
//   acknowledgement and sending side, the rings' producer side, the
//   dispatch counters).
// The listening, connected and statistics flags are atomic since workers read
// them; the connection id and the peer address are fixed at construction.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/utp3/AckIncomingPacket.h"
#include "net/utp3/IncomingPacketBitmap.h"
#include "net/utp3/RateControl.h"
#include "net/utp3/RecvQueue.h"
#include "net/utp3/SendAckQueue.h"
#include "net/utp3/SendQueue.h"
#include "net/utp3/SendThreadRing.h"
#include "net/utp3/SockAddr.h"
#include "net/utp3/SocketStates.h"
#include "net/utp3/TimeoutTimer.h"
#include "net/utp3/Utp3Config.h"
#include "util/SwitchingBuffers/ArenaCircularBuffer.h"
#include "util/memory/MemArena.h"

namespace Utp3 {

class ActiveSendThreads;
class Context;
class Socket;
struct PacketHeader;
struct PacketView;

// A control packet (SYN, SYN-ACK, reset) waiting for the socket's service
// pass, with its own copy of the datagram. Items are copied bytewise when the
// ring grows; the copy's arena reference is dropped when the item is taken.
struct ServiceIncomingPacket {
    uint8_t* data;
    Memory::Arena* arena;
    uint32_t length;
    SockAddr source;
};

using ServiceRing = ArenaCircularBuffer<ServiceIncomingPacket, ReleaseArenaCopy<ServiceIncomingPacket>>;
using SharedQueueHandle = ServiceRing::WriteView;

// Publishes what a handle wrote since its last commit.
inline void AdvanceSharedQueue(SharedQueueHandle& handle) { handle.Commit(); }

// The receive-messages thread's open writers on one socket; they publish
// when the cursor moves to another socket or closes.
struct DeliveryCursor {
    Socket* socket = nullptr;
    SharedQueueHandle service;
    AckRing::WriteView acks;
    RecvQueue::Writer recv;
    IncomingPacketBitmap::Writer bitmap;

    ~DeliveryCursor() { Close(); }
    // Publishes and closes every open writer and empties the cursor.
    void Close();
};

// How a socket reaches its owner.
class ISocketEventHandler {
public:
    virtual ~ISocketEventHandler() = default;
    // Received bytes in order; answers how many it took.
    virtual size_t OnData(const uint8_t* data, size_t length) = 0;
    // The connection is up, or the send queue has room again after a
    // refused or partial write.
    virtual void OnWritable() = 0;
    virtual void OnError(int code, const std::string& text) = 0;
    // At a listening socket: a newly accepted connection from source.
    virtual void OnAccept(const SockAddr& source, const std::shared_ptr<Socket>& accepted) = 0;
    // The connection ended in order.
    virtual void OnClose() = 0;
};

// A handler that does nothing; received bytes are taken and dropped.
class DummyEventHandler final : public ISocketEventHandler {
public:
    size_t OnData(const uint8_t*, size_t length) override { return length; }
    void OnWritable() override {}
    void OnError(int, const std::string&) override {}
    void OnAccept(const SockAddr&, const std::shared_ptr<Socket>&) override {}
    void OnClose() override {}
};

constexpr int kErrorTimedOut = 101;
constexpr int kErrorConnectionReset = 102;
constexpr int kErrorContextRemoved = 103;
constexpr const char* kTimedOutText = "Connection timed out";
constexpr const char* kIncomingTimedOutText = "Incoming connection timed out";
constexpr const char* kConnectionResetText = "Connection reset by peer";
constexpr const char* kContextRemovedText = "Socket context removed";

class Socket {
public:
    static constexpr uint8_t kMaxSendThreads = 10;
    // Control packets taken from the service queue in one go.
    static constexpr uint64_t kServiceBatch = 32;

    // Starts disconnected with the do-nothing handler. Throws
    // std::runtime_error "that many threads not supported" above 10 send
    // threads.
    Socket(SocketConfig config, const ContextConfig& contextConfig, const SockAddr& peer, uint16_t connectionId,
           Context* context, std::vector<uint16_t> peerPorts);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // ---- Owner thread: the owner's operations.
    // An empty pointer installs a DummyEventHandler.
    void SetEventHandler(std::shared_ptr<ISocketEventHandler> handler);
    void Listen();
    // Opens the connection to the peer address (throws in any state but
    // disconnected).
    void Connect();
    // Answers the bytes taken; taking fewer than offered promises a writable
    // notice once there is room.
    uint64_t Write(const uint8_t* data, uint64_t length);
    void Close();
    // Connected with data still waiting in the send queue.
    bool HasQueuedData();
    void SetName(const std::string& text);
    const std::string& Name() const { return name_; }
    const SockAddr& GetRemoteAddress() const { return peer_; }
    void EnableStatistics();
    // Builds the status text (reading and resetting the counters); with
    // statistics on it also keeps a copy for TakeStatisticsText.
    std::string GetStatusText();
    // Any thread: the kept copy, moved out (empty when none).
    std::string TakeStatisticsText();

    // ---- Owner thread: the context's service pass, in its order.
    // Delivers in-order data to the handler; true when its block budget was
    // used up (more may be waiting).
    bool ReadData();
    void ProcessServiceQueue(int64_t now);
    void CheckTimeouts(int64_t now);
    void CheckWritable();
    // The context goes: disconnected, error 103 (the handler may still
    // remove the socket from the context), then the socket leaves the
    // context for good (OwningContext answers null).
    void ContextRemoved();
    void TrimMemory();
    // Applies the state's rule for the count-th consecutive time-out.
    void TimedOut(int count);

    // ---- Owner thread: operations of the state machine.
    void Enter(const SocketState* next);
    const SocketState& CurrentState() const { return *state_; }
    // A copy: the handler may drop the owner's reference while it runs.
    std::shared_ptr<ISocketEventHandler> Handler() const { return handler_; }
    void SetWantWritable(bool on) { wantWritable_ = on; }
    bool WantWritable() const { return wantWritable_; }
    void SendReset(const SockAddr& to, uint16_t connectionId);
    void WakeSendPath();
    // Closes a partly filled data packet at once.
    void FlushForced();
    void SendFin();
    void QueueSyn();
    // The SYN-ACK for a connection id, with the local port list when asked.
    void QueueSynAck(uint16_t connectionId, bool withPortList);
    uint64_t QueueData(const uint8_t* data, uint64_t length, int64_t now);
    void AcceptedConnection(const PacketHeader& syn, int64_t now);
    void SetPacketSize(uint16_t size);
    void SetRemotePorts(const uint8_t* list, uint64_t length);
    // The limit a SYN-ACK carries; 0 leaves the ceiling as it is.
    void SetRateCeiling(uint32_t kbps) { rateControl_.SetLimit(kbps); }
    const RateControl& rateControl() const { return rateControl_; }

    // ---- Dispatch thread. Processes the acknowledgements that arrived,
    // sends the pending acknowledgements and what the send queue allows over
    // the active send threads' rings; true when anything went out.
    bool DispatchStep(int64_t now, const ActiveSendThreads& active);
    // Spreads a prepared batch over the active rings; answers the packets
    // written, whether the lanes stopped it before the batch was done, and
    // whether every lane was full then.
    uint64_t SendPrepared(SendBatch& batch, const ActiveSendThreads& active, bool& stopped, bool& lanesFull);

    // ---- Acknowledgement thread: sends what the bitmap finds due; answers
    // when acknowledgements are next due (microseconds), 0 for none.
    int64_t GenerateAcks(int64_t now);

    // ---- Any thread: the rate controller's rate (1 without one), and the
    // rings of the send threads.
    double CurrentRate() const { return rateControl_.CurrentRate(); }
    SendThreadRing& SendRing(uint32_t k) { return *rings_[k]; }
    uint32_t SendRingCount() const { return uint32_t(rings_.size()); }
    IncomingPacketBitmap& Bitmap() { return bitmap_; }

    // ---- Receive-messages thread. Stores a datagram of this socket's
    // connection through the cursor (opened on this socket when it is not).
    void Deliver(DeliveryCursor& cursor, const PacketView& packet, int64_t now);
    // A datagram of an unknown connection for a listening socket; the copy
    // comes from AllocPacketCopy.
    void AcceptDatagram(DeliveryCursor& cursor, const SockAddr& source, Memory::ArenaSpan&& copy);
    // A piece of the socket's packet arena for a datagram copy; empty when
    // memory is refused.
    Memory::ArenaSpan AllocPacketCopy(uint64_t length);
    // Control packets that overflowed the service ring, and acknowledgements
    // that overflowed the ack ring.
    uint64_t DroppedServicePackets() const { return serviceDropped_.load(std::memory_order_relaxed); }
    uint64_t DroppedAckPackets() const { return ackDropped_.load(std::memory_order_relaxed); }
    // Moves ready runs of the receive queue towards the reader; true when
    // everything was handed over.
    bool DispatchReceived() { return recvQueue_.Dispatch(); }
    ServiceRing& ServiceQueue() { return serviceRing_; }
    RecvQueue& recvQueue() { return recvQueue_; }
    SendQueue& sendQueue() { return sendQueue_; }
    AckRing& AckQueue() { return ackRing_; }

    // ---- Any thread.
    bool IsListening() const { return listening_.load(std::memory_order_acquire); }
    bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
    bool ConnectedOnce() const { return connectedOnce_.load(std::memory_order_acquire); }
    bool StatisticsEnabled() const { return statistics_.load(std::memory_order_acquire); }
    uint16_t ConnectionId() const { return connectionId_; }
    const SockAddr& PeerAddress() const { return peer_; }
    // Null once the context forced the socket off (ContextRemoved, which
    // runs after the workers were joined).
    Context* OwningContext() const { return context_; }
    const SocketConfig& Config() const { return config_; }
    uint16_t PayloadSize() const { return uint16_t(config_.packetSize - kHeaderSize); }
    const std::vector<uint16_t>& PeerPorts() const { return peerPorts_; }
    uint32_t RoundTripMs() const { return rttMs_.load(std::memory_order_relaxed); }

private:
    static constexpr uint64_t kPacketArenaBlock = 64 * 1024;

    int64_t Now() const;
    void OpenCursor(DeliveryCursor& cursor);
    RecvQueue::Writer& OpenRecvWriter(DeliveryCursor& cursor);
    // Copies a datagram into the packet arena; false when memory is refused.
    bool CopyDatagram(const uint8_t* data, uint64_t length, uint8_t*& out, Memory::Arena*& arena);
    bool PushService(DeliveryCursor& cursor, const SockAddr& source, uint8_t* data, Memory::Arena* arena,
                     uint32_t length);
    void QueueHandshake(uint8_t type, uint16_t connectionId, bool withPortList);

    SocketConfig config_;
    ContextConfig contextConfig_;
    SockAddr peer_;
    uint16_t connectionId_;
    Context* context_;
    std::vector<uint16_t> peerPorts_;
    std::shared_ptr<ISocketEventHandler> handler_;
    const SocketState* state_;
    std::string name_;
    std::atomic<bool> listening_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> connectedOnce_{false};
    std::atomic<bool> statistics_{false};
    std::mutex statisticsMutex_;
    std::string lastStatistics_;
    bool wantWritable_ = false;
    bool remoteFin_ = false;
    std::atomic<uint32_t> rttMs_;
    std::atomic<uint64_t> serviceDropped_{0};
    std::atomic<uint64_t> ackDropped_{0};
    // Receive-messages thread only. Declared before the rings: the copies
    // they hold are released before the cursor's arenas go.
    Memory::ArenaCursor packetArena_;
    ServiceRing serviceRing_;
    AckRing ackRing_;
    RecvQueue recvQueue_;
    DelayRecord delay_;
    RateControl rateControl_;
    TimeoutTimer timer_{&delay_};
    SendQueue sendQueue_;
    // Before the rings, which hold references on its packets.
    SendAckQueue ackSendQueue_;
    IncomingPacketBitmap bitmap_;
    std::vector<std::unique_ptr<SendThreadRing>> rings_;
    // Dispatch thread: the batch of a step, and the lane a pass starts with,
    // which moves on by one.
    SendBatch batch_;
    uint32_t laneStart_ = 0;
    // Dispatch passes, read and reset by the status text: passes, the most
    // packets one pass was allowed, packets a pass left unwritten, and the
    // passes that left some with every lane full or with room left.
    std::atomic<uint64_t> runs_{0};
    std::atomic<uint64_t> maxsz_{0};
    std::atomic<uint64_t> urun_{0};
    std::atomic<uint64_t> noq_{0};
    std::atomic<uint64_t> nopkt_{0};
};

}  // namespace Utp3
