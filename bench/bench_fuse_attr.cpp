// What a lookup and a getattr cost through the on-demand volume's request
// framework (the operation table the volume hands its driver, the recording
// driver of the tests, a real core thread and disk pool) against fstatat of
// the same names on the storage folder, in the same run:
// - the rate of n lookups then n getattrs of their numbers, all sent at once
//   (n = 100 and 1,000 of the folder's 1,000 names), against two fstatat of
//   each name (goal: ratio >= 0.2, at most five times slower);
// - the core thread's CPU time per request, one request at a time: p50 and
//   p99 (the thread every folder shares), and each request's turnaround
//   from the loop thread to its answer;
// - mounted through the kernel with the real driver: stat of 10,000 files
//   the folder holds only in its tree (placeholders), against fstatat of
//   10,000 one-byte files of a plain folder beside it, and the core
//   thread's CPU time per stat (p50, p99). No goal: reported. Where this
//   machine cannot mount, skipped with the reason.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/status/ErrorHandler.h"
#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferError.h"
#include "settings/TransferSettings.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/DiskIO.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "volume/FuseTestDriver.h"
#include "volume/FuseTestFolder.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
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


// The running core with one on-demand folder whose volume mounts at a
// folder of its own, driven by hand.
class OnDemandFolderCore : public RunningCoreFixture<SyncFilesController> {
public:
    void TestBody() override {}

    double CoreCpuMicros() const {
        timespec ts{};
        clock_gettime(coreClock_, &ts);
        return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    }
    const std::string& StoragePath() const { return storage_.path(); }
    std::string MountPoint() const { return base_.path() + "/mnt"; }
    const std::shared_ptr<FUSEVolume>& Volume() const { return volume_; }

protected:
    // Starts the core and the folder; fill adds to the folder's tree on the
    // core thread before the strategy starts the volume. False when no
    // volume was made.
    bool StartFolder(const std::function<void(SyncFilesController&)>& fill) {
        MessageThreadFixture::SetUp();
        // Only the lines logged always: the measure is not of the debug log.
        GetDebugOptions()->logMask.store(0);
        StartCore();
        FuseVolume::SetMaker([this](SyncFilesController* fc, const std::string& path, std::weak_ptr<ErrorHandler> e) {
            volume_ = std::make_shared<FUSEVolume>(fc, path, std::move(e));
            return volume_;
        });
        std::shared_ptr<TransferSettings> settings = NewSettings();
        auto fc = fusetest::SelectiveController::Make(settings);
        OnCore([&] {
            fc->PrepareTree(storage_.path());
            if (fill) fill(*fc);
            fc->UseDiskPool(diskIo_, diskIo_->CreateAnonymousPool(1, false));
            fc->StartOnDemand(MountPoint(), errors_);
            pthread_getcpuclockid(pthread_self(), &coreClock_);
        });
        controllers_.push_back(fc);
        started_ = true;
        return volume_ != nullptr;
    }
    // The volume's loop thread ends with its last reference, dropped here.
    void StopFolder() {
        if (!started_) return;
        started_ = false;
        StopCore();
        volume_.reset();
        FuseVolume::SetMaker({});
        MessageThreadFixture::TearDown();
    }
    template <class F>
    void OnCore(F fn) {
        SyncMessageThread::Get().RunAsync<void>(std::function<void()>(fn)).get();
    }

    testsupport::TempDir base_{"qbfuseattr"};
    testsupport::TempDir storage_{"qbfuseattrstore"};
    std::shared_ptr<NullErrorHandler> errors_ = std::make_shared<NullErrorHandler>();
    std::shared_ptr<FUSEVolume> volume_;

private:
    clockid_t coreClock_{};
    bool started_ = false;
};

// The folder over a storage folder of kNames files, its volume mounted
// through the recording driver.
class MountedVolume final : public OnDemandFolderCore {
public:
    bool Open() {
        for (int i = 0; i < kNames; ++i) std::ofstream(storage_.path() + "/" + NameOf(i)).put('x');
        FUSEVolume::SetSystemCallsForTesting(&fusetest::kFailingCalls);
        std::ofstream(device_.path() + "/fuse").put('d');
        FUSEVolume::SetDevicePathForTesting(device_.path() + "/fuse");
        opened_ = true;
        return StartFolder({}) &&
               testsupport::WaitUntil([&] { return volume_->GetState() == FUSEVolume::MOUNTED; },
                                      std::chrono::seconds(30)) &&
               driver_.WaitForLoops(1);
    }
    void Close() {
        if (!opened_) return;
        driver_.EndLoop();
        if (volume_)
            testsupport::WaitUntil([&] { return volume_->GetState() == FUSEVolume::STOPPED; }, std::chrono::seconds(30));
        StopFolder();
        FUSEVolume::SetDevicePathForTesting("");
        FUSEVolume::SetSystemCallsForTesting(nullptr);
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

    std::vector<std::string> AnswersTo(fuse_req_t req) { return driver_.AnswersTo(req); }
    fuse_lowlevel_ops Ops() { return driver_.Ops(); }

private:
    testsupport::TempDir device_{"qbfuseattrdev"};
    FuseTestDriver driver_;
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


// ---- Mounted through the kernel

constexpr int kPlaceholders = 10000;
// The size a placeholder shows, and its 512-byte blocks: one whole mebibyte.
constexpr off_t kPlaceholderSize = 1;
constexpr blkcnt_t kPlaceholderBlocks = 2048;
constexpr uint32_t kPlaceholderMTime = 1700000000;
constexpr std::chrono::seconds kVolumeStep{30};

// Why no volume can be mounted here; empty when one may be tried.
std::string MountUnusable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("no usable /dev/fuse: ") + std::strerror(errno);
    ::close(fd);
    if (::geteuid() == 0) return "";
    struct stat helper{};
    if (::stat("/usr/bin/fusermount3", &helper) != 0 || (helper.st_mode & S_ISUID) == 0 || helper.st_uid != 0)
        return "not root and no setuid fusermount3";
    return "";
}

bool HasMountBelow(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + path + "/") != std::string::npos || line.find(" " + path + " ") != std::string::npos)
            return true;
    return false;
}

// The folder whose tree holds kPlaceholders files not on disk, mounted
// with the real driver.
class KernelMountedVolume final : public OnDemandFolderCore {
public:
    // Empty when mounted, else why not.
    std::string Open() {
        if (std::string reason = MountUnusable(); !reason.empty()) return reason;
        opened_ = true;
        const bool made = StartFolder([](SyncFilesController& fc) {
            SyncFileEntryTree& tree = *fc.GetTree();
            BaseAllocator& alloc = tree.GetAllocator();
            tree.Root().SetFlag(SyncFileEntry::exists, true);
            for (int i = 0; i < kPlaceholders; ++i) {
                void* memory = alloc.Alloc(sizeof(SyncFileEntry));
                auto* entry = new (memory) SyncFileEntry(&tree.Root(), NameOf(i), alloc);
                tree.Root().AddChild(entry);
                entry->SetTypeRaw(FT_FILE);
                entry->SetStateRaw(SyncFileEntry::kCreated);
                entry->SetSizeRaw(static_cast<uint64_t>(kPlaceholderSize));
                entry->SetTotalPiecesRaw(1);
                entry->SetHavePiecesRaw(0);
                entry->SetMTimeRaw(kPlaceholderMTime);
            }
        });
        if (!made) return "no volume was made for the folder";
        std::string reason = fusetest::WaitForMount(*volume_, kVolumeStep);
        mounted_ = reason.empty();
        return reason;
    }
    // Shuts the volume down and waits until it is unmounted and its loop
    // thread is done (the mount point goes last); false when a mount had to
    // be forced away.
    bool Close() {
        if (!opened_) return true;
        opened_ = false;
        const std::string point = MountPoint();
        if (volume_) {
            OnCore([&] { volume_->Shutdown(); });
            testsupport::WaitUntil(
                [&] {
                    struct stat st{};
                    return volume_->GetState() == FUSEVolume::STOPPED && !HasMountBelow(point) &&
                           (!mounted_ || ::lstat(point.c_str(), &st) != 0);
                },
                kVolumeStep);
        }
        StopFolder();
        bool clean = true;
        // Never a mount left behind, whatever happened above.
        while (HasMountBelow(point) && ::umount2(point.c_str(), MNT_DETACH) == 0) clean = false;
        return clean && !HasMountBelow(point);
    }

private:
    bool opened_ = false;
    bool mounted_ = false;
};

struct StatPass {
    double seconds = 0;
    bool ok = true;
};

// fstatat of every name below dir; each must show size 1, and blocks when
// blocks is not 0.
StatPass StatAll(int dir, const std::vector<std::string>& names, blkcnt_t blocks) {
    StatPass pass;
    struct stat st{};
    const auto start = Clock::now();
    for (const std::string& name : names) {
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size != kPlaceholderSize ||
            (blocks != 0 && st.st_blocks != blocks))
            pass.ok = false;
    }
    pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(st);
    return pass;
}

void BM_FuseMountedStat_AgainstStorageFolder(benchmark::State& state) {
    std::vector<std::string> names;
    for (int i = 0; i < kPlaceholders; ++i) names.push_back(NameOf(i));
    testsupport::TempDir plain("qbfuseattrplain");
    for (const std::string& name : names) std::ofstream(plain.path() + "/" + name).put('x');

    KernelMountedVolume mounted;
    if (const std::string reason = mounted.Open(); !reason.empty()) {
        const bool clean = mounted.Close();
        state.SkipWithError(clean ? ("cannot mount here: " + reason).c_str()
                                  : "the volume did not mount and a mount had to be forced away");
        return;
    }
    // Descriptors of the path only: no open request reaches the volume, and
    // both go before the unmount.
    const int mountDir = ::open(mounted.MountPoint().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int plainDir = ::open(plain.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool ok = mountDir >= 0 && plainDir >= 0;
    double mountedSeconds = 0, plainSeconds = 0;
    int64_t stats = 0;
    for (auto _ : state) {
        if (!ok) break;
        const StatPass throughVolume = StatAll(mountDir, names, kPlaceholderBlocks);
        const StatPass onDisk = StatAll(plainDir, names, 0);
        ok = throughVolume.ok && onDisk.ok;
        mountedSeconds += throughVolume.seconds;
        plainSeconds += onDisk.seconds;
        stats += kPlaceholders;
    }

    // One stat at a time: the core thread's CPU time for each, and its wall
    // time. The volume's answers carry no cache time, so each stat asks it
    // again: a lookup of the name, the name's attributes and, for the
    // permission check of default_permissions, the folder's. The next stat
    // starts once the volume holds no request.
    std::vector<double> coreMicros, statMicros;
    struct stat st{};
    for (size_t i = 0; ok && i < names.size(); ++i) {
        const double cpu = mounted.CoreCpuMicros();
        const auto start = Clock::now();
        ok = ::fstatat(mountDir, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size == kPlaceholderSize;
        statMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        const auto limit = Clock::now() + kVolumeStep;
        while (ok && !mounted.Volume()->HasNoActiveRequests()) ok = Clock::now() < limit;
        coreMicros.push_back(mounted.CoreCpuMicros() - cpu);
    }
    if (mountDir >= 0) ::close(mountDir);
    if (plainDir >= 0) ::close(plainDir);
    const bool clean = mounted.Close();
    if (!clean) {
        state.SkipWithError("the volume did not unmount: its mount was forced away");
        return;
    }
    if (!ok) {
        state.SkipWithError("a stat through the volume failed or showed other attributes");
        return;
    }
    const double mountedRate = static_cast<double>(stats) / mountedSeconds;
    const double plainRate = static_cast<double>(stats) / plainSeconds;
    state.SetItemsProcessed(stats);
    state.counters["mounted_per_s"] = mountedRate;
    state.counters["storage_folder_per_s"] = plainRate;
    state.counters["ratio"] = mountedRate / plainRate;
    state.counters["core_p50_us"] = Percentile(coreMicros, 0.50);
    state.counters["core_p99_us"] = Percentile(coreMicros, 0.99);
    state.counters["stat_p50_us"] = Percentile(statMicros, 0.50);
    state.counters["stat_p99_us"] = Percentile(statMicros, 0.99);
}
BENCHMARK(BM_FuseMountedStat_AgainstStorageFolder)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace bench_fuse_attr
