#pragma once
// Timers for threads that run their own loop, and the idle meter of a loop.
//
// A loop keeps a ThreadTimerList and ticks it between its other work; the
// callbacks of its FineThreadTimers (milliseconds of the monotonic clock) or
// CoarseThreadTimers (whole seconds of CachedSteadyClock) then run on that
// thread. The list holds weak references only: a timer lives as long as its
// owner holds the shared pointer, and a released timer is forgotten at the
// next pass.
//
// Threads: a list and its timers belong to the owning thread; there is no
// lock. An IdleMeter is written by its loop alone; other threads may read the
// ratio (its words are relaxed atomics, so a reader sees a recent value).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ThreadTimer {
public:
    using Callback = std::function<void()>;

    Callback callback;
    // When the timer fires next, in milliseconds of its clock; 0 = disarmed.
    int64_t due = 0;
    // 0 makes the timer one-shot.
    int64_t period = 0;
    // The first delay given at construction.
    int64_t delay = 0;

    virtual ~ThreadTimer() = default;
    ThreadTimer(const ThreadTimer&) = delete;
    ThreadTimer& operator=(const ThreadTimer&) = delete;

    // Only a coarse timer may be rescheduled in seconds and only a fine one in
    // milliseconds; the other call stops the process.
    virtual void RescheduleSeconds(int64_t delaySeconds);
    virtual void RescheduleMillis(int64_t delayMillis);

    // Arms the timer for now + delay. A time of 0 (a zero delay in the clock's
    // first millisecond) becomes 1, since 0 would mean disarmed.
    void SetDue(int64_t delayMillis, int64_t now) { due = ArmedAt(now + delayMillis); }
    // Runs the callback when armed and due. A one-shot timer disarms itself
    // before the call, so the callback may re-arm it. An empty callback
    // throws std::bad_function_call.
    void Fire(int64_t now);

protected:
    static int64_t ArmedAt(int64_t t) { return t != 0 ? t : 1; }

    ThreadTimer(Callback cb, int64_t delayMillis, int64_t periodMillis)
        : callback(std::move(cb)), period(periodMillis), delay(delayMillis) {}
};

class FineThreadTimer : public ThreadTimer {
public:
    FineThreadTimer(Callback cb, int64_t delayMs, int64_t periodMs);
    FineThreadTimer(int64_t delayMs, int64_t periodMs);
    void RescheduleMillis(int64_t delayMs) override;
    // Milliseconds of the monotonic clock.
    static int64_t Now();
};

class CoarseThreadTimer : public ThreadTimer {
public:
    // Delays and periods in seconds; stored in milliseconds.
    CoarseThreadTimer(Callback cb, int64_t delaySeconds, int64_t periodSeconds);
    CoarseThreadTimer(int64_t delaySeconds, int64_t periodSeconds);
    void RescheduleSeconds(int64_t delaySeconds) override;
    // CachedSteadyClock in milliseconds.
    static int64_t Now();
};

class ThreadTimerList {
public:
    // Registers the timer and hands it back; the caller must keep it.
    template <class T>
    std::shared_ptr<T> Add(std::shared_ptr<T> timer) {
        timers_.emplace_back(timer);
        return timer;
    }

    // A pass at most every 10 ms of the monotonic clock; true when one ran.
    bool TickFine();
    // Fine timers: milliseconds from now until the first pass that would
    // fire an armed timer (at least the rest of the current 10 ms), or
    // `ceiling` when that is later or nothing is armed. A loop sleeps this
    // long so that a timer armed for now runs within a tick, not a poll.
    int64_t FineWaitMillis(int64_t now, int64_t ceiling) const;
    // A pass at most once per coarse second; true when one ran.
    bool TickCoarse();
    // One pass: fires the due timers in registration order and forgets the
    // released ones. Timers added by a callback wait for the next pass. When
    // a callback throws, every registration is kept and the exception goes on.
    void RunDue(int64_t now);

    // Registrations, released timers included until the next pass.
    size_t Count() const { return timers_.size(); }

private:
    std::vector<std::weak_ptr<ThreadTimer>> timers_;
    int64_t lastRun_ = 0;
};

// Share of each second a loop spends idle. The loop calls BeginWork when its
// work starts and EndWork when it ends; a window closes at the first EndWork
// at least a second after it opened. Times are monotonic microseconds.
class IdleMeter {
public:
    void BeginWork();
    void EndWork();
    // 1.0 after more than a second idle, 0.0 after more than a second busy,
    // else the idle share of the last closed window.
    double GetIdleRatio() const;

    // The same with the caller's reading of GetMonotonicMicros.
    void BeginWork(uint64_t now);
    void EndWork(uint64_t now);
    double GetIdleRatio(uint64_t now) const;

    // When the current pass of work began (the end of the last wait); 0
    // while the loop waits. Any thread may read it.
    uint64_t GetBusySince() const { return lastEnd_.load(std::memory_order_relaxed); }

private:
    static double RatioAt(uint64_t now, uint64_t lastEnd, uint64_t busyStart, double ratio);

    std::atomic<uint64_t> busyStart_{0};  // 0 while idle
    std::atomic<uint64_t> lastEnd_{0};    // 0 while busy
    std::atomic<uint64_t> busyInWindow_{0};
    std::atomic<uint64_t> windowStart_{0};  // 0 before the first window
    std::atomic<double> idleRatio_{0.0};
};
