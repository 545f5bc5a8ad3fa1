/*
 * Tests the sending half of a socket: how acknowledgement packets thin out the queue of sent data,
 * and how the queue prepares the next batch to send. There is no real sender here, so the tests
 * play its part by marking entries as sent, filling in the batch tallies and pushing to the send
 * history. The usual cycle is PrepareSend, Release of the batch, AfterSend, and later ProcessAck,
 * followed by RemoveAcked for selective reports. Time is passed in as a number, so delays,
 * time-outs and rate budgets come out exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "net/utp3/BitArrays.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/RateControl.h"
#include "net/utp3/SendQueue.h"
#include "util/memory/MemArena.h"

using Utp3::OutgoingPacket;
using Utp3::SendBatch;
using Utp3::SendQueue;

namespace utp3_send_batch_test {
namespace {

constexpr uint32_t kFirst = 100;
// Calls on the queue take microseconds, while sendTime and the delay figures are in milliseconds.
constexpr int64_t kMs = 1000;

Utp3::SocketConfig BatchConfig(int32_t initialRate, uint32_t first) {
    Utp3::SocketConfig config;
    config.nagleDelayUs = 0;
    config.initialSequence = first;
    config.initialRate = initialRate;
    return config;
}

// A socket's send side: the rate controller and the queue, built at time 0
// and holding `packets` data packets from sequence number 100 on.
struct SendSide {
    explicit SendSide(uint64_t packets = 10, int32_t initialRate = 60, uint64_t firstSlot = 0, uint32_t first = kFirst)
        : config(BatchConfig(initialRate, first)),
          rate(&rtt, config, context),
          queue(config, context, 7, &delay, &rate, 0, &budget) {
        // Places the ring while it is still empty, so it has to come before the write. A late slot
        // lets a test run the entries over the end of the storage.
        queue.ring().PlaceEmptyAt(firstSlot);
        // A whole number of full payloads, so the write is cut into exactly `packets` packets with
        // no short one at the end.
        const std::vector<uint8_t> bytes(packets * (config.packetSize - Utp3::kHeaderSize), 0x42);
        EXPECT_EQ(queue.Write(bytes.data(), bytes.size(), 0), bytes.size());
    }

    // What the sender does to the entries it sends.
    void MarkSent(uint32_t from, uint32_t to, uint64_t atMs, uint8_t times = 1) {
        SendQueue::Ring::ReadView view(queue.ring(), true);
        for (uint64_t i = 0; i < view.size(); ++i) {
            OutgoingPacket& p = view[i];
            // Compares in sequence order, not by plain size, so a range from -5 to 4 across the
            // wrap still selects all ten entries.
            if (Utp3::SeqBefore(p.seq, from) || Utp3::SeqAfter(p.seq, to)) continue;
            p.timesSent = times;
            p.sendTime = atMs;
            p.flags = uint8_t((p.flags & ~OutgoingPacket::kReportedMissing) | OutgoingPacket::kInFlight);
        }
    }

    struct Entry {
        uint32_t seq;
        uint8_t flags;
        uint8_t timesSent;
    };
    // Returns copies, so the view on the ring is closed again before a test makes its next call on
    // the queue.
    std::vector<Entry> Entries() {
        SendQueue::Ring::ReadView view(queue.ring(), true);
        std::vector<Entry> out;
        for (uint64_t i = 0; i < view.size(); ++i) out.push_back({view[i].seq, view[i].flags, view[i].timesSent});
        return out;
    }
    std::vector<uint32_t> Sequences() {
        std::vector<uint32_t> out;
        for (const Entry& e : Entries()) out.push_back(e.seq);
        return out;
    }

    // The order of declaration matters: rate is built from rtt, config and context, and queue
    // additionally takes delay, rate and budget, so these two come last.
    Utp3::ContextConfig context;
    Utp3::SocketConfig config;
    std::atomic<uint32_t> rtt{0};
    Memory::ArenaBudget budget{uint64_t(1) << 30, nullptr};
    Utp3::DelayRecord delay;
    Utp3::RateControl rate;
    SendQueue queue;
};

// Builds an acknowledgement for connection 7, the id the queue is built with. The rate records
// come straight after the header and the report follows them, so the report's place depends on
// fieldD: without records, a four-byte report starts right at kHeaderSize.
std::vector<uint8_t> AckPacket(uint8_t type, uint32_t lowest, uint32_t highest, const std::vector<uint8_t>& report = {},
                               const std::vector<Utp3::RateRecord>& samples = {}) {
    Utp3::PacketHeader header;
    header.type = type;
    header.connectionId = 7;
    header.sequence = lowest;
    header.fieldC = uint16_t(report.size());
    header.fieldD = uint16_t(samples.size() * Utp3::kRateRecordSize);
    header.fieldE = highest;
    std::vector<uint8_t> packet(Utp3::kHeaderSize + header.fieldD + report.size());
    header.Write(packet.data());
    Utp3::WriteRateRecords(samples.data(), samples.size(), packet.data() + Utp3::kHeaderSize);
    std::copy(report.begin(), report.end(), packet.begin() + Utp3::kHeaderSize + header.fieldD);
    return packet;
}

// Both ends are included, and from above to gives an empty list. The comparison is a plain one, so
// the wrap test lists its numbers by hand instead.
std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t s = from; s <= to; ++s) out.push_back(s);
    return out;
}

// A Bloom report naming the distances 1 and 3 of a five-number range.
std::vector<uint8_t> BloomOfOneAndThree() {
    // 16 bytes give 128 bit positions. The keys are distances back from the highest number, not
    // sequence numbers: with 109 as the highest, 1 and 3 name 108 and 106.
    std::vector<uint8_t> filter(16, 0);
    for (uint32_t key : {1u, 3u}) {
        uint64_t positions[Utp3::BloomFilterView::kProbes];
        Utp3::BloomFilterView::Positions(key, filter.size() * 8, positions);
        for (uint64_t p : positions) Utp3::SetBit(filter.data(), p);
    }
    return filter;
}

}  // namespace

TEST(Utp3SendBatch, CumulativeAcknowledgementRemovesThroughItsNumber) {
    struct Case {
        uint32_t acked;
        std::vector<uint32_t> left;
    };
    // The last case wraps to a very large unsigned number that still lies before 100 in sequence
    // order, so it must remove nothing.
    const Case cases[] = {
        {104, Range(105, 109)},
        {99, Range(100, 109)},  // before everything held: nothing changes
        {109, {}},
        {kFirst - 5000, Range(100, 109)},
    };
    for (const Case& c : cases) {
        SendSide side;
        side.MarkSent(100, 109, 0);
        // MarkSent leaves this counter alone, so it is set to match the ten entries marked.
        side.queue.inFlight = 10;
        const uint64_t removed = 10 - c.left.size();
        const std::vector<uint8_t> ack = AckPacket(194, 0, c.acked);
        EXPECT_FALSE(side.queue.ProcessAck(ack.data(), ack.size(), 40 * kMs));
        EXPECT_EQ(side.Sequences(), c.left) << c.acked;
        EXPECT_EQ(side.queue.acked.load(), removed) << c.acked;
        EXPECT_EQ(side.queue.inFlight.load(), 10 - removed) << c.acked;
        // One sample per removed entry, and one for the handshake.
        EXPECT_EQ(side.queue.delayTracker().samples(), 1 + removed) << c.acked;
        EXPECT_TRUE(side.queue.delayTracker().changed());
        // The entries were sent at 0 and the handshake is timed from 0 too, so every sample is 40
        // ms. The handshake alone gives the same figures in the cases that remove nothing.
        EXPECT_EQ(side.delay.averageMs.load(), 40u);
        EXPECT_EQ(side.delay.maxMs.load(), 40u);
        // 40 ms times 1.2 is 48 ms, and an allowance of 3 ms makes 51.
        EXPECT_EQ(side.queue.retransmitTimeoutMs.load(), 51u);
    }
}

TEST(Utp3SendBatch, SelectiveAcknowledgementEncodings) {
    struct Case {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> report;
        std::vector<uint32_t> acked;
        std::vector<uint32_t> left;  // after RemoveAcked
    };
    // A set bit is a distance back from the highest number: bits 1 and 3 of 0x0a mark 109 - 1 =
    // 108 and 109 - 3 = 106 as missing, which leaves 105, 107 and 109 acknowledged.
    const std::vector<uint8_t> bitmap = {0x0a, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> runs = {0x01, 0x0a, 0x00, 0x00};
    const Case cases[] = {
        {"bitmap", 197, bitmap, {105, 107, 109}, {100, 101, 102, 103, 104, 106, 108}},
        {"runs", 198, runs, {105, 107, 109}, {100, 101, 102, 103, 104, 106, 108}},
        {"bloom", 199, BloomOfOneAndThree(), {105, 107, 109}, {100, 101, 102, 103, 104, 106, 108}},
        // Counted from the head whatever the lowest number says.
        {"runs from head", 200, runs, {100, 101, 102, 103, 104, 105, 107, 109}, {106, 108}},
        // Only whole bitmap words count: a short one marks nothing missing.
        {"short bitmap", 197, {0x0a, 0, 0, 0}, {105, 106, 107, 108, 109}, Range(100, 104)},
        // A run of zero bytes before the pattern moves it eight numbers on.
        {"zero run", 198, {0x01, 0x00, 0x01, 0x01, 0x00, 0x00}, {105, 106, 107, 108, 109}, Range(100, 104)},
    };
    for (const Case& c : cases) {
        SendSide side;
        side.MarkSent(100, 109, 0);
        side.queue.inFlight = 10;
        const std::vector<uint8_t> ack = AckPacket(c.type, 105, 109, c.report);
        EXPECT_FALSE(side.queue.ProcessAck(ack.data(), ack.size(), 30 * kMs));
        const std::set<uint32_t> acked(c.acked.begin(), c.acked.end());
        for (const SendSide::Entry& e : side.Entries()) {
            // Numbers up to 104 lie below the reported range, so they are never missing: they stay
            // in flight, or are acknowledged in the case that counts from the head.
            const bool missing = e.seq > 104 && !acked.count(e.seq);
            EXPECT_EQ((e.flags & OutgoingPacket::kAcked) != 0, acked.count(e.seq) == 1) << c.what << " " << e.seq;
            EXPECT_EQ((e.flags & OutgoingPacket::kReportedMissing) != 0, missing) << c.what << " " << e.seq;
            EXPECT_EQ((e.flags & OutgoingPacket::kInFlight) != 0, !missing && !acked.count(e.seq))
                << c.what << " " << e.seq;
        }
        // Marked entries stay until they are removed, the rest keep order.
        EXPECT_EQ(side.Sequences(), Range(100, 109)) << c.what;
        // The delay samples are taken when entries are marked, before anything is removed; the
        // extra one is the handshake.
        EXPECT_EQ(side.queue.delayTracker().samples(), 1 + c.acked.size()) << c.what;
        uint32_t low = 0;
        uint32_t high = 0;
        ASSERT_TRUE(side.queue.reportedRange(low, high));
        EXPECT_EQ(low, c.type == 200 ? 100u : 105u) << c.what;
        EXPECT_EQ(high, 109u) << c.what;

        // ProcessAck only marks for these types. This call takes the marked entries out and uses
        // up the reported range, which is why reportedRange fails afterwards.
        side.queue.RemoveAcked();
        EXPECT_EQ(side.Sequences(), c.left) << c.what;
        EXPECT_EQ(side.queue.acked.load(), c.acked.size()) << c.what;
        // The counter falls by the acknowledged entries only. In the bitmap case 106 and 108 have
        // lost their in-flight flag but still count here, so 10 - 3 = 7 remain until PrepareSend
        // recounts.
        EXPECT_EQ(side.queue.inFlight.load(), 10 - c.acked.size()) << c.what;
        EXPECT_FALSE(side.queue.reportedRange(low, high)) << c.what;
        // The kept entries still hold their packets.
        SendQueue::Ring::ReadView view(side.queue.ring(), true);
        for (uint64_t i = 0; i < view.size(); ++i) {
            ASSERT_NE(view[i].buffer, nullptr) << c.what;
            EXPECT_EQ(Utp3::PacketHeader::Read(view[i].buffer).sequence, view[i].seq) << c.what;
        }
    }
}

TEST(Utp3SendBatch, AcknowledgementsAcrossTheSequenceWrap) {
    const uint32_t first = uint32_t(0) - 5;  // entries -5 .. 4
    SendSide side(10, 60, 0, first);
    side.MarkSent(first, 4, 0);
    // Takes out -5 to -2, four entries, although -2 is a far larger unsigned number than the
    // entries 0 to 4 that stay.
    const std::vector<uint8_t> cumulative = AckPacket(194, 0, uint32_t(0) - 2);
    side.queue.ProcessAck(cumulative.data(), cumulative.size(), 10 * kMs);
    EXPECT_EQ(side.Sequences(), (std::vector<uint32_t>{uint32_t(0) - 1, 0, 1, 2, 3, 4}));
    // Distances from 2: 1 (number 1) and 3 (number -1) missing.
    const std::vector<uint8_t> selective = AckPacket(198, uint32_t(0) - 1, 2, {0x01, 0x0a, 0x00, 0x00});
    side.queue.ProcessAck(selective.data(), selective.size(), 20 * kMs);
    side.queue.RemoveAcked();
    EXPECT_EQ(side.Sequences(), (std::vector<uint32_t>{uint32_t(0) - 1, 1, 3, 4}));
    // Four came from the cumulative packet and two, numbers 0 and 2, from the selective one.
    EXPECT_EQ(side.queue.acked.load(), 6u);
}

TEST(Utp3SendBatch, SelectiveRangeOutsideTheRingChangesNothing) {
    SendSide side;
    side.MarkSent(100, 109, 0);
    // An all-zero bitmap reports nothing missing, so it would acknowledge all of 300 to 310; none
    // of them is held.
    const std::vector<uint8_t> ack = AckPacket(197, 300, 310, std::vector<uint8_t>(8, 0));
    side.queue.ProcessAck(ack.data(), ack.size(), 30 * kMs);
    side.queue.RemoveAcked();
    EXPECT_EQ(side.Sequences(), Range(100, 109));
    EXPECT_EQ(side.queue.acked.load(), 0u);
}

TEST(Utp3SendBatch, RateSamplesReachTheController) {
    SendSide side(10, 60);
    Utp3::SendBudget budget;
    SendBatch batch;
    side.queue.PrepareSend(0, budget, batch);
    batch.Release();
    // Stands in for a sender that sent four packets for the first time; AfterSend books them in
    // the rate interval the budget belongs to.
    side.queue.batchFirst = 4;
    side.queue.AfterSend(budget, true, 0);
    EXPECT_EQ(side.rate.Interval(0).sent, 4u);
    // The 3 in the first record is what interval 0 must show as received; the second record must
    // not disturb it.
    const std::vector<uint8_t> ack = AckPacket(194, 0, 101, {}, {{0, 55, 3}, {9, 1, 1}});
    side.queue.ProcessAck(ack.data(), ack.size(), 20 * kMs);
    EXPECT_EQ(side.rate.Interval(0).received, 3u);
    ASSERT_TRUE(side.rate.Interval(0).measured.has_value());
}

// The first acknowledgement measures the handshake by the time since the
// start; a packet that had to go again meanwhile put a retransmission
// time-out into that time, which is no round trip.
TEST(Utp3SendBatch, TheHandshakeDelayIsNoSampleAfterAResend) {
    struct Case {
        const char* name;
        uint32_t first, second, other;
        uint64_t samples;
    };
    const Case cases[] = {
        {"sent once", 1, 0, 0, 1},
        {"sent a second time", 0, 1, 0, 0},
        {"sent a third time", 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SendSide side;
        Utp3::SendBudget budget;
        // AfterSend learns from these tallies whether anything went out again. One second or later
        // sending is enough to give up the handshake sample for good.
        side.queue.batchFirst = c.first;
        side.queue.batchSecond = c.second;
        side.queue.batchOther = c.other;
        side.queue.AfterSend(budget, true, 0);
        // Acknowledges nothing of the queue: only the handshake can give a sample.
        const std::vector<uint8_t> ack = AckPacket(194, 0, kFirst - 1);
        side.queue.ProcessAck(ack.data(), ack.size(), 1012 * kMs);
        EXPECT_EQ(side.queue.delayTracker().samples(), c.samples) << c.name;
        // Without a sample the figures stay at the initial delay.
        const uint32_t initial = uint32_t(side.context.maxExpectedRttUs / 10000);
        EXPECT_EQ(side.delay.maxMs.load(), c.samples != 0 ? 1012u : initial) << c.name;
        // Later acknowledgements never take it.
        side.queue.ProcessAck(ack.data(), ack.size(), 2000 * kMs);
        EXPECT_EQ(side.queue.delayTracker().samples(), c.samples) << c.name;
    }
}

TEST(Utp3SendBatch, DelaysAreCutAndGiveTheTimeout) {
    SendSide side;
    side.MarkSent(100, 101, 0);
    const std::vector<uint8_t> ack = AckPacket(194, 0, 100);
    // The handshake and entry 100 would both give 7000 ms. Each is cut to 5000, so the average is
    // 5000 as well; entry 101 is not acknowledged and gives no sample.
    side.queue.ProcessAck(ack.data(), ack.size(), 7000 * kMs);
    EXPECT_EQ(side.delay.maxMs.load(), 5000u);
    EXPECT_EQ(side.delay.averageMs.load(), 5000u);

    struct Case {
        uint32_t average;
        uint32_t maximum;
        int64_t allowance;
        int64_t timeoutUs;
    };
    // While the maximum is below twice the average, the result is 1.2 times the average plus the
    // allowance: 48 + 3 = 51 ms. From twice the average on, the maximum takes over: 90 ms gives 96
    // with the 3 ms allowance, and 80 ms gives 80 with none. The pair 79 and 80 pins the switch,
    // and the last row shows that a negative allowance can push the result below zero.
    const Case cases[] = {
        {40, 70, 3000, 51000},
        {40, 90, 3000, 96000},
        {40, 79, 0, 48000},
        {40, 80, 0, 80000},
        {1, 1, -5000, -3800},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SendQueue::RetransmitTimeoutUs(c.average, c.maximum, c.allowance), c.timeoutUs)
            << c.average << " " << c.maximum;
}

TEST(Utp3SendBatch, ResetEmptiesTheQueue) {
    SendSide side;
    side.MarkSent(100, 106, 0);
    side.queue.inFlight = 7;
    uint8_t reset[Utp3::kHeaderSize];
    Utp3::WriteReset(7, reset);
    // All ten entries go and count as acknowledged, including the three never sent. Only the seven
    // sent ones give a sample, at the 5000 ms limit rather than their real 10 ms, so 1 + 7 = 8.
    side.queue.ProcessAck(reset, sizeof reset, 10 * kMs);
    EXPECT_TRUE(side.queue.IsEmpty());
    EXPECT_EQ(side.queue.acked.load(), 10u);
    EXPECT_EQ(side.queue.inFlight.load(), 0u);
    // The handshake sample and one cut-off sample per sent entry.
    EXPECT_EQ(side.queue.delayTracker().samples(), 8u);
    EXPECT_EQ(side.delay.maxMs.load(), 5000u);
    // Every block went back.
    EXPECT_EQ(side.queue.blockCache().BusyCount(), 1u);
}

TEST(Utp3SendBatch, BatchFromAnIdleQueue) {
    SendSide empty(0);
    Utp3::SendBudget budget;
    SendBatch batch;
    // With nothing queued the batch is not held, so there is nothing to release before it is used
    // again.
    SendQueue::Prepared prepared = empty.queue.PrepareSend(0, budget, batch);
    EXPECT_EQ(prepared.entries, 0u);
    EXPECT_FALSE(batch.held());
    EXPECT_EQ(batch.nextRetransmitCheck, SendBatch::kNoCheck);

    SendSide side;
    prepared = side.queue.PrepareSend(0, budget, batch);
    EXPECT_EQ(prepared.entries, 10u);
    EXPECT_EQ(prepared.sizeHint, 3u);
    ASSERT_TRUE(batch.held());
    // No time has passed for the rate to earn a budget, yet an idle queue may send one packet.
    EXPECT_EQ(budget.allowed, 1u);
    EXPECT_EQ(batch.allowed, 1u);
    EXPECT_EQ(batch.interval, 0u);
    EXPECT_EQ(batch.sequenceLimit, kFirst + side.config.maxSendBufPkts);
    EXPECT_EQ(batch.sendPosition, 0u);
    EXPECT_EQ(batch.resendCount, 0u);
    EXPECT_EQ(batch.entries(), 10u);
    EXPECT_EQ(batch.At(0).seq, kFirst);

    // The sender sends the head once.
    OutgoingPacket& head = batch.At(0);
    head.timesSent = 1;
    head.flags |= OutgoingPacket::kInFlight;
    side.queue.batchFirst = 1;
    side.queue.history().Push(head.seq, 0);
    batch.Release();
    side.queue.AfterSend(budget, true, 0);
    EXPECT_EQ(side.queue.inFlight.load(), 1u);
    EXPECT_EQ(side.queue.sentNew.load(), 1u);

    // Nothing more is due at the same moment with a packet in flight.
    prepared = side.queue.PrepareSend(0, budget, batch);
    // The exception for an idle queue is gone now that one packet is in flight. The ten entries
    // are still reported, but no batch is held for them.
    EXPECT_EQ(budget.allowed, 0u);
    EXPECT_FALSE(batch.held());
    EXPECT_EQ(prepared.entries, 10u);
}

TEST(Utp3SendBatch, ResendRunStopsAtTheMarkTheStorageEndAndTheBudget) {
    struct Case {
        uint64_t firstSlot;
        uint64_t checkMs;
        uint64_t resend;
    };
    // The check time is compared with the 10 ms of the second PrepareSend: 5 is due, 50 is not. A
    // start at slot 98 puts 100, 101 and 102 in the last three slots and 103 at the front of the
    // storage. The run is a plain pointer with a count, so it has to stop there.
    const Case cases[] = {
        {0, 5, 5},     // all five before the mark
        {98, 5, 3},    // three slots to the end of the storage
        {0, 50, 0},    // the check is not due yet
    };
    for (const Case& c : cases) {
        SendSide side(10, 100000, c.firstSlot);
        Utp3::SendBudget budget;
        SendBatch batch;
        // A first round at time 0, so that the second one has 10 ms in which to earn its budget.
        side.queue.PrepareSend(0, budget, batch);
        batch.Release();
        side.queue.AfterSend(budget, true, 0);
        side.MarkSent(100, 104, 0);
        // Pushing and popping 104 moves the retransmit mark past it, which makes 100 to 104
        // candidates for resending.
        side.queue.history().Push(104, 0);
        side.queue.history().PopThrough(104);
        side.queue.LowerRetransmitCheck(c.checkMs);

        side.queue.PrepareSend(10 * kMs, budget, batch);
        ASSERT_TRUE(batch.held()) << c.firstSlot;
        // Ten is more than the five candidates, so the budget does not shorten the run in these
        // cases.
        EXPECT_EQ(budget.allowed, 10u);
        // The first entry never sent is 105, at position 5; new data starts there whatever the
        // length of the resend run.
        EXPECT_EQ(batch.sendPosition, 5u) << c.firstSlot;
        EXPECT_EQ(batch.resendCount, c.resend) << c.firstSlot << " " << c.checkMs;
        if (c.resend != 0) {
            EXPECT_EQ(batch.resendRun, &batch.At(0));
            EXPECT_EQ(batch.nextRetransmitCheck, 10u + side.queue.retransmitTimeoutMs.load());
        }
    }

    // With the head at the mark no resend check stays due.
    SendSide side(10, 100000);
    Utp3::SendBudget budget;
    SendBatch batch;
    // Makes a check due at once although nothing was sent, so PrepareSend finds no candidate and
    // has to clear the check.
    side.queue.LowerRetransmitCheck(0);
    side.queue.PrepareSend(0, budget, batch);
    EXPECT_EQ(batch.resendCount, 0u);
    EXPECT_EQ(side.queue.retransmitCheckMs(), SendQueue::kNoTime);
}

TEST(Utp3SendBatch, TimeoutMarksEverythingForResending) {
    SendSide side(10, 60);
    Utp3::SendBudget budget;
    SendBatch batch;
    side.queue.PrepareSend(0, budget, batch);
    batch.Release();
    side.MarkSent(100, 104, 0);
    side.queue.history().Push(104, 0);
    side.queue.inFlight = 5;
    // A figure of its own, so that the delayAllowance checked below can be traced to the average
    // delay.
    side.delay.averageMs = 30;

    // Only sets a flag; the next PrepareSend does the work and clears it.
    side.queue.SetTimedOut();
    side.queue.PrepareSend(200 * kMs, budget, batch);
    EXPECT_FALSE(side.queue.timedOut());
    ASSERT_TRUE(batch.held());
    EXPECT_EQ(side.queue.inFlight.load(), 0u);
    EXPECT_EQ(side.rate.CurrentRate(), 1.0);
    EXPECT_EQ(side.queue.history().retransmitMark(), 105u);
    EXPECT_EQ(batch.sendPosition, 5u);
    // The rate has dropped to 1, so a single packet may go in this batch although all five are
    // due.
    EXPECT_EQ(batch.resendCount, 1u);
    EXPECT_EQ(batch.nextRetransmitCheck, 200u + side.queue.retransmitTimeoutMs.load());
    for (uint64_t i = 0; i < batch.entries(); ++i) {
        const OutgoingPacket& p = batch.At(i);
        EXPECT_EQ(p.flags & (OutgoingPacket::kInFlight | OutgoingPacket::kReportedMissing), 0) << p.seq;
        // Every sent entry is stamped as sent again at 200 ms, not just the one the budget lets
        // out now. The five never sent keep a count of 0.
        EXPECT_EQ(p.timesSent, i < 5 ? 2 : 0) << p.seq;
        if (i < 5) {
            EXPECT_EQ(p.sendTime, 200u);
            EXPECT_EQ(p.delayAllowance, 30u);
        }
    }
}

TEST(Utp3SendBatch, InFlightRecountFollowsTheTimeout) {
    struct Case {
        int64_t nowMs;
        uint64_t inFlight;
    };
    // The initial timeout follows the largest expected delay: 483 ms.
    const Case cases[] = {{100, 5}, {482, 5}, {484, 0}};
    for (const Case& c : cases) {
        SendSide side(10, 100000);
        side.MarkSent(100, 104, 1);
        // Deliberately wrong, to show that PrepareSend counts the entries anew instead of trusting
        // the old figure.
        side.queue.inFlight = 9;
        Utp3::SendBudget budget;
        SendBatch batch;
        // The entries were sent at 1 ms: at 482 their age is 481 ms and they still count, at 484
        // it is 483 and they no longer do.
        side.queue.PrepareSend(c.nowMs * kMs, budget, batch);
        EXPECT_EQ(side.queue.inFlight.load(), c.inFlight) << c.nowMs;
    }
}

}  // namespace utp3_send_batch_test
