// The uTP read path's receive on loopback: bursts of 256 datagrams of the
// uTP payload size, sent as the UDP managers send (UdpSendBatch: trains in
// one sendmmsg), then taken from the receiving socket
// - one recvmsg per datagram with its packet information (UdpSocket's
//   RecvFromToNative, the baseline: how the read threads received before),
// - UdpRecvBatch without coalescing (recvmmsg, 16 messages a call),
// - UdpRecvBatch with coalescing (recvmmsg of trains cut back into datagrams).
// The time is the send and the receive of the whole burst: the coalesced
// receive also spares the sender the system's cutting of its trains.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "settings/TransferSettings.h"
#include "net/UdpRecvBatch.h"
#include "net/UdpSendBatch.h"
#include "net/UdpSocket.h"

namespace bench_udp_recv_batch {

constexpr size_t kRecvBenchBurst = 256;
constexpr size_t kRecvBenchPayload = 1472;

enum class RecvBenchWay { kEach, kBatch, kCoalesced };

void RecvBenchRun(benchmark::State& state, RecvBenchWay way) {
    TransferSettings settings(nullptr);
    WrappedUdpSocket receiver(SockAddr::FromIPv4(0x7f000001, 0), false, settings);
    WrappedUdpSocket sender(SockAddr::FromIPv4(0x7f000001, 0), false, settings);
    if (receiver.fd() == -1 || sender.fd() == -1) {
        state.SkipWithError("no loopback sockets");
        return;
    }
    if (way == RecvBenchWay::kCoalesced && !UdpRecvBatch::EnableCoalescing(receiver.fd())) {
        state.SkipWithError("the system does not coalesce");
        return;
    }
    // Room for a whole burst, as the managers ask for.
    const int room = 8 << 20;
    ::setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_storage to{};
    const socklen_t toLength = receiver.GetAddress().ToNative(&to);
    std::vector<uint8_t> payload(kRecvBenchPayload, 0x5A);
    UdpSendBatch out(true);
    UdpRecvBatch batch;
    std::vector<uint8_t> buffer(65536);
    alignas(8) uint8_t source[UdpSocket::kNativeAddressSize];
    uint64_t lost = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kRecvBenchBurst; ++i)
            out.Add(sender.fd(), reinterpret_cast<const sockaddr*>(&to), toLength, payload.data(), payload.size(),
                    false);
        out.Flush(sender.fd());
        size_t got = 0;
        while (got < kRecvBenchBurst) {
            if (way == RecvBenchWay::kEach) {
                SockAddr destination;
                const long n =
                    receiver.RecvFromToNative(source, &destination, 0, buffer.data(), buffer.size());
                if (n > 0) {
                    ++got;
                    continue;
                }
            } else if (batch.Receive(receiver.fd()) > 0) {
                UdpRecvBatch::Datagram d;
                while (batch.Next(&d)) ++got;
                continue;
            }
            pollfd entry{receiver.fd(), POLLIN, 0};
            if (::poll(&entry, 1, 50) != 1) break;  // the rest was lost
        }
        lost += kRecvBenchBurst - got;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecvBenchBurst));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecvBenchBurst * kRecvBenchPayload));
    state.counters["lost"] = static_cast<double>(lost);
}

void BM_UdpRecvEachDatagram(benchmark::State& state) { RecvBenchRun(state, RecvBenchWay::kEach); }
BENCHMARK(BM_UdpRecvEachDatagram)->Unit(benchmark::kMicrosecond);

void BM_UdpRecvBatch(benchmark::State& state) { RecvBenchRun(state, RecvBenchWay::kBatch); }
BENCHMARK(BM_UdpRecvBatch)->Unit(benchmark::kMicrosecond);

void BM_UdpRecvBatchCoalesced(benchmark::State& state) { RecvBenchRun(state, RecvBenchWay::kCoalesced); }
BENCHMARK(BM_UdpRecvBatchCoalesced)->Unit(benchmark::kMicrosecond);

}  // namespace bench_udp_recv_batch
