/*
 * Tests the queue that carries built acknowledgement packets from a producer to the dispatch
 * thread. A Writer gathers the packets of one step and publishes them when it is destroyed, which
 * also wakes the consumer through the pipe; a Ready then hands out the published buffer packet by
 * packet. The tests fix which packets survive when too many are pending, what a newer publication
 * does to an untaken one, and when packets are released, seen through the arena's reference count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/SendAckQueue.h"
#include "net/utp3/threads/Utp3WakePipe.h"
#include "util/memory/MemArena.h"

using Utp3::SendAckQueue;

namespace utp3_send_ack_queue_test {
namespace {

constexpr uint16_t kConnectionId = 0x4321;

struct AckQueueFixture {
    AckQueueFixture() : queue(Utp3::SocketConfig{}, &budget, pipe.Handle()) {}

    // One acknowledgement step adding packets whose acknowledgement fields
    // are the given numbers.
    void Step(const std::vector<uint32_t>& acks) {
        // The writer publishes in its destructor, so the packets can be taken as soon as this
        // method returns.
        SendAckQueue::Writer writer(queue);
        for (uint32_t ack : acks) writer.AddPacket(194, nullptr, 0, nullptr, 0, ack, 0, kConnectionId);
    }
    // References on the allocator's arena beyond its own hold.
    uint64_t HeldPackets() {
        Memory::Arena* arena = queue.allocator().current();
        // One reference is the allocator's own, so a count of 11 means ten live packets; without a
        // current arena nothing is held. Only the current arena is looked at.
        return arena == nullptr ? 0 : arena->refs.load() - 1;
    }
    static uint32_t AckField(const SendAckQueue::Packet& packet) {
        return Utp3::PacketHeader::Read(packet.packet).fieldE;
    }
    std::vector<uint32_t> TakeAll() {
        std::vector<uint32_t> fields;
        SendAckQueue::Ready ready(queue);
        while (ready.remaining() != 0) {
            fields.push_back(AckField(ready.Front()));
            ready.Pop();
        }
        return fields;
    }

    // Declared before the queue, which is built with the budget's address and the pipe's handle;
    // members are destroyed in reverse, so both outlive it.
    Memory::ArenaBudget budget{uint64_t(1) << 30, nullptr};
    Utp3::WakePipe pipe;
    SendAckQueue queue;
};

TEST(SendAckQueue, PacketsAreLaidOutBehindTheCommonHeader) {
    AckQueueFixture f;
    const uint8_t samples[48] = {1, 2, 3};
    const uint8_t groups[2] = {0x01, 0x06};
    {
        SendAckQueue::Writer writer(f.queue);
        writer.AddPacket(200, samples, sizeof samples, groups, sizeof groups, 5012, 0, kConnectionId);
        EXPECT_EQ(writer.failures(), 0);
    }
    EXPECT_TRUE(f.pipe.pending()) << "a publication wakes the dispatch thread";
    SendAckQueue::Ready ready(f.queue);
    ASSERT_EQ(ready.remaining(), 1u);
    const SendAckQueue::Packet& packet = ready.Front();
    ASSERT_EQ(packet.length, 16u + 48u + 2u);
    const uint8_t* p = packet.packet;
    const Utp3::PacketHeader header = Utp3::PacketHeader::Read(p);
    EXPECT_EQ(header.type, 200);
    EXPECT_EQ(header.reserved, 0);
    EXPECT_EQ(header.connectionId, kConnectionId);
    EXPECT_EQ(header.sequence, 0u);
    EXPECT_EQ(header.fieldC, 2u);
    EXPECT_EQ(header.fieldD, 48u);
    EXPECT_EQ(header.fieldE, 5012u);
    EXPECT_EQ(std::memcmp(p + 16, samples, 48), 0);
    // The group bytes follow the samples, at 16 + 48 = 64.
    EXPECT_EQ(p[64], 0x01);
    EXPECT_EQ(p[65], 0x06);
}

TEST(SendAckQueue, ThreePendingGoOutInOneBufferInOrder) {
    AckQueueFixture f;
    f.Step({1, 2, 3});
    EXPECT_EQ(f.TakeAll(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(f.queue.lostCount(), 0u);
    EXPECT_EQ(f.HeldPackets(), 0u) << "the consumed packets are released";
}

TEST(SendAckQueue, FifteenPendingKeepTheFirstAndTheNewestNine) {
    AckQueueFixture f;
    std::vector<uint32_t> acks;
    for (uint32_t i = 1; i <= 15; ++i) acks.push_back(i);
    f.Step(acks);
    EXPECT_EQ(f.HeldPackets(), 10u) << "packets 2 to 6 are released at publication";
    // Ten of fifteen go out: the first, then the newest nine from 15 down to 7. Numbers 2 to 6 are
    // the five lost.
    EXPECT_EQ(f.TakeAll(), (std::vector<uint32_t>{1, 15, 14, 13, 12, 11, 10, 9, 8, 7}));
    EXPECT_EQ(f.queue.lostCount(), 5u);

    std::ostringstream first;
    f.queue.PrintStats(first);
    EXPECT_EQ(first.str(), "oackLost=5 ");
    std::ostringstream second;
    // Printing uses up the loss count, so a second print without new losses has nothing to name.
    f.queue.PrintStats(second);
    EXPECT_EQ(second.str(), " ");
}

TEST(SendAckQueue, ANewerPublicationReplacesOneNotTaken) {
    AckQueueFixture f;
    f.Step({1, 2});
    f.Step({3});
    EXPECT_EQ(f.TakeAll(), std::vector<uint32_t>{3});
    // The replaced buffer's packets go when the producer reuses it.
    f.Step({4});
    EXPECT_EQ(f.HeldPackets(), 1u);
    EXPECT_EQ(f.TakeAll(), std::vector<uint32_t>{4});
}

TEST(SendAckQueue, AStepWithoutPacketsKeepsTheReadyOne) {
    AckQueueFixture f;
    f.Step({1});
    f.Step({});
    EXPECT_EQ(f.TakeAll(), std::vector<uint32_t>{1});
}

TEST(SendAckQueue, APartlyTakenBufferIsOfferedAgain) {
    AckQueueFixture f;
    f.Step({1, 2, 3});
    {
        // Takes only packet 1; when this Ready ends, the rest of the buffer has to stay available.
        SendAckQueue::Ready ready(f.queue);
        ready.Pop();
    }
    EXPECT_EQ(f.TakeAll(), (std::vector<uint32_t>{2, 3}));
}

TEST(SendAckQueue, APacketLargerThanTheBufferIsCountedNotBuilt) {
    AckQueueFixture f;
    // The payload alone fills packetSize, so the 16 header bytes put the packet over the limit.
    std::vector<uint8_t> payload(Utp3::SocketConfig{}.packetSize, 0);
    SendAckQueue::Writer writer(f.queue);
    writer.AddPacket(198, nullptr, 0, payload.data(), payload.size(), 1, 1, kConnectionId);
    EXPECT_EQ(writer.failures(), 1);
    writer.Publish();
    EXPECT_FALSE(f.queue.HasReady());
}

TEST(SendAckQueue, ClearReleasesEveryBuffer) {
    AckQueueFixture f;
    f.Step({1, 2});
    // Leaves two buffers to empty: the replaced one with 1 and 2, and the ready one with 3.
    f.Step({3});
    f.queue.Clear();
    EXPECT_EQ(f.HeldPackets(), 0u);
    EXPECT_FALSE(f.queue.HasReady());
}

}  // namespace
}  // namespace utp3_send_ack_queue_test
