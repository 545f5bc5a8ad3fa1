// The files controller's job queue: 100,000 no-op function jobs through
// QueueJob to completion against 100,000 no-op tasks posted to the core
// message thread; the start test of the job info tree against an ordered
// set of the same paths.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/files/folder/JobInfoTree.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "util/threads/PosixThread.h"

namespace {

constexpr int64_t kFcqJobs = 100000;

class FcqBenchController : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    void UsePools(std::shared_ptr<DiskIO> io, int64_t drive) {
        diskIO = std::move(io);
        diskPoolId = drive;
    }
};

// The message thread running with a worker pool and a disk pool for the
// length of one benchmark.
class FcqLoop {
public:
    FcqLoop()
        : workers_(std::make_shared<WorkerPool>("fcq-bench", 2, false)),
          diskIO_(std::make_shared<DiskIO>(nullptr)),
          drive_(diskIO_->CreateAnonymousPool(4, false)) {
        SyncMessageThread& mt = SyncMessageThread::Get();
        mt.DiscardQueuedTasks();
        mt.Start(thread_, std::make_shared<RunContext>(diskIO_, workers_));
        while (mt.GetLoopThread() == 0) std::this_thread::yield();
    }
    ~FcqLoop() {
        SyncMessageThread::Get().Stop(thread_);
        diskIO_->DestroyPool(drive_);
        workers_->Stop();
    }
    std::shared_ptr<FcqBenchController> MakeController() {
        auto fc = std::make_shared<FcqBenchController>();
        fc->UsePools(diskIO_, drive_);
        return fc;
    }

private:
    std::shared_ptr<WorkerPool> workers_;
    std::shared_ptr<DiskIO> diskIO_;
    int64_t drive_;
    PosixThread thread_;
};

void WaitFor(const std::atomic<int64_t>& done, int64_t n) {
    while (done.load(std::memory_order_acquire) < n) std::this_thread::yield();
}

// Function jobs are folder-root jobs: tracked ones run one at a time, each a
// round trip through the disk pool and the message thread; untracked ones
// (arg 1) start at once.
void BM_FcQueueAnonJobs(benchmark::State& state) {
    FcqLoop loop;
    std::shared_ptr<FcqBenchController> fc = loop.MakeController();
    QueueJobParams params;
    params.untracked = state.range(0) != 0;
    for (auto _ : state) {
        std::atomic<int64_t> done{0};
        {
            CoreLockGuard lock;
            for (int64_t i = 0; i < kFcqJobs; ++i)
                fc->QueueJob([] {}, [&done] { done.fetch_add(1, std::memory_order_release); }, FCPriority::Normal,
                             params, nullptr);
        }
        WaitFor(done, kFcqJobs);
    }
    {
        CoreLockGuard lock;
        fc.reset();
    }
    state.SetItemsProcessed(state.iterations() * kFcqJobs);
}
BENCHMARK(BM_FcQueueAnonJobs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same number of no-op tasks posted to the message thread.
void BM_FcQueueAnonJobs_BaselinePostTasks(benchmark::State& state) {
    FcqLoop loop;
    SyncMessageThread& mt = SyncMessageThread::Get();
    for (auto _ : state) {
        std::atomic<int64_t> done{0};
        for (int64_t i = 0; i < kFcqJobs; ++i) mt.PostTask([&done] { done.fetch_add(1, std::memory_order_release); });
        WaitFor(done, kFcqJobs);
    }
    state.SetItemsProcessed(state.iterations() * kFcqJobs);
}
BENCHMARK(BM_FcQueueAnonJobs_BaselinePostTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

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
