#pragma once
// A pool's per-second timing wheel of pipe time-outs: 65 buckets, one per
// second from now, and an overflow list for pipes whose deadline is further
// away (rescanned every 65 seconds). A pipe whose bucket comes up is checked
// against its clock: still alive, it is filed again for the rest of its
// time-out; expired, it gets SE_NET_TIMEOUT and leaves the wheel.
//
// Threads: only the pool's network thread touches the wheel; it has no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class TimedMixinBase;

class PipeTimeoutWheel {
public:
    static constexpr int64_t kBuckets = 65;

    explicit PipeTimeoutWheel(int64_t startSecond);
    PipeTimeoutWheel(const PipeTimeoutWheel&) = delete;
    PipeTimeoutWheel& operator=(const PipeTimeoutWheel&) = delete;

    // Processes every second from the current one up to (not including) second.
    void Advance(int64_t second);
    // Checks the pipe and files it; false when it expired (the error has been
    // raised and the pipe is not filed). The pipe must be armed and have a clock.
    bool File(TimedMixinBase* pipe);
    // Takes the pipe out; false when the wheel does not hold it.
    bool Remove(TimedMixinBase* pipe);

    int64_t current() const { return current_; }
    size_t overflowSize() const { return overflow_.size(); }

private:
    std::vector<TimedMixinBase*>& BucketAt(int64_t offset) {
        return buckets_[static_cast<size_t>((front_ + offset) % kBuckets)];
    }
    // Seconds from now to the pipe's bucket; outside 0..64 when it belongs in
    // the overflow list.
    int64_t OffsetOf(const TimedMixinBase* pipe) const;
    void Tick();

    std::array<std::vector<TimedMixinBase*>, kBuckets> buckets_;
    int64_t front_ = 0;
    int64_t current_;
    int64_t rescan_;
    std::vector<TimedMixinBase*> overflow_;
    // The pipes of the second being processed; Remove clears them here too.
    std::vector<TimedMixinBase*> due_;
};
