#include "net/utp3/threads/Utp3SendThreadSignal.h"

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

ActiveSendThreads::ActiveSendThreads(SendThreadSignal* const* signals, uint32_t count)
    : signals_(signals), count_(count)
{
    if (count > kMaxSendThreads) throw std::runtime_error(kTooManySendThreads);
}

}  // namespace Utp3
