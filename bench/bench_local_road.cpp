// Single-file change latency on the local road: one file of a running folder
// is rewritten with a new size, and the time until its entry in the
// controller's tree has that size is taken, through the real core (its
// per-second tick and real clock), its folder scanner on inotify, its pools
// and a files controller whose transfer does nothing. Beside it in the same
// run, the bare notification: the same write until a plain inotify watch on
// the same folder hands the event over. p50 and p99 of each are reported in
// milliseconds.

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFolderCore.h"
#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FolderCluster.h"
#include "core/NullTransfer.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "logging/DebugOptions.h"
#include "support/TestFolderKey.h"

namespace {

using LrClock = std::chrono::steady_clock;

bool LrWrite(const std::string& path, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const std::string bytes(size, 'x');
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

void LrReport(benchmark::State& state, std::vector<double>& ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
}

// The running folder, with the waits this benchmark needs.
class LrCore : public benchsupport::FolderCore {
public:
    explicit LrCore(const benchsupport::FolderScratch& scratch) : FolderCore(scratch, 3) {}
    bool Ready() {
        return Locked([&] { return fc && fc->IsInitialized() && fc->Watch().IsRunning(); });
    }
    // The entry's size, or -1 while the tree has none.
    int64_t Size(const std::string& relative) {
        return Locked([&]() -> int64_t {
            SyncFileEntry* entry = fc->FindEntryByRelativePath(relative);
            return entry == nullptr ? -1 : static_cast<int64_t>(entry->GetSize());
        });
    }
    // Waits up to the limit for the entry to have the size.
    bool WaitSize(const std::string& relative, int64_t size, std::chrono::seconds limit) {
        const auto deadline = LrClock::now() + limit;
        while (Size(relative) != size) {
            if (LrClock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
};

void BM_LocalRoadChangeLatency(benchmark::State& state) {
    benchsupport::FolderScratch scratch("bench_local_road");
    if (!scratch.Ok()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    LrCore core(scratch);
    // One file per iteration, each changed once: the scanner waits longer for
    // a path that keeps changing, which is not what this measures.
    constexpr int kFiles = 30;
    const auto name = [](int i) { return "changing-" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < kFiles; ++i)
        if (!LrWrite(core.Folder() + "/" + name(i), 1)) {
            state.SkipWithError("cannot write");
            return;
        }
    const auto deadline = LrClock::now() + std::chrono::seconds(120);
    const auto allIn = [&] {
        for (int i = 0; i < kFiles; ++i)
            if (core.Size(name(i)) != 1) return false;
        return true;
    };
    while (!(core.Ready() && allIn()) && LrClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!allIn()) {
        state.SkipWithError("the folder never took the files in");
        return;
    }
    std::vector<double> ms;
    int next = 0;
    for (auto _ : state) {
        const std::string changing = name(next++ % kFiles);
        const auto start = LrClock::now();
        if (!LrWrite(core.Folder() + "/" + changing, 2) ||
            !core.WaitSize(changing, 2, std::chrono::seconds(60))) {
            state.SkipWithError("a change never reached the entry");
            return;
        }
        const double elapsed = std::chrono::duration<double, std::milli>(LrClock::now() - start).count();
        ms.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000.0);
    }
    LrReport(state, ms);
}
BENCHMARK(BM_LocalRoadChangeLatency)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// The baseline: the same write until inotify reports it on a plain watch.
void BM_BareInotifyLatency(benchmark::State& state) {
    benchsupport::FolderScratch scratch("bench_local_road");
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (!scratch.Ok() || fd < 0 || ::inotify_add_watch(fd, scratch.Folder().c_str(), IN_CLOSE_WRITE) < 0) {
        if (fd >= 0) ::close(fd);
        state.SkipWithError("no inotify watch");
        return;
    }
    const std::string file = scratch.Folder() + "/changing.txt";
    std::vector<double> ms;
    alignas(inotify_event) char buffer[4096];
    size_t size = 1;
    for (auto _ : state) {
        ++size;
        const auto start = LrClock::now();
        if (!LrWrite(file, size)) {
            state.SkipWithError("cannot write");
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1 || ::read(fd, buffer, sizeof buffer) <= 0) {
            state.SkipWithError("no event");
            break;
        }
        const double elapsed = std::chrono::duration<double, std::milli>(LrClock::now() - start).count();
        ms.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000.0);
    }
    ::close(fd);
    LrReport(state, ms);
}
BENCHMARK(BM_BareInotifyLatency)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
