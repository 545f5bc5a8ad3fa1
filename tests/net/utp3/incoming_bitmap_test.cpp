/*
 * Drives the record of received packets as a receive thread and an acknowledgement thread would: a
 * Writer stores sequence numbers and commits them, GenerateAcks turns what was committed into
 * packets, and a Recorder keeps those for the checks. Type 194 acknowledges everything up to a
 * number, 200 reports gaps below a number, and 198 carries part of the gaps when more packets
 * follow. Time is a plain number the tests pass in, so due times can be checked exactly. The last
 * tests cover the run-length groups that encode the gaps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Deadline.h"
#include "net/utp3/IncomingPacketBitmap.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/threads/Utp3WakePipe.h"

using Utp3::IncomingPacketBitmap;
using Utp3::RunLengthWriter;

namespace utp3_incoming_bitmap_test {
namespace {

constexpr uint32_t kBase = 5000;
// Microseconds: the rate test below counts 500000 as half a second.
constexpr int64_t kInterval = 10000;
constexpr int64_t kStart = 1000000;

// One packet handed to the sender. `seqAt12` is the highest number it speaks for and the reference
// its gaps count down from; `seqAt4` is the lowest number a 198 covers and 0 in the other two
// types.
struct SentAck {
    uint8_t type;
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    uint32_t seqAt12;
    uint32_t seqAt4;
};

struct Recorder {
    std::vector<SentAck> sent;
    void operator()(uint8_t type, Utp3::UserData first, Utp3::UserData second, uint32_t seq12, uint32_t seq4) {
        // Copies the bytes, so a check made after Generate does not depend on the memory the two
        // views point to.
        sent.push_back(SentAck{type, std::vector<uint8_t>(first.data, first.data + first.length),
                               std::vector<uint8_t>(second.data, second.data + second.length), seq12, seq4});
    }
};

Utp3::SocketConfig ConfigWithPacketSize(uint16_t packetSize) {
    Utp3::SocketConfig config;
    config.packetSize = packetSize;
    config.maxRecvBufPkts = 20000;
    return config;
}

struct BitmapFixture {
    explicit BitmapFixture(uint16_t packetSize = 1472)
        : bitmap(ConfigWithPacketSize(packetSize), pipe.Handle()) {}

    // One receive pass: the SYN-ACK at kBase when `synAck`, then the data
    // packets, all with rate tag `tag`.
    void Receive(const std::vector<uint32_t>& seqs, bool synAck = false, uint32_t tag = 1, int64_t now = kStart) {
        IncomingPacketBitmap::Writer writer(bitmap, now);
        if (synAck) writer.AcceptSynAck(kBase);
        for (uint32_t seq : seqs) writer.Stored(seq, tag);
        bitmap.Commit(writer);
    }
    // Both ends are included. The pass uses Receive's default tag 1 and time kStart, even in a
    // test that has moved on to a later Generate.
    void ReceiveRange(uint32_t from, uint32_t to, bool synAck = false) {
        std::vector<uint32_t> seqs;
        for (uint32_t s = from; s <= to; ++s) seqs.push_back(s);
        Receive(seqs, synAck);
    }
    // The result is the time of the next due pass, or 0 once nothing remains to be sent.
    int64_t Generate(int64_t now) { return bitmap.GenerateAcks(now, kInterval, recorder); }

    // Must stay above `bitmap`, whose initializer calls pipe.Handle(): members are built in
    // declaration order.
    Utp3::WakePipe pipe;
    IncomingPacketBitmap bitmap;
    Recorder recorder;
};

// The missing sequence numbers a run-length body names below its reference.
std::set<uint32_t> DecodeHoles(const std::vector<uint8_t>& body, uint32_t reference) {
    std::set<uint32_t> holes;
    uint64_t byteIndex = 0;
    for (size_t i = 0; i + 1 < body.size(); i += 2) {
        // A group is a repeat count and an eight-bit pattern whose set bits are missing packets.
        // Bit n, counted over the whole body, means reference - n: {0x02, 0x00, 0x01, 0x10} skips
        // 16 bits, then sets bit 4 of the next byte, so reference - 20 is missing.
        const uint8_t count = body[i];
        const uint8_t pattern = body[i + 1];
        // A zero pair ends the list, whereas a zero pattern with a count only skips bytes.
        if (count == 0 && pattern == 0) break;
        for (uint8_t c = 0; c < count; ++c, ++byteIndex)
            for (uint32_t bit = 0; bit < 8; ++bit)
                if (pattern & (1u << bit)) holes.insert(reference - uint32_t(byteIndex * 8 + bit));
    }
    return holes;
}

TEST(IncomingPacketBitmap, WordRingIsSizedFromTheLargestReceiveBuffer) {
    // 3439 words of 64 bits hold 220096 numbers, more than the 200000 packets asked for. The
    // default configuration must lead to the same size.
    EXPECT_EQ(IncomingPacketBitmap::WordCount(200000), 3439u);
    Utp3::WakePipe pipe;
    IncomingPacketBitmap bitmap(Utp3::SocketConfig{}, pipe.Handle());
    EXPECT_EQ(bitmap.wordCount(), 3439u);
}

TEST(IncomingPacketBitmap, NothingIsSentBeforeTheBaseIsKnown) {
    BitmapFixture f;
    f.Receive({kBase + 1, kBase + 2});  // data before the SYN-ACK sets no bit
    // The data still schedules another pass, though without a base there is nothing to acknowledge
    // yet.
    EXPECT_EQ(f.Generate(kStart), kStart + kInterval);
    EXPECT_TRUE(f.recorder.sent.empty());
}

TEST(IncomingPacketBitmap, InOrderPacketsGiveOneCumulativeAckRepeatedOnce) {
    BitmapFixture f;
    f.ReceiveRange(kBase + 1, kBase + 9, true);
    EXPECT_TRUE(f.pipe.pending()) << "a publication wakes the acknowledgement thread";

    EXPECT_EQ(f.Generate(kStart), kStart + kInterval);
    ASSERT_EQ(f.recorder.sent.size(), 1u);
    const SentAck& ack = f.recorder.sent[0];
    EXPECT_EQ(ack.type, 194);
    EXPECT_EQ(ack.seqAt12, kBase + 9);
    EXPECT_EQ(ack.seqAt4, 0u);
    EXPECT_EQ(ack.first.size(), 48u);
    EXPECT_TRUE(ack.second.empty());

    EXPECT_EQ(f.Generate(kStart + kInterval / 2), kStart + kInterval) << "not due yet";
    EXPECT_EQ(f.recorder.sent.size(), 1u);
    EXPECT_EQ(f.Generate(kStart + kInterval), kStart + 2 * kInterval);
    ASSERT_EQ(f.recorder.sent.size(), 2u);
    EXPECT_EQ(f.recorder.sent[1].type, 194);
    EXPECT_EQ(f.recorder.sent[1].seqAt12, kBase + 9);
    // The repeat still announced a next time, but the pass after it sends nothing and returns 0.
    EXPECT_EQ(f.Generate(kStart + 5 * kInterval), 0);
    EXPECT_EQ(f.recorder.sent.size(), 2u);
}

TEST(IncomingPacketBitmap, AGapGivesOneSelectiveAckWithOneGroup) {
    BitmapFixture f;
    f.ReceiveRange(kBase + 1, kBase + 9, true);
    f.Receive({kBase + 12});
    f.Generate(kStart);
    ASSERT_EQ(f.recorder.sent.size(), 1u);
    const SentAck& ack = f.recorder.sent[0];
    EXPECT_EQ(ack.type, 200);
    EXPECT_EQ(ack.seqAt12, kBase + 12);
    EXPECT_EQ(ack.seqAt4, 0u);
    EXPECT_EQ(ack.first.size(), 48u);
    // Bit 0 stands for kBase + 12 itself, which arrived. Bits 1 and 2 are kBase + 11 and kBase +
    // 10, hence the pattern 0x06 once.
    EXPECT_EQ(ack.second, (std::vector<uint8_t>{0x01, 0x06}));
    EXPECT_EQ(DecodeHoles(ack.second, ack.seqAt12), (std::set<uint32_t>{kBase + 10, kBase + 11}));
    EXPECT_EQ(f.bitmap.holesReported(), 2u);
}

TEST(IncomingPacketBitmap, HolesBeyondTheBudgetSpreadOverSeveralPackets) {
    // 80-byte packets leave 16 bytes of groups.
    BitmapFixture f(80);
    constexpr uint32_t kTop = kBase + 1000;
    std::set<uint32_t> missing;
    std::vector<uint32_t> received;
    for (uint32_t s = kBase + 1; s <= kTop; ++s) {
        // Missing are kTop - 1, kTop - 17 and so on down to kTop - 993, 63 numbers. Within a
        // packet each further hole lies 16 bits on and takes a skip group and a pattern group,
        // four bytes, so 16 bytes cannot hold them all.
        if ((kTop - s) % 16 == 1)
            missing.insert(s);
        else
            received.push_back(s);
    }
    f.Receive(received, true);
    f.Generate(kStart);

    const std::vector<SentAck>& sent = f.recorder.sent;
    ASSERT_GE(sent.size(), 3u);
    std::set<uint32_t> decoded;
    for (size_t i = 0; i < sent.size(); ++i) {
        const bool last = i + 1 == sent.size();
        EXPECT_EQ(sent[i].type, last ? 200 : 198) << i;
        EXPECT_EQ(sent[i].first.size(), i == 0 ? 48u : 0u) << "only the first carries the samples";
        EXPECT_LE(sent[i].second.size(), 16u);
        const std::set<uint32_t> holes = DecodeHoles(sent[i].second, sent[i].seqAt12);
        ASSERT_FALSE(holes.empty()) << i;
        if (!last) {
            EXPECT_GE(*holes.begin(), sent[i].seqAt4) << "the lowest number a 198 covers";
            EXPECT_EQ(sent[i + 1].seqAt12, sent[i].seqAt4 - 1) << "the next packet starts below it";
        } else {
            EXPECT_EQ(sent[i].seqAt4, 0u);
        }
        decoded.insert(holes.begin(), holes.end());
    }
    EXPECT_EQ(sent[0].seqAt12, kTop);
    // Must match exactly: no gap may be lost where one packet ends and the next begins, and no
    // received number may be reported missing.
    EXPECT_EQ(decoded, missing);
}

TEST(IncomingPacketBitmap, ACompleteHeadWordMovesTheHead) {
    BitmapFixture f;
    // The SYN-ACK takes the first bit, so kBase to kBase + 63 fill all 64 bits of the first word.
    // The head then moves on by one word and the base by 64.
    f.ReceiveRange(kBase + 1, kBase + 63, true);
    f.Generate(kStart);
    ASSERT_EQ(f.recorder.sent.size(), 1u);
    EXPECT_EQ(f.recorder.sent[0].type, 194);
    EXPECT_EQ(f.recorder.sent[0].seqAt12, kBase + 63);
    EXPECT_EQ(f.bitmap.headIndex(), 1u);
    EXPECT_EQ(f.bitmap.base(), kBase + 64);

    f.ReceiveRange(kBase + 64, kBase + 70);
    f.Generate(kStart + kInterval);
    ASSERT_EQ(f.recorder.sent.size(), 2u);
    EXPECT_EQ(f.recorder.sent[1].type, 194);
    EXPECT_EQ(f.recorder.sent[1].seqAt12, kBase + 70);
}

TEST(IncomingPacketBitmap, TheWriterReusesWordsThePassedHeadFreed) {
    // A small ring: 2000 packets of buffer give 36 words, so a long in-order
    // stream wraps it many times.
    Utp3::SocketConfig config;
    config.maxRecvBufPkts = 2000;
    Utp3::WakePipe pipe;
    IncomingPacketBitmap bitmap(config, pipe.Handle());
    Recorder recorder;
    const uint32_t words = bitmap.wordCount();
    uint32_t next = kBase;
    int64_t now = kStart;
    for (int round = 0; round < 20; ++round) {
        IncomingPacketBitmap::Writer writer(bitmap, now);
        if (round == 0) writer.AcceptSynAck(next++);
        // Half the ring per round: 36 words give 1152 numbers, so 20 rounds write 23040, ten times
        // the 2304 the ring holds. Acks are generated after every commit because words become free
        // only once the head has passed them.
        for (uint32_t i = 0; i < words * 64 / 2; ++i) writer.Stored(next++, 1);
        bitmap.Commit(writer);
        bitmap.GenerateAcks(now, kInterval, recorder);
        now += kInterval;
        ASSERT_FALSE(recorder.sent.empty());
        EXPECT_EQ(recorder.sent.back().type, 194) << round;
        EXPECT_EQ(recorder.sent.back().seqAt12, next - 1) << round;
    }
}

TEST(IncomingPacketBitmap, SelectiveBudgetFollowsThePacketSize) {
    struct Case {
        uint16_t packetSize;
        uint64_t budget;
    };
    // The cases fit the packet size less 64, rounded down to a multiple of 8: 1452 leaves 1388, so
    // 1384. For 63 and 48 the result must be 0, where an unsigned subtraction would wrap to a huge
    // budget.
    const Case cases[] = {{1472, 1408}, {1452, 1384}, {80, 16}, {64, 0}, {63, 0}, {48, 0}};
    for (const Case& c : cases) {
        BitmapFixture f(c.packetSize);
        EXPECT_EQ(f.bitmap.SackBudget(), c.budget) << c.packetSize;
    }
}

TEST(IncomingPacketBitmap, TooSmallAPacketForAReportSendsACumulativeAck) {
    // Both sizes have a budget of 0, so the gap before kBase + 12 cannot be described. Naming
    // kBase + 12 in a cumulative ack would claim that the two missing packets had arrived.
    for (uint16_t packetSize : {uint16_t(48), uint16_t(64)}) {
        BitmapFixture f(packetSize);
        f.ReceiveRange(kBase + 1, kBase + 9, true);
        f.Receive({kBase + 12});
        EXPECT_EQ(f.Generate(kStart), kStart + kInterval);
        ASSERT_EQ(f.recorder.sent.size(), 1u) << packetSize;
        EXPECT_EQ(f.recorder.sent[0].type, 194);
        EXPECT_EQ(f.recorder.sent[0].seqAt12, kBase + 9) << "the highest number received without a gap";
    }
}

TEST(IncomingPacketBitmap, RateSamplesTravelInTheFirstBlock) {
    BitmapFixture f;
    // Tag 7 collects 3 + 2 = 5 packets over 500000 microseconds, a rate of 10 per second. Tag 8
    // gets its four in a single pass, with no time between them, so its rate is 0.
    f.Receive({kBase + 1, kBase + 2, kBase + 3}, true, 7, kStart);
    f.Receive({kBase + 4, kBase + 5}, false, 7, kStart + 500000);
    f.Receive({kBase + 6, kBase + 7, kBase + 8, kBase + 9}, false, 8, kStart + 600000);
    f.Generate(kStart + 600000);
    ASSERT_EQ(f.recorder.sent.size(), 1u);
    const std::vector<uint8_t>& block = f.recorder.sent[0].first;
    Utp3::RateRecord records[Utp3::kMaxRateRecords];
    // The 48-byte block yields four records, from the newest tag downwards.
    ASSERT_EQ(Utp3::ReadRateRecords(block.data(), block.size(), records), 4u);
    EXPECT_EQ(records[0].sample, 8u);
    EXPECT_EQ(records[0].count, 4u);
    EXPECT_EQ(records[0].rate, 0);
    EXPECT_EQ(records[1].sample, 7u);
    EXPECT_EQ(records[1].count, 5u);
    EXPECT_EQ(records[1].rate, 10) << "5 packets in half a second";
    // Tags 0 to 6 were never seen: empty entries, their rate all ones.
    EXPECT_EQ(records[2].sample, 6u);
    EXPECT_EQ(records[2].count, 0u);
    EXPECT_EQ(uint32_t(records[2].rate), 4294967295u);
}

TEST(IncomingPacketBitmap, RefusedPacketsCountTheirSampleButStayMissing) {
    BitmapFixture f;
    {
        // The inner scope ends the writer, and so publishes its packets, before Generate runs.
        IncomingPacketBitmap::Writer writer(f.bitmap, kStart);
        writer.AcceptSynAck(kBase);
        writer.Stored(kBase + 1, 3);
        // Names a tag but no sequence number, so kBase + 2 remains a hole while tag 3 counts three
        // packets: two stored, one refused.
        writer.Refused(3);
        writer.Stored(kBase + 3, 3);
    }  // the destructor commits
    f.Generate(kStart);
    ASSERT_EQ(f.recorder.sent.size(), 1u);
    EXPECT_EQ(f.recorder.sent[0].type, 200);
    EXPECT_EQ(DecodeHoles(f.recorder.sent[0].second, f.recorder.sent[0].seqAt12), std::set<uint32_t>{kBase + 2});
    Utp3::RateRecord records[Utp3::kMaxRateRecords];
    Utp3::ReadRateRecords(f.recorder.sent[0].first.data(), 48, records);
    EXPECT_EQ(records[0].sample, 3u);
    EXPECT_EQ(records[0].count, 3u);
}

TEST(IncomingPacketBitmap, StatusReportsHolesOnceThenNothing) {
    BitmapFixture f;
    std::ostringstream empty;
    f.bitmap.PrintStats(empty);
    EXPECT_EQ(empty.str(), "");

    f.ReceiveRange(kBase + 1, kBase + 9, true);
    f.Receive({kBase + 15});
    f.Generate(kStart);
    std::ostringstream first;
    f.bitmap.PrintStats(first);
    // The five holes are kBase + 10 to kBase + 14. Printing clears the count, which leaves the
    // second text empty.
    EXPECT_EQ(first.str(), " ipb={ hl=5 }");
    std::ostringstream second;
    f.bitmap.PrintStats(second);
    EXPECT_EQ(second.str(), "");
}

TEST(IncomingPacketBitmap, ReceiveAndAckThreadsAgreeOnTheLastPacket) {
    Utp3::WakePipe pipe;
    Utp3::SocketConfig config;
    config.maxRecvBufPkts = 5000;
    IncomingPacketBitmap bitmap(config, pipe.Handle());
    constexpr uint32_t kPackets = 200000;
    std::atomic<bool> done{false};
    // Like the receive queue, the receiver stays within its buffer of the
    // acknowledged point.
    std::atomic<uint32_t> ackedShared{kBase};
    std::thread receiver([&] {
        uint32_t next = kBase + 1;
        int64_t now = kStart;
        {
            IncomingPacketBitmap::Writer writer(bitmap, now);
            writer.AcceptSynAck(kBase);
        }
        while (next <= kBase + kPackets) {
            // A pass starts at most 4000 past the acknowledged number and stores up to 64 more, so
            // it reaches no further than 4063 past it, within the 5000 packets of the buffer.
            if (next - ackedShared.load() > 4000) {
                std::this_thread::yield();
                continue;
            }
            IncomingPacketBitmap::Writer writer(bitmap, ++now);
            // Pairs swapped: every pass leaves a hole for a moment.
            for (int i = 0; i < 32 && next + 1 <= kBase + kPackets; ++i, next += 2) {
                writer.Stored(next + 1, next / 1000);
                writer.Stored(next, next / 1000);
            }
            if (next == kBase + kPackets) writer.Stored(next++, 0);
        }
        done.store(true);
    });
    Recorder recorder;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    uint32_t acked = kBase;
    int64_t now = kStart;
    while (std::chrono::steady_clock::now() < deadline) {
        // Read before GenerateAcks: if it is true, the receiver's commits have all happened, so
        // this pass works on the whole stream.
        const bool finished = done.load();
        now += kInterval;
        recorder.sent.clear();
        bitmap.GenerateAcks(now, kInterval, recorder);
        // Only a 194 moves the point the receiver waits on, since a 200 names a top number that
        // still has gaps below it.
        for (const SentAck& ack : recorder.sent)
            if (ack.type == 194) acked = ack.seqAt12;
        ackedShared.store(acked);
        if (finished && acked == kBase + kPackets) break;
        // No commit follows once the receiver is done, so a pass that sent nothing marks the data
        // as new to get another acknowledgement.
        if (finished && recorder.sent.empty()) bitmap.MarkNewData();
    }
    receiver.join();
    EXPECT_EQ(acked, kBase + kPackets);
}

TEST(RunLengthWriter, GroupsForHoleStrings) {
    struct Case {
        const char* name;
        std::vector<uint64_t> bits;
        uint64_t size;
        std::vector<uint8_t> groups;
    };
    // Bit 20 is bit 4 of byte 2: skip two bytes, then 0x10. Bit 3000 is bit 0 of byte 375; the 374
    // empty bytes after byte 0 exceed a one-byte count and split into 255 and 119 (0x77). Full
    // bytes merge into one group, but equal partial ones, as for bits 0 and 8, do not.
    const Case cases[] = {
        {"two holes in one byte", {1, 2}, 64, {0x01, 0x06}},
        {"two full bytes merge", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 64, {0x02, 0xff}},
        {"a skip group before", {20}, 64, {0x02, 0x00, 0x01, 0x10}},
        {"long skips split at 255", {0, 3000}, 64, {0x01, 0x01, 0xff, 0x00, 0x77, 0x00, 0x01, 0x01}},
        {"a repeated bit in a merged run", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15}, 64, {0x02, 0xff}},
        {"a new byte is not merged", {0, 8}, 64, {0x01, 0x01, 0x01, 0x01}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(c.size, 0);
        RunLengthWriter writer(buffer.data(), buffer.size());
        for (uint64_t bit : c.bits) ASSERT_EQ(writer.Add(bit), RunLengthWriter::Result::Added) << c.name << " " << bit;
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + writer.length()), c.groups) << c.name;
    }
}

TEST(RunLengthWriter, RefusesSmallerBitsAndFailsWhenFull) {
    std::vector<uint8_t> buffer(4, 0);
    RunLengthWriter writer(buffer.data(), buffer.size());
    ASSERT_EQ(writer.Add(5), RunLengthWriter::Result::Added);
    // Bits may not go down, though a repeat of the last one is accepted, as the merged-run case
    // above shows.
    EXPECT_EQ(writer.Add(3), RunLengthWriter::Result::Refused);
    ASSERT_EQ(writer.Add(9), RunLengthWriter::Result::Added);
    // Bits 5 and 9 lie in different bytes and took one group each, which fills the four bytes. Bit
    // 17 lies in a third byte and would need another group.
    EXPECT_EQ(writer.Add(17), RunLengthWriter::Result::Full);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + writer.length()),
              (std::vector<uint8_t>{0x01, 0x20, 0x01, 0x02}))
        << "a failed add changes nothing";
    writer.Reset();
    // The zeroed bytes matter to a reader that, like DecodeHoles, stops at a zero pair.
    EXPECT_EQ(buffer, std::vector<uint8_t>(4, 0));
    ASSERT_EQ(writer.Add(0), RunLengthWriter::Result::Added);
    EXPECT_EQ(writer.length(), 2u);
}

}  // namespace
}  // namespace utp3_incoming_bitmap_test
