#include "net/utp3/SendQueue.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace Utp3 {

// ---- send history (the socket's sender)

SendHistory::SendHistory(uint32_t initialSequence)
    : entries_(kSmallestCapacity), retransmitMark_(initialSequence), sentMark_(initialSequence) {}

void SendHistory::Resize(uint64_t capacity) {
    std::vector<Entry> fresh(capacity);
    for (uint64_t i = 0; i < count_; ++i) fresh[i] = Nth(i);
    entries_.swap(fresh);
    capacity_ = capacity;
    first_ = 0;
}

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

void SendHistory::PopThrough(uint32_t s) {
    retransmitMark_ = s + 1;
    while (count_ != 0 && !SeqAfter(Nth(0).end, s + 1)) {
        first_ = (first_ + 1) % capacity_;
        --count_;
    }
    while (capacity_ / 2 >= smallest_ && count_ * 3 <= capacity_) Resize(capacity_ / 2);
}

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

// ---- construction

SendQueue::SendQueue(const SocketConfig& config, uint16_t connectionId, DelayRecord* delay,
                     Memory::ArenaBudget* arena)
    : history_(config.initialSequence),
      packetSize_(config.packetSize),
      nextSeq_(config.initialSequence),
      delay_(delay),
      sendLimit_(config.initialSendBufPkts),
      connectionId_(connectionId),
      ring_(config.initialSendBufPkts, uint64_t(config.maxSendBufPkts) + 1, arena),
      cache_("SendQueue", arena),
      blockBase_(uint64_t(config.initialSendBufPkts) * config.packetSize),
      config_(config) {}

SendQueue::~SendQueue() {
    ring_.Clear();
    DropCurrentBlock();
    nagle_.clear();
}

// ---- owner thread: writes

uint64_t SendQueue::Payload() const {
    uint64_t size = packetSize_;
    if (packetSizeCap_ != nullptr) size = std::min(size, *packetSizeCap_);
    return size > kHeaderSize ? size - kHeaderSize : 0;
}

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
                if (nagle_.empty()) nagleSinceUs_ = nowUs;
                nagle_.insert(nagle_.end(), bytes, bytes + left);
                left = 0;
            }
        }
    } else {
        const uint8_t* start = bytes;
        const bool all = WriteFull(view, bytes, left / n);
        left -= uint64_t(bytes - start);
        if (all && left != 0 && AvailablePackets() != 0 && view.Reserve(view.tail())) {
            AppendData(view, bytes, left);
            left = 0;
        }
    }
    Commit(view);
    return count - left;
}

bool SendQueue::WriteFull(Ring::WriteView& view, const uint8_t*& bytes, uint64_t k) {
    if (!nagle_.empty() && !PacketFromNagle(view)) return false;
    if (view.count() > sendLimit_.load(std::memory_order_relaxed)) return false;
    const uint64_t n = Payload();
    while (k != 0) {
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
    packet.flags = uint8_t(view.At(view.tail()).flags & OutgoingPacket::kKeptFlag);
    packet.seq = nextSeq_++;
    packet.buffer = buffer;
    packet.bufferArena = arena;
    view.Append(packet);
}

bool SendQueue::PacketFromNagle(Ring::WriteView& view) {
    if (AvailablePackets() == 0 || !view.Reserve(view.tail())) return false;
    AppendData(view, nagle_.data(), nagle_.size());
    nagle_.clear();
    return true;
}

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
    uint64_t factor = 1;
    if (growth >= 10) {
        factor = 10000;
    } else {
        for (uint64_t i = 0; i < growth / 2; ++i) factor *= 10;
    }
    if (base > kLargestBlock / factor) return kLargestBlock;
    return base * factor;
}

uint64_t SendQueue::AvailablePackets() {
    used_ = true;
    const uint64_t stride = packetSize_;
    if (stride == 0) return 0;
    if (block_ != nullptr && uint64_t(blockEnd_ - carve_) >= stride) return uint64_t(blockEnd_ - carve_) / stride;
    DropCurrentBlock();
    Memory::Arena* arena = cache_.FindFree(stride);
    if (arena == nullptr) {
        const uint64_t size = std::max(BlockSizeFor(blockBase_, growth_), stride);
        arena = cache_.Add(size);
        if (arena == nullptr) return 0;
        ++growth_;
    }
    arena->refs.fetch_add(1, std::memory_order_relaxed);
    block_ = arena;
    carve_ = arena->data;
    blockEnd_ = arena->data + arena->size;
    return uint64_t(blockEnd_ - carve_) / stride;
}

std::pair<uint8_t*, Memory::Arena*> SendQueue::Carve() {
    uint8_t* buffer = carve_;
    carve_ += packetSize_;
    ++pendingRefs_;
    return {buffer, block_};
}

void SendQueue::FlushReferences() {
    if (pendingRefs_ != 0) block_->refs.fetch_add(pendingRefs_, std::memory_order_relaxed);
    pendingRefs_ = 0;
}

void SendQueue::DropCurrentBlock() {
    if (block_ == nullptr) return;
    FlushReferences();
    block_->refs.fetch_sub(1, std::memory_order_acq_rel);
    block_ = nullptr;
    carve_ = blockEnd_ = nullptr;
}

void SendQueue::SetPacketSize(uint64_t packetSize) { packetSize_ = packetSize; }

// ---- owner thread: idle step

bool SendQueue::TrimCache() {
    cache_.ReleaseFree();
    // Blocks still referenced hold packets the send threads have not given
    // back yet: try again at the next tick.
    return cache_.BusyCount() == 0;
}

void SendQueue::ShrinkWhenIdle() {
    if (used_) {
        shrinkWanted_ = false;
        if (ring_.Size() == 0) {
            used_ = false;
            if (ring_.capacity() > config_.initialSendBufPkts) shrinkWanted_ = true;
        }
    }
    if (!shrinkWanted_) return;
    DropCurrentBlock();
    if (!TrimCache()) return;
    blockBase_ = uint64_t(config_.initialSendBufPkts) * packetSize_;
    growth_ = 0;
    ring_.ReplaceStorage(config_.initialSendBufPkts);
    shrinkWanted_ = false;
}

// ---- dispatch thread

void SendQueue::UpdateSendBufferLimit(uint64_t retransmitTimeoutMs, double ratePerSecond) {
    const double wanted = std::max(config_.sendBufOverCwndFactor * double(retransmitTimeoutMs) * ratePerSecond / 1000.0,
                                   double(config_.initialSendBufPkts));
    const uint64_t current = sendLimit_.load(std::memory_order_relaxed);
    if (wanted >= double(config_.maxSendBufPkts)) {
        sendLimit_.store(config_.maxSendBufPkts, std::memory_order_relaxed);
    } else if (uint64_t(wanted) > current) {
        sendLimit_.store(uint64_t(wanted), std::memory_order_relaxed);
    }
}

// ---- any thread

bool SendQueue::IsEmpty() { return ring_.Size() == 0; }

double SendQueue::FillRatio() {
    return double(ring_.Size()) / double(std::max<uint64_t>(1, sendLimit_.load(std::memory_order_relaxed)));
}

void SendQueue::PrintStats(std::ostream& out) {
    const uint64_t fresh = sentNew.load(std::memory_order_relaxed);
    const uint64_t second = sentSecond.load(std::memory_order_relaxed);
    const uint64_t other = sentOther.load(std::memory_order_relaxed);
    const uint64_t ack = acked.load(std::memory_order_relaxed);
    const uint64_t full = windowFull.load(std::memory_order_relaxed);
    sentNew.store(0, std::memory_order_relaxed);
    sentSecond.store(0, std::memory_order_relaxed);
    sentOther.store(0, std::memory_order_relaxed);
    acked.store(0, std::memory_order_relaxed);
    windowFull.store(0, std::memory_order_relaxed);
    uint64_t count = 0;
    uint64_t capacity = 0;
    {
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
        << " eMs=" << retransmitTimeoutMs.load(std::memory_order_relaxed) << "} ctrl={} }";
}

}  // namespace Utp3
