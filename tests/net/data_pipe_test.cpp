/*
 * Builds short chains of pipes on a ConnectionPool and checks how state, errors, writes, time-outs
 * and deletion pass along them. State enters at the bottom pipe and climbs to the top, whereas a
 * close given to the top goes down first and the deletions then come back up. Much of the work is
 * queued, so most tests act, run a turn of the pool and then look. Pipes are created with new and
 * deleted by their own closing, which is why a test closes its chain and never deletes it. The
 * later tests use a real network thread.
 */
#include "net/DataPipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "NetTestPipes.h"
#include "errors/SyncErrors.h"
#include "support/Deadline.h"

namespace {

// Pipes write to log until they are deleted, and log is destroyed before the pool because it is
// declared after it. TearDown therefore has to drain the pool while both members still exist.
class DataPipeTest : public ::testing::Test {
protected:
    // Runs the pool's turns on the test thread until no pipe is left.
    void TearDown() override {
        // The limit of 100 turns makes a pipe that never closes show up as a failed count instead
        // of a hang.
        for (int i = 0; i < 100 && pool.pipeCount() != 0; ++i) pool.RunOnce();
        EXPECT_EQ(pool.pipeCount(), 0);
    }
    // The last argument is the second at which the pool's clock stands; the time-out tests count
    // from 100.
    ConnectionPool pool{"test", 1, false, 100};
    std::vector<std::string> log;
};

// Drives the bottom pipe by hand and watches the top one. After kConnected, a report of kInitial
// is dropped together with the error it carries, so the code remains SE_NO_ERROR.
TEST_F(DataPipeTest, StatesOnlyRiseAndTheFirstErrorStays) {
    auto* top = new NetTestPipe(&pool, "top", &log);
    auto* sink = new NetTestSink(&pool, "sink", &log);
    top->BindWithNext(sink);
    const DataPipeError first(SE_NET_TCP_ERROR);
    const DataPipeError second(SE_NET_STREAM_ERROR);
    struct Step {
        DataPipe::State state;
        const DataPipeError* error;
        DataPipe::State after;
        SYNC_ERROR code;
    } steps[] = {
        {DataPipe::kConnected, nullptr, DataPipe::kConnected, SE_NO_ERROR},
        {DataPipe::kInitial, &first, DataPipe::kConnected, SE_NO_ERROR},  // lower: nothing
        {DataPipe::kError, &first, DataPipe::kError, SE_NET_TCP_ERROR},
        {DataPipe::kError, &second, DataPipe::kError, SE_NET_TCP_ERROR},  // same: nothing
    };
    for (const Step& s : steps) {
        sink->DataPipeOnState(nullptr, s.state, s.error ? *s.error : DataPipeError());
        EXPECT_EQ(top->state(), s.after);
        EXPECT_EQ(top->error().code(), s.code);
    }
    // RaiseError replaces the stored error.
    top->RaiseError(second);
    // Unlike a repeated state report, RaiseError overwrites, and it acts on the pipe it is called
    // on: the sink below keeps the first code.
    EXPECT_EQ(top->error().code(), SE_NET_STREAM_ERROR);
    EXPECT_EQ(sink->error().code(), SE_NET_TCP_ERROR);
    top->Close();
}

TEST_F(DataPipeTest, CloseFromTheTopDeletesTheBottomFirst) {
    auto* top = new NetTestPipe(&pool, "top", &log);
    auto* sink = new NetTestSink(&pool, "sink", &log);
    top->BindWithNext(sink);
    sink->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    // Drops the lines written while binding and connecting, so that the comparison below sees the
    // close alone.
    log.clear();
    top->Close();
    // Close marks the whole chain at once, but the deletions wait for the pool's next turn.
    EXPECT_EQ(sink->state(), DataPipe::kClosing);
    pool.RunOnce();
    EXPECT_EQ(log, (std::vector<std::string>{"sink state 5 code 0", "sink deleted", "top state 5 code 0",
                                             "top deleted"}));
}

// Binding settles the mode in both directions: a 'c' takes over an 'e' from either neighbour,
// while a 'd' neither changes nor spreads. Two pipes with 'c' have nothing to take over and stay
// as they are.
TEST_F(DataPipeTest, BindingInheritsModeTransportAndInfo) {
    struct Case {
        char upper, lower, upperAfter, lowerAfter;
    } cases[] = {
        {'c', 'e', 'e', 'e'},
        {'e', 'c', 'e', 'e'},
        {'d', 'e', 'd', 'e'},
        {'c', 'c', 'c', 'c'},
    };
    for (const Case& c : cases) {
        auto* upper = new NetTestPipe(&pool, "upper");
        auto* lower = new NetTestPipe(&pool, "lower");
        upper->SetMode(c.upper);
        lower->SetMode(c.lower);
        upper->BindWithNext(lower);
        EXPECT_EQ(upper->encryptionMode(), c.upperAfter) << c.upper << c.lower;
        EXPECT_EQ(lower->encryptionMode(), c.lowerAfter) << c.upper << c.lower;
        lower->StartClock();
        upper->Close();
    }
    // The transport and the info learned at the bottom reach up to the first pipe that had them.
    auto* top = new NetTestPipe(&pool, "top");
    auto* middle = new NetTestPipe(&pool, "middle");
    auto* inner = new NetTestPipe(&pool, "inner");
    // The top knows its transport before the chain exists, so TCP learned at the bottom fills in
    // inner and middle but stops short of replacing uTP here. GetTerminalTransport asks the last
    // pipe of the chain instead and still answers TCP.
    top->SetKnownTransport(uTP);
    top->BindWithNext(middle);
    middle->BindWithNext(inner);
    auto* socket = new DataPipe(&pool, SockAddr::Parse("127.0.0.1:9"), TCP, true);
    inner->BindWithNext(socket);
    EXPECT_EQ(inner->GetTransport(), TCP);
    EXPECT_EQ(middle->GetTransport(), TCP);
    EXPECT_EQ(top->GetTransport(), uTP);
    EXPECT_EQ(top->GetTerminalTransport(), TCP);
    EXPECT_STREQ(middle->GetTransportName(), "TCP");
    EXPECT_EQ(top->info(), socket->info());
    // Without this check the comparison above would also pass if both pointers were null.
    EXPECT_TRUE(top->info());
    EXPECT_EQ(top->GetTerminalPipe(), socket);
    EXPECT_FALSE(inner->IsEncrypted());
    socket->StartClock();
    top->Close();
}

TEST_F(DataPipeTest, MissingNextPipeIsProtocolDisabled) {
    auto* pipe = new NetTestPipe(&pool, "late", &log);
    // BindWithNext reports the missing pipe through the queue, so the caller still sees kInitial
    // right after the call. SetNextPipe, used further down, raises the same error before it
    // returns.
    pipe->BindWithNext(nullptr);
    EXPECT_EQ(pipe->state(), DataPipe::kInitial);
    pool.RunOnce();
    EXPECT_EQ(pipe->state(), DataPipe::kError);
    EXPECT_EQ(pipe->error().code(), SE_NET_PROTOCOL_DISABLED);

    auto* now = new NetTestPipe(&pool, "now", &log);
    now->SetNextPipe(nullptr);
    EXPECT_EQ(now->state(), DataPipe::kError);
    EXPECT_EQ(now->error().code(), SE_NET_PROTOCOL_DISABLED);
    pipe->Close();
    now->Close();
}

TEST_F(DataPipeTest, BindFromMessageThreadAlignsStatesOnTheNetworkThread) {
    auto* sink = new NetTestSink(&pool, "sink", &log);
    // The state carries an error code although it is not kError, which shows that the bind hands
    // over both the state and the code.
    sink->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError(SE_NET_TCP_ERROR));
    auto* top = new NetTestPipe(&pool, "top", &log);
    // Joining right away means that the bind has finished queueing before the turn below runs, so
    // the result does not depend on timing.
    std::thread([&] { top->BindWithNextMT(sink); }).join();
    EXPECT_EQ(top->state(), DataPipe::kInitial);
    pool.RunOnce();
    EXPECT_EQ(top->state(), DataPipe::kConnected);
    EXPECT_EQ(top->error().code(), SE_NET_TCP_ERROR);
    top->Close();
}

// A pipe in error still takes ownership of a buffer given to it. If it left the buffer with the
// caller, the arena memory would stay in use after a write that can no longer happen.
TEST_F(DataPipeTest, WriteAfterErrorIsReleased) {
    auto* top = new NetTestPipe(&pool, "top");
    auto* sink = new NetTestSink(&pool, "sink");
    top->BindWithNext(sink);
    sink->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    sink->RaiseError(DataPipeError(SE_NET_TCP_ERROR));
    Memory::ArenaSpan buffer = NetTestBuffer(pool, 1);
    top->QueueWrite(std::move(buffer));
    // The buffer is looked at after the move on purpose: empty means that QueueWrite really took
    // it.
    EXPECT_TRUE(buffer.empty());
    // False means that nothing was waiting to be written, so the buffer was dropped at once and
    // not merely held back.
    EXPECT_FALSE(pool.FlushWrites());
    EXPECT_TRUE(sink->received.empty());
    top->Close();
}

TEST_F(DataPipeTest, TimeOutsFollowTheState) {
    auto* top = new NetTestPipe(&pool, "top", &log);
    auto* sink = new NetTestSink(&pool, "sink", &log);
    top->BindWithNext(sink);
    // A time-out of 0 expires while arming and never enters the wheel.
    EXPECT_FALSE(top->ArmTimeout(0));
    EXPECT_FALSE(top->armed);
    EXPECT_EQ(top->state(), DataPipe::kError);
    EXPECT_EQ(top->error().code(), SE_NET_TIMEOUT);
    // In state 3 arming does nothing.
    EXPECT_TRUE(top->ArmTimeout(30));
    // ArmTimeout still returned true here, so its result says that the pipe has not just expired,
    // not that it is in the wheel.
    EXPECT_FALSE(top->armed);
    // Arming twice files the pipe once; Closing disarms it.
    EXPECT_TRUE(sink->ArmTimeout(30));
    EXPECT_TRUE(sink->ArmTimeout(30));
    // The sink can be armed because the time-out error of the pipe above it did not travel down.
    EXPECT_TRUE(sink->armed);
    top->Close();
    EXPECT_FALSE(sink->armed);
    // Remove finds nothing, so the second arming left no stray entry that would later point to a
    // deleted pipe.
    EXPECT_FALSE(pool.wheel().Remove(sink));
}

// The top pipe has no running clock of its own and is measured by the activity of the pipe below.
// Armed at second 100 for 10 seconds it would expire at 110; the touch at 105 makes that 105 + 10
// = 115.
TEST_F(DataPipeTest, BorrowedClockExpiresWithTheSocketsActivity) {
    auto* top = new NetTestPipe(&pool, "top", &log);
    auto* sink = new NetTestSink(&pool, "sink", &log);
    top->BindWithNext(sink);
    sink->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    ASSERT_TRUE(top->ArmTimeout(10));
    // Traffic at second 105 moves the expiry to 115.
    sink->TouchClock(105);
    pool.wheel().Advance(115);
    EXPECT_EQ(top->state(), DataPipe::kConnected);
    // The limit itself is still within time, so the error comes with the step past 115.
    pool.wheel().Advance(116);
    EXPECT_EQ(top->state(), DataPipe::kError);
    EXPECT_EQ(top->error().code(), SE_NET_TIMEOUT);
    // A detached pipe keeps time from the detach.
    top->DetachNext();
    EXPECT_TRUE(top->clock.active);
    // The new clock starts from the pool's own second. That is still 100, because the test
    // advanced the wheel and not the pool, and it is not the 105 of the sink.
    EXPECT_EQ(top->clock.second, 100);
    // The sink still reports to the pipe above it: its Closed deletes both.
    sink->Close();
}

TEST_F(DataPipeTest, ResetNextWriteCallsBackWhenNothingIsLeft) {
    auto* pipe = new NetTestPipe(&pool, "pipe");
    uint8_t data[8] = {};
    struct Seen {
        int calls = 0;
    } seen;
    SocketPipe::WriteContinue next;
    next.destination = data;
    // Three bytes are wanted and the pipe's position is three bytes into the span, so 3 - 3 = 0
    // remain. That is the case in which the callback has to run at once, since no later read would
    // trigger it.
    next._nextWrite = 3;
    next.object = &seen;
    // The lambda captures nothing and reaches its counter through the object pointer that the
    // continuation carries.
    next.callback = [](void* object, SocketPipe::WriteContinue*) { ++static_cast<Seen*>(object)->calls; };
    // Three bytes of the span were consumed already.
    const_cast<SocketPipe::WriteContinue&>(pipe->readContinuation()).destination = data + 3;
    // The pipe keeps its position at data + 3; had it taken the destination from next, it would be
    // back at the start of the span.
    pipe->ResetNextWrite(std::span<const uint8_t>(data, sizeof(data)), next);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(pipe->readContinuation()._nextWrite, 0u);
    EXPECT_EQ(pipe->readContinuation().destination, data + 3);
    pipe->StartClock();
    pipe->Close();
}

// Each case queues work for "top" behind a task that deletes it: the queued
// work must find it gone and leave it alone (a sanitizer build shows a touch).
TEST_F(DataPipeTest, QueuedWorkSkipsAPipeDeletedBeforeItRuns) {
    using Setup = void (*)(ConnectionPool&, std::vector<std::string>*);
    struct Case {
        const char* what;
        Setup setup;
        std::vector<std::string> expected;
    };
    // This is the log of one orderly close from the bottom up. A second deletion, or a state
    // reported by work that should have been skipped, would add a line and fail the comparison.
    const std::vector<std::string> both = {"sink state 5 code 0", "sink deleted", "top state 5 code 0",
                                           "top deleted"};
    const Case cases[] = {
        {"Closed of a pipe that its detached lower pipe deletes first",
         [](ConnectionPool& pool, std::vector<std::string>* log) {
             auto* top = new NetTestPipe(&pool, "top", log);
             auto* sink = new NetTestSink(&pool, "sink", log);
             top->BindWithNext(sink);
             top->DetachNext();  // the sink still reports to top
             sink->Close();
             top->Close();
         },
         both},
        {"an error raised from another thread after the Close",
         [](ConnectionPool& pool, std::vector<std::string>* log) {
             auto* top = new NetTestPipe(&pool, "top", log);
             // The close is queued first and the thread is joined afterwards, so the error is
             // certain to stand behind the deletion in the queue.
             top->Close();
             std::thread([&] { top->DataPipeRaiseErrorMT(DataPipeError(SE_NET_TCP_ERROR)); }).join();
         },
         {"top state 5 code 0", "top deleted"}},
        {"a bind from another thread onto a closing pipe",
         [](ConnectionPool& pool, std::vector<std::string>* log) {
             auto* top = new NetTestPipe(&pool, "top", log);
             auto* sink = new NetTestSink(&pool, "sink", log);
             // The sink is already closing when it is bound, and its end takes the pipe above
             // along, so top needs no Close of its own.
             sink->Close();
             std::thread([&] { top->BindWithNextMT(sink); }).join();
         },
         both},
        {"the owner's release while the chain closes from below",
         [](ConnectionPool& pool, std::vector<std::string>* log) {
             auto* top = new NetTestPipe(&pool, "top", log);
             auto* sink = new NetTestSink(&pool, "sink", log);
             top->BindWithNext(sink);
             sink->Close();
             std::thread([&] { top->DeletePipePtr(); }).join();
         },
         both},
    };
    for (const Case& c : cases) {
        // The cases share one pool and one log, so each must start with an empty log and leave no
        // pipe behind.
        log.clear();
        c.setup(pool, &log);
        // A single turn has to be enough to run both the deletion and the work queued behind it.
        pool.RunOnce();
        EXPECT_EQ(log, c.expected) << c.what;
        EXPECT_EQ(pool.pipeCount(), 0) << c.what;
    }
}

// A middle pipe that notes how its owner's release reached it.
class CloseMTWitness : public NetTestPipe {
public:
    // Atomic because the network thread writes these fields and the test thread reads them. The
    // struct belongs to the test and must outlive the pipe that points to it.
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<bool> onNetworkThread{false};
        std::atomic<DataPipe*> from{nullptr};
    };
    CloseMTWitness(ConnectionPool* pool, Seen* seen) : NetTestPipe(pool, "middle"), seen_(seen) {}
    // Records the thread and the caller before it raises the count, then lets the base class do
    // the real work so that the chain still closes.
    void CloseMT(DataPipe* from) override {
        seen_->onNetworkThread.store(owner()->IsNetworkThread());
        seen_->from.store(from);
        seen_->calls.fetch_add(1);
        NetTestPipe::CloseMT(from);
    }

private:
    Seen* seen_;
};

// The owner takes the top pipe, the network thread binds the chain under it
// later (as for an accepted connection), and the owner lets go: the pipes
// below hear of it on the network thread, where their links were written.
TEST(DataPipeThreadsTest, AReleaseReachesThePipesBelowOnTheNetworkThread) {
    for (const bool releaseOnNetworkThread : {false, true}) {
        SCOPED_TRACE(releaseOnNetworkThread ? "released on the network thread" : "released by the owner");
        ConnectionPool pool("test", 1, false, 100);
        pool.StartNetworkThread([&] { pool.RunLoop(); });
        CloseMTWitness::Seen seen;
        auto* top = new NetTestPipe(&pool, "top");
        // Letting go of this pointer does not delete the pipe on the spot; it starts a close that
        // the network thread completes.
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(top);
        // Relaxed on purpose: like the map holding an accepted connection,
        // the owner learns nothing of the binding through it.
        std::atomic<bool> bound{false};
        // The pointer top is copied, while the pool, seen and bound are captured by reference, so
        // this scope has to stay alive until the task has run.
        pool.QueueNT([&, top] {
            auto* witness = new CloseMTWitness(&pool, &seen);
            witness->BindWithNext(new NetTestSink(&pool, "sink"));
            top->BindWithNext(witness);
            bound.store(true, std::memory_order_relaxed);
        });
        // One deadline covers both waits, the one for the binding and the one for the pipes to go.
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!bound.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // Releasing before the chain is bound would leave no pipe below to hear of it, so the test
        // stops here if the binding did not happen in time.
        ASSERT_TRUE(bound.load(std::memory_order_relaxed));
        if (releaseOnNetworkThread) {
            pool.QueueNT([&held] { held.reset(); });
        } else {
            held.reset();
        }
        while (pool.pipeCount() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_EQ(pool.pipeCount(), 0);
        pool.Stop();
        // Exactly one call, made by the pipe directly above, is expected whichever thread let go.
        EXPECT_EQ(seen.calls.load(), 1);
        EXPECT_TRUE(seen.onNetworkThread.load());
        EXPECT_EQ(seen.from.load(), top);
    }
}

// The pipe has no next pipe and has never been connected, so these calls have nothing to work on
// and end the process. Each death check runs in a child process, so the same pipe serves all four
// and still has to be closed here.
TEST(DataPipeDeathTest, ProgrammingErrorsStop) {
    ConnectionPool pool("test", 1, false, 0);
    auto* pipe = new NetTestPipe(&pool, "pipe");
    EXPECT_DEATH(pipe->GetTransport(), "");
    EXPECT_DEATH(pipe->IsEncrypted(), "");
    EXPECT_DEATH(pipe->AccountTraffic(nullptr, 1), "");
    EXPECT_DEATH(pipe->QueueWrite(NetTestBuffer(pool, 1)), "");
    pipe->StartClock();
    pipe->Close();
    for (int i = 0; i < 10 && pool.pipeCount() != 0; ++i) pool.RunOnce();
}

}  // namespace
