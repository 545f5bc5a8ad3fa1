#include "util/time/CachedClock.h"

#include <ctime>

namespace {

constexpr int64_t kSteadyClockOffset = 946080000;

int64_t ReadSteadySeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) + kSteadyClockOffset;
}

}  // namespace

// Seeded during static initialisation so that early readers never see zero.
std::atomic<int64_t> CachedWallClock{static_cast<int64_t>(time(nullptr))};
std::atomic<int64_t> CachedSteadyClock{ReadSteadySeconds()};

void UpdateCachedClocks() {
    CachedWallClock.store(static_cast<int64_t>(time(nullptr)), std::memory_order_relaxed);
    CachedSteadyClock.store(ReadSteadySeconds(), std::memory_order_relaxed);
}
