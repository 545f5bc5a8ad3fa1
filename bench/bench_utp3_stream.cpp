// 1 GiB over one uTP3 stream between two contexts on loopback (their real
// engine threads and UDP sockets, tests/net/utp3/threads/Utp3StreamPair.h),
// and in the same iteration its baselines on the same bytes:
// - a bare blast: datagrams of the stream's packet size from one UDP socket
//   to another, sendmmsg on one thread and recvmmsg on another, with no
//   ordering and no acknowledgement; the goal is at least 0.4 times its rate;
// - a loopback TCP copy (a writer thread, this thread reading).
// The stream's time is the benchmark's (manual time); the baselines' rates,
// the ratios and the CPU seconds of the engine's threads during the stream
// (by thread name, both contexts together) are counters.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchStreamBaselines.h"
#include "net/utp3/threads/LoopbackCtxHandler.h"
#include "net/utp3/threads/Utp3StreamPair.h"

namespace {

constexpr uint64_t kUtp3StreamTotal = uint64_t(1) << 30;
constexpr size_t kUtp3StreamDatagram = Utp3::SocketConfig::kDefaultPacketSize;
constexpr int64_t kUtp3StreamStallUs = 300 * 1000000LL;

using Utp3StreamSeconds = std::chrono::duration<double>;

// CPU seconds of this process's threads by name.
std::map<std::string, double> Utp3StreamThreadCpu()
{
    std::map<std::string, double> cpu;
    const double tick = double(sysconf(_SC_CLK_TCK));
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return cpu;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) continue;
        char line[1024] = {};
        const size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[n] = 0;
        // "tid (name) state ..." — the name may hold spaces; utime and
        // stime are the 12th and 13th fields after it.
        const char* open = std::strchr(line, '(');
        const char* close = std::strrchr(line, ')');
        if (open == nullptr || close == nullptr) continue;
        const std::string name(open + 1, close);
        unsigned long long utime = 0, stime = 0;
        if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
            continue;
        cpu[name] += double(utime + stime) / tick;
    }
    closedir(dir);
    return cpu;
}

// The stream from the client to the server; its seconds, or a negative
// value when it did not finish. `cpu` gets the engine threads' CPU seconds.
double Utp3StreamRun(std::map<std::string, double>& cpu)
{
    Utp3Test::StreamPair pair(0, kUtp3StreamTotal, false);
    if (!pair.Connected()) return -1;
    const auto before = Utp3StreamThreadCpu();
    const int64_t start = Utp3Test::MonotonicMicros();
    pair.client.Call([&] { pair.clientEnd->StartSending(); });
    while (pair.serverEnd->receivedBytes.load(std::memory_order_acquire) < kUtp3StreamTotal) {
        if (Utp3Test::MonotonicMicros() - start > kUtp3StreamStallUs) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = double(Utp3Test::MonotonicMicros() - start) / 1e6;
    for (const auto& [name, s] : Utp3StreamThreadCpu()) {
        const auto it = before.find(name);
        const double used = s - (it == before.end() ? 0.0 : it->second);
        if (used > 0) cpu[name] += used;
    }
    return seconds;
}

// The bare blast: a sender thread keeps batches of datagrams going with
// sendmmsg until the receiver (this thread, recvmmsg) has the total.
double Utp3StreamBareUdp()
{
    uint16_t toPort = 0, fromPort = 0;
    const int receiver = Utp3Test::MakeLoopbackUdp(&toPort, 8 << 20);
    const int sender = Utp3Test::MakeLoopbackUdp(&fromPort);
    constexpr unsigned kBatch = 64;
    sockaddr_storage to;
    const socklen_t toLength = Utp3::ToSystemAddress(Utp3Test::LoopbackAddress(toPort), to);
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread blast([&] {
        static std::array<uint8_t, kUtp3StreamDatagram> datagram{};
        std::array<iovec, kBatch> vectors{};
        std::array<mmsghdr, kBatch> messages{};
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i] = {datagram.data(), datagram.size()};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = toLength;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        while (!done.load(std::memory_order_relaxed))
            if (::sendmmsg(sender, messages.data(), kBatch, 0) <= 0) std::this_thread::yield();
    });
    static std::array<std::array<uint8_t, 2048>, kBatch> buffers;
    std::array<iovec, kBatch> vectors{};
    std::array<mmsghdr, kBatch> messages{};
    uint64_t received = 0;
    bool finished = true;
    while (received < kUtp3StreamTotal) {
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i] = {buffers[i].data(), buffers[i].size()};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int count = ::recvmmsg(receiver, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
        for (int i = 0; i < count; ++i) received += messages[i].msg_len;
        if (std::chrono::steady_clock::now() - start > std::chrono::microseconds(kUtp3StreamStallUs)) {
            finished = false;
            break;
        }
    }
    const double seconds = Utp3StreamSeconds(std::chrono::steady_clock::now() - start).count();
    done = true;
    blast.join();
    ::close(sender);
    ::close(receiver);
    return finished ? seconds : -1;
}

void BM_Utp3Stream(benchmark::State& state)
{
    constexpr double kGoalBareUdp = 0.4;
    std::map<std::string, double> cpu;
    if (!benchsupport::MeasureStreamBesideBaselines(
            state, kUtp3StreamTotal, kGoalBareUdp, [&] { return Utp3StreamRun(cpu); }, [] { return Utp3StreamBareUdp(); }))
        return;
    // The engine's threads by name ("u3thread": the receive-messages thread,
    // which keeps the name its starter gave it) and the contexts' owner
    // threads ("u3owner", delivery to the stream ends).
    static const char* const kEngineThreads[] = {"SendMsgs#", "dispatchMsgs", "ackStatsThread", "SocketRead#",
                                                 "u3thread", "u3owner"};
    for (const auto& [name, seconds] : cpu)
        for (const char* prefix : kEngineThreads)
            if (name.rfind(prefix, 0) == 0) state.counters["cpu_s_" + name] = seconds / double(state.iterations());
}
BENCHMARK(BM_Utp3Stream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
