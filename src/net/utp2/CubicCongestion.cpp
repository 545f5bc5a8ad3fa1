#include "net/utp2/CubicCongestion.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace {

// The curve's factor at x round trips from its base: 1 + (0.058 x)^3. Its
// root lies near x = -17.24; the falling branch never goes below it.
float Utp2CubicFactor(float x) {
    float v = 0.058f * x;
    return 1.0f + v * v * v;
}

}  // namespace

CubicCongestion::CubicCongestion(std::function<uint64_t()> microClock)
    : microClock_(std::move(microClock)) {
    clockTime_ = microClock_();
}

float CubicCongestion::PacketRate(uint64_t bytesPerSecond) const {
    // A zero rate would make the packet interval infinite: one packet a second at least.
    float rate = static_cast<float>(static_cast<double>(bytesPerSecond) / packetSize_);
    return rate < 1.0f ? 1.0f : rate;
}

void CubicCongestion::SetPacketSize(uint32_t payloadBytes) {
    if (payloadBytes != 0) packetSize_ = payloadBytes;
}

void CubicCongestion::SetMaxLoss(uint64_t perMille) {
    maxLoss_ = static_cast<float>(static_cast<double>(perMille) / 1000.0);
}

void CubicCongestion::Update(uint32_t sent, uint32_t delivered, uint32_t lost, uint64_t rttUs, uint32_t) {
    if (rttUs == 0) return;
    double r = static_cast<double>(rttUs);
    sendRate_ = static_cast<float>(0.9 * sendRate_ + 0.1 * (sent * 1000000.0 / r));
    receiveRate_ = static_cast<float>(0.9 * receiveRate_ + 0.1 * (delivered * 1000000.0 / r));
    if (receiveRate_ > highestReceiveRate_) highestReceiveRate_ = receiveRate_;

    uint64_t smoothed = static_cast<uint64_t>(0.9 * static_cast<double>(smoothedRtt_) + 0.1 * r);
    smoothedRtt_ = (smoothedRtt_ == 0 || smoothed == 0) ? rttUs : smoothed;
    if (minRtt_ == 0 || minRtt_ > rttUs) minRtt_ = rttUs;

    float sample = 0.0f;
    if (lost != 0) {
        sample = receiveRate_ > 1.0f ? static_cast<float>((lost * 1000000.0 / r) / receiveRate_) : 1.0f;
    }
    lastLossSample_ = sample;

    uint64_t now = microClock_();
    if (lastUpdateTime_ != 0 && now != lastUpdateTime_) {
        uint64_t dt = now - lastUpdateTime_;
        lossIntegral_ += sample * static_cast<float>(dt);
        lossTime_ += dt;
        if (lossTime_ > lossWindow_) {
            lossIntegral_ = static_cast<float>(static_cast<double>(lossIntegral_) * lossWindow_ / lossTime_);
            lossTime_ = lossWindow_;
        }
    }
    lastUpdateTime_ = now;

    uint64_t newWindow = uint64_t{lossWindowFactor_} * smoothedRtt_;
    if (lossWindow_ > newWindow) {
        lossIntegral_ = static_cast<float>(static_cast<double>(lossIntegral_) * newWindow / lossWindow_);
    }
    lossWindow_ = newWindow;
    ComputeRate();
}

void CubicCongestion::SetOverflow(bool overflow) {
    if (overflow == overflow_) return;
    overflow_ = overflow;
    ComputeRate();
}

void CubicCongestion::SetTimedOut(bool timedOut) {
    if (timedOut == timedOut_) return;
    timedOut_ = timedOut;
    ComputeRate();
}

void CubicCongestion::ComputeRate() {
    if (smoothedRtt_ == 0) return;
    uint64_t now = microClock_();
    float t = static_cast<float>(static_cast<double>(now - clockTime_) / static_cast<double>(smoothedRtt_));

    float loss = lossWindow_ == 0 ? 0.0f : static_cast<float>(lossIntegral_ / static_cast<double>(lossWindow_));
    bool congested = loss > maxLoss_ || overflow_;
    bool growthAllowed = maxLoss_ > lastLossSample_ && sendRate_ > 0.5f * rate_ && !timedOut_;

    if (congested) {
        if (growing_) {
            baseRate_ *= Utp2CubicFactor(x_ - 1.0f);
            growing_ = false;
            x_ = 0.0f;
        } else {
            x_ -= t;
            float step = t > 0.0f ? t : 0.1f;
            while (Utp2CubicFactor(x_) < 0.0f) x_ += step;
        }
    } else if (growthAllowed) {
        if (growing_) {
            x_ += t;
        } else {
            baseRate_ *= Utp2CubicFactor(x_);
            x_ = 0.0f;
            growing_ = true;
        }
    }

    if (baseRate_ < minRate_) {
        baseRate_ = minRate_;
        x_ = 0.0f;
    } else if (baseRate_ > maxRate_) {
        baseRate_ = maxRate_;
        x_ = 0.0f;
    }
    float rate = baseRate_ * Utp2CubicFactor(x_);
    rate_ = rate > maxRate_ ? maxRate_ : rate;
    if (rate_ < minRate_) rate_ = minRate_;
    clockTime_ = now;
}

uint32_t CubicCongestion::GetWindow() {
    if (timedOut_) return 1;
    return ClampWindow(
        std::floor(static_cast<double>(windowFactor_) * rate_ * static_cast<double>(minRtt_ + rttCorrection_) / 1000000.0));
}

const char* CubicCongestion::GetStatus() {
    float loss = lossWindow_ == 0 ? 0.0f : static_cast<float>(lossIntegral_ / static_cast<double>(lossWindow_));
    std::snprintf(status_, sizeof(status_), "cub[ x:%.3f rate:%.3f rtt:%llu/%llu send:%.3f recv:%.3f loss:%.3f/%.3f]",
                  static_cast<double>(x_), static_cast<double>(rate_), static_cast<unsigned long long>(smoothedRtt_),
                  static_cast<unsigned long long>(minRtt_), static_cast<double>(sendRate_),
                  static_cast<double>(receiveRate_), static_cast<double>(loss), static_cast<double>(lastLossSample_));
    return status_;
}
