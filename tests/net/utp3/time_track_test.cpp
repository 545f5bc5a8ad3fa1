#include <gtest/gtest.h>

#include "net/utp3/utp3_timeTrack.h"

namespace {

using Utp3::TimeTrack;

constexpr int64_t kTtSample = 500;
constexpr int64_t kTtTrack = 5000;

TEST(Utp3TimeTrack, NoSamplesGivesInitialValueAndCachesNothing) {
    TimeTrack t(400, kTtSample, kTtTrack);
    for (int64_t now : {0, 100, 600, 5000, 100000}) {
        auto e = t.Get(now);
        EXPECT_EQ(e.average, 400u);
        EXPECT_EQ(e.maximum, 400u);
        EXPECT_EQ(e.kind, TimeTrack::kCached);
    }
}

TEST(Utp3TimeTrack, OtherClassWithinOnePeriodIsKindOne) {
    TimeTrack t(400, kTtSample, kTtTrack);
    t.AddSample(30, 3);
    t.AddSample(50, 3);
    auto a = t.Get(100);
    auto b = t.Get(200);
    for (auto e : {a, b}) {
        EXPECT_EQ(e.kind, TimeTrack::kOtherClass);
        EXPECT_EQ(e.average, 40u);
        EXPECT_EQ(e.maximum, 50u);
    }
}

TEST(Utp3TimeTrack, ClassZeroWinsAndFinishedPeriodsCombine) {
    TimeTrack t(400, kTtSample, kTtTrack);
    t.AddSample(90, 1);
    t.AddSample(10);
    t.AddSample(30);
    auto now = t.Get(10);
    EXPECT_EQ(now.kind, TimeTrack::kCurrent);
    EXPECT_EQ(now.average, 20u);
    EXPECT_EQ(now.maximum, 30u);
    // The period ends: its estimate enters the history, and the cached one
    // (the last answer) restarts from it.
    auto next = t.Get(600);
    EXPECT_EQ(next.kind, TimeTrack::kCurrent);
    EXPECT_EQ(next.average, 20u);
    EXPECT_EQ(next.maximum, 30u);
    t.AddSample(40);
    auto later = t.Get(1200);
    EXPECT_EQ(later.kind, TimeTrack::kCurrent);
    EXPECT_EQ(later.average, 30u);  // (20 + 40) / 2
    EXPECT_EQ(later.maximum, 40u);
}

TEST(Utp3TimeTrack, SampleIsCutToTrackPeriodAndLongGapEmptiesHistory) {
    TimeTrack t(7, kTtSample, kTtTrack);
    t.AddSample(999999);
    auto e = t.Get(1);
    EXPECT_EQ(e.maximum, static_cast<uint32_t>(kTtTrack));
    t.Get(600);  // history gets the finished period
    // More periods than the history holds: the history is emptied, and the
    // new entry is the cached estimate of the last answer.
    auto gap = t.Get(600 + 100 * kTtSample);
    EXPECT_EQ(gap.kind, TimeTrack::kCached);
    EXPECT_EQ(gap.maximum, static_cast<uint32_t>(kTtTrack));
}

}  // namespace
