/*
 * Carries received datagrams from each socket-read thread to the one receive-messages thread
 * through a ring of slots per reader. A producer reserves a contiguous run of headers, has it
 * filled and commits it, which advances the write index and wakes the shared channel. The iterator
 * takes a run from the next ring that holds data and advances the read index once the run is
 * consumed. A ring has no slots, and so counts as empty, until Activate has run on its producer
 * thread.
 */
#include "net/utp3/threads/RecvMsgs.h"

#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "net/utp3/threads/RecvMsgsThread.h"
#include "net/utp3/threads/Utp3Thread.h"

namespace Utp3 {

namespace {
constexpr uint64_t kUtp3RecvSlotBlockSize = 1 << 20;
constexpr uint64_t kUtp3RecvLocalArea = 128;
}  // namespace

// ---- Entry (producer thread, after construction on the owner thread) ----

RecvMsgsEntry::RecvMsgsEntry(const ContextConfig& config, Memory::ArenaBudget* parent)
    : config_(config),
      budget_(Memory::ArenaBudget::kNoSingleLimit, parent),
      cursor_("RecvMsgsEntries/packets", &budget_, kUtp3RecvSlotBlockSize)
{
}

RecvMsgsEntry::~RecvMsgsEntry()
{
    // Slot buffers go back before the cursor drops its blocks.
    buffers_.clear();
}

void RecvMsgsEntry::Activate()
{
    // Set before Resize, because AllocateSlot sizes each slot by it. A batch limit of 64 and a
    // buffer factor of 2 ask for 3 × 64 × 2 = 384 slots.
    dataSize_ = config_.maxPacketSize;
    const uint64_t want = 3ull * config_.maxRecvmmsgPktsPerCall * config_.mmsgBufferFactor;
    slotCount_.store(Resize(want), std::memory_order_release);
}

uint64_t RecvMsgsEntry::Resize(uint64_t count)
{
    const uint64_t old = buffers_.size();
    views_.resize(count);
    headers_.resize(count);
    buffers_.resize(count);
    for (uint64_t i = old; i < count; ++i) {
        // On failure the three vectors are cut to the same length, so each index below the count
        // has a view, a header and a buffer.
        if (!AllocateSlot(i)) {
            views_.resize(i);
            headers_.resize(i);
            buffers_.resize(i);
            return i;
        }
    }
    cursor_.FlushBatch();
    return count;
}

bool RecvMsgsEntry::AllocateSlot(uint64_t i)
{
    const uint64_t bytes = dataSize_ + kRecvSlotOverhead;
    Memory::Arena::Ptr cut = cursor_.Allocate(bytes);
    if (cut.empty()) return false;
    uint8_t* raw = cut.get();
    // Rounds up to a multiple of 8, for example 0x1003 to 0x1008, so that the iovec behind the two
    // address areas is aligned. With a 16-byte iovec a slot needs at most 128 + 128 + 16 + 7 = 279
    // bytes beyond its data, within kRecvSlotOverhead.
    uint8_t* start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 7) & ~uintptr_t(7));
    uint8_t* source = start;
    uint8_t* local = source + kRecvAddressArea;
    local[1] = 0;  // family unknown
    std::memcpy(local + kUtp3RecvLocalArea - 8, &dataSize_, 8);
    auto* iov = reinterpret_cast<iovec*>(local + kUtp3RecvLocalArea);
    uint8_t* data = reinterpret_cast<uint8_t*>(iov + 1);
    iov->iov_base = data;
    iov->iov_len = dataSize_;
    views_[i] = PacketView{reinterpret_cast<SockAddr*>(source), reinterpret_cast<SockAddr*>(local), data, dataSize_};
    mmsghdr& h = headers_[i];
    std::memset(&h, 0, sizeof h);
    h.msg_hdr.msg_name = source;
    h.msg_hdr.msg_namelen = kRecvAddressArea;
    h.msg_hdr.msg_iov = iov;
    h.msg_hdr.msg_iovlen = 1;
    SlotBuffer& slot = buffers_[i];
    slot.start = start;
    slot.size = dataSize_;
    slot.span = Memory::ArenaSpan(raw, bytes, std::move(cut));
    return true;
}

// ---- Shared buffers (owner thread) ----

RecvMsgs::RecvMsgs(const ContextConfig& config, Memory::ArenaBudget* parent) : config_(config)
{
    // Entries keep a reference to the config, so they get the member copy and not the parameter.
    entries_.reserve(config_.maxRecvThreads);
    for (unsigned k = 0; k < config_.maxRecvThreads; ++k)
        entries_.push_back(std::make_unique<RecvMsgsEntry>(config_, parent));
}

RecvMsgs::~RecvMsgs()
{
    DetachThread();
}

std::shared_ptr<Thread<RecvMsgsThread>> RecvMsgs::AttachThread(std::shared_ptr<Thread<RecvMsgsThread>> thread)
{
    attached_.store(true, std::memory_order_release);
    thread_ = std::move(thread);
    thread_->Start();
    return thread_;
}

void RecvMsgs::StopThread()
{
    if (thread_) thread_->RequestStop();
}

void RecvMsgs::DetachThread()
{
    if (!attached_.load(std::memory_order_acquire)) return;
    // The thread may be asleep in NextBatch, so the wake comes before the join. The stop flag is
    // StopThread's part and is not set here. attached_ falls last, so WaitDetached returns only
    // after the join.
    channel_.Wake();
    if (thread_ && thread_->running()) thread_->Join();
    thread_.reset();
    attached_.store(false, std::memory_order_release);
}

void RecvMsgs::WaitDetached() const
{
    while (attached_.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void RecvMsgs::PrintStats(std::ostream& out)
{
    if (thread_) thread_->kind.PrintStats(out);
}

RecvMsgsThread* RecvMsgs::attachedKind()
{
    return thread_ ? &thread_->kind : nullptr;
}

// ---- Producer (socket-read thread) ----

RecvMsgsProducer::RecvMsgsProducer(RecvMsgsEntry& entry, RecvMsgs& shared)
    : entry_(entry), shared_(shared), batchLimit_(std::max<uint32_t>(1, shared.config().maxRecvmmsgPktsPerCall))
{
}

std::pair<mmsghdr*, uint32_t> RecvMsgsProducer::ReserveSlots()
{
    // Asks for a share of the batch limit, and above 80 percent for all of it. With a limit of 64,
    // 5 percent gives 3 slots and 80 percent gives 51.
    uint64_t want = batchLimit_;
    if (percent_ <= 80) want = uint64_t(batchLimit_) * percent_ / 100;
    want = std::max<uint64_t>(want, 1);
    lastRequest_ = static_cast<uint32_t>(want);
    const uint64_t slots = entry_.slotCount_.load(std::memory_order_relaxed);
    if (slots == 0) return {nullptr, 0};
    const uint64_t read = entry_.readIndex_.load(std::memory_order_acquire);
    const uint64_t write = entry_.writeIndex_.load(std::memory_order_relaxed);
    // One slot stays unused, so equal indices mean empty and not full. The unsigned subtraction
    // may wrap, and adding slots corrects it: with 12 slots and both indices 0, 11 are free; with
    // write at 11 and read at 0, none.
    uint64_t free = read - write - 1;
    if (read <= write) free += slots;
    const uint64_t n = std::min({slots - write, free, want});
    return {entry_.headers_.data() + write, static_cast<uint32_t>(n)};
}

bool RecvMsgsProducer::CommitSlots(uint32_t n)
{
    if (n == 0) return false;
    const uint64_t slots = entry_.slotCount_.load(std::memory_order_relaxed);
    const uint64_t write = entry_.writeIndex_.load(std::memory_order_relaxed);
    entry_.writeIndex_.store((write + n) % slots, std::memory_order_release);
    // A fully used request doubles the share; otherwise it moves slowly towards the fill plus a
    // tenth. With a limit of 64, a share of 100 and 16 packets, (27 + 900) / 10 gives 92.
    if (n == lastRequest_)
        percent_ *= 2;
    else
        percent_ = (n * 110 / batchLimit_ + 9 * percent_) / 10;
    percent_ = std::clamp<uint32_t>(percent_, 5, 100);
    shared_.Wake();
    return true;
}

// ---- Iterator (receive-messages thread) ----

RecvMsgsIterator::RecvMsgsIterator(RecvMsgs& shared)
    : shared_(shared),
      current_(shared.entryCount() == 0 ? 0 : shared.entryCount() - 1),
      entries_(shared.entryCount()),
      batchLimit_(std::max<uint64_t>(1, shared.config().maxRecvmmsgPktsPerCall))
{
}

std::pair<PacketView*, uint64_t> RecvMsgsIterator::NextBatch()
{
    // Starting behind the entry served last keeps one busy ring from holding back the others.
    for (uint64_t step = 1; step <= entries_; ++step) {
        const uint64_t k = (current_ + step) % entries_;
        RecvMsgsEntry& e = shared_.entry(k);
        uint64_t end = e.writeIndex_.load(std::memory_order_acquire);
        const uint64_t read = e.readIndex_.load(std::memory_order_relaxed);
        if (end == read) continue;
        // The part up to the end of the ring comes first.
        if (end < read) end = e.slotCount_.load(std::memory_order_relaxed);
        const uint64_t n = std::min(end - read, batchLimit_);
        for (uint64_t i = read; i < read + n; ++i) {
            e.views_[i].data = static_cast<uint8_t*>(e.headers_[i].msg_hdr.msg_iov->iov_base);
            e.views_[i].length = e.headers_[i].msg_len;
        }
        current_ = k;
        batch_ = e.views_.data() + read;
        count_ = n;
        return {batch_, count_};
    }
    // The empty run after the wait gives the caller a chance to check its stop flag.
    shared_.channel().Wait(-1);
    batch_ = nullptr;
    count_ = 0;
    return {nullptr, 0};
}

void RecvMsgsIterator::Consume()
{
    if (count_ == 0) return;
    RecvMsgsEntry& e = shared_.entry(current_);
    const uint64_t read = e.readIndex_.load(std::memory_order_relaxed);
    // The release hands the slots back to the producer, so the batch must not be read afterwards.
    // The modulo turns an index at the end of the ring into 0.
    e.readIndex_.store((read + count_) % e.slotCount_.load(std::memory_order_relaxed), std::memory_order_release);
    batch_ = nullptr;
    count_ = 0;
}

}  // namespace Utp3
