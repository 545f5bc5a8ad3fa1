#include "net/SpeedTestSocket.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "errors/SyncErrors.h"
#include "fs/SyncTypes.h"
#include "net/ConnectionPool.h"
#include "net/TunnelWire.h"
#include "util/codec/ByteOrder.h"
#include "util/memory/MemArena.h"

namespace {

constexpr const char* kSpeedTestArenaName = "NetSpeed/outgoing";
constexpr uint64_t kSpeedTestArenaBlock = 65536;

// Acknowledgements may outlive their socket inside the pipes below, so their
// arena lives as long as the process.
struct SpeedTestAckArena {
    std::mutex lock;
    Memory::ArenaCursor cursor{kSpeedTestArenaName, nullptr, kSpeedTestArenaBlock};
};

SpeedTestAckArena& SpeedTestAcks() {
    static SpeedTestAckArena* arena = new SpeedTestAckArena();
    return *arena;
}

uint64_t SpeedTestNextRandom(uint64_t* state) {
    uint64_t x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *state = x;
    return x;
}

}  // namespace

SpeedTestSocket::SpeedTestSocket(ConnectionPool* pool, uint64_t packetSize, DataPipeMessageThreadConfig* config)
    : SpeedTestSocket(pool, nullptr, packetSize, config) {}

SpeedTestSocket::SpeedTestSocket(ConnectionPool* pool, Listener* listener, uint64_t packetSize,
                                 DataPipeMessageThreadConfig* config)
    : PipeConnection<NetSpeedTestNS::IncomingPacket>(pool, listener, true, config),
      maxPacketSize_(std::max(packetSize, NetSpeedTestNS::kHeaderSize)),
      receiveBuffer_(maxPacketSize_, 0) {
    ExpectHeader();
}

SpeedTestSocket::~SpeedTestSocket() = default;

// ---- Message thread

void SpeedTestSocket::SetListenerMT(Listener* listener) {
    SetListener(listener);
    // Deletion also runs on the message thread: the token cannot expire
    // between the check and the delivery.
    config()->Post([this, alive = LifeToken()] {
        if (!alive.expired()) DeliverMTCallbacks();
    });
}

void SpeedTestSocket::SendAck(uint32_t sequence) {
    constexpr uint64_t kAckBytes = NetSpeedTestNS::kAckHeadRoom + NetSpeedTestNS::kHeaderSize;
    Memory::Arena::Ptr piece;
    {
        SpeedTestAckArena& arena = SpeedTestAcks();
        std::lock_guard<std::mutex> hold(arena.lock);
        piece = arena.cursor.Allocate(kAckBytes);
        // The piece's reference must be counted before another thread may
        // release it.
        arena.cursor.FlushBatch();
    }
    if (piece.empty()) {
        RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "NetSpeedTest::Socket", "out of memory"));
        return;
    }
    uint8_t* packet = piece.get() + NetSpeedTestNS::kAckHeadRoom;
    packet[0] = static_cast<uint8_t>(NetSpeedTestNS::kAckPacket);
    ByteOrder::StoreBE32(packet + 1, sequence);
    QueueWrite(Memory::ArenaSpan(packet, NetSpeedTestNS::kHeaderSize, std::move(piece)));
}

void SpeedTestSocket::Release(std::shared_ptr<SpeedTestSocket> socket) {
    if (!socket) return;
    ConnectionPool* pool = socket->owner();
    SpeedTestSocket* raw = socket.get();
    std::weak_ptr<const void> alive = raw->LifeToken();
    socket->SetListener(nullptr);
    // The release walks the chain from this thread: nothing may close it
    // on the network thread before. Its deletion, queued now, finds the
    // stream lingering or closes it; the task below closes a lingering one.
    socket.reset();
    pool->QueueNT([pool, raw, alive = std::move(alive)] {
        if (alive.expired() || raw->state() >= kClosing) return;
        if (DataPipe* below = raw->next()) pool->FlushQueuedWritesTo(below);
        raw->Close();
    });
}

Memory::ArenaSpan SpeedTestSocket::BuildDataPacket(uint32_t sequence, uint64_t size, uint64_t* random,
                                                   std::shared_ptr<PacketSentListener> sent) {
    if (!NetSpeedTestNS::IsValidPacketSize(size)) return Memory::ArenaSpan();
    AlignedBufWithStorage* storage = AlignedBufPool::Allocate(size, false);
    if (storage == nullptr) return Memory::ArenaSpan();
    AlignedBuf buffer(storage, size);
    uint8_t* bytes = buffer.data();
    // Random filler: a compressing tunnel cannot shrink it and inflate the
    // measured rate.
    uint64_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint64_t word = SpeedTestNextRandom(random);
        std::memcpy(bytes + i, &word, 8);
    }
    if (i < size) {
        const uint64_t word = SpeedTestNextRandom(random);
        std::memcpy(bytes + i, &word, size - i);
    }
    bytes[0] = static_cast<uint8_t>(NetSpeedTestNS::kDataPacket);
    ByteOrder::StoreBE32(bytes + 1, sequence);
    return buffer.ToArenaSpan(std::move(sent));
}

// ---- Network thread: framing

void SpeedTestSocket::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    if (failed_) {
        *data = std::span<uint8_t>();
        return;
    }
    fill_.Feed(data, next);
}

bool SpeedTestSocket::Advance() {
    if (failed_) return false;
    const uint8_t type = receiveBuffer_[0];
    const uint32_t sequence = ByteOrder::LoadBE32(receiveBuffer_.data() + 1);
    if (inBody_ || type == NetSpeedTestNS::kAckPacket) {
        QueuePacket(NetSpeedTestNS::IncomingPacket{type, sequence});
        ExpectHeader();
        return true;
    }
    if (type != NetSpeedTestNS::kDataPacket) {
        failed_ = true;
        fill_.Clear();
        RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "NetSpeedTest::Socket", "invalid packet type"));
        return false;
    }
    // The filler goes over the header's successor bytes; nobody reads it.
    inBody_ = true;
    fill_.Set(receiveBuffer_.data() + NetSpeedTestNS::kHeaderSize, maxPacketSize_ - NetSpeedTestNS::kHeaderSize);
    if (fill_.remaining() == 0) return Advance();
    return true;
}

void SpeedTestSocket::ExpectHeader() {
    inBody_ = false;
    fill_.Set(receiveBuffer_.data(), NetSpeedTestNS::kHeaderSize);
}
