// The desktop status poller's once-a-second snapshot on a started core with
// 100 folders of 10 peers each. The refresh holds the core lock for its
// whole run, so its run time is the lock's hold time. Beside it, in the same
// run, the baseline: a bare walk of the same transfers under the core lock
// reading what the snapshot is made of (every transfer's statistics, the
// pause state, the active errors). Goal: the snapshot at most 2x the walk
// ("ratio").

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "BenchPeeredFolders.h"
#include "core/base/CoreLock.h"
#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/base/SuspendState.h"
#include "desktop/CoreController.h"
#include "desktop/CoreEventNotifier.h"
#include "core/transfer/BaseTransfer.h"

namespace {

class StatusPollBenchCore {
public:
    bool Ready() const { return core_.Ready(); }

    // The baseline: the same reads, nothing written.
    size_t Walk() {
        CoreLockGuard lock;
        SyncManager& core = *SyncManager::syncManager;
        TransferStats total;
        size_t walked = 0;
        for (const BaseTransfer* transfer : core.GetTransfers()) {
            total.Add(transfer->GetStats());
            ++walked;
        }
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(core.GetPauseState().Has(SuspendState::kAnySource));
        benchmark::DoNotOptimize(core.GetCoreState().GetErrors(false));
        return walked;
    }
    void Snapshot() { controller_.RefreshNow(); }
    bool SawShutdown() const { return controller_.Status().shuttingDown; }

private:
    benchsupport::PeeredFoldersCore core_{"status_poll"};
    // Statuses go nowhere: no loop runs here.
    CoreEventCenter center_{[](std::function<void()>) {}};
    CoreController controller_{center_, [](std::function<void()>) {}};
};

StatusPollBenchCore* g_statusPollBenchCore = nullptr;

double StatusPollMs(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Walk and snapshot take turns in each iteration, so that both see the same
// machine load.
void BM_StatusPoll_SnapshotAgainstBareWalk(benchmark::State& state) {
    if (g_statusPollBenchCore == nullptr) g_statusPollBenchCore = new StatusPollBenchCore();
    StatusPollBenchCore* core = g_statusPollBenchCore;
    if (!core->Ready()) {
        state.SkipWithError("the core or its folders did not start");
        return;
    }
    double walkMs = 0;
    double snapshotMs = 0;
    for (auto _ : state) {
        // Hold times, not the wait for the lock: the core thread takes it
        // between any two holders. Both take it again inside (it is recursive).
        CoreLockGuard lock;
        auto start = std::chrono::steady_clock::now();
        const size_t walked = core->Walk();
        walkMs += StatusPollMs(start);
        start = std::chrono::steady_clock::now();
        core->Snapshot();
        snapshotMs += StatusPollMs(start);
        if (walked < benchsupport::PeeredFoldersCore::kFolders) {
            state.SkipWithError("the walk did not see every folder");
            return;
        }
    }
    if (core->SawShutdown()) {
        state.SkipWithError("the snapshot found no running core");
        return;
    }
    const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["walk_ms"] = walkMs / n;
    state.counters["snapshot_ms"] = snapshotMs / n;
    state.counters["ratio"] = walkMs > 0 ? snapshotMs / walkMs : 0;
}
BENCHMARK(BM_StatusPoll_SnapshotAgainstBareWalk)->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_StatusPoll_Teardown(benchmark::State& state) {
    for (auto _ : state) {
        delete g_statusPollBenchCore;
        g_statusPollBenchCore = nullptr;
    }
}
BENCHMARK(BM_StatusPoll_Teardown)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
