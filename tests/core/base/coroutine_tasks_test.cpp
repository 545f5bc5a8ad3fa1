/*
 * Runs the scheduled coroutine tasks against a fake host, so that time and cycles move only when a
 * test moves them. A task enters both lists of the host when it is built. Schedule or ForceRun
 * marks it pending, the immediate turn or the seconds tick then calls its factory to start a run,
 * and the co-task walk resumes that run until it ends. The tests check a trace that the bodies
 * append to, the state of the task, and its log lines, which are used up by reading them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoTask.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogTestLines.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Stands in for the message thread: the clock is set by the test and each
// Cycle() does what one loop cycle does to the task lists, in its order.
class FakeTaskHost : public TaskHost {
public:
    // Starts far above zero because a task that has not run yet has a last finish of 0: with the
    // intervals used here, 2 to 30 seconds, it is overdue at 1000 and starts at once.
    int64_t now = 1000;
    int wakes = 0;
    std::vector<BaseTask*> tasks;
    std::vector<BaseTask*> coTasks;

    // Tasks register with the host set here, so it has to be in place before the first one is
    // built and stay until the last one is gone.
    FakeTaskHost() { SetTaskHost(this); }
    ~FakeTaskHost() override { SetTaskHost(nullptr); }

    int64_t CoreNow() const override { return now; }
    void Wake() override { ++wakes; }
    void AddTask(BaseTask* t) override { tasks.push_back(t); }
    // Blanks the entry instead of erasing it, as a task may go while a walk is under way and the
    // walk's index must stay right.
    void RemoveTask(BaseTask* t) override { Null(tasks, t); }
    void AddCoTask(BaseTask* t) override { coTasks.push_back(t); }
    void RemoveCoTask(BaseTask* t) override { Null(coTasks, t); }

    // Returns whether any co-task asked to skip the next wait.
    bool Cycle() {
        // A request taken up here or in the seconds tick has its run started before the co-task
        // walk, so a lazy body takes its first step in the same cycle.
        Walk(tasks, [](BaseTask* t) { t->InvokeImmediately(); });
        // A jump counts as one new second: from 1000 to 1003 with no cycle between gives one tick,
        // not three.
        if (now != lastSecond_) {
            lastSecond_ = now;
            Walk(tasks, [](BaseTask* t) { t->SecondsTick(); });
        }
        bool busy = false;
        // The compound assignment calls InvokeCoTask whatever busy already holds; a
        // short-circuiting || would leave later co-tasks without their turn.
        Walk(coTasks, [&busy](BaseTask* t) { busy |= t->InvokeCoTask(); });
        return busy;
    }
    // Advances the clock one second at a time, one cycle per second.
    void RunUntil(int64_t second) {
        // Moves first and cycles after, so the target second gets its cycle too: from 1000,
        // RunUntil(1002) cycles at 1001 and 1002. With the clock at or past the target nothing
        // runs.
        while (now < second) {
            ++now;
            Cycle();
        }
    }
    size_t LiveTasks() const { return std::count_if(tasks.begin(), tasks.end(), [](BaseTask* t) { return t; }); }
    size_t LiveCoTasks() const {
        return std::count_if(coTasks.begin(), coTasks.end(), [](BaseTask* t) { return t; });
    }

private:
    static void Null(std::vector<BaseTask*>& list, BaseTask* t) {
        std::replace(list.begin(), list.end(), t, static_cast<BaseTask*>(nullptr));
    }
    template <class F>
    static void Walk(std::vector<BaseTask*>& list, F call) {
        // Goes by index and reads the size anew, so a task added during the walk is called in it
        // and a reallocation of the vector does no harm. Blanked entries are dropped after the
        // loop, when no index depends on them.
        for (size_t i = 0; i < list.size(); ++i)
            if (BaseTask* t = list[i]) call(t);
        list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
    }
    int64_t lastSecond_ = 1000;
};

// Counts its own end; as a coroutine parameter it ends with the frame.
struct FrameProbe {
    explicit FrameProbe(int* d) : destroyed(d) {}
    // Takes the pointer out of the source, so a probe moved into a coroutine frame is counted
    // once, when its last holder goes.
    FrameProbe(FrameProbe&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)) {}
    ~FrameProbe() {
        if (destroyed != nullptr) ++*destroyed;
    }
    int* destroyed;
};

// Lines without the task prefix are taken as well and dropped. Tests also call this for that
// effect alone, to forget a setup run before the part they check.
std::vector<std::string> CoTaskLines() {
    std::vector<std::string> out;
    for (std::string& line : TakeNewLogTexts())
        if (line.rfind("ScheduledBaseCoTask:", 0) == 0) out.push_back(line);
    return out;
}

class CoTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        TakeNewLogTexts();
    }
    // A member rather than a local of the test, so it outlives the tasks of the test body, whose
    // destructors still have to take themselves off its lists.
    FakeTaskHost host;
};

// A run that records each step it takes and then waits for the next cycle.
template <class Task>
Task Steps(std::vector<std::string>* trace, std::string tag, int steps) {
    // With n steps the body suspends n times and ends at the resume after the last. The tag is
    // taken by value because the frame outlives the factory's call; the trace has to outlive the
    // task.
    for (int i = 0; i < steps; ++i) {
        trace->push_back(tag + std::to_string(i));
        co_await std::suspend_always{};
    }
}

template <class Task>
class BothKinds : public CoTaskTest {};
using Kinds = ::testing::Types<CoTask::LazyTask, CoTask::EagerTask>;
TYPED_TEST_SUITE(BothKinds, Kinds);

TYPED_TEST(BothKinds, RequestWithoutIntervalStartsAtNextImmediateTurnEveryTime) {
    std::vector<std::string> trace;
    int runs = 0;
    // The run number is raised inside the factory, so the tags r0, r1 and r2 also show that a
    // request called the factory exactly once.
    ScheduledBaseCoTask<TypeParam> task(
        [&](CoUtil::Scheduler&) { return Steps<TypeParam>(&trace, "r" + std::to_string(runs++) + ".", 1); }, "solo",
        CoUtil::Scheduler{});
    EXPECT_FALSE(task.IsActive());
    for (int round = 0; round < 3; ++round) {
        task.Schedule("go");
        EXPECT_TRUE(task.IsPending());
        this->host.Cycle();
        EXPECT_EQ(trace.size(), static_cast<size_t>(round + 1));
        EXPECT_FALSE(task.IsPending());
        // An eager run has its first step behind it before the co-task walk and may need fewer
        // cycles than a lazy one, so the loop waits for the end instead of counting. The guard
        // keeps an endless run from hanging the test.
        for (int guard = 0; guard < 5 && task.IsActive(); ++guard) this->host.Cycle();
        EXPECT_FALSE(task.IsActive()) << round;
    }
    EXPECT_THAT(trace, ElementsAre("r0.0", "r1.0", "r2.0"));
    EXPECT_EQ(this->host.now, 1000);  // no second passed: none of it waited on the timer
}

TYPED_TEST(BothKinds, IntervalCountsFromTheEndOfTheLastRun) {
    std::vector<std::string> trace;
    ScheduledBaseCoTask<TypeParam> task([] { return 30; },
                                        [&](CoUtil::Scheduler&) { return Steps<TypeParam>(&trace, "s", 0); }, "sweep");
    task.ForceRun("first");
    this->host.Cycle();
    this->host.Cycle();
    ASSERT_FALSE(task.IsActive());  // finished at second 1000
    CoTaskLines();

    this->host.RunUntil(1010);
    // Asked at 1010 but due at 1000 + 30 = 1030, not at 1040; the checks at 1029 and 1030 pin both
    // sides.
    task.Schedule("again");
    this->host.RunUntil(1029);
    EXPECT_FALSE(task.IsActive());
    EXPECT_THAT(CoTaskLines(), IsEmpty());
    this->host.RunUntil(1030);
    EXPECT_THAT(CoTaskLines(), ElementsAre("ScheduledBaseCoTask: \"sweep\" invoked: timer, reason:again",
                                         "ScheduledBaseCoTask: \"sweep\" finished"));
}

TYPED_TEST(BothKinds, RequestDuringRunStartsOneIntervalAfterItEnds) {
    std::vector<std::string> trace;
    int started = 0;
    ScheduledBaseCoTask<TypeParam> task([] { return 5; },
                                        [&](CoUtil::Scheduler&) {
                                            ++started;
                                            return Steps<TypeParam>(&trace, "x", 3);
                                        },
                                        "busy");
    task.Schedule("first");  // never ran: starts at once
    this->host.Cycle();
    ASSERT_TRUE(task.IsActive());
    // Neither request may start a second run beside the first. The earlier one sets the reason, so
    // the log line says during and not during-again.
    task.Schedule("during");
    task.Schedule("during-again");
    EXPECT_EQ(started, 1);
    // Runs to its end, one step a second.
    while (task.IsActive() && this->host.now < 1010) this->host.RunUntil(this->host.now + 1);
    ASSERT_FALSE(task.IsActive());
    // A lazy run steps at 1000, 1001 and 1002 and ends at 1003, so its successor is due at 1008.
    // The end is read from the clock because an eager run may finish earlier.
    const int64_t finishedAt = this->host.now;
    EXPECT_EQ(started, 1);
    this->host.RunUntil(finishedAt + 4);
    EXPECT_EQ(started, 1);
    this->host.RunUntil(finishedAt + 5);
    EXPECT_EQ(started, 2);
    EXPECT_THAT(CoTaskLines(), ::testing::Contains("ScheduledBaseCoTask: \"busy\" invoked: timer, reason:during"));
}

TYPED_TEST(BothKinds, ForceRunDuringRunStartsRightAfterIt) {
    std::vector<std::string> trace;
    int started = 0;
    ScheduledBaseCoTask<TypeParam> task(
        nullptr,
        [&](CoUtil::Scheduler&) { return Steps<TypeParam>(&trace, "r" + std::to_string(started++) + ".", 2); }, "f");
    task.ForceRun("one");
    this->host.Cycle();
    task.ForceRun("two");
    for (int guard = 0; started == 1 && guard < 10; ++guard) {
        // Sampled before the cycle: if this cycle raises started to 2, the first run must already
        // have been over. Should the second run not come within ten cycles, the log check below
        // fails.
        bool wasActive = task.IsActive();
        this->host.Cycle();
        if (started == 2) {
            EXPECT_FALSE(wasActive);  // started in the cycle after the end
        }
    }
    EXPECT_THAT(CoTaskLines(), ::testing::Contains("ScheduledBaseCoTask: \"f\" invoked: immediately, reason:two"));
}

TYPED_TEST(BothKinds, DestroyingTheTaskDestroysItsRunAndLeavesBothLists) {
    int destroyed = 0;
    {
        ScheduledBaseCoTask<TypeParam> task(
            nullptr,
            [&](CoUtil::Scheduler&) -> TypeParam {
                // A local of an endless body, so its destructor can run only when the frame is
                // destroyed from outside, here by the task's destructor.
                FrameProbe probe{&destroyed};
                for (;;) co_await std::suspend_always{};
            },
            "forever");
        EXPECT_EQ(this->host.LiveTasks(), 1u);
        EXPECT_EQ(this->host.LiveCoTasks(), 1u);
        task.ForceRun("go");
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(this->host.Cycle());
        EXPECT_TRUE(task.IsActive());
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(this->host.LiveTasks(), 0u);
    EXPECT_EQ(this->host.LiveCoTasks(), 0u);
    EXPECT_FALSE(this->host.Cycle());
}

TEST_F(CoTaskTest, LazyBodyStartsAtTheCoTaskWalkEagerInsideTheFactory) {
    std::vector<std::string> trace;
    ScheduledBaseCoTask<CoTask::LazyTask> lazy(
        nullptr, [&](CoUtil::Scheduler&) { return Steps<CoTask::LazyTask>(&trace, "lazy", 1); }, "lazy");
    ScheduledBaseCoTask<CoTask::EagerTask> eager(
        nullptr, [&](CoUtil::Scheduler&) { return Steps<CoTask::EagerTask>(&trace, "eager", 1); }, "eager");
    lazy.ForceRun("");
    eager.ForceRun("");
    // The turns are called by hand because Cycle would run both phases in one go and hide in which
    // of them a body starts.
    lazy.InvokeImmediately();
    eager.InvokeImmediately();
    EXPECT_THAT(trace, ElementsAre("eager0"));
    lazy.InvokeCoTask();
    EXPECT_THAT(trace, ElementsAre("eager0", "lazy0"));
}

TEST_F(CoTaskTest, ScheduleWhilePendingKeepsTheFirstReasonAndDueTime) {
    ScheduledBaseCoTask<CoTask::LazyTask> task([] { return 10; },
                                              [](CoUtil::Scheduler&) -> CoTask::LazyTask { co_return; }, "keep");
    task.ForceRun("boot");
    host.Cycle();
    host.Cycle();
    host.RunUntil(1002);
    CoTaskLines();
    // Due at 1000 + 10 = 1010. The later requests, one of them with a null reason, change neither
    // the time nor the reason.
    task.Schedule("first");
    host.RunUntil(1005);
    task.Schedule("second");
    task.Schedule(nullptr);
    host.RunUntil(1009);
    EXPECT_TRUE(task.IsPending());
    host.RunUntil(1010);
    EXPECT_THAT(CoTaskLines(), ElementsAre("ScheduledBaseCoTask: \"keep\" invoked: timer, reason:first",
                                         "ScheduledBaseCoTask: \"keep\" finished"));
}

TEST_F(CoTaskTest, ExpiredIntervalWakesTheThreadAndLogsImmediately) {
    ScheduledBaseCoTask<CoTask::LazyTask> task([] { return 10; },
                                              [](CoUtil::Scheduler&) -> CoTask::LazyTask { co_return; }, "wake");
    task.Schedule(nullptr);  // last finish 0: long expired
    // 0 + 10 lies before 1000, so no timer is needed: the request wakes the thread and the next
    // immediate turn starts the run. The null reason is logged as empty text.
    EXPECT_EQ(host.wakes, 1);
    host.Cycle();
    EXPECT_THAT(CoTaskLines(), ElementsAre("ScheduledBaseCoTask: \"wake\" invoked: immediately, reason:",
                                         "ScheduledBaseCoTask: \"wake\" finished"));
}

TEST_F(CoTaskTest, NestedTaskIsResumedInnermostAndParentContinuesInSameCycle) {
    std::vector<std::string> trace;
    int childDestroyed = 0;
    // Named and declared before the task because a coroutine lambda reaches its captures through
    // the closure object, which has to live as long as the frame. The parameter is moved into the
    // frame and so tells when that ends.
    auto child = [&](FrameProbe) -> CoTask::LazyTask {
        trace.push_back("c0");
        co_await std::suspend_always{};
        trace.push_back("c1");
    };
    ScheduledBaseCoTask<CoTask::LazyTask> task(
        nullptr,
        [&](CoUtil::Scheduler&) -> CoTask::LazyTask {
            trace.push_back("p0");
            co_await child(FrameProbe(&childDestroyed));
            trace.push_back("p1");
            co_await std::suspend_always{};
            trace.push_back("p2");
        },
        "nest");
    task.ForceRun("");
    EXPECT_TRUE(host.Cycle());  // parent starts, suspends on the child
    EXPECT_THAT(trace, ElementsAre("p0"));
    EXPECT_TRUE(host.Cycle());
    EXPECT_THAT(trace, ElementsAre("p0", "c0"));
    EXPECT_EQ(childDestroyed, 0);
    EXPECT_TRUE(host.Cycle());  // the child ends and the parent goes on in the same walk
    EXPECT_THAT(trace, ElementsAre("p0", "c0", "c1", "p1"));
    EXPECT_EQ(childDestroyed, 1);
    EXPECT_FALSE(host.Cycle());
    EXPECT_THAT(trace, ElementsAre("p0", "c0", "c1", "p1", "p2"));
    EXPECT_FALSE(task.IsActive());
}

TEST_F(CoTaskTest, AbortDestroysTheWholeStackOfFrames) {
    int destroyed = 0;
    auto inner = [&]() -> CoTask::EagerTask {
        FrameProbe probe{&destroyed};
        for (;;) co_await std::suspend_always{};
    };
    ScheduledBaseCoTask<CoTask::LazyTask> task([] { return 4; },
                                              [&](CoUtil::Scheduler&) -> CoTask::LazyTask {
                                                  FrameProbe probe{&destroyed};
                                                  // The inner coroutine is eager, so calling it
                                                  // already builds its probe: after the first cycle
                                                  // two frames exist, one waiting on the other.
                                                  co_await inner();
                                              },
                                              "abort");
    task.ForceRun("");
    host.Cycle();
    host.Cycle();
    host.now = 1001;
    task.Schedule("later");  // during the run: waits for its end
    CoTaskLines();
    task.Abort();
    // Both frames are gone when Abort returns, not at a later cycle. The request made during the
    // run survives and counts its interval from the abort.
    EXPECT_EQ(destroyed, 2);
    EXPECT_FALSE(task.IsActive());
    EXPECT_THAT(CoTaskLines(), ElementsAre("ScheduledBaseCoTask: \"abort\" aborted"));
    task.Abort();  // nothing to end
    EXPECT_THAT(CoTaskLines(), IsEmpty());
    host.Cycle();
    host.RunUntil(1004);
    EXPECT_FALSE(task.IsActive());
    host.RunUntil(1005);  // aborted at 1001, interval 4
    EXPECT_TRUE(task.IsActive());
}

TEST_F(CoTaskTest, SuspendedRunCostsNothingUntilResumed) {
    std::vector<std::string> trace;
    ScheduledBaseCoTask<CoTask::LazyTask> task(
        nullptr,
        [&](CoUtil::Scheduler&) -> CoTask::LazyTask {
            trace.push_back("before");
            // Unlike suspend_always this does not keep the thread busy: the cycles that follow
            // return false until Resume is called.
            co_await CoTask::WaitForResume{};
            trace.push_back("after");
        },
        "park");
    EXPECT_FALSE(task.IsSuspended());
    task.Resume();  // no run: nothing happens
    EXPECT_EQ(host.wakes, 0);
    task.ForceRun("");
    host.Cycle();
    EXPECT_TRUE(task.IsSuspended());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(host.Cycle());
    EXPECT_THAT(trace, ElementsAre("before"));
    const int wakes = host.wakes;
    task.Resume();
    EXPECT_EQ(host.wakes, wakes + 1);
    EXPECT_FALSE(task.IsSuspended());
    EXPECT_FALSE(host.Cycle());
    EXPECT_THAT(trace, ElementsAre("before", "after"));
    EXPECT_FALSE(task.IsSuspended());
}

TEST_F(CoTaskTest, SuspendInsideNestedTaskParksTheRun) {
    std::vector<std::string> trace;
    auto child = [&]() -> CoTask::LazyTask {
        // The first cycle starts the parent and the second the child, which parks here. The whole
        // run then counts as suspended, though the parent itself merely awaits the child.
        co_await CoTask::WaitForResume{};
        trace.push_back("child");
    };
    ScheduledBaseCoTask<CoTask::LazyTask> task(
        nullptr,
        [&](CoUtil::Scheduler&) -> CoTask::LazyTask {
            co_await child();
            trace.push_back("parent");
        },
        "deep");
    task.ForceRun("");
    host.Cycle();
    host.Cycle();
    EXPECT_TRUE(task.IsSuspended());
    host.Cycle();
    EXPECT_THAT(trace, IsEmpty());
    task.Resume();
    host.Cycle();
    EXPECT_THAT(trace, ElementsAre("child", "parent"));
    EXPECT_FALSE(task.IsActive());
}

TEST_F(CoTaskTest, RunsDueTogetherInterleaveInRegistrationOrder) {
    std::vector<std::string> trace;
    auto make = [&](const char* tag) {
        return [&trace, tag](CoUtil::Scheduler&) { return Steps<CoTask::LazyTask>(&trace, tag, 2); };
    };
    ScheduledBaseCoTask<CoTask::LazyTask> a([] { return 3; }, make("a"), "a");
    ScheduledBaseCoTask<CoTask::LazyTask> b([] { return 2; }, make("b"), "b");
    host.now = 1;  // neither interval has passed since second 0
    b.Schedule("b");
    a.Schedule("a");
    host.Cycle();
    EXPECT_THAT(trace, IsEmpty());
    host.RunUntil(2);  // b is due
    EXPECT_THAT(trace, ElementsAre("b0"));
    host.RunUntil(3);  // a is due; the walk reaches it before b
    // At 2 b starts with b0. At 3 a starts and, registered first, records a0 before b records b1.
    // At 4 a records a1 and b ends; at 5 a ends.
    host.RunUntil(5);
    EXPECT_THAT(trace, ElementsAre("b0", "a0", "b1", "a1"));
    EXPECT_FALSE(a.IsActive());
    EXPECT_FALSE(b.IsActive());
}

TEST_F(CoTaskTest, SchedulerYieldsEveryMaskPlusOneSteps) {
    struct Case {
        uint64_t mask;
        int steps;
        int cycles;  // co-task walks until the run ends
    };
    // A yield suspends when its number is a multiple of mask + 1, and n suspensions take n + 1
    // walks. Mask 0 suspends at all 5 steps, so 6 walks; mask 3 with 8 steps at the 4th and 8th,
    // so 3; with 7 steps at the 4th, so 2; mask 8191 not within 100 steps, so 1.
    for (const Case& c : {Case{0, 5, 6}, Case{3, 8, 3}, Case{3, 7, 2}, Case{8191, 100, 1}}) {
        int done = 0;
        ScheduledBaseCoTask<CoTask::LazyTask> task(
            [&](CoUtil::Scheduler& s) -> CoTask::LazyTask {
                for (int i = 0; i < c.steps; ++i) {
                    ++done;
                    co_await s.Yield();
                }
            },
            "yield", CoUtil::Scheduler{0, c.mask});
        task.ForceRun("");
        int cycles = 0;
        while (host.Cycle() || task.IsActive()) ++cycles;
        // The loop counted the cycles that left the run active; the one in which it ended is added
        // here.
        EXPECT_EQ(cycles + 1, c.cycles) << "mask " << c.mask;
        EXPECT_EQ(done, c.steps);
    }
}

TEST_F(CoTaskTest, SchedulerCounterCarriesOverBetweenRuns) {
    int suspensions = 0;
    ScheduledBaseCoTask<CoTask::LazyTask> task(
        [&](CoUtil::Scheduler& s) -> CoTask::LazyTask {
            // The scheduler comes by reference and belongs to the task, so its count goes on:
            // yields 1 to 3 fall in the first run, 4 to 6 in the second.
            for (int i = 0; i < 3; ++i) co_await s.Yield();
        },
        "carry", CoUtil::Scheduler{0, 3});
    // 3 yields per run: the 4th yield overall (in the second run) is the first to suspend.
    task.ForceRun("");
    while (host.Cycle()) ++suspensions;
    EXPECT_EQ(suspensions, 0);
    task.ForceRun("");
    while (host.Cycle()) ++suspensions;
    EXPECT_EQ(suspensions, 1);
}

TEST_F(CoTaskTest, EmptyFactoryThrowsAndLeavesNoRun) {
    ScheduledBaseCoTask<CoTask::LazyTask> task(nullptr, {}, "empty");
    task.ForceRun("");
    // The exception comes out of the factory call, before there is a run to keep, so the task
    // stays inactive.
    EXPECT_THROW(task.InvokeImmediately(), std::bad_function_call);
    EXPECT_FALSE(task.IsActive());
}

TEST(CoTaskDeathTest, ExceptionEscapingTheBodyIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto body = []() -> CoTask::EagerTask {
                // Being eager, the body throws as soon as it is called. The co_return behind it is
                // not reached but makes the lambda a coroutine; without it this would be an
                // ordinary throwing function.
                throw std::runtime_error("boom");
                co_return;
            };
            body();
        },
        "");
}

}  // namespace
