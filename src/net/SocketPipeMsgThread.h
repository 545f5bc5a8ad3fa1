#pragma once
// The top of a chain whose consumer lives on a message thread: which message
// thread that is, deletion there after every delivery it was given before,
// time-outs armed from there, and packet buffers from the pool's arenas. The
// packet reader on top of it queues packets and state changes on the
// network thread and delivers them, in arrival order, on the message thread.
//
// Threads: construction, BindWithNextMT, SetTimeoutMT, ResetTimeoutMT,
// AllocPacketWithHeader, CloseMT and the deliveries run on the message
// thread; DataPipeOnState, AllocPacket and the reader's queueing on the
// pool's network thread. The configuration's user count is atomic; the
// reader's queue is a ring the network thread fills and the message thread
// drains without a lock, with an overflow behind its own mutex; the held
// reference belongs to the message thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "net/DataPipe.h"
#include "util/memory/ByteVector.h"

class ThreadTimer;

// One message thread that pipes deliver on.
class DataPipeMessageThreadConfig {
public:
    virtual ~DataPipeMessageThreadConfig() = default;
    // Queues fn for the thread and wakes it; false when the thread no longer
    // takes work (fn is then dropped).
    virtual bool Post(std::function<void()> fn) = 0;
    // For what a refused Post leaves: runs fn once nothing the thread was
    // given before can still run; by default at once.
    virtual void RunAfterThread(std::function<void()> fn) { fn(); }
    virtual bool IsRunning() = 0;
    virtual void AddTimer(std::shared_ptr<ThreadTimer> timer) = 0;
    virtual bool IsCurrentThread() = 0;

    // The core message thread's configuration; null until the core installs
    // it (SetDefault, at start-up, before any pipe is made).
    static DataPipeMessageThreadConfig* GetDefault();
    static void SetDefault(DataPipeMessageThreadConfig* config);

    std::atomic<int32_t> users{0};
};

// A packet of a message-thread reader: owned bytes.
class ByteVectorArenaAdapter : public ByteVector {
public:
    using ByteVector::ByteVector;
    ByteVectorArenaAdapter() = default;
};

class DataPipeMessageThread : public DataPipe {
public:
    // config: null for the default one.
    DataPipeMessageThread(ConnectionPool* owner, bool plain, DataPipeMessageThreadConfig* config = nullptr);
    ~DataPipeMessageThread() override;

    void CloseMT(DataPipe* from) override;
    // Closed: deleted on the message thread, after what it was given before.
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;

    // restart: the chain's clock starts at now before arming.
    void SetTimeoutMT(std::chrono::seconds timeout, bool restart);
    void ResetTimeoutMT();
    // Receive buffer from the pool's incoming arena (network thread); empty
    // when the arena has no memory.
    Memory::ArenaSpan AllocPacket(uint64_t size);
    // payload bytes after header bytes of room, from the pool's outgoing
    // arena; the room lies before data, inside the allocation.
    Memory::ArenaSpan AllocPacketWithHeader(uint64_t payload, uint64_t header);
    void LogMessage(const char* text);

    DataPipeMessageThreadConfig* config() const { return config_; }

protected:
    // What must stay alive until the close; the base never fills it.
    std::shared_ptr<void> held;

private:
    DataPipeMessageThreadConfig* config_;
};

// Cuts the stream into packets on the network thread and hands packets and
// rising states to the message thread in arrival order. Once a state of 3
// or more was delivered nothing more is.
//
// The queue between the two threads is a ring of kRingSlots entries made
// once per reader, which the message thread reads without a lock; when the
// ring is full, entries go to an overflow deque under its mutex, and keep
// going there until the message thread has emptied it, so that the order
// holds. Such spills are counted and logged when the pipe is closed.
template <class Pkt>
class DataPipePktReader : public DataPipeMessageThread {
public:
    static constexpr uint64_t kRingSlots = 257;

    using DataPipeMessageThread::DataPipeMessageThread;

    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        const State before = this->state();
        if (state == kClosed) {
            // A chain that ends without an error or close seen here still
            // tells its consumer once.
            if (before < kClosed) QueueState(kClosed, error);
            return DataPipeMessageThread::DataPipeOnState(from, state, error);
        }
        const State result = DataPipeMessageThread::DataPipeOnState(from, state, error);
        // The error as raised keeps its location; the stored one does not.
        if (before < state) QueueState(state, error.empty() ? this->error() : error);
        return result;
    }

    void CloseMT(DataPipe* from) override {
        const uint64_t slow = slowCount_.exchange(0, std::memory_order_relaxed);
        if (slow != 0) LogSlow(slow);
        DataPipeMessageThread::CloseMT(from);
    }

    // Network thread: a complete packet for the message thread.
    void QueuePacket(Pkt&& packet) {
        Entry entry;
        entry.packet = std::move(packet);
        Queue(std::move(entry));
    }

    // Message thread: hands over what is queued. While the reader is not
    // ready the rest stays queued, intact; calling this again resumes.
    void DeliverMTCallbacks() {
        for (;;) {
            Entry entry;
            if (!ReadyMT() || !Take(entry)) {
                posted_.store(false, std::memory_order_seq_cst);
                // An entry queued after the look above saw the flag still
                // set and posted nothing: take it now.
                if (!ReadyMT() || Empty() || posted_.exchange(true, std::memory_order_seq_cst)) return;
                continue;
            }
            if (finished_) continue;
            if (entry.isState) {
                if (entry.state == delivered_) continue;
                delivered_ = entry.state;
                if (entry.state >= kError) finished_ = true;
                static const DataPipeError kNoError;
                OnStateMT(entry.state, entry.error ? *entry.error : kNoError);
            } else {
                OnPacketMT(std::move(entry.packet));
            }
        }
    }

    // Message thread: the last state handed over.
    State deliveredState() const { return delivered_; }
    // Entries that went to the overflow since the last close.
    uint64_t slowCount() const { return slowCount_.load(std::memory_order_relaxed); }

protected:
    // Message thread. False holds delivery (a reader without its consumer yet).
    virtual bool ReadyMT() const { return true; }
    // Message thread. True when the packet was consumed.
    virtual bool OnPacketMT(Pkt&& packet) = 0;
    virtual void OnStateMT(State state, const DataPipeError& error) = 0;

private:
    // A packet or a state change; errors are rare and kept out of line.
    struct Entry {
        Pkt packet;
        std::unique_ptr<DataPipeError> error;
        State state = kInitial;
        bool isState = false;
    };

    void QueueState(State state, const DataPipeError& error) {
        if (state >= kError) {
            if (endQueued_) return;
            endQueued_ = true;
        }
        Entry entry;
        entry.isState = true;
        entry.state = state;
        if (!error.empty()) entry.error = std::make_unique<DataPipeError>(error);
        Queue(std::move(entry));
    }

    void Queue(Entry&& entry) {
        {
            // Producers take turns; the reader never takes this lock.
            std::lock_guard<std::mutex> hold(writeLock_);
            const uint64_t tail = tail_.load(std::memory_order_relaxed);
            const uint64_t next = tail + 1 == kRingSlots ? 0 : tail + 1;
            if (overflowCount_.load(std::memory_order_acquire) == 0 &&
                next != head_.load(std::memory_order_acquire)) {
                ring_[tail] = std::move(entry);
                tail_.store(next, std::memory_order_release);
            } else {
                std::lock_guard<std::mutex> spill(overflowLock_);
                overflow_.push_back(std::move(entry));
                overflowCount_.fetch_add(1, std::memory_order_release);
                slowCount_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (!posted_.exchange(true, std::memory_order_seq_cst)) config()->Post([this] { DeliverMTCallbacks(); });
    }

    // Message thread: the oldest entry, ring first.
    bool Take(Entry& out) {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        if (head != tail_.load(std::memory_order_acquire)) {
            out = std::move(ring_[head]);
            ring_[head] = Entry();
            head_.store(head + 1 == kRingSlots ? 0 : head + 1, std::memory_order_release);
            return true;
        }
        // Overflow entries are newer than every ring entry.
        if (overflowCount_.load(std::memory_order_acquire) == 0) return false;
        std::lock_guard<std::mutex> spill(overflowLock_);
        if (overflow_.empty()) return false;
        out = std::move(overflow_.front());
        overflow_.pop_front();
        overflowCount_.fetch_sub(1, std::memory_order_release);
        return true;
    }
    bool Empty() const {
        return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_seq_cst) &&
               overflowCount_.load(std::memory_order_seq_cst) == 0;
    }
    void LogSlow(uint64_t count) {
        char text[64];
        std::snprintf(text, sizeof(text), "SLOW, ring hit count=%d", int(count));
        LogMessage(text);
    }

    std::unique_ptr<Entry[]> ring_ = std::make_unique<Entry[]>(kRingSlots);
    // Head: written by the reader; tail: by the writers.
    std::atomic<uint64_t> head_{0};
    std::atomic<uint64_t> tail_{0};
    std::mutex writeLock_;
    std::atomic<uint64_t> overflowCount_{0};
    std::atomic<uint64_t> slowCount_{0};
    std::mutex overflowLock_;
    std::deque<Entry> overflow_;
    std::atomic<bool> posted_{false};
    // Network thread.
    bool endQueued_ = false;
    // Message thread.
    State delivered_ = kInitial;
    bool finished_ = false;
};
