// Handing out every chunk of a 256 MiB file (256 pieces of 1 MiB, 32 KiB
// chunks, the remote lacking one piece in eight) through a torrent's picker
// in rounds of 64 requests, as a connection refills its pipeline, then
// handing every request back; beside a bare loop that writes the same keys
// into the same vector, in the same run (the floor: no bookkeeping at all).
// The goal: a request picked and handed back costs under 1 microsecond, so
// picking keeps up with far more than any link moves in 32 KiB chunks.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "BenchControllerFolder.h"
#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "torrent/PeerConnection.h"
#include "torrent/TorrentFile.h"

namespace bench_piece_picker {

constexpr uint64_t kPieces = 256;
constexpr uint64_t kPieceLength = 1024 * 1024;
constexpr uint64_t kChunk = 32768;
constexpr uint64_t kRound = 64;
constexpr uint64_t kRequests = kPieces * kPieceLength / kChunk;

class BenchPeer final : public SyncPeer {
public:
    PeerID GetPeerID() const override { return {}; }
    SYNC_ERROR GetLastErrorCode() const override { return 0; }
};

// A downloading torrent of the file and one attached connection whose
// remote holds every piece but one in eight (so the picker ranks pieces).
struct PickerBench {
    benchsupport::ControllerFolder folder{"qtpick"};
    std::unique_ptr<TorrentFile> torrent;
    std::shared_ptr<PeerConnection> connection;
    ByteVector remote = ByteVector(kPieces / 8, 0xFF);
    std::vector<ChunkID::Key> keys;

    PickerBench() {
        SyncFileEntry* entry = folder.AddFile("p.bin", static_cast<uint32_t>(kPieces), kPieces * kPieceLength);
        entry->SetExists(false, 0, *folder.ctx);
        torrent = std::make_unique<TorrentFile>(folder.settings);
        torrent->Init(entry, folder.fc, nullptr);
        torrent->SetState(BaseTorrentFile::DOWNLOAD);
        connection = std::make_shared<PeerConnection>(folder.settings, nullptr);
        connection->CreateOutgoing(torrent.get(), std::make_shared<BenchPeer>(), nullptr);
        for (uint64_t i = 0; i < kPieces; i += 8) remote[i / 8] = uint8_t(remote[i / 8] & ~1u);
        torrent->AddBitfieldAvailability(remote.data(), +1);
        keys.reserve(kRequests);
    }
    ~PickerBench() {
        connection->Disconnect("bench end");
        connection.reset();
        // The connection's reports hold the torrent.
        SyncMessageThread::Get().DiscardQueuedTasks();
        torrent.reset();
    }

    // Every chunk the remote holds, picked in rounds; then all handed back.
    uint64_t PickAll() {
        keys.clear();
        auto push = [this](const ChunkID::Key& key) { keys.push_back(key); };
        const std::deque<uint32_t> recent;
        uint64_t last = ~uint64_t(0);
        for (;;) {
            const size_t before = keys.size();
            const uint64_t n = torrent->PickPieces(connection, remote.data(), push, int32_t(kRound * kChunk),
                                                   kRound, last, kChunk, 0, recent);
            if (n == 0) break;
            last = keys.back().index;
            benchmark::DoNotOptimize(keys.data() + before);
        }
        const uint64_t picked = keys.size();
        for (const ChunkID::Key& key : keys) torrent->ReturnChunkRequest(key, false);
        return picked;
    }

    // The same keys written straight into the vector.
    uint64_t KeysOnly() {
        keys.clear();
        for (uint64_t piece = 0; piece < kPieces; ++piece) {
            if ((remote[piece / 8] >> (piece % 8) & 1) == 0) continue;
            for (uint64_t j = 0; j < kPieceLength / kChunk; ++j) keys.push_back({piece, j * kChunk, kChunk, j});
            benchmark::ClobberMemory();
        }
        return keys.size();
    }
};

void BM_PickEveryChunk(benchmark::State& state) {
    CoreLockGuard lock;
    PickerBench bench;
    uint64_t picked = 0;
    for (auto _ : state) picked = bench.PickAll();
    if (picked != kRequests - kRequests / 8) state.SkipWithError("not every chunk was picked");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * picked));
    state.counters["downloads_left"] = double(bench.torrent->GetDownloadCount());
    state.counters["ns_per_request"] =
        benchmark::Counter(double(state.iterations() * picked), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PickEveryChunk);

void BM_PickEveryChunkBaseline(benchmark::State& state) {
    CoreLockGuard lock;
    PickerBench bench;
    uint64_t made = 0;
    for (auto _ : state) made = bench.KeysOnly();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * made));
}
BENCHMARK(BM_PickEveryChunkBaseline);

}  // namespace bench_piece_picker
