#include "util/time/LogisticBackoff.h"

#include <cmath>

uint32_t LogisticBackoff::TableAt(uint32_t index) {
    return static_cast<uint32_t>(std::floor(20000.0 / (1.0 + std::exp(-0.1 * (static_cast<double>(index) - 50.0)))));
}

uint64_t LogisticBackoff::NextDelayUs() {
    uint32_t index = 99;
    if (static_cast<uint64_t>(count_) * step_ <= 999999) {
        index = static_cast<uint32_t>(static_cast<uint64_t>(count_) * step_ / 10000);
        ++count_;
    }
    return minUs_ + static_cast<uint64_t>(TableAt(index)) * rangeUs_ / 10000;
}
