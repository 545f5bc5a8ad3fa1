#pragma once
// The session statistics' sampled time series: one sample a second per
// statistic, kept for a minute, walked between two times for charts and
// averaged over the last seconds.
//
// Threads: the series operations are not thread-safe by themselves; every
// call runs with the owning controller's mutex held. They read the core's
// wall clock (CoreWallNow), which needs no lock.

#include <cstdint>
#include <deque>
#include <functional>

class BencodedList;

// One sample: a CoreWallNow second and a value (8 bits for percentages, 16
// for loads in hundredths, 64 for speeds and byte counts).
template <class V>
struct SeriesSample {
    int64_t time = 0;
    V value = 0;
};

// Oldest sample at the front. Times increase strictly; a run of equal values
// longer than two samples keeps only its first and last sample.
template <class V>
using SampleSeries = std::deque<SeriesSample<V>>;

class SessionStatController {
public:
    // Keeps a minute of samples (never fewer than two once there are two)
    // and merges runs of equal values. A sample older than the newest one
    // is ignored; a second value within the same second becomes a step.
    template <class V>
    static void AddSample(SampleSeries<V>& series, SeriesSample<V> sample);

    // Calls back with the samples of [from, to] newest first (to 0: now),
    // then, when the window starts between two samples, with one sample at
    // `from` interpolated between them.
    template <class V>
    static void ForEachSample(const SampleSeries<V>& series,
                              const std::function<void(const SeriesSample<V>&)>& callback, int64_t from, int64_t to);

    // Appends a dictionary {"time", "value"} per sample ForEachSample gives.
    template <class V>
    static void SerializeDataToBencoding(const SampleSeries<V>& series, BencodedList& list, int64_t from, int64_t to);

    // The mean over the last n seconds that end at the newest sample; a
    // second without a sample repeats the value before it. n of 0 (or below)
    // and n above 60 are programming errors; n 0 answers 0.
    template <class V>
    static V GetAverageStats(const SampleSeries<V>& series, int32_t n);
};
