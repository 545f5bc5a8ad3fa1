// What an entry tree costs: the bytes a tree of 1,000,000 files takes in
// its block allocator against the sum of its records, blobs and children
// slots, the time to insert and find names in one children array against
// std::map<std::string_view, SyncFileEntry*> on the same names, and the time
// to find 1,000,000 depth-3 paths through the tree against
// std::unordered_map<std::string, SyncFileEntry*> on the same path texts,
// and the bytes a receiver's tree of 100,000 files takes once each file it
// was sent has been downloaded, against the same files taken in with their
// disk version.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/SyncTreeMemAllocator.h"

namespace bench_entry_tree {

using TreeAlloc = MemAllocator<1024u, 8u>;

constexpr size_t kFiles = 1000000;
constexpr size_t kNameLength = 12;
constexpr size_t kHashLength = 20;
constexpr uint32_t kHashField = 3;
// A 20-byte entry hash heads each children array.
constexpr uint32_t kArrayHeader = 20;

// Distinct random names of 12 letters and digits.
std::vector<std::string> MakeNames(size_t count, uint32_t seed) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937_64 rng(seed);
    std::vector<std::string> names(count, std::string(kNameLength, ' '));
    for (std::string& name : names) {
        for (char& ch : name) ch = kAlphabet[rng() % (sizeof kAlphabet - 1)];
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::shuffle(names.begin(), names.end(), rng);
    return names;
}

// A folder's share context: the entry hash length sizes the children
// arrays' header.
std::shared_ptr<ShareContext> MakeContext() {
    auto ctx = std::make_shared<ShareContext>();
    ctx->entryHashLength = kArrayHeader;
    return ctx;
}

SyncFileEntry* NewEntry(SyncFileEntry* parent, std::string_view name, TreeAlloc& alloc) {
    return new (alloc.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(parent, name, alloc);
}

// A tree of 1,000,000 files with a 20-byte hash each: all in one folder
// (range 0 = 1) or in 1,000 folders of 1,000. Counters: the allocator's bytes
// in use (pages minus free lists) per file, the records, blobs and children
// slots of every entry per file, and their ratio.
void BM_EntryTreeMemory(benchmark::State& state) {
    const bool flat = state.range(0) == 1;
    const std::vector<std::string> names = MakeNames(kFiles + 1000, 1);
    uint8_t hash[kHashLength];
    for (auto _ : state) {
        auto alloc = std::make_shared<TreeAlloc>(SyncFileEntryTree::kPageSize);
        SyncFileEntryTree tree(MakeContext(), nullptr, '/', alloc);
        std::vector<SyncFileEntry*> folders;
        if (flat) {
            folders.push_back(&tree.Root());
        } else {
            for (size_t f = 0; f < 1000; ++f) {
                SyncFileEntry* folder = NewEntry(&tree.Root(), names[kFiles + f], *alloc);
                folder->SetTypeRaw(FT_DIRECTORY);
                tree.Root().AddChild(folder);
                folders.push_back(folder);
            }
        }
        for (size_t i = 0; i < kFiles; ++i) {
            SyncFileEntry* parent = folders[i % folders.size()];
            SyncFileEntry* e = NewEntry(parent, names[i], *alloc);
            for (size_t k = 0; k < kHashLength; ++k) hash[k] = static_cast<uint8_t>(i * 31 + k);
            FileEntryExtra::Builder builder;
            builder.SetBytes(kHashField, hash, kHashLength);
            FileEntryExtra(e).Apply(builder);
            parent->AddChild(e);
        }
        state.PauseTiming();
        uint64_t entries = 0;
        uint64_t ideal = 0;
        for (SyncFileEntry::PostOrderIterator it(&tree.Root()); it != SyncFileEntry::end(); ++it) {
            ++entries;
            ideal += sizeof(SyncFileEntry) + FileEntryExtra(*it).GetSize() + sizeof(SyncFileEntry*);
        }
        const double used = static_cast<double>(alloc->GetAllocatedSize() - alloc->GetFreedSize());
        state.counters["entries"] = static_cast<double>(entries);
        state.counters["bytes_per_file"] = used / kFiles;
        state.counters["ideal_per_file"] = static_cast<double>(ideal) / kFiles;
        state.counters["ratio"] = used / static_cast<double>(ideal);
        state.counters["freed_per_file"] = static_cast<double>(alloc->GetFreedSize()) / kFiles;
        state.ResumeTiming();
    }
    state.SetLabel(flat ? "one folder" : "1,000 folders");
}
BENCHMARK(BM_EntryTreeMemory)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100,000 files of 1 KiB in 100 folders, each with its 20-byte hash, taken
// into the tree from standalone copies: sent by a peer and then downloaded,
// so that the download's disk version is added in the tree (range 0 = 1), or
// the baseline, with the disk version already in the copy.
// Counters: the allocator's pages and its free lists per file.
void BM_ReceivedTreeMemory(benchmark::State& state) {
    constexpr size_t kReceived = 100000;
    const bool received = state.range(0) == 1;
    const std::vector<std::string> names = MakeNames(kReceived + 100, 4);
    std::vector<uint8_t> hash(kHashLength);
    for (auto _ : state) {
        auto ctx = MakeContext();
        ctx->fileHashLength = kHashLength;
        auto alloc = std::make_shared<TreeAlloc>(SyncFileEntryTree::kPageSize);
        SyncFileEntryTree tree(ctx, nullptr, '/', alloc);
        for (size_t f = 0; f < 100; ++f) {
            SyncFileEntry* folder = NewEntry(&tree.Root(), names[kReceived + f], *alloc);
            folder->SetTypeRaw(FT_DIRECTORY);
            tree.Root().AddChild(folder);
        }
        std::vector<SyncFileEntry*> inserted;
        inserted.reserve(kReceived);
        for (size_t i = 0; i < kReceived; ++i) {
            for (size_t k = 0; k < kHashLength; ++k) hash[k] = static_cast<uint8_t>(i * 31 + k + 1);
            PathVectorT<std::string> path(std::vector<std::string>{names[kReceived + i % 100], names[i]}, '/');
            SyncFileEntry copy(*ctx, path, ByteVector(hash.data(), hash.size()), 1, 1024, FT_FILE);
            if (!received) copy.SetPVInfo(PVInfo(copy, *ctx, true, false), *ctx);
            inserted.push_back(tree.UpdateFromCopy(copy));
        }
        if (received) {
            for (SyncFileEntry* e : inserted) e->SetPVInfo(PVInfo(*e, *ctx, true, false), *ctx);
        }
        state.counters["pages_per_file"] = static_cast<double>(alloc->GetAllocatedSize()) / kReceived;
        state.counters["freed_per_file"] = static_cast<double>(alloc->GetFreedSize()) / kReceived;
    }
    state.SetLabel(received ? "received, then downloaded" : "with the disk version (baseline)");
}
BENCHMARK(BM_ReceivedTreeMemory)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// 1,000,000 named entries, made once; they hang below a root but no
// children array holds them.
struct NamedEntries {
    std::shared_ptr<TreeAlloc> alloc = std::make_shared<TreeAlloc>(SyncFileEntryTree::kPageSize);
    SyncFileEntryTree tree{MakeContext(), nullptr, '/', alloc};
    std::vector<SyncFileEntry*> entries;
    std::vector<SyncFileEntry*> lookupOrder;

    NamedEntries() {
        for (const std::string& name : MakeNames(kFiles, 2)) entries.push_back(NewEntry(&tree.Root(), name, *alloc));
        lookupOrder = entries;
        std::shuffle(lookupOrder.begin(), lookupOrder.end(), std::mt19937(3));
    }
};

NamedEntries& Named() {
    static NamedEntries named;
    return named;
}

// The array lives in an allocator of its own that is dropped with it; the
// entries are not the array's to delete.
struct ScratchArray {
    TreeAlloc alloc{SyncFileEntryTree::kPageSize};
    FileEntryArray* array = new (alloc.Alloc(sizeof(FileEntryArray))) FileEntryArray(kArrayHeader, alloc);
};

void BM_FileEntryArrayInsert(benchmark::State& state) {
    const NamedEntries& named = Named();
    for (auto _ : state) {
        auto scratch = std::make_unique<ScratchArray>();
        for (SyncFileEntry* e : named.entries) benchmark::DoNotOptimize(scratch->array->Insert(e, scratch->alloc));
        state.PauseTiming();
        scratch.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FileEntryArrayInsert)->Unit(benchmark::kMillisecond);

// Baseline of the insertion.
void BM_StdMapInsert(benchmark::State& state) {
    const NamedEntries& named = Named();
    for (auto _ : state) {
        std::map<std::string_view, SyncFileEntry*> map;
        for (SyncFileEntry* e : named.entries) benchmark::DoNotOptimize(map.emplace(e->GetName(), e));
        state.PauseTiming();
        map.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_StdMapInsert)->Unit(benchmark::kMillisecond);

void BM_FileEntryArrayFind(benchmark::State& state) {
    const NamedEntries& named = Named();
    ScratchArray scratch;
    for (SyncFileEntry* e : named.entries) scratch.array->Insert(e, scratch.alloc);
    scratch.array->Merge(scratch.alloc);
    for (auto _ : state) {
        for (SyncFileEntry* e : named.lookupOrder) benchmark::DoNotOptimize(scratch.array->Find(e->GetName()));
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FileEntryArrayFind)->Unit(benchmark::kMillisecond);

// Baseline of the lookup.
void BM_StdMapFind(benchmark::State& state) {
    const NamedEntries& named = Named();
    std::map<std::string_view, SyncFileEntry*> map;
    for (SyncFileEntry* e : named.entries) map.emplace(e->GetName(), e);
    for (auto _ : state) {
        for (SyncFileEntry* e : named.lookupOrder) benchmark::DoNotOptimize(map.find(e->GetName()));
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_StdMapFind)->Unit(benchmark::kMillisecond);

// 1,000,000 files at depth 3 (100 folders of 100 folders of 100 files),
// made once, and their path texts in a shuffled lookup order.
struct DeepTree {
    static constexpr size_t kFanOut = 100;
    std::shared_ptr<TreeAlloc> alloc = std::make_shared<TreeAlloc>(SyncFileEntryTree::kPageSize);
    SyncFileEntryTree tree{MakeContext(), nullptr, '/', alloc};
    std::vector<std::string> paths;
    std::vector<SyncFileEntry*> entries;

    DeepTree() {
        const std::vector<std::string> names = MakeNames(kFanOut * 3, 4);
        SyncFileEntry* root = &tree.Root();
        for (size_t i = 0; i < kFanOut; ++i) {
            SyncFileEntry* top = NewEntry(root, names[i], *alloc);
            tree.InsertEntry(root, top);
            for (size_t j = 0; j < kFanOut; ++j) {
                SyncFileEntry* mid = NewEntry(top, names[kFanOut + j], *alloc);
                tree.InsertEntry(top, mid);
                for (size_t k = 0; k < kFanOut; ++k) {
                    SyncFileEntry* file = NewEntry(mid, names[2 * kFanOut + k], *alloc);
                    tree.InsertEntry(mid, file);
                    paths.push_back(names[i] + '/' + names[kFanOut + j] + '/' + names[2 * kFanOut + k]);
                    entries.push_back(file);
                }
            }
        }
        std::vector<size_t> order(paths.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(5));
        std::vector<std::string> shuffledPaths;
        std::vector<SyncFileEntry*> shuffledEntries;
        for (size_t i : order) {
            shuffledPaths.push_back(std::move(paths[i]));
            shuffledEntries.push_back(entries[i]);
        }
        paths = std::move(shuffledPaths);
        entries = std::move(shuffledEntries);
    }
};

DeepTree& Deep() {
    static DeepTree deep;
    return deep;
}

void BM_TreeFindByPathDepth3(benchmark::State& state) {
    DeepTree& deep = Deep();
    size_t found = 0;
    for (auto _ : state) {
        for (const std::string& path : deep.paths) {
            SyncFileEntry* e = deep.tree.FindByPath(std::string_view(path));
            found += e != nullptr;
            benchmark::DoNotOptimize(e);
        }
    }
    if (found != state.iterations() * deep.paths.size()) state.SkipWithError("a path was not found");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * deep.paths.size()));
}
BENCHMARK(BM_TreeFindByPathDepth3)->Unit(benchmark::kMillisecond);

// Baseline of the path lookup: one hash table keyed by the whole path text.
void BM_UnorderedMapFindPathDepth3(benchmark::State& state) {
    DeepTree& deep = Deep();
    std::unordered_map<std::string, SyncFileEntry*> map;
    map.reserve(deep.paths.size());
    for (size_t i = 0; i < deep.paths.size(); ++i) map.emplace(deep.paths[i], deep.entries[i]);
    size_t found = 0;
    for (auto _ : state) {
        for (const std::string& path : deep.paths) {
            const auto it = map.find(path);
            found += it != map.end();
            benchmark::DoNotOptimize(it);
        }
    }
    if (found != state.iterations() * deep.paths.size()) state.SkipWithError("a path was not found");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * deep.paths.size()));
}
BENCHMARK(BM_UnorderedMapFindPathDepth3)->Unit(benchmark::kMillisecond);

}  // namespace bench_entry_tree
