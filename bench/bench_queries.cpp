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
#include <string>
#include <vector>

#include "BenchQueryTree.h"
#include "core/base/CoTask.h"
#include "core/services/FilesQueryTask.h"
#include "core/NullTransfer.h"
#include "fs/SyncFileEntryIterators.h"
#include "util/bencode/BencRender.h"

namespace bench_queries {

constexpr size_t kFolders = 1000;
constexpr size_t kFilesPerFolder = 1000;
// The query keeps the top tenth of a percent of the sizes.
using benchtree::kSizeSpread;
constexpr uint64_t kSizeAbove = kSizeSpread - kSizeSpread / 1000;
constexpr int64_t kMTimeFrom = 1000;

benchtree::QueryTree& Tree() {
    static benchtree::QueryTree tree("/srv/bench", kFolders, kFilesPerFolder);
    return tree;
}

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
    transfer.controller = std::make_shared<benchtree::TreeController>(Tree());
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
