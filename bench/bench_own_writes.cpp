// The folder watcher on the agent's own writes: 20,000 downloads placed as
// the post-download jobs place them (a partial file in ".sync" written,
// renamed over its target, its mode and times set) under a watched root on
// /tmp, with the real inotify watcher and a receiver that only counts what
// it is handed. Measured: the CPU time of the process from the first write
// until the watcher has handed over everything (two more batches), per
// placed file, and the notifications per file.
// - Marked: each placing marked and settled as the jobs do (OwnChanges).
// - Unmarked: the same writes unmarked: every event goes to the receiver,
//   as before the marks; the scanner, the tick and the check jobs that the
//   agent adds to each of them are not counted here.
// - Baseline: the same writes with no watcher at all.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <string>
#include <thread>

#include "fs/notifier/OwnChanges.h"
#include "fs/notifier/linux/SyncFolderNotifyImpl.h"

namespace own_writes_bench {

constexpr int kFiles = 20000;
constexpr int kPerFolder = 100;

class Counter : public SyncFolderNotifyCallback {
public:
    void OnNotifyFileChange(const std::string&) override { notes.fetch_add(1, std::memory_order_relaxed); }
    void OnNotifyAttrChange(const std::string&) override { notes.fetch_add(1, std::memory_order_relaxed); }
    void OnNotifyFileRename(const std::string&, const std::string&) override {
        notes.fetch_add(1, std::memory_order_relaxed);
    }
    void OnNotifyEventsLost(const std::string&) override { notes.fetch_add(1, std::memory_order_relaxed); }
    void OnNotifyBatchBegin() override {}
    void OnNotifyBatchEnd() override { batches.fetch_add(1, std::memory_order_release); }
    std::atomic<int64_t> notes{0};
    std::atomic<int> batches{0};
};

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int RemoveOne(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

void Place(const std::string& root, int i, bool mark) {
    char partial[64];
    char target[64];
    std::snprintf(partial, sizeof partial, "/.sync/%08d.!sync", i);
    std::snprintf(target, sizeof target, "/%05d/%07d.bin", i / kPerFolder, i);
    const std::string partialPath = root + partial;
    const std::string targetPath = root + target;
    OwnChanges& own = OwnChanges::Shared();
    if (mark) {
        own.Begin(targetPath);
        own.Begin(partialPath);
    }
    const int fd = ::open(partialPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    char bytes[1024];
    std::snprintf(bytes, sizeof bytes, "%d", i);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, bytes, sizeof bytes);
        ::close(fd);
    }
    ::rename(partialPath.c_str(), targetPath.c_str());
    ::chmod(targetPath.c_str(), 0644);
    const timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ::utimensat(AT_FDCWD, targetPath.c_str(), times, 0);
    if (mark) {
        own.Settle(targetPath);
        own.Settle(partialPath);
    }
}

void Run(benchmark::State& state, bool watch, bool mark) {
    int64_t notes = 0;
    for (auto _ : state) {
        char pattern[] = "/tmp/bench_own_writes_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            state.SkipWithError("no scratch folder");
            break;
        }
        const std::string root = pattern;
        ::mkdir((root + "/.sync").c_str(), 0755);
        for (int d = 0; d < kFiles / kPerFolder; ++d) {
            char folder[16];
            std::snprintf(folder, sizeof folder, "/%05d", d);
            ::mkdir((root + folder).c_str(), 0755);
        }
        Counter counter;
        std::unique_ptr<SyncFolderNotifyImpl> watcher;
        if (watch) {
            watcher = std::make_unique<SyncFolderNotifyImpl>(&counter);
            watcher->AddPath(root, true);
            watcher->Update();
            while (!watcher->IsWatching(root)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double before = CpuSeconds();
        for (int i = 0; i < kFiles; ++i) Place(root, i, mark);
        if (watch) {
            const int target = counter.batches.load(std::memory_order_acquire) + 2;
            while (counter.batches.load(std::memory_order_acquire) < target)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.SetIterationTime((CpuSeconds() - before) / kFiles);
        notes += counter.notes.load();
        watcher.reset();
        ::nftw(root.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    }
    state.counters["notes_per_file"] =
        static_cast<double>(notes) / (static_cast<double>(kFiles) * static_cast<double>(state.iterations()));
}

void BM_OwnWritesUnderWatch_Marked(benchmark::State& state) { Run(state, true, true); }
BENCHMARK(BM_OwnWritesUnderWatch_Marked)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

void BM_OwnWritesUnderWatch_Unmarked(benchmark::State& state) { Run(state, true, false); }
BENCHMARK(BM_OwnWritesUnderWatch_Unmarked)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

void BM_OwnWritesUnderWatch_BaselineNoWatcher(benchmark::State& state) { Run(state, false, false); }
BENCHMARK(BM_OwnWritesUnderWatch_BaselineNoWatcher)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

}  // namespace own_writes_bench
