// A sync peer's bookkeeping of its running downloads, 500 of them (the
// default per-peer limit), as the small files of a folder finish one after
// another: each torrent reports its connection and then its disconnect to the
// real peer (OnTorrentConnectionChanged), with real entries of a real files
// controller and real direct-transfer torrents; beside it the bare insert and
// erase of the same keys in an unordered map. Then the ordering of a full
// download queue (100,000 files, the default cap) under no sorting, as a batch
// of 1,000 files leaves its front and a batch of new ones comes behind;
// beside it the sort of the new batch alone, the least a pass must do.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/NullTransfer.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/DownloadQueueSorting.h"
#include "core/peers/SyncPeer.h"
#include "core/files/strategy/StrategyFolder.h"
#include "fs/SyncFileEntry.h"
#include "torrent/DirectTorrentV3.h"

namespace {

constexpr int kSpbActive = 500;
constexpr uint64_t kSpbFileSize = 50 * 1024;
constexpr size_t kSpbQueued = 100000;
constexpr size_t kSpbBatch = 1000;

// The folder, its entries and one torrent per entry.
struct SpbFolder {
    strategy_test::StrategyFolder folder;
    NullTransfer transfer;
    std::vector<SyncFileEntry*> entries;
    std::vector<std::unique_ptr<DirectTorrent_v3>> torrents;

    SpbFolder() {
        for (int i = 0; i < kSpbActive; ++i) {
            const std::string path = std::to_string(i) + ".bin";
            auto built = std::make_shared<SyncFileEntry>(*folder.ctx, PathVectorT<std::string>(path, '/'),
                                                         ByteVector(std::string(20, 'h')), 1, kSpbFileSize, FT_FILE);
            built->SetMTime(1000);
            built->SetSelected(true);
            SyncFileEntry* entry = folder.fc->InsertEntry(*built);
            entries.push_back(entry);
            auto torrent = std::make_unique<DirectTorrent_v3>(folder.settings);
            torrent->Init(entry, folder.fc, nullptr);
            torrents.push_back(std::move(torrent));
        }
    }
    ~SpbFolder() {
        torrents.clear();
        // The torrents' unload notices are not wanted here.
        SyncMessageThread::Get().DiscardQueuedTasks();
    }
};

void BM_SyncPeerDownloadReports(benchmark::State& state) {
    SpbFolder f;
    PeerID id;
    id.bytes[19] = 9;
    std::shared_ptr<SyncPeer> peer = SyncPeer::Create(f.folder.settings, id, &f.transfer, kPeerPlain, nullptr);
    for (const auto& torrent : f.torrents) peer->OnTorrentConnectionChanged(torrent.get(), false, 0, "");
    size_t next = 0;
    for (auto _ : state) {
        // The oldest download ends and its file starts again: 500 stay.
        BaseTorrentFile* torrent = f.torrents[next].get();
        peer->OnTorrentConnectionChanged(torrent, true, 0, "");
        peer->OnTorrentConnectionChanged(torrent, false, 0, "");
        next = (next + 1) % f.torrents.size();
    }
    peer->Detach();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncPeerDownloadReports);

void BM_SyncPeerDownloadReports_BaselineMapOps(benchmark::State& state) {
    SpbFolder f;
    std::unordered_map<SyncFileEntry*, BaseTorrentFile*> active;
    for (size_t i = 0; i < f.entries.size(); ++i) active[f.entries[i]] = f.torrents[i].get();
    size_t next = 0;
    for (auto _ : state) {
        active.erase(f.entries[next]);
        active[f.entries[next]] = f.torrents[next].get();
        next = (next + 1) % f.entries.size();
    }
    benchmark::DoNotOptimize(active.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncPeerDownloadReports_BaselineMapOps);

void BM_SyncPeerSpreadQueue(benchmark::State& state) {
    std::vector<SyncFileEntry> entries(kSpbQueued + kSpbBatch);
    PeerEntryQueue queue(kSpbQueued);
    for (size_t i = 0; i < kSpbQueued; ++i) queue.items.push_back(&entries[i]);
    SpreadDownloadQueue(7, queue);
    size_t next = kSpbQueued;
    for (auto _ : state) {
        // A batch starts and leaves the front; files as many come behind.
        std::vector<SyncFileEntry*> started(queue.items.begin(), queue.items.begin() + kSpbBatch);
        for (size_t i = 0; i < kSpbBatch; ++i) queue.PopFront();
        for (size_t i = 0; i < kSpbBatch; ++i) {
            queue.items.push_back(&entries[next]);
            next = (next + 1) % entries.size();
        }
        SpreadDownloadQueue(7, queue);
        benchmark::DoNotOptimize(started.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSpbBatch));
}
BENCHMARK(BM_SyncPeerSpreadQueue);

// The receiver of many small files: each pass starts a few files off the
// front of a long spread queue and the tree walk adds as many behind.
void BM_SyncPeerSpreadQueueFewNew(benchmark::State& state) {
    constexpr size_t kQueued = 20000;
    constexpr size_t kNew = 4;
    std::vector<SyncFileEntry> entries(kQueued * 2);
    PeerEntryQueue queue(kQueued * 2);
    for (size_t i = 0; i < kQueued; ++i) queue.items.push_back(&entries[i]);
    SpreadDownloadQueue(7, queue);
    size_t next = kQueued;
    for (auto _ : state) {
        for (size_t i = 0; i < kNew; ++i) {
            benchmark::DoNotOptimize(queue.PopFront());
            queue.items.push_back(&entries[next]);
            next = next + 1 < entries.size() ? next + 1 : 0;
        }
        SpreadDownloadQueue(7, queue);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kNew));
}
BENCHMARK(BM_SyncPeerSpreadQueueFewNew);

void BM_SyncPeerSpreadQueue_BaselineBatchSort(benchmark::State& state) {
    std::vector<SyncFileEntry> entries(kSpbBatch);
    for (auto _ : state) {
        std::vector<std::pair<uint64_t, SyncFileEntry*>> batch;
        batch.reserve(kSpbBatch);
        for (SyncFileEntry& entry : entries) batch.emplace_back(uint64_t(reinterpret_cast<uintptr_t>(&entry)) * 0x9E3779B97F4A7C15ull, &entry);
        std::sort(batch.begin(), batch.end());
        benchmark::DoNotOptimize(batch.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSpbBatch));
}
BENCHMARK(BM_SyncPeerSpreadQueue_BaselineBatchSort);

}  // namespace
