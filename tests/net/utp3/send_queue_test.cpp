/*
 * Checks how written bytes become numbered packets in a ring, how packet buffers are cut from
 * memory blocks, and how send times map to sequence ranges. Most tests build a fixture, write a
 * byte pattern, and read the ring back through a helper that decodes the packet headers and can
 * also release the entries, standing in for the thread that sends and acknowledges. The queue
 * draws its blocks from a budget the fixture owns, so a test can lower that budget to make
 * allocation fail at a chosen point. Write and flush times are plain numbers passed in, which
 * keeps the delay checks independent of the clock. The last queue test runs writer and consumer on
 * separate threads.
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
#include "net/utp3/SendQueue.h"
#include "util/memory/MemArena.h"

using Utp3::OutgoingPacket;
using Utp3::SendHistory;
using Utp3::SendQueue;

namespace utp3_send_queue_test {
namespace {

constexpr uint64_t kPacketSize = 1472;
// The header takes 16 bytes, which leaves 1456 for payload. The literal byte counts in the tests
// rest on this: 3000 written bytes are two full payloads (2912) and 88 left over.
constexpr uint64_t kPayload = kPacketSize - Utp3::kHeaderSize;
constexpr uint16_t kConnectionId = 0x4321;

// The defaults suit the delayed-tail tests: 3 ms of waiting, and a ring far larger than they fill.
// Tests of growth or refusal pass small buffer sizes instead. The start at 77 lets a test tell
// configured numbering from counting at zero.
Utp3::SocketConfig Config(int64_t nagleUs = 3000, uint32_t initial = 100, uint32_t max = 200000,
                          uint32_t firstSeq = 77) {
    Utp3::SocketConfig config;
    config.packetSize = kPacketSize;
    config.nagleDelayUs = nagleUs;
    config.initialSendBufPkts = initial;
    config.maxSendBufPkts = max;
    config.initialSequence = firstSeq;
    return config;
}

// The queue is given the addresses of the delay record and the budget, so both are declared before
// it: they exist when it is built and outlive it when members are destroyed in reverse order.
struct QueueFixture {
    explicit QueueFixture(const Utp3::SocketConfig& config = Config())
        : queue(config, Utp3::ContextConfig{}, kConnectionId, &delay, nullptr, 0, &budget) {}

    // The 8 GiB limit is far above what these tests use. Tests of a refused block lower `limit`
    // after construction, relative to what is already used.
    Memory::ArenaBudget budget{uint64_t(1) << 33, nullptr};
    Utp3::DelayRecord delay;
    SendQueue queue;
};

// The factor 7 is odd, so the pattern repeats only after 256 bytes. A payload of 1456 is not a
// multiple of 256, so neighbouring packets start at different values and a swap or a lost packet
// shows up when the payloads are compared.
std::vector<uint8_t> Bytes(uint64_t count, uint64_t from = 0) {
    std::vector<uint8_t> bytes(count);
    for (uint64_t i = 0; i < count; ++i) bytes[i] = uint8_t((from + i) * 7 + 3);
    return bytes;
}

// Keeps the sequence number twice, once from the ring entry and once from the header written in
// the buffer, so a test can check that the two agree. The payload is a copy and stays valid after
// the entry is released.
struct Seen {
    uint32_t seq;
    uint8_t type;
    uint16_t connectionId;
    uint32_t headerSeq;
    std::vector<uint8_t> payload;
};

// The ring's entries as the dispatch thread sees them; `consume` releases
// them as the acknowledgement step would.
std::vector<Seen> Entries(SendQueue& queue, bool consume = false) {
    SendQueue::Ring::ReadView view(queue.ring(), true);
    std::vector<Seen> seen;
    for (uint64_t i = 0; i < view.size(); ++i) {
        const OutgoingPacket& packet = view[i];
        const Utp3::PacketHeader header = Utp3::PacketHeader::Read(packet.buffer);
        Seen s{packet.seq, header.type, header.connectionId, header.sequence, {}};
        // Only data packets (191) get a payload here, with fieldC as its length. For other types
        // the payload stays empty, so Joined skips over them.
        if (header.type == 191)
            s.payload.assign(packet.buffer + Utp3::kHeaderSize, packet.buffer + Utp3::kHeaderSize + header.fieldC);
        seen.push_back(std::move(s));
    }
    // Releasing comes last because the loop still reads the packet buffers. Without `consume` the
    // entries stay, so a later call sees the earlier packets again.
    if (consume) view.Consume(view.size());
    return seen;
}

std::vector<uint8_t> Joined(const std::vector<Seen>& seen) {
    std::vector<uint8_t> all;
    for (const Seen& s : seen) all.insert(all.end(), s.payload.begin(), s.payload.end());
    return all;
}

}  // namespace

// The expected counts add up from step to step, because Entries is called without consuming: 2,
// then 3, then 4 packets.
TEST(Utp3SendQueue, NagleBufferKeepsTheShortTailUntilItFillsOrIsDue) {
    QueueFixture f;
    const std::vector<uint8_t> data = Bytes(5000);
    EXPECT_EQ(f.queue.Write(data.data(), 3000, 1000), 3000u);
    std::vector<Seen> seen = Entries(f.queue);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(f.queue.nagleBytes(), 88u);
    for (const Seen& s : seen) EXPECT_EQ(s.payload.size(), kPayload);

    EXPECT_EQ(f.queue.Write(data.data() + 3000, 2000, 2000), 2000u);
    seen = Entries(f.queue);
    ASSERT_EQ(seen.size(), 3u);
    // The 88 waiting bytes and the next 2000 make 2088. One full payload of 1456 leaves, and 632
    // bytes wait. The packet is filled across the two writes, which the joined comparison further
    // down confirms.
    EXPECT_EQ(seen[2].payload.size(), kPayload);
    EXPECT_EQ(f.queue.nagleBytes(), 632u);

    // Not due before the delay from the first waiting byte (2000 us + 3 ms).
    EXPECT_FALSE(f.queue.FlushNagle(4999, false));
    EXPECT_TRUE(f.queue.FlushNagle(5000, false));
    EXPECT_EQ(f.queue.nagleBytes(), 0u);
    // Even a forced flush reports false when nothing is waiting, so no empty packet is queued.
    EXPECT_FALSE(f.queue.FlushNagle(999999, true));

    seen = Entries(f.queue);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].payload.size(), 632u);
    EXPECT_EQ(Joined(seen), data);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].type, 191);
        EXPECT_EQ(seen[i].connectionId, kConnectionId);
        EXPECT_EQ(seen[i].seq, 77u + i);
        EXPECT_EQ(seen[i].headerSeq, 77u + i);
    }
}

TEST(Utp3SendQueue, WriteSizesWithAndWithoutNagle) {
    // `packets` lists the payload sizes expected in the ring, and `waiting` the bytes left in the
    // Nagle buffer.
    struct Case {
        int64_t nagleUs;
        uint64_t count;
        std::vector<uint64_t> packets;
        uint64_t waiting;
    };
    // With no delay the short tail leaves at once, so 1457 bytes become 1456 and 1. With a delay
    // only full payloads leave: 1455 bytes wait whole, while exactly 1456 go out and leave nothing
    // behind.
    const Case cases[] = {
        {0, 100, {100}, 0},
        {0, kPayload, {kPayload}, 0},
        {0, kPayload + 1, {kPayload, 1}, 0},
        {0, 2 * kPayload, {kPayload, kPayload}, 0},
        {3000, 100, {}, 100},
        {3000, kPayload, {kPayload}, 0},
        {3000, kPayload - 1, {}, kPayload - 1},
        {3000, 2 * kPayload + 1, {kPayload, kPayload}, 1},
    };
    for (const Case& c : cases) {
        QueueFixture f(Config(c.nagleUs));
        const std::vector<uint8_t> data = Bytes(c.count);
        EXPECT_EQ(f.queue.Write(data.data(), c.count, 0), c.count);
        std::vector<uint64_t> sizes;
        for (const Seen& s : Entries(f.queue)) sizes.push_back(s.payload.size());
        EXPECT_EQ(sizes, c.packets) << c.nagleUs << " " << c.count;
        EXPECT_EQ(f.queue.nagleBytes(), c.waiting) << c.nagleUs << " " << c.count;
    }
}

TEST(Utp3SendQueue, SequenceNumbersWrapAroundToZero) {
    // Starts two below the wrap, at 0xFFFFFFFE, so that four packets take the last two numbers and
    // then 0 and 1.
    QueueFixture f(Config(0, 100, 200000, uint32_t(0) - 2));
    const std::vector<uint8_t> data = Bytes(4 * kPayload);
    EXPECT_EQ(f.queue.Write(data.data(), data.size(), 0), data.size());
    std::vector<uint32_t> seqs;
    for (const Seen& s : Entries(f.queue)) seqs.push_back(s.headerSeq);
    EXPECT_EQ(seqs, (std::vector<uint32_t>{uint32_t(0) - 2, uint32_t(0) - 1, 0, 1}));
    EXPECT_EQ(f.queue.nextSequence(), 2u);
}

TEST(Utp3SendQueue, WriteIsRefusedWhileTheRingHoldsMoreThanTheLimit) {
    // The limit starts at the initial size of 4, and nothing in this test raises it. The ring
    // itself may grow to 100, so it is the limit that refuses.
    QueueFixture f(Config(0, 4, 100));
    const std::vector<uint8_t> data = Bytes(5 * kPayload);
    // A ring at its limit still takes a write: only more than the limit stops it.
    EXPECT_EQ(f.queue.Write(data.data(), 4 * kPayload, 0), 4 * kPayload);
    EXPECT_EQ(f.queue.Write(data.data(), kPayload, 0), kPayload);
    EXPECT_EQ(f.queue.Write(data.data(), kPayload, 0), 0u);
    EXPECT_EQ(f.queue.Write(data.data(), 10, 0), 0u);
    // The ratio is measured against the limit, not the ring's capacity, so it can pass 1: 5
    // packets over a limit of 4 give 1.25.
    EXPECT_DOUBLE_EQ(f.queue.FillRatio(), 5.0 / 4);
    Entries(f.queue, true);
    EXPECT_TRUE(f.queue.IsEmpty());
    EXPECT_EQ(f.queue.Write(data.data(), kPayload, 0), kPayload);
}

TEST(Utp3SendQueue, RingAtItsLargestSizeAcceptsOnlyWhatFits) {
    // Largest 3 packets: slot count 4.
    QueueFixture f(Config(0, 2, 3));
    const std::vector<uint8_t> data = Bytes(5 * kPayload);
    EXPECT_EQ(f.queue.Write(data.data(), 2 * kPayload, 0), 2 * kPayload);
    // Two packets are queued, so just one more fits under the largest size of 3. The write reports
    // the single payload it took, and the caller has to offer the rest again.
    EXPECT_EQ(f.queue.Write(data.data(), 3 * kPayload, 0), kPayload);
    EXPECT_EQ(Entries(f.queue).size(), 3u);
    // A control packet finds no slot either: no sequence number is used.
    const uint32_t next = f.queue.nextSequence();
    // The callback advances the sequence number itself. It must therefore not run until a slot is
    // certain, or a number would be used up with no packet behind it.
    bool built = false;
    EXPECT_FALSE(f.queue.QueuePacket([&](uint32_t& seq, uint8_t*) {
        built = true;
        return OutgoingPacket{0, 0, 0, seq++, 0, nullptr, nullptr};
    }));
    EXPECT_FALSE(built);
    EXPECT_EQ(f.queue.nextSequence(), next);
}

TEST(Utp3SendQueue, ControlPacketTakesTheNextSequenceNumberAndABuffer) {
    QueueFixture f(Config(0));
    const std::vector<uint8_t> data = Bytes(10);
    EXPECT_EQ(f.queue.Write(data.data(), 10, 0), 10u);
    const uint64_t before = f.queue.AvailablePackets();
    // The callback gets the queue's own counter by reference and the buffer to fill. It writes the
    // current number into the header first and advances the counter after that, so 77 is the data
    // packet, 78 this one, and 79 comes next.
    EXPECT_TRUE(f.queue.QueuePacket([](uint32_t& seq, uint8_t* buffer) {
        Utp3::PacketHeader header;
        header.type = 192;
        header.connectionId = kConnectionId;
        header.sequence = seq;
        header.Write(buffer);
        OutgoingPacket packet;
        packet.seq = seq++;
        packet.flags = OutgoingPacket::KindOf(192);
        return packet;
    }));
    // A control packet takes a whole packet buffer, although it writes just a header.
    EXPECT_EQ(f.queue.AvailablePackets(), before - 1);
    const std::vector<Seen> seen = Entries(f.queue);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].type, 192);
    EXPECT_EQ(seen[1].seq, 78u);
    EXPECT_EQ(f.queue.nextSequence(), 79u);
    SendQueue::Ring::ReadView view(f.queue.ring(), true);
    EXPECT_EQ(view[1].flags & OutgoingPacket::kKindMask, 1);
    EXPECT_EQ(view[0].flags & OutgoingPacket::kKindMask, 0);
}

// The forced flush before the end of stream finds no buffer; acknowledgements
// free one before the end packet is queued: the waiting bytes still go first.
TEST(Utp3SendQueue, ControlPacketNeverOvertakesWaitingBytes) {
    QueueFixture f(Config(3000, 2, 1000));
    // Leaves room for exactly one block of two packets. The arena's overhead counts against the
    // budget too, so without that term even the first block would be refused.
    f.budget.limit = f.budget.used.load() + 2 * kPacketSize + Memory::kArenaOverhead;
    const std::vector<uint8_t> data = Bytes(2 * kPayload + 40);
    // The two full payloads use up both buffers. The last 40 bytes are still accepted, since they
    // wait in the Nagle buffer and need no packet buffer yet.
    EXPECT_EQ(f.queue.Write(data.data(), data.size(), 0), data.size());
    EXPECT_EQ(f.queue.nagleBytes(), 40u);
    EXPECT_FALSE(f.queue.FlushNagle(0, true));
    EXPECT_EQ(Entries(f.queue, true).size(), 2u);
    const auto end = [](uint32_t& seq, uint8_t* buffer) {
        Utp3::PacketHeader header;
        header.type = 192;
        header.sequence = seq;
        header.Write(buffer);
        OutgoingPacket packet;
        packet.seq = seq++;
        packet.flags = OutgoingPacket::KindOf(192);
        return packet;
    };
    // Queues two packets from the two freed buffers: first the 40 waiting bytes, then the end
    // packet with the following number.
    EXPECT_TRUE(f.queue.QueuePacket(end));
    EXPECT_EQ(f.queue.nagleBytes(), 0u);
    const std::vector<Seen> seen = Entries(f.queue);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, 191);
    EXPECT_EQ(seen[0].payload, std::vector<uint8_t>(data.end() - 40, data.end()));
    EXPECT_EQ(seen[1].type, 192);
    EXPECT_EQ(seen[1].seq, seen[0].seq + 1);
}

TEST(Utp3SendQueue, BlockSizesGrowTenfoldEverySecondBlockUpToTheCap) {
    struct Case {
        uint64_t base;
        uint64_t growth;
        uint64_t size;
    };
    const uint64_t b = 147200;
    // The exponent is half the counter, rounded down, so counter 5 gives 10 x 10 times the base.
    // It stops at 4, which is why a base of 100 stays at 1000000 from counter 8 on. The byte cap
    // applies as well: 1000 x 147200 exceeds it at counter 6, and a huge base exceeds it at
    // counter 0.
    const Case cases[] = {{b, 0, b},
                          {b, 1, b},
                          {b, 2, 10 * b},
                          {b, 3, 10 * b},
                          {b, 5, 100 * b},
                          {b, 6, SendQueue::kLargestBlock},
                          {b, 12, SendQueue::kLargestBlock},
                          {100, 9, 100 * 10000},
                          {100, 10, 100 * 10000},
                          {100, 40, 100 * 10000},
                          {uint64_t(1) << 40, 0, SendQueue::kLargestBlock}};
    for (const Case& c : cases) EXPECT_EQ(SendQueue::BlockSizeFor(c.base, c.growth), c.size) << c.base << " " << c.growth;
}

TEST(Utp3SendQueue, NewBlocksComeFromTheCacheOrGrow) {
    // Base block: 2 packets; blocks of 2, 2, 20, 20, 200 packets.
    QueueFixture f(Config(0, 2, 10000));
    EXPECT_EQ(f.queue.blockBase(), 2 * kPacketSize);
    const std::vector<uint8_t> data = Bytes(30 * kPayload);
    // The formula gives 3 x 1000 x 1000000 / 1000 = 3000000 packets, which is cut to the
    // configured 10000. The limit then lies far above the 30 packets written below.
    f.queue.UpdateSendBufferLimit(1000, 1000000);
    EXPECT_EQ(f.queue.Write(data.data(), data.size(), 0), data.size());
    const MemArenaList& cache = f.queue.blockCache();
    // Thirty packets fill 2 + 2 + 20 = 24 buffers, and the remaining 6 start a fourth block. Each
    // new block advanced the counter by one, hence 4.
    ASSERT_EQ(cache.size(), 4u);
    EXPECT_EQ(cache.at(0)->size, 2 * kPacketSize);
    EXPECT_EQ(cache.at(1)->size, 2 * kPacketSize);
    EXPECT_EQ(cache.at(2)->size, 20 * kPacketSize);
    EXPECT_EQ(cache.at(3)->size, 20 * kPacketSize);
    EXPECT_EQ(f.queue.growthCounter(), 4u);
    EXPECT_EQ(Joined(Entries(f.queue, true)), data);
    // Acknowledged blocks are free again and are used before a new one is made.
    EXPECT_EQ(f.queue.Write(data.data(), 4 * kPayload, 0), 4 * kPayload);
    EXPECT_EQ(cache.size(), 4u);
}

TEST(Utp3SendQueue, WriteAcceptsOnlyWhatTheArenaAllows) {
    QueueFixture f(Config(0, 10, 10000));
    f.queue.UpdateSendBufferLimit(1000, 1000000);
    // Room for the first block (10 packets) only.
    f.budget.limit = f.budget.used.load() + 10 * kPacketSize + Memory::kArenaOverhead;
    const std::vector<uint8_t> data = Bytes(25 * kPayload);
    // The second block is refused, so the write stops after 10 packets and reports just those.
    // Nothing from the remaining 15 payloads may be kept, or the caller would send it twice.
    EXPECT_EQ(f.queue.Write(data.data(), data.size(), 0), 10 * kPayload);
    // Counts only the block that was made. If a refusal advanced the counter too, later blocks
    // would grow without any having been added.
    EXPECT_EQ(f.queue.growthCounter(), 1u);
    EXPECT_EQ(f.queue.AvailablePackets(), 0u);
    // The counter keeps its value when the arena cannot be made.
    EXPECT_EQ(f.queue.growthCounter(), 1u);
    const std::vector<Seen> seen = Entries(f.queue, true);
    EXPECT_EQ(Joined(seen), std::vector<uint8_t>(data.begin(), data.begin() + 10 * kPayload));
    // Once acknowledged, the block takes the rest.
    EXPECT_EQ(f.queue.Write(data.data() + 10 * kPayload, 10 * kPayload, 0), 10 * kPayload);
}

TEST(Utp3SendQueue, IdleStepShrinksTheRingAfterABurst) {
    QueueFixture f(Config(0, 4, 1000));
    f.queue.UpdateSendBufferLimit(1000, 1000000);
    const std::vector<uint8_t> data = Bytes(50 * kPayload);
    EXPECT_EQ(f.queue.Write(data.data(), data.size(), 0), data.size());
    EXPECT_GT(f.queue.ring().capacity(), 4u);
    // Not empty yet: nothing happens.
    f.queue.ShrinkWhenIdle();
    EXPECT_GT(f.queue.ring().capacity(), 4u);

    // One packet buffer still held elsewhere (a send thread): the trim waits.
    Memory::Arena* held = nullptr;
    {
        // The view lives in its own scope so that it is gone before Entries opens another one.
        // Entry 49 is the last packet. Raising the reference count of its block by hand imitates a
        // sender that is not finished with the buffer.
        SendQueue::Ring::ReadView view(f.queue.ring(), true);
        held = view[49].bufferArena;
        held->refs.fetch_add(1);
    }
    Entries(f.queue, true);
    EXPECT_EQ(f.queue.AvailablePackets() > 0, true);
    // The ring is empty now, but one block is still referenced. Capacity and growth counter have
    // to stay as they are until that reference is gone, because the buffer may still be read.
    f.queue.ShrinkWhenIdle();
    EXPECT_GT(f.queue.ring().capacity(), 4u);
    EXPECT_NE(f.queue.growthCounter(), 0u);
    held->refs.fetch_sub(1);
    f.queue.ShrinkWhenIdle();
    // With the reference dropped, the whole state returns to the start: ring size, both slot
    // positions, growth counter and block cache. Block sizes then begin again at the base.
    EXPECT_EQ(f.queue.ring().capacity(), 4u);
    EXPECT_EQ(f.queue.ring().headSlot(), 0u);
    EXPECT_EQ(f.queue.ring().tailSlot(), 0u);
    EXPECT_EQ(f.queue.growthCounter(), 0u);
    EXPECT_TRUE(f.queue.blockCache().empty());
    // The queue carries on with the small ring.
    EXPECT_EQ(f.queue.Write(data.data(), 3 * kPayload, 0), 3 * kPayload);
    EXPECT_EQ(Entries(f.queue).size(), 3u);
}

TEST(Utp3SendQueue, IdleStepLeavesARingAtItsInitialSize) {
    QueueFixture f(Config(0, 8, 1000));
    // Three packets fit in the initial 8 slots, so the ring never grew and the idle step has
    // nothing to undo, however often it runs.
    const std::vector<uint8_t> data = Bytes(3 * kPayload);
    EXPECT_EQ(f.queue.Write(data.data(), data.size(), 0), data.size());
    Entries(f.queue, true);
    f.queue.ShrinkWhenIdle();
    f.queue.ShrinkWhenIdle();
    EXPECT_EQ(f.queue.ring().capacity(), 8u);
    // The current block is kept: the next write needs no new one.
    EXPECT_EQ(f.queue.blockCache().size(), 1u);
}

TEST(Utp3SendQueue, SendBufferLimitOnlyGrows) {
    QueueFixture f(Config(0, 100, 5000));
    struct Step {
        uint64_t rtoMs;
        double rate;
        uint64_t limit;
    };
    // w = 3 x rto x rate / 1000.
    const Step steps[] = {{100, 100, 100}, {1000, 1000, 3000}, {100, 100, 3000}, {1000, 2000, 5000}, {1, 1, 5000}};
    for (const Step& s : steps) {
        f.queue.UpdateSendBufferLimit(s.rtoMs, s.rate);
        EXPECT_EQ(f.queue.sendBufferLimit(), s.limit) << s.rtoMs << " " << s.rate;
    }
}

TEST(Utp3SendQueue, StatusLineShowsTotalsOnceAndResetsThem) {
    QueueFixture f(Config(0));
    std::ostringstream quiet;
    f.queue.PrintStats(quiet);
    EXPECT_EQ(quiet.str(), "");
    const std::vector<uint8_t> data = Bytes(2 * kPayload);
    f.queue.Write(data.data(), data.size(), 0);
    // These counters are set by hand, in place of the code that sends and acknowledges. The values
    // for `cnt` and `cap` in the line come from the queue: two packets queued, and a size of 100.
    f.queue.sentNew += 2;
    f.queue.acked += 1;
    f.queue.windowFull += 4;
    f.queue.inFlight = 1;
    f.queue.retransmitTimeoutMs = 250;
    f.delay.maxMs = 40;
    f.delay.averageMs = 12;
    std::ostringstream out;
    f.queue.PrintStats(out);
    EXPECT_EQ(out.str(), " odata={  new=2 ack=1 cwfull=4 infl=1 cnt=2 cap=100 rtt={max=40 avg=12 eMs=250} ctrl={} }");
    std::ostringstream again;
    // Two packets are still in the ring and one still counts as in flight, yet nothing is printed:
    // a line needs new totals since the last one.
    f.queue.PrintStats(again);
    EXPECT_EQ(again.str(), "");
}

// A lookup gives a half-open range: the first number not yet acknowledged, and one past the last
// number sent at or before the given time. At 2500 the pushes of 1000 and 2000 count, so the range
// ends at 520.
TEST(Utp3SendHistory, PushPopAndLookUp) {
    SendHistory history(500);
    EXPECT_EQ(history.At(100), std::make_pair(500u, 500u));
    history.Push(509, 1000);
    history.Push(519, 2000);
    history.Push(529, 3000);
    EXPECT_EQ(history.sentMark(), 530u);
    EXPECT_EQ(history.At(999), std::make_pair(500u, 500u));
    EXPECT_EQ(history.At(1000), std::make_pair(500u, 510u));
    EXPECT_EQ(history.At(2500), std::make_pair(500u, 520u));
    EXPECT_EQ(history.At(9000), std::make_pair(500u, 530u));
    // 514 lies inside the second push (510 to 519). That entry stays because 515 to 519 are still
    // open, and only the first entry is dropped.
    history.PopThrough(514);
    EXPECT_EQ(history.retransmitMark(), 515u);
    EXPECT_EQ(history.size(), 2u);
    // The sole push made by time 1500 is acknowledged, so the range is empty. Its end is held at
    // the start, 515, and does not fall back to 510.
    EXPECT_EQ(history.At(1500), std::make_pair(515u, 515u));
    EXPECT_EQ(history.At(2000), std::make_pair(515u, 520u));
    history.PopThrough(529);
    EXPECT_EQ(history.size(), 0u);
    EXPECT_EQ(history.At(9000), std::make_pair(530u, 530u));
}

TEST(Utp3SendHistory, GrowsByDoublingAndShrinksWhenAThirdIsUsed) {
    SendHistory history(uint32_t(0) - 50);
    uint32_t seq = uint32_t(0) - 50;
    // Each push advances by 2, so the 45 entries run from -48 to 40 and the 25th lands on 0. The
    // first number of the range differs from the pushed ones, which mark the last number of each
    // step.
    for (int i = 0; i < 45; ++i) history.Push(seq += 2, i);
    EXPECT_EQ(history.capacity(), 80u);
    EXPECT_EQ(history.size(), 45u);
    // Across the wrap of the sequence numbers.
    history.PopThrough(uint32_t(0) - 50 + 2 * 30);
    EXPECT_EQ(history.size(), 15u);
    // Thirty entries go and 15 remain. That is under a third of 80, so the capacity halves to 40;
    // it is over a third of 40, so it halves no further. Emptying the history below brings it down
    // to 10.
    EXPECT_EQ(history.capacity(), 40u);
    EXPECT_EQ(history.At(44).second, seq + 1);
    history.PopThrough(seq);
    EXPECT_EQ(history.capacity(), 10u);
    EXPECT_EQ(history.At(1000), std::make_pair(seq + 1, seq + 1));
}

// The owner writes while the dispatch thread acknowledges on its own thread:
// every byte comes out once, in order, and all buffers go back.
TEST(Utp3SendQueue, DispatchThreadConsumesWhileTheOwnerWrites) {
    QueueFixture f(Config(3000, 16, 4096));
    f.queue.UpdateSendBufferLimit(1000, 100000);
    const std::vector<uint8_t> data = Bytes(3000 * kPayload + 123);
    std::atomic<bool> writing{true};
    std::vector<uint8_t> got;
    uint32_t expectSeq = 77;
    bool inOrder = true;
    // The thread leaves its findings in plain variables. They need no lock, because the main
    // thread reads them only after the join.
    std::thread dispatch([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // The flag has to be read before the ring. If writing had already ended by then, an
            // empty ring means nothing more can come. Read the other way round, packets queued
            // between the two reads would be lost.
            const bool last = !writing.load();
            const std::vector<Seen> seen = Entries(f.queue, true);
            for (const Seen& s : seen) {
                inOrder = inOrder && s.seq == expectSeq++;
                got.insert(got.end(), s.payload.begin(), s.payload.end());
            }
            if (last && seen.empty()) break;
            if (seen.empty()) std::this_thread::yield();
        }
    });
    uint64_t offset = 0;
    int64_t now = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (offset < data.size() && std::chrono::steady_clock::now() < deadline) {
        // Steps vary between 5000 and 7999 bytes, so the writes end at changing places within a
        // packet.
        const uint64_t step = std::min<uint64_t>(data.size() - offset, 5000 + offset % 3000);
        // A write may take less than offered, or nothing while the queue is full. The offset moves
        // by what was taken, and the next turn offers the rest again.
        offset += f.queue.Write(data.data() + offset, step, now);
        if ((++now & 7) == 0) std::this_thread::yield();
    }
    // The last 123 bytes do not fill a packet and would stay behind without this flush. It has to
    // come before the flag is cleared, or the consumer could stop without them.
    EXPECT_TRUE(f.queue.FlushNagle(now, true));
    writing = false;
    dispatch.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    f.queue.ShrinkWhenIdle();
    // The shrink waits while a buffer is still referenced, so a return to 16 slots also shows that
    // the buffers came back.
    EXPECT_EQ(f.queue.ring().capacity(), 16u);
}

}  // namespace utp3_send_queue_test
