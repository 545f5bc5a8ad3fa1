#pragma once
// The shared receive buffers of the uTP3 context: one ring of receive slots
// per socket-read thread, filled by that thread with batch receive calls and
// read in batches by the one receive-messages thread.
//
// Threads: each RecvMsgsEntry has one producer (its socket-read thread,
// through a RecvMsgsProducer) and one consumer (the receive-messages thread,
// through a RecvMsgsIterator). The producer writes slot contents, then the
// write index (release); the consumer reads the write index (acquire), then
// the slots, and writes only the read index (release), which the producer
// reads before reusing slots. The shared wake-up channel carries the news
// of new data from any producer. AttachThread, DetachThread and StopThread
// run on the context's owner thread; the attached flag is atomic.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "net/utp3/Utp3Config.h"
#include "net/utp3/threads/Utp3WakePipe.h"
#include "util/memory/MemArena.h"

namespace Utp3 {

struct SockAddr;
class RecvMsgsThread;
class ThreadBase;
template <class K>
class Thread;

// One received datagram as the receive-messages thread sees it.
struct PacketView {
    SockAddr* source;
    SockAddr* local;
    uint8_t* data;
    uint64_t length;
};

// Bytes of a slot beyond its data area: the address areas, the stored size,
// the buffer descriptor and the alignment slack.
constexpr uint64_t kRecvSlotOverhead = 296;
constexpr uint64_t kRecvAddressArea = 128;

class RecvMsgsEntry {
public:
    RecvMsgsEntry(const ContextConfig& config, Memory::ArenaBudget* parent);
    ~RecvMsgsEntry();
    RecvMsgsEntry(const RecvMsgsEntry&) = delete;
    RecvMsgsEntry& operator=(const RecvMsgsEntry&) = delete;

    // Producer thread, once: allocates the slots (3 × batch limit × buffer
    // factor); with too little memory it keeps the slots it got.
    void Activate();
    // Brings the ring to `count` slots; answers how many it holds after.
    uint64_t Resize(uint64_t count);
    bool AllocateSlot(uint64_t i);

    uint64_t slotCount() const { return slotCount_.load(std::memory_order_acquire); }
    uint64_t dataSize() const { return dataSize_; }

private:
    friend class RecvMsgsProducer;
    friend class RecvMsgsIterator;

    struct SlotBuffer {
        uint8_t* start = nullptr;
        uint64_t size = 0;
        Memory::ArenaSpan span;
    };

    const ContextConfig& config_;
    Memory::ArenaBudget budget_;
    Memory::ArenaCursor cursor_;
    std::vector<PacketView> views_;
    std::vector<mmsghdr> headers_;
    alignas(64) std::atomic<uint64_t> readIndex_{0};
    alignas(64) std::atomic<uint64_t> writeIndex_{0};
    alignas(64) std::vector<SlotBuffer> buffers_;
    uint64_t dataSize_ = ~uint64_t(0);
    std::atomic<uint64_t> slotCount_{0};
};

class RecvMsgs {
public:
    RecvMsgs(const ContextConfig& config, Memory::ArenaBudget* parent);
    ~RecvMsgs();
    RecvMsgs(const RecvMsgs&) = delete;
    RecvMsgs& operator=(const RecvMsgs&) = delete;

    // Owner thread. Attach stores the thread and starts it.
    std::shared_ptr<Thread<RecvMsgsThread>> AttachThread(std::shared_ptr<Thread<RecvMsgsThread>> thread);
    // Wakes the channel, joins the thread when it runs, drops it.
    void DetachThread();
    // Sets the attached thread's stop flag (it leaves when the channel wakes).
    void StopThread();
    // Sleeps in 10 ms steps while a thread is attached.
    void WaitDetached() const;
    bool attached() const { return attached_.load(std::memory_order_acquire); }

    // Any thread.
    void Wake() { channel_.Wake(); }
    // Owner thread: the attached thread's counters, cleared.
    void PrintStats(std::ostream& out);
    // Owner thread: the attached thread's kind, null when none.
    RecvMsgsThread* attachedKind();

    RecvMsgsEntry& entry(uint64_t k) { return *entries_[k]; }
    uint64_t entryCount() const { return entries_.size(); }
    WakePipe& channel() { return channel_; }
    const ContextConfig& config() const { return config_; }

private:
    ContextConfig config_;
    // Entries are built in place and never move: threads hold references.
    std::vector<std::unique_ptr<RecvMsgsEntry>> entries_;
    WakePipe channel_;
    std::shared_ptr<Thread<RecvMsgsThread>> thread_;
    std::atomic<bool> attached_{false};
};

// A socket-read thread's handle on its entry.
class RecvMsgsProducer {
public:
    RecvMsgsProducer(RecvMsgsEntry& entry, RecvMsgs& shared);

    // The first free receive header and how many may be filled (0: full).
    std::pair<mmsghdr*, uint32_t> ReserveSlots();
    // Publishes n filled slots and wakes the consumer; false for n = 0.
    bool CommitSlots(uint32_t n);

    uint32_t fillPercent() const { return percent_; }
    uint32_t lastRequest() const { return lastRequest_; }

private:
    RecvMsgsEntry& entry_;
    RecvMsgs& shared_;
    uint32_t batchLimit_;
    uint32_t lastRequest_ = 0;
    uint32_t percent_ = 5;
};

// The receive-messages thread's cursor over the entries.
class RecvMsgsIterator {
public:
    explicit RecvMsgsIterator(RecvMsgs& shared);

    // The next run of filled slots (round robin over the entries), or an
    // empty run after waiting on the shared channel.
    std::pair<PacketView*, uint64_t> NextBatch();
    // Releases the run NextBatch gave.
    void Consume();

private:
    RecvMsgs& shared_;
    uint64_t current_;
    PacketView* batch_ = nullptr;
    uint64_t count_ = 0;
    uint64_t entries_;
    uint64_t batchLimit_;
};

}  // namespace Utp3
