// The acknowledgement side of one uTP3 send queue, on one thread, beside the
// bare ring hand-off it cannot avoid:
// - acks: packets written and marked sent, then acknowledged as a receiver
//   with one loss in every 64 reports them: one run-length selective
//   acknowledgement per 64 packets, removal of the acknowledged entries, and
//   a cumulative acknowledgement at the end;
// - baseline: the same packets written and marked sent, then consumed.
// The queue lives for the whole run, as a connection's does.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/RateControl.h"
#include "net/utp3/SendQueue.h"

namespace {

constexpr uint64_t kBatchBenchPacket = 1472;
constexpr uint64_t kBatchBenchPayload = kBatchBenchPacket - Utp3::kHeaderSize;
constexpr uint32_t kBatchBenchPackets = 8192;
constexpr uint32_t kBatchBenchGroup = 64;

struct BatchBenchSide {
    BatchBenchSide() : rate(&rtt, Config(), context), queue(Config(), context, 1, &delay, &rate, 0, nullptr) {}

    static Utp3::SocketConfig Config() {
        Utp3::SocketConfig config;
        config.packetSize = kBatchBenchPacket;
        config.nagleDelayUs = 0;
        config.initialSendBufPkts = kBatchBenchPackets;
        return config;
    }

    // Writes the packets and marks them sent; answers the first number.
    uint32_t Fill(const std::vector<uint8_t>& stream) {
        const uint32_t first = queue.nextSequence();
        uint64_t written = 0;
        while (written < stream.size()) written += queue.Write(stream.data() + written, stream.size() - written, 0);
        Utp3::SendQueue::Ring::ReadView view(queue.ring(), true);
        for (uint64_t i = 0; i < view.size(); ++i) {
            view[i].timesSent = 1;
            view[i].flags |= Utp3::OutgoingPacket::kInFlight;
        }
        return first;
    }

    Utp3::ContextConfig context;
    std::atomic<uint32_t> rtt{0};
    Utp3::DelayRecord delay;
    Utp3::RateControl rate;
    Utp3::SendQueue queue;
};

void BM_Utp3SendQueueAcks(benchmark::State& state) {
    BatchBenchSide side;
    const std::vector<uint8_t> stream(uint64_t(kBatchBenchPackets) * kBatchBenchPayload, 0x5a);
    // Runs: distance 5 of every group missing (byte 0 = 0x20), the rest received.
    const uint8_t runs[] = {1, 0x20, 7, 0, 0, 0};
    std::vector<uint8_t> ack(Utp3::kHeaderSize + sizeof runs);
    int64_t now = 0;
    for (auto _ : state) {
        const uint32_t first = side.Fill(stream);
        for (uint32_t g = 0; g < kBatchBenchPackets; g += kBatchBenchGroup) {
            Utp3::PacketHeader header;
            header.type = uint8_t(Utp3::PktType::LossList);
            header.sequence = first + g;
            header.fieldC = sizeof runs;
            header.fieldE = first + g + kBatchBenchGroup - 1;
            header.Write(ack.data());
            std::copy(runs, runs + sizeof runs, ack.begin() + Utp3::kHeaderSize);
            side.queue.ProcessAck(ack.data(), ack.size(), now += 10);
            side.queue.RemoveAcked();
        }
        Utp3::PacketHeader cumulative;
        cumulative.type = uint8_t(Utp3::PktType::Ack);
        cumulative.fieldE = first + kBatchBenchPackets - 1;
        cumulative.Write(ack.data());
        side.queue.ProcessAck(ack.data(), Utp3::kHeaderSize, now += 10);
        benchmark::DoNotOptimize(side.queue.IsEmpty());
    }
    state.SetItemsProcessed(state.iterations() * kBatchBenchPackets);
}
BENCHMARK(BM_Utp3SendQueueAcks)->Unit(benchmark::kMillisecond);

void BM_Utp3SendQueueAcksBaseline(benchmark::State& state) {
    BatchBenchSide side;
    const std::vector<uint8_t> stream(uint64_t(kBatchBenchPackets) * kBatchBenchPayload, 0x5a);
    for (auto _ : state) {
        side.Fill(stream);
        Utp3::SendQueue::Ring::ReadView view(side.queue.ring(), true);
        view.Consume(view.size());
        benchmark::DoNotOptimize(view.size());
    }
    state.SetItemsProcessed(state.iterations() * kBatchBenchPackets);
}
BENCHMARK(BM_Utp3SendQueueAcksBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
