#include "util/threads/ThreadTimer.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "util/time/CachedClock.h"
#include "util/print/LogPrint.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr int64_t kFineTickMillis = 10;
constexpr uint64_t kSecondMicros = 1000000;

// Relaxed: the meter's words are written by one loop; readers want a recent value.
constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

void ThreadTimer::RescheduleSeconds(int64_t) {
    AssertFailed(QS_ASSERT_SOURCE("util/ThreadTimer"), 22, kAssertCode);
}

void ThreadTimer::RescheduleMillis(int64_t) {
    AssertFailed(QS_ASSERT_SOURCE("util/ThreadTimer"), 27, kAssertCode);
}

void ThreadTimer::Fire(int64_t now) {
    if (due == 0 || due > now) return;
    due = period ? now + period : 0;
    callback();
}

FineThreadTimer::FineThreadTimer(Callback cb, int64_t delayMs, int64_t periodMs)
    : ThreadTimer(std::move(cb), delayMs, periodMs) {
    SetDue(delayMs, Now());
}

FineThreadTimer::FineThreadTimer(int64_t delayMs, int64_t periodMs)
    : FineThreadTimer(Callback(), delayMs, periodMs) {}

void FineThreadTimer::RescheduleMillis(int64_t delayMs) { SetDue(delayMs, Now()); }

int64_t FineThreadTimer::Now() { return static_cast<int64_t>(GetMonotonicMicros() / 1000u); }

CoarseThreadTimer::CoarseThreadTimer(Callback cb, int64_t delaySeconds, int64_t periodSeconds)
    : ThreadTimer(std::move(cb), delaySeconds * 1000, periodSeconds * 1000) {
    due = ArmedAt((CachedSteadyClock.load(std::memory_order_relaxed) + delaySeconds) * 1000);
}

CoarseThreadTimer::CoarseThreadTimer(int64_t delaySeconds, int64_t periodSeconds)
    : CoarseThreadTimer(Callback(), delaySeconds, periodSeconds) {}

void CoarseThreadTimer::RescheduleSeconds(int64_t delaySeconds) {
    due = ArmedAt((CachedSteadyClock.load(std::memory_order_relaxed) + delaySeconds) * 1000);
}

int64_t CoarseThreadTimer::Now() { return CachedSteadyClock.load(std::memory_order_relaxed) * 1000; }

bool ThreadTimerList::TickFine() {
    int64_t now = FineThreadTimer::Now();
    if (now - lastRun_ < kFineTickMillis) return false;
    RunDue(now);
    return true;
}

int64_t ThreadTimerList::FineWaitMillis(int64_t now, int64_t ceiling) const {
    int64_t first = 0;
    for (const std::weak_ptr<ThreadTimer>& held : timers_) {
        const std::shared_ptr<ThreadTimer> timer = held.lock();
        if (timer && timer->due != 0 && (first == 0 || timer->due < first)) first = timer->due;
    }
    if (first == 0) return ceiling;
    const int64_t pass = std::max(first, lastRun_ + kFineTickMillis);
    return std::clamp<int64_t>(pass - now, 0, ceiling);
}

bool ThreadTimerList::TickCoarse() {
    int64_t now = CoarseThreadTimer::Now();
    if (now == lastRun_) return false;
    RunDue(now);
    return true;
}

void ThreadTimerList::RunDue(int64_t now) {
    lastRun_ = now;
    // Work on a detached vector: callbacks may add timers to the list meanwhile.
    std::vector<std::weak_ptr<ThreadTimer>> pass;
    pass.swap(timers_);
    size_t kept = 0;
    size_t i = 0;
    // Live entries before `kept`, unvisited ones from `unvisited` on; then
    // whatever callbacks added.
    auto finish = [&](size_t unvisited) {
        pass.erase(pass.begin() + static_cast<ptrdiff_t>(kept),
                   pass.begin() + static_cast<ptrdiff_t>(unvisited));
        pass.insert(pass.end(), std::make_move_iterator(timers_.begin()),
                    std::make_move_iterator(timers_.end()));
        timers_.swap(pass);
    };
    try {
        for (; i < pass.size(); ++i) {
            // The strong reference keeps the timer alive even if its callback
            // makes the owner let go of it.
            std::shared_ptr<ThreadTimer> timer = pass[i].lock();
            if (!timer) continue;
            if (kept != i) pass[kept] = std::move(pass[i]);
            ++kept;
            timer->Fire(now);
        }
    } catch (...) {
        finish(i + 1);
        throw;
    }
    finish(pass.size());
}

void IdleMeter::BeginWork() { BeginWork(GetMonotonicMicros()); }

void IdleMeter::EndWork() { EndWork(GetMonotonicMicros()); }

double IdleMeter::GetIdleRatio() const {
    // The words first, then the clock: a reading older than a fresh lastEnd
    // would wrap around in the unsigned comparisons.
    uint64_t lastEnd = lastEnd_.load(kRelaxed);
    uint64_t busyStart = busyStart_.load(kRelaxed);
    double ratio = idleRatio_.load(kRelaxed);
    return RatioAt(GetMonotonicMicros(), lastEnd, busyStart, ratio);
}

void IdleMeter::BeginWork(uint64_t now) {
    busyStart_.store(now, kRelaxed);
    lastEnd_.store(0, kRelaxed);
}

void IdleMeter::EndWork(uint64_t now) {
    uint64_t busyStart = busyStart_.load(kRelaxed);
    uint64_t lastBusy = 0;
    uint64_t busy = busyInWindow_.load(kRelaxed);
    if (busyStart != 0) {
        lastBusy = now - busyStart;
        busy += lastBusy;
    }
    uint64_t windowStart = windowStart_.load(kRelaxed);
    uint64_t elapsed = now - windowStart;
    if (elapsed >= kSecondMicros) {
        if (windowStart != 0) {
            double ratio = 0.0;
            // A single busy stretch of a second or more in a long window means
            // the loop was stuck; the share would otherwise look tiny.
            if (!(lastBusy >= kSecondMicros && elapsed > 2 * kSecondMicros - 1)) {
                ratio = (static_cast<double>(elapsed) - static_cast<double>(busy)) /
                        static_cast<double>(elapsed);
                if (ratio < 0.0) ratio = 0.0;
            }
            idleRatio_.store(ratio, kRelaxed);
        }
        busy = 0;
        windowStart_.store(now, kRelaxed);
    }
    busyInWindow_.store(busy, kRelaxed);
    busyStart_.store(0, kRelaxed);
    lastEnd_.store(now, kRelaxed);
}

double IdleMeter::GetIdleRatio(uint64_t now) const {
    return RatioAt(now, lastEnd_.load(kRelaxed), busyStart_.load(kRelaxed), idleRatio_.load(kRelaxed));
}

double IdleMeter::RatioAt(uint64_t now, uint64_t lastEnd, uint64_t busyStart, double ratio) {
    // A reading older than the meter's own would wrap around; it counts as no time passed.
    if (lastEnd != 0) {
        if (now > lastEnd && now - lastEnd > kSecondMicros) return 1.0;
    } else if (now > busyStart && now - busyStart > kSecondMicros) {
        return 0.0;
    }
    return ratio;
}
