/*
 * Checks the ring that hands packets to a send thread, and the walk that filters incoming
 * acknowledgements. In the ring tests a producer queues packets that keep a reference on their
 * memory block, the sending side counts and consumes what it has sent, and the producer later
 * drops the matching references. The tests compare reference counts before and after, so a leaked
 * or doubled release shows as a wrong number. One test sends through real loopback sockets, while
 * the others play the send thread by hand. The second half queues acknowledgements in arrival
 * order and checks which of them the walk from newest to oldest passes on.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Deadline.h"
#include "net/utp3/AckIncomingPacket.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/SendAckQueue.h"
#include "net/utp3/SendThreadRing.h"
#include "net/utp3/Utp3Log.h"
#include "net/utp3/threads/Utp3SendThreadSignal.h"
#include "net/utp3/threads/Utp3WakePipe.h"
#include "util/memory/MemArena.h"

using Utp3::SendThreadRing;

namespace utp3_send_thread_ring_test {
namespace {

constexpr uint16_t kConnectionId = 0x2468;

Utp3::SocketConfig SocketWithLimit(uint32_t rateLimit) {
    Utp3::SocketConfig config;
    config.rateLimit = rateLimit;
    return config;
}

Utp3::ContextConfig ContextWith(uint8_t threads, uint8_t factor) {
    Utp3::ContextConfig config;
    config.maxSendThreads = threads;
    config.mmsgBufferFactor = factor;
    return config;
}

// A UDP socket bound to 127.0.0.1 on a port of the system's choice.
struct LoopbackUdp {
    // The port in the zeroed address is 0, which asks the system for a free one. It has to be read
    // back with getsockname before a peer can send here.
    LoopbackUdp() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~LoopbackUdp() { ::close(fd); }
    // Waits for one datagram until the deadline; empty when none came.
    std::vector<uint8_t> Receive() {
        pollfd p{fd, POLLIN, 0};
        const int timeoutMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline).count());
        if (::poll(&p, 1, timeoutMs) != 1) return {};
        std::vector<uint8_t> bytes(2048);
        const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
        // Cuts the vector to the bytes received. A failed read gives an empty vector, the same
        // result as a timeout, so callers check just the size.
        bytes.resize(n > 0 ? size_t(n) : 0);
        return bytes;
    }

    int fd = -1;
    uint16_t port = 0;
};

// Members are built in the order they are declared. The acknowledgement queue needs the budget and
// the wake pipe's handle, and the ring needs the signal and the budget, so those stand first.
struct RingFixture {
    explicit RingFixture(uint16_t peerPort = 9)
        : acks(Utp3::SocketConfig{}, &budget, dispatch.Handle()),
          ring(Utp3::SocketConfig{}, Utp3::ContextConfig{}, Utp3::SockAddr(0x7f000001, peerPort), signal, &budget) {}

    // One acknowledgement step of cumulative acknowledgements.
    void Step(const std::vector<uint32_t>& ackFields) {
        // The writer's scope is the step: by the time it ends, the added packets are ready for the
        // ring. Each field ends up as fieldE in its packet, which is what the wire test reads
        // back.
        Utp3::SendAckQueue::Writer writer(acks);
        for (uint32_t field : ackFields) writer.AddPacket(194, nullptr, 0, nullptr, 0, field, 0, kConnectionId);
    }
    uint64_t HeldAckPackets() {
        Memory::Arena* arena = acks.allocator().current();
        // One reference is the allocator's own hold on its current block and is taken off, so the
        // rest is one per packet still held. This works as long as the packets of a test fit in
        // one block.
        return arena == nullptr ? 0 : arena->refs.load() - 1;
    }
    uint64_t Queued() { return ring.headers().Size(); }

    // The send thread's side: sends the contiguous run at the head to `fd`.
    uint64_t SendRun(int fd) {
        SendThreadRing::HeaderRing::ReadView view(ring.headers(), false);
        // sendmmsg takes one contiguous array, so a run may not cross the end of the ring. With 8
        // slots and the head at slot 6, at most 2 headers go out in this call, and the next call
        // starts again at slot 0.
        const uint64_t n = std::min({view.size(), ring.headers().slotCount() - ring.headers().headSlot(),
                                     ring.batchLimit()});
        if (n == 0) return 0;
        sockaddr_storage to{};
        const socklen_t length = Utp3::ToSystemAddress(ring.destination(), to);
        for (uint64_t i = 0; i < n; ++i) {
            // The destination lives on this stack frame, so the name pointers are valid for this
            // one call. They are set again for whatever is sent later.
            view[i].msg_hdr.msg_name = &to;
            view[i].msg_hdr.msg_namelen = length;
        }
        // The system may take fewer messages than offered. Just that many are counted and
        // consumed, and the others stay at the head for the next run.
        const int sent = ::sendmmsg(fd, &view[0], unsigned(n), 0);
        if (sent <= 0) return 0;
        ring.AddSent(uint64_t(sent));
        view.Consume(uint64_t(sent));
        return uint64_t(sent);
    }

    Memory::ArenaBudget budget{uint64_t(1) << 30, nullptr};
    Utp3::WakePipe dispatch;
    Utp3::SendThreadSignal signal;
    // Declared before the ring: the ring holds references on its arenas.
    Utp3::SendAckQueue acks;
    SendThreadRing ring;
};

TEST(SendThreadRing, CapacityAndBatchLimitFollowTheSettings) {
    struct Case {
        const char* name;
        uint32_t rateLimit;
        uint8_t threads;
        uint8_t factor;
        uint64_t capacity;
    };
    // The rate limit is divided by the thread count, held between 50 and 500, and multiplied by
    // the factor. So 866 / 2 = 433 and 433 x 3 = 1299; 40000 / 2 is cut to 500 and gives 1500; 60
    // / 2 = 30 is raised to 50 and gives 150. A share of zero, from no limit or from 1 / 2, counts
    // as unlimited and gives 1500.
    const Case cases[] = {
        {"defaults: 1300000 / 1500", 866, 2, 3, 1299}, {"no speed limit", 0, 2, 3, 1500},
        {"fast limit", 40000, 2, 3, 1500},            {"500 per thread", 1000, 2, 3, 1500},
        {"slow limit", 60, 2, 3, 150},                {"below the thread count", 1, 2, 3, 1500},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SendThreadRing::Capacity(SocketWithLimit(c.rateLimit), ContextWith(c.threads, c.factor)),
                  c.capacity)
            << c.name;
    }
    // The batch limit falls as the factor rises: 200 / 3 is 66, rounded down.
    EXPECT_EQ(SendThreadRing::BatchLimit(Utp3::ContextConfig{}), 66u);

    Memory::ArenaBudget budget(uint64_t(1) << 30, nullptr);
    Utp3::SendThreadSignal signal;
    SendThreadRing ring(SocketWithLimit(866), Utp3::ContextConfig{}, Utp3::SockAddr(0x7f000001, 9), signal, &budget);
    EXPECT_EQ(ring.capacity(), 1299u);
    EXPECT_EQ(ring.batchLimit(), 66u);
}

TEST(SendThreadRing, ABufferFactorOfZeroIsTakenAsOne) {
    std::vector<std::string> lines;
    std::mutex mutex;
    // The sink refers to local variables, so it is reset before the first check that can leave the
    // test early. Otherwise a later log line would write to variables that no longer exist.
    Utp3::SetLogSink([&](std::string line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::move(line));
    });
    const Utp3::ContextConfig context = ContextWith(2, 0);
    const uint64_t capacity = SendThreadRing::Capacity(SocketWithLimit(866), context);
    const uint64_t batch = SendThreadRing::BatchLimit(context);
    Memory::ArenaBudget budget(uint64_t(1) << 30, nullptr);
    Utp3::SendThreadSignal signal;
    SendThreadRing ring(SocketWithLimit(866), context, Utp3::SockAddr(0x7f000001, 9), signal, &budget);
    Utp3::ResetLogSink();

    // With the factor taken as 1, the share of 433 stays as it is and the batch is the full 200.
    // Used as 0, the factor would leave a ring without slots.
    EXPECT_EQ(capacity, 433u);
    EXPECT_EQ(batch, 200u);
    EXPECT_EQ(ring.capacity(), 433u) << "the ring has slots";
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("net.utp3.mmsg_buffer_factor 0 taken as 1"), std::string::npos);
}

TEST(SendThreadRing, AcknowledgementsReachTheWireInOrder) {
    LoopbackUdp receiver;
    LoopbackUdp sender;
    RingFixture f(receiver.port);
    f.Step({101, 102, 103});
    {
        Utp3::SendAckQueue::Ready ready(f.acks);
        uint64_t budget = 1 << 20;
        EXPECT_TRUE(f.ring.QueueAcks(ready, budget));
        EXPECT_EQ(ready.remaining(), 0u);
        // The budget is counted in bytes and lowered by what was handed over, here three packets
        // of 16 bytes.
        EXPECT_EQ(budget, (1u << 20) - 3 * 16);
    }
    EXPECT_EQ(f.signal.postCount.load(), 1u) << "one wake-up for the hand-off";
    EXPECT_EQ(f.Queued(), 3u);

    // The send thread drains the ring while the producer waits for it.
    std::thread sendThread([&] {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        uint64_t sent = 0;
        // Loops because one run may send fewer than three packets. The deadline ends the thread if
        // the packets cannot be sent.
        while (sent < 3 && std::chrono::steady_clock::now() < deadline) {
            f.signal.channel.Wait(100);
            sent += f.SendRun(sender.fd);
        }
    });
    for (uint32_t field : {101u, 102u, 103u}) {
        const std::vector<uint8_t> datagram = receiver.Receive();
        ASSERT_EQ(datagram.size(), 16u);
        const Utp3::PacketHeader header = Utp3::PacketHeader::Read(datagram.data());
        EXPECT_EQ(header.type, 194);
        EXPECT_EQ(header.connectionId, kConnectionId);
        EXPECT_EQ(header.fieldE, field);
    }
    sendThread.join();
    EXPECT_EQ(f.ring.sentCount(), 3u);
    // Sending only raises a count; the send thread drops no references itself. The blocks stay
    // held until ReleaseSent runs on the producer's side and catches up with that count.
    EXPECT_EQ(f.HeldAckPackets(), 3u) << "held until the producer releases what was sent";
    f.ring.ReleaseSent();
    EXPECT_EQ(f.HeldAckPackets(), 0u);
    EXPECT_EQ(f.ring.releasedCount(), 3u);
}

TEST(SendThreadRing, ABudgetBelowTheFirstPacketHandsNothingOver) {
    RingFixture f;
    f.Step({1, 2});
    {
        Utp3::SendAckQueue::Ready ready(f.acks);
        uint64_t budget = 15;
        // The result says that something was ready, not that anything was queued. Here it is true
        // with an untouched budget, because 15 bytes cannot cover a packet of 16.
        EXPECT_TRUE(f.ring.QueueAcks(ready, budget));
        EXPECT_EQ(budget, 15u);
        EXPECT_EQ(ready.remaining(), 2u);
    }
    EXPECT_EQ(f.Queued(), 0u);
    EXPECT_EQ(f.signal.postCount.load(), 0u);
    EXPECT_TRUE(f.acks.HasReady()) << "what was not taken is offered again";

    Utp3::SendAckQueue::Ready ready(f.acks);
    // Enough for one packet of 16 bytes. The 4 bytes left over do not cover the second.
    uint64_t budget = 20;
    EXPECT_TRUE(f.ring.QueueAcks(ready, budget));
    EXPECT_EQ(f.Queued(), 1u) << "the budget stops the hand-off after the first";
}

TEST(SendThreadRing, NothingPublishedMeansNothingToHandOver) {
    RingFixture f;
    Utp3::SendAckQueue::Ready ready(f.acks);
    uint64_t budget = 1 << 20;
    EXPECT_FALSE(f.ring.QueueAcks(ready, budget));
}

TEST(SendThreadRing, ReferencesAreReleasedPerRunOfOneBlock) {
    RingFixture f;
    Memory::ArenaCursor packets("packets", &f.budget, 65536);
    std::vector<Memory::Arena::Ptr> pieces;
    for (int i = 0; i < 2; ++i) {
        // Two pieces of 40000 bytes do not fit together in a block of 65536, so the second one has
        // to come from a new block. The test needs two different blocks.
        pieces.push_back(packets.Allocate(40000));
        packets.FlushBatch();
    }
    Memory::Arena* blockA = pieces[0].arena();
    Memory::Arena* blockB = pieces[1].arena();
    ASSERT_NE(blockA, blockB);
    // The starting counts include the references held by the pieces and the cursor. The checks
    // below therefore compare differences, not absolute counts.
    const uint64_t baseA = blockA->refs.load();
    const uint64_t baseB = blockB->refs.load();
    {
        SendThreadRing::Filler filler(f.ring);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(filler.AddShared(pieces[0].get() + i * 100, 100, blockA));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(filler.AddShared(pieces[1].get() + i * 100, 100, blockB));
        EXPECT_EQ(filler.Publish(), 15u);
    }
    EXPECT_EQ(blockA->refs.load(), baseA + 10);
    EXPECT_EQ(blockB->refs.load(), baseB + 5);
    EXPECT_EQ(f.signal.postCount.load(), 1u);

    // 12 sent: the whole run of A and 2 of B's.
    {
        SendThreadRing::HeaderRing::ReadView view(f.ring.headers(), false);
        // Entry 11 is the twelfth packet. The ten of block A come first, so it is the second
        // packet of B and starts 100 bytes into that piece.
        EXPECT_EQ(view[11].msg_hdr.msg_iov->iov_base, pieces[1].get() + 100);
        f.ring.AddSent(12);
        view.Consume(12);
    }
    f.ring.ReleaseSent();
    // The first 12 packets are ten of A and two of B. A is back at its starting count, and B keeps
    // three references for the packets still queued.
    EXPECT_EQ(blockA->refs.load(), baseA);
    EXPECT_EQ(blockB->refs.load(), baseB + 3);
    EXPECT_EQ(f.ring.heldReferences(), 3u);

    // Discarding counts the three remaining packets as sent, 12 + 3 = 15, and releases them in the
    // same step, so sent and released counts stay in line.
    f.ring.DiscardQueued();
    EXPECT_EQ(f.ring.sentCount(), 15u);
    EXPECT_EQ(blockB->refs.load(), baseB);
    EXPECT_EQ(f.Queued(), 0u);
}

TEST(SendThreadRing, AFullRingRefusesAndWrapsAfterTheSendThreadCaughtUp) {
    Memory::ArenaBudget budget(uint64_t(1) << 30, nullptr);
    Utp3::SendThreadSignal signal;
    // A slow limit: 150 slots.
    SendThreadRing ring(SocketWithLimit(60), Utp3::ContextConfig{}, Utp3::SockAddr(0x7f000001, 9), signal, &budget);
    Memory::ArenaCursor packets("packets", &budget, 65536);
    Memory::Arena::Ptr piece = packets.Allocate(64);
    packets.FlushBatch();
    Memory::Arena* block = piece.arena();
    const uint64_t base = block->refs.load();
    uint64_t queued = 0;
    for (int round = 0; round < 4; ++round) {
        SendThreadRing::Filler filler(ring);
        while (filler.AddShared(piece.get(), 64, block)) ++queued;
        EXPECT_EQ(filler.Room(), 0u);
        // Published by hand because the view below has to see the new headers while the filler is
        // still in scope.
        filler.Publish();
        EXPECT_EQ(ring.headers().Size(), ring.capacity());
        // The send thread takes 100 of them.
        SendThreadRing::HeaderRing::ReadView view(ring.headers(), false);
        for (uint64_t i = 0; i < 100; ++i) ASSERT_EQ(view[i].msg_hdr.msg_iov->iov_len, 64u);
        ring.AddSent(100);
        view.Consume(100);
    }
    // The first round fills all 150 slots. Each of the other three refills the 100 that were
    // taken, which carries the positions past the end of the ring several times.
    EXPECT_EQ(queued, 150u + 3 * 100u);
    // Fifty packets are still queued after the last round, and this test makes no ReleaseSent call
    // of its own. After this call, references from both sent and queued packets have to be gone.
    ring.DiscardQueued();
    EXPECT_EQ(block->refs.load(), base);
}

// ---- Incoming acknowledgements ----

struct AckWalkFixture {
    AckWalkFixture() : ring(100, 200001, &budget), copies("acks", &budget, 65536) {}

    struct Ack {
        uint8_t type;
        uint32_t low;   // offset 4
        uint32_t high;  // offset 12
    };

    // Queues the acknowledgements given newest first.
    void Queue(const std::vector<Ack>& newestFirst) {
        AckRing::WriteView view(ring);
        // Goes through the list backwards, so the oldest acknowledgement is appended first and the
        // newest lies at the end of the ring, where the walk begins.
        for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
            Memory::Arena::Ptr piece = copies.Allocate(16);
            copies.FlushBatch();
            Utp3::PacketHeader header;
            header.type = it->type;
            header.sequence = it->low;
            header.fieldE = it->high;
            header.Write(piece.get());
            Utp3::AckIncomingPacket item{piece.get(), piece.arena(), 16, 0};
            // Passes the piece's reference on to the ring item. Without this the piece would
            // release it at the end of the loop body, and the walk would release it a second time.
            piece.Forget();
            ASSERT_TRUE(view.Append(item));
        }
        view.Commit();
    }

    using AckRing = Utp3::AckRing;
    Memory::ArenaBudget budget{uint64_t(1) << 30, nullptr};
    AckRing ring;
    Memory::ArenaCursor copies;
};

TEST(ProcessIncomingAcks, OnlyNewsReachTheSendQueue) {
    using Ack = AckWalkFixture::Ack;
    struct Case {
        const char* name;
        std::vector<Ack> newestFirst;
        std::vector<uint32_t> handedHigh;  // offset 12 of those handed over, in walk order
    };
    // The walk keeps the highest cumulative number and passes on only what goes beyond it: after
    // 120, 118 is old and 125 is news. Reports are measured against the range seen so far. After
    // 100-110, the report 95-105 widens it at the low end, 97-108 lies inside and is dropped, and
    // 96-120 widens it at the high end. Numbers compare across the wrap, so 5 counts as 21 later
    // than 0xFFFFFFF0.
    const Case cases[] = {
        {"cumulative 120, 118, 125", {{194, 0, 120}, {194, 0, 118}, {194, 0, 125}}, {120, 125}},
        {"a report wholly before the cumulative one", {{194, 0, 100}, {198, 90, 95}}, {100}},
        {"a report from the cumulative one on", {{194, 0, 100}, {198, 100, 105}}, {100, 105}},
        {"resets always", {{193, 0, 7}, {194, 0, 100}, {193, 0, 7}}, {7, 100, 7}},
        {"reports that widen the range",
         {{197, 100, 110}, {198, 95, 105}, {199, 97, 108}, {197, 96, 120}},
         {110, 105, 120}},
        {"a 200 counts as cumulative", {{200, 0, 50}, {194, 0, 49}}, {50}},
        {"unknown kinds are skipped", {{191, 0, 1}, {195, 0, 2}}, {}},
        {"wrap-around", {{194, 0, 0xFFFFFFF0u}, {194, 0, 5}}, {0xFFFFFFF0u, 5}},
    };
    for (const Case& c : cases) {
        AckWalkFixture f;
        f.Queue(c.newestFirst);
        Memory::Arena* arena = f.copies.current();
        // Each queued copy holds one reference. Subtracting them gives the count that has to
        // remain after the walk, which releases skipped items as well as those handed over.
        const uint64_t base = arena->refs.load() - c.newestFirst.size();
        std::vector<uint32_t> handed;
        const uint64_t n = Utp3::ProcessIncomingAcks(f.ring, [&](Utp3::AckIncomingPacket& item) {
            handed.push_back(Utp3::PacketHeader::Read(item.data).fieldE);
        });
        EXPECT_EQ(n, c.handedHigh.size()) << c.name;
        EXPECT_EQ(handed, c.handedHigh) << c.name;
        EXPECT_EQ(f.ring.Size(), 0u) << c.name << ": every walked item is consumed";
        EXPECT_EQ(arena->refs.load(), base) << c.name << ": every copy is released";
    }
}

TEST(ProcessIncomingAcks, StatusShowsTheLargestWalkOnce) {
    AckWalkFixture f;
    EXPECT_EQ(Utp3::ProcessIncomingAcks(f.ring, [](Utp3::AckIncomingPacket&) {}), 0u);
    f.Queue({{194, 0, 3}, {194, 0, 2}, {194, 0, 4}});
    // Newest first, 3 is passed on, 2 is older and skipped, and 4 is passed on again. The result
    // counts the two handed over, not the three walked.
    EXPECT_EQ(Utp3::ProcessIncomingAcks(f.ring, [](Utp3::AckIncomingPacket&) {}), 2u);
    f.Queue({{194, 0, 9}});
    EXPECT_EQ(Utp3::ProcessIncomingAcks(f.ring, [](Utp3::AckIncomingPacket&) {}), 1u);
    std::ostringstream first;
    f.ring.PrintStats(first);
    // Shows the largest walk since the last print: 2, although the latest walk handed over just 1.
    // Printing clears the value, so the second line stays empty.
    EXPECT_EQ(first.str(), " iackGrp=2");
    std::ostringstream second;
    f.ring.PrintStats(second);
    EXPECT_EQ(second.str(), "");
}

}  // namespace
}  // namespace utp3_send_thread_ring_test
