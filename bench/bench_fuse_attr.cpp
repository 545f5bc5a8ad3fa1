// What a lookup and a getattr cost through the on-demand volume's request
// framework (the operation table the volume hands its driver, the recording
// driver of the tests, a real core thread and disk pool) against fstatat of
// the same names on the storage folder, in the same run:
// - the rate of n lookups then n getattrs of their numbers, all sent at once
//   (n = 100 and 1,000 of the folder's 1,000 names), against two fstatat of
//   each name (goal: ratio >= 0.2, at most five times slower);
// - the core thread's CPU time per request, one request at a time: p50 and
//   p99 (the thread every folder shares), and each request's turnaround
//   from the loop thread to its answer.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/SyncFilesController.h"
#include "core/SyncMessageThread.h"
#include "core/TransferError.h"
#include "core/settings/TransferSettings.h"
#include "core/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/DiskIO.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/fuse/FUSEVolume.h"
#include "fs/fuse/FuseTestDriver.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "transfer/BaseTransfer.h"
#include "util/posix/ChildProcess.h"

namespace bench_fuse_attr {

using Clock = std::chrono::steady_clock;
using fusetest::FuseTestDriver;

constexpr int kNames = 1000;
// Requests timed one at a time, of each kind.
constexpr int kTimedRequests = 200;

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

std::string NameOf(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "placeholder-%05d.dat", i);
    return name;
}

// An on-demand folder with the folder's disk pool.
class SelectiveController final : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    bool IsSelectiveSync() const override { return true; }
    void UseDiskPool(std::shared_ptr<DiskIO> io, int64_t pool) {
        diskIO = std::move(io);
        diskPoolId = pool;
    }
};

class NoErrors final : public ErrorHandler {
public:
    void AddError(const std::shared_ptr<BaseTransferError>&) override {}
    void ResetError(ErrorScope, SYNC_ERROR) override {}
    void ResetErrorsScope(ErrorScope) override {}
    void RemoveErrorsIf(const ErrorPredicate&) override {}
    SYNC_ERROR GetScopeErrorCode(ErrorScope) const override { return 0; }
};

int FailUmount(const char*, int) {
    errno = EBUSY;
    return -1;
}
ProcessResult FailRunProcess(const ProcessRequest&) {
    ProcessResult result;
    result.code = 1;
    return result;
}
constexpr FUSEVolume::SystemCalls kFailingCalls = {&FailUmount, &FailRunProcess};

// The running core with one mounted volume over a storage folder of
// kNames files, driven by hand.
class MountedVolume final : public RunningCoreFixture<SyncFilesController> {
public:
    void TestBody() override {}

    bool Open() {
        for (int i = 0; i < kNames; ++i) std::ofstream(storage_.path() + "/" + NameOf(i)).put('x');
        MessageThreadFixture::SetUp();
        // Only the lines logged always: the measure is not of the debug log.
        GetDebugOptions()->logMask.store(0);
        FUSEVolume::SetSystemCallsForTesting(&kFailingCalls);
        std::ofstream(device_.path() + "/fuse").put('d');
        FUSEVolume::SetDevicePathForTesting(device_.path() + "/fuse");
        StartCore();
        FuseVolume::SetMaker([this](SyncFilesController* fc, const std::string& path, std::weak_ptr<ErrorHandler> e) {
            volume_ = std::make_shared<FUSEVolume>(fc, path, std::move(e));
            return volume_;
        });
        std::shared_ptr<TransferSettings> settings = NewSettings();
        auto ctx = std::make_shared<ShareContext>();
        ctx->SetKeyAndSettings(testsupport::TestFolderKey(9, testsupport::CountingPeer(1)), settings);
        auto fc = std::make_shared<SelectiveController>(settings, ctx);
        OnCore([&] {
            fc->SetPath(storage_.path());
            fc->CreateTrees();
            const std::string& root = storage_.path();
            FileEntryExtra(&fc->GetTree()->Root()).Set(0, root.data(), root.size(), root.size() + 1);
            fc->UseDiskPool(diskIo_, diskIo_->CreateAnonymousPool(1, false));
            AddTransferParams params;
            params.secondPath = base_.path() + "/mnt";
            fc->InstallStrategy(FilesControllerStrategy::Create(fc.get(), params, true, errors_));
            if (fc->GetStrategy()) fc->GetStrategy()->Init();
            pthread_getcpuclockid(pthread_self(), &coreClock_);
        });
        controllers_.push_back(fc);
        opened_ = true;
        return volume_ != nullptr &&
               testsupport::WaitUntil([&] { return volume_->GetState() == FUSEVolume::MOUNTED; },
                                      std::chrono::seconds(30)) &&
               driver_.WaitForLoops(1);
    }
    void Close() {
        if (!opened_) return;
        driver_.EndLoop();
        if (volume_)
            testsupport::WaitUntil([&] { return volume_->GetState() == FUSEVolume::STOPPED; }, std::chrono::seconds(30));
        StopCore();
        volume_.reset();
        FuseVolume::SetMaker({});
        FUSEVolume::SetDevicePathForTesting("");
        FUSEVolume::SetSystemCallsForTesting(nullptr);
        MessageThreadFixture::TearDown();
    }

    // Sends the calls on the loop thread at once and waits until every one
    // is answered and gone; false on a stall.
    bool Run(const std::vector<std::function<void(fuse_req_t)>>& calls, std::vector<fuse_req_t>& reqs) {
        reqs.clear();
        for (size_t i = 0; i < calls.size(); ++i) reqs.push_back(driver_.NewRequest());
        if (!driver_.RunOnLoop([&] {
                for (size_t i = 0; i < calls.size(); ++i) calls[i](reqs[i]);
            }))
            return false;
        const auto limit = Clock::now() + std::chrono::seconds(30);
        while (!volume_->HasNoActiveRequests())
            if (Clock::now() > limit) return false;
        return true;
    }

    double CoreCpuMicros() const {
        timespec ts{};
        clock_gettime(coreClock_, &ts);
        return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    }
    std::vector<std::string> AnswersTo(fuse_req_t req) { return driver_.AnswersTo(req); }
    fuse_lowlevel_ops Ops() { return driver_.Ops(); }
    const std::string& StoragePath() const { return storage_.path(); }

private:
    template <class F>
    void OnCore(F fn) {
        SyncMessageThread::Get().RunAsync<void>(std::function<void()>(fn)).get();
    }

    testsupport::TempDir base_{"qbfuseattr"};
    testsupport::TempDir device_{"qbfuseattrdev"};
    testsupport::TempDir storage_{"qbfuseattrstore"};
    std::shared_ptr<NoErrors> errors_ = std::make_shared<NoErrors>();
    FuseTestDriver driver_;
    std::shared_ptr<FUSEVolume> volume_;
    clockid_t coreClock_{};
    bool opened_ = false;
};

uint64_t InoOf(const std::vector<std::string>& answers) {
    if (answers.size() != 1 || answers[0].rfind("reply_entry:", 0) != 0) return 0;
    return std::stoull(answers[0].substr(12));
}

void BM_FuseLookupGetattr_AgainstFstatat(benchmark::State& state) {
    MountedVolume mounted;
    if (!mounted.Open()) {
        mounted.Close();
        state.SkipWithError("the volume did not mount");
        return;
    }
    const fuse_lowlevel_ops ops = mounted.Ops();
    const int count = static_cast<int>(state.range(0));
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(NameOf(i));
    std::vector<std::function<void(fuse_req_t)>> lookups;
    for (const std::string& name : names) lookups.push_back([&ops, &name](fuse_req_t r) { ops.lookup(r, 1, name.c_str()); });
    const int dir = ::open(mounted.StoragePath().c_str(), O_RDONLY | O_DIRECTORY);

    double frameworkSeconds = 0, fstatatSeconds = 0;
    int64_t requests = 0;
    bool ok = dir >= 0;
    std::vector<fuse_req_t> reqs;
    std::vector<std::function<void(fuse_req_t)>> getattrs;
    for (auto _ : state) {
        if (!ok) break;
        const auto start = Clock::now();
        ok = mounted.Run(lookups, reqs);
        const auto looked = Clock::now();
        getattrs.clear();
        for (fuse_req_t req : reqs) {
            const fuse_ino_t ino = InoOf(mounted.AnswersTo(req));
            ok = ok && ino >= 2;
            getattrs.push_back([&ops, ino](fuse_req_t r) { ops.getattr(r, ino, nullptr); });
        }
        const auto attrStart = Clock::now();
        ok = ok && mounted.Run(getattrs, reqs);
        const auto end = Clock::now();
        for (fuse_req_t req : reqs) ok = ok && mounted.AnswersTo(req).size() == 1 && mounted.AnswersTo(req)[0].rfind("reply_attr:", 0) == 0;
        frameworkSeconds += std::chrono::duration<double>((looked - start) + (end - attrStart)).count();
        requests += 2 * count;

        const auto bareStart = Clock::now();
        struct stat st{};
        for (int pass = 0; pass < 2; ++pass)
            for (const std::string& name : names) ok = ok && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        fstatatSeconds += std::chrono::duration<double>(Clock::now() - bareStart).count();
        benchmark::DoNotOptimize(st);
    }

    // One request at a time: the core thread's CPU time for each, and its
    // turnaround.
    std::vector<double> coreMicros, turnaround;
    for (int i = 0; ok && i < 2 * kTimedRequests; ++i) {
        const bool lookup = i % 2 == 0;
        const std::string& name = names[static_cast<size_t>(i / 2 % count)];
        std::vector<std::function<void(fuse_req_t)>> one;
        if (lookup) {
            one.push_back([&ops, &name](fuse_req_t r) { ops.lookup(r, 1, name.c_str()); });
        } else {
            const fuse_ino_t ino = InoOf(mounted.AnswersTo(reqs[0]));
            one.push_back([&ops, ino](fuse_req_t r) { ops.getattr(r, ino, nullptr); });
        }
        const double cpu = mounted.CoreCpuMicros();
        const auto start = Clock::now();
        ok = mounted.Run(one, reqs);
        turnaround.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        coreMicros.push_back(mounted.CoreCpuMicros() - cpu);
        if (!lookup) ok = ok && mounted.AnswersTo(reqs[0]).size() == 1 && mounted.AnswersTo(reqs[0])[0].rfind("reply_attr:", 0) == 0;
    }
    if (dir >= 0) ::close(dir);
    mounted.Close();
    if (!ok) {
        state.SkipWithError("a request stalled or was answered wrongly");
        return;
    }
    const double frameworkRate = static_cast<double>(requests) / frameworkSeconds;
    const double fstatatRate = static_cast<double>(requests) / fstatatSeconds;
    state.SetItemsProcessed(requests);
    state.counters["framework_per_s"] = frameworkRate;
    state.counters["fstatat_per_s"] = fstatatRate;
    state.counters["ratio"] = frameworkRate / fstatatRate;
    state.counters["goal_ratio"] = 0.2;
    state.counters["core_p50_us"] = Percentile(coreMicros, 0.50);
    state.counters["core_p99_us"] = Percentile(coreMicros, 0.99);
    state.counters["turnaround_p50_us"] = Percentile(turnaround, 0.50);
    state.counters["turnaround_p99_us"] = Percentile(turnaround, 0.99);
}
BENCHMARK(BM_FuseLookupGetattr_AgainstFstatat)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace bench_fuse_attr
