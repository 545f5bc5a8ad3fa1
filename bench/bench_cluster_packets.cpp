// 100,000 ClusterFileAvailable packets (a complete file's entry in its peer
// form, as a gateway member announces it) from one cluster-transfer socket
// to another over an in-process pipe pair: each built with SendDict, framed
// by the receiving socket and handed to its listener on the message thread.
// Baseline, in the same iteration on the same pipes: the same bytes, header
// with its length included, copied into send spans and written below the
// sending socket, read by the same receiving socket and listener. Goal: the
// sockets at 0.8x of the baseline's bytes per second or better (counter
// ratio_raw). Also the encoding of the dictionary alone, per packet
// (encode_ns), which only the sockets' run pays.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fs/EntryFormsFolder.h"
#include "fs/SyncFileEntry.h"
#include "net/InProcPipe.h"
#include "net/NetTestStream.h"
#include "net/TcpTestPipes.h"
#include "core/scale/ClusterTransferSocket.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/path/PathVector.h"

namespace {

using Scaleout::ClusterTransferPkt;
using Scaleout::ClusterTransferSocket;

constexpr uint64_t kClusterPktBenchPackets = 100000;

// Counts what the receiving socket delivers (message thread).
class ClusterPktBenchCounter final : public PipeConnection<ClusterTransferPkt>::ConnectionListener {
public:
    void OnStateChanged(DataPipe*, DataPipe::State, const DataPipeError&) override {}
    void OnData(DataPipe*, ClusterTransferPkt&& packet) override {
        bodyBytes.fetch_add(packet.body.length, std::memory_order_relaxed);
        packets.fetch_add(1, std::memory_order_release);
    }
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> bodyBytes{0};
};

BencodedDict ClusterPktBenchAnnouncement() {
    testsupport::EntryFormsFolder folder;
    folder.AddPeer(0x51);
    ByteVector hash(std::string(20, 'h'));
    SyncFileEntry entry(folder.ctx, PathVectorT<std::string>("music/album7/track0042.flac", '/'), hash, 3, 40000,
                        FT_FILE);
    BencodedDict dict;
    entry.WriteBencoded(dict, folder.ctx);
    return dict;
}

// One in-process pair: the sending socket on the connecting pipe, the
// receiving one on the accepting pipe, delivering to a message thread of its own.
struct ClusterPktBenchPair {
    ClusterPktBenchPair() {
        const PeerID a = EntryPeer(1), b = EntryPeer(2);
        pool.Listen(a, false);
        const SockAddr fromB = pool.Listen(b, false);
        sender = ClusterTransferSocket::Create(&pool, &messages);
        receiver = ClusterTransferSocket::Create(&pool, &messages);
        sender->Adopt(a, &senderListener);
        receiver->Adopt(b, &counter);
        TcpTestRunOn(pool, [&] {
            InProcPipe* accepting = nullptr;
            InProcPipe* connecting =
                pool.OpenPipePair(nullptr, a, fromB, [&](InProcPipe* pipe, const PeerID&) { accepting = pipe; });
            sender->BindWithNext(connecting);
            receiver->BindWithNext(accepting);
            sender->StackInitialized();
            receiver->StackInitialized();
        });
    }
    ~ClusterPktBenchPair() {
        sender.reset();
        receiver.reset();
        NetTestWaitFor([&] { return pool.pipeCount() == 0 && messages.users.load() == 0; });
    }
    static PeerID EntryPeer(uint8_t seed) {
        PeerID id;
        id.bytes.fill(seed);
        return id;
    }

    NetTestMsgThread messages;
    InProcPool pool{Quota::Links{}};
    ClusterPktBenchCounter senderListener;
    ClusterPktBenchCounter counter;
    std::shared_ptr<ClusterTransferSocket> sender;
    std::shared_ptr<ClusterTransferSocket> receiver;
};

template <class Counter>
void ClusterPktBenchAwait(const Counter& count, uint64_t target) {
    while (count.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void BM_ClusterFileAvailablePackets(benchmark::State& state) {
    const BencodedDict announcement = ClusterPktBenchAnnouncement();
    ByteVector body;
    Bencoding::Serialize(body, announcement);
    // The baseline's bytes: the packet as the socket writes it.
    std::vector<uint8_t> frame(ClusterTransferPkt::kHeaderSize + body.size());
    ClusterTransferPkt::WriteHeader(frame.data(), ClusterTransferPkt::ClusterFileAvailable,
                                    static_cast<uint32_t>(body.size()));
    std::memcpy(frame.data() + ClusterTransferPkt::kHeaderSize, body.data(), body.size());

    ClusterPktBenchPair pair;
    double socketSeconds = 0, rawSeconds = 0, encodeSeconds = 0;
    uint64_t round = 0;
    for (auto _ : state) {
        ++round;
        const auto rawStart = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < kClusterPktBenchPackets; ++i) {
            Memory::ArenaSpan span = pair.pool.AllocOutgoing(frame.size());
            std::memcpy(span.data, frame.data(), frame.size());
            pair.sender->QueueWrite(std::move(span));
        }
        ClusterPktBenchAwait(pair.counter.packets, (2 * round - 1) * kClusterPktBenchPackets);
        const double raw = std::chrono::duration<double>(std::chrono::steady_clock::now() - rawStart).count();

        const auto socketStart = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < kClusterPktBenchPackets; ++i)
            pair.sender->SendDict(announcement, ClusterTransferPkt::ClusterFileAvailable);
        ClusterPktBenchAwait(pair.counter.packets, 2 * round * kClusterPktBenchPackets);
        const double socket = std::chrono::duration<double>(std::chrono::steady_clock::now() - socketStart).count();

        const auto encodeStart = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < kClusterPktBenchPackets; ++i) {
            ByteVector encoded;
            Bencoding::Serialize(encoded, announcement);
            benchmark::DoNotOptimize(encoded.data());
        }
        encodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - encodeStart).count();

        state.SetIterationTime(socket);
        socketSeconds += socket;
        rawSeconds += raw;
    }
    if (pair.counter.bodyBytes.load() != 2 * round * kClusterPktBenchPackets * body.size())
        state.SkipWithError("bodies lost");
    const double bytes = double(round) * double(kClusterPktBenchPackets) * double(frame.size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(static_cast<int64_t>(round * kClusterPktBenchPackets));
    state.counters["packet_bytes"] = double(frame.size());
    state.counters["socket_MBps"] = bytes / socketSeconds / 1e6;
    state.counters["raw_MBps"] = bytes / rawSeconds / 1e6;
    state.counters["ratio_raw"] = rawSeconds / socketSeconds;
    state.counters["goal_raw"] = 0.8;
    state.counters["encode_ns"] = encodeSeconds * 1e9 / (double(round) * double(kClusterPktBenchPackets));
}

}  // namespace

BENCHMARK(BM_ClusterFileAvailablePackets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
