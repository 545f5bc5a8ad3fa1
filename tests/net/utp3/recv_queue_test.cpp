/*
 * Checks the receive queue, which puts packets back in order and hands their payload to a reader.
 * A Writer stores datagrams into blocks of 64 slots by their distance from the base sequence
 * number and publishes them when it closes or reaches its batch limit. Dispatch then turns the
 * gap-free run at the front into chunks on a delivery ring, and ReadReady passes those bytes to a
 * callback. The usual order is therefore set the base, store, close the writer, dispatch, read.
 * Payload bytes are derived from the sequence number, so a misplaced or repeated packet shows in
 * the stream. The last test runs the reader on a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/RecvQueue.h"
#include "util/memory/MemArena.h"

using Utp3::RecvQueue;

namespace utp3_recv_queue_test {
namespace {

constexpr uint64_t kPacketSize = 1472;
// Payload room of one slot: 1472 - 16 = 1456 bytes. A payload of just this size counts as full,
// and a shorter one needs its length recorded.
constexpr uint64_t kSlot = kPacketSize - Utp3::kHeaderSize;

// A datagram of the given kind and sequence number whose payload bytes are
// (seq + i) & 0xff, so that a byte in the wrong place shows.
std::vector<uint8_t> Datagram(uint8_t type, uint32_t seq, uint64_t payload) {
    std::vector<uint8_t> bytes(Utp3::kHeaderSize + payload);
    Utp3::PacketHeader header;
    header.type = type;
    header.connectionId = 0x1234;
    header.sequence = seq;
    header.fieldC = uint16_t(payload);
    header.Write(bytes.data());
    for (uint64_t i = 0; i < payload; ++i) bytes[Utp3::kHeaderSize + i] = uint8_t(seq + i);
    return bytes;
}

bool StoreData(RecvQueue::Writer& writer, uint32_t seq, uint64_t payload = kSlot) {
    // The datagram is freed when this helper returns, so later checks of the delivered bytes also
    // prove that the writer copied them.
    const std::vector<uint8_t> bytes = Datagram(191, seq, payload);
    return writer.StoreData(bytes.data(), bytes.size());
}

// The end mark takes a sequence number of its own, the one after the last data packet, and has no
// payload.
bool StoreEnd(RecvQueue::Writer& writer, uint32_t seq) {
    const std::vector<uint8_t> bytes = Datagram(192, seq, 0);
    return writer.StoreEnd(bytes.data());
}

// The SYN-ACK carries the sequence number before the first data packet's.
void SetBase(RecvQueue::Writer& writer, uint32_t base) {
    // For base 0 the subtraction wraps to 0xFFFFFFFF, which is the correct predecessor in sequence
    // space.
    const std::vector<uint8_t> bytes = Datagram(196, base - 1, 0);
    // A failed ASSERT leaves this helper but not the calling test, which carries on with the base
    // unset.
    ASSERT_TRUE(writer.SetInitialSequence(bytes.data()));
}

// Defaults give a queue that starts at 100 packets, may grow to 200000 and publishes after 100
// stores. Tests override these to reach one limit at a time.
struct QueueFixture {
    explicit QueueFixture(uint64_t packetSize = kPacketSize, uint64_t initial = 100, uint64_t max = 200000,
                          uint64_t batch = 100)
        : queue(Config(packetSize, initial, max, batch), &budget) {}

    static Utp3::SocketConfig Config(uint64_t packetSize, uint64_t initial, uint64_t max, uint64_t batch) {
        Utp3::SocketConfig config;
        config.packetSize = uint16_t(packetSize);
        config.initialRecvBufPkts = uint32_t(initial);
        config.maxRecvBufPkts = uint32_t(max);
        config.dispatchRun = uint16_t(batch);
        return config;
    }

    // Must stay above queue: members are built in declaration order, and the queue's constructor
    // is given a pointer to the budget. Destruction runs the other way, so the budget also
    // outlives the queue.
    Memory::ArenaBudget budget{uint64_t(1) << 32, nullptr};
    RecvQueue queue;
};

// Chunks of the delivery ring as (first slot, end slot), read on this thread.
std::vector<std::pair<int, int>> ChunkRuns(RecvQueue& queue) {
    // Looking through a view does not consume the chunks, so a test can call this repeatedly and
    // still read the bytes afterwards. The end slot is exclusive: {0, 3} covers slots 0, 1 and 2.
    RecvQueue::ChunkRing::ReadView chunks(queue.chunks(), true);
    std::vector<std::pair<int, int>> runs;
    for (uint64_t i = 0; i < chunks.size(); ++i) runs.emplace_back(chunks[i].firstSlot, chunks[i].endSlot);
    return runs;
}

// Printing also clears the counters, so a second call straight after the first gives an empty
// string. Counters that are 0 are left out of the line.
std::string Stats(RecvQueue& queue) {
    std::ostringstream out;
    queue.PrintStats(out);
    return out.str();
}

std::vector<uint8_t> ReadAll(RecvQueue& queue) {
    std::vector<uint8_t> got;
    // The callback's return value says how many bytes it took. Returning the full length lets the
    // queue go on to the next payload until nothing is ready.
    queue.ReadReady([&](const uint8_t* data, uint64_t length) {
        got.insert(got.end(), data, data + length);
        return length;
    });
    return got;
}

std::vector<uint8_t> Expected(uint32_t seq, uint64_t payload) {
    std::vector<uint8_t> bytes(payload);
    for (uint64_t i = 0; i < payload; ++i) bytes[i] = uint8_t(seq + i);
    return bytes;
}

}  // namespace

TEST(Utp3RecvQueue, PacketLandsInBlockAndSlotOfItsDistanceFromTheBase) {
    QueueFixture f;
    {
        RecvQueue::Writer writer(f.queue);
        SetBase(writer, 1000);
        // Distance 70 is 64 + 6, hence block 1, slot 6. Block 0 has to be created as well,
        // although no packet has arrived for it.
        EXPECT_TRUE(StoreData(writer, 1000 + 70));
    }
    RecvQueue::BlockRing::ReadView blocks(f.queue.blocks(), false);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].base, 1000u);
    // A set bit means the slot is still missing, so an untouched block has all 64 bits set and
    // storing a packet clears its bit.
    EXPECT_EQ(blocks[0].missing, ~uint64_t(0));
    EXPECT_EQ(blocks[1].base, 1064u);
    EXPECT_EQ(blocks[1].missing, ~(uint64_t(1) << 6));
    EXPECT_EQ(blocks[1].data[6 * kSlot], uint8_t(1070));
    // A full-size payload needs no lengths.
    EXPECT_EQ(blocks[1].lengths, nullptr);
    EXPECT_EQ(f.queue.base(), 1000u);
}

TEST(Utp3RecvQueue, PacketsOlderThanTheBaseAreDroppedAsUnderflow) {
    struct Case {
        uint32_t base;
        uint32_t seq;
    };
    // Distances are taken as signed across the wrap: with base 5, the number 2^32 - 6 is 11 steps
    // behind and not far ahead.
    const Case cases[] = {{1000, 999}, {5, uint32_t(0) - 6}, {0, uint32_t(0) - 1}, {5, 4}};
    for (const Case& c : cases) {
        QueueFixture f;
        {
            RecvQueue::Writer writer(f.queue);
            SetBase(writer, c.base);
            // A late packet is dropped but still reported as true, unlike one that is refused. It
            // was most likely delivered before, so there is nothing to send again.
            EXPECT_TRUE(StoreData(writer, c.seq)) << c.base << " " << c.seq;
        }
        EXPECT_EQ(f.queue.blocks().Size(), 0u) << c.seq;
        EXPECT_EQ(Stats(f.queue), " idata={ wnd=0 cap=64 und=1 }") << c.seq;
    }
}

TEST(Utp3RecvQueue, DispatchHandsOverInOrderRunsAndMovesTheBase) {
    QueueFixture f;
    {
        RecvQueue::Writer writer(f.queue);
        SetBase(writer, 1000);
        for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(StoreData(writer, 1000 + i));
        // Sequence 1003 is left out, which leaves slot 3 as the gap that ends the first run.
        for (uint32_t i = 4; i < 64; ++i) EXPECT_TRUE(StoreData(writer, 1000 + i));
    }
    EXPECT_TRUE(f.queue.Dispatch());
    EXPECT_EQ(ChunkRuns(f.queue), (std::vector<std::pair<int, int>>{{0, 3}}));
    // The base moves by whole blocks, so it stays at 1000 while one slot of the block is missing.
    EXPECT_EQ(f.queue.base(), 1000u);
    EXPECT_EQ(f.queue.blocks().Size(), 1u);
    // Nothing new at the read offset: no further chunk.
    EXPECT_TRUE(f.queue.Dispatch());
    EXPECT_EQ(ChunkRuns(f.queue).size(), 1u);

    {
        RecvQueue::Writer writer(f.queue);
        EXPECT_TRUE(StoreData(writer, 1003));
    }
    EXPECT_TRUE(f.queue.Dispatch());
    // Filling slot 3 frees everything behind it, so the second chunk starts where the first one
    // ended.
    EXPECT_EQ(ChunkRuns(f.queue), (std::vector<std::pair<int, int>>{{0, 3}, {3, 64}}));
    EXPECT_EQ(f.queue.base(), 1064u);
    // The block has left the block ring before the reader has taken a byte. Its data must stay
    // readable through the chunks until ReadReady is done with it.
    EXPECT_EQ(f.queue.blocks().Size(), 0u);

    std::vector<uint8_t> want;
    for (uint32_t i = 0; i < 64; ++i) {
        const std::vector<uint8_t> bytes = Expected(1000 + i, kSlot);
        want.insert(want.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(ReadAll(f.queue), want);
    EXPECT_TRUE(ChunkRuns(f.queue).empty());
    // The next packet starts a block at the new base.
    {
        RecvQueue::Writer writer(f.queue);
        // One below the new base of 1064, so it is dropped as late and leaves no trace in the
        // stream.
        EXPECT_TRUE(StoreData(writer, 1063));
        EXPECT_TRUE(StoreData(writer, 1064));
    }
    EXPECT_TRUE(f.queue.Dispatch());
    EXPECT_EQ(ReadAll(f.queue), Expected(1064, kSlot));
    // 64 packets of the first block and sequence 1064 make 65 accepted. The late 1063 is counted
    // under und instead.
    EXPECT_EQ(Stats(f.queue), " idata={ wnd=64 cap=64 und=1 acc=65 }");
}

TEST(Utp3RecvQueue, TwoCompleteBlocksAndAGapGiveThreeChunks) {
    QueueFixture f(kPacketSize, 64 * 4);
    {
        RecvQueue::Writer writer(f.queue);
        SetBase(writer, 7);
        for (uint32_t i = 0; i < 128; ++i) EXPECT_TRUE(StoreData(writer, 7 + i));
        // Slot 1 of the third block; slot 0 stays missing.
        EXPECT_TRUE(StoreData(writer, 7 + 128 + 1));
    }
    EXPECT_TRUE(f.queue.Dispatch());
    // The third block contributes an empty run because its first slot is missing. A reader must
    // therefore cope with a chunk that holds no slots.
    EXPECT_EQ(ChunkRuns(f.queue), (std::vector<std::pair<int, int>>{{0, 64}, {0, 64}, {0, 0}}));
    EXPECT_EQ(f.queue.base(), 7u + 128);
    EXPECT_EQ(f.queue.blocks().Size(), 1u);
    EXPECT_EQ(ReadAll(f.queue).size(), 128 * kSlot);
}

TEST(Utp3RecvQueue, BaseWrapsAroundTheSequenceSpace) {
    QueueFixture f;
    // The base is 2^32 - 10, so ten packets come before the wrap and sixty after it.
    const uint32_t base = uint32_t(0) - 10;
    {
        RecvQueue::Writer writer(f.queue);
        SetBase(writer, base);
        for (uint32_t i = 0; i < 70; ++i) EXPECT_TRUE(StoreData(writer, base + i, 5));
    }
    EXPECT_TRUE(f.queue.Dispatch());
    // The first 64 packets complete a block and move the base to 54 after the wrap. The other six
    // are delivered from the next block, which is not complete.
    EXPECT_EQ(f.queue.base(), base + 64);
    std::vector<uint8_t> want;
    for (uint32_t i = 0; i < 70; ++i) {
        const std::vector<uint8_t> bytes = Expected(base + i, 5);
        want.insert(want.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(ReadAll(f.queue), want);
}

// Payload sizes at and around the slot: the short and empty ones keep their
// real length, the oversized one is refused and leaves the next slot alone.
TEST(Utp3RecvQueue, PayloadSizesAroundTheSlot) {
    struct Case {
        uint64_t payload;
        bool stored;
        uint64_t delivered;
    };
    const Case cases[] = {{kSlot, true, kSlot},
                          {kSlot - 1, true, kSlot - 1},
                          {1, true, 1},
                          {0, true, 0},
                          {kSlot + 1, false, 0},
                          {kSlot + 500, false, 0}};
    for (const Case& c : cases) {
        QueueFixture f;
        {
            RecvQueue::Writer writer(f.queue);
            SetBase(writer, 100);
            // The neighbour in slot 1 is stored first, so an oversized payload running past slot 0
            // would damage bytes that are already there.
            EXPECT_TRUE(StoreData(writer, 101, 10));
            EXPECT_EQ(StoreData(writer, 100, c.payload), c.stored) << c.payload;
        }
        if (!c.stored) {
            // The neighbour's bytes are intact and the drop is counted.
            RecvQueue::BlockRing::ReadView blocks(f.queue.blocks(), false);
            EXPECT_EQ(std::vector<uint8_t>(blocks[0].data + kSlot, blocks[0].data + kSlot + 10), Expected(101, 10));
            EXPECT_EQ(blocks[0].missing & 1, 1u);
        }
        EXPECT_EQ(Stats(f.queue), c.stored ? " idata={ wnd=64 cap=64 acc=2 }" : " idata={ wnd=64 cap=64 ovr=1 acc=1 }")
            << c.payload;
        if (!c.stored) {
            RecvQueue::Writer writer(f.queue);
            // Fills slot 0 with an empty packet. Without it the gap would hold back sequence 101
            // and the neighbour could not be read.
            EXPECT_TRUE(StoreData(writer, 100, c.delivered));
        }
        f.queue.Dispatch();
        std::vector<uint8_t> want = Expected(100, c.delivered);
        const std::vector<uint8_t> next = Expected(101, 10);
        want.insert(want.end(), next.begin(), next.end());
        EXPECT_EQ(ReadAll(f.queue), want) << c.payload;
    }
}

TEST(Utp3RecvQueue, EndMarkStopsTheStreamAfterTheDataBeforeIt) {
    QueueFixture f;
    {
        RecvQueue::Writer writer(f.queue);
        SetBase(writer, 1);
        // The end mark arrives ahead of the data it follows, and sequence 4 lies behind it. The
        // mark must neither cut off 1 and 2 nor let 4 through.
        EXPECT_TRUE(StoreEnd(writer, 3));
        EXPECT_TRUE(StoreData(writer, 2, 20));
        EXPECT_TRUE(StoreData(writer, 1));
        EXPECT_TRUE(StoreData(writer, 4, 9));
    }
    EXPECT_TRUE(f.queue.Dispatch());
    std::vector<uint8_t> want = Expected(1, kSlot);
    const std::vector<uint8_t> second = Expected(2, 20);
    want.insert(want.end(), second.begin(), second.end());
    // Dispatching the mark is not enough: the end counts as reached once the reader has come to
    // it.
    EXPECT_FALSE(f.queue.endReached());
    EXPECT_EQ(ReadAll(f.queue), want);
    EXPECT_TRUE(f.queue.endReached());
    // Nothing after the end mark is delivered.
    EXPECT_TRUE(ReadAll(f.queue).empty());
}

TEST(Utp3RecvQueue, ReaderThatTakesPartOfASlotGetsTheRestNextTime) {
    QueueFixture f;
    {
        RecvQueue::Writer writer(f.queue);
        SetBase(writer, 50);
        EXPECT_TRUE(StoreData(writer, 50, 100));
        EXPECT_TRUE(StoreData(writer, 51, 100));
    }
    f.queue.Dispatch();
    std::vector<uint8_t> got;
    bool more = f.queue.ReadReady([&](const uint8_t* data, uint64_t length) {
        // Taking 30 of 100 bytes stops the pass. The queue has to remember the offset inside the
        // slot so that the next read begins at byte 30.
        const uint64_t take = std::min<uint64_t>(length, 30);
        got.insert(got.end(), data, data + take);
        return take;
    });
    EXPECT_FALSE(more) << "a reader that stopped is asked again on the next pass";
    EXPECT_EQ(got, std::vector<uint8_t>(Expected(50, 30)));
    const std::vector<uint8_t> rest = ReadAll(f.queue);
    std::vector<uint8_t> all = got;
    all.insert(all.end(), rest.begin(), rest.end());
    std::vector<uint8_t> want = Expected(50, 100);
    const std::vector<uint8_t> second = Expected(51, 100);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(all, want);
}

// Data that overtook a lost SYN-ACK is refused, the unknown base is not
// written back, and the SYN-ACK that comes later still sets it.
TEST(Utp3RecvQueue, PacketsBeforeTheBaseIsKnownAreRefused) {
    QueueFixture f;
    {
        RecvQueue::Writer writer(f.queue);
        // Without a base there is no distance to compute, so no slot can be chosen. The store
        // reports false and is counted under ovr.
        EXPECT_FALSE(StoreData(writer, 500));
        EXPECT_FALSE(StoreEnd(writer, 501));
    }
    EXPECT_FALSE(f.queue.baseSet());
    EXPECT_EQ(f.queue.blocks().Size(), 0u);
    EXPECT_EQ(Stats(f.queue), " idata={ wnd=0 cap=64 ovr=2 }");
    {
        RecvQueue::Writer writer(f.queue);
        SetBase(writer, 500);
        EXPECT_TRUE(StoreData(writer, 500));
    }
    EXPECT_TRUE(f.queue.baseSet());
    EXPECT_EQ(f.queue.base(), 500u);
    // A second SYN-ACK leaves the base as it is.
    {
        RecvQueue::Writer writer(f.queue);
        const std::vector<uint8_t> again = Datagram(196, 9000, 0);
        // Accepting 9000 here would shift the slot of packets that are already stored relative to
        // 500.
        EXPECT_FALSE(writer.SetInitialSequence(again.data()));
    }
    EXPECT_EQ(f.queue.base(), 500u);
    f.queue.Dispatch();
    EXPECT_EQ(ReadAll(f.queue), Expected(500, kSlot));
}

TEST(Utp3RecvQueue, PacketBeyondTheLargestWindowIsOverflow) {
    // Largest 200 packets: max(2, 200 / 64 + 1) = 4 slots, 3 blocks.
    QueueFixture f(kPacketSize, 100, 200);
    {
        RecvQueue::Writer writer(f.queue);
        SetBase(writer, 0);
        // Three blocks hold 3 * 64 = 192 packets, so distance 191 is the last slot that exists and
        // 192 is the first one refused.
        EXPECT_TRUE(StoreData(writer, 3 * 64 - 1));
        EXPECT_FALSE(StoreData(writer, 3 * 64));
        // A refusal does not end the pass; the same writer still accepts packets inside the
        // window.
        EXPECT_TRUE(StoreData(writer, 0));
    }
    EXPECT_EQ(Stats(f.queue), " idata={ wnd=192 cap=192 ovr=1 acc=2 }");
}

// When no lengths array can be had, a short packet or an end mark would read
// as a full slot: both are refused, a full-size packet is still stored.
TEST(Utp3RecvQueue, NoLengthsArrayRefusesShortPacketsAndEndMarks) {
    // 32-byte packets: 1024 data bytes per block, so the preallocated data
    // arenas outlast the two lengths arenas (8 arrays each).
    QueueFixture f(32, 64 * 32);
    const uint64_t slot = 16;
    // With the limit set to what is already in use, no further arena can be obtained and the queue
    // has to live on those it holds.
    f.budget.limit = f.budget.used.load();
    RecvQueue::Writer writer(f.queue);
    SetBase(writer, 0);
    // A 3-byte payload is shorter than the 16-byte slot, so each block takes one lengths array.
    // Sixteen blocks use up 2 * 8 arrays.
    for (uint32_t block = 0; block < 16; ++block) EXPECT_TRUE(StoreData(writer, block * 64, 3)) << block;
    const uint32_t seventeenth = 16 * 64;
    EXPECT_FALSE(StoreData(writer, seventeenth, 3));
    EXPECT_FALSE(StoreData(writer, seventeenth + 1, 0));
    EXPECT_FALSE(StoreEnd(writer, seventeenth + 2));
    // A full slot needs no length, so the seventeenth block can still take this packet.
    EXPECT_TRUE(StoreData(writer, seventeenth + 3, slot));
    writer.Close();
    // Seventeen blocks give a window of 17 * 64 = 1088. The sixteen short packets and the full one
    // make acc=17, and the three refusals make ovr=3.
    EXPECT_EQ(Stats(f.queue), " idata={ wnd=1088 cap=2048 ovr=3 acc=17 }");
}

TEST(Utp3RecvQueue, RepeatedPacketIsCountedButNotWrittenAgain) {
    QueueFixture f;
    {
        RecvQueue::Writer writer(f.queue);
        SetBase(writer, 10);
        EXPECT_TRUE(StoreData(writer, 10, 40));
        // The repeat returns true and raises acc to 2, while the payload is delivered once.
        EXPECT_TRUE(StoreData(writer, 10, 40));
    }
    f.queue.Dispatch();
    EXPECT_EQ(ReadAll(f.queue), Expected(10, 40));
    EXPECT_EQ(Stats(f.queue), " idata={ wnd=64 cap=64 acc=2 }");
    EXPECT_EQ(Stats(f.queue), "");
}

TEST(Utp3RecvQueue, StatusLineIsEmptyWhenNothingHappened) {
    QueueFixture f;
    std::ostringstream out;
    EXPECT_FALSE(f.queue.PrintStats(out));
    EXPECT_EQ(out.str(), "");
    {
        RecvQueue::Writer writer(f.queue);
        SetBase(writer, 10);
    }
    // Setting the base is not activity: no counter has moved, so nothing is printed and the result
    // is false.
    EXPECT_FALSE(f.queue.PrintStats(out));
}

// The batch limit publishes stored packets while the writer is still open.
TEST(Utp3RecvQueue, WriterPublishesEveryBatchLimitStores) {
    QueueFixture f(kPacketSize, 100, 200000, 3);
    RecvQueue::Writer writer(f.queue);
    SetBase(writer, 0);
    EXPECT_TRUE(StoreData(writer, 0));
    EXPECT_TRUE(StoreData(writer, 1));
    // Two stores are below the batch limit of 3, so readers of the block ring see nothing yet. The
    // third store publishes without closing the writer.
    EXPECT_EQ(f.queue.blocks().Size(), 0u);
    EXPECT_TRUE(StoreData(writer, 2));
    EXPECT_EQ(f.queue.blocks().Size(), 1u);
    EXPECT_TRUE(StoreData(writer, 3));
    // 200 / 64 = 3, so this packet needs block 3 and the empty blocks 1 and 2 before it. Just two
    // stores follow the last publication, so Close is what makes the four blocks visible.
    EXPECT_TRUE(StoreData(writer, 200));
    writer.Close();
    EXPECT_FALSE(writer.open());
    EXPECT_EQ(f.queue.blocks().Size(), 4u);
}

TEST(Utp3RecvQueue, MovingAWriterClosesTheTarget) {
    QueueFixture a;
    QueueFixture b;
    RecvQueue::Writer first(a.queue);
    SetBase(first, 10);
    EXPECT_TRUE(StoreData(first, 10));
    RecvQueue::Writer second(b.queue);
    SetBase(second, 20);
    EXPECT_TRUE(StoreData(second, 20));
    // Move assignment first ends the pass that the target had open on queue a, then takes over the
    // one on queue b. The source is left closed.
    first = std::move(second);
    EXPECT_FALSE(second.open());
    // The first queue's pass ended: its packet is published.
    EXPECT_EQ(a.queue.blocks().Size(), 1u);
    // Goes to queue b, where 21 follows the base of 20. Stored in queue a it would be missing from
    // the count of 2 below.
    EXPECT_TRUE(StoreData(first, 21));
    first.Close();
    EXPECT_EQ(Stats(b.queue), " idata={ wnd=64 cap=64 acc=2 }");
}

TEST(Utp3RecvQueue, FullDeliveryRingStopsDispatchUntilTheReaderTakes) {
    // Largest 512 packets: the delivery ring keeps its floor of 257 slots.
    QueueFixture f(kPacketSize, 64 * 8, 512);
    RecvQueue::Writer writer(f.queue);
    SetBase(writer, 0);
    writer.Close();
    // One more slot per pass: every dispatch adds one chunk of one slot.
    for (uint32_t seq = 0; seq < 256; ++seq) {
        // A fresh writer per packet publishes it at once, so each Dispatch finds one new slot and
        // the chunks do not merge.
        RecvQueue::Writer pass(f.queue);
        ASSERT_TRUE(StoreData(pass, seq, 4));
        pass.Close();
        ASSERT_TRUE(f.queue.Dispatch()) << seq;
    }
    {
        RecvQueue::Writer pass(f.queue);
        ASSERT_TRUE(StoreData(pass, 256, 4));
    }
    // The ring of 257 slots takes 256 chunks, so this pass has no place for another. False means
    // try again later: packet 256 stays stored and is delivered once the reader has made room.
    EXPECT_FALSE(f.queue.Dispatch());
    EXPECT_EQ(ReadAll(f.queue).size(), 256u * 4);
    EXPECT_TRUE(f.queue.Dispatch());
    EXPECT_EQ(ReadAll(f.queue), Expected(256, 4));
}

// The receive-messages thread stores out of order and dispatches while the
// reader takes bytes on its own thread; every byte arrives once, in order.
TEST(Utp3RecvQueue, ReaderOnAnotherThreadGetsTheStreamInOrder) {
    QueueFixture f(kPacketSize, 100, 200000, 7);
    // The whole stream is far shorter than the largest window of 200000 packets, so no store can
    // be refused as overflow, however slow the reader is.
    constexpr uint32_t kPackets = 20000;
    // The sequence numbers wrap after the first 5000 packets, so the wrap happens while both
    // threads are at work.
    constexpr uint32_t kBase = uint32_t(0) - 5000;
    std::atomic<bool> done{false};
    std::vector<uint8_t> got;
    std::thread reader([&] {
        // The deadline keeps a lost end mark from hanging the test; the loop then ends and the
        // check after the join fails.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!f.queue.endReached() && std::chrono::steady_clock::now() < deadline) {
            const bool more = f.queue.ReadReady([&](const uint8_t* data, uint64_t length) {
                // Take at most 1000 bytes per call, so chunks are read in parts.
                const uint64_t take = std::min<uint64_t>(length, 1000);
                got.insert(got.end(), data, data + take);
                return take;
            });
            if (!more) std::this_thread::yield();
        }
        done = true;
    });
    {
        RecvQueue::Writer writer(f.queue);
        SetBase(writer, kBase);
    }
    // Pairs swapped and every tenth packet sent twice.
    for (uint32_t i = 0; i < kPackets; i += 2) {
        RecvQueue::Writer writer(f.queue);
        // The later packet of the pair goes first, so it waits behind a gap until the next store.
        // Sizes run from 1 to 1456 bytes, which mixes short and full slots.
        EXPECT_TRUE(StoreData(writer, kBase + i + 1, 1 + (i + 1) % kSlot));
        EXPECT_TRUE(StoreData(writer, kBase + i, 1 + i % kSlot));
        if (i % 10 == 0) {
            EXPECT_TRUE(StoreData(writer, kBase + i, 1 + i % kSlot));
        }
        // The pair has to be published before Dispatch can see it. The loop below then retries
        // while the delivery ring is full and the reader has yet to catch up.
        writer.Close();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!f.queue.Dispatch() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    {
        RecvQueue::Writer writer(f.queue);
        // Uses the number right after the last data packet, so the end is reached once the 20000
        // packets before it have been read.
        EXPECT_TRUE(StoreEnd(writer, kBase + kPackets));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!f.queue.Dispatch() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The reader thread fills got without a lock, so the vector may be examined here only after
    // the join. The ASSERT also has to wait, since leaving the test with a running std::thread
    // would terminate the program.
    reader.join();
    ASSERT_TRUE(f.queue.endReached());
    std::vector<uint8_t> want;
    for (uint32_t i = 0; i < kPackets; ++i) {
        const std::vector<uint8_t> bytes = Expected(kBase + i, 1 + i % kSlot);
        want.insert(want.end(), bytes.begin(), bytes.end());
    }
    // Comparing the sizes first shows whether bytes were lost or doubled, as opposed to being out
    // of order.
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

}  // namespace utp3_recv_queue_test
