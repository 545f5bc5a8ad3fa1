/*
 * Tests a connection inside one process: a pool joins two pipe ends, and what is written to one
 * side is read on the other. The fixture registers two identities, opens a pair on the pool's
 * network thread and puts a reader that checks a byte pattern on each end. Tests then write, close
 * or break one side and watch the states, errors and totals of both. Data moves only within the
 * allowance of the sending pipe's quota ticket, so a test that wants bytes to arrive grants one
 * first.
 */
#include "net/InProcPipe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TcpTestPipes.h"
#include "errors/SyncErrors.h"
#include "util/net/RatePool.h"

namespace {

// Consecutive byte values from seed on, wrapping at 256, so different seeds give different
// identities. Seed 100 puts 118 and 119 into bytes 18 and 19.
InProcPool::Identity InProcTestIdentity(uint8_t seed) {
    InProcPool::Identity identity{};
    for (size_t i = 0; i < identity.bytes.size(); ++i) identity.bytes[i] = static_cast<uint8_t>(seed + i);
    return identity;
}

// A connected pair with a pattern reader on each side.
class InProcPipeTest : public ::testing::Test {
protected:
    // The readers were built with a pointer to the pool, so they go while it still exists.
    void TearDown() override {
        connectingReader.reset();
        acceptingReader.reset();
    }
    // Opens the pair and initialises both chains on the network thread.
    void OpenPair() {
        const InProcPool::Identity server = InProcTestIdentity(1);
        const InProcPool::Identity client = InProcTestIdentity(40);
        pool.Listen(server, false);
        // The client is registered as well, because its address serves as the source and
        // OpenPipePair refuses a source that is not registered.
        const SockAddr source = pool.Listen(client, false);
        TcpTestRunOn(pool, [&] {
            InProcPool::Identity seen{};
            // The callback runs before OpenPipePair returns: accepting and seen are checked right
            // after the call.
            connecting = pool.OpenPipePair(nullptr, server, source, [&](InProcPipe* pipe, const InProcPool::Identity& id) {
                accepting = pipe;
                seen = id;
            });
            ASSERT_NE(connecting, nullptr);
            ASSERT_NE(accepting, nullptr);
            EXPECT_EQ(seen, client);
            auto* up = new TcpTestReader(&pool);
            auto* down = new TcpTestReader(&pool);
            up->BindWithNext(connecting);
            down->BindWithNext(accepting);
            connectingReader = std::static_pointer_cast<TcpTestReader>(
                std::shared_ptr<DataPipe>(DataPipe::MakeShared(up)));
            acceptingReader = std::static_pointer_cast<TcpTestReader>(
                std::shared_ptr<DataPipe>(DataPipe::MakeShared(down)));
            // The connecting side waits for the accepting side.
            up->StackInitialized();
            EXPECT_EQ(up->state(), DataPipe::kInitial);
            down->StackInitialized();
            EXPECT_EQ(down->state(), DataPipe::kConnected);
            EXPECT_EQ(up->state(), DataPipe::kConnected);
        });
    }
    // position is the offset within the pattern, which lets the receiving reader notice bytes that
    // are lost or out of place.
    void Send(TcpTestReader& reader, uint64_t position, uint64_t size) {
        reader.QueueWrite(TcpTestPatternBuffer(pool, position, size));
    }

    // Both quota pools are declared before the pipe pool, which gets pointers to them, so they are
    // destroyed after it.
    Quota::Pool upload;
    Quota::Pool download;
    InProcPool pool{Quota::Links{&upload, &download}};
    // Plain pointers to the two ends; they do not keep the ends alive, so they are of use only
    // while the readers exist.
    InProcPipe* connecting = nullptr;
    InProcPipe* accepting = nullptr;
    std::shared_ptr<TcpTestReader> connectingReader;
    std::shared_ptr<TcpTestReader> acceptingReader;
};

// Fresh tickets have no allowance until a quota tick: tests grant it.
void InProcTestGrant(InProcPipe* pipe, uint64_t bytes) { pipe->tickets().first->base.store(bytes); }

TEST_F(InProcPipeTest, ListenTable) {
    const InProcPool::Identity a = InProcTestIdentity(100);
    const InProcPool::Identity b = InProcTestIdentity(150);
    const SockAddr first = pool.Listen(a, false);
    EXPECT_EQ(first.family, SockAddr::kFamilyInProc);
    // The port comes from identity bytes 18 and 19: for seed 100 it is (118 << 8) | 119 = 30327.
    EXPECT_EQ(first.port, (a.bytes[18] << 8) | a.bytes[19]);
    // With false, listening again gives the same address back. With true it gives a new one, yet
    // FindListener goes on reporting the first.
    EXPECT_EQ(pool.Listen(a, false), first);
    const SockAddr second = pool.Listen(a, true);
    EXPECT_FALSE(second == first);
    const SockAddr other = pool.Listen(b, false);
    EXPECT_EQ(pool.FindListener(a), first);
    pool.Unlisten(a);
    EXPECT_FALSE(pool.FindListener(a).has_value());
    EXPECT_EQ(pool.FindListener(b), other);
    // Not listening, or from an address that is not registered: no pipe.
    EXPECT_EQ(pool.OpenPipePair(nullptr, a, other, nullptr), nullptr);
    // b still listens, so the source is what fails here: first belonged to a, which is no longer
    // registered.
    EXPECT_EQ(pool.OpenPipePair(nullptr, b, first, nullptr), nullptr);
}

TEST_F(InProcPipeTest, BytesCrossBothWays) {
    OpenPair();
    TcpTestRunOn(pool, [&] {
        // Far more than the test sends, so the quota does not hold anything back.
        InProcTestGrant(connecting, 1 << 30);
        InProcTestGrant(accepting, 1 << 30);
    });
    // 3145728 bytes in each direction: 31 writes of 100000 and a last one of 45728.
    constexpr uint64_t kSize = 3 << 20;
    for (uint64_t at = 0; at < kSize; at += 100000) {
        Send(*connectingReader, at, std::min<uint64_t>(100000, kSize - at));
        Send(*acceptingReader, at, std::min<uint64_t>(100000, kSize - at));
    }
    ASSERT_TRUE(acceptingReader->WaitForBytes(kSize));
    ASSERT_TRUE(connectingReader->WaitForBytes(kSize));
    EXPECT_EQ(acceptingReader->mismatches(), 0u);
    EXPECT_EQ(connectingReader->mismatches(), 0u);
    EXPECT_EQ(TcpTestRunOn(pool, [&] { return connecting->SentTotal(); }), static_cast<int64_t>(kSize));
    EXPECT_EQ(TcpTestRunOn(pool, [&] { return accepting->ReceivedTotal(); }), static_cast<int64_t>(kSize));
}

TEST_F(InProcPipeTest, AllowanceSmallerThanAPieceSendsPart) {
    OpenPair();
    TcpTestRunOn(pool, [&] { InProcTestGrant(connecting, 1000); });
    Send(*connectingReader, 0, 3000);
    ASSERT_TRUE(acceptingReader->WaitForBytes(1000));
    TcpTestRunOn(pool, [&] {
        // Exactly the granted 1000 bytes crossed. The other 2000 stay queued with a send still
        // scheduled, so the new grant is enough to move them without another write.
        EXPECT_EQ(acceptingReader->received(), 1000u);
        EXPECT_TRUE(connecting->queue().HasData());
        EXPECT_TRUE(connecting->sendScheduled());
        InProcTestGrant(connecting, 1 << 20);
    });
    ASSERT_TRUE(acceptingReader->WaitForBytes(3000));
    EXPECT_EQ(acceptingReader->mismatches(), 0u);
    EXPECT_FALSE(TcpTestRunOn(pool, [&] { return connecting->queue().HasData(); }));
}

TEST_F(InProcPipeTest, ClearedPeerFailsTheSend) {
    OpenPair();
    TcpTestRunOn(pool, [&] {
        InProcTestGrant(connecting, 1 << 20);
        connecting->SetPeer(nullptr);
        const uint8_t byte = 1;
        // The write succeeds because it just queues the byte; the missing peer is noticed when the
        // queue is sent.
        EXPECT_TRUE(connecting->Write(std::span<const uint8_t>(&byte, 1)));
    });
    ASSERT_TRUE(connectingReader->WaitForState(DataPipe::kError));
    TcpTestRunOn(pool, [&] {
        EXPECT_EQ(connecting->error().code(), SE_NET_STREAM_ERROR);
        EXPECT_EQ(connecting->error().message(), "destination pipe not found");
        EXPECT_EQ(acceptingReader->received(), 0u);
        // The other side's link goes too, so that neither outlives the other's pointer.
        accepting->SetPeer(nullptr);
    });
}

// An allocator that has nothing to give.
class InProcTestNoMemory : public Memory::ArenaMemAlloc {
public:
    void* Alloc(size_t) override { return nullptr; }
};

TEST_F(InProcPipeTest, WriteWithoutRoomFailsThePipe) {
    OpenPair();
    InProcTestNoMemory none;
    const bool taken = TcpTestRunOn(pool, [&] {
        // The allocator is swapped and put back within one turn of the network thread, so no other
        // turn of that thread runs without memory.
        Memory::ArenaMemAlloc* before = Memory::GetArenaAllocator();
        Memory::SetArenaAllocator(&none);
        // Larger than the queue's prepared blocks: a new block is needed.
        const std::vector<uint8_t> bytes(40000, 7);
        const bool result = connecting->Write(bytes);
        Memory::SetArenaAllocator(before);
        return result;
    });
    // The failure shows twice: the write returns false, and the pipe goes into the error state,
    // without any part of the data reaching the other side.
    EXPECT_FALSE(taken);
    ASSERT_TRUE(connectingReader->WaitForState(DataPipe::kError));
    EXPECT_EQ(TcpTestRunOn(pool, [&] { return connecting->error().code(); }), SE_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(acceptingReader->received(), 0u);
}

TEST_F(InProcPipeTest, ClosingOneSideEndsTheOther) {
    for (bool closeConnecting : {true, false}) {
        SCOPED_TRACE(closeConnecting ? "close connecting" : "close accepting");
        OpenPair();
        // closed refers to the fixture's own pointer, so resetting it releases that reader. other
        // is a second owner and has to be reset as well before the next round.
        std::shared_ptr<TcpTestReader>& closed = closeConnecting ? connectingReader : acceptingReader;
        std::shared_ptr<TcpTestReader> other = closeConnecting ? acceptingReader : connectingReader;
        closed.reset();
        ASSERT_TRUE(other->WaitForState(DataPipe::kError));
        EXPECT_EQ(TcpTestRunOn(pool, [&] { return other->error().code(); }), SE_CONNECTION_EOF);
        connectingReader.reset();
        acceptingReader.reset();
        other.reset();
        // Takes both identities off the list, so that the next OpenPair registers them afresh.
        pool.Unlisten(InProcTestIdentity(1));
        pool.Unlisten(InProcTestIdentity(40));
    }
}

}  // namespace
