#pragma once
// Round-trip estimator of one socket's send queue: samples (milliseconds)
// gathered per sample period into classes, a history of finished periods
// covering the track period, and a cached estimate used when nothing newer is
// known.
//
// DelayTracker files the delays of acknowledged packets by how often each
// was sent (class n - 1 for n transmissions), so that first sends give the
// estimate while they exist.
//
// Threads: one socket's send queue on the dispatch thread; no locking.

#include <boost/circular_buffer.hpp>

#include <cstdint>

namespace Utp3 {

class TimeTrack {
public:
    // Estimate kinds, best first.
    enum Kind : uint8_t { kCurrent = 0, kOtherClass = 1, kCached = 2 };
    static constexpr int kClasses = 10;

    struct Estimate {
        uint32_t average;
        uint32_t maximum;
        uint8_t kind;
    };

    // Periods in the same unit as the times given to Get.
    TimeTrack(uint32_t initial, int64_t samplePeriod, int64_t trackPeriod);

    // Adds a sample to a class (0 unless told); samples above the track
    // period are cut to it.
    void AddSample(uint32_t sample, int cls = 0);

    Estimate Get(int64_t now);

private:
    struct Class {
        uint32_t maximum = 0;
        uint32_t count = 0;
        uint64_t sum = 0;
    };
    bool FromClasses(Estimate& out) const;
    void ClearClasses();

    Class classes_[kClasses];
    bool hasSamples_ = false;
    boost::circular_buffer<Estimate> history_;
    Estimate cached_;
    int64_t lastChange_ = 0;
    int64_t samplePeriod_;
    int64_t trackPeriod_;
};

class DelayTracker {
public:
    static constexpr uint8_t kBuckets = TimeTrack::kClasses;

    struct Figures {
        uint32_t average;
        uint32_t maximum;
    };

    // Samples above `largestSampleMs` are cut to it; `samplePeriodUs` is the
    // period over which samples are combined.
    DelayTracker(uint32_t initialMs, int64_t samplePeriodUs, int64_t largestSampleMs)
        : track_(initialMs, samplePeriodUs, largestSampleMs), largest_(uint64_t(largestSampleMs)) {}

    // A packet sent `timesSent` times was acknowledged after `delayMs`; only
    // counts 1 to 10 give a sample, every call marks the tracker changed.
    void AddSample(uint8_t timesSent, uint64_t delayMs) {
        changed_ = true;
        if (timesSent == 0 || timesSent > kBuckets) return;
        ++samples_;
        track_.AddSample(uint32_t(delayMs < largest_ ? delayMs : largest_), timesSent - 1);
    }
    // The current average and maximum delay in milliseconds, each at least 1.
    Figures Current(int64_t nowUs) {
        const TimeTrack::Estimate e = track_.Get(nowUs);
        return {e.average > 0 ? e.average : 1, e.maximum > 0 ? e.maximum : 1};
    }
    uint64_t largestSample() const { return largest_; }
    bool changed() const { return changed_; }
    // Samples taken since construction.
    uint64_t samples() const { return samples_; }

private:
    TimeTrack track_;
    uint64_t largest_;
    bool changed_ = false;
    uint64_t samples_ = 0;
};

}  // namespace Utp3
