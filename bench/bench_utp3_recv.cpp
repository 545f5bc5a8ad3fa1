// The uTP3 receive side on loopback beside its baseline in the same run:
// datagrams per second through a socket-read thread, the receive-messages
// thread's classification and the receive queues of 16 connections, fed with
// sendmmsg from 16 peer sockets, against a bare recvmmsg loop on the same
// UDP socket fed the same way. The goal is at least 0.5 times the baseline.
//
// The feeder keeps at most a window of datagrams in flight (sent but not yet
// counted at the far end), so the socket's buffer never overflows; a window
// that stalls is written off as lost and the pass goes on.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3Socket.h"
#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "net/utp3/threads/RecvMsgsThread.h"
#include "net/utp3/threads/Utp3ContextThreads.h"

namespace {

constexpr int kUtp3BenchPeers = 16;
constexpr uint64_t kUtp3BenchPerPass = 1 << 16;
constexpr uint64_t kUtp3BenchWindow = 2048;
constexpr uint32_t kUtp3BenchBatch = 32;
constexpr size_t kUtp3BenchPayload = 64;

// The connections' owner: counts the payload bytes handed on in order.
class Utp3BenchSink : public Utp3::ISocketEventHandler {
public:
    size_t OnData(const uint8_t*, size_t length) override
    {
        bytes.fetch_add(length, std::memory_order_relaxed);
        return length;
    }
    void OnWritable() override {}
    void OnClose() override {}
    void OnError(int, const std::string&) override {}
    void OnAccept(const Utp3::SockAddr&, const std::shared_ptr<Utp3::Socket>&) override {}
    std::atomic<uint64_t> bytes{0};
};

// One handler (and so one UDP socket) for both benchmarks of the run.
Utp3Test::LoopbackCtxHandler& Utp3BenchHandler()
{
    static Utp3Test::LoopbackCtxHandler handler(1);
    return handler;
}

struct Utp3BenchPeers {
    Utp3BenchPeers()
    {
        for (int i = 0; i < kUtp3BenchPeers; ++i) fds.push_back(Utp3Test::MakeLoopbackUdp(&ports.emplace_back()));
    }
    ~Utp3BenchPeers()
    {
        for (int fd : fds) close(fd);
    }
    std::vector<int> fds;
    std::vector<uint16_t> ports;
};

// Sends kUtp3BenchPerPass data packets round robin over the peers, connection
// ids[i] from peer i, keeping sent − arrived() within the window.
uint64_t Utp3BenchFeed(Utp3BenchPeers& peers, uint16_t to, const std::function<uint64_t()>& arrived, uint32_t* seq,
                       const uint16_t* ids)
{
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dest.sin_port = htons(to);
    uint8_t packets[kUtp3BenchBatch][16 + kUtp3BenchPayload] = {};
    iovec iov[kUtp3BenchBatch];
    mmsghdr headers[kUtp3BenchBatch];
    for (uint32_t i = 0; i < kUtp3BenchBatch; ++i) {
        iov[i] = {packets[i], sizeof packets[i]};
        std::memset(&headers[i], 0, sizeof headers[i]);
        headers[i].msg_hdr.msg_name = &dest;
        headers[i].msg_hdr.msg_namelen = sizeof dest;
        headers[i].msg_hdr.msg_iov = &iov[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    const uint64_t start = arrived();
    uint64_t sent = 0;
    uint64_t lost = 0;
    int peer = 0;
    auto stalledSince = std::chrono::steady_clock::now();
    uint64_t lastArrived = start;
    while (sent < kUtp3BenchPerPass) {
        const uint64_t got = arrived() - start;
        if (got != lastArrived) {
            lastArrived = got;
            stalledSince = std::chrono::steady_clock::now();
        }
        if (sent - got - lost + kUtp3BenchBatch > kUtp3BenchWindow) {
            if (std::chrono::steady_clock::now() - stalledSince > std::chrono::milliseconds(50)) {
                lost = sent - got;  // dropped on the way: the window moves on
                stalledSince = std::chrono::steady_clock::now();
            }
            std::this_thread::yield();
            continue;
        }
        const uint16_t id = ids[peer];
        for (uint32_t i = 0; i < kUtp3BenchBatch; ++i) {
            uint8_t* p = packets[i];
            p[0] = 191;
            std::memcpy(p + 2, &id, 2);
            std::memcpy(p + 4, &seq[peer], 4);
            ++seq[peer];
            const uint16_t length = kUtp3BenchPayload;
            std::memcpy(p + 8, &length, 2);
        }
        const int n = sendmmsg(peers.fds[peer], headers, kUtp3BenchBatch, 0);
        if (n > 0) sent += uint64_t(n);
        peer = (peer + 1) % kUtp3BenchPeers;
    }
    while (arrived() - start + lost < sent) {
        const uint64_t got = arrived() - start;
        if (got != lastArrived) {
            lastArrived = got;
            stalledSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stalledSince > std::chrono::milliseconds(50)) {
            break;
        }
        std::this_thread::yield();
    }
    return arrived() - start;
}

void BM_Utp3RecvPath(benchmark::State& state)
{
    Utp3Test::LoopbackCtxHandler& handler = Utp3BenchHandler();
    Utp3::ContextConfig config;
    config.maxSendThreads = 0;
    config.maxRecvThreads = 1;
    auto context = std::make_shared<Utp3::Context>(config, nullptr, std::vector<uint16_t>{});
    context->SetEventHandler(&handler);
    Utp3BenchPeers peers;
    // Connections opened from here; each peer answers with its SYN-ACK, which
    // connects the socket and sets where its data numbering starts.
    std::vector<std::shared_ptr<Utp3::Socket>> sockets;
    auto sink = std::make_shared<Utp3BenchSink>();
    for (int i = 0; i < kUtp3BenchPeers; ++i) {
        auto s = context->CreateOutgoingSocket(sink, Utp3Test::LoopbackAddress(peers.ports[i]), Utp3::SocketConfig{});
        s->Connect();
        sockets.push_back(s);
    }
    context->CheckTimeoutsAt(handler.Now());
    // The same threads the context starts, held here so the bench can read
    // how many datagrams the receive-messages thread classified.
    Utp3::ContextThreads threads(*context, config, nullptr);
    threads.Start(true, context->Sockets(), &handler);
    Utp3::RecvMsgsThread* kind = threads.recvMsgs().attachedKind();
    std::atomic<bool> owning{true};
    // The owner thread's pass hands the queued data on, as the UDP manager's loop does.
    std::thread owner([&] {
        while (owning.load()) {
            context->CheckTimeoutsAt(handler.Now());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < kUtp3BenchPeers; ++i) {
        uint8_t synAck[16] = {196};
        const uint16_t id = sockets[i]->ConnectionId();
        const uint16_t size = 1452;
        std::memcpy(synAck + 2, &id, 2);
        std::memcpy(synAck + 8, &size, 2);
        Utp3Test::SendDatagram(peers.fds[i], handler.port(0), synAck, sizeof synAck);
    }
    const bool connected = Utp3Test::WaitFor([&] {
        for (auto& s : sockets)
            if (!s->IsConnected()) return false;
        return true;
    });
    if (!connected) state.SkipWithError("the connections did not open");
    uint16_t ids[kUtp3BenchPeers];
    for (int i = 0; i < kUtp3BenchPeers; ++i) ids[i] = sockets[i]->ConnectionId();
    uint32_t seq[kUtp3BenchPeers];
    std::fill(std::begin(seq), std::end(seq), 1u);  // the SYN-ACK carried 0
    uint64_t total = 0;
    // Counted once classified and handed to its connection.
    auto arrived = [kind] { return kind->utp3Count(); };
    for (auto _ : state) {
        if (!connected) break;
        total += Utp3BenchFeed(peers, handler.port(0), arrived, seq, ids);
    }
    owning = false;
    owner.join();
    threads.Stop(context->Sockets());
    handler.WakeReaders();
    threads.Join();
    state.counters["datagrams/s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
    // In-order payload the queues handed to the connections' owner.
    state.counters["delivered/s"] =
        benchmark::Counter(double(sink->bytes.load() / kUtp3BenchPayload), benchmark::Counter::kIsRate);
    for (auto& s : sockets) context->RemoveSocket(s.get());
    sockets.clear();
    context->ForceDisconnectSockets();
}
BENCHMARK(BM_Utp3RecvPath)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: a bare recvmmsg loop of 100 datagrams per call on the same socket.
void BM_Utp3RecvBaselineRecvmmsg(benchmark::State& state)
{
    Utp3Test::LoopbackCtxHandler& handler = Utp3BenchHandler();
    const int fd = handler.fd(0);
    std::atomic<bool> running{true};
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        constexpr unsigned kBatch = 100;
        std::vector<uint8_t> buffers(kBatch * 1500);
        std::vector<iovec> iov(kBatch);
        std::vector<mmsghdr> headers(kBatch);
        std::vector<sockaddr_storage> from(kBatch);
        while (running.load(std::memory_order_relaxed)) {
            for (unsigned i = 0; i < kBatch; ++i) {
                iov[i] = {buffers.data() + i * 1500, 1500};
                std::memset(&headers[i], 0, sizeof headers[i]);
                headers[i].msg_hdr.msg_name = &from[i];
                headers[i].msg_hdr.msg_namelen = sizeof from[i];
                headers[i].msg_hdr.msg_iov = &iov[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(fd, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n > 0) {
                received.fetch_add(uint64_t(n), std::memory_order_relaxed);
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 20);
        }
    });
    Utp3BenchPeers peers;
    uint16_t ids[kUtp3BenchPeers];
    for (int i = 0; i < kUtp3BenchPeers; ++i) ids[i] = uint16_t(i + 1);
    uint32_t seq[kUtp3BenchPeers];
    std::fill(std::begin(seq), std::end(seq), 1u);
    uint64_t total = 0;
    auto arrived = [&] { return received.load(std::memory_order_relaxed); };
    for (auto _ : state) total += Utp3BenchFeed(peers, handler.port(0), arrived, seq, ids);
    running = false;
    reader.join();
    state.counters["datagrams/s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Utp3RecvBaselineRecvmmsg)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
