/*
 * Runs ActivityScope against a real JobActivityMonitor: building a scope enters a job of the given
 * activity, destroying it ends that job. Time is a clock moved by hand, and tasks meant for the
 * core thread wait until a test runs them, so a test decides when checks and cleanup happen. Most
 * tests build a monitor with Make(), let seconds go by with Pass() and then read the monitor's
 * counters or its report as JSON.
 */
#include "fs/jobs-monitor/ActivityScope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "JobTestSupport.h"
#include "fs/jobs-monitor/ApiJobActivityMonitorSerializer.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace activity_scope_test {

using jobtest::HeldCoreThread;
using jobtest::TestClock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kMerging = 3;
constexpr int kLoading = 13;

class ActivityScopeTest : public ::testing::Test {
protected:
    std::shared_ptr<JobActivityMonitor> Make(int timeout = 300) {
        return std::make_shared<JobActivityMonitor>(timeout, false, &clock);
    }
    std::string Report(JobActivityMonitor& monitor) {
        return BencToJson(ApiJobActivityMonitorSerializer::MakeReport(monitor));
    }
    // Seconds pass with the core's checks.
    void Pass(int seconds) {
        // Moves one second per round, because slow and stuck states are found by a check and not
        // by the clock alone.
        for (int i = 0; i < seconds; ++i) {
            clock.now = clock.now + 1;
            ActivityScope::CheckAll();
        }
    }
    TestClock clock;
    HeldCoreThread core;
};

TEST_F(ActivityScopeTest, UnwatchedScopeLeavesBalancedCounts) {
    auto monitor = Make();
    { ActivityScope scope(kMerging, monitor, "tree"); }
    // The inner block has already destroyed the scope, so these are the counts of a finished job.
    EXPECT_EQ(monitor->GetPending(kMerging), 0);
    EXPECT_EQ(monitor->GetRunning(kMerging), 0);
    EXPECT_EQ(monitor->GetCompleted(kMerging), 1);
    EXPECT_EQ(Report(*monitor), "{}") << "no running entry, no recent record";
}

TEST_F(ActivityScopeTest, AlwaysMonitoredScopeIsListedAndNeverStuckWhileWaiting) {
    auto monitor = Make(3);
    ActivityScope loading(kLoading, monitor, "db of /data", true, true);
    loading.SetProgressing(false);
    EXPECT_EQ(Report(*monitor), R"({"active":{"loading":["db of /data"]}})");
    // Ten seconds is far beyond the timeout of 3; the scope stays out of the stuck list because it
    // was marked as not progressing.
    Pass(10);
    EXPECT_FALSE(monitor->HasStuckJobs());
    EXPECT_EQ(Report(*monitor), R"({"active":{"loading":["db of /data"]}})");
}

TEST_F(ActivityScopeTest, InfoComesFromDescriptionOrCallback) {
    auto monitor = Make();
    int calls = 0;
    ActivityScope described(kMerging, monitor, "fixed");
    ActivityScope computed(kMerging, monitor, ActivityScope::InfoCallback([&] { return "call " + std::to_string(++calls); }));
    ActivityScope bare(kMerging, monitor, std::string());
    EXPECT_EQ(described.GetActivityInfo(), "fixed");
    // The counter reads 1 here, so building the scopes did not run the callback; this first
    // request did.
    EXPECT_EQ(computed.GetActivityInfo(), "call 1");
    EXPECT_EQ(bare.GetActivityInfo(), "");
}

TEST_F(ActivityScopeTest, DestroyingAStuckScopeUndoesItOnTheCoreThread) {
    auto monitor = Make(3);
    auto scope = std::make_unique<ActivityScope>(kMerging, monitor, "tree");
    Pass(3);
    EXPECT_THAT(monitor->GetStuckJobDescriptions(), ElementsAre("Merging folder tree: tree"));
    // With a timeout of 3 the slow threshold is 3 as well, so both states begin at the same check.
    EXPECT_TRUE(monitor->HasSlowJobs(kMerging));
    scope.reset();
    EXPECT_TRUE(monitor->HasStuckJobs()) << "until the core thread runs the task";
    core.RunTasks();
    EXPECT_FALSE(monitor->HasStuckJobs());
    EXPECT_FALSE(monitor->HasSlowJobs(kMerging));
    Pass(1);  // the registry no longer holds it
}

TEST_F(ActivityScopeTest, ProgressKeepsAScopeFromBeingStuck) {
    auto monitor = Make(3);
    ActivityScope scope(kMerging, monitor, "tree");
    // At each check the last progress is one second old, below the timeout of 3, while the start
    // is up to ten seconds back.
    for (int i = 0; i < 10; ++i) {
        Pass(1);
        scope.Detector().OnProgress();
    }
    EXPECT_FALSE(monitor->HasStuckJobs());
    EXPECT_TRUE(monitor->HasSlowJobs(kMerging)) << "slow counts from the start";
}

TEST_F(ActivityScopeTest, ScopeWithoutMonitorIsCountedNowhere) {
    std::shared_ptr<JobActivityMonitor> gone = Make();
    std::weak_ptr<JobActivityMonitor> weak = gone;
    ActivityScope scope(kMerging, gone, "tree");
    // This drops the last strong reference: the scope itself must not keep the monitor alive.
    gone.reset();
    EXPECT_TRUE(weak.expired());
    // Goes past the default timeout of 300, so the checks also cross the stuck threshold with no
    // monitor left.
    Pass(400);
    ActivityScope none(0, nullptr, "x");
    Pass(1);
}

TEST(ActivityScopeDeathTest, CompletingAScopeIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ActivityScope scope(0, nullptr, "x");
            scope.Complete();
        },
        "");
}

}  // namespace activity_scope_test
