#pragma once
// Carries a socket's acknowledgement packets from the acknowledgement step
// to its sending side. A short-lived Writer builds packets in arena memory;
// releasing it publishes at most 10 of them in one SwitchingBuffers buffer
// and wakes the dispatch thread, whose dispatch step takes the buffer
// (Ready) and hands the packets to send thread 0's ring.
//
// Threads: the Writer, the allocator and the pending vector belong to the
// thread that generates acknowledgements (the acknowledgement thread); Ready
// runs on the dispatch thread. They meet only through the SwitchingBuffers
// exchanges. The lost count is an atomic add; PrintStats (owner thread)
// resets it with a plain store. Packets published here hold references on
// the queue's arenas: every holder (the send rings) must let them go before
// the queue is destroyed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "net/utp3/Utp3Config.h"
#include "util/SwitchingBuffers/SwitchingBuffers.h"
#include "util/SwitchingBuffers/WakeChannel.h"
#include "util/memory/MemArena.h"

namespace Utp3 {

class SendAckQueue {
public:
    // Packets kept from one publication: the first and the newest nine.
    static constexpr size_t kPublished = 10;
    static constexpr uint64_t kArenaSize = 131072;

    struct Packet {
        uint8_t* packet = nullptr;
        uint64_t length = 0;
        Memory::ArenaSpan buffer;
    };
    struct ReleasePacket {
        void operator()(Packet& entry) const noexcept {
            entry.buffer.Reset();
            entry.packet = nullptr;
            entry.length = 0;
        }
    };
    using Buffers = SwitchingBuffers<Packet, ReleasePacket>;

    // Buffers are `config.packetSize` bytes, charged to `arena`; `wake` is
    // the dispatch thread's channel.
    SendAckQueue(const SocketConfig& config, Memory::ArenaBudget* arena, WakeChannel wake);
    ~SendAckQueue();
    SendAckQueue(const SendAckQueue&) = delete;
    SendAckQueue& operator=(const SendAckQueue&) = delete;

    // Acknowledgement thread: one acknowledgement step's packets.
    class Writer {
    public:
        Writer() = default;
        explicit Writer(SendAckQueue& queue) : queue_(&queue) {}
        ~Writer() { Publish(); }
        Writer(Writer&& other) noexcept : queue_(other.queue_), failures_(other.failures_) { other.queue_ = nullptr; }
        // Publishes what this writer holds, then takes the other's over.
        Writer& operator=(Writer&& other) noexcept;
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        // Builds one packet (16-byte header, extension, payload) in a buffer
        // of the queue's buffer size; counts a failure instead when no
        // buffer can be had or the packet does not fit.
        void AddPacket(uint8_t type, const uint8_t* extension, uint64_t extensionLength, const uint8_t* payload,
                       uint64_t payloadLength, uint32_t ackField, uint32_t sequenceField, uint16_t connectionId);
        // Publishes the pending packets (nothing when none are pending) and
        // lets the queue go.
        void Publish();

        uint8_t failures() const { return failures_; }

    private:
        SendAckQueue* queue_ = nullptr;
        uint8_t failures_ = 0;
    };

    // Dispatch thread: the published buffer, given back (with what was
    // taken) when the hold goes.
    class Ready {
    public:
        explicit Ready(SendAckQueue& queue) : buffers_(&queue.buffers_), buffer_(queue.buffers_.TakeReady()) {}
        ~Ready() {
            if (buffer_ != nullptr) buffers_->GiveBack(buffer_, taken_);
        }
        Ready(const Ready&) = delete;
        Ready& operator=(const Ready&) = delete;

        bool held() const { return buffer_ != nullptr; }
        size_t remaining() const { return buffer_ == nullptr ? 0 : buffer_->count - taken_; }
        Packet& Front() { return buffer_->entries[taken_]; }
        void Pop() { ++taken_; }
        size_t taken() const { return taken_; }

    private:
        Buffers* buffers_;
        Buffers::Buffer* buffer_;
        size_t taken_ = 0;
    };

    // Releases the packets of all three buffers.
    void Clear();
    // Writes "oackLost=" and the lost count when it is not 0 (and resets
    // it), then always " ".
    void PrintStats(std::ostream& out);

    uint64_t bufferSize() const { return bufferSize_; }
    uint64_t lostCount() const { return lost_.load(std::memory_order_relaxed); }
    bool HasReady() const { return buffers_.HasReady(); }
    Memory::ArenaCursor& allocator() { return allocator_; }

private:
    void PublishPending();

    Buffers buffers_;
    Memory::ArenaCursor allocator_;
    uint64_t bufferSize_;
    std::atomic<uint64_t> lost_{0};
    std::vector<Packet> pending_;
};

}  // namespace Utp3
