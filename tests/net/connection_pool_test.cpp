#include "net/ConnectionPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "NetTestPipes.h"
#include "fs/LineCapture.h"

namespace {

// A connected two-pipe chain: top over a sink.
struct PoolTestChain {
    PoolTestChain(ConnectionPool& pool, std::vector<std::string>* log = nullptr)
        : top(new NetTestPipe(&pool, "top", log)), sink(new NetTestSink(&pool, "sink", log)) {
        top->BindWithNext(sink);
        sink->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    }
    NetTestPipe* top;
    NetTestSink* sink;
};

// Runs the pool's turns on the calling thread until the pool counts no pipe.
void PoolTestDrain(ConnectionPool& pool) {
    for (int i = 0; i < 100 && pool.pipeCount() != 0; ++i) pool.RunOnce();
    ASSERT_EQ(pool.pipeCount(), 0);
}

TEST(ConnectionPoolTest, QueuedFunctionsRunInOrderAndNestedOnesNextTurn) {
    ConnectionPool pool("test", 1, false, 0);
    std::vector<int> ran;
    std::atomic<bool> first{false};
    std::thread a([&] {
        pool.QueueNT([&] { ran.push_back(1); });
        first = true;
    });
    std::thread b([&] {
        while (!first) std::this_thread::yield();
        pool.QueueNT([&] {
            ran.push_back(2);
            pool.QueueNT([&] { ran.push_back(3); });
        });
    });
    a.join();
    b.join();
    pool.RunOnce();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    pool.RunOnce();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(ConnectionPoolTest, FullRingSpillsInOrderWithOneSlowLine) {
    LineCapture capture;
    ConnectionPool pool("test", 1, false, 0);
    PoolTestChain chain(pool);
    // Queued from a thread other than the pool's.
    std::thread producer([&] {
        for (uint32_t i = 0; i < 5000; ++i) chain.top->QueueWrite(NetTestBuffer(pool, i));
    });
    producer.join();
    EXPECT_EQ(pool.writeQueue().overflowCount(), 5000u - 4096u);
    EXPECT_TRUE(pool.FlushWrites());
    std::vector<uint32_t> expected(5000);
    for (uint32_t i = 0; i < 5000; ++i) expected[i] = i;
    EXPECT_EQ(chain.sink->received, expected);
    const std::vector<std::string> lines = capture.Take();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("pool writes are slow") != std::string::npos; }),
              1);
    EXPECT_FALSE(pool.FlushWrites());
    chain.top->Close();
    PoolTestDrain(pool);
}

TEST(ConnectionPoolTest, EightThreadsKeepEachPipesOrder) {
    ConnectionPool pool("test", 1, false, 0);
    std::vector<PoolTestChain> chains;
    for (int i = 0; i < 8; ++i) chains.emplace_back(pool);
    pool.StartNetworkThread([&] { pool.RunLoop(); });
    constexpr uint32_t kWrites = 3000;
    std::vector<std::thread> producers;
    for (int t = 0; t < 8; ++t) {
        producers.emplace_back([&, t] {
            for (uint32_t i = 0; i < kWrites; ++i) chains[t].top->QueueWrite(NetTestBuffer(pool, i));
        });
    }
    for (std::thread& producer : producers) producer.join();
    // Everything queued before this function runs after the writes' flush.
    for (;;) {
        std::promise<bool> done;
        pool.QueueNT([&] {
            pool.FlushWrites();
            bool all = true;
            for (PoolTestChain& chain : chains) all = all && chain.sink->received.size() == kWrites;
            done.set_value(all);
        });
        if (done.get_future().get()) break;
    }
    std::promise<void> closed;
    pool.QueueNT([&] {
        for (PoolTestChain& chain : chains) {
            std::vector<uint32_t> expected(kWrites);
            for (uint32_t i = 0; i < kWrites; ++i) expected[i] = i;
            EXPECT_EQ(chain.sink->received, expected);
            chain.top->Close();
        }
        closed.set_value();
    });
    closed.get_future().get();
    while (!pool.IsEmpty()) std::this_thread::yield();
    EXPECT_TRUE(pool.Stop());
    EXPECT_FALSE(pool.Stop());
}

TEST(ConnectionPoolTest, FlushStopsAfterTheBufferCrossingTheLimitRoundRobin) {
    ConnectionPool pool("test", 1, false, 0);
    std::vector<PoolTestChain> chains;
    for (int i = 0; i < 3; ++i) chains.emplace_back(pool);
    constexpr uint64_t kSize = 300000;
    // Written on the pool's thread: straight into the batches.
    for (uint32_t i = 0; i < 6; ++i) {
        for (PoolTestChain& chain : chains) chain.top->QueueWrite(NetTestBuffer(pool, i, kSize));
    }
    std::thread producer([&] {
        for (PoolTestChain& chain : chains) chain.top->QueueWrite(NetTestBuffer(pool, 6, kSize));
    });
    producer.join();
    struct Turn {
        uint64_t a, b, c;
    } turns[] = {
        {4, 0, 0},  // 1,200,000 bytes: the fourth buffer crossed the limit
        {4, 4, 0},
        {4, 4, 4},
        {7, 5, 4},  // the first's last three, then one of the second's
        {7, 6, 7},
        {7, 7, 7},
    };
    for (const Turn& turn : turns) {
        EXPECT_TRUE(pool.FlushWrites());
        EXPECT_EQ(chains[0].sink->received.size(), turn.a);
        EXPECT_EQ(chains[1].sink->received.size(), turn.b);
        EXPECT_EQ(chains[2].sink->received.size(), turn.c);
    }
    EXPECT_EQ(chains[0].sink->received, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(pool.pendingBatchCount(), 0u);
    for (PoolTestChain& chain : chains) chain.top->Close();
    PoolTestDrain(pool);
}

TEST(ConnectionPoolTest, TrimFreesTheBurstGradually) {
    ConnectionPool pool("test", 1, false, 0);
    {
        std::vector<Memory::ArenaSpan> burst;
        for (int i = 0; i < 10; ++i) burst.push_back(pool.AllocIncoming(ConnectionPool::kArenaBlockSize + 1));
        for (Memory::ArenaSpan& span : burst) span.Reset();
    }
    MemArenaList& arenas = pool.incoming().cursor.blocks();
    ASSERT_EQ(arenas.size(), 10u);
    const size_t left[] = {10, 10, 9, 5, 2, 0};
    for (int second = 1; second <= 6; ++second) {
        pool.TrimArena(second);
        pool.TrimArena(second);  // once a second
        EXPECT_EQ(arenas.size(), left[second - 1]) << second;
    }
}

// Only the last outgoing piece can shrink: the next one then starts right
// after what it kept.
TEST(ConnectionPoolTest, TheLastOutgoingPieceGivesBackItsUnusedTail) {
    ConnectionPool pool("test", 1, false, 0);
    Memory::ArenaSpan first = pool.AllocOutgoing(2048);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(pool.ShrinkOutgoing(first.data, 2048, 100));
    Memory::ArenaSpan second = pool.AllocOutgoing(64);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.data, first.data + 100);
    // Cut before second: it stays as it is.
    EXPECT_FALSE(pool.ShrinkOutgoing(first.data, 100, 10));
    Memory::ArenaSpan third = pool.AllocOutgoing(8);
    EXPECT_EQ(third.data, second.data + 64);
}

// A stopped pool has no thread to ask: it answers at once, and a pause
// given meanwhile is not left queued to undo a Resume once it runs again.
TEST(ConnectionPoolTest, AStoppedPoolAnswersAndPausesAtOnce) {
    ConnectionPool pool("stopped", 1, false, 0);
    pool.StartNetworkThread([&] { pool.RunLoop(); });
    ASSERT_TRUE(pool.Stop());
    EXPECT_TRUE(pool.IsEmpty());
    EXPECT_TRUE(PauseAllPools({&pool}));
    EXPECT_TRUE(pool.paused());
    pool.Resume();
    pool.StartNetworkThread([&] { pool.RunLoop(); });
    // A round trip through the thread: whatever was queued has run.
    EXPECT_TRUE(pool.IsEmpty());
    EXPECT_FALSE(pool.paused());
    EXPECT_TRUE(pool.accepting());
    EXPECT_TRUE(pool.Stop());
}

// A pool whose body says when it is ready, as the UDP events loop does.
class MarkingPool : public ConnectionPool {
public:
    MarkingPool() : ConnectionPool("start", 1, false, 0) {}
    using ConnectionPool::MarkStarted;
};

// A starter returns once the network thread counts as started: as it enters
// its body, or when a body that marks its own start has done so; also when
// the body has already left (a loop that failed at once) and when the pool
// was stopped first. A restarted pool is waited for anew.
TEST(ConnectionPoolTest, TheStartWaitEndsOnceTheThreadIsStartedOrThePoolStopped) {
    struct Case {
        const char* name;
        bool runsLoop;  // else the body returns at once
        bool marksStart;
        bool stopFirst;
        bool restart;
    };
    const Case cases[] = {
        {"loop", true, false, false, false},
        {"body left at once", false, false, false, false},
        {"body left before it marked", false, true, false, false},
        {"body marks its start", true, true, false, false},
        {"stopped before the wait", true, false, true, false},
        {"restarted", true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkingPool pool;
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::atomic<bool> ready{false};
        auto body = [&pool, &c, opened, &ready] {
            if (!c.runsLoop) return;
            if (c.marksStart) {
                opened.wait();
                ready = true;
                pool.MarkStarted();
            }
            pool.RunLoop();
        };
        pool.StartNetworkThread(body, c.marksStart);
        if (c.restart) {
            pool.WaitUntilStarted();
            ASSERT_TRUE(pool.Stop());
            pool.StartNetworkThread(body);
        }
        if (c.stopFirst) {
            ASSERT_TRUE(pool.Stop());
        }
        std::promise<bool> started;
        std::future<bool> waited = started.get_future();
        std::thread starter([&] {
            pool.WaitUntilStarted();
            const bool inBody = pool.inLoop() || !c.runsLoop || pool.stopped();
            started.set_value(inBody && (!c.marksStart || !c.runsLoop || ready));
        });
        // Before its mark the body holds its starter.
        if (c.marksStart && c.runsLoop) {
            EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        }
        gate.set_value();
        const bool ended = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(ended);
        if (ended) {
            EXPECT_TRUE(waited.get());
        }
        pool.Stop();
        starter.join();
    }
}

TEST(ConnectionPoolTest, PauseAllPoolsWaitsForThePipes) {
    ConnectionPool first("first", 1, false, 0);
    ConnectionPool second("second", 2, false, 0);
    first.StartNetworkThread([&] { first.RunLoop(); });
    second.StartNetworkThread([&] { second.RunLoop(); });
    EXPECT_TRUE(first.IsEmpty());
    auto* pipe = new NetTestSink(&second, "sink");
    std::shared_ptr<DataPipe> owner = DataPipe::MakeShared(pipe);
    const std::vector<ConnectionPool*> pools{&first, &second};
    EXPECT_FALSE(PauseAllPools(pools));
    EXPECT_FALSE(first.accepting());
    owner.reset();
    while (!PauseAllPools(pools)) std::this_thread::yield();
    EXPECT_TRUE(second.paused());
    second.Resume();
    EXPECT_TRUE(second.accepting());
    EXPECT_FALSE(second.paused());
    EXPECT_TRUE(first.Stop());
    EXPECT_TRUE(second.Stop());
    EXPECT_FALSE(second.Stop());
}

TEST(ConnectionPoolTest, ReleasedPipeLingersUntilItsDataLeavesOrTheCountRunsOut) {
    struct Case {
        bool drains;
        int64_t timeout;
        int turnsBeforeDeleted;
    } cases[] = {{true, 30, 2}, {false, 3, 2}};
    for (const Case& c : cases) {
        ConnectionPool pool("test", 1, false, 0, c.timeout);
        std::vector<std::string> log;
        PoolTestChain chain(pool, &log);
        chain.sink->canWrite = false;
        std::thread producer([&] { chain.top->QueueWrite(NetTestBuffer(pool, 7)); });
        producer.join();
        std::shared_ptr<DataPipe> owner = DataPipe::MakeShared(chain.top);
        pool.FlushWrites();
        owner.reset();
        // The turn files the pipe, and its first second tick counts one down.
        pool.RunOnce();
        ASSERT_EQ(pool.lingeringCount(), 1u);
        int turns = 0;
        while (pool.lingeringCount() != 0 && turns < 100) {
            ++turns;
            if (c.drains && turns == 2) {
                chain.sink->canWrite = true;
                pool.FlushWrites();
                EXPECT_EQ(chain.sink->received, std::vector<uint32_t>{7});
            }
            pool.ProcessLingering();
        }
        EXPECT_EQ(turns, c.turnsBeforeDeleted);
        PoolTestDrain(pool);
        EXPECT_EQ(log.back(), "top deleted");
    }
}

// A pipe released right after its last write is filed while the write is
// still queued; it goes in the turn that writes it, not at the next second
// (the peer learns of the close only then), unless the data is still held
// below.
TEST(ConnectionPoolTest, ReleasedPipeGoesInTheTurnItsQueuedDataLeaves) {
    struct Case {
        bool heldBelow;
        size_t lingeringAfterTurn;
    } cases[] = {{false, 0}, {true, 1}};
    for (const Case& c : cases) {
        ConnectionPool pool("test", 1, false, 0);
        std::vector<std::string> log;
        PoolTestChain chain(pool, &log);
        // The first turn takes the pool's first second: the next is a second away.
        pool.QueueNT([] {});
        pool.RunOnce();
        std::thread producer([&] { chain.top->QueueWrite(NetTestBuffer(pool, 7)); });
        producer.join();
        chain.sink->pending = c.heldBelow;
        std::shared_ptr<DataPipe> owner = DataPipe::MakeShared(chain.top);
        owner.reset();
        pool.RunOnce();
        EXPECT_EQ(chain.sink->received, std::vector<uint32_t>{7});
        EXPECT_EQ(pool.lingeringCount(), c.lingeringAfterTurn) << "held below: " << c.heldBelow;
        chain.sink->pending = false;
        pool.ProcessLingering();
        PoolTestDrain(pool);
        EXPECT_EQ(log.back(), "top deleted");
    }
}

TEST(ConnectionPoolTest, LingeringPipeClosedFromBelowLeavesTheList) {
    ConnectionPool pool("test", 1, false, 0);
    PoolTestChain chain(pool);
    chain.sink->pending = true;
    std::shared_ptr<DataPipe> owner = DataPipe::MakeShared(chain.top);
    owner.reset();
    pool.RunOnce();
    ASSERT_EQ(pool.lingeringCount(), 1u);
    // The connection fails while the pipe waits for its data to leave.
    chain.sink->Close();
    PoolTestDrain(pool);
    EXPECT_EQ(pool.lingeringCount(), 0u);
    pool.ProcessLingering();
}

TEST(ConnectionPoolTest, ClosingDropsQueuedWrites) {
    ConnectionPool pool("test", 1, false, 0);
    PoolTestChain chain(pool);
    std::thread producer([&] {
        for (uint32_t i = 0; i < 10; ++i) chain.top->QueueWrite(NetTestBuffer(pool, i));
    });
    producer.join();
    chain.sink->Close();
    EXPECT_FALSE(pool.FlushWrites());
    EXPECT_TRUE(chain.sink->received.empty());
    PoolTestDrain(pool);
}

TEST(ConnectionPoolTest, CloseFromBelowDropsWritesQueuedForThePipesAbove) {
    ConnectionPool pool("test", 1, false, 0);
    std::vector<std::string> log;
    auto* top = new NetTestPipe(&pool, "top", &log);
    auto* middle = new NetTestPipe(&pool, "middle", &log);
    auto* sink = new NetTestSink(&pool, "sink", &log);
    middle->BindWithNext(sink);
    top->BindWithNext(middle);
    sink->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    std::thread producer([&] {
        for (uint32_t i = 0; i < 10; ++i) top->QueueWrite(NetTestBuffer(pool, i));
    });
    producer.join();
    sink->Close();
    pool.RunOnce();
    EXPECT_EQ(pool.pipeCount(), 0);
    EXPECT_EQ(log.back(), "top deleted");
    // Nothing is left for the deleted pipes.
    EXPECT_FALSE(pool.FlushWrites());
    EXPECT_EQ(pool.pendingBatchCount(), 0u);
}

TEST(ConnectionPoolTest, QueueWriteDataKeepsOrderAndLeavesARefusedBufferWithTheCaller) {
    ConnectionPool pool("test", 1, false, 0);
    PoolTestChain chain(pool);
    std::thread producer([&] {
        for (uint32_t i = 0; i < 4; ++i) {
            if (i % 2 == 0) {
                EXPECT_TRUE(chain.top->QueueWriteData(NetTestBuffer(pool, i)));
            } else {
                chain.top->QueueWrite(NetTestBuffer(pool, i));
            }
        }
    });
    producer.join();
    EXPECT_TRUE(pool.FlushWrites());
    EXPECT_EQ(chain.sink->received, (std::vector<uint32_t>{0, 1, 2, 3}));

    chain.top->RaiseError(DataPipeError(SE_NET_TCP_ERROR));
    Memory::ArenaSpan body = NetTestBuffer(pool, 7);
    uint8_t* const bytes = body.data;
    EXPECT_FALSE(chain.top->QueueWriteData(std::move(body)));
    EXPECT_EQ(body.data, bytes) << "the caller still holds the buffer";
    EXPECT_FALSE(body.empty());
    body.Reset();
    Memory::ArenaSpan dropped = NetTestBuffer(pool, 8);
    chain.top->QueueWrite(std::move(dropped));
    EXPECT_TRUE(dropped.empty()) << "a plain write is released";
    chain.top->Close();
    PoolTestDrain(pool);
}

TEST(ConnectionPoolTest, WritesQueuedForAPipeGoDownBeforeADirectWriterTakesOver) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "pipe full" : "pipe ready");
        ConnectionPool pool("test", 1, false, 0);
        PoolTestChain chain(pool);
        chain.sink->canWrite = !full;
        std::thread([&] { chain.top->QueueWrite(NetTestBuffer(pool, 0)); }).join();
        // One write waits in the pipe's batch (when full), one in the ring.
        pool.FlushWrites();
        std::thread([&] { chain.top->QueueWrite(NetTestBuffer(pool, 1)); }).join();
        pool.FlushQueuedWritesTo(chain.sink);
        chain.sink->WriteBuffer(NetTestBuffer(pool, 2));
        EXPECT_FALSE(pool.FlushWrites()) << "nothing left behind the direct write";
        EXPECT_EQ(chain.sink->received, (std::vector<uint32_t>{0, 1, 2}));
        EXPECT_EQ(pool.pendingBatchCount(), 0u);
        chain.sink->canWrite = true;
        chain.top->Close();
        PoolTestDrain(pool);
    }
}

TEST(ConnectionPoolTest, TheLingeringCountIsTheNetworkDefaultTimeOutAtConstruction) {
    EXPECT_EQ(ConnectionPool("test", 1, false, 0).defaultTimeout(), 30) << "nothing installed";
    ConnectionPool::SetNetDefaultTimeoutReader([] { return int64_t(45); });
    EXPECT_EQ(ConnectionPool("test", 1, false, 0).defaultTimeout(), 45);
    EXPECT_EQ(ConnectionPool("test", 1, false, 0, 5).defaultTimeout(), 5) << "given explicitly";
    ConnectionPool::SetNetDefaultTimeoutReader(nullptr);
    EXPECT_EQ(ConnectionPool("test", 1, false, 0).defaultTimeout(), 30);
}

}  // namespace
