// Merge-sized control messages (a "files" batch of 1,000 entries in their
// compact network form) between two message connections over an in-process
// pipe pair, plain (to 1.3.0) and compressed (to 1.3.1), each beside its
// baseline in the same run:
// - connection: SendMessage on one side's message thread, the pool's network
//   thread carrying the frames across, the framing, and decoding and
//   delivery to the other side's callback;
// - baseline: writing and parsing the same dictionary on one thread, with
//   no connection (the same serializer and decoder).
// Goal: the connection at 0.5 of its baseline's messages per second or better.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "core/peers/PeerMessageConnection.h"
#include "core/peers/SyncPeer.h"
#include "net/NetTestStream.h"
#include "torrent/folder/PeerPairSupport.h"
#include "util/bencode/benccompress.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/MemArena.h"

namespace {

constexpr int kPmBenchEntries = 1000;
constexpr int kPmBenchBatch = 16;

// The reply of a merge step: "files" with each entry as a byte string of a
// path, sizes and times, and a 20-byte hash that does not compress.
BencodedDict PmBenchFilesMessage() {
    BencodedDict dict;
    dict.InsertString("m", "files");
    dict.InsertInt("id", 12);
    dict.InsertInt("more", 1);
    BencodedList& files = dict.InsertList("files");
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < kPmBenchEntries; ++i) {
        char path[64];
        const int n = std::snprintf(path, sizeof(path), "Projects/report %03d/section/page_%05d.docx", i / 50, i);
        std::string entry(path, size_t(n));
        for (int k = 0; k < 3; ++k) {
            const uint64_t value = 1700000000ull + uint64_t(i) * 37 + uint64_t(k);
            entry.append(reinterpret_cast<const char*>(&value), sizeof(value));
        }
        for (int k = 0; k < 20; ++k) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            entry.push_back(char(seed));
        }
        files.AppendString(entry.data(), entry.size());
    }
    return dict;
}

const BencodedDict& PmBenchMessage() {
    static const BencodedDict message = PmBenchFilesMessage();
    return message;
}

class PmBenchPeer final : public SyncPeer {
public:
    PmBenchPeer(uint8_t seed, uint32_t version) : version_(version) { id_.bytes.fill(seed); }
    PeerID GetPeerID() const override { return id_; }
    SYNC_ERROR GetLastErrorCode() const override { return 0; }
    uint32_t GetVersion() const override { return version_; }

private:
    PeerID id_;
    uint32_t version_;
};

// Counts arrivals on the message thread; the bench thread waits for a target.
class PmBenchCounter final : public PeerMessageConnectionCallback {
public:
    bool OnPeerMessage(PeerMessageConnection*, const BencodedDict& message) override {
        if (message.Get("files") == nullptr) {
            failed.store(true);
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (++count_ == target_) done_.set_value();
        return true;
    }
    void OnPeerConnected(PeerMessageConnection*) override {}
    std::future<void> Expect(uint64_t more) {
        std::lock_guard<std::mutex> hold(lock_);
        done_ = std::promise<void>();
        target_ = count_ + more;
        return done_.get_future();
    }
    std::atomic<bool> failed{false};

private:
    std::mutex lock_;
    std::promise<void> done_;
    uint64_t count_ = 0;
    uint64_t target_ = 0;
};

// Two connections over a linked pair: the sender's towards a remote of the
// version, the receiver's taking what arrives.
class PmBenchPair {
public:
    explicit PmBenchPair(uint32_t version) {
        using peer_pair_support::LinkedPipe;
        using Socket = PeerMessageConnection::Socket;
        auto* pipeA = new LinkedPipe(&running.pool, true);
        auto* pipeB = new LinkedPipe(&running.pool, true);
        LinkedPipe::Join(pipeA, pipeB);
        auto* rawA = new Socket(&running.pool, nullptr, &thread);
        auto* rawB = new Socket(&running.pool, nullptr, &thread);
        rawA->BindWithNextMT(pipeA);
        rawB->BindWithNextMT(pipeB);
        std::shared_ptr<Socket> socketA = std::static_pointer_cast<Socket>(DataPipe::MakeShared(rawA));
        std::shared_ptr<Socket> socketB = std::static_pointer_cast<Socket>(DataPipe::MakeShared(rawB));
        running.Run([rawA, rawB] {
            rawA->StackInitialized();
            rawB->StackInitialized();
        });
        thread.Run([&] {
            sender = std::make_shared<PeerMessageConnection>(std::make_shared<PmBenchPeer>(2, version), &ignored,
                                                             "bench sender");
            sender->Accept(std::move(socketA));
            receiver = std::make_shared<PeerMessageConnection>(std::make_shared<PmBenchPeer>(1, version), &counter,
                                                               "bench receiver");
            receiver->Accept(std::move(socketB));
        });
    }
    ~PmBenchPair() {
        thread.Run([this] {
            sender->Close();
            receiver->Close();
            sender.reset();
            receiver.reset();
        });
        NetTestWaitFor([this] { return running.pool.pipeCount() == 0; });
        NetTestWaitFor([this] { return thread.users.load() == 0; });
    }
    // Sends a batch and waits until the other side has decoded all of it.
    void Exchange(int messages) {
        std::future<void> done = counter.Expect(uint64_t(messages));
        thread.Post([this, messages] {
            for (int i = 0; i < messages; ++i) sender->SendMessage(PmBenchMessage());
        });
        done.wait();
    }

    NetTestMsgThread thread;
    NetTestRunningPool running;
    PmBenchCounter counter;
    PmBenchCounter ignored;
    std::shared_ptr<PeerMessageConnection> sender;
    std::shared_ptr<PeerMessageConnection> receiver;
};

uint64_t PmBenchWireSize(bool compressed) {
    Memory::ArenaSpan span = compressed ? Bencoding::SerializeCompressed(PmBenchMessage(), 2048, 44)
                                        : Bencoding::SerializeReserved(PmBenchMessage(), 2048, 4);
    const uint64_t size = span.length + 4;
    span.Reset();
    return size;
}

// range(0): the remote's version form, 0 plain, 1 compressed.
void BM_PeerMessages_Connection(benchmark::State& state) {
    const bool compressed = state.range(0) != 0;
    PmBenchPair pair(compressed ? PeerMessageConnection::kCompressedVersion : 0x01030000u);
    for (auto _ : state) pair.Exchange(kPmBenchBatch);
    if (pair.counter.failed.load()) state.SkipWithError("a message arrived damaged");
    state.SetItemsProcessed(int64_t(state.iterations()) * kPmBenchBatch);
    state.SetBytesProcessed(int64_t(state.iterations()) * kPmBenchBatch * int64_t(PmBenchWireSize(compressed)));
    state.SetLabel(compressed ? "compressed" : "plain");
}
BENCHMARK(BM_PeerMessages_Connection)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PeerMessages_Baseline(benchmark::State& state) {
    const bool compressed = state.range(0) != 0;
    const BencodedDict& message = PmBenchMessage();
    for (auto _ : state) {
        for (int i = 0; i < kPmBenchBatch; ++i) {
            Memory::ArenaSpan span = compressed ? Bencoding::SerializeCompressed(message, 2048, 44)
                                                : Bencoding::SerializeReserved(message, 2048, 4);
            BencEntity decoded;
            if (compressed) {
                decoded = Bencoding::DecodeCompressed(span.data, span.length);
            } else {
                Bencoding::Decode(span.data, decoded, span.data + span.length);
            }
            if (decoded.GetType() != BENC_DICT) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(decoded);
            span.Reset();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPmBenchBatch);
    state.SetBytesProcessed(int64_t(state.iterations()) * kPmBenchBatch * int64_t(PmBenchWireSize(compressed)));
    state.SetLabel(compressed ? "compressed" : "plain");
}
BENCHMARK(BM_PeerMessages_Baseline)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
