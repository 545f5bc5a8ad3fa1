/*
 * Collects the packets one acknowledgement step produces and hands them to the dispatch thread in
 * a single exchange. A Writer copies each packet into an arena piece and appends it to the queue's
 * pending vector; when the Writer publishes or is destroyed, the arena's batched references are
 * flushed and the packets move into a free buffer that is then published. Clear runs the other way
 * and empties buffers, both published and free, so the destructor can let the arena go last.
 */
#include "net/utp3/SendAckQueue.h"

#include <cstring>
#include <ostream>

#include "net/utp3/PacketHeader.h"

namespace Utp3 {

namespace {
// Room for the pending packets of a busy step without growing.
constexpr size_t kPendingReserve = 32;
}  // namespace

SendAckQueue::SendAckQueue(const SocketConfig& config, Memory::ArenaBudget* arena, WakeChannel wake)
    : buffers_(wake), allocator_("SendAckQueue", arena, kArenaSize), bufferSize_(config.packetSize) {
    pending_.reserve(kPendingReserve);
}

SendAckQueue::~SendAckQueue() {
    Clear();
    pending_.clear();
    allocator_.DropCurrent();
}

// ---- Acknowledgement thread ----

SendAckQueue::Writer& SendAckQueue::Writer::operator=(Writer&& other) noexcept {
    if (this != &other) {
        Publish();
        queue_ = other.queue_;
        failures_ = other.failures_;
        other.queue_ = nullptr;
    }
    return *this;
}

void SendAckQueue::Writer::AddPacket(uint8_t type, const uint8_t* extension, uint64_t extensionLength,
                                     const uint8_t* payload, uint64_t payloadLength, uint32_t ackField,
                                     uint32_t sequenceField, uint16_t connectionId) {
    if (queue_ == nullptr) return;
    const uint64_t length = kHeaderSize + extensionLength + payloadLength;
    // Both lengths travel in 16-bit header fields, hence the second bound. With 1400-byte buffers
    // and no extension, a payload of 1384 just fits beside the 16-byte header; 1385 counts as a
    // failure.
    if (length > queue_->bufferSize_ || extensionLength > 0xFFFF || payloadLength > 0xFFFF) {
        ++failures_;
        return;
    }
    Memory::Arena::Ptr piece = queue_->allocator_.Allocate(queue_->bufferSize_);
    if (piece.empty()) {
        ++failures_;
        return;
    }
    uint8_t* bytes = piece.get();
    PacketHeader header;
    header.type = type;
    header.connectionId = connectionId;
    header.sequence = sequenceField;
    header.fieldC = static_cast<uint16_t>(payloadLength);
    header.fieldD = static_cast<uint16_t>(extensionLength);
    header.fieldE = ackField;
    header.Write(bytes);
    if (extensionLength != 0) std::memcpy(bytes + kHeaderSize, extension, extensionLength);
    if (payloadLength != 0) std::memcpy(bytes + kHeaderSize + extensionLength, payload, payloadLength);
    Packet packet;
    packet.packet = bytes;
    packet.length = length;
    packet.buffer = Memory::ArenaSpan(bytes, queue_->bufferSize_, std::move(piece));
    queue_->pending_.push_back(std::move(packet));
}

void SendAckQueue::Writer::Publish() {
    if (queue_ == nullptr) return;
    SendAckQueue* queue = queue_;
    // Letting go first makes a later Publish, such as the destructor's, do nothing.
    queue_ = nullptr;
    queue->PublishPending();
}

void SendAckQueue::PublishPending() {
    const size_t n = pending_.size();
    // An empty publication would replace acknowledgements not yet taken.
    if (n == 0) return;
    // The pieces' references must be counted before another thread may drop
    // one, and before any is released here.
    allocator_.FlushBatch();
    Buffers::Buffer* buffer = buffers_.AcquireFree();
    if (n <= kPublished) {
        for (size_t i = 0; i < n; ++i) buffer->Push(std::move(pending_[i]));
    } else {
        // With n = 13 this keeps entry 0, then entries 12 down to 4, newest first; entries 1 to 3
        // are dropped and the lost count grows by 3.
        buffer->Push(std::move(pending_[0]));
        for (size_t i = n; i > n - (kPublished - 1); --i) buffer->Push(std::move(pending_[i - 1]));
        lost_.fetch_add(n - kPublished, std::memory_order_relaxed);
    }
    ReleasePacket release;
    // Dropped packets still own their pieces here, so they are released along with the emptied
    // entries.
    for (Packet& packet : pending_) release(packet);
    pending_.clear();
    buffers_.Publish(buffer);
}

// ---- Owner thread ----

void SendAckQueue::Clear() {
    for (;;) {
        Buffers::Buffer* buffer = buffers_.TakeReady();
        if (buffer == nullptr) break;
        buffers_.GiveBack(buffer, buffer->count);
    }
    // The free buffers are emptied as they are acquired; take each once.
    Buffers::Buffer* held[Buffers::kBuffers] = {};
    // All buffers are held before the first is returned; giving one back inside the loop could let
    // it be acquired again in place of another.
    size_t count = 0;
    while (count < Buffers::kBuffers) {
        held[count] = buffers_.AcquireFree();
        ++count;
    }
    for (size_t i = 0; i < count; ++i) buffers_.GiveBack(held[i], held[i]->count);
}

void SendAckQueue::PrintStats(std::ostream& out) {
    const uint64_t lost = lost_.load(std::memory_order_relaxed);
    if (lost != 0) {
        out << "oackLost=" << lost;
        lost_.store(0, std::memory_order_relaxed);
    }
    out << ' ';
}

}  // namespace Utp3
