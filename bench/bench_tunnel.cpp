// Tunnel throughput on loopback TCP, beside its baseline in the same run:
// 1 GiB of 1 MiB frames queued by the writing thread into one virtual socket
// of a version 2 tunnel (and spread over 50 virtual sockets of one tunnel),
// cut into frames at the far end straight into packet buffers and handed to
// a message thread; against the same frames through the bare TCP pipe pair
// with the same reader on top.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/HandshakeStandIn.h"
#include "net/NetTestStream.h"
#include "net/SocketPipeMsgThread.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocketPipe.h"
#include "net/TunnelConnection.h"
#include "net/TunnelConnectionImpl.h"
#include "net/TunnelledSocket.h"

namespace {

constexpr uint64_t kTunnelBenchTotal = uint64_t(1) << 30;
constexpr uint64_t kTunnelBenchFrame = uint64_t(1) << 20;
// Bytes written but not yet delivered: the writer waits above it.
constexpr uint64_t kTunnelBenchInFlight = uint64_t(4) << 20;
// Room in front of each frame for the tunnel's header: no copy on the way down.
constexpr uint64_t kTunnelBenchHeadroom = 16;

const SockAddr kTunnelBenchLoopback = SockAddr::FromIPv4(0x7F000001, 0);

template <class Done>
void TunnelBenchWait(Done done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

struct TunnelBenchCounters {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
};

// Cuts its stream into frames straight into packet buffers and hands them
// to the message thread.
class TunnelBenchReader : public DataPipePktReader<Memory::ArenaSpan> {
public:
    TunnelBenchReader(ConnectionPool* pool, DataPipeMessageThreadConfig* config, TunnelBenchCounters* counters)
        : DataPipePktReader(pool, true, config), counters_(counters) {}

    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>*, SocketPipe::WriteContinue* next) override {
        RequestFrame(next);
    }

protected:
    bool OnPacketMT(Memory::ArenaSpan&& packet) override {
        counters_->bytes.fetch_add(packet.length, std::memory_order_relaxed);
        counters_->frames.fetch_add(1, std::memory_order_release);
        packet.Reset();
        return true;
    }
    void OnStateMT(State, const DataPipeError&) override {}

private:
    void RequestFrame(SocketPipe::WriteContinue* next) {
        frame_ = AllocPacket(kTunnelBenchFrame);
        next->destination = frame_.data;
        next->_nextWrite = kTunnelBenchFrame;
        next->callback = &TunnelBenchReader::OnFrame;
        next->object = this;
    }
    // The next frame's buffer is taken when its first bytes come: a stream
    // that waits holds no buffer.
    static void OnFrame(void* object, SocketPipe::WriteContinue* next) {
        auto* reader = static_cast<TunnelBenchReader*>(object);
        reader->QueuePacket(std::move(reader->frame_));
        *next = SocketPipe::WriteContinue();
    }

    TunnelBenchCounters* counters_;
    Memory::ArenaSpan frame_;
};

// The writing end: a pipe whose queued writes go to the pipe below.
class TunnelBenchWriter final : public DataPipe {
public:
    using DataPipe::DataPipe;
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        if (state == kConnected) connected.store(true, std::memory_order_release);
        return DataPipe::DataPipeOnState(from, state, error);
    }
    std::atomic<bool> connected{false};
};

// Accepted connections: the bare reader, or a stand-in that a tunnel takes over.
class TunnelBenchListener final : public TcpListenSocketPipe {
public:
    TunnelBenchListener(ConnectionPool* pool, DataPipeMessageThreadConfig* config, TunnelBenchCounters* counters,
                        bool bare)
        : TcpListenSocketPipe(pool, kTunnelBenchLoopback, true, false), config_(config), counters_(counters),
          bare_(bare) {}
    void OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) override {
        DataPipe* top = bare_ ? static_cast<DataPipe*>(new TunnelBenchReader(owner(), config_, counters_))
                              : static_cast<DataPipe*>(new NetTestHandshakeStandIn(owner()));
        top->SetNextPipe(pipe.release());
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(top);
        top->StackInitialized();
        std::lock_guard<std::mutex> hold(lock_);
        accepted_ = held;
    }
    std::shared_ptr<DataPipe> Accepted() {
        std::lock_guard<std::mutex> hold(lock_);
        return accepted_;
    }
    void Drop() {
        std::lock_guard<std::mutex> hold(lock_);
        accepted_.reset();
    }

private:
    DataPipeMessageThreadConfig* config_;
    TunnelBenchCounters* counters_;
    bool bare_;
    std::mutex lock_;
    std::shared_ptr<DataPipe> accepted_;
};

// Puts a frame reader on every stream the peer opens.
class TunnelBenchStreams final : public TunnelConnectionListener {
public:
    TunnelBenchStreams(DataPipeMessageThreadConfig* config, TunnelBenchCounters* counters)
        : config_(config), counters_(counters) {}
    void OnLostConnection(TunnelConnection&) override {}
    bool OnTunnelSocketAccepted(TunnelConnection&, TunnelledSocket* socket, uint8_t) override {
        auto* reader = new TunnelBenchReader(socket->owner(), config_, counters_);
        reader->SetNextPipe(socket);
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(reader);
        std::lock_guard<std::mutex> hold(lock_);
        readers_.push_back(std::move(held));
        return true;
    }
    void Drop() {
        std::lock_guard<std::mutex> hold(lock_);
        readers_.clear();
    }

private:
    DataPipeMessageThreadConfig* config_;
    TunnelBenchCounters* counters_;
    std::mutex lock_;
    std::vector<std::shared_ptr<DataPipe>> readers_;
};

// The connection pair; with streams > 0 a tunnel on each end and that many
// streams from the client's, else the bare pipes with the reader on top.
void RunTunnelBench(benchmark::State& state, int streams) {
    TCPSocketManager server(40);
    TCPSocketManager client(41);
    server.StartThreads();
    client.StartThreads();
    TunnelBenchCounters counters;
    {
        NetTestMsgThread mt;
        TunnelBenchStreams accepted(&mt, &counters);
        auto* listenerPipe = new TunnelBenchListener(&server, &mt, &counters, streams == 0);
        std::shared_ptr<DataPipe> listener = DataPipe::MakeShared(listenerPipe);
        listenerPipe->PostStackInitialized();
        SockAddr to = kTunnelBenchLoopback;
        to.port = listenerPipe->GetBoundAddress().port;
        auto* socket = new TcpSocketPipe(&client, ConfigAddress(to), Quota::Links{}, true);
        auto* clientTop = new NetTestHandshakeStandIn(&client);
        clientTop->BindWithNext(socket);
        std::shared_ptr<DataPipe> clientHeld = DataPipe::MakeShared(clientTop);
        client.QueueNT([clientTop] { clientTop->StackInitialized(); });
        TunnelBenchWait([&] { return clientTop->connected.load(std::memory_order_acquire); });
        std::shared_ptr<DataPipe> serverHeld;
        TunnelBenchWait([&] {
            serverHeld = listenerPipe->Accepted();
            return serverHeld != nullptr;
        });

        std::shared_ptr<TunnelConnection> clientTunnel;
        std::shared_ptr<TunnelConnection> serverTunnel;
        std::vector<std::shared_ptr<DataPipe>> writers;
        if (streams == 0) {
            writers.push_back(clientHeld);
        } else {
            auto* serverTop = static_cast<NetTestHandshakeStandIn*>(serverHeld.get());
            TunnelBenchWait([&] { return serverTop->connected.load(); });
            auto params = [&](ConnectionPool* pool, TunnelConnectionListener* l, bool outgoing) {
                TunnelConnection::Params p;
                p.pool = pool;
                p.remotePeer.bytes.fill(outgoing ? 2 : 1);
                p.localPeer.bytes.fill(outgoing ? 1 : 2);
                p.peerVersion = 0x04000000;
                p.transport = TCP;
                p.listener = l;
                p.remoteAddress = to;
                p.outgoing = outgoing;
                p.config = &mt;
                return p;
            };
            clientTunnel = CreateTunnelConnection(params(&client, nullptr, true));
            serverTunnel = CreateTunnelConnection(params(&server, &accepted, false));
            serverTunnel->StackInitialized(serverHeld, [serverTop] { return serverTop->TakeExtra(); }, false, nullptr, {});
            clientTunnel->StackInitialized(clientHeld, [clientTop] { return clientTop->TakeExtra(); }, false, nullptr, {});
            serverHeld.reset();
            clientHeld.reset();
            listenerPipe->Drop();
            for (int i = 0; i < streams; ++i) {
                auto* writer = new TunnelBenchWriter(&client);
                writers.push_back(DataPipe::MakeShared(writer));
                clientTunnel->ConnectVirtualSocket(writer, TUNNEL_OPEN, ByteVector(), kTunnelSocketNoTimeout);
            }
            for (auto& w : writers)
                TunnelBenchWait([&] { return static_cast<TunnelBenchWriter*>(w.get())->connected.load(); });
        }

        uint64_t sent = 0;
        size_t next = 0;
        for (auto _ : state) {
            const uint64_t frames = kTunnelBenchTotal / kTunnelBenchFrame;
            const uint64_t start = counters.frames.load(std::memory_order_acquire);
            for (uint64_t i = 0; i < frames; ++i) {
                while ((sent - counters.frames.load(std::memory_order_acquire)) * kTunnelBenchFrame >
                       kTunnelBenchInFlight)
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                Memory::ArenaSpan frame = client.AllocOutgoing(kTunnelBenchFrame + kTunnelBenchHeadroom);
                frame.data += kTunnelBenchHeadroom;
                frame.length = kTunnelBenchFrame;
                std::memcpy(frame.data, &sent, sizeof(sent));
                ++sent;
                writers[next]->QueueWrite(std::move(frame));
                next = (next + 1) % writers.size();
            }
            TunnelBenchWait([&] { return counters.frames.load(std::memory_order_acquire) >= start + frames; });
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTunnelBenchTotal));
        writers.clear();
        accepted.Drop();
        clientTunnel.reset();
        serverTunnel.reset();
        clientHeld.reset();
        serverHeld.reset();
        listenerPipe->Drop();
        listener.reset();
        TunnelBenchWait([&] { return server.pipeCount() == 0 && client.pipeCount() == 0; });
        mt.Settle();
    }
    server.Stop();
    client.Stop();
}

// Baseline: the bare TCP pipe pair with the same frames and reader.
void BM_TunnelBarePipe(benchmark::State& state) { RunTunnelBench(state, 0); }
BENCHMARK(BM_TunnelBarePipe)->UseRealTime()->Unit(benchmark::kMillisecond);

// One stream, and 50 streams together, through a version 2 tunnel.
void BM_TunnelStreams(benchmark::State& state) { RunTunnelBench(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_TunnelStreams)->Arg(1)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
