// The UDP port's transports, each beside its baseline in the same run:
// - the hand-over of foreign datagrams: uTP2 datagrams that the uTP3 receive
//   thread does not take go through the foreign-datagram ring to the UDP
//   manager's network thread, which offers them to the uTP2 engine; against
//   direct delivery of the same datagrams to the engine (goal: at least 0.7);
// - a uTP3 stream through socket pipes between two UDP managers on loopback
//   (writes queued from this thread, a counting pipe on top of the accepted
//   one); against the engine alone on its loopback harness
//   (tests/net/utp3/threads/Utp3StreamPair.h), the same stream with no pipes
//   and no manager (goal: at least 0.8);
// - a tunnel over uTP3 pipes against the same tunnel over TCP pipes;
// - a tunnel over uTP pipes with the transfer tickets against the same tunnel
//   over TCP pipes, with the time each takes to connect.
// Streams move QUORBEL_BENCH_UDP_PORT_MIB mebibytes (default 256; 1024 for
// the full gibibyte) per iteration.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/HandshakeStandIn.h"
#include "net/NetGlobals.h"
#include "net/NetTestStream.h"
#include "net/TunnelConnectionImpl.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocketPipe.h"
#include "net/TunnelConnection.h"
#include "net/TunnelledSocket.h"
#include "net/UDPSocketManager.h"
#include "net/Utp3Glue.h"
#include "net/utp2/Utp2.h"
#include "net/utp3/threads/Utp3StreamPair.h"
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

// One iteration moves the same datagrams twice: through the ring (a
// producer thread pushes and publishes them in batches as the receive thread
// does, this thread drains them into the engine), then straight into the
// engine from this thread. The ring's time is the benchmark's.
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

// ---- Streams

constexpr uint64_t kUdpPortMiB = uint64_t(1) << 20;
constexpr uint64_t kUdpPortFrame = kUdpPortMiB;
// Room in front of each frame for a tunnel's header: no copy on the way down.
constexpr uint64_t kUdpPortHeadroom = 16;
// Bytes queued but not yet delivered: the writer waits above it.
constexpr uint64_t kUdpPortInFlight = 16 * kUdpPortMiB;
// A run that has not ended by then is reported as failed.
constexpr auto kUdpPortStall = std::chrono::seconds(300);

const SockAddr kUdpPortLoopback = SockAddr::FromIPv4(0x7F000001, 0);

uint64_t UdpPortStreamBytes() {
    const char* text = std::getenv("QUORBEL_BENCH_UDP_PORT_MIB");
    const long mib = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return (mib > 0 ? uint64_t(mib) : 256) * kUdpPortMiB;
}

SockAddr UdpPortAt(uint16_t port) {
    SockAddr address = kUdpPortLoopback;
    address.port = port;
    return address;
}

// Polls without taking a processor from the threads that do the work;
// false when the stall limit passed first.
bool UdpPortWait(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kUdpPortStall;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// The settings chain of the managers: the registered defaults.
std::shared_ptr<TransferSettings> UdpPortSettings() {
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    return std::make_shared<TransferSettings>(root);
}

// The top of either end of a stream: counts what arrives (consuming it all)
// and notes that the chain below is up.
class UdpPortEnd final : public DataPipe {
public:
    using DataPipe::DataPipe;
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) override {
        bytes.fetch_add(data->size(), std::memory_order_release);
        *data = data->subspan(data->size());
    }
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        if (state == kConnected) connected.store(true, std::memory_order_release);
        if (state >= kError) failed.store(true, std::memory_order_release);
        return DataPipe::DataPipeOnState(from, state, error);
    }
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> failed{false};
};

// What a listening side accepted, with a pipe of the caller's choice on top
// (network thread in, this thread out).
class UdpPortAccepted {
public:
    using MakeTop = std::function<DataPipe*(ConnectionPool*)>;
    explicit UdpPortAccepted(MakeTop makeTop) : makeTop_(std::move(makeTop)) {}
    void Take(ConnectionPool* pool, std::unique_ptr<DataPipe, DataPipeDeleter> pipe) {
        DataPipe* top = makeTop_(pool);
        // An accepted stream may be up already: the top takes its state.
        top->SetNextPipe(pipe.release());
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(top);
        top->StackInitialized();
        std::lock_guard<std::mutex> hold(lock_);
        held_ = std::move(held);
    }
    std::shared_ptr<DataPipe> Get() {
        std::lock_guard<std::mutex> hold(lock_);
        return held_;
    }
    void Drop() {
        std::lock_guard<std::mutex> hold(lock_);
        held_.reset();
    }

private:
    MakeTop makeTop_;
    std::mutex lock_;
    std::shared_ptr<DataPipe> held_;
};

class UdpPortTcpListener final : public TcpListenSocketPipe {
public:
    UdpPortTcpListener(ConnectionPool* pool, UdpPortAccepted* accepted)
        : TcpListenSocketPipe(pool, kUdpPortLoopback, true, false), accepted_(accepted) {}
    void OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) override {
        accepted_->Take(owner(), std::unique_ptr<DataPipe, DataPipeDeleter>(pipe.release()));
    }

private:
    UdpPortAccepted* accepted_;
};

// The quota thread that refills the transfer pools, whose tickets accepted
// streams carry, for as long as the managers live.
struct UdpPortQuotaThread {
    UdpPortQuotaThread() { Net::GetGlobals().StartThread(); }
    ~UdpPortQuotaThread() { Net::GetGlobals().StopThread(); }
};

// Two UDP managers listening on loopback; the server's accepted streams go
// to `accepted`.
struct UdpPortManagers {
    explicit UdpPortManagers(UdpPortAccepted* accepted)
        : settings(UdpPortSettings()), server("UDP4", settings), client("UDP4", settings) {
        server.SetAcceptedSink([this, accepted](std::unique_ptr<DataPipe, DataPipeDeleter> pipe) {
            accepted->Take(&server, std::move(pipe));
        });
        listening = server.Listen(kUdpPortLoopback) == 0 && client.Listen(kUdpPortLoopback) == 0 && server.GetPort() > 0;
    }
    ~UdpPortManagers() {
        client.Stop();
        server.Stop();
    }
    UdpPortQuotaThread quota;
    std::shared_ptr<TransferSettings> settings;
    UDPSocketManager server;
    UDPSocketManager client;
    bool listening = false;
};

// Puts `top` on the terminal pipe and starts the chain on the pool's thread.
std::shared_ptr<DataPipe> UdpPortOpen(ConnectionPool& pool, DataPipe* top, DataPipe* terminal) {
    top->BindWithNext(terminal);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(top);
    pool.QueueNT([top, alive = std::weak_ptr<DataPipe>(held)] {
        if (!alive.expired()) top->StackInitialized();
    });
    return held;
}

// Queues `total` bytes in frames into `writer` (rotating over the writers),
// keeping at most the in-flight bound ahead of `delivered`; seconds from the
// first write until `delivered` reaches `total` more than it had, or a
// negative value on a stall.
double UdpPortPush(ConnectionPool& pool, const std::vector<std::shared_ptr<DataPipe>>& writers,
                   const std::function<uint64_t()>& delivered, uint64_t total) {
    const uint64_t base = delivered();
    const auto start = std::chrono::steady_clock::now();
    uint64_t queued = 0;
    size_t next = 0;
    while (queued < total) {
        if (!UdpPortWait([&] { return queued - (delivered() - base) <= kUdpPortInFlight; })) return -1;
        const uint64_t length = std::min(kUdpPortFrame, total - queued);
        Memory::ArenaSpan frame = pool.AllocOutgoing(length + kUdpPortHeadroom);
        frame.data += kUdpPortHeadroom;
        frame.length = length;
        std::memcpy(frame.data, &queued, sizeof queued);
        queued += length;
        writers[next]->QueueWrite(std::move(frame));
        next = (next + 1) % writers.size();
    }
    if (!UdpPortWait([&] { return delivered() - base >= total; })) return -1;
    return UdpPortSeconds(std::chrono::steady_clock::now() - start).count();
}

// The engine alone: one stream between two contexts on their loopback
// harness, its ends writing from and counting on their owner threads.
double UdpPortEngineRun(uint64_t total) {
    Utp3Test::StreamPair pair(0, total, false);
    if (!pair.Connected()) return -1;
    const auto start = std::chrono::steady_clock::now();
    pair.client.Call([&] { pair.clientEnd->StartSending(); });
    if (!UdpPortWait([&] { return pair.serverEnd->receivedBytes.load(std::memory_order_acquire) >= total; }))
        return -1;
    return UdpPortSeconds(std::chrono::steady_clock::now() - start).count();
}

// The same stream through uTP3 socket pipes between two UDP managers.
double UdpPortPipesRun(uint64_t total) {
    UdpPortAccepted accepted([](ConnectionPool* pool) { return new UdpPortEnd(pool); });
    UdpPortManagers managers(&accepted);
    if (!managers.listening) return -1;
    auto* top = new UdpPortEnd(&managers.client);
    std::shared_ptr<DataPipe> held = UdpPortOpen(
        managers.client, top, managers.client.CreatePipe(uTP3, UdpPortAt(uint16_t(managers.server.GetPort()))));
    std::shared_ptr<DataPipe> far;
    const bool up = UdpPortWait([&] { return top->connected.load() || top->failed.load(); }) && !top->failed.load() &&
                    UdpPortWait([&] { return (far = accepted.Get()) != nullptr; });
    double seconds = -1;
    if (up) {
        auto* farEnd = static_cast<UdpPortEnd*>(far.get());
        seconds = UdpPortPush(managers.client, {held}, [farEnd] { return farEnd->bytes.load(std::memory_order_acquire); },
                              total);
    }
    far.reset();
    held.reset();
    accepted.Drop();
    UdpPortWait([&] { return managers.client.pipeCount() == 0 && managers.server.pipeCount() == 0; });
    return seconds;
}

void BM_UdpPortUtp3Pipes(benchmark::State& state) {
    const uint64_t total = UdpPortStreamBytes();
    double pipesSeconds = 0, engineSeconds = 0;
    for (auto _ : state) {
        const double engine = UdpPortEngineRun(total);
        const double pipes = UdpPortPipesRun(total);
        if (engine < 0 || pipes < 0) {
            state.SkipWithError(pipes < 0 ? "the pipes' stream did not finish" : "the engine's stream did not finish");
            return;
        }
        state.SetIterationTime(pipes);
        pipesSeconds += pipes;
        engineSeconds += engine;
    }
    const double bytes = double(state.iterations()) * double(total);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["pipes_MBps"] = bytes / pipesSeconds / 1e6;
    state.counters["engine_MBps"] = bytes / engineSeconds / 1e6;
    state.counters["pipes_over_engine"] = engineSeconds / pipesSeconds;
    state.counters["goal_ratio"] = 0.8;
}
BENCHMARK(BM_UdpPortUtp3Pipes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- A tunnel over the pipes

// Puts a counting end on every stream the peer opens.
class UdpPortTunnelStreams final : public TunnelConnectionListener {
public:
    void OnLostConnection(TunnelConnection&) override { lost.store(true); }
    bool OnTunnelSocketAccepted(TunnelConnection&, TunnelledSocket* socket, uint8_t) override {
        auto* end = new UdpPortEnd(socket->owner());
        end->SetNextPipe(socket);
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(end);
        std::lock_guard<std::mutex> hold(lock_);
        ends_.push_back(std::move(held));
        return true;
    }
    uint64_t Bytes() {
        std::lock_guard<std::mutex> hold(lock_);
        uint64_t sum = 0;
        for (const auto& end : ends_) sum += static_cast<UdpPortEnd*>(end.get())->bytes.load(std::memory_order_acquire);
        return sum;
    }
    void Drop() {
        std::lock_guard<std::mutex> hold(lock_);
        ends_.clear();
    }
    std::atomic<bool> lost{false};

private:
    std::mutex lock_;
    std::vector<std::shared_ptr<DataPipe>> ends_;
};

// A version 2 tunnel on each end of a connected pipe pair (stand-ins for
// the finished handshake on top), one stream from the client's; seconds to
// move `total` through it, negative on a failure. Before it waits for the
// pools to empty, `closeListener` lets go of what listens.
double UdpPortTunnelRun(ConnectionPool& client, ConnectionPool& server, DataPipe* terminal, UdpPortAccepted& accepted,
                        TRANSPORT transport, const SockAddr& to, uint64_t total,
                        const std::function<void()>& closeListener, double* connectSeconds = nullptr) {
    NetTestMsgThread mt;
    UdpPortTunnelStreams streams;
    auto* clientTop = new NetTestHandshakeStandIn(&client);
    const auto dialed = std::chrono::steady_clock::now();
    std::shared_ptr<DataPipe> clientHeld = UdpPortOpen(client, clientTop, terminal);
    std::shared_ptr<DataPipe> serverHeld;
    if (!UdpPortWait([&] { return clientTop->connected.load() && (serverHeld = accepted.Get()) != nullptr; }))
        return -1;
    if (connectSeconds != nullptr) *connectSeconds = UdpPortSeconds(std::chrono::steady_clock::now() - dialed).count();
    auto* serverTop = static_cast<NetTestHandshakeStandIn*>(serverHeld.get());
    if (!UdpPortWait([&] { return serverTop->connected.load(); })) return -1;
    auto params = [&](ConnectionPool* pool, TunnelConnectionListener* listener, bool outgoing) {
        TunnelConnection::Params p;
        p.pool = pool;
        p.remotePeer.bytes.fill(outgoing ? 2 : 1);
        p.localPeer.bytes.fill(outgoing ? 1 : 2);
        p.peerVersion = 0x04000000;
        p.transport = transport;
        p.listener = listener;
        p.remoteAddress = to;
        p.outgoing = outgoing;
        p.config = &mt;
        return p;
    };
    std::shared_ptr<TunnelConnection> clientTunnel = CreateTunnelConnection(params(&client, nullptr, true));
    std::shared_ptr<TunnelConnection> serverTunnel = CreateTunnelConnection(params(&server, &streams, false));
    serverTunnel->StackInitialized(serverHeld, [serverTop] { return serverTop->TakeExtra(); }, false, nullptr, {});
    clientTunnel->StackInitialized(clientHeld, [clientTop] { return clientTop->TakeExtra(); }, false, nullptr, {});
    serverHeld.reset();
    clientHeld.reset();
    accepted.Drop();
    auto* writer = new UdpPortEnd(&client);
    std::vector<std::shared_ptr<DataPipe>> writers{DataPipe::MakeShared(writer)};
    clientTunnel->ConnectVirtualSocket(writer, TUNNEL_OPEN, ByteVector(), kTunnelSocketNoTimeout);
    double seconds = -1;
    if (UdpPortWait([&] { return writer->connected.load() || writer->failed.load(); }) && !writer->failed.load())
        seconds = UdpPortPush(client, writers, [&] { return streams.Bytes(); }, total);
    writers.clear();
    streams.Drop();
    clientTunnel.reset();
    serverTunnel.reset();
    closeListener();
    UdpPortWait([&] { return client.pipeCount() == 0 && server.pipeCount() == 0; });
    mt.Settle();
    return seconds;
}

double UdpPortTunnelOverUtp3(uint64_t total) {
    UdpPortAccepted accepted([](ConnectionPool* pool) { return new NetTestHandshakeStandIn(pool); });
    UdpPortManagers managers(&accepted);
    if (!managers.listening) return -1;
    const SockAddr to = UdpPortAt(uint16_t(managers.server.GetPort()));
    return UdpPortTunnelRun(managers.client, managers.server, managers.client.CreatePipe(uTP3, to), accepted, uTP3, to,
                            total, [] {});
}

// The pipes of the transfers, with the tickets of the transfer pools (the
// quota thread of the managers refills them).
double UdpPortTunnelOverUtp(uint64_t total, double* connectSeconds) {
    UdpPortAccepted accepted([](ConnectionPool* pool) { return new NetTestHandshakeStandIn(pool); });
    UdpPortManagers managers(&accepted);
    if (!managers.listening) return -1;
    const SockAddr to = UdpPortAt(uint16_t(managers.server.GetPort()));
    return UdpPortTunnelRun(managers.client, managers.server,
                            managers.client.CreatePipe(uTP, to, Net::GetTransferLinks()), accepted, uTP, to, total,
                            [] {}, connectSeconds);
}

double UdpPortTunnelOverTcp(uint64_t total, const Quota::Links& links = {}, double* connectSeconds = nullptr) {
    UdpPortQuotaThread quota;
    UdpPortAccepted accepted([](ConnectionPool* pool) { return new NetTestHandshakeStandIn(pool); });
    TCPSocketManager server(60);
    TCPSocketManager client(61);
    server.StartThreads();
    client.StartThreads();
    double seconds = -1;
    {
        auto* listenerPipe = new UdpPortTcpListener(&server, &accepted);
        std::shared_ptr<DataPipe> listener = DataPipe::MakeShared(listenerPipe);
        listenerPipe->PostStackInitialized();
        const SockAddr to = UdpPortAt(listenerPipe->GetBoundAddress().port);
        seconds = UdpPortTunnelRun(client, server, new TcpSocketPipe(&client, ConfigAddress(to), links, true),
                                   accepted, TCP, to, total, [&] { listener.reset(); }, connectSeconds);
    }
    server.Stop();
    client.Stop();
    return seconds;
}

void BM_UdpPortTunnelOverUtp3(benchmark::State& state) {
    const uint64_t total = UdpPortStreamBytes();
    double utp3Seconds = 0, tcpSeconds = 0;
    for (auto _ : state) {
        const double utp3 = UdpPortTunnelOverUtp3(total);
        const double tcp = UdpPortTunnelOverTcp(total);
        if (utp3 < 0 || tcp < 0) {
            state.SkipWithError(utp3 < 0 ? "the tunnel over uTP3 did not finish" : "the tunnel over TCP did not finish");
            return;
        }
        state.SetIterationTime(utp3);
        utp3Seconds += utp3;
        tcpSeconds += tcp;
    }
    const double bytes = double(state.iterations()) * double(total);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["utp3_tunnel_MBps"] = bytes / utp3Seconds / 1e6;
    state.counters["tcp_tunnel_MBps"] = bytes / tcpSeconds / 1e6;
    state.counters["utp3_over_tcp"] = tcpSeconds / utp3Seconds;
}
BENCHMARK(BM_UdpPortTunnelOverUtp3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The road of an agent's transfer over uTP: a tunnel on uTP pipes with the
// transfer pools' tickets, beside the same tunnel over TCP pipes with the
// same tickets in the same iteration (the baseline). Neither encrypts, so
// the ratio is the transports' alone; the agent's goal (uTP at least 0.7 of
// TCP) is measured on W1 (scripts/bench-sync-w1.sh), where both carry the
// same encryption and disk work. The time to connect is each pipe's, from
// its creation until its chain is up.
void BM_UdpPortTunnelOverUtp(benchmark::State& state) {
    const uint64_t total = UdpPortStreamBytes();
    double utpSeconds = 0, tcpSeconds = 0, utpConnect = 0, tcpConnect = 0;
    for (auto _ : state) {
        double utpDial = 0, tcpDial = 0;
        const double utp = UdpPortTunnelOverUtp(total, &utpDial);
        const double tcp = UdpPortTunnelOverTcp(total, Net::GetTransferLinks(), &tcpDial);
        if (utp < 0 || tcp < 0) {
            state.SkipWithError(utp < 0 ? "the tunnel over uTP did not finish" : "the tunnel over TCP did not finish");
            return;
        }
        state.SetIterationTime(utp);
        utpSeconds += utp;
        tcpSeconds += tcp;
        utpConnect += utpDial;
        tcpConnect += tcpDial;
    }
    const double n = double(state.iterations());
    const double bytes = n * double(total);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["utp_tunnel_MBps"] = bytes / utpSeconds / 1e6;
    state.counters["tcp_tunnel_MBps"] = bytes / tcpSeconds / 1e6;
    state.counters["utp_over_tcp"] = tcpSeconds / utpSeconds;
    state.counters["utp_connect_ms"] = utpConnect / n * 1e3;
    state.counters["tcp_connect_ms"] = tcpConnect / n * 1e3;
}
BENCHMARK(BM_UdpPortTunnelOverUtp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
