#pragma once
// One socket's outgoing ring for one send thread: prepared send headers that
// the send thread passes, in batches, to the event handler's SendBatch. The
// socket fills the ring (its acknowledgements through QueueAcks, its data
// through a Filler), the send thread empties it and counts what went out,
// and the socket later releases the buffers of what was sent. Buffer
// references are kept per run of datagrams from one arena block, so a burst
// from one block costs one atomic update on release.
//
// Threads: one producer, the socket's code on the dispatch thread (QueueAcks,
// Filler, ReleaseSent, DiscardQueued; the released count and the reference
// array are its own); one consumer, the send thread, which reads the headers
// between head and tail through headers(), advances the head and raises the
// sent count (AddSent, atomic). SetPort and SetLabel run on the owner thread
// before the ring carries data. Headers and descriptors are prepared once;
// nothing is allocated per datagram.

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/utp3/SendAckQueue.h"
#include "net/utp3/SockAddr.h"
#include "net/utp3/Utp3Config.h"
#include "util/SwitchingBuffers/ArenaCircularBuffer.h"
#include "util/memory/MemArena.h"

namespace Utp3 {

class SendThreadSignal;

class SendThreadRing {
public:
    using HeaderRing = ArenaCircularBuffer<mmsghdr>;
    static constexpr uint64_t kMaxSlotsPerThread = 500;
    static constexpr uint64_t kMinSlotsPerThread = 50;
    static constexpr char kZeroFactorText[] = "net.utp3.mmsg_buffer_factor 0 taken as 1";

    SendThreadRing(const SocketConfig& config, const ContextConfig& contextConfig, const SockAddr& destination,
                   SendThreadSignal& signal, Memory::ArenaBudget* arena);
    // Releases every reference the ring still holds: no send thread may use
    // it any more.
    ~SendThreadRing();
    SendThreadRing(const SendThreadRing&) = delete;
    SendThreadRing& operator=(const SendThreadRing&) = delete;

    // The buffer factor in use: a factor of 0 is taken as 1 (logged).
    static uint64_t BufferFactor(const ContextConfig& contextConfig);
    // Slots minus one.
    static uint64_t Capacity(const SocketConfig& config, const ContextConfig& contextConfig);
    // The largest number of datagrams in one SendBatch call.
    static uint64_t BatchLimit(const ContextConfig& contextConfig);

    // Owner thread.
    void SetPort(uint16_t port);
    void SetLabel(std::string label) { label_ = std::move(label); }
    const std::string& label() const { return label_; }

    // Dispatch thread. Hands the published acknowledgement packets to this
    // ring while they fit the byte budget (which is lowered by what was
    // handed over); false when there was nothing to hand over.
    bool QueueAcks(SendAckQueue::Ready& acks, uint64_t& budget);
    // Releases the buffer references of datagrams sent since the last call.
    void ReleaseSent();
    // Takes every queued datagram off the ring as if sent, then releases;
    // only while the send thread does not serve this ring.
    void DiscardQueued();

    // Dispatch thread: one producer pass of datagrams; publishes (and wakes
    // the send thread when it wrote any) when it goes.
    class Filler {
    public:
        explicit Filler(SendThreadRing& ring);
        ~Filler() { Publish(); }
        Filler(const Filler&) = delete;
        Filler& operator=(const Filler&) = delete;

        // Free slots left in the ring.
        uint64_t Room();
        // Free slots up to the end of the header array.
        uint64_t ContiguousRoom();
        // Queues a datagram whose buffer lies in `block`; the ring takes a
        // reference of its own (counted once per run at Publish).
        bool AddShared(const uint8_t* bytes, uint64_t length, Memory::Arena* block);
        // Queues a datagram and takes over the span's arena reference; the
        // span is left empty. A span that is not an arena piece is refused.
        bool AddOwned(const uint8_t* bytes, uint64_t length, Memory::ArenaSpan& buffer);
        // Publishes what was added; answers how many datagrams.
        uint64_t Publish();
        // The position of the last datagram added: it has left the ring once
        // `sentCount()` reaches it.
        uint64_t Ticket() const { return ring_.placed_; }

    private:
        bool Place(const uint8_t* bytes, uint64_t length);

        SendThreadRing& ring_;
        HeaderRing::WriteView view_;
        uint64_t written_ = 0;
    };

    // Send thread.
    HeaderRing& headers() { return ring_; }
    uint64_t batchLimit() const { return batchLimit_; }
    void AddSent(uint64_t n) { sent_.fetch_add(n, std::memory_order_release); }
    const SockAddr& destination() const { return destination_; }

    // Any thread, for status and tests.
    uint64_t sentCount() const { return sent_.load(std::memory_order_acquire); }
    uint64_t releasedCount() const { return released_; }
    uint64_t capacity() const { return ring_.capacity(); }
    // Datagrams whose buffer references the ring still holds.
    uint64_t heldReferences() const;

private:
    // A run of consecutive datagrams whose buffers lie in one arena block:
    // `held` references are counted on the block, `pending` more are added
    // at the next publication.
    struct BlockRun {
        Memory::Arena* block = nullptr;
        uint64_t pending = 0;
        uint64_t held = 0;
    };
    void PushReference(Memory::Arena* block, bool owned);
    void FlushPending();
    void ReleaseRuns(uint64_t count);

    HeaderRing ring_;
    SockAddr destination_;
    SocketConfig config_;
    uint64_t batchLimit_;
    std::atomic<uint64_t> sent_{0};
    // Datagrams ever placed (dispatch thread); sent_ follows it in order.
    uint64_t placed_ = 0;
    uint64_t released_ = 0;
    std::unique_ptr<iovec[]> descriptors_;
    // A ring of runs, at most one per slot.
    std::unique_ptr<BlockRun[]> runs_;
    uint64_t runSlots_ = 0;
    uint64_t runHead_ = 0;
    uint64_t runCount_ = 0;
    // The first run (from the head) that may hold pending references.
    uint64_t firstPending_ = 0;
    bool hasPending_ = false;
    SendThreadSignal& signal_;
    std::string label_;
};

}  // namespace Utp3
