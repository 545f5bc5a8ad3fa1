/*
 * Counts microseconds from the first call, which returns 0.
 */
#include "net/utp/UtpClock.h"

#include <ctime>

uint64_t UtpClock::Microseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t raw = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
    if (!started_) {
        started_ = true;
        start_ = raw;
    }
    uint64_t now = (raw > start_ ? raw - start_ : 0) + offset_;
    if (now < last_) {
        // With last_ 100 and now 90, offset_ gains 10, which later readings keep.
        offset_ += last_ - now;
        now = last_;
    }
    last_ = now;
    return now;
}
