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
// reader's queue sits behind its own mutex (network thread pushes, message
// thread drains); the held reference belongs to the message thread.

#include <atomic>
#include <chrono>
#include <cstdint>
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
template <class Pkt>
class DataPipePktReader : public DataPipeMessageThread {
public:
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

    // Network thread: a complete packet for the message thread.
    void QueuePacket(Pkt&& packet) { Queue(Entry{false, kInitial, DataPipeError(), std::move(packet)}); }

    // Message thread: hands over what is queued. While the reader is not
    // ready the rest stays queued, intact; calling this again resumes.
    void DeliverMTCallbacks() {
        for (;;) {
            Entry entry;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (queue_.empty() || !ReadyMT()) {
                    posted_ = false;
                    return;
                }
                entry = std::move(queue_.front());
                queue_.pop_front();
            }
            if (finished_) continue;
            if (entry.isState) {
                if (entry.state == delivered_) continue;
                delivered_ = entry.state;
                if (entry.state >= kError) finished_ = true;
                OnStateMT(entry.state, entry.error);
            } else {
                OnPacketMT(std::move(entry.packet));
            }
        }
    }

    // Message thread: the last state handed over.
    State deliveredState() const { return delivered_; }

protected:
    // Message thread. False holds delivery (a reader without its consumer yet).
    virtual bool ReadyMT() const { return true; }
    // Message thread. True when the packet was consumed.
    virtual bool OnPacketMT(Pkt&& packet) = 0;
    virtual void OnStateMT(State state, const DataPipeError& error) = 0;

private:
    struct Entry {
        bool isState = false;
        State state = kInitial;
        DataPipeError error;
        Pkt packet;
    };

    void QueueState(State state, const DataPipeError& error) {
        if (state >= kError) {
            if (endQueued_) return;
            endQueued_ = true;
        }
        Queue(Entry{true, state, error, Pkt()});
    }

    void Queue(Entry&& entry) {
        bool post;
        {
            std::lock_guard<std::mutex> hold(lock_);
            queue_.push_back(std::move(entry));
            post = !posted_;
            posted_ = true;
        }
        if (post) config()->Post([this] { DeliverMTCallbacks(); });
    }

    std::mutex lock_;
    std::deque<Entry> queue_;
    bool posted_ = false;
    // Network thread.
    bool endQueued_ = false;
    // Message thread.
    State delivered_ = kInitial;
    bool finished_ = false;
};
