// Streams between two uTP sides on 127.0.0.1, each side a uTP and a uTP2
// context fed as the UDP socket manager feeds them (support/UtpLoopback.h):
// 64 MiB each way at once arrive identical by SHA-256 over uTP and over uTP2
// with either controller, also with datagrams lost and reordered on the way
// and with foreign datagrams sprayed at both sides; a peer that goes silent
// times the stream out on both sides; a lost answer to the SYN is sent again
// when the SYN is; a uTP2 SYN that cannot be sent fails the connect. A big
// stream fails once neither side has read anything for 20 s, however long
// the lossy link takes in all; the rest is bounded by 60 s. The bounds catch
// a stall, they measure nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <random>
#include <string>

#include "support/UtpLoopback.h"

namespace testsupport::utp {
// Test names and failures show the kind by name.
void PrintTo(UtpKind kind, std::ostream* out) { *out << UtpKindName(kind); }
}  // namespace testsupport::utp

namespace {

using testsupport::utp::IsUtp2;
using testsupport::utp::UtpKind;
using testsupport::utp::UtpKindName;
using testsupport::utp::UtpLoopback;
using testsupport::utp::UtpLoopbackOptions;

constexpr uint64_t kUtpStreamBytes = uint64_t(64) << 20;
// Sanitizer builds run the engines several times slower; the bound only
// catches a stall, so it stretches with them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kUtpStreamBound{180};
constexpr std::chrono::seconds kUtpStreamQuiet{60};
#else
constexpr std::chrono::seconds kUtpStreamBound{60};
constexpr std::chrono::seconds kUtpStreamQuiet{20};
#endif

// A fresh seed per run, shown with every failure so a run can be told apart.
uint64_t UtpStreamSeed() { return std::random_device{}() | uint64_t(std::random_device{}()) << 32; }

std::string UtpStreamCaseName(UtpKind kind) {
    switch (kind) {
        case UtpKind::Utp: return "Utp";
        case UtpKind::Utp2Const: return "Utp2Const";
        case UtpKind::Utp2Cubic: return "Utp2Cubic";
    }
    return "Unknown";
}

// The time left until the run's bound.
std::chrono::milliseconds UtpStreamLeft(std::chrono::steady_clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
}

// Connects A to B and runs both streams to the end; the digests on each side
// must then match. Under loss, the first variant's timeouts make the time
// vary widely from run to run, so only a stall fails it.
void UtpStreamBothWays(UtpLoopback& loop) {
    ASSERT_TRUE(loop.SocketsReady());
    ASSERT_EQ(loop.Connect(), 0);
    loop.StartStreams(kUtpStreamBytes, kUtpStreamBytes);
    ASSERT_TRUE(loop.PumpWhileMoving([&] { return loop.StreamsDone(); }, kUtpStreamQuiet)) << loop.Describe();
    EXPECT_EQ(loop.a().source->Hex(), loop.b().sink.Hex()) << loop.Describe();
    EXPECT_EQ(loop.b().source->Hex(), loop.a().sink.Hex()) << loop.Describe();
    EXPECT_EQ(loop.a().endpoint.state().error, 0) << loop.Describe();
    EXPECT_EQ(loop.b().endpoint.state().error, 0) << loop.Describe();
}

// A closes, B sees the end of the stream and closes too. uTP2 frees both
// sockets (and says so). uTP frees the closer's once its FIN is acknowledged
// (the other may linger after the FIN, silenced); the closer's count also
// holds the resets it remembers for 10 s, such as its answer to a second
// acknowledgement of the FIN that comes after its socket is gone.
void UtpStreamClose(UtpLoopback& loop, std::chrono::steady_clock::time_point end, bool utpSocketsCounted) {
    loop.a().endpoint.Close();
    ASSERT_TRUE(loop.PumpUntil([&] { return loop.b().endpoint.state().eof; }, UtpStreamLeft(end)))
        << loop.Describe();
    loop.b().endpoint.Close();
    if (IsUtp2(loop.options().kind)) {
        ASSERT_TRUE(loop.PumpUntil(
            [&] { return loop.a().endpoint.utp2Count() == 0 && loop.b().endpoint.utp2Count() == 0; },
            UtpStreamLeft(end)))
            << loop.Describe();
        EXPECT_TRUE(loop.a().endpoint.state().destroying);
        EXPECT_TRUE(loop.b().endpoint.state().destroying);
    } else if (utpSocketsCounted) {
        ASSERT_TRUE(loop.PumpUntil([&] { return loop.a().endpoint.utpCount() == 0; }, UtpStreamLeft(end)))
            << loop.Describe();
    }
    EXPECT_EQ(loop.a().endpoint.state().error, 0) << loop.Describe();
    EXPECT_EQ(loop.b().endpoint.state().error, 0) << loop.Describe();
}

struct UtpStreamFaults {
    const char* name;
    double loss;
    double reorder;
};

void PrintTo(const UtpStreamFaults& faults, std::ostream* out) { *out << faults.name; }

class UtpStreamTest : public ::testing::TestWithParam<std::tuple<UtpKind, UtpStreamFaults>> {};

TEST_P(UtpStreamTest, SixtyFourMiBEachWayArriveIdentical) {
    const auto [kind, faults] = GetParam();
    UtpLoopbackOptions options;
    options.kind = kind;
    options.seed = UtpStreamSeed();
    SCOPED_TRACE(std::string(UtpKindName(kind)) + " " + faults.name + " seed " + std::to_string(options.seed));
    UtpLoopback loop(options);
    for (auto* side : {&loop.a(), &loop.b()}) {
        side->wire.SetLoss(faults.loss);
        side->wire.SetReorder(faults.reorder);
    }
    UtpStreamBothWays(loop);
    if (::testing::Test::HasFatalFailure()) return;
    if (faults.loss > 0) {
        // The faults did happen on the way, in both directions.
        EXPECT_GT(loop.a().wire.dropped(), 0u);
        EXPECT_GT(loop.b().wire.dropped(), 0u);
        EXPECT_GT(loop.a().wire.reordered(), 0u);
        EXPECT_GT(loop.b().wire.reordered(), 0u);
    }
    // The link heals before the close, so the close itself is not a matter of luck.
    for (auto* side : {&loop.a(), &loop.b()}) {
        side->wire.SetLoss(0);
        side->wire.SetReorder(0);
    }
    UtpStreamClose(loop, std::chrono::steady_clock::now() + kUtpStreamBound, true);
}

INSTANTIATE_TEST_SUITE_P(
    KindsAndFaults, UtpStreamTest,
    ::testing::Combine(::testing::Values(UtpKind::Utp, UtpKind::Utp2Const, UtpKind::Utp2Cubic),
                       ::testing::Values(UtpStreamFaults{"Clean", 0, 0},
                                         UtpStreamFaults{"LossAndReorder", 0.01, 0.01})),
    [](const auto& info) {
        return UtpStreamCaseName(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

class UtpStreamKindTest : public ::testing::TestWithParam<UtpKind> {};

// Foreign datagrams from a third socket during the streams: garbage, headers
// of both variants with random fields (SYNs among them), and copies of the
// peer's own packets with other numbers. None of them reaches the stream.
TEST_P(UtpStreamKindTest, ForeignDatagramsLeaveTheStreamIntact) {
    UtpLoopbackOptions options;
    options.kind = GetParam();
    options.seed = UtpStreamSeed();
    SCOPED_TRACE(std::string(UtpKindName(options.kind)) + " seed " + std::to_string(options.seed));
    UtpLoopback loop(options);
    ASSERT_TRUE(loop.StartNoise(8));
    UtpStreamBothWays(loop);
    if (::testing::Test::HasFatalFailure()) return;
    loop.StopNoise();
    EXPECT_GT(loop.noiseSent(), 1000u) << loop.Describe();
    // Unknown connections are answered with resets, to the sprayer only.
    EXPECT_GT(loop.noiseAnswers(), 0u) << loop.Describe();
    // The first variant remembers its resets for 10 s, so its count stays up.
    UtpStreamClose(loop, std::chrono::steady_clock::now() + kUtpStreamBound, false);
}

// The owner's read callback may take less than it is offered (its read
// quota): a reader that takes at most 1000 bytes of each offer, less than a
// packet, still gets both streams whole and in order. The rest waits in the
// engine and is offered again on a later pass, so the streams are short.
TEST_P(UtpStreamKindTest, ReaderTakingLessThanAPacketGetsTheStreamIdentical) {
    UtpLoopbackOptions options;
    options.kind = GetParam();
    options.seed = UtpStreamSeed();
    SCOPED_TRACE(std::string(UtpKindName(options.kind)) + " seed " + std::to_string(options.seed));
    UtpLoopback loop(options);
    ASSERT_TRUE(loop.SocketsReady());
    constexpr size_t kQuota = 1000;
    constexpr uint64_t kQuotaStream = 16 << 10;
    loop.a().sink.SetQuota(kQuota);
    loop.b().sink.SetQuota(kQuota);
    ASSERT_EQ(loop.Connect(), 0);
    loop.StartStreams(kQuotaStream, kQuotaStream);
    ASSERT_TRUE(loop.PumpUntil([&] { return loop.StreamsDone(); }, kUtpStreamBound)) << loop.Describe();
    EXPECT_EQ(loop.a().source->Hex(), loop.b().sink.Hex()) << loop.Describe();
    EXPECT_EQ(loop.b().source->Hex(), loop.a().sink.Hex()) << loop.Describe();
    EXPECT_EQ(loop.a().endpoint.state().error, 0) << loop.Describe();
    EXPECT_EQ(loop.b().endpoint.state().error, 0) << loop.Describe();
}

// The link goes dead in both directions while both sides have data in flight:
// each side times out (error 3) once, and both free their socket on close.
TEST_P(UtpStreamKindTest, SilentPeerTimesOutOnBothSides) {
    UtpLoopbackOptions options;
    options.kind = GetParam();
    options.seed = UtpStreamSeed();
    SCOPED_TRACE(std::string(UtpKindName(options.kind)) + " seed " + std::to_string(options.seed));
    UtpLoopback loop(options);
    ASSERT_TRUE(loop.SocketsReady());
    ASSERT_EQ(loop.Connect(), 0);
    // Longer than any side could send before the cut.
    loop.StartStreams(kUtpStreamBytes * 64, kUtpStreamBytes * 64);
    constexpr uint64_t kBeforeCut = 1 << 20;
    ASSERT_TRUE(loop.PumpUntil(
        [&] {
            return loop.a().endpoint.state().received >= kBeforeCut &&
                   loop.b().endpoint.state().received >= kBeforeCut;
        },
        kUtpStreamBound))
        << loop.Describe();
    ASSERT_FALSE(loop.StreamsDone());
    loop.a().wire.SetBlackhole(true);
    loop.b().wire.SetBlackhole(true);
    const auto end = std::chrono::steady_clock::now() + kUtpStreamBound;
    ASSERT_TRUE(loop.PumpUntil(
        [&] { return loop.a().endpoint.state().error != 0 && loop.b().endpoint.state().error != 0; },
        UtpStreamLeft(end)))
        << loop.Describe();
    const int timedOut = IsUtp2(options.kind) ? int(UTP2_ETIMEDOUT) : int(UTP_ETIMEDOUT);
    EXPECT_EQ(loop.a().endpoint.state().error, timedOut) << loop.Describe();
    EXPECT_EQ(loop.b().endpoint.state().error, timedOut) << loop.Describe();
    EXPECT_EQ(loop.a().endpoint.state().errorCount, 1) << loop.Describe();
    EXPECT_EQ(loop.b().endpoint.state().errorCount, 1) << loop.Describe();
    loop.a().endpoint.Close();
    loop.b().endpoint.Close();
    ASSERT_TRUE(loop.PumpUntil(
        [&] {
            return loop.a().endpoint.utpCount() + loop.a().endpoint.utp2Count() + loop.b().endpoint.utpCount() +
                       loop.b().endpoint.utp2Count() ==
                   0;
        },
        UtpStreamLeft(end)))
        << loop.Describe();
    // Errors come once; a closed socket reports no second one.
    EXPECT_EQ(loop.a().endpoint.state().errorCount, 1) << loop.Describe();
    EXPECT_EQ(loop.b().endpoint.state().errorCount, 1) << loop.Describe();
}

// The acceptor's answer to the SYN is lost: the connector sends the SYN
// again, the acceptor answers it again and the stream then works.
TEST_P(UtpStreamKindTest, LostSynAnswerIsSentAgain) {
    UtpLoopbackOptions options;
    options.kind = GetParam();
    options.seed = UtpStreamSeed();
    SCOPED_TRACE(std::string(UtpKindName(options.kind)) + " seed " + std::to_string(options.seed));
    UtpLoopback loop(options);
    ASSERT_TRUE(loop.SocketsReady());
    loop.b().wire.DropNext(1);
    ASSERT_EQ(loop.Connect(), 0);
    constexpr uint64_t kStream = 1 << 20;
    loop.StartStreams(kStream, kStream);
    ASSERT_TRUE(loop.PumpUntil([&] { return loop.StreamsDone(); }, kUtpStreamBound)) << loop.Describe();
    EXPECT_EQ(loop.b().wire.dropped(), 1u);
    EXPECT_EQ(loop.a().source->Hex(), loop.b().sink.Hex());
    EXPECT_EQ(loop.b().source->Hex(), loop.a().sink.Hex());
    EXPECT_EQ(loop.a().endpoint.state().errorCount, 0) << loop.Describe();
    EXPECT_EQ(loop.b().endpoint.state().errorCount, 0) << loop.Describe();
}

INSTANTIATE_TEST_SUITE_P(Kinds, UtpStreamKindTest,
                         ::testing::Values(UtpKind::Utp, UtpKind::Utp2Const, UtpKind::Utp2Cubic),
                         [](const auto& info) { return UtpStreamCaseName(info.param); });

// A uTP2 SYN whose send is refused: a failure ends the connect at once with
// error 4 and nothing on the wire; a would-block keeps it queued until the
// next pass sends it, and the stream then works.
struct UtpSynRefusal {
    const char* name;
    int status;
    int connectResult;
    int error;
};

void PrintTo(const UtpSynRefusal& refusal, std::ostream* out) { *out << refusal.name; }

class UtpStreamSynTest : public ::testing::TestWithParam<UtpSynRefusal> {};

TEST_P(UtpStreamSynTest, RefusedSyn) {
    const UtpSynRefusal refusal = GetParam();
    UtpLoopbackOptions options;
    options.kind = UtpKind::Utp2Cubic;
    options.seed = UtpStreamSeed();
    SCOPED_TRACE(std::string(refusal.name) + " seed " + std::to_string(options.seed));
    UtpLoopback loop(options);
    ASSERT_TRUE(loop.SocketsReady());
    loop.a().wire.RefuseNext(1, refusal.status);
    EXPECT_EQ(loop.Connect(), refusal.connectResult);
    EXPECT_EQ(loop.a().endpoint.state().error, refusal.error);
    EXPECT_EQ(loop.a().wire.refused(), 1u);
    const auto end = std::chrono::steady_clock::now() + kUtpStreamBound;
    if (refusal.error != 0) {
        EXPECT_EQ(loop.a().endpoint.state().errorCount, 1);
        EXPECT_FALSE(loop.a().endpoint.state().connected);
        loop.a().endpoint.Close();
        ASSERT_TRUE(loop.PumpUntil([&] { return loop.a().endpoint.utp2Count() == 0; }, UtpStreamLeft(end)))
            << loop.Describe();
        EXPECT_TRUE(loop.a().endpoint.state().destroying);
        EXPECT_EQ(loop.a().wire.offered(), 1u) << "nothing after the failed SYN";
        EXPECT_EQ(loop.b().datagramsIn, 0u);
        EXPECT_EQ(loop.b().endpoint.utp2Count(), 0u);
        return;
    }
    constexpr uint64_t kAfterBlock = 1 << 20;
    loop.StartStreams(kAfterBlock, kAfterBlock);
    ASSERT_TRUE(loop.PumpUntil([&] { return loop.StreamsDone(); }, UtpStreamLeft(end))) << loop.Describe();
    EXPECT_EQ(loop.a().source->Hex(), loop.b().sink.Hex());
    EXPECT_EQ(loop.b().source->Hex(), loop.a().sink.Hex());
    EXPECT_EQ(loop.a().endpoint.state().errorCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, UtpStreamSynTest,
                         ::testing::Values(UtpSynRefusal{"Failed", 2, -1, UTP2_ESENDFAILED},
                                           UtpSynRefusal{"WouldBlock", 1, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
