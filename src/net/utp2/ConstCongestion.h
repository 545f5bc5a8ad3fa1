#pragma once
// Sends at one fixed rate (option 21 of the context); the window covers the
// smallest round trip seen plus a correction. Threads: as BaseCongestion.

#include "net/utp2/BaseCongestion.h"

class ConstCongestion final : public BaseCongestion {
public:
    void Update(uint32_t sent, uint32_t delivered, uint32_t lost, uint64_t rttUs, uint32_t inFlight) override;
    void SetOverflow(bool) override {}
    void SetTimedOut(bool timedOut) override { timedOut_ = timedOut; }
    float GetPacketInterval() override { return 1000000.0f / rate_; }
    uint32_t GetWindow() override;
    uint64_t GetRate() override { return static_cast<uint64_t>(rate_); }
    void SetPacketSize(uint32_t payloadBytes) override;
    void SetMaxRate(uint64_t bytesPerSecond) override;
    void SetInitialRate(uint64_t) override {}
    void SetRttCorrection(uint32_t us) override { rttCorrection_ = us; }
    void SetMinRate(uint64_t) override {}
    void SetMaxLoss(uint64_t) override {}
    const char* GetStatus() override;

private:
    uint32_t rttCorrection_ = 10000;
    uint32_t windowFactor_ = 1;
    float rate_ = 1000.0f;
    uint32_t packetSize_ = kDefaultPacketSize;
    uint64_t minRtt_ = 0;  // 0: no sample yet
    bool timedOut_ = false;
    char status_[kStatusSize] = {};
};
