// The intake of a large remote tree on a running folder, through the real
// core (its tick, its folder scanner on inotify, its pools and a files
// controller whose transfer does nothing): 1,000 folders and 100,000 files
// of 1 KiB, the shape of W2', handed over in batches of 1,000 as a merge
// hands them (OnFilesFromRemote: signature check, file entry jobs, a look at
// the disk for each), from the first batch to the last entry applied, in
// entries per second. The files are not downloaded: the transfer does
// nothing. Beside it the same entries put straight into the folder's tree
// on the core thread, the floor of what the intake does per entry.
// Each runs once per benchmark (the folder is made afresh), on /tmp.

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchFolderCore.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "events/EventIdGenerator.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFolderKey.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"

namespace remote_intake_bench {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr size_t kBatch = 1000;
constexpr uint64_t kFileSize = 1024;

class Peer final : public SyncPeer {
public:
    PeerID GetPeerID() const override { return testsupport::CountingPeer(90); }
    SYNC_ERROR GetLastErrorCode() const override { return 0; }
};

class Core : public benchsupport::FolderCore {
public:
    explicit Core(const benchsupport::FolderScratch& scratch) : FolderCore(scratch, 5) {}
    bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!Locked(done)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return true;
    }
    bool WaitSettled() {
        return WaitUntil(
            [&] {
                return fc && fc->IsInitialized() && fc->Watch().IsRunning() && !fc->IsInitialScanPending() &&
                       !fc->IsPeriodicScanRunning() && fc->IsIdle();
            },
            std::chrono::seconds(60));
    }
};

// The folders first, then their files, each batch as a peer sends it.
std::vector<std::vector<SyncFileEntry>> MakeBatches(const ShareContext& ctx) {
    std::vector<std::vector<SyncFileEntry>> batches;
    const int64_t now = CoreWallNow.load();
    auto add = [&](const std::string& path, FileType type, int i) {
        if (batches.empty() || batches.back().size() == kBatch) batches.emplace_back().reserve(kBatch);
        SyncFileEntry& e = batches.back().emplace_back(ctx, PathVectorT<std::string>(path, '/'), type);
        e.SetTime(now + 5);
        e.SetMTime(now - 60);
        e.SetPermRaw(type == FT_DIRECTORY ? 0755 : 0644);
        e.SetOwnerTimeRaw(GetNextEventID());
        if (type == FT_FILE) {
            ByteVector hash(20, static_cast<uint8_t>(i));
            for (size_t b = 0; b < 4; ++b) hash[b] = static_cast<uint8_t>(i >> (8 * b));
            e.SetHash(ctx, hash, kFileSize, 1);
        }
        if (ctx.signFilesMode != 0 && ctx.folderKey) ctx.folderKey->SignEntry(e, ctx, false);
    };
    char path[32];
    for (int d = 0; d < kFolders; ++d) {
        std::snprintf(path, sizeof path, "%05d", d);
        add(path, FT_DIRECTORY, d);
    }
    for (int d = 0; d < kFolders; ++d) {
        for (int f = 0; f < kFilesPerFolder; ++f) {
            const int i = d * kFilesPerFolder + f;
            std::snprintf(path, sizeof path, "%05d/%07d.bin", d, i);
            add(path, FT_FILE, i);
        }
    }
    return batches;
}

constexpr size_t kEntries = static_cast<size_t>(kFolders) * (kFilesPerFolder + 1);

template <class Apply>
void RunIntake(benchmark::State& state, Apply apply) {
    for (auto _ : state) {
        state.PauseTiming();
        auto scratch = std::make_unique<benchsupport::FolderScratch>("bench_remote_intake");
        if (!scratch->Ok()) {
            state.SkipWithError("no scratch folder");
            break;
        }
        auto owner = std::make_unique<Core>(*scratch);
        Core& core = *owner;
        if (!core.WaitSettled()) {
            state.SkipWithError("folder did not start");
            break;
        }
        std::vector<std::vector<SyncFileEntry>> batches =
            Core::Locked([&] { return MakeBatches(*core.fc->GetShareContextShared()); });
        state.ResumeTiming();
        if (!apply(core, batches)) state.SkipWithError("the entries were not applied in time");
        state.PauseTiming();
        const size_t inTree = Core::Locked([&] { return static_cast<size_t>(core.fc->GetTree()->GetEntryCount()); });
        if (inTree < kEntries) state.SkipWithError("entries missing from the tree");
        batches.clear();
        owner.reset();
        scratch.reset();
        state.ResumeTiming();
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(kEntries) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_RemoteTreeIntake(benchmark::State& state) {
    RunIntake(state, [](Core& core, std::vector<std::vector<SyncFileEntry>>& batches) {
        const auto peer = std::make_shared<Peer>();
        for (std::vector<SyncFileEntry>& batch : batches) {
            // A batch the folder cannot take yet waits, as the merge waits.
            while (!Core::Locked([&] { return core.fc->OnFilesFromRemote(std::move(batch), peer); }))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return core.WaitUntil([&] { return core.fc->IsIdle(); }, std::chrono::seconds(600));
    });
}
BENCHMARK(BM_RemoteTreeIntake)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same entries inserted into the tree, no job, no disk.
void BM_RemoteTreeIntake_BaselineTreeInsert(benchmark::State& state) {
    RunIntake(state, [](Core& core, std::vector<std::vector<SyncFileEntry>>& batches) {
        Core::Locked([&] {
            for (const std::vector<SyncFileEntry>& batch : batches)
                for (const SyncFileEntry& e : batch) core.fc->InsertEntry(e);
            return 0;
        });
        return true;
    });
}
BENCHMARK(BM_RemoteTreeIntake_BaselineTreeInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace remote_intake_bench
