/*
 * Checks when a StuckJobDetector reports its job as slow or stuck to the monitor, and how those
 * reports are taken back. A check compares the clock with the job's start and its last progress;
 * the end of a job that was reported hands the undoing to the core thread, which here runs only on
 * RunTasks(). Watch() sets up monitor, job and detector, and CheckUntil() then plays the seconds
 * one by one.
 */
#include "fs/jobs-monitor/StuckJobDetector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "JobTestSupport.h"

namespace stuck_job_detector_test {

using jobtest::HeldCoreThread;
using jobtest::InfoJob;
using jobtest::LogCapture;
using jobtest::TestClock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr int kHashing = 6;
constexpr char kStuckLine[] = "ActivityMonitor: Job stuck:";
constexpr char kUnstuckLine[] = "ActivityMonitor: Job is no longer stuck:";

// A monitor, a detector watching one job as a worker would, and a core
// thread that runs handed-over tasks only when asked.
class StuckJobDetectorTest : public ::testing::Test {
protected:
    // Replaces the monitor and the job but keeps the one detector, so tests that call it in a loop
    // end the old job and run its tasks first.
    void Watch(int timeout) {
        monitor = std::make_shared<JobActivityMonitor>(timeout, false, &clock);
        job = std::make_unique<InfoJob>(kHashing, monitor, "big.iso");
        job->AttachDetector(&detector);
        detector.Start(job.get());
        monitor->OnJobStarted(job.get());
    }
    // Checks once per second up to and including the given second after the start.
    void CheckUntil(int64_t second) {
        // Seconds count from kStart, not from the last call: after CheckUntil(3), CheckUntil(4)
        // makes one check and CheckUntil(2) makes none.
        while (clock.now < kStart + second) {
            clock.now = clock.now + 1;
            detector.Check();
        }
    }
    // Cleans up while the members still exist, also when an ASSERT left the test early. A test may
    // have ended the job itself, so EndActivity() can come twice for one job, or the job may be
    // gone.
    void TearDown() override {
        if (job) job->EndActivity();
        core.RunTasks();
    }

    static constexpr int64_t kStart = 1000;
    TestClock clock;
    HeldCoreThread core;
    LogCapture log;
    std::shared_ptr<JobActivityMonitor> monitor;
    StuckJobDetector detector;
    std::unique_ptr<InfoJob> job;
};

TEST_F(StuckJobDetectorTest, SlowAndStuckAtTheThresholds) {
    struct Row {
        int timeout;
        int64_t slowAt;
        int64_t stuckAt;
    };
    // A timeout of 3 makes a job slow and stuck at the same check; with 300 it is slow at 5 and
    // stuck only at 300.
    for (const Row& row : {Row{3, 3, 3}, Row{300, 5, 300}}) {
        SCOPED_TRACE(row.timeout);
        clock.now = kStart;
        Watch(row.timeout);
        CheckUntil(row.slowAt - 1);
        EXPECT_FALSE(monitor->HasSlowJobs(kHashing));
        EXPECT_FALSE(monitor->HasStuckJobs());
        CheckUntil(row.slowAt);
        EXPECT_TRUE(monitor->HasSlowJobs(kHashing));
        CheckUntil(row.stuckAt - 1);
        // Skipped for the timeout of 3, where the check that found the job slow has already found
        // it stuck.
        if (row.stuckAt > row.slowAt) {
            EXPECT_FALSE(monitor->HasStuckJobs());
        }
        CheckUntil(row.stuckAt);
        EXPECT_THAT(monitor->GetStuckJobDescriptions(), ElementsAre("Hashing file: big.iso"));
        CheckUntil(row.stuckAt + 10);
        EXPECT_THAT(log.Matching(kStuckLine), SizeIs(1)) << "logged once";
        job->EndActivity();
        core.RunTasks();
        EXPECT_FALSE(monitor->HasStuckJobs());
        // The next row needs a fresh job and an empty log, or the count of one stuck line would
        // include this row's.
        job.reset();
        log.Clear();
    }
}

TEST_F(StuckJobDetectorTest, WaitingOrProgressClearsStuck) {
    enum class Clearing { kNotProgressing, kProgress };
    for (Clearing how : {Clearing::kNotProgressing, Clearing::kProgress}) {
        clock.now = kStart;
        Watch(3);
        CheckUntil(3);
        ASSERT_TRUE(monitor->HasStuckJobs());
        if (how == Clearing::kNotProgressing) job->SetProgressing(false);
        else detector.OnProgress();
        // The effect is looked at after the next check. With progress noted at second 3, the check
        // at 4 sees a gap of 1, below the timeout.
        CheckUntil(4);
        EXPECT_FALSE(monitor->HasStuckJobs());
        EXPECT_TRUE(monitor->TakeChanged());
        if (how == Clearing::kNotProgressing) {
            CheckUntil(20);
            EXPECT_FALSE(monitor->HasStuckJobs()) << "a waiting job is never stuck";
        }
        job->EndActivity();
        core.RunTasks();
        job.reset();
    }
    // The log is not cleared between the rounds, so each way of clearing accounts for one line.
    EXPECT_THAT(log.Matching(kUnstuckLine), SizeIs(2));
}

TEST_F(StuckJobDetectorTest, EndOfAStuckJobIsUndoneOnTheCoreThread) {
    clock.now = kStart;
    Watch(300);
    CheckUntil(300);
    ASSERT_TRUE(monitor->HasStuckJobs());
    job->EndActivity();
    EXPECT_TRUE(monitor->HasSlowJobs(kHashing)) << "until the core thread runs the task";
    EXPECT_TRUE(monitor->HasStuckJobs());
    core.RunTasks();
    EXPECT_FALSE(monitor->HasSlowJobs(kHashing));
    EXPECT_FALSE(monitor->HasStuckJobs());
}

TEST_F(StuckJobDetectorTest, QuickJobHandsNothingToTheCoreThread) {
    clock.now = kStart;
    Watch(300);
    // One second short of the slow threshold of 5: nothing was reported, so there is nothing to
    // undo.
    CheckUntil(4);
    job->EndActivity();
    EXPECT_EQ(core.Waiting(), 0u);
    EXPECT_FALSE(monitor->HasSlowJobs(kHashing));
    EXPECT_THAT(log.Matching(kStuckLine), IsEmpty());
}

TEST_F(StuckJobDetectorTest, UntrackedJobIsEnteredOnceSomeoneWatches) {
    clock.now = kStart;
    Watch(300);
    EXPECT_EQ(monitor->GetRunning(kHashing), 0);
    // A check alone does not enter the job; the one after AddViewer() does, although the start is
    // long past.
    CheckUntil(1);
    EXPECT_EQ(monitor->GetRunning(kHashing), 0);
    monitor->AddViewer();
    CheckUntil(2);
    EXPECT_EQ(monitor->GetRunning(kHashing), 1);
    clock.now = kStart + 7;
    detector.OnProgress();
    // A running job comes before the pending counts, unlike a recent record, which follows them.
    EXPECT_THAT(jobtest::Collected(*monitor), ElementsAre("job 6 big.iso", "pending 6 -1"));
    job->EndActivity();
    // The running entry goes at once, without the core thread; only slow and stuck marks wait for
    // it.
    EXPECT_EQ(monitor->GetRunning(kHashing), 0);
}

TEST_F(StuckJobDetectorTest, JobEndDoesNotEndALaterJobsWatch) {
    clock.now = kStart;
    Watch(3);
    // The job left its worker unfinished; the worker goes on with another.
    InfoJob next(kHashing, monitor, "next");
    next.AttachDetector(&detector);
    // Taking on a new job must unlink the old one, or the old job's end would stop the watch on
    // this one.
    detector.Start(&next);
    EXPECT_EQ(job->GetDetector(), nullptr) << "the first job is unlinked";
    job->EndActivity();
    EXPECT_TRUE(detector.IsWatching(&next));
    CheckUntil(3);
    EXPECT_THAT(monitor->GetStuckJobDescriptions(), ElementsAre("Hashing file: next"));
    // TearDown() ends only the fixture's job, so this local one is ended here, before it is
    // destroyed.
    next.EndActivity();
    core.RunTasks();
    EXPECT_FALSE(monitor->HasStuckJobs());
}

}  // namespace stuck_job_detector_test
