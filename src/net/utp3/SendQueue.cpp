/*
 * Keeps a socket's outgoing packets in a ring from the moment they are written until they are
 * acknowledged. The owner thread cuts written bytes into numbered packets, carves their buffers
 * from reference-counted arena blocks and commits them to the ring. On the dispatch thread,
 * PrepareSend turns the rate control's budget into a batch of resends and new sends, AfterSend
 * books what went out, and ProcessAck marks or removes packets and recomputes the retransmit
 * timeout. Removing a packet drops its block reference, which is what lets ShrinkWhenIdle free
 * blocks and return the ring to its initial size. The threads share the ring through its views,
 * and the limits and counters through relaxed atomics.
 */
#include "net/utp3/SendQueue.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>

#include "net/utp3/BitArrays.h"

namespace Utp3 {

// ---- send history (the socket's sender)

SendHistory::SendHistory(uint32_t initialSequence)
    : entries_(kSmallestCapacity), retransmitMark_(initialSequence), sentMark_(initialSequence) {}

// Copies the runs in logical order, which is why first_ can restart at 0. The new capacity must
// hold count_ entries; the callers either double it or halve it when at most a third is in use.
void SendHistory::Resize(uint64_t capacity) {
    std::vector<Entry> fresh(capacity);
    for (uint64_t i = 0; i < count_; ++i) fresh[i] = Nth(i);
    entries_.swap(fresh);
    capacity_ = capacity;
    first_ = 0;
}

// Records that everything up to and including s had been sent by time t. Ends are stored
// exclusive, as s + 1, and times must not decrease or the binary search in At fails.
void SendHistory::Push(uint32_t s, int64_t t) {
    if (count_ == capacity_) {
        if (capacity_ < kLargestCapacity) {
            Resize(std::min(kLargestCapacity, 2 * capacity_));
        } else {
            // At the largest size the oldest run gives way: the newest runs
            // are the ones a retransmission choice looks at.
            first_ = (first_ + 1) % capacity_;
            --count_;
        }
    }
    sentMark_ = s + 1;
    entries_[(first_ + count_) % capacity_] = Entry{s + 1, t};
    ++count_;
}

// Forgets the runs that lie wholly at or before s. With ends 10, 20 and 30, PopThrough(19) sets
// the mark to 20, drops the first two and keeps the third. Storage halves only when at most a
// third is used, so it is at most two thirds full afterwards and the next Push does not have to
// double it again.
void SendHistory::PopThrough(uint32_t s) {
    retransmitMark_ = s + 1;
    while (count_ != 0 && !SeqAfter(Nth(0).end, s + 1)) {
        first_ = (first_ + 1) % capacity_;
        --count_;
    }
    while (capacity_ / 2 >= smallest_ && count_ * 3 <= capacity_) Resize(capacity_ / 2);
}

// Gives the half-open range of sequence numbers from the retransmit mark that had been sent by
// time t. For run times 100, 200, 300 and t = 250 the search ends on the second run and returns
// its end. The range is empty when there are no runs or the oldest is later than t.
std::pair<uint32_t, uint32_t> SendHistory::At(int64_t t) const {
    if (count_ == 0 || Nth(0).time > t) return {retransmitMark_, retransmitMark_};
    // Times grow along the ring: the last entry at or before t.
    uint64_t low = 0;
    uint64_t high = count_;
    while (high - low > 1) {
        const uint64_t mid = low + (high - low) / 2;
        if (Nth(mid).time <= t) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return {retransmitMark_, Nth(low).end};
}

// Moving the mark up to the sent mark places every sequence number sent so far before it, and
// PrepareSend offers the entries before the mark for resending. The recorded runs then have
// nothing left to say.
void SendHistory::ResendAll() {
    retransmitMark_ = sentMark_;
    first_ = 0;
    count_ = 0;
    while (capacity_ / 2 >= smallest_ && count_ * 3 <= capacity_) Resize(capacity_ / 2);
}

// ---- construction

SendQueue::SendQueue(const SocketConfig& config, const ContextConfig& context, uint16_t connectionId,
                     DelayRecord* delay, RateControl* rate, int64_t nowUs, Memory::ArenaBudget* arena)
    : tracker_(uint32_t(context.maxExpectedRttUs / 10000), config.rttSamplePeriodUs, config.rttTrackPeriodUs),
      rate_(rate),
      history_(config.initialSequence),
      startMs_(uint64_t(nowUs / 1000)),
      allowanceUs_(int64_t(context.mmsgBufferFactor) * context.expectedSendDurationUs),
      budgetFactor_(float(context.mmsgBufferFactor)),
      packetSize_(config.packetSize),
      nextSeq_(config.initialSequence),
      delay_(delay),
      sendLimit_(config.initialSendBufPkts),
      connectionId_(connectionId),
      ring_(config.initialSendBufPkts, uint64_t(config.maxSendBufPkts) + 1, arena),
      cache_("SendQueue", arena),
      blockBase_(uint64_t(config.initialSendBufPkts) * config.packetSize),
      config_(config) {
    // Until the first acknowledgement the timeout follows the initial delay.
    const uint32_t initial = uint32_t(context.maxExpectedRttUs / 10000);
    // Average and maximum are equal here, so a nonzero figure takes the 1.2 branch: a
    // maxExpectedRttUs of 2000000 gives 200 for both and, with no allowance, a timeout of 240 ms.
    retransmitTimeoutMs.store(uint64_t(std::max<int64_t>(0, RetransmitTimeoutUs(initial, initial, allowanceUs_) / 1000)),
                              std::memory_order_relaxed);
}

SendQueue::~SendQueue() {
    // Packets in the ring give up their references before the queue gives up its own on the block
    // it is carving from.
    AckAll();
    DropCurrentBlock();
    nagle_.clear();
}

// ---- owner thread: writes

uint64_t SendQueue::Payload() const {
    uint64_t size = packetSize_;
    if (packetSizeCap_ != nullptr) size = std::min(size, *packetSizeCap_);
    // A size that leaves no room beyond the header yields 0, which Write takes as nothing can be
    // sent and which keeps its divisions by the payload size away from zero.
    return size > kHeaderSize ? size - kHeaderSize : 0;
}

// Returns how many bytes were taken; the caller still owns the rest. For a payload of 1000, 300
// bytes in the Nagle buffer and 2500 new ones, 700 fill the buffer, WriteFull emits it and one
// full packet, and the last 800 become the new Nagle content, so 2500 is returned.
uint64_t SendQueue::Write(const uint8_t* bytes, uint64_t count, int64_t nowUs) {
    const uint64_t n = Payload();
    if (n == 0 || count == 0) return 0;
    Ring::WriteView view(ring_, true);
    uint64_t left = count;
    if (config_.nagleDelayUs != 0) {
        if (!nagle_.empty() && nagle_.size() < n) {
            const uint64_t take = std::min(n - nagle_.size(), left);
            nagle_.insert(nagle_.end(), bytes, bytes + take);
            bytes += take;
            left -= take;
        }
        if (left != 0) {
            const uint64_t k = left / n;
            const uint8_t* start = bytes;
            const bool all = WriteFull(view, bytes, k);
            left -= uint64_t(bytes - start);
            if (all && nagle_.size() + left < n) {
                // The delay counts from the first byte buffered. Later writes that top up the
                // buffer do not move this time, so a steady trickle cannot postpone the flush.
                if (nagle_.empty()) nagleSinceUs_ = nowUs;
                nagle_.insert(nagle_.end(), bytes, bytes + left);
                left = 0;
            }
        }
    } else {
        const uint8_t* start = bytes;
        const bool all = WriteFull(view, bytes, left / n);
        left -= uint64_t(bytes - start);
        // Without a Nagle delay the short remainder goes out at once as its own packet; if no
        // buffer or slot is available it is left out of the returned count.
        if (all && left != 0 && AvailablePackets() != 0 && view.Reserve(view.tail())) {
            AppendData(view, bytes, left);
            left = 0;
        }
    }
    Commit(view);
    return count - left;
}

// Advances the caller's pointer past the bytes it packs, so on false the caller can still tell how
// much was taken. Buffered Nagle bytes go first, since they precede these in the stream.
bool SendQueue::WriteFull(Ring::WriteView& view, const uint8_t*& bytes, uint64_t k) {
    if (!nagle_.empty() && !PacketFromNagle(view)) return false;
    // Checked once per call, even for k = 0, so a queue over its limit also refuses to buffer a
    // short remainder. A call that starts within the limit may finish above it.
    if (view.count() > sendLimit_.load(std::memory_order_relaxed)) return false;
    const uint64_t n = Payload();
    while (k != 0) {
        // Each round takes what the current block can hold, then halves that until the ring grants
        // the slots. With k = 10, room for 6 packets and a refusal at 6, it appends 3 and goes
        // round again with k = 7.
        uint64_t e = std::min(k, AvailablePackets());
        if (e == 0) return false;
        while (e != 0 && !view.Reserve(view.tail() + e - 1)) e /= 2;
        if (e == 0) return false;
        for (uint64_t i = 0; i < e; ++i) {
            AppendData(view, bytes, n);
            bytes += n;
        }
        k -= e;
    }
    return true;
}

// Needs a nonzero AvailablePackets and a reserved slot at the tail, because neither Carve nor the
// copy checks for room. The length must fit the 16-bit header field.
void SendQueue::AppendData(Ring::WriteView& view, const uint8_t* bytes, uint64_t length) {
    auto [buffer, arena] = Carve();
    PacketHeader header;
    header.type = kDataType;
    header.connectionId = connectionId_;
    header.sequence = nextSeq_;
    header.fieldC = uint16_t(length);
    header.Write(buffer);
    std::memcpy(buffer + kHeaderSize, bytes, length);
    OutgoingPacket packet;
    // This flag belongs to the slot rather than to the packet, so it is carried over from the
    // entry being overwritten.
    packet.flags = uint8_t(view.At(view.tail()).flags & OutgoingPacket::kKeptFlag);
    packet.seq = nextSeq_++;
    packet.buffer = buffer;
    packet.bufferArena = arena;
    view.Append(packet);
}

// On false the buffered bytes stay where they are and a later write or flush tries again.
bool SendQueue::PacketFromNagle(Ring::WriteView& view) {
    if (AvailablePackets() == 0 || !view.Reserve(view.tail())) return false;
    AppendData(view, nagle_.data(), nagle_.size());
    nagle_.clear();
    return true;
}

// With buffering begun at 5000 us and a delay of 2000 us, an unforced flush does nothing until
// nowUs reaches 7000. False means that no packet was made, either because it was not due or
// because there was no room.
bool SendQueue::FlushNagle(int64_t nowUs, bool force) {
    if (nagle_.empty() || (!force && nagleSinceUs_ + config_.nagleDelayUs > nowUs)) return false;
    Ring::WriteView view(ring_, true);
    const bool made = PacketFromNagle(view);
    Commit(view);
    return made;
}

bool SendQueue::QueuePacket(const PacketBuilder& build) {
    if (AvailablePackets() == 0) return false;
    Ring::WriteView view(ring_, true);
    // Bytes already written go first: an end of stream queued while the
    // Nagle buffer still holds some (its forced flush found no room) would
    // end the stream without them.
    if (!nagle_.empty()) {
        const bool flushed = PacketFromNagle(view);
        // The flush may have used up the last of the block, so room is checked again. Commit is
        // still needed on this path, since the flushed packet may already be in the view.
        if (!flushed || AvailablePackets() == 0) {
            Commit(view);
            return false;
        }
    }
    // The slot first: a refused packet uses no buffer and no sequence number.
    if (!view.Reserve(view.tail())) {
        Commit(view);
        return false;
    }
    auto [buffer, arena] = Carve();
    const uint8_t kept = uint8_t(view.At(view.tail()).flags & OutgoingPacket::kKeptFlag);
    OutgoingPacket packet = build(nextSeq_, buffer);
    // The builder decides the flags except for the slot's own bit, which is kept from the old
    // entry.
    packet.flags = uint8_t((packet.flags & ~OutgoingPacket::kKeptFlag) | kept);
    packet.buffer = buffer;
    packet.bufferArena = arena;
    view.Append(packet);
    Commit(view);
    return true;
}

void SendQueue::Commit(Ring::WriteView& view) {
    // The dispatch thread may release a packet as soon as it sees it.
    FlushReferences();
    view.Commit();
}

// ---- owner thread: buffer blocks

uint64_t SendQueue::BlockSizeFor(uint64_t base, uint64_t growth) {
    // Every second block is ten times larger: from a base of 64000, growth 0 and 1 give 64000, 2
    // and 3 give 640000, and from 8 on the factor stays at 10000. Comparing against the quotient
    // avoids overflow in the product.
    uint64_t factor = 1;
    if (growth >= 10) {
        factor = 10000;
    } else {
        for (uint64_t i = 0; i < growth / 2; ++i) factor *= 10;
    }
    if (base > kLargestBlock / factor) return kLargestBlock;
    return base * factor;
}

// More than a query: when the current block cannot hold another packet it is dropped and a free or
// new one takes its place. The count covers one block only, so callers ask again after using it
// up. Zero means no memory could be had or the packet size is 0.
uint64_t SendQueue::AvailablePackets() {
    used_ = true;
    const uint64_t stride = packetSize_;
    if (stride == 0) return 0;
    // A tail shorter than one packet is abandoned: a 10000-byte block with 1472-byte packets
    // yields 6, and its last 1168 bytes go unused.
    if (block_ != nullptr && uint64_t(blockEnd_ - carve_) >= stride) return uint64_t(blockEnd_ - carve_) / stride;
    DropCurrentBlock();
    Memory::Arena* arena = cache_.FindFree(stride);
    if (arena == nullptr) {
        // At least one packet must fit, even when the packet size has been raised above the base
        // size.
        const uint64_t size = std::max(BlockSizeFor(blockBase_, growth_), stride);
        arena = cache_.Add(size);
        if (arena == nullptr) return 0;
        ++growth_;
    }
    // The queue's own reference keeps the block's count above zero while it is being carved, even
    // if all packets cut from it so far have been released.
    arena->refs.fetch_add(1, std::memory_order_relaxed);
    block_ = arena;
    carve_ = arena->data;
    blockEnd_ = arena->data + arena->size;
    return uint64_t(blockEnd_ - carve_) / stride;
}

// Does no bounds check; AvailablePackets must have reported room. The new reference is only noted
// in pendingRefs_, which saves an atomic operation per packet.
std::pair<uint8_t*, Memory::Arena*> SendQueue::Carve() {
    uint8_t* buffer = carve_;
    carve_ += packetSize_;
    ++pendingRefs_;
    return {buffer, block_};
}

// The noted references all belong to block_, so they must be added before block_ changes and
// before the packets become visible to the thread that releases them.
void SendQueue::FlushReferences() {
    if (pendingRefs_ != 0) block_->refs.fetch_add(pendingRefs_, std::memory_order_relaxed);
    pendingRefs_ = 0;
}

void SendQueue::DropCurrentBlock() {
    if (block_ == nullptr) return;
    // Packets carved but not yet counted are added first; otherwise giving up the queue's
    // reference could bring the count to zero while they still use the block.
    FlushReferences();
    block_->refs.fetch_sub(1, std::memory_order_acq_rel);
    block_ = nullptr;
    carve_ = blockEnd_ = nullptr;
}

// Takes effect from the next AvailablePackets or Carve; packets already queued keep their buffers.
// The base size for new blocks follows later, when ShrinkWhenIdle resets it.
void SendQueue::SetPacketSize(uint64_t packetSize) { packetSize_ = packetSize; }

// ---- owner thread: idle step

bool SendQueue::TrimCache() {
    cache_.ReleaseFree();
    // Blocks still referenced hold packets the send threads have not given
    // back yet: try again at the next tick.
    return cache_.BusyCount() == 0;
}

// Meant to be called repeatedly. Use since the last call cancels a pending shrink, and an empty
// ring that has grown asks for one again. If blocks are still referenced, shrinkWanted_ stays set
// and the next call retries. As writes set used_ through AvailablePackets, the ring is still empty
// when its storage is replaced.
void SendQueue::ShrinkWhenIdle() {
    if (used_) {
        shrinkWanted_ = false;
        if (ring_.Size() == 0) {
            used_ = false;
            if (ring_.capacity() > config_.initialSendBufPkts) shrinkWanted_ = true;
        }
    }
    if (!shrinkWanted_) return;
    // The queue's own reference would otherwise make its current block count as busy, and the
    // shrink would never go through.
    DropCurrentBlock();
    if (!TrimCache()) return;
    blockBase_ = uint64_t(config_.initialSendBufPkts) * packetSize_;
    growth_ = 0;
    ring_.ReplaceStorage(config_.initialSendBufPkts);
    shrinkWanted_ = false;
}

// ---- dispatch thread: send batches

namespace {

// Releases buffer references in one atomic step per run of entries on the
// same block.
class ReferenceBatch {
public:
    ReferenceBatch() = default;
    ReferenceBatch(const ReferenceBatch&) = delete;
    ReferenceBatch& operator=(const ReferenceBatch&) = delete;
    ~ReferenceBatch() { Flush(); }

    // Entries on blocks A, A, A, B cost two atomic subtractions, 3 on A and 1 on B. Clearing the
    // entry's pointers ensures that its reference is given up once.
    void Take(OutgoingPacket& packet) {
        if (packet.bufferArena != arena_) {
            Flush();
            arena_ = packet.bufferArena;
        }
        if (arena_ != nullptr) ++count_;
        packet.bufferArena = nullptr;
        packet.buffer = nullptr;
    }
    void Flush() {
        if (arena_ != nullptr && count_ != 0) arena_->refs.fetch_sub(count_, std::memory_order_acq_rel);
        count_ = 0;
        arena_ = nullptr;
    }

private:
    Memory::Arena* arena_ = nullptr;
    uint64_t count_ = 0;
};

// Zero and negative times become 0, and fractions are cut off: 1999 us is 1 ms.
uint64_t MsOf(int64_t us) { return us > 0 ? uint64_t(us / 1000) : 0; }

// Reads the distances the run-length report marks missing, in increasing
// order of distance.
class RunCursor {
public:
    RunCursor(const uint8_t* data, uint64_t length) : data_(data), length_(length) {}

    // The cursor only moves forward, so distances must not decrease between calls. The report is a
    // list of pairs, a repeat count and a pattern byte: (2, 0x00), (1, 0x05) covers distances 0 to
    // 23 and marks 16 and 18 missing. Distances beyond the last run are not missing.
    bool Missing(uint64_t distance) {
        const uint64_t byte = distance / 8;
        while (!ended_ && byte >= runEnd_) Next();
        if (byte < runStart_ || byte >= runEnd_) return false;
        return (pattern_ >> (distance % 8)) & 1;
    }

private:
    void Next() {
        // An incomplete last pair ends the report just as a pair of zeros does. A zero count with
        // a nonzero pattern is an empty run, and the caller's loop moves on to the next pair.
        if (pos_ + 2 > length_) {
            ended_ = true;
            return;
        }
        const uint8_t count = data_[pos_];
        const uint8_t pattern = data_[pos_ + 1];
        pos_ += 2;
        if (count == 0 && pattern == 0) {
            ended_ = true;
            return;
        }
        runStart_ = runEnd_;
        runEnd_ += count;
        pattern_ = pattern;
    }

    const uint8_t* data_;
    uint64_t length_;
    uint64_t pos_ = 0;
    uint64_t runStart_ = 0;
    uint64_t runEnd_ = 0;
    uint8_t pattern_ = 0;
    bool ended_ = false;
};

}  // namespace

void SendBatch::Reset(SendQueue* owner) {
    Release();
    queue = owner;
    nowMs = 0;
    resendRun = nullptr;
    resendCount = 0;
    allowed = 0;
    interval = 0;
    sequenceLimit = 0;
    headSlot = 0;
    sendPosition = 0;
    nextRetransmitCheck = kNoCheck;
    senderMark = 0;
    excess = 0;
}

// The result is both an index and the number of entries before it. For sequence numbers 5, 6, 7, 8
// and seq 6 it is 2, or 1 with notBefore; when no entry qualifies it is the view's size. Gaps in
// the numbering do no harm, because only the order matters.
uint64_t SendQueue::FindAfter(Ring::ReadView& view, uint32_t seq, bool notBefore) {
    // Entries are in wrap-around order of their sequence numbers.
    uint64_t low = 0;
    uint64_t high = view.size();
    while (low < high) {
        const uint64_t mid = low + (high - low) / 2;
        const uint32_t at = view[mid].seq;
        const bool past = notBefore ? !SeqBefore(at, seq) : SeqAfter(at, seq);
        if (past) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

// A maximum below twice the average counts as steady: 50 and 80 ms with a 5000 us allowance give
// 60000 + 5000 = 65000 us. A maximum of 100 ms takes the other branch and gives 100000 + 10000 =
// 110000 us.
int64_t SendQueue::RetransmitTimeoutUs(uint32_t averageMs, uint32_t maxMs, int64_t allowanceUs) {
    const double average = double(averageMs) * 1000.0;
    const double maximum = double(maxMs) * 1000.0;
    if (maximum < 2 * average) return int64_t(average * 1.2 + double(allowanceUs));
    return int64_t(maximum + 2.0 * double(allowanceUs));
}

// Replaces the running in-flight count with one taken from the ring. The running count drifts,
// since AfterSend adds first sends only while ReduceInFlight subtracts every removed packet. The
// scan walks the ring, so it is limited to once per 100 ms or, for longer delays, once per two
// average delays.
void SendQueue::RecountInFlight(int64_t nowUs) {
    const uint32_t average = delay_ != nullptr ? delay_->averageMs.load(std::memory_order_relaxed) : 0;
    const int64_t period = average < kShortDelayMs ? 100000 : 2000 * int64_t(average);
    if (nowUs - inFlightTimeUs_ < period) return;
    const uint64_t nowMs = MsOf(nowUs);
    const uint64_t rto = retransmitTimeoutMs.load(std::memory_order_relaxed);
    const uint64_t since = nowMs > rto ? nowMs - rto : 0;
    uint64_t count = 0;
    {
        Ring::ReadView view(ring_, true);
        const uint64_t n = view.size();
        for (uint64_t i = 0; i < n; ++i) {
            const OutgoingPacket& packet = view[i];
            // Entries are first sent in ring order, so nothing after the first unsent one has gone
            // out.
            if (packet.timesSent == 0) break;
            // For a packet sent once, sendTime is when it left; for a resent one it is a time to
            // wait for. At 1000 ms with a timeout of 200, the former counts if sent after 800, the
            // latter if its time is later than 1000.
            if (packet.sendTime > (packet.timesSent == 1 ? since : nowMs)) ++count;
        }
    }
    inFlight.store(count, std::memory_order_relaxed);
    inFlightTimeUs_ = nowUs;
}

// Reacts to a timeout by treating everything sent as lost. kAcked survives, so packets already
// reported as received can still be removed by RemoveAcked.
void SendQueue::MarkAllForResend(int64_t nowUs) {
    const uint64_t nowMs = MsOf(nowUs);
    const uint16_t allowance =
        uint16_t(std::min<uint32_t>(delay_ != nullptr ? delay_->averageMs.load(std::memory_order_relaxed) : 0, 0xffff));
    {
        Ring::ReadView view(ring_, true);
        const uint64_t n = view.size();
        for (uint64_t i = 0; i < n; ++i) {
            OutgoingPacket& packet = view[i];
            packet.flags &= uint8_t(~(OutgoingPacket::kInFlight | OutgoingPacket::kReportedMissing));
            if (packet.timesSent == 0) continue;
            // A count of 2 makes sendTime a due time, and setting that to now makes the packet due
            // at once.
            packet.timesSent = 2;
            packet.sendTime = nowMs;
            packet.delayAllowance = allowance;
        }
    }
    inFlightTimeUs_ = nowUs;
    inFlight.store(0, std::memory_order_relaxed);
    if (rate_ != nullptr) rate_->RestartSlowStart(nowUs);
    // Without this, PrepareSend could return before offering any resend because its next check
    // still lies ahead.
    retransmitCheckMs_ = nowMs;
    history_.ResendAll();
}

// Fills the budget and the batch for one round of sending. When it gets as far as opening the
// view, the batch keeps that hold after the return, so the ring entries it points to stay valid
// until the batch is released. With nothing queued or nothing allowed, the batch stays as Reset
// left it.
SendQueue::Prepared SendQueue::PrepareSend(int64_t nowUs, SendBudget& budget, SendBatch& batch) {
    batch.Reset(this);
    Prepared prepared;
    prepared.entries = ring_.Size();
    if (prepared.entries == 0) return prepared;
    // The exchange consumes the timeout signal, so one timeout leads to one full resend. It comes
    // before the budget because it sets the in-flight count to 0 and restarts slow start, and both
    // feed into the budget.
    if (timedOut_.exchange(0, std::memory_order_acq_rel) != 0) {
        MarkAllForResend(nowUs);
    } else {
        RecountInFlight(nowUs);
    }
    const uint64_t flying = inFlight.load(std::memory_order_relaxed);
    if (rate_ != nullptr) {
        budget = rate_->Budget(prepared.entries, nowUs, flying);
    } else {
        budget = SendBudget{};
    }
    prepared.sizeHint = uint64_t(float(budget.allowed) * budgetFactor_);
    UpdateSendBufferLimit(retransmitTimeoutMs.load(std::memory_order_relaxed), budget.target);
    if (budget.room == 0) windowFull.fetch_add(1, std::memory_order_relaxed);
    if (budget.allowed == 0) {
        // The rate control hears about this interval even though nothing is sent in it.
        if (rate_ != nullptr) rate_->OnSent(budget.interval, 0, 0, nowUs);
        return prepared;
    }

    const uint64_t nowMs = MsOf(nowUs);
    batch.hold.emplace(ring_, true);
    Ring::ReadView& view = *batch.hold;
    const uint64_t n = view.size();
    if (n == 0) {
        batch.Release();
        return prepared;
    }
    batch.nowMs = nowMs;
    batch.allowed = uint32_t(std::min<uint64_t>(budget.allowed, ~uint32_t(0)));
    batch.interval = budget.interval;
    // The part of the allowance that exceeds the window's room: 50 allowed with room for 30 leaves
    // an excess of 20.
    batch.excess = budget.allowed > budget.room ? uint32_t(std::min<uint64_t>(budget.allowed - budget.room, ~uint32_t(0))) : 0;
    OutgoingPacket& head = view[0];
    batch.sequenceLimit = uint32_t(head.seq + ring_.largestSlotCount() - 1);
    batch.headSlot = ring_.headSlot();
    const uint32_t mark = history_.retransmitMark();
    // Entries before this index lie before the retransmit mark and are candidates for resending; 0
    // means there are none.
    batch.sendPosition = SeqBefore(head.seq, mark) ? FindAfter(view, mark, true) : 0;
    if (nowMs < retransmitCheckMs_) return prepared;
    // One contiguous piece of storage from the head.
    const uint64_t contiguous = ring_.slotCount() - batch.headSlot;
    batch.resendRun = &head;
    // The run is read as a plain array, so it must stop where the storage wraps. With 64 slots,
    // the head at 60, 10 candidates and 100 allowed, it is 4 entries long.
    batch.resendCount = std::min({batch.sendPosition, contiguous, budget.allowed});
    if (batch.sendPosition == 0) {
        // With no candidates the check is switched off until something, such as MarkAllForResend,
        // sets an earlier time. Otherwise the batch starts with a next check one timeout away.
        retransmitCheckMs_ = kNoTime;
    } else {
        batch.nextRetransmitCheck = nowMs + retransmitTimeoutMs.load(std::memory_order_relaxed);
    }
    return prepared;
}

// Must follow the sending of the batch, whose counters it takes and resets for the next one. Only
// first sends add to the in-flight count.
void SendQueue::AfterSend(const SendBudget& budget, bool sentWhole, int64_t nowUs) {
    const uint64_t first = std::exchange(batchFirst, 0);
    const uint64_t second = std::exchange(batchSecond, 0);
    const uint64_t other = std::exchange(batchOther, 0);
    inFlight.fetch_add(first, std::memory_order_relaxed);
    if (first != 0) sentNew.fetch_add(first, std::memory_order_relaxed);
    if (second != 0) sentSecond.fetch_add(second, std::memory_order_relaxed);
    if (other != 0) sentOther.fetch_add(other, std::memory_order_relaxed);
    // An acknowledgement arriving after a resend cannot tell which copy it answers, so ProcessAck
    // then skips the handshake sample.
    if (second + other != 0 && firstAck_) resentBeforeFirstAck_ = true;
    const uint64_t sent = first + second + other;
    // Unused allowance is reported only if the batch went out whole: 40 allowed and 25 sent leaves
    // 15, while a batch cut short reports 0.
    const uint64_t leftover = sentWhole && budget.allowed > sent ? budget.allowed - sent : 0;
    if (rate_ != nullptr) rate_->OnSent(budget.interval, sent, leftover, nowUs);
}

// ---- dispatch thread: acknowledgements

void SendQueue::AddDelaySample(const OutgoingPacket& packet, uint64_t nowMs) {
    const uint8_t n = packet.timesSent;
    uint64_t delay = 0;
    if (n == 1) {
        delay = nowMs > packet.sendTime ? nowMs - packet.sendTime : 0;
    } else {
        // For a resent packet the allowance is added back to undo its share in sendTime. One
        // marked at 1000 with an allowance of 80 and acknowledged at 1050 gives 1050 + 80 - 1000 =
        // 130 ms. The bound prevents overflow when AckAll passes kNoTime.
        const uint64_t due = nowMs >= kNoTime - packet.delayAllowance ? kNoTime : nowMs + packet.delayAllowance;
        delay = due > packet.sendTime ? due - packet.sendTime : 0;
    }
    tracker_.AddSample(n, delay);
}

void SendQueue::ReduceInFlight(uint64_t removed) {
    removed_ += removed;
    const uint64_t flying = inFlight.load(std::memory_order_relaxed);
    // Removed packets need not all be in the current count, for instance after a recount left out
    // overdue ones, so the result stops at 0.
    inFlight.store(flying > removed ? flying - removed : 0, std::memory_order_relaxed);
    acked.fetch_add(removed, std::memory_order_relaxed);
}

// Handles a cumulative acknowledgement: seq itself is included, and entries leave from the head of
// the ring whether or not a selective report marked them earlier.
void SendQueue::AckUpTo(uint32_t seq, uint64_t nowMs) {
    Ring::ReadView view(ring_, true);
    const uint64_t end = FindAfter(view, seq);
    if (end == 0) return;
    ReferenceBatch references;
    for (uint64_t i = end; i-- > 0;) {
        OutgoingPacket& packet = view[i];
        AddDelaySample(packet, nowMs);
        references.Take(packet);
    }
    references.Flush();
    view.Consume(end);
    ReduceInFlight(end);
}

// Removes the entries that selective reports marked, including ones in the middle of the ring.
// With 10, 11, 12, 13, 14 queued, 11 and 13 marked and 13 the highest reported, 12 and 10 move up
// by one and two places, the two freed slots end at the head, and 10, 12, 14 remain.
void SendQueue::RemoveAcked() {
    if (!reportedHighSet_) return;
    Ring::ReadView view(ring_, true);
    const uint64_t end = FindAfter(view, reportedHigh_);
    uint64_t top = end;
    while (top != 0 && (view[top - 1].flags & OutgoingPacket::kAcked) == 0) --top;
    // Entries above the highest marked one need not move, so the work starts at top. With none
    // marked there is nothing to remove.
    if (top == 0) return;
    // Kept entries move up in order so that the removed ones end at the head.
    ReferenceBatch references;
    uint64_t write = top;
    for (uint64_t i = top; i-- > 0;) {
        OutgoingPacket& packet = view[i];
        if ((packet.flags & OutgoingPacket::kAcked) != 0) {
            references.Take(packet);
        } else {
            --write;
            if (write != i) {
                view[write] = packet;
                // The copy now owns the block reference; clearing the old entry leaves it with a
                // single holder.
                packet.bufferArena = nullptr;
                packet.buffer = nullptr;
            }
        }
    }
    references.Flush();
    const uint64_t removed = write;
    view.Consume(removed);
    ReduceInFlight(removed);
    reportedLowSet_ = false;
    reportedHighSet_ = false;
}

// Looking at the oldest entry is enough, because no later one is sent for the first time before
// it.
bool SendQueue::AwaitsAcknowledgement() {
    Ring::ReadView view(ring_, true);
    return !view.empty() && view[0].timesSent != 0;
}

void SendQueue::AckAll() {
    uint32_t last = 0;
    {
        // This view is closed before the calls below, each of which opens its own.
        Ring::ReadView view(ring_, true);
        if (view.empty()) return;
        last = view[view.size() - 1].seq;
    }
    AckUpTo(last, kNoTime);
    RemoveAcked();
}

// Only marks entries and widens the reported range; RemoveAcked later takes the marked ones out.
// An entry in the range that the report does not call missing counts as received.
void SendQueue::ApplySelective(const uint8_t* packet, uint64_t length, uint64_t nowMs) {
    const PacketHeader header = PacketHeader::Read(packet);
    const uint8_t type = header.type;
    const uint32_t highest = header.fieldE;
    uint32_t lowest = header.sequence;
    const uint64_t reportAt = kHeaderSize + uint64_t(header.fieldD);
    const uint8_t* report = packet + std::min<uint64_t>(reportAt, length);
    // The length the header claims is cut to the bytes present: in a 100-byte packet with a
    // 20-byte extension the report starts at 36 and has at most 64 bytes.
    const uint64_t reportLength = reportAt < length ? std::min<uint64_t>(header.fieldC, length - reportAt) : 0;
    {
        Ring::ReadView view(ring_, true);
        const uint64_t end = FindAfter(view, highest);
        const uint64_t begin = type == uint8_t(PktType::LossListEnd) ? 0 : FindAfter(view, lowest, true);
        RunCursor runs(report, reportLength);
        const BloomFilterView bloom(report, reportLength, highest - lowest + 1);
        // Only whole 8-byte words count: a 20-byte report offers 128 bits.
        const uint64_t bitmapBits = (reportLength / 8) * 64;
        // Walking from newest to oldest makes the distance from highest grow, the order RunCursor
        // depends on.
        for (uint64_t i = end; i-- > begin;) {
            OutgoingPacket& entry = view[i];
            // Skipping marked entries keeps a repeated report from adding a second delay sample
            // for the same packet.
            if ((entry.flags & OutgoingPacket::kAcked) != 0) continue;
            const uint32_t distance = highest - entry.seq;
            bool missing = false;
            switch (type) {
                case uint8_t(PktType::AckBitmap):
                    missing = distance < bitmapBits && TestBit(report, distance);
                    break;
                case uint8_t(PktType::AckCoded):
                    missing = bloom.Contains(distance);
                    break;
                default:
                    missing = runs.Missing(distance);
                    break;
            }
            if (missing) {
                // Only a packet thought to be in flight turns into a missing one, so repeated
                // reports do not flag it again before it is back in flight.
                if ((entry.flags & OutgoingPacket::kInFlight) != 0) {
                    entry.flags = uint8_t((entry.flags & ~OutgoingPacket::kInFlight) | OutgoingPacket::kReportedMissing);
                }
                continue;
            }
            AddDelaySample(entry, nowMs);
            entry.flags = uint8_t((entry.flags & ~(OutgoingPacket::kInFlight | OutgoingPacket::kReportedMissing)) |
                                  OutgoingPacket::kAcked);
        }
        // This type covers everything from the head of the ring, so the lower end is the oldest
        // queued packet rather than the header's field.
        if (type == uint8_t(PktType::LossListEnd) && !view.empty()) lowest = view[0].seq;
    }
    // Several reports may arrive before RemoveAcked runs; the range grows to cover them all.
    if (!reportedLowSet_ || SeqBefore(lowest, reportedLow_)) {
        reportedLow_ = lowest;
        reportedLowSet_ = true;
    }
    if (!reportedHighSet_ || SeqAfter(highest, reportedHigh_)) {
        reportedHigh_ = highest;
        reportedHighSet_ = true;
    }
}

bool SendQueue::ProcessAck(const uint8_t* packet, uint64_t length, int64_t nowUs) {
    if (length < kHeaderSize) return false;
    const uint64_t nowMs = MsOf(nowUs);
    if (firstAck_) {
        // The handshake's delay, once, unless a resend waited in it.
        if (!resentBeforeFirstAck_)
            tracker_.AddSample(1, std::min(tracker_.largestSample(), nowMs > startMs_ ? nowMs - startMs_ : 0));
        firstAck_ = false;
    }
    const PacketHeader header = PacketHeader::Read(packet);
    RateFeedback samples[kFeedbackSamples];
    bool feedback = false;
    switch (header.kind()) {
        case PktType::Ack:
            AckUpTo(header.fieldE, nowMs);
            feedback = true;
            break;
        case PktType::AckBitmap:
        case PktType::LossList:
        case PktType::AckCoded:
        case PktType::LossListEnd:
            ApplySelective(packet, length, nowMs);
            feedback = true;
            break;
        case PktType::Reset:
            AckAll();
            break;
        default:
            return false;
    }
    if (feedback && rate_ != nullptr) {
        RateRecord records[kMaxRateRecords];
        // The extension's claimed length is cut to what follows the header, so the records are
        // read from received bytes only.
        const uint64_t extension = std::min<uint64_t>(header.fieldD, length - kHeaderSize);
        const size_t n = ReadRateRecords(packet + kHeaderSize, extension, records);
        for (size_t i = 0; i < n; ++i)
            samples[i] = RateFeedback{records[i].sample, uint32_t(records[i].rate), records[i].count};
        rate_->OnFeedback(samples);
    }
    // Comes after the packet's delay samples have been added, so the published figures and the
    // timeout derived from them already reflect this acknowledgement.
    const DelayTracker::Figures figures = tracker_.Current(nowUs);
    if (delay_ != nullptr) {
        delay_->averageMs.store(figures.average, std::memory_order_relaxed);
        delay_->maxMs.store(figures.maximum, std::memory_order_relaxed);
    }
    const int64_t timeout = RetransmitTimeoutUs(figures.average, figures.maximum, allowanceUs_);
    retransmitTimeoutMs.store(uint64_t(std::max<int64_t>(timeout, 0) / 1000), std::memory_order_relaxed);
    return timeout < 0;
}

// ---- dispatch thread: send buffer limit

void SendQueue::UpdateSendBufferLimit(uint64_t retransmitTimeoutMs, double ratePerSecond) {
    // Sizes the buffer to what is sent during one timeout: a factor of 2, 200 ms and 5000 packets
    // per second give 2000 packets. The limit never falls below the initial size, never passes the
    // configured maximum and is only raised here.
    const double wanted = std::max(config_.sendBufOverCwndFactor * double(retransmitTimeoutMs) * ratePerSecond / 1000.0,
                                   double(config_.initialSendBufPkts));
    const uint64_t current = sendLimit_.load(std::memory_order_relaxed);
    // Compared as a double before any conversion, so a very large product is capped without being
    // cast to an integer.
    if (wanted >= double(config_.maxSendBufPkts)) {
        sendLimit_.store(config_.maxSendBufPkts, std::memory_order_relaxed);
    } else if (uint64_t(wanted) > current) {
        sendLimit_.store(uint64_t(wanted), std::memory_order_relaxed);
    }
}

// ---- any thread

bool SendQueue::IsEmpty() { return ring_.Size() == 0; }

double SendQueue::FillRatio() {
    // Can exceed 1, since WriteFull tests the limit only at its start and QueuePacket does not
    // test it.
    return double(ring_.Size()) / double(std::max<uint64_t>(1, sendLimit_.load(std::memory_order_relaxed)));
}

void SendQueue::PrintStats(std::ostream& out) {
    const uint64_t fresh = sentNew.load(std::memory_order_relaxed);
    const uint64_t second = sentSecond.load(std::memory_order_relaxed);
    const uint64_t other = sentOther.load(std::memory_order_relaxed);
    const uint64_t ack = acked.load(std::memory_order_relaxed);
    const uint64_t full = windowFull.load(std::memory_order_relaxed);
    // The counters restart at 0, so each printout covers the time since the last; in-flight count,
    // delays and timeout are current values and are left alone.
    sentNew.store(0, std::memory_order_relaxed);
    sentSecond.store(0, std::memory_order_relaxed);
    sentOther.store(0, std::memory_order_relaxed);
    acked.store(0, std::memory_order_relaxed);
    windowFull.store(0, std::memory_order_relaxed);
    uint64_t count = 0;
    uint64_t capacity = 0;
    {
        // Head, tail and slot count are read under one hold so that they describe the same
        // storage.
        SpinRWLock::ReadHold hold(ring_.lock());
        count = Ring::CountBetween(ring_.headSlot(), ring_.tailSlot(), ring_.slotCount());
        capacity = ring_.capacity();
    }
    if (fresh == 0 && second == 0 && other == 0 && ack == 0) return;
    out << " odata={ ";
    if (fresh != 0) out << " new=" << fresh;
    if (second != 0) out << " tr1=" << second;
    if (other != 0) out << " other=" << other;
    if (ack != 0) out << " ack=" << ack;
    if (full != 0) out << " cwfull=" << full;
    out << " infl=" << inFlight.load(std::memory_order_relaxed) << " cnt=" << count << " cap=" << capacity
        << " rtt={max=" << (delay_ != nullptr ? delay_->maxMs.load(std::memory_order_relaxed) : 0)
        << " avg=" << (delay_ != nullptr ? delay_->averageMs.load(std::memory_order_relaxed) : 0)
        << " eMs=" << retransmitTimeoutMs.load(std::memory_order_relaxed) << "} ctrl={";
    if (rate_ != nullptr) rate_->Dump(out);
    out << "} }";
}

}  // namespace Utp3
