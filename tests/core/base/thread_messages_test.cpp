/*
 * Tests the work that reaches the core thread: queued messages, timed tasks, and objects whose
 * deletion is put off to a removal pass. The shared fixture supplies the message thread, and a
 * test pumps it by hand with ProcessPending or Cycle, so the test decides when queued work takes
 * effect. Timing tests move the clock forward one second per cycle and compare call counts, due
 * times and log lines. The last tests provoke fatal assertions, which end the process and are
 * therefore run in a child.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "util/memory/ByteVector.h"
#include "util/process/ProcessState.h"
#include "util/SyncPlatformApi.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using ThreadMessagesTest = MessageThreadFixture;

// ---- Messages

TEST_F(ThreadMessagesTest, MessageIsProcessedUnderTheCoreLockAndThenDeleted) {
    struct Probe : SyncThreadMessage {
        // Points to the test's vector, which is declared before the message is made and outlives
        // it, so the destructor can still write its entry.
        std::vector<std::string>* trace;
        explicit Probe(std::vector<std::string>* t) : trace(t) {}
        ~Probe() override { trace->push_back("deleted"); }
        void Process() override { trace->push_back(CoreLock::IsHeldByCurrentThread() ? "locked" : "unlocked"); }
    };
    std::vector<std::string> trace;
    // The raw pointer is handed over for good: the test has no delete of its own, and the
    // "deleted" entry shows that the thread disposes of the message.
    EXPECT_TRUE(mt.AddMessage(new Probe(&trace)));
    EXPECT_THAT(trace, IsEmpty());
    mt.ProcessPending();
    EXPECT_THAT(trace, ElementsAre("locked", "deleted"));
}

TEST_F(ThreadMessagesTest, DiscardedMessageIsDeletedUnprocessed) {
    struct Probe : SyncThreadMessage {
        // The two weights let one number tell what happened: 10 is deleted only, 11 is processed
        // and deleted, 1 is processed and leaked.
        int* state;
        explicit Probe(int* s) : state(s) {}
        ~Probe() override { *state += 10; }
        void Process() override { *state += 1; }
    };
    int state = 0;
    EXPECT_TRUE(mt.AddMessage(new Probe(&state)));
    mt.DiscardQueuedTasks();
    EXPECT_EQ(state, 10);
}

// RecordPost has no state of its own, so the code it receives has to land in a global. The test
// clears it first, so a value left from earlier cannot satisfy the check.
uint32_t g_postedCode = 0;
void RecordPost(uint32_t code, void*) { g_postedCode = code; }

TEST_F(ThreadMessagesTest, ShutdownMessageStoresTheExitStatusAndAsksTheMainLoopToQuit) {
    g_postedCode = 0;
    PlatformApi::SetAgentMessagePoster(&RecordPost);
    EXPECT_TRUE(mt.AddMessage(new ShutdownMessage(5, "user quit", 1)));
    mt.ProcessPending();
    PlatformApi::SetAgentMessagePoster(nullptr);
    EXPECT_EQ(g_postedCode, PlatformApi::kAgentMessageShutdown);
    EXPECT_EQ(GetExitCode(), 5);
    EXPECT_EQ(GetExitMessage(), "user quit");
    // The exit status outlives this test, so it is put back to code 0 and an empty message for
    // whatever runs next.
    SetExitStatus(0, "", false);
}

TEST_F(ThreadMessagesTest, PacketMessageHandsACopyOfTheDatagramAndItsSenderToTheCore) {
    std::string got;
    uint16_t port = 0;
    uint64_t socket = 0;
    CoreHooks::SetProcessPacket([&](const ByteVector& packet, const PacketSender& sender) {
        got.assign(packet.begin(), packet.end());
        port = sender.address.port;
        socket = sender.socketId;
    });
    PacketSender sender;
    sender.address = SockAddr::FromIPv4(0x7F000001, 3838);
    sender.socketId = 9;
    char datagram[] = "d1:md";
    // The length 5 leaves out the array's terminating zero: the text has five characters, the
    // array six bytes.
    EXPECT_TRUE(mt.AddMessage(new SyncProcessPacketThreadMessage(datagram, 5, sender)));
    datagram[0] = 'X';  // the message holds its own copy
    mt.ProcessPending();
    EXPECT_EQ(got, "d1:md");
    EXPECT_EQ(port, 3838);
    EXPECT_EQ(socket, 9u);
}

// ---- ScheduledTask

class Owner {
public:
    std::vector<bool> answers;  // consumed front first; true once empty
    int calls = 0;
    std::vector<std::string> args;

    // Answers are scripted. With an empty list the run counts as done at once; {false, false}
    // refuses two calls and accepts the third.
    bool Run() {
        ++calls;
        if (answers.empty()) return true;
        bool answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    void RunVoid() { ++calls; }
    bool RunWith(std::string arg) {
        args.push_back(arg);
        return true;
    }
};

// Taking the log texts also uses them up, so a second call in the same test sees just the lines
// written since the first. Lines of other components are dropped by their prefix.
std::vector<std::string> TaskLines() {
    std::vector<std::string> out;
    for (std::string& line : TakeNewLogTexts())
        if (line.rfind("ScheduledTask:", 0) == 0) out.push_back(line);
    return out;
}

class ScheduledTaskTest : public MessageThreadFixture {
protected:
    // Moves both clocks one second at a time, one cycle per second.
    void RunUntil(int64_t second) {
        // The loop ends because Cycle brings CoreNow up to the test clock set here. Single steps
        // make sure that no due time in between is jumped over: from 1000, RunUntil(1003) makes
        // three cycles. A target that is already reached does nothing.
        while (CoreNow < second) {
            g_testSteadySeconds = CoreNow + 1;
            Cycle();
        }
    }
    // Being a fixture member, it outlives the tasks declared in the test bodies, whose callbacks
    // hold a pointer to it.
    Owner owner;
};

TEST_F(ScheduledTaskTest, FirstScheduleRunsImmediatelyThenTheIntervalCountsFromTheLastRun) {
    ScheduledTask task(10, new ScheduledTaskCallback<Owner, &Owner::Run>(&owner), "sweep");
    task.Schedule("start");
    EXPECT_TRUE(task.IsImmediate());
    Cycle();
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(task.GetLastRun(), 1000);
    EXPECT_THAT(TaskLines(), ElementsAre("ScheduledTask: \"sweep\" invoked: immediately, reason:start"));

    RunUntil(1003);
    task.Schedule("again");
    EXPECT_TRUE(task.IsPending());
    EXPECT_FALSE(task.IsImmediate());
    // Last run plus interval, 1000 + 10. Counting from the Schedule call at 1003 would give 1013.
    EXPECT_EQ(task.GetNextDue(), 1010);
    RunUntil(1005);
    // Rescheduling a pending task only replaces the reason.
    task.Schedule("other");
    EXPECT_EQ(task.GetNextDue(), 1010);
    RunUntil(1009);
    EXPECT_EQ(owner.calls, 1);
    RunUntil(1010);
    EXPECT_EQ(owner.calls, 2);
    EXPECT_FALSE(task.IsPending());
    EXPECT_THAT(TaskLines(), ElementsAre("ScheduledTask: \"sweep\" invoked: timer, reason:other"));
}

TEST_F(ScheduledTaskTest, RefusedRunIsRetriedByTheTimerNextSecondWithoutALogLine) {
    // Two refusals, then an empty script, so the third call is the one that succeeds.
    owner.answers = {false, false};
    ScheduledTask task(10, new ScheduledTaskCallback<Owner, &Owner::Run>(&owner), "retry");
    task.ForceRun("now");
    Cycle();
    EXPECT_EQ(owner.calls, 1);
    EXPECT_TRUE(task.IsPending());
    // A refused run does not count as a run: the last run goes back to 0, the value of a task that
    // has not run yet, while the retry is set to 1000 + 1.
    EXPECT_EQ(task.GetLastRun(), 0);  // restored
    EXPECT_EQ(task.GetNextDue(), 1001);
    // More cycles within the same second do not call it again: no busy retry.
    Cycle();
    Cycle();
    EXPECT_EQ(owner.calls, 1);
    // The retry waits on the timer and not in the queue; a queued retry would be called again by
    // the two cycles above.
    EXPECT_EQ(mt.QueuedTaskCount(), 0u);
    EXPECT_THAT(TaskLines(), IsEmpty());

    RunUntil(1001);
    EXPECT_EQ(owner.calls, 2);
    EXPECT_THAT(TaskLines(), IsEmpty());
    RunUntil(1002);
    EXPECT_EQ(owner.calls, 3);
    EXPECT_EQ(task.GetLastRun(), 1002);
    // The accepted run alone is logged. It says "timer" although ForceRun began it, because the
    // timer made the last attempt, and the reason given to ForceRun has survived both refusals.
    EXPECT_THAT(TaskLines(), ElementsAre("ScheduledTask: \"retry\" invoked: timer, reason:now"));
    RunUntil(1005);
    EXPECT_EQ(owner.calls, 3);
}

TEST_F(ScheduledTaskTest, CancelAfterForceRunPreventsTheRun) {
    ScheduledTask task(10, new ScheduledTaskCallback<Owner, &Owner::Run>(&owner), "cancelled");
    task.ForceRun("go");
    // The cancel has to reach a run that is already due at once. Running on to 1020, past 1000 +
    // 10, also rules out a late start by the interval.
    task.Cancel();
    EXPECT_FALSE(task.IsPending());
    Cycle();
    RunUntil(1020);
    EXPECT_EQ(owner.calls, 0);
}

TEST_F(ScheduledTaskTest, CancelStopsTheRetriesOfARefusedRun) {
    // Without the cancel the calls would go on at 1002 (refused) and 1003 (accepted), giving 4 by
    // second 1005 instead of 2.
    owner.answers = {false, false, false};
    ScheduledTask task(10, new ScheduledTaskCallback<Owner, &Owner::Run>(&owner), "give-up");
    task.ForceRun("go");
    Cycle();
    RunUntil(1001);
    EXPECT_EQ(owner.calls, 2);
    task.Cancel();
    RunUntil(1005);
    EXPECT_EQ(owner.calls, 2);
}

TEST_F(ScheduledTaskTest, IntervalFunctionIsReadAtEachSchedule) {
    int interval = 5;
    ScheduledTask task([&] { return interval; }, new ScheduledTaskCallback<Owner, &Owner::Run>(&owner), "dyn");
    task.ForceRun("first");
    Cycle();
    // Changed between two schedules: the due time 1000 + 2 shows that the function is called
    // again, where a stored first value would give 1005.
    interval = 2;
    task.Schedule("second");
    EXPECT_EQ(task.GetNextDue(), 1002);
    RunUntil(1002);
    EXPECT_EQ(owner.calls, 2);
}

TEST_F(ScheduledTaskTest, EmptyIntervalFunctionThrowsWhenScheduled) {
    ScheduledTask task(std::function<int()>(), new ScheduledTaskCallback<Owner, &Owner::Run>(&owner), "broken");
    // Calling an empty std::function throws. Construction does not call it, so the error appears
    // at Schedule.
    EXPECT_THROW(task.Schedule("x"), std::bad_function_call);
}

TEST_F(ScheduledTaskTest, VoidAndArgumentCallbacks) {
    ScheduledTask plain(10, new ScheduledTaskVoidCallback<Owner, &Owner::RunVoid>(&owner), "void");
    ScheduledTask withArg(
        10, new ScheduledTaskCallbackWithArg<Owner, std::string, &Owner::RunWith>(&owner, std::string("peer")), "arg");
    plain.ForceRun("a");
    withArg.ForceRun("b");
    Cycle();
    withArg.ForceRun("c");
    Cycle();
    EXPECT_EQ(owner.calls, 1);
    // The argument lives in the callback and must survive the first run; moving it out there would
    // make the second entry empty.
    EXPECT_THAT(owner.args, ElementsAre("peer", "peer"));
    // A void method has no answer to give, so its run counts as accepted and no retry stays
    // pending.
    EXPECT_FALSE(plain.IsPending());
}

// ---- RemoveNextMtCycle

class Removable : public RemoveNextMtCycle {
public:
    // The counters belong to the test, so they can be read after the object is gone. The hook
    // counter may be null when a test does not look at it.
    explicit Removable(int* deleted, int* hooked = nullptr) : deleted_(deleted), hooked_(hooked) {}
    ~Removable() override { ++*deleted_; }

protected:
    void OnScheduleRemove() override {
        if (hooked_ != nullptr) ++*hooked_;
    }

private:
    int* deleted_;
    int* hooked_;
};

TEST_F(ThreadMessagesTest, ScheduledObjectIsDeletedInTheNextRemovalPassNotEarlier) {
    int deleted = 0;
    int hooked = 0;
    auto* object = new Removable(&deleted, &hooked);
    RemoveNextMtCycle::ScheduleRemove(object);
    // The hook runs inside ScheduleRemove, before any removal pass.
    EXPECT_EQ(hooked, 1);
    EXPECT_TRUE(object->IsScheduled());
    EXPECT_EQ(deleted, 0);
    mt.ProcessPending();
    EXPECT_EQ(deleted, 1);
    // A second pass must not find the object again; an entry left in the list would be deleted
    // twice.
    mt.ProcessPending();
    EXPECT_EQ(deleted, 1);
}

TEST_F(ThreadMessagesTest, RemovalListStorageIsKeptUpTo256EntriesAndReleasedAbove) {
    struct Case {
        int count;
        bool kept;
    };
    // The counts lie on both sides of the limit: 256 is still kept, 300 is released.
    for (const Case c : {Case{200, true}, Case{300, false}, Case{256, true}}) {
        mt.ProcessRemovals();
        int deleted = 0;
        for (int i = 0; i < c.count; ++i) RemoveNextMtCycle::ScheduleRemove(new Removable(&deleted));
        EXPECT_GE(mt.RemovalCapacity(), static_cast<size_t>(c.count));
        mt.ProcessPending();
        EXPECT_EQ(deleted, c.count);
        if (c.kept)
            EXPECT_GE(mt.RemovalCapacity(), static_cast<size_t>(c.count)) << c.count;
        else
            EXPECT_EQ(mt.RemovalCapacity(), 0u) << c.count;
        // Release the storage between cases.
        for (int i = 0; i < 300; ++i) RemoveNextMtCycle::ScheduleRemove(new Removable(&deleted));
        // 300 is above the limit, so this pass gives the storage back and the next case cannot
        // pass on capacity left by this one. It has to run before `deleted` goes out of scope,
        // since the objects count into it.
        mt.ProcessRemovals();
    }
}

// Fatal assertions: each runs in a child process.
class RemoveNextMtCycleDeathTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        // In this style the child is started by running the test binary anew up to the asserted
        // statement, which suits tests with threads better than going on from a bare fork.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        MessageThreadFixture::SetUp();
    }
};

// The assertion report goes to standard error, then SIGINT ends the process.
#define EXPECT_FATAL_ASSERT(statement, where)                  \
    EXPECT_EXIT(                                               \
        {                                                      \
            StartLogToStderr();                                \
            statement;                                         \
        },                                                     \
        ::testing::KilledBySignal(SIGINT), "assert failed " where)

TEST_F(RemoveNextMtCycleDeathTest, DeletingAnUnscheduledObjectStopsTheProcess) {
    int deleted = 0;
    // The text is matched against the child's standard error, so dying at a different assertion
    // fails the test. The child's changes to `deleted` do not reach this process.
    EXPECT_FATAL_ASSERT(delete new Removable(&deleted), "sync/core/RemoveNextMtCycle:10");
}

TEST_F(RemoveNextMtCycleDeathTest, SchedulingTwiceStopsTheProcess) {
    int deleted = 0;
    // The block counts as one macro argument as long as it has no comma outside parentheses;
    // braces do not protect commas.
    EXPECT_FATAL_ASSERT(
        {
            auto* object = new Removable(&deleted);
            RemoveNextMtCycle::ScheduleRemove(object);
            RemoveNextMtCycle::ScheduleRemove(object);
        },
        "sync/core/SyncMessageThread:794");
}

class SchedulesAnotherOnDelete : public RemoveNextMtCycle {
public:
    ~SchedulesAnotherOnDelete() override {
        // Static, because the new object keeps a pointer to it after this destructor has returned.
        static int deleted = 0;
        RemoveNextMtCycle::ScheduleRemove(new Removable(&deleted));
    }
};

TEST_F(RemoveNextMtCycleDeathTest, SchedulingDuringTheRemovalPassStopsTheProcess) {
    EXPECT_FATAL_ASSERT(
        {
            RemoveNextMtCycle::ScheduleRemove(new SchedulesAnotherOnDelete());
            SyncMessageThread::Get().ProcessRemovals();
        },
        "sync/core/SyncMessageThread:467");
}

}  // namespace
