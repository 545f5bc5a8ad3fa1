/*
 * Hands datagrams to one send thread without copying their bytes. A Filler points the next slot's
 * descriptor at the caller's buffer and notes which arena block it lies in; Publish then raises
 * the block counts, commits the new tail and posts the signal, in that order. Once the send thread
 * has raised sent_, ReleaseSent compares it with released_ and gives back that many references,
 * oldest run first. Datagrams must therefore be placed, sent and released in one order, since only
 * counts tell which buffers are done.
 */
#include "net/utp3/SendThreadRing.h"

#include <algorithm>

#include "net/utp3/Utp3Log.h"
#include "net/utp3/threads/Utp3SendThreadSignal.h"

namespace Utp3 {

namespace {
constexpr uint64_t kDefaultRingRate = 500000;
// Bounds for speedPerWorker, in thousands of datagrams per second.
constexpr uint64_t kMinWorkerSpeed = 50;
constexpr uint64_t kMaxWorkerSpeed = 500;
constexpr uint64_t kIpv4NameLength = 16;
constexpr uint64_t kIpv6NameLength = 28;
}  // namespace

uint64_t SendThreadRing::BufferFactor(const ContextConfig& contextConfig) {
    if (contextConfig.mmsgBufferFactor != 0) return contextConfig.mmsgBufferFactor;
    // A ring without slots could never carry a datagram.
    Log(kZeroFactorText);
    // BatchLimit also divides by this value, so it must not be 0.
    return 1;
}

// With a rate limit of 1200, 4 threads and a factor of 2, each thread's share is 300 and the
// capacity 600. A limit below the thread count, 0 included, gets the largest share instead of the
// smallest.
uint64_t SendThreadRing::Capacity(const SocketConfig& config, const ContextConfig& contextConfig) {
    const uint64_t factor = BufferFactor(contextConfig);
    const uint64_t threads = std::max<uint64_t>(1, contextConfig.maxSendThreads);
    const uint64_t limit = config.rateLimit;
    if (limit < threads) return factor * kMaxSlotsPerThread;
    return factor * std::min(std::max(limit / threads, kMinSlotsPerThread), kMaxSlotsPerThread);
}

// A speed of 20 is raised to 50, so 50000 datagrams per second; 250 microseconds then cover 12.5,
// cut to 12, and a factor of 4 leaves 3 per call. The result is at least 1, which DiscardQueued
// needs to make progress.
uint64_t SendThreadRing::BatchLimit(const ContextConfig& contextConfig) {
    const uint64_t speed = contextConfig.speedPerWorker;
    const uint64_t rate =
        speed != 0 ? std::min(std::max(speed, kMinWorkerSpeed), kMaxWorkerSpeed) * 1000 : kDefaultRingRate;
    const double duration = contextConfig.expectedSendDurationUs > 0 ? double(contextConfig.expectedSendDurationUs) : 0;
    const uint64_t perCall = std::max<uint64_t>(1, uint64_t(duration / 1e6 * double(std::max<uint64_t>(1, rate))));
    return std::max<uint64_t>(1, perCall / BufferFactor(contextConfig));
}

SendThreadRing::SendThreadRing(const SocketConfig& config, const ContextConfig& contextConfig,
                               const SockAddr& destination, SendThreadSignal& signal, Memory::ArenaBudget* arena)
    : ring_(Capacity(config, contextConfig), Capacity(config, contextConfig) + 1, arena),
      destination_(destination),
      config_(config),
      batchLimit_(BatchLimit(contextConfig)),
      signal_(signal) {
    const uint64_t slots = ring_.slotCount();
    // Sized from the ring's own slot count, because Place uses one slot number for both header and
    // descriptor.
    descriptors_ = std::make_unique<iovec[]>(slots);
    runSlots_ = slots;
    runs_ = std::make_unique<BlockRun[]>(runSlots_);
    const socklen_t nameLength = destination_.isIpv4()   ? socklen_t(kIpv4NameLength)
                                 : destination_.isIpv6() ? socklen_t(kIpv6NameLength)
                                                         : socklen_t(0);
    if (ring_.capacity() == 0) return;
    // Each header points at its own descriptor for the ring's life.
    HeaderRing::WriteView view(ring_, false);
    for (uint64_t slot = 0; slot < slots; ++slot) {
        mmsghdr& header = view.At(slot);
        header = mmsghdr{};
        header.msg_hdr.msg_name = destination_.bytes;
        header.msg_hdr.msg_namelen = nameLength;
        header.msg_hdr.msg_iov = &descriptors_[slot];
        header.msg_hdr.msg_iovlen = 1;
    }
}

SendThreadRing::~SendThreadRing() {
    // Moves pending references into held, so the loop below has a single count per run to give
    // back.
    FlushPending();
    while (runCount_ != 0) {
        BlockRun& run = runs_[runHead_];
        if (run.held != 0) run.block->refs.fetch_sub(run.held, std::memory_order_acq_rel);
        run = BlockRun{};
        runHead_ = runHead_ + 1 == runSlots_ ? 0 : runHead_ + 1;
        --runCount_;
    }
}

// The headers point at destination_.bytes rather than holding copies, so no slot has to be
// rewritten.
void SendThreadRing::SetPort(uint16_t port) { destination_.SetPort(port); }

uint64_t SendThreadRing::heldReferences() const {
    uint64_t total = 0;
    for (uint64_t i = 0, at = runHead_; i < runCount_; ++i, at = at + 1 == runSlots_ ? 0 : at + 1)
        total += runs_[at].held + runs_[at].pending;
    return total;
}

// ---- Dispatch thread: references ----

void SendThreadRing::PushReference(Memory::Arena* block, bool owned) {
    uint64_t index = runCount_;
    if (runCount_ != 0 && runs_[(runHead_ + runCount_ - 1) % runSlots_].block == block) {
        index = runCount_ - 1;
    } else {
        // One run per queued datagram at most, and the ring has as many slots.
        runs_[(runHead_ + runCount_) % runSlots_] = BlockRun{block, 0, 0};
        ++runCount_;
    }
    BlockRun& run = runs_[(runHead_ + index) % runSlots_];
    if (owned) {
        ++run.held;
        return;
    }
    ++run.pending;
    // Only the first pending run is noted, as an offset from runHead_; later ones can only lie
    // behind it.
    if (!hasPending_) {
        hasPending_ = true;
        firstPending_ = index;
    }
}

void SendThreadRing::FlushPending() {
    if (!hasPending_) return;
    for (uint64_t i = firstPending_; i < runCount_; ++i) {
        BlockRun& run = runs_[(runHead_ + i) % runSlots_];
        if (run.pending == 0) continue;
        run.block->refs.fetch_add(run.pending, std::memory_order_relaxed);
        run.held += run.pending;
        run.pending = 0;
    }
    hasPending_ = false;
}

// With runs holding 3 and 5, a count of 5 drops the first run and leaves 3 in the second. Runs
// that hold nothing are dropped on the way.
void SendThreadRing::ReleaseRuns(uint64_t count) {
    while (count != 0 && runCount_ != 0) {
        BlockRun& run = runs_[runHead_];
        if (run.held <= count) {
            if (run.held != 0) run.block->refs.fetch_sub(run.held, std::memory_order_acq_rel);
            count -= run.held;
            run = BlockRun{};
            runHead_ = runHead_ + 1 == runSlots_ ? 0 : runHead_ + 1;
            --runCount_;
            // The offset counts from the head, which has just moved by one run.
            if (hasPending_ && firstPending_ != 0) --firstPending_;
        } else {
            run.block->refs.fetch_sub(count, std::memory_order_acq_rel);
            run.held -= count;
            count = 0;
        }
    }
}

void SendThreadRing::ReleaseSent() {
    // Pairs with the release add in AddSent, so the send thread's work on these buffers is
    // finished before their references go.
    const uint64_t sent = sent_.load(std::memory_order_acquire);
    if (sent == released_) return;
    const uint64_t count = sent - released_;
    released_ = sent;
    ReleaseRuns(count);
}

void SendThreadRing::DiscardQueued() {
    for (;;) {
        HeaderRing::ReadView view(ring_, false);
        const uint64_t n = std::min<uint64_t>(view.size(), batchLimit_);
        if (n == 0) break;
        // Counting discarded datagrams as sent keeps sent_ in step with placed_; otherwise later
        // releases would stop matching their runs.
        sent_.fetch_add(n, std::memory_order_release);
        view.Consume(n);
    }
    ReleaseSent();
}

// ---- Dispatch thread: filling ----

SendThreadRing::Filler::Filler(SendThreadRing& ring) : ring_(ring) {
    // Dropping a run clears its pending count too, so old runs are released before this pass adds
    // references.
    ring.ReleaseSent();
    view_.Open(ring.ring_, false);
}

uint64_t SendThreadRing::Filler::Room() {
    if (!view_.attached()) return 0;
    uint64_t free = view_.capacity() - view_.count();
    // Reserve may change the view's figures, so they are read again after it succeeds.
    if (free == 0 && view_.Reserve(view_.tail())) free = view_.capacity() - view_.count();
    return free;
}

uint64_t SendThreadRing::Filler::ContiguousRoom() {
    const uint64_t room = Room();
    if (room == 0) return 0;
    // With 11 slots and the tail at 19, the next slot is 8, so at most 3 fit before the array
    // wraps.
    return std::min(room, view_.slotCount() - view_.tail() % view_.slotCount());
}

bool SendThreadRing::Filler::Place(const uint8_t* bytes, uint64_t length) {
    if (!view_.attached() || !view_.Reserve(view_.tail())) return false;
    const uint64_t slot = view_.tail() % view_.slotCount();
    ring_.descriptors_[slot].iov_base = const_cast<uint8_t*>(bytes);
    ring_.descriptors_[slot].iov_len = length;
    view_.SetTail(view_.tail() + 1);
    ++written_;
    ++ring_.placed_;
    return true;
}

// The caller must keep its own reference to the block until Publish, because the count is not
// raised before then. A refused datagram leaves no reference behind.
bool SendThreadRing::Filler::AddShared(const uint8_t* bytes, uint64_t length, Memory::Arena* block) {
    if (block == nullptr || !Place(bytes, length)) return false;
    ring_.PushReference(block, false);
    return true;
}

bool SendThreadRing::Filler::AddOwned(const uint8_t* bytes, uint64_t length, Memory::ArenaSpan& buffer) {
    Memory::Arena* block = buffer.owner.arena();
    if (block == nullptr || !Place(bytes, length)) return false;
    // The reference now belongs to the ring, so the owner forgets it before the span is cleared.
    // On refusal above, the span keeps it.
    buffer.owner.Forget();
    buffer.Reset();
    ring_.PushReference(block, true);
    return true;
}

uint64_t SendThreadRing::Filler::Publish() {
    if (!view_.attached()) return 0;
    const uint64_t written = written_;
    // Makes a second call, such as the destructor's, do nothing.
    written_ = 0;
    if (written == 0) return 0;
    // References are counted before the send thread can see the datagrams.
    ring_.FlushPending();
    view_.Commit();
    // Posted after the commit, so the woken thread finds the datagrams.
    ring_.signal_.Post();
    return written;
}

// True means acknowledgements were waiting, even if none fitted. What exceeds the room, the budget
// or dispatchRun stays in `acks` for a later call.
bool SendThreadRing::QueueAcks(SendAckQueue::Ready& acks, uint64_t& budget) {
    if (acks.remaining() == 0) return false;
    Filler filler(*this);
    uint64_t quota = config_.dispatchRun;
    while (acks.remaining() != 0 && quota != 0) {
        // Published per contiguous span, as the send thread reads them.
        const uint64_t room = filler.ContiguousRoom();
        if (room == 0) break;
        const uint64_t k = std::min<uint64_t>({acks.remaining(), room, quota});
        bool stop = false;
        uint64_t done = 0;
        for (; done < k; ++done) {
            SendAckQueue::Packet& packet = acks.Front();
            // Stops at the first packet over the budget instead of trying smaller ones behind it,
            // which keeps the order.
            if (packet.length > budget) {
                stop = true;
                break;
            }
            if (!filler.AddOwned(packet.packet, packet.length, packet.buffer)) {
                stop = true;
                break;
            }
            budget -= packet.length;
            // Popped only after its length has been read and the ring has taken the buffer; a
            // refused packet stays at the front.
            acks.Pop();
        }
        filler.Publish();
        quota -= done;
        if (stop) break;
    }
    return true;
}

}  // namespace Utp3
