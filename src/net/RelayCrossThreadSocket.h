#pragma once
// A relayed stream between two connections on different network threads.
// No thread touches the other connection's pipe: each header and data chunk
// is copied once into a buffer of the sending pool's arena, queued for the
// other side, and handed to that side's connection by a write task on its
// own thread. Each side's queue is a ring of 1,024 entries with an overflow
// that keeps the order (OverflowPacketQueue).
//
// A stream's removal is a short exchange of tasks: the closing side moves
// the stream to its detaching map, the other side drops it from its
// sockets map and answers, and only then does the closing side let go; a
// connection closes only once its detaching map is empty.
//
// Threads: each queue has one producer (the other side's thread) and one
// consumer (its own side's thread). The sides' connections and peer ids are
// set before the stream is published to either thread and never change.
// The stream lives while a sockets map, a detaching map or a posted task
// holds it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "net/OverflowPacketQueue.h"
#include "net/RelayServer.h"

namespace RelayServer {

class CrossThreadSocket final : public Socket, public std::enable_shared_from_this<CrossThreadSocket> {
public:
    // Ring slots of each side's queue (one stays free).
    static constexpr uint64_t kQueueSlots = 1025;

    CrossThreadSocket(IncomingConnection* requester, const PeerID& requesterId, uint32_t number);
    ~CrossThreadSocket() override;

    void SetPeer(IncomingConnection* target, const PeerID& targetId) override;
    void OnCloseHeader(IncomingConnection* from, const Relay::PacketHeader& header) override;
    void OnHeader(IncomingConnection* from, Relay::PacketHeader& header) override;
    void OnData(IncomingConnection* from, std::span<const uint8_t> bytes) override;
    // The buffer itself crosses to the other thread (any thread may release it).
    void OnDataBuffer(IncomingConnection* from, Memory::ArenaSpan&& buffer) override;

    // The target's thread: files the stream with the target; a target that
    // is closing already answers the requester with CLOSE.
    static void ConnectOnTarget(IncomingConnection* target, const std::shared_ptr<CrossThreadSocket>& socket);

    // The queue of buffers waiting to be written to the side (tests).
    OverflowPacketQueue& queueOfRequester() { return queueA_; }
    OverflowPacketQueue& queueOfTarget() { return queueB_; }

private:
    OverflowPacketQueue& QueueOf(const Side& side) { return &side == &a_ ? queueA_ : queueB_; }
    std::atomic<bool>& PendingOf(const Side& side) { return &side == &a_ ? writePendingA_ : writePendingB_; }
    std::atomic<uint64_t>& QueuedOf(const Side& side) { return &side == &a_ ? queuedA_ : queuedB_; }
    std::atomic<bool>& HoldingFor(const Side& side) { return &side == &a_ ? holdingForA_ : holdingForB_; }
    // The connection that writes to the side.
    IncomingConnection::Handle& SenderTo(const Side& side) { return &side == &a_ ? handleB_ : handleA_; }
    // The sending side's thread: copies the pieces into buffers of the
    // sending pool and queues them for the destination in one batch. False
    // when no buffer could be had: the stream has been closed.
    // tail: a buffer queued after the pieces as it is.
    bool Enqueue(IncomingConnection* from, std::span<const std::span<const uint8_t>> pieces,
                 Memory::ArenaSpan* tail = nullptr);
    // The destination's thread: everything queued so far goes down its connection.
    void RunWriteTask(Side& destination);
    // Both ends learn of the end of the stream: the sender directly, the
    // other side through its queue.
    void FailStream(IncomingConnection* from);
    static void ReleaseSender(const IncomingConnection::Handle& sender);

    // The sides as the other thread may name them (flow control).
    IncomingConnection::Handle handleA_;
    IncomingConnection::Handle handleB_;
    OverflowPacketQueue queueA_{kQueueSlots, kQueueSlots};
    OverflowPacketQueue queueB_{kQueueSlots, kQueueSlots};
    std::atomic<bool> writePendingA_{false};
    std::atomic<bool> writePendingB_{false};
    // Bytes queued for each side, and whether the other side holds reading
    // because of them (above IncomingConnection::kHighWater).
    std::atomic<uint64_t> queuedA_{0};
    std::atomic<uint64_t> queuedB_{0};
    std::atomic<bool> holdingForA_{false};
    std::atomic<bool> holdingForB_{false};
    // Set on the side's thread that failed the stream; later chunks are dropped.
    std::atomic<bool> failed_{false};
};

}  // namespace RelayServer
