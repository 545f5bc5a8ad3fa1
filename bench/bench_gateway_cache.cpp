// What a gateway cluster's cache adds to a folder: the look-up every entry
// entering the tree makes while announcements wait (100,000 files in 100
// folders, 10,000 announcements of other paths, with other names (0) or the
// tree's names (1)), against a bare hash look-up of a ready key; and a cleanup of 100,000 marks, half of them expired,
// against erasing the expired ones of a copy in place.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/files/folder/GatewayCache.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/path/PathVector.h"
#include "util/time/CoreClock.h"

namespace bench_gateway_cache {

constexpr size_t kFolders = 100;
constexpr size_t kFilesPerFolder = 1000;
constexpr size_t kAnnouncements = 10000;
constexpr int kTtl = 3600;
// Larger than kTtl, so the stamp of an expired mark, kNow - kTtl = 96,400, stays positive.
constexpr int64_t kNow = 100000;

// Members are built in the order they depend on each other: the controller needs settings, the
// tree needs ctx. They are destroyed in reverse, and files holds plain pointers to entries in the
// tree's allocator, so those pointers are good only while tree lives.
struct Folder {
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::shared_ptr<TransferSettings> root = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings;
    std::unique_ptr<SyncFilesController> controller;
    std::unique_ptr<SyncFileEntryTree> tree;
    std::vector<SyncFileEntry*> files;

    Folder() {
        RegisterTransferSettings(*root);
        settings = TransferSettings::CreateChild(*root);
        // Set on the child before the controller is built from it; the caches below are given the
        // same settings object.
        settings->Set<int>(tsid::gateway_cache_entry_ttl, kTtl);
        controller = std::make_unique<SyncFilesController>(settings);
        // Set before the tree is built, and equal to the separator handed to the tree and to the
        // announced paths.
        ctx->separator = '/';
        tree = std::make_unique<SyncFileEntryTree>(ctx, nullptr, '/');
        BaseAllocator& alloc = tree->GetAllocator();
        for (size_t f = 0; f < kFolders; ++f) {
            // Placement new into memory of the tree's own allocator: nothing here may delete the
            // entry.
            auto* folder = new (alloc.Alloc(sizeof(SyncFileEntry)))
                SyncFileEntry(&tree->Root(), "folder" + std::to_string(f), alloc);
            // Type and state are filled in before InsertEntry, so the tree is given a finished
            // entry.
            folder->SetTypeRaw(FT_DIRECTORY);
            folder->SetStateRaw(SyncFileEntry::kCreated);
            tree->InsertEntry(&tree->Root(), folder);
            for (size_t i = 0; i < kFilesPerFolder; ++i) {
                auto* file = new (alloc.Alloc(sizeof(SyncFileEntry)))
                    SyncFileEntry(folder, "file-" + std::to_string(i) + ".dat", alloc);
                file->SetTypeRaw(FT_FILE);
                file->SetStateRaw(SyncFileEntry::kCreated);
                file->SetSizeRaw(i);
                tree->InsertEntry(folder, file);
                // Filled folder by folder: file i of folder f sits at f * 1000 + i. The same 1,000
                // names recur in all 100 folders.
                files.push_back(file);
            }
        }
    }
    // sameNames: the announced files bear the tree's file names (in a
    // folder the tree lacks), so no name tells them apart.
    std::unique_ptr<GatewayCache> CacheWithAnnouncements(bool sameNames) const {
        auto cache = std::make_unique<GatewayCache>(settings, *controller);
        // For i = 2345 the path is "elsewhere2/file-345.dat" with sameNames and
        // "elsewhere/other-2345.dat" without. With sameNames, ten folders hold 1,000 files apiece,
        // so a tree file's name is announced ten times but never under its own path. No top folder
        // of the tree starts with "elsewhere", so neither kind matches a file in full.
        for (size_t i = 0; i < kAnnouncements; ++i) {
            const std::string text = sameNames ? "elsewhere" + std::to_string(i / kFilesPerFolder) + "/file-" +
                                                     std::to_string(i % kFilesPerFolder) + ".dat"
                                               : "elsewhere/other-" + std::to_string(i) + ".dat";
            PathVectorT<std::string> path(text, '/');
            cache->AddAnnounced(std::make_shared<SyncFileEntry>(*ctx, path, FT_FILE));
        }
        return cache;
    }
};

// Built on the first call and then shared by the benchmarks here, so the 100,000 entries are
// created once and before a timed loop starts.
Folder& SharedFolder() {
    static Folder folder;
    return folder;
}

void BM_GatewayCache_OnEntryAdded(benchmark::State& state) {
    Folder& folder = SharedFolder();
    const std::unique_ptr<GatewayCache> cache = folder.CacheWithAnnouncements(state.range(0) != 0);
    for (auto _ : state) {
        // The files are already in the tree; only the cache's reaction is timed, not InsertEntry.
        for (SyncFileEntry* file : folder.files) cache->OnEntryAdded(file);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * folder.files.size()));
}
BENCHMARK(BM_GatewayCache_OnEntryAdded)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Baseline: one look-up per file of a key made beforehand.
void BM_GatewayCache_BareKeyLookup(benchmark::State& state) {
    Folder& folder = SharedFolder();
    std::unordered_map<std::string, int> announced;
    // These paths lie under a folder the tree lacks, so the look-ups miss, as the announced paths
    // do in the benchmark above.
    for (size_t i = 0; i < kAnnouncements; ++i) announced.emplace("elsewhere/file-" + std::to_string(i) + ".dat", 0);
    std::vector<std::string> keys;
    // Paths are put together before the loop. What remains timed is hashing the string and probing
    // the map.
    for (SyncFileEntry* file : folder.files) keys.push_back(file->GetPath());
    for (auto _ : state) {
        size_t found = 0;
        for (const std::string& key : keys) found += announced.count(key);
        // Uses the sum, so that the compiler can't drop the look-ups.
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_GatewayCache_BareKeyLookup)->Unit(benchmark::kMillisecond);

void BM_GatewayCache_Cleanup(benchmark::State& state) {
    Folder& folder = SharedFolder();
    for (auto _ : state) {
        // Cleanup uses up the expired marks, so an iteration needs a newly filled cache; filling
        // it is kept out of the timing.
        state.PauseTiming();
        GatewayCache cache(folder.settings, *folder.controller);
        // The global clock is moved before a mark is made: even files are marked at 96,400, odd
        // ones at 100,000. At cleanup, with the clock at 100,000, their ages are 3,600 and 0
        // against a TTL of 3,600, which gives 50,000 marks of either kind.
        for (size_t i = 0; i < folder.files.size(); ++i) {
            ::CoreNow = kNow - (i % 2 == 0 ? kTtl : 0);
            cache.MarkAvailable(folder.files[i]);
        }
        ::CoreNow = kNow;
        state.ResumeTiming();
        cache.Cleanup();
        benchmark::DoNotOptimize(cache.GetAvailableCount());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * folder.files.size()));
}
BENCHMARK(BM_GatewayCache_Cleanup)->Unit(benchmark::kMillisecond);

// Baseline: the same marks, a new map built from the live ones.
void BM_GatewayCache_Rebuild(benchmark::State& state) {
    Folder& folder = SharedFolder();
    for (auto _ : state) {
        state.PauseTiming();
        // Filled anew per iteration, because the timed part replaces it with the survivors.
        std::unordered_map<const SyncFileEntry*, int64_t> marks;
        marks.max_load_factor(1.0f);
        for (size_t i = 0; i < folder.files.size(); ++i)
            marks[folder.files[i]] = kNow - (i % 2 == 0 ? kTtl : 0);
        state.ResumeTiming();
        // No reserve, so the rehashing while kept grows to 50,000 marks is part of the measured
        // cost.
        std::unordered_map<const SyncFileEntry*, int64_t> kept;
        kept.max_load_factor(1.0f);
        // A mark is kept while its age is below the TTL: 0 < 3600 stays, 3600 < 3600 is false and
        // the mark is dropped.
        for (const auto& [entry, marked] : marks)
            if (kNow - marked < kTtl) kept.emplace(entry, marked);
        // The assignment also frees the old map's 100,000 nodes, inside the timed part.
        marks = std::move(kept);
        benchmark::DoNotOptimize(marks.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * folder.files.size()));
}
BENCHMARK(BM_GatewayCache_Rebuild)->Unit(benchmark::kMillisecond);

}  // namespace bench_gateway_cache
