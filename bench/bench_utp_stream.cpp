// 1 GiB from one uTP side to another on loopback (support/UtpLoopback.h:
// two UDP sockets, one thread polling both and running both sides' passes),
// over uTP and over uTP2 with the constant-rate and the cubic controller.
// Each iteration also runs, beside it, the two baselines on the same bytes:
// - a bare loop on the same thread shape: datagrams of the uTP packet size
//   sent from one UDP socket to another in bursts and drained, with no
//   acknowledgement and no stream; the goal is at least 0.3 times its rate;
// - a loopback TCP copy (a writer thread, this thread reading).
// The streams' time is the benchmark's (manual time); the baselines' rates
// and the ratios against them are counters. The uTP2 rate options (max rate
// 21, initial rate 22) are raised to 2,000,000,000 bytes/s, so the owner's
// rate cap is not what is measured; the label says so.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "BenchStreamBaselines.h"
#include "support/UtpLoopback.h"

namespace {

using testsupport::utp::kUtpIpv4PacketSize;
using testsupport::utp::UtpKind;
using testsupport::utp::UtpLoopback;
using testsupport::utp::UtpLoopbackOptions;
using testsupport::utp::UtpUdpSocket;

constexpr uint64_t kUtpBenchTotal = uint64_t(1) << 30;
constexpr int kUtpBenchRaisedRate = 2000000000;
constexpr std::chrono::minutes kUtpBenchStall{5};

using UtpBenchSeconds = std::chrono::duration<double>;

// One stream of the total from A to B; its seconds, or a negative value when
// it did not finish.
double UtpBenchStream(UtpKind kind) {
    UtpLoopbackOptions options;
    options.kind = kind;
    options.hash = false;
    options.rates.maxRate = kUtpBenchRaisedRate;
    options.rates.initialRate = kUtpBenchRaisedRate;
    UtpLoopback loop(options);
    if (!loop.SocketsReady()) return -1;
    const auto start = std::chrono::steady_clock::now();
    if (loop.Connect() != 0) return -1;
    loop.StartStreams(kUtpBenchTotal, 0);
    if (!loop.PumpUntil([&] { return loop.StreamsDone(); }, kUtpBenchStall)) return -1;
    return UtpBenchSeconds(std::chrono::steady_clock::now() - start).count();
}

// The bare loop: bursts of datagrams of the uTP packet size from one socket
// to the other, each burst drained before the next, until the total arrived.
double UtpBenchBareUdp() {
    UtpUdpSocket sender;
    UtpUdpSocket receiver;
    if (sender.fd() < 0 || receiver.fd() < 0) return -1;
    constexpr unsigned kBurst = 64;
    std::vector<uint8_t> datagram(kUtpIpv4PacketSize, 0x5A);
    static std::array<std::array<uint8_t, 2048>, kBurst> buffers;
    std::array<mmsghdr, kBurst> messages{};
    std::array<iovec, kBurst> vectors{};
    const auto* to = reinterpret_cast<const sockaddr*>(&receiver.address());
    uint64_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    while (received < kUtpBenchTotal) {
        for (unsigned i = 0; i < kBurst; ++i)
            ::sendto(sender.fd(), datagram.data(), datagram.size(), MSG_DONTWAIT, to, sizeof(sockaddr_in));
        for (;;) {
            for (unsigned i = 0; i < kBurst; ++i) {
                vectors[i] = {buffers[i].data(), buffers[i].size()};
                messages[i].msg_hdr = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int count = ::recvmmsg(receiver.fd(), messages.data(), kBurst, MSG_DONTWAIT, nullptr);
            if (count <= 0) break;
            for (int i = 0; i < count; ++i) received += messages[i].msg_len;
        }
        if (std::chrono::steady_clock::now() - start > kUtpBenchStall) return -1;
    }
    return UtpBenchSeconds(std::chrono::steady_clock::now() - start).count();
}

void UtpBenchRun(benchmark::State& state, UtpKind kind) {
    constexpr double kGoalBareUdp = 0.3;
    if (!benchsupport::MeasureStreamBesideBaselines(
            state, kUtpBenchTotal, kGoalBareUdp, [&] { return UtpBenchStream(kind); }, [] { return UtpBenchBareUdp(); }))
        return;
    if (kind != UtpKind::Utp) state.SetLabel("uTP2 max and initial rate raised to 2e9 B/s: the rate cap is not the limit");
}

void BM_UtpStreamUtp(benchmark::State& state) { UtpBenchRun(state, UtpKind::Utp); }
BENCHMARK(BM_UtpStreamUtp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_UtpStreamUtp2Const(benchmark::State& state) { UtpBenchRun(state, UtpKind::Utp2Const); }
BENCHMARK(BM_UtpStreamUtp2Const)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_UtpStreamUtp2Cubic(benchmark::State& state) { UtpBenchRun(state, UtpKind::Utp2Cubic); }
BENCHMARK(BM_UtpStreamUtp2Cubic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
