// Relay server throughput on loopback, each beside its baseline in the same
// run: 1 GiB of DATA packets (1 MiB payloads) from one relay client to
// another through a RelayServer::Server,
// - same thread: both clients' connections on one TCP pool;
// - cross thread: the target's connection on a second pool, so every chunk
//   crosses threads through the stream's queues;
// against the same packets sent directly from one socket to the other over
// a loopback TCP pair (the baseline). The goal is at least 0.6 times the
// baseline's bytes per second.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchLoopback.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/NetGlobals.h"
#include "net/RelayServer.h"
#include "net/TCPSocketManager.h"
#include "support/RelayTestClient.h"

namespace {

constexpr uint64_t kRelayBenchTotal = uint64_t(1) << 30;
constexpr uint64_t kRelayBenchPayload = uint64_t(1) << 20;

// One DATA packet of the bench: header and payload in one buffer.
std::string RelayBenchPacket(uint32_t id, const testsupport::relay::PeerBytes& peer) {
    std::string packet = testsupport::relay::Encode(static_cast<uint32_t>(testsupport::relay::kHeader +
                                                                          kRelayBenchPayload),
                                                    id, testsupport::relay::kData, peer);
    packet.append(kRelayBenchPayload, '\x5A');
    return packet;
}

bool RelayBenchSendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads relay packets from fd until `want` payload bytes of DATA arrived;
// the relay may cut a packet into several.
class RelayBenchReader {
public:
    explicit RelayBenchReader(int fd) : fd_(fd), buffer_(4 << 20) {}

    bool ReadPayload(uint64_t want) {
        uint64_t got = 0;
        while (got < want) {
            const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (n <= 0) return false;
            size_t at = 0;
            while (at < static_cast<size_t>(n)) {
                if (remaining_ != 0) {
                    const size_t take = std::min<uint64_t>(remaining_, static_cast<uint64_t>(n) - at);
                    remaining_ -= take;
                    at += take;
                    if (dataPacket_) got += take;
                    continue;
                }
                const size_t take = std::min<size_t>(testsupport::relay::kHeader - headerFill_, n - at);
                std::memcpy(header_ + headerFill_, buffer_.data() + at, take);
                headerFill_ += take;
                at += take;
                if (headerFill_ < testsupport::relay::kHeader) continue;
                headerFill_ = 0;
                const uint32_t length = uint32_t(header_[0]) << 24 | uint32_t(header_[1]) << 16 |
                                        uint32_t(header_[2]) << 8 | header_[3];
                remaining_ = length - testsupport::relay::kHeader;
                dataPacket_ = header_[9] == testsupport::relay::kData;
            }
        }
        return true;
    }

private:
    int fd_;
    std::vector<uint8_t> buffer_;
    uint8_t header_[testsupport::relay::kHeader] = {};
    size_t headerFill_ = 0;
    uint64_t remaining_ = 0;
    bool dataPacket_ = false;
};

// Sends the total as packets from one thread while this one reads them.
bool RelayBenchPass(int sender, const std::string& packet, RelayBenchReader& reader) {
    std::thread writer([&] {
        for (uint64_t at = 0; at < kRelayBenchTotal; at += kRelayBenchPayload)
            if (!RelayBenchSendAll(sender, packet)) return;
    });
    const bool ok = reader.ReadPayload(kRelayBenchTotal);
    writer.join();
    return ok;
}

void RelayBenchRun(benchmark::State& state, bool crossThread) {
    using namespace testsupport::relay;
    Net::GetGlobals().StartThread();
    TCPSocketManager first(61);
    TCPSocketManager second(62);
    first.StartThreads();
    second.StartThreads();
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    settings->Set<bool>(tsid::proxy_server_allow_wan_tunnels, true);
    auto server = std::make_shared<RelayServer::Server>(*settings, &first);
    auto listen = [&](TCPSocketManager& pool) {
        auto* pipe = new RelayServer::ListenConnection(&pool, SockAddr::Parse("127.0.0.1:0"), server);
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(pipe);
        pipe->PostStackInitialized();
        return std::make_pair(held, pipe->GetBoundAddress().port);
    };
    auto [heldA, portA] = listen(first);
    auto [heldB, portB] = listen(crossThread ? second : first);
    {
        const PeerBytes idA = Peer(0xA1);
        const PeerBytes idB = Peer(0xB2);
        Client a(portA);
        Client b(portB);
        const bool joined = a.Register(idA) && b.Register(idB) && a.Control(kConnect, 1, idB) &&
                            IsPacket(b.Read(), kConnect, 1, idA) && b.Control(kAccept, 1, idA) &&
                            IsPacket(a.Read(), kAccept, 1, idB);
        if (!joined) state.SkipWithError("the clients did not meet through the relay");
        const std::string packet = RelayBenchPacket(1, idB);
        RelayBenchReader reader(b.fd());
        for (auto _ : state) {
            if (!joined || !RelayBenchPass(a.fd(), packet, reader)) {
                state.SkipWithError("the relay lost the stream");
                break;
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRelayBenchTotal));
    }
    heldA.reset();
    heldB.reset();
    CoUtil::Scheduler scheduler{0, 0};
    CoTask::LazyTask stop = server->Stop(scheduler);
    while (stop.ResumeInnermost()) std::this_thread::yield();
    server.reset();
    while (first.pipeCount() != 0 || second.pipeCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    first.Stop();
    second.Stop();
    Net::GetGlobals().StopThread();
}

void BM_RelaySameThread(benchmark::State& state) { RelayBenchRun(state, false); }
BENCHMARK(BM_RelaySameThread)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RelayCrossThread(benchmark::State& state) { RelayBenchRun(state, true); }
BENCHMARK(BM_RelayCrossThread)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the same packets straight from one socket to the other over a
// loopback TCP pair, read and parsed the same way.
void BM_RelayBaselineDirectTcp(benchmark::State& state) {
    const benchsupport::LoopbackTcpPair pair = benchsupport::MakeLoopbackTcpPair();
    const int sender = pair.sender;
    const int receiver = pair.receiver;
    const std::string packet = RelayBenchPacket(1, testsupport::relay::Peer(0xA1));
    RelayBenchReader reader(receiver);
    for (auto _ : state) {
        if (!RelayBenchPass(sender, packet, reader)) {
            state.SkipWithError("the pair lost the stream");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRelayBenchTotal));
    ::close(sender);
    ::close(receiver);
}
BENCHMARK(BM_RelayBaselineDirectTcp)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
