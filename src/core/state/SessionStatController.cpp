#include "core/state/SessionStatController.h"

#include <vector>

#include "logging/Log.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kSessionStatSource = QS_ASSERT_SOURCE("core/SessionStatController");
// A series keeps the samples of this many seconds.
constexpr int64_t kSeriesWindowSeconds = 60;
// Trimming never leaves fewer samples than this.
constexpr size_t kMinKeptSamples = 2;

void ReportSeriesMisuse(int line) { ReportAssertFailure(kSessionStatSource, line, kAssertCode); }

}  // namespace

template <class V>
void SessionStatController::AddSample(SampleSeries<V>& series, SeriesSample<V> sample) {
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    while (series.size() > kMinKeptSamples && series.front().time < now - kSeriesWindowSeconds) series.pop_front();
    if (series.empty()) {
        series.push_back(sample);
        return;
    }
    SeriesSample<V>& last = series.back();
    // The clock went back.
    if (sample.time < last.time) return;
    if (series.size() == 1) {
        if (sample.time == last.time)
            last.value = sample.value;
        else
            series.push_back(sample);
        return;
    }
    const SeriesSample<V>& prev = series[series.size() - 2];
    if (last.value == prev.value && last.value == sample.value) {
        last.time = sample.time;  // the run grows
        return;
    }
    if (sample.time == last.time) {
        if (prev.time >= last.time - 1) {
            last.value = sample.value;
        } else {
            // The old value is shown to hold until the second before.
            last.time -= 1;
            series.push_back(sample);
        }
        return;
    }
    series.push_back(sample);
}

template <class V>
void SessionStatController::ForEachSample(const SampleSeries<V>& series,
                                          const std::function<void(const SeriesSample<V>&)>& callback, int64_t from,
                                          int64_t to) {
    if (to == 0) to = CoreWallNow.load(std::memory_order_relaxed);
    const SeriesSample<V>* older = nullptr;
    const SeriesSample<V>* newer = nullptr;
    for (auto it = series.rbegin(); it != series.rend(); ++it) {
        if (it->time < from) {
            older = &*it;
            break;
        }
        if (it->time <= to) {
            callback(*it);
            newer = &*it;
        }
    }
    if (older == nullptr || newer == nullptr || newer->time == from) return;

    const double r = static_cast<double>(from - older->time) / static_cast<double>(newer->time - older->time);
    SeriesSample<V> at{from, older->value};
    if (newer->value > older->value) {
        const V rise = static_cast<V>(newer->value - older->value);
        at.value = static_cast<V>(older->value + static_cast<V>(static_cast<double>(rise) * r));
    } else if (newer->value < older->value) {
        const V fall = static_cast<V>(older->value - newer->value);
        at.value = static_cast<V>(newer->value + static_cast<V>(static_cast<double>(fall) * (1.0 - r)));
    }
    callback(at);
}

template <class V>
void SessionStatController::SerializeDataToBencoding(const SampleSeries<V>& series, BencodedList& list, int64_t from,
                                                     int64_t to) {
    ForEachSample<V>(
        series,
        [&list](const SeriesSample<V>& sample) {
            BencodedDict& dict = list.AppendDict();
            dict.InsertInt64("time", sample.time);
            dict.InsertInt64("value", static_cast<int64_t>(sample.value));
        },
        from, to);
}

template <class V>
V SessionStatController::GetAverageStats(const SampleSeries<V>& series, int32_t n) {
    if (series.empty()) return 0;
    if (n > kSeriesWindowSeconds) ReportSeriesMisuse(__LINE__);
    if (n <= 0) {
        ReportSeriesMisuse(__LINE__);
        return 0;
    }
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    const SeriesSample<V>& newest = series.back();
    // Unchanged through the whole window.
    if (now - n + 1 >= newest.time) return newest.value;

    const int64_t lag = newest.time < now ? now - newest.time : 0;
    const int64_t start = now - n - lag + 1;
    const int64_t end = now - lag;
    // The samples of the window, newest first; each holds its value from its
    // second up to the next sample's. The sum is taken per run of seconds
    // rather than per second, so a large n costs nothing.
    std::vector<SeriesSample<V>> inWindow;
    inWindow.reserve(series.size() + 1);
    ForEachSample<V>(
        series,
        [&](const SeriesSample<V>& sample) {
            const int64_t index = sample.time - start;
            if (index < 0 || index >= n) {
                ReportSeriesMisuse(__LINE__);
                return;
            }
            // Time 0 marks an empty second.
            if (sample.time != 0) inWindow.push_back(sample);
        },
        start, end);

    uint64_t sum = 0;
    int64_t until = start + n;
    for (const SeriesSample<V>& sample : inWindow) {
        sum += static_cast<uint64_t>(sample.value) * static_cast<uint64_t>(until - sample.time);
        until = sample.time;
    }
    return static_cast<V>(sum / static_cast<uint64_t>(n));
}

#define QUORBEL_SERIES_WIDTH(V)                                                                                      \
    template void SessionStatController::AddSample<V>(SampleSeries<V>&, SeriesSample<V>);                           \
    template void SessionStatController::ForEachSample<V>(                                                          \
        const SampleSeries<V>&, const std::function<void(const SeriesSample<V>&)>&, int64_t, int64_t);              \
    template void SessionStatController::SerializeDataToBencoding<V>(const SampleSeries<V>&, BencodedList&, int64_t, \
                                                                     int64_t);                                      \
    template V SessionStatController::GetAverageStats<V>(const SampleSeries<V>&, int32_t);

QUORBEL_SERIES_WIDTH(uint8_t)
QUORBEL_SERIES_WIDTH(uint16_t)
QUORBEL_SERIES_WIDTH(uint64_t)
#undef QUORBEL_SERIES_WIDTH
