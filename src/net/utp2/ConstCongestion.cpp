#include "net/utp2/ConstCongestion.h"

#include <cmath>
#include <cstdio>

void ConstCongestion::Update(uint32_t, uint32_t, uint32_t, uint64_t rttUs, uint32_t) {
    if (rttUs != 0 && (minRtt_ == 0 || rttUs < minRtt_)) minRtt_ = rttUs;
}

uint32_t ConstCongestion::GetWindow() {
    if (timedOut_) return 1;
    return ClampWindow(std::floor(static_cast<double>(minRtt_ + rttCorrection_) * (windowFactor_ * rate_) / 1000000.0));
}

void ConstCongestion::SetPacketSize(uint32_t payloadBytes) {
    // A zero size would turn every byte rate into an infinite packet rate.
    if (payloadBytes != 0) packetSize_ = payloadBytes;
}

void ConstCongestion::SetMaxRate(uint64_t bytesPerSecond) {
    // A zero rate would stop the socket for good: keep at least one packet a second.
    float rate = static_cast<float>(static_cast<double>(bytesPerSecond) / packetSize_);
    rate_ = rate < 1.0f ? 1.0f : rate;
}

const char* ConstCongestion::GetStatus() {
    std::snprintf(status_, sizeof(status_), "const[ rate:%.3f rtt:%llu ]", static_cast<double>(rate_),
                  static_cast<unsigned long long>(minRtt_));
    return status_;
}
