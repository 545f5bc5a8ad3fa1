#pragma once
// The socket's incoming-acknowledgement ring and its walk: the receive-
// messages thread appends the acknowledgements (and 16-byte resets) of a
// socket; the dispatch thread walks them newest first with
// ProcessIncomingAcks and hands only those that tell the send queue
// something new to its handler.
//
// Threads: producer the receive-messages thread (through a WriteView),
// consumer the dispatch thread (ProcessIncomingAcks, under the ring's read
// hold). The largest walk is written by the dispatch thread and read and
// cleared by the status line on the owner thread (relaxed atomic).

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "net/utp3/PacketHeader.h"
#include "util/SwitchingBuffers/ArenaCircularBuffer.h"
#include "util/memory/MemArena.h"

namespace Utp3 {

// A copy of an acknowledgement datagram. Ring items are copied bytewise when
// the ring grows, so the copy's arena reference is kept as the bare arena.
struct AckIncomingPacket {
    uint8_t* data;
    Memory::Arena* arena;
    uint32_t length;
    int64_t receivedAt;
};

// Leaves the item as it is: the producer may be copying it while it grows.
template <class T>
struct ReleaseArenaCopy {
    void operator()(T& item) const noexcept {
        if (item.arena) item.arena->refs.fetch_sub(1, std::memory_order_acq_rel);
    }
};

class AckRing : public ArenaCircularBuffer<AckIncomingPacket, ReleaseArenaCopy<AckIncomingPacket>> {
public:
    using ArenaCircularBuffer::ArenaCircularBuffer;

    // Writes " iackGrp=" and the largest number handed over in one walk when
    // it is not 0, and clears it.
    void PrintStats(std::ostream& out) {
        const uint64_t largest = largestWalk_.exchange(0, std::memory_order_relaxed);
        if (largest != 0) out << " iackGrp=" << largest;
    }
    uint64_t largestWalk() const { return largestWalk_.load(std::memory_order_relaxed); }
    void NoteWalk(uint64_t handed) {
        if (handed > largestWalk_.load(std::memory_order_relaxed))
            largestWalk_.store(handed, std::memory_order_relaxed);
    }

private:
    std::atomic<uint64_t> largestWalk_{0};
};

// Dispatch thread. Walks the queued acknowledgements from the newest to the
// oldest and hands to `handler` (a callable on AckIncomingPacket&) every
// reset, every cumulative acknowledgement (194, 200) later than those
// already handed over, and every selective report (197-199) that widens the
// range already handed over and does not lie wholly before the newest
// cumulative one. Every walked item is released and consumed. Answers the
// number handed over.
template <class Handler>
uint64_t ProcessIncomingAcks(AckRing& ring, Handler&& handler) {
    AckRing::ReadView view(ring);
    const uint64_t n = view.size();
    if (n == 0) return 0;
    uint64_t handed = 0;
    bool haveCumulative = false;
    SequenceNumber cumulative = 0;
    bool haveRange = false;
    SequenceNumber lo = 0;
    SequenceNumber hi = 0;
    // References to one arena in a row are given back in one subtraction.
    Memory::Arena* runArena = nullptr;
    uint64_t runCount = 0;
    for (uint64_t i = n; i-- > 0;) {
        AckIncomingPacket& item = view[i];
        if (item.data != nullptr && item.length >= kHeaderSize) {
            SequenceNumber low;
            SequenceNumber acked;
            std::memcpy(&low, item.data + 4, sizeof low);
            std::memcpy(&acked, item.data + 12, sizeof acked);
            switch (static_cast<PktType>(item.data[0])) {
                case PktType::Reset:
                    handler(item);
                    ++handed;
                    break;
                case PktType::Ack:
                case PktType::LossListEnd:
                    if (!haveCumulative || SeqAfter(acked, cumulative)) {
                        handler(item);
                        ++handed;
                        haveCumulative = true;
                        cumulative = acked;
                    }
                    break;
                case PktType::AckBitmap:
                case PktType::LossList:
                case PktType::AckCoded: {
                    bool taken = false;
                    if (!haveRange) {
                        haveRange = true;
                        lo = low;
                        hi = acked;
                        taken = true;
                    } else if (SeqBefore(low, lo)) {
                        lo = low;
                        if (SeqAfter(acked, hi)) hi = acked;
                        taken = true;
                    } else if (SeqAfter(acked, hi)) {
                        hi = acked;
                        taken = true;
                    }
                    if (taken && (!haveCumulative || !SeqBefore(low, cumulative))) {
                        handler(item);
                        ++handed;
                    }
                    break;
                }
                default:
                    break;
            }
        }
        item.data = nullptr;
        item.length = 0;
        if (item.arena != runArena) {
            if (runCount != 0) runArena->refs.fetch_sub(runCount, std::memory_order_acq_rel);
            runArena = item.arena;
            runCount = 0;
        }
        if (item.arena != nullptr) ++runCount;
        item.arena = nullptr;
    }
    if (runCount != 0) runArena->refs.fetch_sub(runCount, std::memory_order_acq_rel);
    view.Consume(n);
    ring.NoteWalk(handed);
    return handed;
}

}  // namespace Utp3
