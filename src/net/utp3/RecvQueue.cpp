#include "net/utp3/RecvQueue.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace Utp3 {

namespace {

constexpr uint64_t kMinBlockRingSlots = 2;
constexpr uint64_t kMinChunkRingSlots = 257;

SequenceNumber SequenceOf(const uint8_t* datagram) { return PacketHeader::Read(datagram).sequence; }

// Takes over the allocation's reference as an (address, arena) pair.
template <class P>
void Adopt(Memory::Arena::Ptr&& allocation, P*& address, Memory::Arena*& arena) {
    address = reinterpret_cast<P*>(allocation.get());
    arena = allocation.arena();
    allocation.Forget();
}

void Drop(Memory::Arena*& arena) {
    if (arena != nullptr) arena->refs.fetch_sub(1, std::memory_order_acq_rel);
    arena = nullptr;
}

void Share(Memory::Arena* arena) {
    if (arena != nullptr) arena->refs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void RecvQueue::ReleaseBlock::operator()(Block& block) const noexcept {
    Drop(block.dataArena);
    Drop(block.lengthsArena);
    block.data = nullptr;
    block.lengths = nullptr;
}

void RecvQueue::ReleaseChunk::operator()(Chunk& chunk) const noexcept {
    Drop(chunk.dataArena);
    Drop(chunk.lengthsArena);
    chunk.data = nullptr;
    chunk.lengths = nullptr;
}

// ---- construction

RecvQueue::RecvQueue(const SocketConfig& config, Memory::ArenaBudget* budget)
    : blocks_(std::max<uint64_t>(1, config.initialRecvBufPkts / kBlockSlots),
              std::max<uint64_t>(kMinBlockRingSlots, config.maxRecvBufPkts / kBlockSlots + 1), budget),
      data_("RecvQueue/data", budget, kDataArenaSize),
      lengths_("RecvQueue/length", budget, kLengthArenaSize),
      chunks_(std::max<uint64_t>(1, config.initialRecvBufPkts / kBlockSlots),
              std::max<uint64_t>(kMinChunkRingSlots, config.maxRecvBufPkts / kBlockSlots + 1), budget),
      slotSize_(config.packetSize > kHeaderSize ? config.packetSize - kHeaderSize : 0),
      batchLimit_(config.dispatchRun) {
    // Both lists start with two arenas so that a new connection's first
    // blocks need no allocation.
    data_.blocks() = MemArenaList("RecvQueue/data", budget, 2, kDataArenaSize);
    lengths_.blocks() = MemArenaList("RecvQueue/length", budget, 2, kLengthArenaSize);
    NoteWindow();
}

void RecvQueue::NoteWindow() {
    windowBlocks_.store(BlockRing::CountBetween(blocks_.headSlot(), blocks_.tailSlot(), blocks_.slotCount()),
                        std::memory_order_relaxed);
    capacityBlocks_.store(blocks_.capacity(), std::memory_order_relaxed);
}

RecvQueue::~RecvQueue() {
    Clear();
    data_.DropCurrent();
    lengths_.DropCurrent();
}

void RecvQueue::SetPacketSize(uint64_t packetSize) {
    slotSize_ = packetSize > kHeaderSize ? packetSize - kHeaderSize : 0;
}

// ---- receive-messages thread: storing

RecvQueue::Writer::Writer(RecvQueue& queue)
    : queue_(&queue),
      base_(queue.baseSet_ ? queue.base_ : 0),
      baseKnown_(queue.baseSet_),
      batchLimit_(uint32_t(std::min<uint64_t>(queue.batchLimit_, UINT32_MAX))) {}

RecvQueue::Writer::Writer(Writer&& other) noexcept
    : queue_(other.queue_),
      current_(other.current_),
      view_(std::move(other.view_)),
      base_(other.base_),
      baseKnown_(other.baseKnown_),
      accepted_(other.accepted_),
      overflow_(other.overflow_),
      underflow_(other.underflow_),
      batchLimit_(other.batchLimit_) {
    other.Reset();
}

RecvQueue::Writer& RecvQueue::Writer::operator=(Writer&& other) noexcept {
    if (this != &other) {
        Close();
        queue_ = other.queue_;
        current_ = other.current_;
        view_ = std::move(other.view_);
        base_ = other.base_;
        baseKnown_ = other.baseKnown_;
        accepted_ = other.accepted_;
        overflow_ = other.overflow_;
        underflow_ = other.underflow_;
        batchLimit_ = other.batchLimit_;
        other.Reset();
    }
    return *this;
}

void RecvQueue::Writer::Reset() {
    queue_ = nullptr;
    current_ = nullptr;
    base_ = 0;
    baseKnown_ = false;
    accepted_ = overflow_ = underflow_ = 0;
}

bool RecvQueue::Writer::StoreData(const uint8_t* datagram, uint64_t length) {
    if (length < kHeaderSize) {
        ++overflow_;
        return false;
    }
    return Store(SequenceOf(datagram), Kind::kData, datagram + kHeaderSize, length - kHeaderSize);
}

bool RecvQueue::Writer::StoreEnd(const uint8_t* datagram) {
    return Store(SequenceOf(datagram), Kind::kEnd, nullptr, 0);
}

bool RecvQueue::Writer::SetInitialSequence(const uint8_t* datagram) {
    if (queue_->baseSet_ || baseKnown_) return false;
    base_ = SequenceOf(datagram) + 1;
    baseKnown_ = true;
    queue_->base_ = base_;
    queue_->baseSet_ = true;
    return true;
}

bool RecvQueue::Writer::Store(uint32_t seq, Kind kind, const uint8_t* payload, uint64_t payloadLength) {
    if (current_ != nullptr && uint32_t(seq - current_->base) < kBlockSlots)
        return StoreInto(*current_, seq, kind, payload, payloadLength);
    // Without a base there is no slot to put the packet in: the sender
    // retransmits it once the SYN-ACK has set the base.
    if (!baseKnown_) {
        ++overflow_;
        return false;
    }
    if (SeqBefore(seq, base_)) {
        ++underflow_;
        return true;
    }
    Block* block = FindBlock(seq);
    if (block == nullptr) {
        ++overflow_;
        return false;
    }
    return StoreInto(*block, seq, kind, payload, payloadLength);
}

RecvQueue::Block* RecvQueue::Writer::FindBlock(uint32_t seq) {
    RecvQueue& queue = *queue_;
    if (!view_.attached()) view_.Open(queue.blocks_, false);
    current_ = nullptr;
    const uint64_t index = uint32_t(seq - base_) / kBlockSlots;
    const uint64_t head = view_.head();
    if (!view_.Reserve(head + index)) return nullptr;
    while (view_.tail() - head < index + 1) {
        const uint64_t k = view_.tail() - head;
        Memory::Arena::Ptr data = queue.data_.Allocate(kBlockSlots * queue.slotSize_);
        // Data areas leave this thread with the chunks: count their references now.
        queue.data_.FlushBatch();
        if (data.empty()) return nullptr;
        Block block;
        Adopt(std::move(data), block.data, block.dataArena);
        block.base = base_ + uint32_t(k * kBlockSlots);
        block.slotSize = uint16_t(queue.slotSize_);
        // Reserved above, so the append cannot fail.
        view_.Append(block);
    }
    return &view_.At(head + index);
}

bool RecvQueue::Writer::StoreInto(Block& block, uint32_t seq, Kind kind, const uint8_t* payload,
                                  uint64_t payloadLength) {
    // A payload that does not fit its slot would overrun the next one.
    if (payloadLength > block.slotSize) {
        ++overflow_;
        return false;
    }
    const uint32_t slot = seq - block.base;
    // A packet sent again that is already here: its slot may be in the
    // reader's hands, so it is not written twice.
    if ((block.missing >> slot & 1) == 0) {
        if (++accepted_ == batchLimit_) Flush();
        return true;
    }
    uint16_t length = kFullSlot;
    if (kind == Kind::kEnd) {
        length = kEndMark;
    } else if (payloadLength == 0) {
        length = kEmptySlot;
    } else if (payloadLength != block.slotSize) {
        length = uint16_t(payloadLength);
    }
    if (length != kFullSlot && block.lengths == nullptr) {
        Memory::Arena::Ptr lengths = queue_->lengths_.Allocate(kLengthsBytes);
        queue_->lengths_.FlushBatch();
        // Without lengths the slot would read as a full one.
        if (lengths.empty()) {
            ++overflow_;
            return false;
        }
        Adopt(std::move(lengths), block.lengths, block.lengthsArena);
        std::memset(block.lengths, 0, kLengthsBytes);
    }
    if (payloadLength != 0) std::memcpy(block.data + uint64_t(slot) * block.slotSize, payload, payloadLength);
    if (block.lengths != nullptr) block.lengths[slot] = length;
    block.missing &= ~(uint64_t(1) << slot);
    current_ = &block;
    if (++accepted_ == batchLimit_) Flush();
    return true;
}

void RecvQueue::Writer::Flush() {
    if (queue_ == nullptr) return;
    if (view_.attached()) {
        view_.Commit();
        view_.Close();
        // The block lived in the view; after a grown view's commit it moved.
        current_ = nullptr;
        queue_->NoteWindow();
    }
    RecvQueue& queue = *queue_;
    if (accepted_ != 0) queue.accepted_.fetch_add(accepted_, std::memory_order_relaxed);
    if (overflow_ != 0) queue.overflow_.fetch_add(overflow_, std::memory_order_relaxed);
    if (underflow_ != 0) queue.underflow_.fetch_add(underflow_, std::memory_order_relaxed);
    accepted_ = overflow_ = underflow_ = 0;
}

void RecvQueue::Writer::Close() {
    if (queue_ == nullptr) return;
    Flush();
    // A writer that never knew the base leaves it unset, so that the SYN-ACK
    // can still set it.
    if (baseKnown_) {
        queue_->base_ = base_;
        queue_->baseSet_ = true;
    }
    Reset();
}

// ---- receive-messages thread: dispatch

bool RecvQueue::Dispatch() {
    // The block ring's consumer is this thread, its producer too.
    BlockRing::ReadView blocks(blocks_, false);
    const uint64_t count = blocks.size();
    if (count == 0) return true;
    {
        const Block& head = blocks[0];
        if (head.readOffset >= kBlockSlots || (head.missing >> head.readOffset & 1) != 0) return true;
    }
    ChunkRing::WriteView view(chunks_, true);
    bool result = true;
    uint64_t complete = 0;
    for (uint64_t i = 0; i < count; ++i) {
        Block& block = blocks[i];
        const uint64_t missing =
            block.readOffset >= kBlockSlots ? 0 : block.missing >> block.readOffset << block.readOffset;
        const uint8_t end = missing == 0 ? uint8_t(kBlockSlots) : uint8_t(__builtin_ctzll(missing));
        Chunk chunk;
        chunk.data = block.data;
        chunk.dataArena = block.dataArena;
        chunk.lengths = block.lengths;
        chunk.lengthsArena = block.lengthsArena;
        chunk.slotSize = block.slotSize;
        chunk.firstSlot = block.readOffset;
        chunk.endSlot = end;
        if (!view.Append(chunk)) {
            result = false;
            break;
        }
        Share(chunk.dataArena);
        Share(chunk.lengthsArena);
        block.readOffset = end;
        if (block.missing != 0) break;
        ++complete;
    }
    view.Commit();
    // Consuming releases the blocks' own references; the chunks keep theirs.
    if (complete != 0) {
        blocks.Consume(complete);
        if (baseSet_) base_ += uint32_t(complete * kBlockSlots);
        NoteWindow();
    }
    return result;
}

// ---- reader

bool RecvQueue::ReadReady(const Sink& sink, uint64_t maxChunks) {
    ChunkRing::ReadView chunks(chunks_, true);
    const uint64_t count = std::min(chunks.size(), maxChunks);
    uint64_t done = 0;
    bool blocked = false;
    while (done < count && !blocked && !endReached_.load(std::memory_order_relaxed)) {
        Chunk& chunk = chunks[done];
        // Slots lie back to back, so full slots and the short one after them
        // go out in one call.
        while (chunk.firstSlot < chunk.endSlot) {
            uint32_t stop = chunk.firstSlot;
            while (stop < chunk.endSlot && chunk.StoredLength(stop) == kFullSlot) ++stop;
            const bool end = stop < chunk.endSlot && chunk.StoredLength(stop) == kEndMark;
            const uint64_t tail = stop < chunk.endSlot ? chunk.PayloadLength(stop) : 0;
            const uint64_t offered = uint64_t(stop - chunk.firstSlot) * chunk.slotSize + tail - chunk.consumed;
            const uint64_t taken =
                offered == 0 ? 0 : std::min(sink(chunk.SlotData(chunk.firstSlot) + chunk.consumed, offered), offered);
            if (taken < offered) {
                const uint64_t at = chunk.consumed + taken;
                chunk.firstSlot = uint8_t(chunk.firstSlot + at / chunk.slotSize);
                chunk.consumed = uint16_t(at % chunk.slotSize);
                blocked = true;
                break;
            }
            chunk.consumed = 0;
            chunk.firstSlot = uint8_t(stop < chunk.endSlot ? stop + 1 : stop);
            if (end) {
                endReached_.store(true, std::memory_order_release);
                break;
            }
        }
        if (blocked) break;
        ++done;
    }
    chunks.Consume(done);
    return !blocked && done == maxChunks && !endReached_.load(std::memory_order_relaxed);
}

// ---- status line

bool RecvQueue::PrintStats(std::ostream& out) {
    const uint64_t overflow = overflow_.exchange(0, std::memory_order_relaxed);
    const uint64_t underflow = underflow_.exchange(0, std::memory_order_relaxed);
    const uint64_t accepted = accepted_.exchange(0, std::memory_order_relaxed);
    const uint64_t count = windowBlocks_.load(std::memory_order_relaxed);
    const uint64_t capacity = capacityBlocks_.load(std::memory_order_relaxed);
    if (overflow == 0 && underflow == 0 && accepted == 0) return false;
    out << " idata={ wnd=" << count * kBlockSlots << " cap=" << capacity * kBlockSlots;
    if (overflow != 0) out << " ovr=" << overflow;
    if (underflow != 0) out << " und=" << underflow;
    if (accepted != 0) out << " acc=" << accepted;
    out << " }";
    return true;
}

void RecvQueue::Clear() {
    chunks_.Clear();
    blocks_.Clear();
}

}  // namespace Utp3
