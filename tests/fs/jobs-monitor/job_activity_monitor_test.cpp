/*
 * Drives JobActivityMonitor directly, calling the queued, started, stuck and finished hooks by
 * hand where a job or its detector would. Counters move for any job, but a running entry is made
 * only while someone watches, and that entry is what later becomes a recent record. Collected()
 * turns a collection pass into a list of short texts, so the tests can check both content and
 * order. All times come from the test clock, with seconds and milliseconds set separately.
 */
#include "fs/jobs-monitor/JobActivityMonitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "JobTestSupport.h"

namespace job_activity_monitor_test {

using jobtest::Collected;
using jobtest::InfoJob;
using jobtest::TestClock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kHashing = 6;
constexpr int kReading = 7;

class JobActivityMonitorTest : public ::testing::Test {
protected:
    std::shared_ptr<JobActivityMonitor> Make(int timeout = 300, bool force = false) {
        return std::make_shared<JobActivityMonitor>(timeout, force, &clock);
    }
    TestClock clock;
};

TEST_F(JobActivityMonitorTest, UnwatchedJobsOnlyMoveTheCounters) {
    auto monitor = Make();
    InfoJob job(kHashing, monitor, "a.txt");
    monitor->OnJobQueued(&job);
    EXPECT_EQ(monitor->GetPending(kHashing), 1);
    monitor->OnJobStarted(&job);
    EXPECT_EQ(monitor->GetPending(kHashing), 0);
    EXPECT_EQ(monitor->GetRunning(kHashing), 0) << "nobody watches: not tracked";
    monitor->OnJobFinished(&job);
    EXPECT_EQ(monitor->GetCompleted(kHashing), 1);
    EXPECT_THAT(Collected(*monitor), IsEmpty()) << "no running entry, no recent record";
}

TEST_F(JobActivityMonitorTest, TheLastTrackedJobOfAnActivityBecomesItsRecentRecord) {
    auto monitor = Make();
    monitor->AddViewer();
    InfoJob first(kHashing, monitor, "first"), second(kHashing, monitor, "second");
    // Neither job was queued first, so each start takes one off a pending count of 0; that is
    // where the -2 in the reports below comes from.
    monitor->OnJobStarted(&first);
    clock.now = 1010;
    monitor->OnJobStarted(&second);
    EXPECT_EQ(monitor->GetRunning(kHashing), 2);
    // Running goes from 2 to 1 here and leaves no record of this job; the finish that brings it to
    // 0 does.
    monitor->OnJobFinished(&first);
    clock.now = 1020;
    monitor->OnJobFinished(&second);
    EXPECT_EQ(monitor->GetRunning(kHashing), 0);
    // The record keeps the second job's info and the time of its entry.
    clock.now = 1010 + 59;
    // The clock stands at 1069, which makes the record 59 seconds old counted from the entry at
    // 1010, the last age that is still reported.
    EXPECT_THAT(Collected(*monitor), ElementsAre("pending 6 -2", "job 6 second"));
    EXPECT_THAT(Collected(*monitor), ElementsAre("pending 6 -2")) << "reported once";
}

TEST_F(JobActivityMonitorTest, RecentRecordIsReportedWithin59Seconds) {
    struct Row {
        int64_t age;
        bool shown;
    };
    // The rows sit on both sides of the limit: an age of 59 is shown, 60 is not.
    for (const Row& row : {Row{0, true}, Row{59, true}, Row{60, false}}) {
        // The previous row moved the clock on, so each row starts again from 1000 with a monitor
        // of its own.
        clock.now = 1000;
        auto monitor = Make();
        monitor->AddViewer();
        InfoJob job(kReading, monitor, "b.txt");
        monitor->OnJobQueued(&job);
        monitor->OnJobStarted(&job);
        monitor->OnJobFinished(&job);
        clock.now = 1000 + row.age;
        const std::vector<std::string> calls = Collected(*monitor);
        if (row.shown) EXPECT_THAT(calls, ElementsAre("job 7 b.txt")) << row.age;
        else EXPECT_THAT(calls, IsEmpty()) << row.age;
    }
}

TEST_F(JobActivityMonitorTest, LastViewerGoneClearsRecentRecordsUnlessForced) {
    for (bool force : {false, true}) {
        auto monitor = Make(300, force);
        monitor->AddViewer();
        InfoJob job(kReading, monitor, "b.txt");
        // Started without being queued, so pending is -1 in both rounds: losing the last viewer
        // drops the recent record but leaves the counters alone.
        monitor->OnJobStarted(&job);
        monitor->OnJobFinished(&job);
        monitor->RemoveViewer();
        const std::vector<std::string> calls = Collected(*monitor);
        if (force) EXPECT_THAT(calls, ElementsAre("pending 7 -1", "job 7 b.txt"));
        else EXPECT_THAT(calls, ElementsAre("pending 7 -1"));
    }
}

TEST_F(JobActivityMonitorTest, SlowThresholdIsTheTimeoutCappedAtFive) {
    struct Row {
        int timeout;
        int64_t slowAfter;
    };
    for (const Row& row : {Row{3, 3}, Row{300, 5}}) {
        // Built with 300 and changed afterwards, so the row with 3 shows that both thresholds
        // follow the timeout set later. A timeout of 3 gives a slow threshold of 3, and 300 is
        // capped to 5.
        auto monitor = Make(300);
        monitor->SetStuckTimeout(row.timeout);
        EXPECT_EQ(monitor->GetStuckTimeout(), row.timeout);
        // Each limit is tried one second short of it and exactly on it: with a timeout of 3, a
        // start 2 seconds ago is not slow and one 3 seconds ago is.
        EXPECT_FALSE(monitor->IsSlow(clock.now - row.slowAfter + 1));
        EXPECT_TRUE(monitor->IsSlow(clock.now - row.slowAfter));
        EXPECT_FALSE(monitor->IsStuck(clock.now - row.timeout + 1));
        EXPECT_TRUE(monitor->IsStuck(clock.now - row.timeout));
        EXPECT_FALSE(monitor->IsStuck(0)) << "no progress time: never stuck";
    }
}

TEST_F(JobActivityMonitorTest, RatesAreComputedOverWholeIntervalsLongerThanASecond) {
    auto monitor = Make();
    InfoJob job(kReading, monitor);
    const auto finish = [&](int n) {
        // The same job is finished over and over without a start; only the number of completions
        // matters for a rate.
        for (int i = 0; i < n; ++i) monitor->OnJobFinished(&job);
    };
    clock.millis = 10000;
    monitor->UpdateRates();  // only records the time
    finish(30);
    // 500 ms and then 1000 ms after the recorded time are both too short, so the interval stays
    // open and its jobs keep adding up. At 11500 it is 1500 ms long, and 30 jobs give 20 per
    // second.
    clock.millis = 10500;
    monitor->UpdateRates();
    clock.millis = 11000;
    monitor->UpdateRates();
    EXPECT_EQ(monitor->GetRate(kReading), 0u) << "1000 ms is not enough";
    clock.millis = 11500;
    monitor->UpdateRates();
    EXPECT_EQ(monitor->GetRate(kReading), 20u) << "30 jobs over 1.5 s";
    finish(3);
    clock.millis = 12000;
    monitor->UpdateRates();
    clock.millis = 12500;
    monitor->UpdateRates();
    // The new interval began at 11500 and is exactly 1000 ms long here, so the old rate stays
    // until the update at 13000.
    EXPECT_EQ(monitor->GetRate(kReading), 20u);
    clock.millis = 13000;
    monitor->UpdateRates();
    EXPECT_EQ(monitor->GetRate(kReading), 2u) << "3 jobs over the next 1.5 s";
}

TEST_F(JobActivityMonitorTest, StuckJobsStayHiddenWhileDetectionIsOff) {
    auto monitor = Make(3);
    monitor->AddViewer();
    InfoJob job(kHashing, monitor, "c.txt");
    clock.now = 1000;
    monitor->OnJobQueued(&job);
    monitor->OnJobStarted(&job);
    clock.now = 1010;
    // Reported by hand in place of a detector; the second argument is the time the job has been
    // stuck since, which the report passes on.
    monitor->OnJobStuck(&job, 1000);
    EXPECT_TRUE(monitor->TakeChanged());
    // Taking the flag also clears it, so one change is seen by one caller.
    EXPECT_FALSE(monitor->TakeChanged());
    EXPECT_TRUE(monitor->HasStuckJobs());
    EXPECT_THAT(monitor->GetStuckJobDescriptions(), ElementsAre("Hashing file: c.txt"));
    EXPECT_THAT(Collected(*monitor), ElementsAre("stuck 6 1000 c.txt"));

    // Switching detection off changes what is shown, not what happened: the job has a running
    // entry because a viewer was there when it started, so it can move to the active list.
    monitor->SetStuckDetectionEnabled(false);
    EXPECT_FALSE(monitor->HasStuckJobs());
    EXPECT_THAT(monitor->GetStuckJobDescriptions(), IsEmpty());
    EXPECT_THAT(Collected(*monitor), ElementsAre("job 6 c.txt")) << "listed as active instead";
    monitor->OnJobFinished(&job);
}

TEST_F(JobActivityMonitorTest, ActivityTableAndInfoTexts) {
    EXPECT_STREQ(JobActivityMonitor::FindActivityName(9).key, "transferring");
    EXPECT_STREQ(JobActivityMonitor::FindActivityName(15).text, "Processing torrent file");
    // An id outside the table still yields an entry with an empty key, so the result can be read
    // without a null check.
    EXPECT_STREQ(JobActivityMonitor::FindActivityName(16).key, "");
    EXPECT_FALSE(JobActivityMonitor::HasActivityName(0));
    EXPECT_TRUE(JobActivityMonitor::HasActivityName(14));
    EXPECT_EQ(JobActivityMonitor::FormatWithOffset("f.bin", 0), "f.bin");
    EXPECT_EQ(JobActivityMonitor::FormatWithOffset("f.bin", 4096), "f.bin offset: 4096");
    // The same number is read differently by activity: a duration for 5, an offset for 6.
    EXPECT_EQ(JobActivityMonitor::FormatActivityInfo(5, "run.sh", 12), "run.sh duration: 12");
    EXPECT_EQ(JobActivityMonitor::FormatActivityInfo(6, "f.bin", 8), "f.bin offset: 8");
}

}  // namespace job_activity_monitor_test
