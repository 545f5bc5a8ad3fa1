#pragma once
// The stream of a network speed test, stacked on a tunnel stream. Packets,
// integers big-endian: type (1 byte: 0 data, 1 acknowledgement), sequence
// number (4 bytes), and for data the filler up to the packet size. Both ends
// are configured with the same packet size: the receiver takes a data
// packet's length from its own setting, never from the stream. A type other
// than 0 or 1 fails the stream (SE_NET_STREAM_ERROR); the listener then
// sees the error state.
//
// Threads: framing on the pool's network thread into one fixed buffer, no
// allocation per packet; SetListenerMT, the delivered packets and states on
// the message thread; SendAck and BuildDataPacket from the message thread.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "net/FrameFill.h"
#include "net/PipeConnection.h"

class PacketSentListener;

namespace NetSpeedTestNS {

// What the socket delivers to its listener.
struct IncomingPacket {
    uint32_t type = 0;
    uint32_t sequence = 0;
};

constexpr uint32_t kDataPacket = 0;
constexpr uint32_t kAckPacket = 1;
constexpr uint64_t kHeaderSize = 5;
// Room left in front of an acknowledgement for the headers of the pipes below.
constexpr uint64_t kAckHeadRoom = 40;
// The tunnel stream kind of a speed test.
constexpr uint8_t kTunnelCommand = 16;

// A packet size that carries at least the header.
constexpr bool IsValidPacketSize(uint64_t size) { return size >= kHeaderSize && size <= 0xFFFFFFFFu; }

}  // namespace NetSpeedTestNS

class SpeedTestSocket final : public PipeConnection<NetSpeedTestNS::IncomingPacket> {
public:
    using Listener = ConnectionListener;

    // The accepting side: the listener comes later (SetListenerMT). The
    // packet size must be valid (IsValidPacketSize). config: null for the
    // core message thread.
    SpeedTestSocket(ConnectionPool* pool, uint64_t packetSize, DataPipeMessageThreadConfig* config = nullptr);
    // The opening side.
    SpeedTestSocket(ConnectionPool* pool, Listener* listener, uint64_t packetSize,
                    DataPipeMessageThreadConfig* config = nullptr);
    ~SpeedTestSocket() override;

    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;

    // Message thread: listener receives what waited for it, then the rest.
    void SetListenerMT(Listener* listener);

    // Queues the 5-byte acknowledgement of sequence.
    void SendAck(uint32_t sequence);

    // Message thread: lets the stream go. On the network thread, ahead of
    // any task queued after this call, what is queued for the stream goes
    // into the stream below and then its close: a tunnel released after
    // this call carries both to the peer before it ends.
    static void Release(std::shared_ptr<SpeedTestSocket> socket);

    // A data packet of size bytes in a pooled aligned buffer: filler of
    // random bytes (drawn from *random, a xorshift state that must not be
    // 0), then the header over the first 5 bytes. The buffer's release
    // reports size to sent. Empty when no buffer could be had.
    static Memory::ArenaSpan BuildDataPacket(uint32_t sequence, uint64_t size, uint64_t* random,
                                             std::shared_ptr<PacketSentListener> sent);

    uint64_t packetSize() const { return maxPacketSize_; }

protected:
    bool ReadyMT() const override { return GetListener() != nullptr; }

private:
    friend class FrameFill<SpeedTestSocket>;
    // The current target is full: acts on it and sets the next one. False
    // once the stream failed.
    bool Advance();
    void ExpectHeader();

    const uint64_t maxPacketSize_;
    // Network thread.
    std::vector<uint8_t> receiveBuffer_;
    FrameFill<SpeedTestSocket> fill_{this};
    bool inBody_ = false;
    bool failed_ = false;
};
