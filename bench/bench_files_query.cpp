// What the console's "getFilesByQuery" costs over a folder of 200,000 files
// (200 folders of 1,000) against the bare files query task over the same
// tree, in the same run and on the same road: both go through the running
// core's tree-scan list and its message thread (goal: the action within 1.3
// times the task). The query keeps the largest tenth of a percent, so the
// action also builds 200 file records. longest_stall_ms is the longest wait
// of a thread that takes the core lock over and over while the action runs:
// the longest time the core thread held on to it (goal: below 100 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchFolderCore.h"
#include "BenchQueryTree.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/services/FilesQueryTask.h"
#include "core/NullTransfer.h"
#include "core/files/folder/TreeScanTask.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "jqv/MCActionsHandler.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"

namespace bench_files_query {

constexpr size_t kFolders = 200;
constexpr size_t kFilesPerFolder = 1000;

benchtree::QueryTree& Tree() {
    static benchtree::QueryTree tree("/srv/bench-action", kFolders, kFilesPerFolder);
    return tree;
}

const char kWhere[] = R"({"operator":"AND","operands":[)"
                      R"({"operator":"=","operands":{"column":"type","value":1}},)"
                      R"({"operator":">","operands":{"column":"size","value":999000}}]})";

// One answer at a time, from the core thread to the benchmark's.
class Arrival {
public:
    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return done_; });
        done_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

// Takes the core lock again and again; the longest wait for it.
class StallProbe {
public:
    StallProbe()
        : thread_([this] {
              while (!stop_.load()) {
                  const auto start = std::chrono::steady_clock::now();
                  { CoreLockGuard lock; }
                  const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - start;
                  double seen = longest_.load();
                  while (waited.count() > seen && !longest_.compare_exchange_weak(seen, waited.count())) {
                  }
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    ~StallProbe() {
        stop_.store(true);
        thread_.join();
    }
    double Longest() const { return longest_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<double> longest_{0};
    std::thread thread_;
};

void BM_GetFilesByQuery_AgainstTask(benchmark::State& state) {
    Tree();
    benchsupport::FolderScratch scratch("bench_files_query");
    benchsupport::FolderCore core(scratch, 9);
    NullTransfer transfer;
    transfer.controller = std::make_shared<benchtree::TreeController>(Tree());
    Arrival arrival;
    uint64_t records = 0;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::shared_ptr<MCActionsHandler> handler;
    {
        CoreLockGuard lock;
        MCActionsHandler::ClientLinks links;
        links.send = [&](BencodedDict&& reply) {
            const BencEntity info = BencJson::FromJson(reply.GetStringCopy("info"));
            const BencEntity* folder =
                info.GetType() == BENC_DICT ? static_cast<const BencodedDict&>(info).Get("jr") : nullptr;
            const BencEntity* files = folder != nullptr && folder->GetType() == BENC_DICT
                                          ? static_cast<const BencodedDict*>(folder)->Get("files")
                                          : nullptr;
            records = files != nullptr ? static_cast<const BencodedList*>(files)->GetCount() : 0;
            arrival.Set();
        };
        links.lookupTransfer = [&](const std::string& id) -> BaseTransfer* { return id == "jr" ? &transfer : nullptr; };
        MCActionsHandler::Pools pools;
        pools.diskIo = SyncManager::syncManager->GetDiskIO();
        handler = std::make_shared<MCActionsHandler>(alive, std::move(links), std::move(pools));
    }
    const BencodedDict where = BencodedDictFromJson(kWhere);
    BencodedDict request = BencodedDictFromJson(
        std::string(R"({"m":"action","action":"getFilesByQuery","token":"b","id":"jr","where":)") + kWhere + "}");
    uint64_t taskMatches = 0;
    double taskMs = 0;
    double actionMs = 0;
    double longest = 0;
    for (auto _ : state) {
        // The bare task on the same road.
        auto start = std::chrono::steady_clock::now();
        {
            CoreLockGuard lock;
            auto task = std::make_shared<FilesQueryTask>(FilesQuery(where, &transfer, FilesQuery::kMaxLimit, 0, true),
                                                         &transfer,
                                                         [&](std::vector<FilesQueryMatch>&& found, std::string_view) {
                                                             taskMatches = found.size();
                                                             arrival.Set();
                                                         });
            SyncManager::syncManager->GetTreeScanTasks().Register(std::move(task));
        }
        arrival.Wait();
        taskMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

        // The action, with the core lock watched.
        StallProbe probe;
        start = std::chrono::steady_clock::now();
        {
            CoreLockGuard lock;
            handler->OnAction(request);
        }
        arrival.Wait();
        actionMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        longest = std::max(longest, probe.Longest());
    }
    {
        CoreLockGuard lock;
        handler.reset();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["task_ms"] = taskMs / n;
    state.counters["action_ms"] = actionMs / n;
    state.counters["ratio"] = taskMs > 0 ? actionMs / taskMs : 0;
    state.counters["longest_stall_ms"] = longest;
    state.counters["task_matches"] = static_cast<double>(taskMatches);
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_GetFilesByQuery_AgainstTask)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace bench_files_query
