// TCP pipe throughput on loopback, each beside its baseline in the same run:
// - frames: fixed-size frames (1 MiB, 1 KiB) queued by the writing thread
//   into a TcpSocketPipe on one pool, accepted by a TcpSocketPipe on another,
//   cut into packets there and handed to a message thread; against a bare
//   blocking send/recv copy of the same frames over a loopback TCP pair.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "BenchLoopback.h"
#include "net/SocketPipeMsgThread.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocketPipe.h"
#include "net/NetTestStream.h"
#include "net/TcpTestPipes.h"

namespace {

constexpr uint64_t kTcpBenchTotal = uint64_t(1) << 30;
constexpr uint64_t kTcpBenchSmallTotal = uint64_t(64) << 20;
// Bytes written but not yet delivered: the writer waits above it.
constexpr uint64_t kTcpBenchInFlight = uint64_t(4) << 20;

const SockAddr kTcpBenchLoopback = SockAddr::FromIPv4(0x7F000001, 0);

SockAddr TcpBenchWithPort(SockAddr address, uint16_t port) {
    address.port = port;
    return address;
}

// Waits without taking a processor from the threads that do the work.
template <class Done>
void TcpBenchWait(Done done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

struct TcpBenchCounters {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> outOfOrder{0};
};

// Cuts the stream into frames of a fixed size straight into packet buffers
// and hands them to the message thread, which checks their sequence numbers.
class TcpBenchFrameReader : public DataPipePktReader<Memory::ArenaSpan> {
public:
    TcpBenchFrameReader(ConnectionPool* pool, DataPipeMessageThreadConfig* config, uint64_t frameSize,
                        TcpBenchCounters* counters)
        : DataPipePktReader(pool, true, config), frameSize_(frameSize), counters_(counters) {}

    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>*, SocketPipe::WriteContinue* next) override {
        RequestFrame(next);
    }

protected:
    bool OnPacketMT(Memory::ArenaSpan&& packet) override {
        uint64_t sequence = 0;
        std::memcpy(&sequence, packet.data, sizeof(sequence));
        if (sequence != expected_++) counters_->outOfOrder.fetch_add(1, std::memory_order_relaxed);
        counters_->bytes.fetch_add(packet.length, std::memory_order_relaxed);
        counters_->frames.fetch_add(1, std::memory_order_release);
        counters_->frames.notify_all();
        packet.Reset();
        return true;
    }
    void OnStateMT(State, const DataPipeError&) override {}

private:
    // The next frame's buffer, asked for from below.
    void RequestFrame(SocketPipe::WriteContinue* next) {
        frame_ = AllocPacket(frameSize_);
        next->destination = frame_.data;
        next->_nextWrite = frameSize_;
        next->callback = &TcpBenchFrameReader::OnFrame;
        next->object = this;
    }
    // A full frame goes to the message thread and the next one is asked for
    // at once, so its bytes land in its buffer straight from the socket.
    static void OnFrame(void* object, SocketPipe::WriteContinue* next) {
        auto* reader = static_cast<TcpBenchFrameReader*>(object);
        reader->QueuePacket(std::move(reader->frame_));
        reader->RequestFrame(next);
    }

    uint64_t frameSize_;
    TcpBenchCounters* counters_;
    Memory::ArenaSpan frame_;
    uint64_t expected_ = 0;
};

// Puts a frame reader on every accepted connection.
class TcpBenchListener : public TcpListenSocketPipe {
public:
    TcpBenchListener(ConnectionPool* pool, DataPipeMessageThreadConfig* config, uint64_t frameSize,
                     TcpBenchCounters* counters)
        : TcpListenSocketPipe(pool, kTcpBenchLoopback, true, false),
          config_(config),
          frameSize_(frameSize),
          counters_(counters) {}

    void OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) override {
        auto* reader = new TcpBenchFrameReader(owner(), config_, frameSize_, counters_);
        reader->SetNextPipe(pipe.release());
        held_ = DataPipe::MakeShared(reader);
        reader->StackInitialized();
    }
    std::shared_ptr<DataPipe> held_;

private:
    DataPipeMessageThreadConfig* config_;
    uint64_t frameSize_;
    TcpBenchCounters* counters_;
};

void TcpBenchSettle(ConnectionPool& a, ConnectionPool& b) {
    while (a.pipeCount() != 0 || b.pipeCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_TcpPipeFrames(benchmark::State& state) {
    const uint64_t frameSize = static_cast<uint64_t>(state.range(0));
    const uint64_t total = frameSize >= (1 << 20) ? kTcpBenchTotal : kTcpBenchSmallTotal;
    TCPSocketManager server(20);
    TCPSocketManager client(21);
    server.StartThreads();
    client.StartThreads();
    TcpBenchCounters counters;
    {
        NetTestMsgThread messageThread;
        auto* listenerPipe = new TcpBenchListener(&server, &messageThread, frameSize, &counters);
        std::shared_ptr<DataPipe> listener = DataPipe::MakeShared(listenerPipe);
        listenerPipe->PostStackInitialized();
        std::shared_ptr<TcpTestReader> out =
            TcpTestConnect(client, TcpBenchWithPort(kTcpBenchLoopback, listenerPipe->GetBoundAddress().port));
        out->WaitForState(DataPipe::kConnected);
        uint64_t sequence = 0;
        for (auto _ : state) {
            const uint64_t frames = total / frameSize;
            const uint64_t startFrames = counters.frames.load(std::memory_order_acquire);
            for (uint64_t i = 0; i < frames; ++i) {
                for (uint64_t seen = counters.frames.load(std::memory_order_acquire);
                     (sequence - seen) * frameSize > kTcpBenchInFlight; seen = counters.frames.load(std::memory_order_acquire))
                    counters.frames.wait(seen, std::memory_order_acquire);
                Memory::ArenaSpan frame = client.AllocOutgoing(frameSize);
                std::memcpy(frame.data, &sequence, sizeof(sequence));
                ++sequence;
                out->QueueWrite(std::move(frame));
            }
            TcpBenchWait([&] { return counters.frames.load(std::memory_order_acquire) >= startFrames + frames; });
        }
        if (counters.outOfOrder.load() != 0) state.SkipWithError("frames out of order");
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (total / frameSize)));
        state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * (total / frameSize)),
                                                            benchmark::Counter::kIsRate);
        out.reset();
        listenerPipe->held_.reset();
        listener.reset();
        TcpBenchSettle(server, client);
        messageThread.Settle();
    }
    server.Stop();
    client.Stop();
}
BENCHMARK(BM_TcpPipeFrames)->Arg(1 << 20)->Arg(1 << 10)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the same frames over a loopback TCP pair with blocking send and
// recv, the receiver copying each frame out of the socket into its buffer.
void BM_BareTcpFrames(benchmark::State& state) {
    const uint64_t frameSize = static_cast<uint64_t>(state.range(0));
    const uint64_t total = frameSize >= (1 << 20) ? kTcpBenchTotal : kTcpBenchSmallTotal;
    const benchsupport::LoopbackTcpPair pair = benchsupport::MakeLoopbackTcpPair();
    const int sender = pair.sender;
    const int receiver = pair.receiver;
    const int on = 1;
    setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> frame(frameSize);
        uint64_t have = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const ssize_t got = ::recv(receiver, frame.data() + have, frameSize - have, 0);
            if (got <= 0) return;
            have += static_cast<uint64_t>(got);
            if (have == frameSize) {
                have = 0;
                received.fetch_add(frameSize, std::memory_order_release);
            }
        }
    });
    std::vector<uint8_t> frame(frameSize, 1);
    uint64_t sent = 0;
    for (auto _ : state) {
        for (uint64_t at = 0; at < total; at += frameSize) {
            const uint8_t* data = frame.data();
            uint64_t left = frameSize;
            while (left > 0) {
                const ssize_t went = ::send(sender, data, left, MSG_NOSIGNAL);
                if (went <= 0) break;
                data += went;
                left -= static_cast<uint64_t>(went);
            }
        }
        sent += total;
        TcpBenchWait([&] { return received.load(std::memory_order_acquire) >= sent; });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (total / frameSize)));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * (total / frameSize)),
                                                        benchmark::Counter::kIsRate);
    stop = true;
    ::shutdown(sender, SHUT_RDWR);
    ::close(sender);
    reader.join();
    ::close(receiver);
}
BENCHMARK(BM_BareTcpFrames)->Arg(1 << 20)->Arg(1 << 10)->UseRealTime()->Unit(benchmark::kMillisecond);


}  // namespace
