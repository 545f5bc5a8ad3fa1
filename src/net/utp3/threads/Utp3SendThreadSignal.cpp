/*
 * Prints and resets the counters of a send thread's signal, turns a load into a number of send
 * threads and sets which threads are active, numbered from 0 without gaps.
 */
#include "net/utp3/threads/Utp3SendThreadSignal.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "net/utp3/threads/Utp3ContextConfig.h"

namespace Utp3 {

void SendThreadSignal::PrintStats(std::ostream& out)
{
    const uint64_t wakeups = wakeupCount.load(std::memory_order_relaxed);
    const uint64_t posts = postCount.load(std::memory_order_relaxed);
    wakeupCount.store(0, std::memory_order_relaxed);
    wakeupCountShadow.store(0, std::memory_order_relaxed);
    postCount.store(0, std::memory_order_relaxed);
    postCountShadow.store(0, std::memory_order_relaxed);
    out << "i/p " << wakeups << '/' << posts;
}

uint32_t SendThreadsForLoad(double load, uint32_t speedPerWorker, uint32_t maxSendThreads)
{
    uint64_t n = maxSendThreads;
    if (speedPerWorker != 0) {
        const uint64_t thousands = uint64_t(std::floor(load / 1000.0));
        // Rounds up: a load of 5001 with speed 2 gives 5 thousands and (5 + 2 - 1) / 2 = 3
        // threads. Speed 0 skips this and asks for the maximum.
        n = std::min<uint64_t>((thousands + speedPerWorker - 1) / speedPerWorker, maxSendThreads);
    }
    return n < 2 ? 1 : uint32_t(n);
}

ActiveSendThreads::ActiveSendThreads(SendThreadSignal* const* signals, uint32_t count)
    : signals_(signals), count_(count)
{
    if (count > kMaxSendThreads) throw std::runtime_error(kTooManySendThreads);
}

void ActiveSendThreads::Update(int64_t now, uint32_t wanted)
{
    lastUpdate_ = now;
    active_ = 1;
    numbers_[0] = 0;
    // A wanted of 0 still leaves thread 0 active; count_ is at most 10, so numbers_ cannot
    // overflow.
    while (active_ < wanted && active_ < count_) {
        numbers_[active_] = active_;
        ++active_;
    }
}

}  // namespace Utp3
