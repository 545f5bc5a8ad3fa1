#pragma once
// A wait that grows along a logistic curve: min + T[i] * range / 10000
// microseconds, T[i] = floor(20000 / (1 + e^(-(i - 50) / 10))) for i of
// 0..99 (133 at 0, 10000 at 50, 19852 at 99). The wait of the n-th call
// takes i = n * step / 10000 while n * step stays within 999999; after
// that i is 99 and n no longer grows. Reset starts the curve again.
//
// Threads: one user at a time.

#include <cstdint>

class LogisticBackoff {
public:
    LogisticBackoff(uint64_t minUs, uint64_t rangeUs, uint64_t step) : minUs_(minUs), rangeUs_(rangeUs), step_(step) {}

    // The wait before the next try, in microseconds.
    uint64_t NextDelayUs();
    void Reset() { count_ = 0; }
    uint32_t Count() const { return count_; }
    static uint32_t TableAt(uint32_t index);

private:
    uint64_t minUs_;
    uint64_t rangeUs_;
    uint64_t step_;
    uint32_t count_ = 0;
};
