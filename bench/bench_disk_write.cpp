// The disk write test's own figure against a bare pwrite loop, in the same
// run, on the same file system: a temporary folder of the build tree, at
// most 256 MiB written per run (never more than 1 GiB on disk at once). The
// test runs its real check job and one write job on a one-thread disk pool,
// completing on this thread as the core thread would; its rate is what the
// console reports (bytes over the busy time of the writes). The baseline
// writes the same files with the same block size and flags (O_DIRECT where
// the check chose it; otherwise, unbuffered, dropped pages and fdatasync per
// file). Goal: "ratio" (test / baseline) within 0.85 to 1.15 at 64 KiB and
// 1 MiB, buffered and unbuffered. The 4 KiB run reports the completion-side
// time per block ("core_us_per_block").
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "BenchWaker.h"
#include "fs/DiskIO.h"
#include "jqv/DiskWriteTestFiles.h"
#include "jqv/DiskWriteTestJobs.h"

namespace {

constexpr uint64_t kDiskWriteBenchBytes = 256ull << 20;
constexpr int32_t kDiskWriteBenchFiles = 4;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct DiskWriteRun {
    double mbps = 0;
    double completionSeconds = 0;
    uint64_t blocks = 0;
    bool direct = false;
};

class DiskWriteBench {
public:
    DiskWriteBench() {
        std::string pattern = std::string(QUORBEL_BENCH_SCRATCH) + "/bench_disk_write.XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
        queue_ = io_->RegisterQueue([this] { waker_.Wake(); });
        drive_ = io_->CreateAnonymousPool(1, false);
    }
    ~DiskWriteBench() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    bool Ready() const { return !dir_.empty(); }

    // The write test's check job and one write job over the files.
    DiskWriteRun RunTest(uint64_t block, bool buffered) {
        DiskWriteTestParams params;
        params.path = dir_;
        params.threadCount = 1;
        params.fileCount = kDiskWriteBenchFiles;
        params.fileSize = kDiskWriteBenchBytes / kDiskWriteBenchFiles;
        params.blockSize = params.writeBlockSize = block;
        params.noCache = !buffered;
        auto files = std::make_shared<TestFileManager>();
        auto folders = std::make_shared<TestFolders>();
        auto folder = std::make_shared<TestFolder>(1, params);
        folders->Add(folder);
        files->SetFolders(folders);
        auto status = std::make_shared<DiskWriteTestStatus>();

        auto check = std::make_unique<DiskWriteWorkerJob>(0, DiskWriteWorkerJob::kCheck, nullptr, status,
                                                          std::make_shared<JobWriteStats>(0), files, io_, drive_,
                                                          nullptr, params, dir_);
        Drain(std::move(check), *status, nullptr);
        status->Reset();

        DiskWriteRun run;
        run.direct = folder->UsesDirectIo();
        auto buffer = std::make_shared<RandomBuf>(block, !buffered,
                                                  std::max<uint64_t>(4096, folder->GetDirectIoAlignment()));
        buffer->Fill();
        auto stats = std::make_shared<JobWriteStats>(1);
        auto job = std::make_unique<DiskWriteWorkerJob>(1, DiskWriteWorkerJob::kNextFile, buffer, status, stats, files,
                                                        io_, drive_, nullptr, params, dir_);
        if (!job->PrepareNextFile()) return run;
        Drain(std::move(job), *status, &run.completionSeconds);
        TDurations durations;
        for (const auto& [start, end] : stats->GetIntervals()) durations.AddDuration(start, end);
        durations.Compute();
        const double busy = durations.GetBusyTime() / 1e6;
        run.mbps = busy > 0 ? static_cast<double>(stats->GetBytesWritten()) / busy / 1e6 : 0;
        run.blocks = stats->GetWrites();
        std::error_code ignored;
        std::filesystem::remove_all(folder->GetPath(), ignored);
        return run;
    }

    // The same files written by a plain loop.
    double RunBaseline(uint64_t block, bool buffered, bool direct) {
        const uint64_t fileSize = kDiskWriteBenchBytes / kDiskWriteBenchFiles;
        void* data = nullptr;
        if (::posix_memalign(&data, 4096, block) != 0) return 0;
        std::memset(data, 0x5a, block);
        const std::string folder = dir_ + "/baseline";
        std::filesystem::create_directories(folder);
        const auto start = std::chrono::steady_clock::now();
        for (int32_t f = 1; f <= kDiskWriteBenchFiles; ++f) {
            const std::string path = folder + "/test1-file" + std::to_string(f) + ".tmp";
            ::unlink(path.c_str());
            const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | (direct ? O_DIRECT : 0), 0644);
            if (fd < 0) break;
            if (!buffered && !direct) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            for (uint64_t at = 0; at < fileSize; at += block)
                if (::pwrite(fd, data, std::min(block, fileSize - at), static_cast<off_t>(at)) <= 0) break;
            if (!buffered && !direct) {
                ::fdatasync(fd);
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            }
            ::close(fd);
        }
        const double seconds = SecondsSince(start);
        std::free(data);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return seconds > 0 ? static_cast<double>(kDiskWriteBenchBytes) / seconds / 1e6 : 0;
    }

private:
    // Queues the job and completes everything it brings back, as the core
    // thread would, until the test has no job left.
    void Drain(std::unique_ptr<DiskWriteWorkerJob> job, DiskWriteTestStatus& status, double* completionSeconds) {
        job->SetCompletionQueue(static_cast<int32_t>(queue_));
        status.AddJob();
        io_->QueueJob(std::move(job), drive_, true);
        while (status.GetActiveJobs() != 0) {
            waker_.Wait();
            const auto start = std::chrono::steady_clock::now();
            io_->ProcessQueue(queue_);
            if (completionSeconds != nullptr) *completionSeconds += SecondsSince(start);
        }
    }

    benchsupport::Waker waker_;
    std::shared_ptr<DiskIO> io_ = std::make_shared<DiskIO>(nullptr);
    uint32_t queue_ = 0;
    int64_t drive_ = 0;
    std::string dir_;
};

void BM_DiskWriteTestAgainstPwrite(benchmark::State& state) {
    const uint64_t block = static_cast<uint64_t>(state.range(0));
    const bool buffered = state.range(1) != 0;
    DiskWriteBench bench;
    if (!bench.Ready()) {
        state.SkipWithError("no scratch folder in the build tree");
        return;
    }
    double test = 0;
    double baseline = 0;
    double completion = 0;
    uint64_t blocks = 0;
    bool direct = false;
    bool baselineFirst = false;
    for (auto _ : state) {
        // Each goes first every other time: the write-back of the one
        // before weighs on both alike.
        if (baselineFirst) baseline += bench.RunBaseline(block, buffered, direct);
        const DiskWriteRun run = bench.RunTest(block, buffered);
        test += run.mbps;
        completion += run.completionSeconds;
        blocks += run.blocks;
        direct = run.direct;
        if (!baselineFirst) baseline += bench.RunBaseline(block, buffered, run.direct);
        baselineFirst = !baselineFirst;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["test_MBps"] = test / n;
    state.counters["pwrite_MBps"] = baseline / n;
    state.counters["ratio"] = baseline > 0 ? test / baseline : 0;
    state.counters["o_direct"] = direct ? 1 : 0;
    state.counters["core_us_per_block"] = blocks != 0 ? completion * 1e6 / static_cast<double>(blocks) : 0;
}
BENCHMARK(BM_DiskWriteTestAgainstPwrite)
    ->ArgNames({"block", "buffered"})
    ->Args({65536, 0})
    ->Args({65536, 1})
    ->Args({1048576, 0})
    ->Args({1048576, 1})
    ->Args({4096, 1})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
