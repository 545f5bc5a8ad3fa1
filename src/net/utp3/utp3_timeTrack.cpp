/*
 * Gathers samples by class for the running period and answers an estimate from them, from finished
 * periods, or from the last measured result when there are none. Periods end only inside Get, once
 * at least one sample period has passed.
 */
#include "net/utp3/utp3_timeTrack.h"

#include <algorithm>

#include "util/print/LogPrint.h"

namespace Utp3 {

// The history holds trackPeriod / samplePeriod entries, at least one: 1000 and 100 give 10.
TimeTrack::TimeTrack(uint32_t initial, int64_t samplePeriod, int64_t trackPeriod)
    : history_(samplePeriod > 0 ? static_cast<size_t>(std::max<int64_t>(trackPeriod / samplePeriod, 1)) : 1),
      cached_{initial, initial, kCached},
      samplePeriod_(samplePeriod > 0 ? samplePeriod : 1),
      trackPeriod_(trackPeriod) {}

void TimeTrack::AddSample(uint32_t sample, int cls) {
    if (cls < 0 || cls >= kClasses) return;
    if (trackPeriod_ > 0 && sample > trackPeriod_) sample = static_cast<uint32_t>(trackPeriod_);
    Class& c = classes_[cls];
    ++c.count;
    c.sum += sample;
    c.maximum = std::max(c.maximum, sample);
    hasSamples_ = true;
}

bool TimeTrack::FromClasses(Estimate& out) const {
    if (!hasSamples_) return false;
    // The lowest class with samples decides alone: with class 0 empty and 30 and 50 in class 1,
    // the average is 40 and the maximum 50.
    for (int i = 0; i < kClasses; ++i) {
        const Class& c = classes_[i];
        if (c.count == 0) continue;
        out.average = std::max<uint32_t>(static_cast<uint32_t>(c.sum / c.count), 1);
        out.maximum = std::max<uint32_t>(c.maximum, 1);
        out.kind = i == 0 ? kCurrent : kOtherClass;
        return true;
    }
    return false;
}

void TimeTrack::ClearClasses() {
    for (Class& c : classes_) c = Class{};
    hasSamples_ = false;
}

TimeTrack::Estimate TimeTrack::Get(int64_t now) {
    Estimate start = cached_;
    const int64_t d = (now - lastChange_) / samplePeriod_;
    if (d > 0) {
        // Periods that passed without a call count as cached: three periods give two such entries,
        // then the finished one. A gap longer than the history clears it instead.
        if (static_cast<uint64_t>(d - 1) < history_.capacity()) {
            for (int64_t i = 0; i < d - 1; ++i) history_.push_back(Estimate{cached_.average, cached_.maximum, kCached});
        } else {
            history_.clear();
        }
        Estimate finished{cached_.average, cached_.maximum, kCached};
        FromClasses(finished);
        history_.push_back(finished);
        ClearClasses();
        lastChange_ = now;
    } else {
        FromClasses(start);
    }

    uint64_t sum = start.average;
    uint32_t maximum = start.maximum;
    uint8_t kind = start.kind;
    uint32_t count = 1;
    for (const Estimate& e : history_) {
        // The first measured entry replaces a cached start, and worse kinds are skipped after it:
        // other-class 40, current 20, other-class 60 gives (40 + 20) / 2 = 30.
        if (kind == kCached && e.kind != kCached) {
            sum = e.average;
            maximum = e.maximum;
            count = 1;
            kind = e.kind;
        } else if (e.kind > kind || e.maximum == 0) {
            continue;
        } else {
            sum += e.average;
            ++count;
            maximum = std::max(maximum, e.maximum);
            kind = e.kind;
        }
    }
    if (count == 0) AssertFailed(QS_ASSERT_SOURCE("net/utp3/utp3_timeTrack"), 28, kAssertCode);
    Estimate result{static_cast<uint32_t>(sum / count), maximum, kind};
    // Results made of cached entries alone are not stored back, so cached_ keeps the last measured
    // estimate.
    if (kind != kCached) cached_ = Estimate{result.average, result.maximum, kCached};
    return result;
}

}  // namespace Utp3
