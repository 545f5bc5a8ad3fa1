#include "net/utp3/TimeoutTimer.h"

#include <cmath>

#include "net/utp3/SendQueue.h"

namespace Utp3 {

// ---- dispatch thread

void TimeoutTimer::NoteActivity(uint64_t handedToSender, uint64_t waiting) {
    if (handedToSender == 0 && waiting == 0) {
        idle_.store(true, std::memory_order_release);
        return;
    }
    if (handedToSender != 0) activity_.store(true, std::memory_order_release);
    idle_.store(false, std::memory_order_release);
}

// ---- polling thread

int64_t TimeoutTimer::IntervalUs() const {
    const uint32_t maxMs = delay_ != nullptr ? delay_->maxMs.load(std::memory_order_relaxed) : 0;
    return maxMs < kLongDelayMs ? kBaseIntervalUs : 4000 * int64_t(maxMs);
}

void TimeoutTimer::Start(int64_t nowUs) {
    deadline_ = nowUs + IntervalUs();
    backoff_ = 0;
}

void TimeoutTimer::Arm(int64_t nowUs) {
    if (armed_) return;
    armed_ = true;
    Start(nowUs);
}

void TimeoutTimer::Restart(int64_t nowUs) {
    if (armed_) Start(nowUs);
}

bool TimeoutTimer::Poll(uint64_t base, int64_t nowUs) {
    const bool restart = restart_.exchange(false, std::memory_order_acq_rel);
    const bool activity = activity_.exchange(false, std::memory_order_acq_rel);
    // An acknowledgement and a send seen in the same poll: the send arms an
    // unarmed timer. Were it dropped with the restart, packets lost after it
    // would wait for a time-out that never comes.
    if (restart && armed_) {
        Start(nowUs);
    } else if (activity) {
        Arm(nowUs);
    } else if (restart) {
        return false;
    } else if (idle_.load(std::memory_order_acquire)) {
        armed_ = false;
        return false;
    } else if (!armed_) {
        return false;
    }
    if (deadline_ > nowUs) return false;
    ++backoff_;
    deadline_ = nowUs + IntervalUs() * int64_t(std::trunc(std::pow(double(base), double(backoff_))));
    return true;
}

}  // namespace Utp3
