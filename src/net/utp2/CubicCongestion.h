#pragma once
// Adapts the sending rate along a cubic curve: it grows from its base one
// smoothed round trip at a time while the path delivers what is sent; on
// loss above the threshold (averaged over three round trips) or receiver
// overflow it restarts just below where it was and falls along the mirrored
// curve until the loss clears. Threads: as BaseCongestion.

#include <functional>

#include "net/utp2/BaseCongestion.h"

class CubicCongestion final : public BaseCongestion {
public:
    // microClock: the socket's microsecond clock, read once now and at every
    // rate computation.
    explicit CubicCongestion(std::function<uint64_t()> microClock);

    void Update(uint32_t sent, uint32_t delivered, uint32_t lost, uint64_t rttUs, uint32_t inFlight) override;
    void SetOverflow(bool overflow) override;
    void SetTimedOut(bool timedOut) override;
    float GetPacketInterval() override { return 1000000.0f / rate_; }
    uint32_t GetWindow() override;
    uint64_t GetRate() override { return static_cast<uint64_t>(static_cast<double>(packetSize_) * rate_); }
    void SetPacketSize(uint32_t payloadBytes) override;
    void SetMaxRate(uint64_t bytesPerSecond) override { maxRate_ = PacketRate(bytesPerSecond); }
    void SetInitialRate(uint64_t bytesPerSecond) override { baseRate_ = PacketRate(bytesPerSecond); }
    void SetRttCorrection(uint32_t us) override { rttCorrection_ = us; }
    void SetMinRate(uint64_t bytesPerSecond) override { minRate_ = PacketRate(bytesPerSecond); }
    void SetMaxLoss(uint64_t perMille) override;
    const char* GetStatus() override;

private:
    float PacketRate(uint64_t bytesPerSecond) const;
    void ComputeRate();

    float maxLoss_ = 0.05f;
    uint32_t rttCorrection_ = 10000;
    uint32_t lossWindowFactor_ = 3;
    uint32_t windowFactor_ = 1;
    float maxRate_ = 100000.0f;
    float minRate_ = 100.0f;
    float rate_ = 1000.0f;
    float baseRate_ = 1000.0f;
    float sendRate_ = 0.0f;
    float receiveRate_ = 0.0f;
    float highestReceiveRate_ = 0.0f;
    float lossIntegral_ = 0.0f;
    uint64_t lossTime_ = 0;
    float lastLossSample_ = 0.0f;
    uint64_t lastUpdateTime_ = 0;  // 0: no sample yet
    uint64_t lossWindow_ = 0;
    bool overflow_ = false;
    bool timedOut_ = false;
    float x_ = 0.0f;  // time on the curve, in smoothed round trips
    bool growing_ = true;
    uint64_t clockTime_;  // last rate computation
    uint32_t packetSize_ = kDefaultPacketSize;
    uint64_t minRtt_ = 0;
    uint64_t smoothedRtt_ = 0;
    std::function<uint64_t()> microClock_;
    char status_[kStatusSize] = {};
};
