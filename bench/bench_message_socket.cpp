// Framed messages from a peer over a socket pair, each beside its baseline
// in the same run:
// - socket: a socket pipe on a running pool, the message socket's framing
//   and its delivery to a message thread's listener;
// - baseline: a blocking reader that takes the length word and the payload
//   itself with recv.
// 1 MiB and 1 KiB frames; bytes and frames per second are reported.
// - framing: the framing alone on one thread, fed the stream in the reads
//   a TCP pipe makes (128 KiB), against copying each frame's bytes once
//   into a buffer of its own.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "settings/GlobalSettingsValues.h"
#include "net/NetTestStream.h"
#include "net/SocketPipe.h"
#include "net/SyncPacket.h"

namespace {

// Payload bytes of one iteration, length words not counted. The socket benchmarks cut this to an
// eighth for frames under 4096 bytes: 1 MiB frames give 256 per iteration, 1 KiB frames 32768,
// which is 32 MiB.
constexpr uint64_t kMsgBenchTotal = uint64_t(256) << 20;

// The frames a peer sends: length word then payload, written in large runs.
void MsgBenchPeer(int fd, uint64_t frameSize, uint64_t frames) {
    std::vector<uint8_t> run;
    // At least one frame goes into a run even when a frame and its word exceed 1 MiB: 1048576 /
    // 1048580 is 0, raised to 1. With 1 KiB frames a run holds 1048576 / 1028 = 1020 frames.
    const uint64_t perRun = std::max<uint64_t>(1, (uint64_t(1) << 20) / (frameSize + 4));
    for (uint64_t i = 0; i < perRun; ++i) {
        // Big-endian, and counting the payload only: a 1024-byte frame is announced as 0, 0, 4, 0.
        const uint8_t word[4] = {uint8_t(frameSize >> 24), uint8_t(frameSize >> 16), uint8_t(frameSize >> 8),
                                 uint8_t(frameSize)};
        run.insert(run.end(), word, word + 4);
        run.insert(run.end(), frameSize, uint8_t('m'));
    }
    for (uint64_t sent = 0; sent < frames; sent += perRun) {
        // The last run is cut to the frames still owed: of 32768 frames, 32 full runs send 32640
        // and the last sends 128. Cutting at a multiple of frameSize + 4 keeps the stream ending
        // on a whole frame.
        const uint64_t count = std::min(perRun, frames - sent);
        NetTestSendAll(fd, run.data(), count * (frameSize + 4));
    }
}

// Counts on the message thread; the waiting thread sleeps until the last frame.
class MsgBenchListener final : public SyncMessageSocket::Listener {
public:
    explicit MsgBenchListener(uint64_t expected) : expected_(expected) {}
    void OnSocketConnected(SyncMessageSocket*) override {}
    void OnSocketPacket(SyncMessageSocket*, ByteVectorArenaAdapter&& payload) override {
        bytes += payload.size();
        // Equality lets the promise be fulfilled once only; a second set_value would throw. An
        // expected count of 0 would never match, leaving the waiter blocked.
        if (++frames == expected_) all.set_value();
    }
    void OnSocketClosed(SyncMessageSocket*, const DataPipeError&) override {}
    uint64_t bytes = 0;
    uint64_t frames = 0;
    std::promise<void> all;

private:
    uint64_t expected_;
};

void BM_MessageSocketFrames(benchmark::State& state) {
    const uint64_t frameSize = static_cast<uint64_t>(state.range(0));
    const uint64_t frames = kMsgBenchTotal / frameSize / (frameSize < 4096 ? 8 : 1);
    g_coreSettings.max_packet_size = 32;
    for (auto _ : state) {
        NetTestMsgThread thread;
        NetTestRunningPool running;
        MsgBenchListener listener(frames);
        const auto [mine, peer] = NetTestSocketPair();
        auto* stream = new NetTestStreamPipe(&running.pool, mine);
        auto* socket = new SyncMessageSocket(&running.pool, &listener, 300, &thread);
        socket->BindWithNextMT(stream);
        // Started only once the stream is bound below the socket, and from the pool rather than
        // from this thread.
        running.pool.QueueNT([socket] { socket->StackInitialized(); });
        std::thread sender([peer = peer, frameSize, frames] { MsgBenchPeer(peer, frameSize, frames); });
        // The frames arrive on other threads, so this thread merely sleeps here; that is why the
        // benchmark is registered with UseRealTime.
        listener.all.get_future().wait();
        sender.join();
        state.PauseTiming();
        // The listener, pool and message thread are locals of this iteration, and the socket holds
        // pointers to all three. It is therefore deleted through the message thread, and the loop
        // below waits until the thread has no users left before they go out of scope.
        thread.Run([socket] { socket->DeletePipePtr(); });
        while (thread.users.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::close(peer);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * frameSize));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}

void BM_MessageSocketFramesBaseline(benchmark::State& state) {
    const uint64_t frameSize = static_cast<uint64_t>(state.range(0));
    const uint64_t frames = kMsgBenchTotal / frameSize / (frameSize < 4096 ? 8 : 1);
    // One buffer serves every frame, so this baseline pays for no allocation per frame. It fits
    // because the peer announces exactly frameSize each time.
    std::vector<uint8_t> payload(frameSize);
    for (auto _ : state) {
        const auto [mine, peer] = NetTestSocketPair();
        // The sender needs its own thread: the total is far more than a socket buffers, so sending
        // it all before reading would block.
        std::thread sender([peer = peer, frameSize, frames] { MsgBenchPeer(peer, frameSize, frames); });
        uint64_t bytes = 0;
        for (uint64_t i = 0; i < frames; ++i) {
            uint8_t word[4];
            NetTestRecvAll(mine, word, sizeof(word));
            // Each byte is widened before its shift, so a top byte of 128 or more cannot run into
            // the sign bit of an int.
            const uint64_t n = (uint64_t(word[0]) << 24) | (uint64_t(word[1]) << 16) | (uint64_t(word[2]) << 8) |
                               word[3];
            NetTestRecvAll(mine, payload.data(), n);
            bytes += n;
        }
        benchmark::DoNotOptimize(bytes);
        sender.join();
        ::close(mine);
        ::close(peer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * frameSize));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}

// The framing of a message socket with nothing around it.
class MsgBenchFramer final : public DataPipe, public PktReadWithBE32Len<MsgBenchFramer> {
public:
    // Runs without a pool: all calls come straight from the feeding benchmark thread, so the
    // counters need no locking.
    MsgBenchFramer() : DataPipe(nullptr) {}
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override {
        ReadFrames(data, next);
    }
    uint64_t MaxFrameLength() const { return uint64_t(32) << 20; }
    void OnFrameTooLarge() {}
    void OnFrame(ByteVectorArenaAdapter&& frame) {
        bytes += frame.size();
        ++frames;
    }
    uint64_t bytes = 0;
    uint64_t frames = 0;
};

class MsgBenchFeeder final : public TerminalDataPipe {
public:
    MsgBenchFeeder() : TerminalDataPipe(nullptr) {}
    void Feed(std::span<uint8_t> bytes) { DeliverUp(bytes); }
};

// Frames do not line up with these reads. A 1 KiB stream's first read holds 127 whole frames and
// 516 bytes of the next; a 1 MiB frame with its word is 4 bytes longer than eight reads, so its
// pieces must be joined.
constexpr uint64_t kMsgBenchRead = 131072;
constexpr uint64_t kMsgBenchFramingTotal = uint64_t(64) << 20;

// A run of frames, length words included, as one stream.
std::vector<uint8_t> MsgBenchStream(uint64_t frameSize) {
    std::vector<uint8_t> stream;
    // Counts payload only, so the stream is longer than the total by 4 bytes a frame. The total
    // must be a multiple of frameSize, as it is for 1 MiB (64 frames) and 1 KiB (65536), or the
    // byte check after the framing loop would fail.
    for (uint64_t sent = 0; sent < kMsgBenchFramingTotal; sent += frameSize) {
        const uint8_t word[4] = {uint8_t(frameSize >> 24), uint8_t(frameSize >> 16), uint8_t(frameSize >> 8),
                                 uint8_t(frameSize)};
        stream.insert(stream.end(), word, word + 4);
        stream.insert(stream.end(), frameSize, uint8_t('f'));
    }
    return stream;
}

void BM_MessageFraming(benchmark::State& state) {
    const uint64_t frameSize = static_cast<uint64_t>(state.range(0));
    std::vector<uint8_t> stream = MsgBenchStream(frameSize);
    auto* feeder = new MsgBenchFeeder();
    auto* framer = new MsgBenchFramer();
    framer->BindWithNext(feeder);
    for (auto _ : state) {
        // The stream ends on a frame boundary, so the next iteration can feed it again to the same
        // framer, beginning at a length word.
        for (uint64_t at = 0; at < stream.size(); at += kMsgBenchRead)
            feeder->Feed(std::span<uint8_t>(stream.data() + at, std::min(kMsgBenchRead, stream.size() - at)));
    }
    // The framer's counters run on over all iterations, hence the product here and the plain
    // totals below.
    if (framer->bytes != state.iterations() * kMsgBenchFramingTotal) state.SkipWithError("frames lost");
    state.SetBytesProcessed(static_cast<int64_t>(framer->bytes));
    state.SetItemsProcessed(static_cast<int64_t>(framer->frames));
    feeder->DataPipeOnState(nullptr, DataPipe::kClosed, DataPipeError());
}

void BM_MessageFramingBaseline(benchmark::State& state) {
    const uint64_t frameSize = static_cast<uint64_t>(state.range(0));
    std::vector<uint8_t> stream = MsgBenchStream(frameSize);
    uint64_t bytes = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        // Steps from frame to frame by the known size and never reads the length word, leaving
        // just a fresh buffer and one copy per frame as the cost.
        for (uint64_t at = 0; at < stream.size(); at += 4 + frameSize) {
            ByteVectorArenaAdapter frame;
            frame.resize(frameSize);
            std::memcpy(frame.data(), stream.data() + at + 4, frameSize);
            benchmark::DoNotOptimize(frame.data());
            bytes += frame.size();
            ++frames;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}

}  // namespace

// The framing pair works on the calling thread alone, so the default CPU time measures it; the
// socket pair below needs wall time.
BENCHMARK(BM_MessageFraming)->Arg(1 << 20)->Arg(1 << 10);
BENCHMARK(BM_MessageFramingBaseline)->Arg(1 << 20)->Arg(1 << 10);
BENCHMARK(BM_MessageSocketFrames)->Arg(1 << 20)->Arg(1 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MessageSocketFramesBaseline)->Arg(1 << 20)->Arg(1 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
