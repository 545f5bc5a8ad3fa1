#pragma once
// The send queue of one uTP3 socket: the application's writes are cut into
// data packets (a short tail may wait in the Nagle buffer), each gets the next
// sequence number and a buffer carved from the queue's arena blocks, and the
// packets wait in a ring until the peer acknowledges them. The send history
// remembers when runs of packets were sent, for retransmission choices.
//
// Threads:
// - Owner thread (the socket's writes, its timer step and its idle step):
//   Write, QueuePacket, FlushNagle, AvailablePackets, SetPacketSize,
//   ShrinkWhenIdle. They are the ring's only producer and never run at the
//   same time. The current block, the block cache, the Nagle buffer, the
//   next sequence number and the shrink flags belong to this thread.
// - Dispatch thread: PrepareSend, AfterSend, ProcessAck, AckUpTo,
//   RemoveAcked, AckAll, AwaitsAcknowledgement. They read and change the
//   ring's entries under the ring's read side (a SendBatch holds it until
//   the sender releases it), fill the totals, the delay tracker and the
//   delay record, drive the rate controller and read the timeout flag. The
//   in-flight count and its time, the reported range, the retransmission
//   check time, the count of removed entries and the per-batch counters
//   belong to this thread.
// - Status line (any thread): PrintStats, IsEmpty, FillRatio read the ring's
//   indices under its read side; the totals are atomic adds reset by plain
//   stores.
// SendHistory belongs to the socket's sender on the dispatch thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/RateControl.h"
#include "net/utp3/Utp3Config.h"
#include "net/utp3/utp3_timeTrack.h"
#include "util/SwitchingBuffers/ArenaCircularBuffer.h"
#include "util/memory/MemArena.h"

namespace Utp3 {

// One sequenced outgoing packet. Ring items are copied bytewise when the ring
// grows, so the buffer's arena reference is kept as an (address, arena) pair.
struct OutgoingPacket {
    // Flag bits; bits 0-3 hold the kind, (type + 1) mod 16.
    static constexpr uint8_t kKeptFlag = 0x80;
    static constexpr uint8_t kReportedMissing = 0x40;
    static constexpr uint8_t kAcked = 0x20;
    static constexpr uint8_t kInFlight = 0x10;
    static constexpr uint8_t kKindMask = 0x0f;
    static constexpr uint8_t KindOf(uint8_t type) { return uint8_t((type + 1) % 16); }

    uint8_t timesSent = 0;
    uint8_t flags = 0;
    uint16_t delayAllowance = 0;
    uint32_t seq = 0;
    uint64_t sendTime = 0;
    uint8_t* buffer = nullptr;
    Memory::Arena* bufferArena = nullptr;
    // Where the last copy went: the send lane and its ticket there.
    uint32_t laneTicket = 0;
    uint8_t lane = 0;

    // Drops the buffer's reference (the block returns to the cache once all
    // its packets are released).
    void ReleaseBuffer() noexcept {
        if (bufferArena != nullptr) bufferArena->refs.fetch_sub(1, std::memory_order_acq_rel);
        bufferArena = nullptr;
        buffer = nullptr;
    }
    struct Release {
        void operator()(OutgoingPacket& packet) const noexcept { packet.ReleaseBuffer(); }
    };
};

// The socket's two delay figures in milliseconds; written by the dispatch
// thread, read by the status line and the timeout timer.
struct DelayRecord {
    std::atomic<uint32_t> averageMs{0};
    std::atomic<uint32_t> maxMs{0};
};

// When runs of packets were sent: pairs of (sequence number + 1, time) in
// sending order, in a ring that doubles when full and halves when at most a
// third is used. One thread (the socket's sender).
class SendHistory {
public:
    static constexpr uint64_t kSmallestCapacity = 10;
    static constexpr uint64_t kLargestCapacity = 200000;

    explicit SendHistory(uint32_t initialSequence);

    // Records that the run ending with s was sent at time t.
    void Push(uint32_t s, int64_t t);
    // Drops the runs through s (they are being sent again).
    void PopThrough(uint32_t s);
    // The retransmission mark, and the end of the last run sent at or before
    // t (the mark when there is none).
    std::pair<uint32_t, uint32_t> At(int64_t t) const;
    // After a timeout everything sent is due again: the mark jumps to the
    // sent mark and the runs are forgotten.
    void ResendAll();

    uint64_t capacity() const { return capacity_; }
    uint64_t size() const { return count_; }
    uint32_t retransmitMark() const { return retransmitMark_; }
    uint32_t sentMark() const { return sentMark_; }

private:
    struct Entry {
        uint32_t end;
        int64_t time;
    };
    const Entry& Nth(uint64_t i) const { return entries_[(first_ + i) % capacity_]; }
    void Resize(uint64_t capacity);

    uint64_t capacity_ = kSmallestCapacity;
    uint64_t smallest_ = kSmallestCapacity;
    std::vector<Entry> entries_;
    uint64_t first_ = 0;
    uint64_t count_ = 0;
    uint32_t retransmitMark_;
    uint32_t sentMark_;
};

class SendQueue;

// What one dispatch step may send. PrepareSend fills it and takes the ring's
// read side; the sender walks it and calls Release. Positions are counted
// from the head entry. Read holds are not reentrant: while a batch is held
// its thread calls nothing else of the queue that reads the ring (the
// acknowledgement calls, PrepareSend, IsEmpty, FillRatio, PrintStats).
struct SendBatch {
    static constexpr uint64_t kNoCheck = ~uint64_t(0);

    SendBatch() = default;
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;
    ~SendBatch() { Release(); }

    bool held() const { return hold.has_value(); }
    // The entry `i` places behind the head; valid while held.
    OutgoingPacket& At(uint64_t i) { return (*hold)[i]; }
    uint64_t entries() const { return hold ? hold->size() : 0; }
    void Release() { hold.reset(); }
    // Releases and clears every field.
    void Reset(SendQueue* owner);

    SendQueue* queue = nullptr;
    std::optional<ArenaCircularBuffer<OutgoingPacket, OutgoingPacket::Release>::ReadView> hold;
    uint64_t nowMs = 0;
    // Entries before the retransmission mark that may be sent again: a
    // contiguous piece of the ring storage starting at the head.
    OutgoingPacket* resendRun = nullptr;
    uint64_t resendCount = 0;
    uint32_t allowed = 0;
    uint32_t interval = 0;
    // The sender never sends a sequence number beyond this.
    uint32_t sequenceLimit = 0;
    uint64_t headSlot = 0;
    // The first entry not before the retransmission mark, from the head.
    uint64_t sendPosition = 0;
    uint64_t nextRetransmitCheck = kNoCheck;
    uint32_t senderMark = 0;
    // Allowed packets beyond the window room.
    uint32_t excess = 0;
};

class SendQueue {
public:
    using Ring = ArenaCircularBuffer<OutgoingPacket, OutgoingPacket::Release>;
    // Builds a control packet into `buffer` (packet size bytes) from the next
    // sequence number, which it advances.
    using PacketBuilder = std::function<OutgoingPacket(uint32_t& nextSeq, uint8_t* buffer)>;

    static constexpr uint8_t kDataType = 191;
    static constexpr uint64_t kLargestBlock = 52428800;

    static constexpr uint64_t kNoTime = ~uint64_t(0);
    // Below this average delay the in-flight count is taken every 100 ms.
    static constexpr uint32_t kShortDelayMs = 50;

    struct Prepared {
        uint64_t entries = 0;
        uint64_t sizeHint = 0;
    };

    // The configuration gives the packet size, the initial and largest send
    // buffer (packets), the Nagle delay, the first sequence number and the
    // delay tracker's periods; the context's configuration the buffer factor
    // and the expected send duration. `rate` is the socket's controller.
    SendQueue(const SocketConfig& config, const ContextConfig& context, uint16_t connectionId, DelayRecord* delay,
              RateControl* rate, int64_t nowUs, Memory::ArenaBudget* arena);
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Owner thread. Queues as many of the bytes as fit; answers that count
    // (the rest must be offered again later).
    uint64_t Write(const uint8_t* bytes, uint64_t count, int64_t nowUs);
    // Owner thread. Places one control packet at the tail, after the bytes
    // still waiting in the Nagle buffer; false when no buffer or no ring slot
    // could be had (no sequence number is used for it then).
    bool QueuePacket(const PacketBuilder& build);
    // Owner thread. Sends the Nagle buffer as a packet when its delay is over
    // (or when forced); answers whether it did.
    bool FlushNagle(int64_t nowUs, bool force);
    // Owner thread. Packet buffers left in the current block, fetching a new
    // block when none is left; 0 when no block can be had.
    uint64_t AvailablePackets();
    void SetPacketSize(uint64_t packetSize);
    // Null for no cap.
    void SetPacketSizeCap(const uint64_t* cap) { packetSizeCap_ = cap; }
    void SetName(const std::string& name) {
        name_ = name + "/SQ";
        if (rate_ != nullptr) rate_->SetName(name);
    }
    // Owner thread, from the socket's tick: gives memory back after a burst.
    void ShrinkWhenIdle();

    // Dispatch thread. Asks the rate controller for the budget (copied into
    // `budget`) and fills `batch`; an empty batch holds nothing.
    Prepared PrepareSend(int64_t nowUs, SendBudget& budget, SendBatch& batch);
    // Collects the sender's per-batch counters; `sentWhole` says the sender
    // took the batch in full.
    void AfterSend(const SendBudget& budget, bool sentWhole, int64_t nowUs);
    // One acknowledgement (194, 197-200) or reset (193) datagram. Answers
    // true when the computed timeout is negative.
    bool ProcessAck(const uint8_t* packet, uint64_t length, int64_t nowUs);
    // Removes every entry up to and including `seq`.
    void AckUpTo(uint32_t seq, uint64_t nowMs);
    // Removes the entries selective acknowledgements marked.
    void RemoveAcked();
    // Acknowledges everything held.
    void AckAll();
    // Entries acknowledged and removed so far.
    uint64_t removedEntries() const { return removed_; }
    // Whether the head entry was sent: a sent entry waits for its
    // acknowledgement.
    bool AwaitsAcknowledgement();
    // The sender lowers the retransmission check to a batch's next check.
    void LowerRetransmitCheck(uint64_t ms) {
        if (ms < retransmitCheckMs_) retransmitCheckMs_ = ms;
    }

    // The retransmission timeout in microseconds for an average and a
    // maximum delay (milliseconds) and a send-time allowance (microseconds).
    static int64_t RetransmitTimeoutUs(uint32_t averageMs, uint32_t maxMs, int64_t allowanceUs);

    // Dispatch thread, after each budget computation.
    void UpdateSendBufferLimit(uint64_t retransmitTimeoutMs, double ratePerSecond);
    void SetTimedOut() { timedOut_.store(1, std::memory_order_release); }

    // Any thread.
    bool IsEmpty();
    double FillRatio();
    // Writes " odata={ ... }" and resets the totals; nothing when no packet
    // was sent or acknowledged since the last call.
    void PrintStats(std::ostream& out);

    // The size of the block the cache makes after `growth` earlier ones.
    static uint64_t BlockSizeFor(uint64_t base, uint64_t growth);

    Ring& ring() { return ring_; }
    SendHistory& history() { return history_; }
    uint32_t nextSequence() const { return nextSeq_; }
    uint64_t nagleBytes() const { return nagle_.size(); }
    uint64_t sendBufferLimit() const { return sendLimit_.load(std::memory_order_relaxed); }
    uint64_t growthCounter() const { return growth_; }
    uint64_t blockBase() const { return blockBase_; }
    const MemArenaList& blockCache() const { return cache_; }
    const std::string& name() const { return name_; }
    bool timedOut() const { return timedOut_.load(std::memory_order_acquire) != 0; }
    DelayTracker& delayTracker() { return tracker_; }
    uint64_t retransmitCheckMs() const { return retransmitCheckMs_; }
    bool reportedRange(uint32_t& low, uint32_t& high) const {
        low = reportedLow_;
        high = reportedHigh_;
        return reportedHighSet_;
    }

    // Per-batch counters, written by the sender on the dispatch thread.
    uint32_t batchFirst = 0;
    uint32_t batchSecond = 0;
    uint32_t batchOther = 0;

    // Totals, added by the sender and the acknowledgement step.
    std::atomic<uint64_t> sentNew{0};
    std::atomic<uint64_t> sentSecond{0};
    std::atomic<uint64_t> sentOther{0};
    std::atomic<uint64_t> acked{0};
    std::atomic<uint64_t> windowFull{0};
    // In flight, kept by the acknowledgement step; retransmission timeout in
    // milliseconds.
    std::atomic<uint64_t> inFlight{0};
    std::atomic<uint64_t> retransmitTimeoutMs{0};

private:
    // First entry position in `view` whose sequence number is after `seq`
    // (`notBefore`: not before it).
    static uint64_t FindAfter(Ring::ReadView& view, uint32_t seq, bool notBefore = false);
    void AddDelaySample(const OutgoingPacket& packet, uint64_t nowMs);
    void RecountInFlight(int64_t nowUs);
    void MarkAllForResend(int64_t nowUs);
    void ApplySelective(const uint8_t* packet, uint64_t length, uint64_t nowMs);
    void ReduceInFlight(uint64_t removed);
    uint64_t Payload() const;
    // Writes k full packets from bytes (advanced past what was written);
    // false when not all were written.
    bool WriteFull(Ring::WriteView& view, const uint8_t*& bytes, uint64_t k);
    // Appends a data packet of `length` bytes; the caller made sure a buffer
    // and a slot are there.
    void AppendData(Ring::WriteView& view, const uint8_t* bytes, uint64_t length);
    bool PacketFromNagle(Ring::WriteView& view);
    std::pair<uint8_t*, Memory::Arena*> Carve();
    void FlushReferences();
    void DropCurrentBlock();
    bool TrimCache();
    void Commit(Ring::WriteView& view);

    DelayTracker tracker_;
    RateControl* rate_;
    int64_t inFlightTimeUs_ = 0;
    uint64_t removed_ = 0;
    uint32_t reportedLow_ = 0;
    bool reportedLowSet_ = false;
    uint32_t reportedHigh_ = 0;
    bool reportedHighSet_ = false;
    SendHistory history_;
    uint64_t retransmitCheckMs_ = kNoTime;
    uint64_t startMs_;
    bool firstAck_ = true;
    // A packet went out again before the first acknowledgement: the time
    // since the start holds a retransmission time-out, no round trip.
    bool resentBeforeFirstAck_ = false;
    int64_t allowanceUs_;
    float budgetFactor_;
    std::vector<uint8_t> nagle_;
    int64_t nagleSinceUs_ = 0;
    uint64_t packetSize_;
    const uint64_t* packetSizeCap_ = nullptr;
    uint32_t nextSeq_;
    // The current buffer block: its arena (the queue holds one reference),
    // the carving position, the end, and references carved but not yet added.
    Memory::Arena* block_ = nullptr;
    uint8_t* carve_ = nullptr;
    uint8_t* blockEnd_ = nullptr;
    uint64_t pendingRefs_ = 0;
    bool shrinkWanted_ = false;
    bool used_ = false;
    DelayRecord* delay_;
    std::atomic<uint8_t> timedOut_{0};
    std::atomic<uint64_t> sendLimit_;
    uint16_t connectionId_;
    Ring ring_;
    MemArenaList cache_;
    uint64_t blockBase_;
    uint64_t growth_ = 0;
    SocketConfig config_;
    std::string name_ = "/SQ";
};

}  // namespace Utp3
