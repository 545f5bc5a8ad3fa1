#pragma once
// The receive queue of one uTP3 socket: sequenced packets (data and end of
// stream) are put back in order of their sequence numbers in blocks of 64
// slots, and complete in-order runs are handed to the socket's reader as
// chunks.
//
// Threads: the receive-messages thread is the only one that stores (through
// a Writer, one pass over one socket's packets at a time) and runs Dispatch;
// the reassembly ring therefore has producer and consumer on that thread.
// The delivery ring is written by that thread and read by the socket's
// reader (ReadReady, on the owner's thread). The totals are atomic adds; the
// status line reads and resets them without a lock. Base, base-set flag and
// the block read offsets belong to the receive-messages thread; endReached
// is written by the reader.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/Utp3Config.h"
#include "util/SwitchingBuffers/ArenaCircularBuffer.h"
#include "util/memory/MemArena.h"

namespace Utp3 {

class RecvQueue {
public:
    static constexpr uint32_t kBlockSlots = 64;
    // A slot's length: 0 is a full slot, kEndMark ends the stream, kEmptySlot
    // is a packet that carried no bytes (0 already means full).
    static constexpr uint16_t kFullSlot = 0;
    static constexpr uint16_t kEndMark = 65535;
    static constexpr uint16_t kEmptySlot = 65534;
    static constexpr uint64_t kDataArenaSize = 131072;
    static constexpr uint64_t kLengthArenaSize = 1024;
    static constexpr uint64_t kLengthsBytes = kBlockSlots * sizeof(uint16_t);

    // Ring items are copied bytewise when a ring grows, so they hold their
    // arena references as (address, arena) pairs; the rings' Release drops them.
    struct Block {
        uint8_t* data = nullptr;
        Memory::Arena* dataArena = nullptr;
        uint16_t* lengths = nullptr;
        Memory::Arena* lengthsArena = nullptr;
        uint32_t base = 0;
        uint16_t slotSize = 0;
        uint8_t readOffset = 0;
        uint64_t missing = ~uint64_t(0);
    };

    struct Chunk {
        uint8_t* data = nullptr;
        Memory::Arena* dataArena = nullptr;
        const uint16_t* lengths = nullptr;
        Memory::Arena* lengthsArena = nullptr;
        uint16_t slotSize = 0;
        uint16_t consumed = 0;
        uint8_t firstSlot = 0;
        uint8_t endSlot = 0;

        // The stored length of slot i (0 full, kEndMark, kEmptySlot or a count).
        uint16_t StoredLength(uint32_t i) const { return lengths == nullptr ? kFullSlot : lengths[i]; }
        // Payload bytes of slot i; 0 for the end mark and for an empty packet.
        uint32_t PayloadLength(uint32_t i) const {
            const uint16_t stored = StoredLength(i);
            if (stored == kFullSlot) return slotSize;
            if (stored == kEndMark || stored == kEmptySlot) return 0;
            return stored;
        }
        const uint8_t* SlotData(uint32_t i) const { return data + uint64_t(i) * slotSize; }
    };

    struct ReleaseBlock {
        void operator()(Block& block) const noexcept;
    };
    struct ReleaseChunk {
        void operator()(Chunk& chunk) const noexcept;
    };

    using BlockRing = ArenaCircularBuffer<Block, ReleaseBlock>;
    using ChunkRing = ArenaCircularBuffer<Chunk, ReleaseChunk>;

    // From the socket's configuration: the packet size (header included),
    // the initial and largest receive buffer in packets, and the dispatch run
    // (stores after which a writer publishes). Memory is charged to `arena`.
    RecvQueue(const SocketConfig& config, Memory::ArenaBudget* arena);
    ~RecvQueue();
    RecvQueue(const RecvQueue&) = delete;
    RecvQueue& operator=(const RecvQueue&) = delete;

    // One pass of the receive-messages thread over one socket's packets.
    class Writer {
    public:
        Writer() = default;
        explicit Writer(RecvQueue& queue);
        ~Writer() { Close(); }
        Writer(Writer&& other) noexcept;
        // Closes this writer first, then takes the other's pass over.
        Writer& operator=(Writer&& other) noexcept;
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        // A data packet: the datagram from its 16-byte header on, of `length`
        // bytes. True when stored or older than the base (dropped); false when
        // refused (no room, payload larger than a slot, base not yet known).
        bool StoreData(const uint8_t* datagram, uint64_t length);
        // Any other sequenced packet (the end of stream): a slot of kEndMark.
        bool StoreEnd(const uint8_t* datagram);
        // From the SYN-ACK: true when it set the base now.
        bool SetInitialSequence(const uint8_t* datagram);
        // Publishes the stored packets and adds the counts to the totals.
        void Flush();
        // Flushes and, when the base is known, writes it into the queue.
        void Close();

        bool open() const { return queue_ != nullptr; }

    private:
        enum class Kind { kData, kEnd };
        bool Store(uint32_t seq, Kind kind, const uint8_t* payload, uint64_t payloadLength);
        Block* FindBlock(uint32_t seq);
        bool StoreInto(Block& block, uint32_t seq, Kind kind, const uint8_t* payload, uint64_t payloadLength);
        void Reset();

        RecvQueue* queue_ = nullptr;
        Block* current_ = nullptr;
        BlockRing::WriteView view_;
        uint32_t base_ = 0;
        bool baseKnown_ = false;
        uint32_t accepted_ = 0;
        uint32_t overflow_ = 0;
        uint32_t underflow_ = 0;
        uint32_t batchLimit_ = 0;
    };

    // Moves ready runs to the delivery ring; false when that ring had no room
    // for a chunk (it is at its largest size).
    bool Dispatch();

    // The reader's step over at most maxChunks chunks: passes the ready bytes
    // in order to `sink`, full slots together with the short slot after them
    // in one call; the sink answers how many it took (fewer stops the step,
    // the next resumes there). An end mark sets endReached and ends the
    // step. Answers whether the chunk budget was used up.
    using Sink = std::function<uint64_t(const uint8_t* data, uint64_t length)>;
    bool ReadReady(const Sink& sink, uint64_t maxChunks = ~uint64_t(0));

    // Writes " idata={ ... }" and resets the totals; false (writing nothing)
    // when no packet was stored, refused or dropped since the last call.
    bool PrintStats(std::ostream& out);

    // Releases every chunk and every block; both rings are left empty.
    void Clear();

    bool endReached() const { return endReached_.load(std::memory_order_acquire); }
    bool baseSet() const { return baseSet_; }
    uint32_t base() const { return base_; }
    uint64_t slotSize() const { return slotSize_; }
    // Changes the slot size after the handshake (packet size minus header);
    // only before the first block is made.
    void SetPacketSize(uint64_t packetSize);

    BlockRing& blocks() { return blocks_; }
    ChunkRing& chunks() { return chunks_; }

private:
    friend class Writer;

    // The receive thread's last view of the block ring, for the status line,
    // which may not read the ring while that thread grows it.
    void NoteWindow();

    BlockRing blocks_;
    std::atomic<uint64_t> windowBlocks_{0};
    std::atomic<uint64_t> capacityBlocks_{0};
    std::atomic<uint64_t> overflow_{0};
    std::atomic<uint64_t> underflow_{0};
    std::atomic<uint64_t> accepted_{0};
    Memory::ArenaCursor data_;
    Memory::ArenaCursor lengths_;
    uint32_t base_ = 0;
    bool baseSet_ = false;
    std::atomic<bool> endReached_{false};
    ChunkRing chunks_;
    uint64_t slotSize_;
    uint64_t batchLimit_;
};

}  // namespace Utp3
