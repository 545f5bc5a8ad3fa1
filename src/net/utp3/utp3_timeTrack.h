#pragma once
// Round-trip estimator of one socket's send queue: samples (milliseconds)
// gathered per sample period into classes, a history of finished periods
// covering the track period, and a cached estimate used when nothing newer is
// known.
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

}  // namespace Utp3
