// What a files query costs: the query task over a tree of 1,000,000 files
// (in 1,000 folders) against a bare depth-first walk of the same tree that
// reads the same fields and applies the same test, in the same run (goal:
// the task within 3 times the walk). The task's counter longest_slice_us is
// the longest single slice (8,192 entries) the core thread spends before it
// yields, mean_slice_us the usual one; on a busy machine the longest also
// holds the time the thread was not running.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/CoTask.h"
#include "core/FilesQueryTask.h"
#include "core/NullTransfer.h"
#include "core/SyncFilesController.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/BencRender.h"

namespace bench_queries {

constexpr size_t kFolders = 1000;
constexpr size_t kFilesPerFolder = 1000;
// Sizes run 0..kSizeSpread-1; the query keeps the top tenth of a percent.
constexpr uint64_t kSizeSpread = 1000000;
constexpr uint64_t kSizeAbove = kSizeSpread - kSizeSpread / 1000;
constexpr int64_t kMTimeFrom = 1000;

struct QueryTree {
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::unique_ptr<SyncFileEntryTree> tree;

    QueryTree() {
        ctx->SetRootPath("/srv/bench");
        tree = std::make_unique<SyncFileEntryTree>(ctx, nullptr, '/', nullptr);
        BaseAllocator& alloc = tree->GetAllocator();
        uint64_t n = 0;
        char name[16];
        for (size_t f = 0; f < kFolders; ++f) {
            std::snprintf(name, sizeof name, "d%04zu", f);
            SyncFileEntry* folder = Add(&tree->Root(), name, alloc, FT_DIRECTORY);
            for (size_t i = 0; i < kFilesPerFolder; ++i, ++n) {
                std::snprintf(name, sizeof name, "f%05zu.dat", i);
                SyncFileEntry* e = Add(folder, name, alloc, FT_FILE);
                e->SetSizeRaw((n * 7919) % kSizeSpread);
                e->SetMTimeRaw(static_cast<uint32_t>(n % 5000));
            }
        }
    }

    static SyncFileEntry* Add(SyncFileEntry* parent, const char* name, BaseAllocator& alloc, FileType type) {
        SyncFileEntry* e = new (alloc.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(parent, name, alloc);
        parent->AddChild(e);
        e->SetTypeRaw(type);
        e->SetStateRaw(SyncFileEntry::kCreated);
        return e;
    }
};

QueryTree& Tree() {
    static QueryTree tree;
    return tree;
}

class BenchController : public SyncFilesController {
public:
    SyncFileEntry* FindEntry(const PathVectorT<std::string>&) const override { return nullptr; }
    SyncFileEntry* FindEntryByFullPath(const std::string&) const override { return nullptr; }
    std::vector<SharedScanState> GetScanHistory() const override { return {}; }
    ErrorInfo GetErrorInfoForEntry(int32_t) const override { return ErrorInfo(); }
    bool IsEntryAwaitingDownload(const SyncFileEntry&) const override { return false; }
    std::string GetRootPath() const override { return "/srv/bench"; }
    std::shared_ptr<const ShareContext> GetShareContext() const override { return Tree().ctx; }
    SyncFileEntry* GetRootEntry() const override { return &Tree().tree->Root(); }
    bool AreFilesLoaded() const override { return true; }
};

const char kQuery[] =
    R"({"operator":"AND","operands":[)"
    R"({"operator":"=","operands":{"column":"type","value":1}},)"
    R"({"operator":">","operands":{"column":"size","value":999000}},)"
    R"({"operator":">=","operands":{"column":"mtime","value":1000}}]})";

// The same test on the same fields, over the tree's own iterator.
void BM_FilesQuery_BareWalk(benchmark::State& state) {
    SyncFileEntry& root = Tree().tree->Root();
    uint64_t matches = 0;
    for (auto _ : state) {
        matches = 0;
        for (SyncFileEntry::d_iterator it(&root); it != SyncFileEntry::d_end(); ++it) {
            const SyncFileEntry* e = *it;
            if (e->GetType() == FT_FILE && e->GetSize() > kSizeAbove && e->GetMTime() >= kMTimeFrom) ++matches;
        }
        benchmark::DoNotOptimize(matches);
    }
    state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_FilesQuery_BareWalk)->Unit(benchmark::kMillisecond);

void BM_FilesQuery_Task(benchmark::State& state) {
    Tree();
    TaskHost* savedHost = GetTaskHost();
    SetTaskHost(nullptr);
    NullTransfer transfer;
    transfer.controller = std::make_shared<BenchController>();
    const BencodedDict query = BencodedDictFromJson(kQuery);
    uint64_t matches = 0;
    double longest = 0;
    double total = 0;
    uint64_t slices = 0;
    for (auto _ : state) {
        FilesQueryTask task(FilesQuery(query, &transfer, FilesQuery::kMaxLimit, 0, false), &transfer,
                            [&matches](std::vector<FilesQueryMatch>&& found, std::string_view) {
                                matches = found.size();
                            });
        task.InvokeImmediately();
        for (;;) {
            const auto start = std::chrono::steady_clock::now();
            const bool more = task.InvokeCoTask();
            const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
            longest = std::max(longest, spent.count());
            total += spent.count();
            ++slices;
            if (!more) break;
        }
    }
    SetTaskHost(savedHost);
    state.counters["matches"] = static_cast<double>(matches);
    state.counters["longest_slice_us"] = longest;
    state.counters["mean_slice_us"] = slices ? total / static_cast<double>(slices) : 0;
}
BENCHMARK(BM_FilesQuery_Task)->Unit(benchmark::kMillisecond);

}  // namespace bench_queries
