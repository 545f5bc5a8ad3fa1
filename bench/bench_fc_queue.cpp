// The files controller's job queue: the start test of the job info tree
// against an ordered set of the same paths.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/JobInfoTree.h"

namespace {

constexpr size_t kFcqPaths = 100000;

// 100,000 paths three levels deep: 40 x 50 x 50.
const std::vector<std::string>& FcqPathTexts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        out.reserve(kFcqPaths);
        char buf[96];
        for (int a = 0; a < 40; ++a) {
            for (int b = 0; b < 50; ++b) {
                for (int c = 0; c < 50; ++c) {
                    std::snprintf(buf, sizeof buf, "folder-%02d/sub-%02d/file-%02d.dat", a, b, c);
                    out.emplace_back(buf);
                }
            }
        }
        return out;
    }();
    return texts;
}

// Every path running: each lookup walks to its own node.
void BM_JobInfoTreeCanStart(benchmark::State& state) {
    const auto& texts = FcqPathTexts();
    std::vector<JobInfoTree::Path> paths;
    paths.reserve(texts.size());
    for (const std::string& t : texts) paths.emplace_back(t, '/');
    JobInfoTree tree;
    for (const auto& p : paths) tree.MarkRunning(p);
    size_t free = 0;
    for (auto _ : state) {
        for (const auto& p : paths) free += tree.CanStart(p) ? 1 : 0;
    }
    benchmark::DoNotOptimize(free);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_JobInfoTreeCanStart)->Unit(benchmark::kMillisecond);

// Baseline: the same paths looked up whole in a std::set.
void BM_JobInfoTreeCanStart_BaselineStdSet(benchmark::State& state) {
    const auto& texts = FcqPathTexts();
    std::set<std::string> running(texts.begin(), texts.end());
    size_t free = 0;
    for (auto _ : state) {
        for (const std::string& t : texts) free += running.find(t) == running.end() ? 1 : 0;
    }
    benchmark::DoNotOptimize(free);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_JobInfoTreeCanStart_BaselineStdSet)->Unit(benchmark::kMillisecond);

}  // namespace
