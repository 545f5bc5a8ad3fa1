#pragma once
// The timeout timer of one uTP3 socket: it fires when the socket had
// outstanding work without progress for an interval that follows the
// measured delay, and backs off by the state's base while nothing improves.
//
// Threads:
// - Dispatch thread: RequestRestart (acknowledgements made progress),
//   NoteActivity after every dispatch step.
// - Polling thread (the context's periodic pass): Poll, Arm, Restart,
//   Disarm, BackoffCount, IntervalMs. The deadline, the armed flag and the
//   backoff count belong to it.
// The restart request, the activity flag and the idle mark cross threads
// and are atomic; the delay record is written by the dispatch thread.

#include <atomic>
#include <cstdint>

namespace Utp3 {

struct DelayRecord;

class TimeoutTimer {
public:
    static constexpr int64_t kBaseIntervalUs = 1000000;
    // Above this maximum delay the interval is four times the delay.
    static constexpr uint32_t kLongDelayMs = 250;

    explicit TimeoutTimer(const DelayRecord* delay) : delay_(delay) {}

    void NoteActivity(uint64_t handedToSender, uint64_t waiting);
    void RequestRestart() { restart_.store(true, std::memory_order_release); }
    // Answers whether the timer fired.
    bool Poll(uint64_t base, int64_t nowUs);
    uint64_t BackoffCount() const { return backoff_; }
    uint64_t IntervalMs() const { return uint64_t(IntervalUs() / 1000); }
    void Arm(int64_t nowUs);
    void Restart(int64_t nowUs);
    void Disarm() { armed_ = false; }

    bool armed() const { return armed_; }
    int64_t deadline() const { return deadline_; }

private:
    int64_t IntervalUs() const;
    void Start(int64_t nowUs);

    int64_t deadline_ = 0;
    bool armed_ = false;
    uint64_t backoff_ = 0;
    std::atomic<bool> restart_{false};
    std::atomic<bool> activity_{false};
    std::atomic<bool> idle_{false};
    const DelayRecord* delay_;
};

}  // namespace Utp3
