#pragma once
// The records through which the context and the dispatch thread steer the
// send threads: one SendThreadSignal per send thread, and the dispatch
// thread's ActiveSendThreads.
//
// Threads: any thread posts to a signal (Post); its send thread waits on it
// and counts its wake-ups; PrintStats runs on the context's owner thread and
// clears the counters (atomic loads and stores). ActiveSendThreads belongs to
// the dispatch thread.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "net/utp3/threads/Utp3WakePipe.h"

namespace Utp3 {

// The refusal of a send-thread count above kMaxSendThreads.
inline constexpr char kTooManySendThreads[] = "ActiveSendThreads() too many threads";

class SendThreadSignal {
public:
    SendThreadSignal() = default;
    SendThreadSignal(const SendThreadSignal&) = delete;
    SendThreadSignal& operator=(const SendThreadSignal&) = delete;

    // Wakes the send thread (one byte at most pending) and counts the post.
    void Post()
    {
        channel.Wake();
        postCount.fetch_add(1, std::memory_order_relaxed);
    }
    // The send thread came back from a blocking wait.
    void CountWakeup() { wakeupCount.fetch_add(1, std::memory_order_relaxed); }

    // Writes "i/p <wake-ups>/<posts>" and clears the counters.
    void PrintStats(std::ostream& out);

    std::atomic<uint64_t> wakeupCount{0};
    std::atomic<uint64_t> wakeupCountShadow{0};
    std::atomic<uint64_t> postCount{0};
    std::atomic<uint64_t> postCountShadow{0};
    WakePipe channel;
};

// Send threads the summed rate (packets per second, plus one) asks for:
// ceil(floor(load / 1000) / speedPerWorker), within 1 .. maxSendThreads.
uint32_t SendThreadsForLoad(double load, uint32_t speedPerWorker, uint32_t maxSendThreads);

// The dispatch thread's view of the send threads: how many are active and
// which. Entry 0 is always send thread 0.
class ActiveSendThreads {
public:
    static constexpr uint32_t kSlots = 20;

    // Throws std::runtime_error(kTooManySendThreads) for more than
    // kMaxSendThreads signals.
    ActiveSendThreads(SendThreadSignal* const* signals, uint32_t count);

    SendThreadSignal* const* signals() const { return signals_; }
    uint32_t count() const { return count_; }
    uint32_t active() const { return active_; }
    uint32_t activeThread(uint32_t i) const { return numbers_[i]; }
    SendThreadSignal& activeSignal(uint32_t i) const { return *signals_[numbers_[i]]; }
    int64_t lastUpdate() const { return lastUpdate_; }

    // Makes threads 0 .. wanted - 1 active (at least thread 0, at most the
    // threads there are).
    void Update(int64_t now, uint32_t wanted);

private:
    SendThreadSignal* const* signals_;
    uint32_t count_;
    uint32_t active_ = 1;
    int64_t lastUpdate_ = 0;
    uint32_t numbers_[kSlots] = {};
};

}  // namespace Utp3
