// The uTP3 queues on one socket's road, on one thread, beside the bare copies
// they cannot avoid:
// - receive: full-size data packets stored through a writer (pairs swapped,
//   so every other store leaves the block of the previous one), dispatched
//   and read out; baseline: each payload copied into a slot and out again.
// - send: a stream written 64 KiB at a time and the packets acknowledged;
//   baseline: each packet's header and payload copied into a packet buffer.
// Each queue lives for the whole run, as a connection's does.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/RecvQueue.h"
#include "net/utp3/SendQueue.h"

namespace {

constexpr uint64_t kQueueBenchPacket = 1472;
// The largest payload a packet carries after its header. At no more than 1472 bytes it fits the
// uint16_t casts below.
constexpr uint64_t kQueueBenchPayload = kQueueBenchPacket - Utp3::kHeaderSize;
// The receive loop needs a multiple of 1024 here, since it stores in groups of 1024 and in pairs
// within them: 65536 packets make 64 groups.
constexpr uint32_t kQueueBenchPackets = 1 << 16;
constexpr uint64_t kQueueBenchWrite = 65536;

// Lays all packets end to end in one buffer, packet i starting at byte i * 1472. Payload bytes
// stay zero from the vector's initialisation; only headers are written, with sequences counting
// from 0.
std::vector<uint8_t> QueueBenchDatagrams() {
    std::vector<uint8_t> all(uint64_t(kQueueBenchPackets) * kQueueBenchPacket);
    for (uint32_t i = 0; i < kQueueBenchPackets; ++i) {
        Utp3::PacketHeader header;
        header.type = 191;
        header.sequence = i;
        header.fieldC = uint16_t(kQueueBenchPayload);
        header.Write(all.data() + uint64_t(i) * kQueueBenchPacket);
    }
    return all;
}

void BM_Utp3RecvQueueStoreDispatchRead(benchmark::State& state) {
    std::vector<uint8_t> datagrams = QueueBenchDatagrams();
    std::vector<uint8_t> out(kQueueBenchPayload * 64);
    Utp3::SocketConfig config;
    config.packetSize = kQueueBenchPacket;
    config.initialRecvBufPkts = 4096;
    // One queue for the whole run, as one connection's.
    Utp3::RecvQueue queue(config, nullptr);
    {
        Utp3::RecvQueue::Writer writer(queue);
        Utp3::PacketHeader synAck;
        synAck.type = 196;
        // Wraps to 0xFFFFFFFF, the number just before 0, so that the first data packet, with base
        // 0, follows directly on it.
        synAck.sequence = uint32_t(0) - 1;
        uint8_t bytes[Utp3::kHeaderSize];
        synAck.Write(bytes);
        writer.SetInitialSequence(bytes);
    }
    // First sequence number of the current iteration. The queue outlives the iteration, so numbers
    // must go on rather than restart: 0 to 65535 first, then 65536 to 131071. Unsigned arithmetic
    // lets it wrap past 2^32.
    uint32_t base = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t i = 0; i < kQueueBenchPackets; ++i) {
            const uint32_t seq = base + i;
            // Renumbers the packet in place instead of building the header again. This relies on
            // the sequence number lying at byte 4 of the header in the machine's own byte order,
            // so a change of header layout must be followed here. It runs with the timer paused.
            std::memcpy(datagrams.data() + uint64_t(i) * kQueueBenchPacket + 4, &seq, sizeof seq);
        }
        base += kQueueBenchPackets;
        state.ResumeTiming();
        uint64_t read = 0;
        for (uint32_t first = 0; first < kQueueBenchPackets; first += 1024) {
            {
                Utp3::RecvQueue::Writer writer(queue);
                // Stores 1, 0, 3, 2 and so on up to first + 1023, first + 1022. Every group is
                // therefore complete when the writer goes out of scope, and no gap is left for
                // Dispatch.
                for (uint32_t i = first; i < first + 1024; i += 2) {
                    writer.StoreData(datagrams.data() + uint64_t(i + 1) * kQueueBenchPacket, kQueueBenchPacket);
                    writer.StoreData(datagrams.data() + uint64_t(i) * kQueueBenchPacket, kQueueBenchPacket);
                }
            }
            queue.Dispatch();
            queue.ReadReady([&](const uint8_t* data, uint64_t length) {
                // The modulus is 63 payloads while the buffer holds 64, so a piece of up to one
                // payload fits at any offset. The 64th full payload of a run has read = 63
                // payloads and lands at offset 0 again.
                std::memcpy(out.data() + read % (out.size() - kQueueBenchPayload), data, length);
                read += length;
                // Reports the whole piece as taken.
                return length;
            });
        }
        benchmark::DoNotOptimize(out.data());
        // Checks that every stored payload came out within the same iteration; a shortfall or
        // surplus ends the benchmark with an error instead of a misleading time.
        if (read != uint64_t(kQueueBenchPackets) * kQueueBenchPayload) state.SkipWithError("bytes lost");
    }
    state.SetItemsProcessed(state.iterations() * kQueueBenchPackets);
    state.SetBytesProcessed(state.iterations() * kQueueBenchPackets * kQueueBenchPayload);
}
BENCHMARK(BM_Utp3RecvQueueStoreDispatchRead)->Unit(benchmark::kMillisecond);

void BM_Utp3RecvCopyBaseline(benchmark::State& state) {
    const std::vector<uint8_t> datagrams = QueueBenchDatagrams();
    std::vector<uint8_t> slots(kQueueBenchPayload * 1024);
    std::vector<uint8_t> out(kQueueBenchPayload * 64);
    for (auto _ : state) {
        uint64_t read = 0;
        for (uint32_t i = 0; i < kQueueBenchPackets; ++i) {
            // Cycles through 1024 slots, as many as the queue benchmark stores before each read,
            // so packet 1024 reuses slot 0.
            uint8_t* slot = slots.data() + uint64_t(i % 1024) * kQueueBenchPayload;
            std::memcpy(slot, datagrams.data() + uint64_t(i) * kQueueBenchPacket + Utp3::kHeaderSize, kQueueBenchPayload);
            std::memcpy(out.data() + read % (out.size() - kQueueBenchPayload), slot, kQueueBenchPayload);
            read += kQueueBenchPayload;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kQueueBenchPackets);
    state.SetBytesProcessed(state.iterations() * kQueueBenchPackets * kQueueBenchPayload);
}
BENCHMARK(BM_Utp3RecvCopyBaseline)->Unit(benchmark::kMillisecond);

void BM_Utp3SendQueueWriteAck(benchmark::State& state) {
    const uint64_t total = uint64_t(kQueueBenchPackets) * kQueueBenchPayload;
    std::vector<uint8_t> stream(kQueueBenchWrite, 0x5a);
    Utp3::SocketConfig config;
    config.packetSize = kQueueBenchPacket;
    config.nagleDelayUs = 0;
    config.initialSendBufPkts = 1024;
    // One queue for the whole run: its blocks are reused once acknowledged.
    Utp3::ContextConfig context;
    Utp3::SendQueue queue(config, context, 1, nullptr, nullptr, 0, nullptr);
    for (auto _ : state) {
        uint64_t written = 0;
        while (written < total) {
            // Continues from the count Write returned, so a short write is made up by later
            // rounds. The total is a multiple of 65536, so min only trims after a short write.
            // Each call may start at the beginning of the stream because its bytes are all alike.
            written += queue.Write(stream.data(), std::min(kQueueBenchWrite, total - written), 0);
            // Consuming the whole ring view takes the place of acknowledgements: ProcessAck isn't
            // called, so its cost is not in this time. Doing it after each write keeps the ring
            // from filling over the run.
            Utp3::SendQueue::Ring::ReadView acks(queue.ring(), false);
            acks.Consume(acks.size());
        }
        benchmark::DoNotOptimize(written);
    }
    // Counts full payloads' worth of data, total / kQueueBenchPayload, not the packets Write
    // actually made, which keeps the rate comparable with the baseline.
    state.SetItemsProcessed(state.iterations() * kQueueBenchPackets);
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_Utp3SendQueueWriteAck)->Unit(benchmark::kMillisecond);

void BM_Utp3SendCopyBaseline(benchmark::State& state) {
    std::vector<uint8_t> stream(kQueueBenchWrite, 0x5a);
    std::vector<uint8_t> buffers(kQueueBenchPacket * 1024);
    for (auto _ : state) {
        uint64_t offset = 0;
        for (uint32_t i = 0; i < kQueueBenchPackets; ++i) {
            // Reuses 1024 packet buffers in turn, so the baseline writes to a bounded piece of
            // memory rather than to fresh memory for each packet.
            uint8_t* buffer = buffers.data() + uint64_t(i % 1024) * kQueueBenchPacket;
            Utp3::PacketHeader header;
            header.type = 191;
            header.sequence = i;
            header.fieldC = uint16_t(kQueueBenchPayload);
            header.Write(buffer);
            // Starts the source over when a whole payload no longer fits, so the copy never reads
            // past the 64 KiB; the few bytes left at the end are skipped.
            if (offset + kQueueBenchPayload > stream.size()) offset = 0;
            std::memcpy(buffer + Utp3::kHeaderSize, stream.data() + offset, kQueueBenchPayload);
            offset += kQueueBenchPayload;
        }
        benchmark::DoNotOptimize(buffers.data());
    }
    state.SetItemsProcessed(state.iterations() * kQueueBenchPackets);
    state.SetBytesProcessed(state.iterations() * kQueueBenchPackets * kQueueBenchPayload);
}
BENCHMARK(BM_Utp3SendCopyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
