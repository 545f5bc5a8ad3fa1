// The peer-wire reader against a plain length splitter over the same bytes,
// side by side in the same run. The stream is what a downloading connection
// receives: 16 KiB QS_PIECE frames, each followed by two QS_REQUEST frames
// and one QS_HAVE, fed in the 128 KiB reads a TCP pipe makes.
// - reader: the peer wire's cutting, every frame checked against its id and
//   limits, each block read into an aligned buffer of its own;
// - baseline: the message connection's length splitter, each frame copied
//   into a buffer of its own.
// Goal: the reader at 0.8 of the baseline's bytes per second or better.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "net/SocketPipe.h"
#include "net/SyncPacket.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerWireReader.h"
#include "util/codec/ByteOrder.h"

namespace {

constexpr uint64_t kWireBenchBlock = 16384;
constexpr uint64_t kWireBenchRead = 131072;
constexpr uint64_t kWireBenchTotal = uint64_t(64) << 20;

class WireBenchFeeder final : public TerminalDataPipe {
public:
    WireBenchFeeder() : TerminalDataPipe(nullptr) {}
    void Feed(std::span<uint8_t> bytes) { DeliverUp(bytes); }
};

class WireBenchReader final : public DataPipe, public PeerWireReader<WireBenchReader> {
public:
    WireBenchReader() : DataPipe(nullptr) {}
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override {
        ReadStream(data, next);
    }
    Memory::ArenaSpan AllocPayload(uint64_t size) {
        void* block = MemAlloc(size);
        return Memory::ArenaSpan(static_cast<uint8_t*>(block), size, Memory::Arena::Ptr::Heap(block, size));
    }
    uint64_t MaxPieceBlock() const { return kWireBenchBlock; }
    int64_t ExpectedBitfieldBytes() const { return -1; }
    bool OnLoginFrame(ByteVector&) { return true; }
    void OnLoginV1(const uint8_t*) {}
    void OnPacket(PeerConnData::IncomingPkt&& packet) {
        benchmark::DoNotOptimize(packet.data);
        ++frames;
    }
    void OnWireFailure(std::string) { failed = true; }

    uint64_t frames = 0;
    bool failed = false;
};

class WireBenchSplitter final : public DataPipe, public PktReadWithBE32Len<WireBenchSplitter> {
public:
    WireBenchSplitter() : DataPipe(nullptr) {}
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override {
        ReadFrames(data, next);
    }
    uint64_t MaxFrameLength() const { return uint64_t(1) << 20; }
    void OnFrameTooLarge() {}
    void OnFrame(ByteVectorArenaAdapter&& frame) {
        benchmark::DoNotOptimize(frame.data());
        bytes += frame.size();
        ++frames;
    }
    uint64_t bytes = 0;
    uint64_t frames = 0;
};

void WireBenchPut32(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t word[4];
    ByteOrder::StoreBE32(word, value);
    out.insert(out.end(), word, word + 4);
}

// Frames only; the reader is logged in before the timing starts.
constexpr uint64_t kWireBenchFramesPerPiece = 4;
std::vector<uint8_t> WireBenchStream(uint64_t* frames) {
    std::vector<uint8_t> stream;
    uint32_t piece = 0;
    while (stream.size() < kWireBenchTotal) {
        WireBenchPut32(stream, uint32_t(9 + kWireBenchBlock));
        stream.push_back(PeerConnData::QS_PIECE);
        WireBenchPut32(stream, piece);
        WireBenchPut32(stream, 0);
        stream.insert(stream.end(), kWireBenchBlock, uint8_t('b'));
        for (uint32_t i = 0; i < 2; ++i) {
            WireBenchPut32(stream, 13);
            stream.push_back(PeerConnData::QS_REQUEST);
            WireBenchPut32(stream, piece + 1 + i);
            WireBenchPut32(stream, 0);
            WireBenchPut32(stream, uint32_t(kWireBenchBlock));
        }
        WireBenchPut32(stream, 5);
        stream.push_back(PeerConnData::QS_HAVE);
        WireBenchPut32(stream, piece);
        ++piece;
    }
    *frames = piece * kWireBenchFramesPerPiece;
    return stream;
}

void WireBenchFeed(WireBenchFeeder* feeder, std::vector<uint8_t>& stream) {
    for (uint64_t at = 0; at < stream.size(); at += kWireBenchRead)
        feeder->Feed(std::span<uint8_t>(stream.data() + at, std::min(kWireBenchRead, stream.size() - at)));
}

void BM_PeerWireReader(benchmark::State& state) {
    uint64_t frames = 0;
    std::vector<uint8_t> stream = WireBenchStream(&frames);
    auto* feeder = new WireBenchFeeder();
    auto* reader = new WireBenchReader();
    reader->BindWithNext(feeder);
    std::vector<uint8_t> login(PeerConnData::kOwnTag, PeerConnData::kOwnTag + PeerConnData::kTagSize);
    const std::string dictionary = "d1:f1:ae";
    WireBenchPut32(login, uint32_t(dictionary.size()));
    login.insert(login.end(), dictionary.begin(), dictionary.end());
    feeder->Feed(std::span<uint8_t>(login.data(), login.size()));
    for (auto _ : state) WireBenchFeed(feeder, stream);
    if (reader->failed || reader->frames != state.iterations() * frames)
        state.SkipWithError("frames lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(reader->frames));
    feeder->DataPipeOnState(nullptr, DataPipe::kClosed, DataPipeError());
}

void BM_PeerWireReaderBaseline(benchmark::State& state) {
    uint64_t frames = 0;
    std::vector<uint8_t> stream = WireBenchStream(&frames);
    auto* feeder = new WireBenchFeeder();
    auto* splitter = new WireBenchSplitter();
    splitter->BindWithNext(feeder);
    for (auto _ : state) WireBenchFeed(feeder, stream);
    if (splitter->frames != state.iterations() * frames)
        state.SkipWithError("frames lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(splitter->frames));
    feeder->DataPipeOnState(nullptr, DataPipe::kClosed, DataPipeError());
}

}  // namespace

BENCHMARK(BM_PeerWireReader);
BENCHMARK(BM_PeerWireReaderBaseline);
