#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/state/SessionStatController.h"
#include "fs/LineCapture.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace {

using SessionStatSeries64 = SampleSeries<uint64_t>;
using SessionStatPairs = std::vector<std::pair<int64_t, uint64_t>>;

template <class V>
std::vector<std::pair<int64_t, uint64_t>> SeriesStatPairs(const SampleSeries<V>& series) {
    std::vector<std::pair<int64_t, uint64_t>> out;
    for (const SeriesSample<V>& sample : series) out.emplace_back(sample.time, sample.value);
    return out;
}

template <class V>
std::vector<std::pair<int64_t, uint64_t>> SeriesStatWalk(const SampleSeries<V>& series, int64_t from, int64_t to) {
    std::vector<std::pair<int64_t, uint64_t>> out;
    SessionStatController::ForEachSample<V>(
        series, [&](const SeriesSample<V>& sample) { out.emplace_back(sample.time, sample.value); }, from, to);
    return out;
}

template <class V>
SampleSeries<V> SeriesStatOf(const std::vector<std::pair<int64_t, V>>& samples) {
    SampleSeries<V> series;
    for (const auto& [time, value] : samples) series.push_back({time, value});
    return series;
}

class SessionStatSeriesTest : public ::testing::Test {
protected:
    void SetUp() override { savedWallNow_ = CoreWallNow.load(); }
    void TearDown() override { CoreWallNow = savedWallNow_; }

    static void Add(SessionStatSeries64& series, int64_t time, uint64_t value) {
        SessionStatController::AddSample<uint64_t>(series, {time, value});
    }

    int64_t savedWallNow_ = 0;
};

TEST_F(SessionStatSeriesTest, AddingMergesRunsStepsWithinASecondAndIgnoresTheClockGoingBack) {
    CoreWallNow = 4;
    SessionStatSeries64 run;
    for (int64_t t = 1; t <= 4; ++t) Add(run, t, 5);
    EXPECT_EQ(SeriesStatPairs(run), (SessionStatPairs{{1, 5}, {4, 5}}));

    CoreWallNow = 1004;

    // 5 then 7 within one second, two seconds after the sample before: a step.
    SessionStatSeries64 step;
    Add(step, 1000, 3);
    Add(step, 1002, 5);
    Add(step, 1002, 7);
    EXPECT_EQ(SeriesStatPairs(step), (SessionStatPairs{{1000, 3}, {1001, 5}, {1002, 7}}));

    // Right after the previous second the newest value is replaced.
    SessionStatSeries64 replace;
    Add(replace, 1000, 1);
    Add(replace, 1001, 2);
    Add(replace, 1001, 9);
    EXPECT_EQ(SeriesStatPairs(replace), (SessionStatPairs{{1000, 1}, {1001, 9}}));

    // One sample: the same second replaces it, an older one is ignored.
    SessionStatSeries64 single;
    Add(single, 1003, 1);
    Add(single, 1003, 4);
    Add(single, 1002, 8);
    EXPECT_EQ(SeriesStatPairs(single), (SessionStatPairs{{1003, 4}}));
    Add(step, 1001, 8);
    EXPECT_EQ(SeriesStatPairs(step), (SessionStatPairs{{1000, 3}, {1001, 5}, {1002, 7}}));
}

TEST_F(SessionStatSeriesTest, AMinuteIsKeptButNeverFewerThanTwoSamples) {
    SessionStatSeries64 series;
    CoreWallNow = 1000;
    for (int64_t t = 900; t < 1000; ++t) Add(series, t, static_cast<uint64_t>(t % 2));
    CoreWallNow = 1000;
    Add(series, 1000, 7);
    // Older than a minute goes once more samples arrive.
    EXPECT_EQ(series.front().time, 940);

    SessionStatSeries64 sparse;
    Add(sparse, 100, 1);
    Add(sparse, 200, 2);
    CoreWallNow = 5000;
    Add(sparse, 4990, 3);
    EXPECT_EQ(SeriesStatPairs(sparse), (SessionStatPairs{{100, 1}, {200, 2}, {4990, 3}}));
    Add(sparse, 4991, 4);
    EXPECT_EQ(SeriesStatPairs(sparse), (SessionStatPairs{{200, 2}, {4990, 3}, {4991, 4}}));
    Add(sparse, 4992, 5);
    EXPECT_EQ(SeriesStatPairs(sparse), (SessionStatPairs{{4990, 3}, {4991, 4}, {4992, 5}}));
}

TEST_F(SessionStatSeriesTest, TheWalkGivesTheWindowNewestFirstAndInterpolatesItsStart) {
    CoreWallNow = 50;
    struct Row {
        std::vector<std::pair<int64_t, uint64_t>> samples;
        int64_t from, to;
        SessionStatPairs expected;
    };
    const Row rows[] = {
        {{{0, 10}, {10, 20}}, 5, 0, {{10, 20}, {5, 15}}},
        {{{0, 20}, {10, 10}}, 5, 0, {{10, 10}, {5, 15}}},
        {{{0, 7}, {10, 7}}, 5, 0, {{10, 7}, {5, 7}}},
        // Truncated toward the older value's side.
        {{{0, 0}, {3, 10}}, 1, 0, {{3, 10}, {1, 3}}},
        {{{0, 10}, {3, 0}}, 1, 0, {{3, 0}, {1, 6}}},
        // A sample exactly at the start: nothing interpolated.
        {{{0, 10}, {5, 12}, {10, 20}}, 5, 0, {{10, 20}, {5, 12}}},
        // Nothing older than the start.
        {{{6, 10}, {10, 20}}, 5, 0, {{10, 20}, {6, 10}}},
        // The end leaves the newest out; the interpolation uses the last one given.
        {{{0, 10}, {8, 18}, {10, 20}}, 4, 9, {{8, 18}, {4, 14}}},
        // Nothing between from and to: nothing at all.
        {{{0, 10}, {10, 20}}, 4, 6, {}},
    };
    for (const Row& row : rows) {
        const SessionStatSeries64 series = SeriesStatOf<uint64_t>(row.samples);
        EXPECT_EQ(SeriesStatWalk(series, row.from, row.to), row.expected) << row.from << ".." << row.to;
    }
    // Narrow widths take the difference in their own width.
    const SampleSeries<uint8_t> narrow = SeriesStatOf<uint8_t>({{0, 250}, {10, 10}});
    EXPECT_EQ(SeriesStatWalk(narrow, 5, 0), (SessionStatPairs{{10, 10}, {5, 130}}));
}

TEST_F(SessionStatSeriesTest, ChartDataIsOneDictionaryPerSample) {
    CoreWallNow = 20;
    const SampleSeries<uint16_t> series = SeriesStatOf<uint16_t>({{0, 100}, {10, 300}});
    BencodedList list;
    SessionStatController::SerializeDataToBencoding<uint16_t>(series, list, 5, 0);
    ASSERT_EQ(list.GetCount(), 2u);
    const BencodedDict* newest = list.GetDict(0);
    const BencodedDict* start = list.GetDict(1);
    ASSERT_TRUE(newest && start);
    EXPECT_EQ(newest->GetInt64("time"), 10);
    EXPECT_EQ(newest->GetInt64("value"), 300);
    EXPECT_EQ(start->GetInt64("time"), 5);
    EXPECT_EQ(start->GetInt64("value"), 200);
}

TEST_F(SessionStatSeriesTest, AveragesRepeatTheLastValueAndCountTheTimeBeforeTheFirstSampleAsZero) {
    CoreWallNow = 1010;
    // Newest sample older than the window: its value.
    EXPECT_EQ(SessionStatController::GetAverageStats<uint64_t>(SeriesStatOf<uint64_t>({{990, 1}, {1000, 40}}), 5),
              40u);
    // Seconds 1006..1010: 10, 10, 30, 30, 30.
    EXPECT_EQ(SessionStatController::GetAverageStats<uint64_t>(
                  SeriesStatOf<uint64_t>({{1006, 10}, {1008, 30}, {1010, 30}}), 5),
              22u);
    // The window begins before the first sample: those seconds count 0.
    EXPECT_EQ(SessionStatController::GetAverageStats<uint64_t>(SeriesStatOf<uint64_t>({{1008, 30}, {1010, 60}}), 4),
              (0u + 30u + 30u + 60u) / 4);
    // Between two samples the first second is interpolated: 1007 gives 15.
    EXPECT_EQ(SessionStatController::GetAverageStats<uint64_t>(SeriesStatOf<uint64_t>({{1005, 5}, {1010, 30}}), 4),
              (15u + 15u + 15u + 30u) / 4);
    // The window ends at the newest sample, two seconds old.
    CoreWallNow = 1012;
    EXPECT_EQ(SessionStatController::GetAverageStats<uint64_t>(
                  SeriesStatOf<uint64_t>({{1006, 10}, {1008, 30}, {1010, 50}}), 5),
              (10u + 10u + 30u + 30u + 50u) / 5);
    EXPECT_EQ(SessionStatController::GetAverageStats<uint8_t>(SampleSeries<uint8_t>{}, 5), 0u);
}

TEST_F(SessionStatSeriesTest, AnAverageOverNoSecondsIsZeroAndAProgrammingError) {
    CoreWallNow = 1010;
    const SessionStatSeries64 series = SeriesStatOf<uint64_t>({{1006, 10}, {1010, 30}});
    LineCapture log;
    EXPECT_EQ(SessionStatController::GetAverageStats<uint64_t>(series, 0), 0u);
    EXPECT_EQ(SessionStatController::GetAverageStats<uint64_t>(series, -3), 0u);
    std::vector<std::string> lines = log.Take();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_THAT(line, ::testing::StartsWith("assert failed sync/core/SessionStatController:"));

    // Over a minute: reported, and still answered (1006 on holds 10, then 30).
    EXPECT_EQ(SessionStatController::GetAverageStats<uint64_t>(series, 61), (10u * 4 + 30u) / 61);
    EXPECT_EQ(log.Take().size(), 1u);
    // Large periods cost no memory.
    EXPECT_EQ(SessionStatController::GetAverageStats<uint64_t>(series, 2000000000), 0u);
}

}  // namespace
