// The UDP port's hand-over of foreign datagrams: uTP2 datagrams that the
// uTP3 receive thread does not take go through the foreign-datagram ring to
// the UDP manager's network thread, which offers them to the uTP2 engine.
// One iteration moves the same datagrams twice:
// - through the ring: a producer thread pushes and publishes them in batches
//   as the receive thread does, this thread drains them into the engine;
// - direct delivery: this thread hands each to the engine itself.
// The ring's time is the benchmark's (manual time); the rates and the ratio
// ring ÷ direct are counters (goal: at least 0.7).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "net/Utp3Glue.h"
#include "net/utp2/Utp2.h"
#include "util/net/SockAddr.h"

namespace {

constexpr uint64_t kUdpPortDatagrams = 200000;
constexpr size_t kUdpPortDatagramSize = 1200;
constexpr uint64_t kUdpPortRingRecords = 20 * 180 + 1;
constexpr int kUdpPortBatch = 64;

using UdpPortSeconds = std::chrono::duration<double>;

uint64_t UdpPortSendTo(utp2_callback_arguments* args) {
    args->status = UTP2_SEND_OK;
    return args->len;
}

// A uTP2 engine whose sends go nowhere: every datagram of the bench is a
// data packet of an unknown connection, which the engine answers with a reset.
struct UdpPortEngine {
    UdpPortEngine() : context(UTP2_Init(nullptr)) { UTP2_SetCallback(context, UTP2_SENDTO, &UdpPortSendTo); }
    ~UdpPortEngine() { UTP2_Destroy(context); }
    UdpPortEngine(const UdpPortEngine&) = delete;
    UdpPortEngine& operator=(const UdpPortEngine&) = delete;
    struct_utp2_context* context;
};

std::vector<uint8_t> UdpPortDatagram() {
    std::vector<uint8_t> bytes(kUdpPortDatagramSize, 0x5A);
    bytes[0] = 0x03;  // data, version 3
    bytes[1] = 0;
    bytes[2] = 0x12;
    bytes[3] = 0x34;
    return bytes;
}

sockaddr_in UdpPortSource() {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return from;
}

void BM_UdpPortUtp2ThroughForeignRing(benchmark::State& state) {
    const std::vector<uint8_t> datagram = UdpPortDatagram();
    const sockaddr_in from = UdpPortSource();
    const SockAddr source = SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&from));
    SockAddr destination = source;
    destination.port = 40001;
    UdpPortEngine engine;
    double ringRate = 0;
    double directRate = 0;
    for (auto _ : state) {
        ForeignDatagramRing ring(kUdpPortRingRecords);
        std::atomic<bool> go{false};
        std::thread producer([&] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            uint64_t pushed = 0;
            while (pushed < kUdpPortDatagrams) {
                int inBatch = 0;
                while (inBatch < kUdpPortBatch && pushed < kUdpPortDatagrams) {
                    if (!ring.Push(source, destination, datagram.data(), datagram.size())) break;
                    ++pushed;
                    ++inBatch;
                }
                ring.Publish();
                if (inBatch == 0) std::this_thread::yield();
            }
        });
        const auto start = std::chrono::steady_clock::now();
        go.store(true, std::memory_order_release);
        uint64_t drained = 0;
        while (drained < kUdpPortDatagrams) {
            drained += ring.Drain([&](const SockAddr& src, const SockAddr&, std::span<const uint8_t> bytes) {
                sockaddr_storage native;
                const socklen_t length = src.ToNative(&native);
                UTP2_ProcessUdp(engine.context, bytes.data(), bytes.size(), reinterpret_cast<const sockaddr*>(&native),
                                length);
            });
            if (!ring.HasPublished()) std::this_thread::yield();
        }
        const UdpPortSeconds ringTime = std::chrono::steady_clock::now() - start;
        producer.join();

        const auto directStart = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < kUdpPortDatagrams; ++i)
            UTP2_ProcessUdp(engine.context, datagram.data(), datagram.size(), reinterpret_cast<const sockaddr*>(&from),
                            sizeof from);
        const UdpPortSeconds directTime = std::chrono::steady_clock::now() - directStart;

        state.SetIterationTime(ringTime.count());
        ringRate = double(kUdpPortDatagrams) / ringTime.count();
        directRate = double(kUdpPortDatagrams) / directTime.count();
    }
    state.counters["ring_dgrams_per_s"] = ringRate;
    state.counters["direct_dgrams_per_s"] = directRate;
    state.counters["ring_over_direct"] = directRate > 0 ? ringRate / directRate : 0;
    state.counters["goal_ratio"] = 0.7;
}

BENCHMARK(BM_UdpPortUtp2ThroughForeignRing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
