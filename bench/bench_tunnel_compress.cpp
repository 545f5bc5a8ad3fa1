// The tunnel compressor's speed per worker, beside its baseline in the same
// run: zlib's compress2 (and uncompress) at the same level over the same
// bytes, cut the way the compressor cuts them (512 KiB batches). The
// compressor runs on a pool driven by the bench thread with one worker; the
// goal is at least 0.8 of the baseline's MB/s. The corpus is text of words
// with a quarter of random runs, 64 MiB, written in 256 KiB buffers and read
// back in 256 KiB reads.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs/WorkerPool.h"
#include "net/ConnectionPool.h"
#include "net/SocketPipe.h"
#include "net/TunnelCompressor.h"
#include "net/TunnelWire.h"

namespace {

constexpr size_t kCompressBenchTotal = size_t(64) << 20;
constexpr size_t kCompressBenchWrite = size_t(256) << 10;
constexpr size_t kCompressBenchRead = size_t(256) << 10;

const std::vector<uint8_t>& CompressBenchCorpus() {
    static const std::vector<uint8_t> corpus = [] {
        static const char* words[] = {"folder ", "agent ", "peer ", "tunnel ", "stream ", "merge ",
                                      "file ",   "sync ",  "change ", "tree ",   "index ",  "relay ", "\n"};
        std::vector<uint8_t> out;
        out.reserve(kCompressBenchTotal);
        uint32_t x = 12345;
        while (out.size() < kCompressBenchTotal) {
            x = x * 1103515245u + 12345u;
            if ((x >> 8) % 2048 == 0) {
                // A random run: data that does not compress.
                for (int i = 0; i < 4096 && out.size() < kCompressBenchTotal; ++i) {
                    x = x * 1103515245u + 12345u;
                    out.push_back(static_cast<uint8_t>(x >> 16));
                }
                continue;
            }
            const char* w = words[(x >> 16) % 13];
            out.insert(out.end(), w, w + std::strlen(w));
        }
        out.resize(kCompressBenchTotal);
        return out;
    }();
    return corpus;
}

// Below the compressor: counts what goes down, and hands nothing up.
class CompressBenchSink final : public TerminalDataPipe {
public:
    explicit CompressBenchSink(ConnectionPool* pool) : TerminalDataPipe(pool, true) {}
    bool Write(std::span<const uint8_t> data) override {
        bytes += data.size();
        if (keep) kept.insert(kept.end(), data.begin(), data.end());
        return true;
    }
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        Write(std::span<const uint8_t>(buffer.data, buffer.length));
        buffer.Reset();
        return true;
    }
    bool CanWrite() override { return true; }
    void Connect() { DataPipeOnState(nullptr, kConnected, DataPipeError()); }
    void Feed(std::span<uint8_t> bytes) { DeliverUp(bytes); }
    void CloseFromBelow() { DataPipeOnState(nullptr, kClosed, DataPipeError()); }

    uint64_t bytes = 0;
    bool keep = false;
    std::vector<uint8_t> kept;
};

// Above the compressor: counts what comes up.
class CompressBenchTop final : public DataPipe {
public:
    explicit CompressBenchTop(ConnectionPool* pool) : DataPipe(pool) {}
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) override {
        bytes += data->size();
        *data = data->subspan(data->size());
    }
    uint64_t bytes = 0;
};

struct CompressBenchStack {
    explicit CompressBenchStack(uint32_t workerCount)
        : workers(std::make_shared<WorkerPool>("compress-bench", workerCount, false)) {
        workers->SetDefaultCompletionQueue(static_cast<int32_t>(workers->RegisterQueue([] {})));
        Turn();
        sink = new CompressBenchSink(&pool);
        compressor = new TunnelCompressor(&pool, workers);
        top = new CompressBenchTop(&pool);
        compressor->SetNextPipe(sink);
        top->SetNextPipe(compressor);
        sink->Connect();
    }
    ~CompressBenchStack() {
        sink->CloseFromBelow();
        while (pool.pipeCount() != 0) Turn();
        workers->Stop();
    }
    void Turn() {
        pool.QueueNT([] {});
        pool.RunOnce();
    }
    // One turn that sleeps until a job posts its results, as the network
    // thread of an agent does.
    void Wait() { pool.RunOnce(); }
    void Drain() {
        while (compressor->HasPendingWriteData()) Wait();
    }

    ConnectionPool pool{"compress-bench", 1, false, 0};
    std::shared_ptr<WorkerPool> workers;
    CompressBenchSink* sink = nullptr;
    TunnelCompressor* compressor = nullptr;
    CompressBenchTop* top = nullptr;
};

// Writes the corpus in buffers, waiting whenever the compressor says so.
void CompressBenchWriteAll(CompressBenchStack& stack) {
    const std::vector<uint8_t>& corpus = CompressBenchCorpus();
    for (size_t at = 0; at < corpus.size(); at += kCompressBenchWrite) {
        while (!stack.compressor->CanWrite()) stack.Wait();
        const size_t n = std::min(kCompressBenchWrite, corpus.size() - at);
        Memory::ArenaSpan span = stack.pool.AllocOutgoing(n);
        std::memcpy(span.data, corpus.data() + at, n);
        stack.compressor->WriteBuffer(std::move(span));
    }
    stack.Drain();
}

void BM_TunnelCompressorDeflatePerWorker(benchmark::State& state) {
    CompressBenchCorpus();  // made before the clock runs
    uint64_t out = 0;
    for (auto _ : state) {
        CompressBenchStack stack(1);
        CompressBenchWriteAll(stack);
        out += stack.sink->bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCompressBenchTotal));
    state.counters["ratio"] = double(out) / double(state.iterations() * kCompressBenchTotal);
}
BENCHMARK(BM_TunnelCompressorDeflatePerWorker)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: compress2 at the same level, batch by batch.
void BM_TunnelCompressorDeflateBaselineCompress2(benchmark::State& state) {
    const std::vector<uint8_t>& corpus = CompressBenchCorpus();
    const size_t batch = TunnelCompressor::kBatchWeight;
    std::vector<uint8_t> buffer(compressBound(batch));
    uint64_t out = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < corpus.size(); at += batch) {
            uLongf size = static_cast<uLongf>(buffer.size());
            const size_t n = std::min(batch, corpus.size() - at);
            compress2(buffer.data(), &size, corpus.data() + at, static_cast<uLong>(n), Z_DEFAULT_COMPRESSION);
            out += size + TunnelConnectionVersion2Traits::kHeaderSize;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCompressBenchTotal));
    state.counters["ratio"] = double(out) / double(state.iterations() * kCompressBenchTotal);
}
BENCHMARK(BM_TunnelCompressorDeflateBaselineCompress2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The compressed stream of the corpus as the compressor sends it.
const std::vector<uint8_t>& CompressBenchPackets() {
    static const std::vector<uint8_t> packets = [] {
        CompressBenchStack stack(1);
        stack.sink->keep = true;
        CompressBenchWriteAll(stack);
        return stack.sink->kept;
    }();
    return packets;
}

void BM_TunnelCompressorInflatePerWorker(benchmark::State& state) {
    std::vector<uint8_t> packets = CompressBenchPackets();
    for (auto _ : state) {
        CompressBenchStack stack(1);
        // As a socket hands them up: a read at a time, with turns between.
        for (size_t at = 0; at < packets.size(); at += kCompressBenchRead) {
            const size_t n = std::min(kCompressBenchRead, packets.size() - at);
            stack.sink->Feed(std::span<uint8_t>(packets.data() + at, n));
            stack.Turn();
        }
        stack.Drain();
        if (stack.top->bytes != kCompressBenchTotal) state.SkipWithError("the corpus did not come back whole");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCompressBenchTotal));
}
BENCHMARK(BM_TunnelCompressorInflatePerWorker)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: uncompress of the same packets' data, one after another.
void BM_TunnelCompressorInflateBaselineUncompress(benchmark::State& state) {
    const std::vector<uint8_t>& packets = CompressBenchPackets();
    std::vector<uint8_t> buffer(size_t(4) << 20);
    for (auto _ : state) {
        uint64_t total = 0;
        for (size_t at = 0; at + TunnelConnectionVersion2Traits::kHeaderSize <= packets.size();) {
            const TunnelHeader h = TunnelConnectionVersion2Traits::Read(packets.data() + at);
            uLongf size = static_cast<uLongf>(buffer.size());
            uncompress(buffer.data(), &size, packets.data() + at + TunnelConnectionVersion2Traits::kHeaderSize,
                       h.length - TunnelConnectionVersion2Traits::kHeaderSize);
            total += size;
            at += h.length;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCompressBenchTotal));
}
BENCHMARK(BM_TunnelCompressorInflateBaselineUncompress)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
