// The on-demand volume mounted through the kernel with the real driver:
// - sequential 1 MiB and random 4 KiB reads of a local 1 GiB file through
//   the mount, beside the same reads of the file in the storage folder, in
//   the same run (goals: ratio >= 0.5 and >= 0.25). The storage file is in
//   the page cache. Cold: the mount's own cache is dropped before each kind
//   of read, so each read goes through the volume. Warm: one open reads the
//   whole file, the next open of the unchanged file reads it from the
//   mount's cache, which the volume lets the kernel keep;
// - readdir of 100,000 placeholders: the time of a whole listing and the
//   process's peak RSS during it above what it held before (the volume runs
//   in this process), which the eviction of listed, never looked-up nodes
//   bounds;
// - `ls -l` of 10,000 placeholders, as a process;
// - with real agents on loopback: a placeholder's first-byte latency beside
//   a plain download of the same file (A's on-demand folder mounted, B
//   holding the files, C an ordinary folder of the same secret).
// Where this machine cannot mount, each is skipped with the reason.
//
// Baseline, one run (15 cores, RelWithDebInfo, one disk worker, machine
// shared with other builds):
//   sequential 1 MiB: mounted 1,492 MiB/s, storage 9,466 MiB/s, ratio 0.16
//     (goal 0.5: not met); random 4 KiB: mounted 13.4k/s, storage 858k/s,
//     ratio 0.016 (goal 0.25: not met);
//   after the kernel no longer asks for the attributes before each read,
//     keeps its cache at an open of an unchanged local file and large reads
//     are spliced, two runs: cold sequential mounted 1,786-1,966 MiB/s,
//     storage 8,712-8,969 MiB/s, ratio 0.21-0.22 (goal 0.5: not met; the
//     kernel reads ahead 128 KiB a request, one disk worker answers them in
//     turn); cold random mounted 17.8k-26.4k/s, storage 657k-752k/s, ratio
//     0.027-0.035 (goal 0.25: not met; each read one round trip through
//     the kernel, the loop thread and a disk worker); warm sequential
//     4,555-5,135 MiB/s, ratio 0.52-0.57 (goal 0.5: met); warm random
//     716k-767k/s, ratio 1.02-1.09 (goal 0.25: met);
//   readdir of 100,000: 134 ms a listing, peak RSS 58.0 MiB, 18.6 MiB above
//     the 39.4 MiB before, 16,384 evictable nodes kept (the bound);
//   ls -l of 10,000: 5.4 s (545 us a file);
//   8 MiB file: shown in A's volume 9.6 s after B wrote it, its first byte
//     51 ms later (9.66 s after the write), the rest 25 ms; the plain
//     download whole in C 10.0 s after the write.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "e2e/FuseE2e.h"
#include "e2e/TwoAgents.h"
#include "fs/DiskIO.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "volume/FuseTestFolder.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/DebugOptions.h"
#include "support/AgentProcess.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"

namespace bench_fuse_io {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kLargeFileSize = 1ull << 30;
constexpr size_t kSequentialChunk = 1 << 20;
constexpr size_t kRandomChunk = 4096;
constexpr int kRandomReads = 20000;
constexpr int kListedPlaceholders = 100000;
constexpr int kLongListedPlaceholders = 10000;
constexpr std::chrono::seconds kIoVolumeStep{30};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// "VmHWM" or "VmRSS" of this process in KiB.
int64_t StatusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
    return -1;
}

// The peak RSS starts again from the current RSS.
bool ResetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

bool HasMountAt(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + path + " ") != std::string::npos) return true;
    return false;
}

std::string PlaceholderName(const std::string& prefix, int i) {
    char name[48];
    std::snprintf(name, sizeof name, "%s-%06d.dat", prefix.c_str(), i);
    return name;
}

// The running core with one on-demand folder whose volume is mounted
// through the kernel at a folder of its own; fill adds to the folder's
// tree before the volume starts.
class KernelVolumeCore final : public RunningCoreFixture<SyncFilesController> {
public:
    void TestBody() override {}
    ~KernelVolumeCore() override { Close(); }

    const std::string& StoragePath() const { return storage_.path(); }
    std::string MountPoint() const { return base_.path() + "/mnt"; }

    // Empty when mounted, else why not.
    std::string Open(const std::function<void(SyncFilesController&)>& fill) {
        if (std::string reason = e2e::MountUnusable(); !reason.empty()) return reason;
        MessageThreadFixture::SetUp();
        // Only the lines logged always: the measure is not of the debug log.
        GetDebugOptions()->logMask.store(0);
        StartCore();
        started_ = true;
        FuseVolume::SetMaker([this](SyncFilesController* fc, const std::string& path, std::weak_ptr<ErrorHandler> e) {
            volume_ = std::make_shared<FUSEVolume>(fc, path, std::move(e));
            return volume_;
        });
        std::shared_ptr<TransferSettings> settings = NewSettings();
        auto fc = fusetest::SelectiveController::Make(settings);
        OnCore([&] {
            fc->PrepareTree(storage_.path());
            fc->GetTree()->Root().SetFlag(SyncFileEntry::exists, true);
            if (fill) fill(*fc);
            fc->UseDiskPool(diskIo_, diskIo_->CreateAnonymousPool(1, false));
            fc->StartOnDemand(MountPoint(), errors_);
        });
        controllers_.push_back(fc);
        if (volume_ == nullptr) return "no volume was made for the folder";
        std::string reason = fusetest::WaitForMount(*volume_, kIoVolumeStep);
        mounted_ = reason.empty();
        return reason;
    }
    // Unmounted and stopped; false when a mount had to be forced away.
    bool Close() {
        if (!started_) return true;
        started_ = false;
        const std::string point = MountPoint();
        if (volume_) {
            OnCore([&] { volume_->Shutdown(); });
            testsupport::WaitUntil(
                [&] { return volume_->GetState() == FUSEVolume::STOPPED && !HasMountAt(point); }, kIoVolumeStep);
        }
        StopCore();
        volume_.reset();
        FuseVolume::SetMaker({});
        MessageThreadFixture::TearDown();
        bool clean = true;
        while (HasMountAt(point) && ::umount2(point.c_str(), MNT_DETACH) == 0) clean = false;
        return clean && !HasMountAt(point);
    }
    // The nodes the inode table may evict, counted on the core thread.
    size_t EvictableNodes() {
        size_t nodes = 0;
        OnCore([&] { nodes = volume_->GetInoTable().CountEvictable(); });
        return nodes;
    }

    // Placeholders: files of size 1 the tree holds and the disk does not.
    static void AddPlaceholders(SyncFilesController& fc, SyncFileEntry& parent, const std::string& prefix, int count) {
        SyncFileEntryTree& tree = *fc.GetTree();
        BaseAllocator& alloc = tree.GetAllocator();
        for (int i = 0; i < count; ++i) {
            void* memory = alloc.Alloc(sizeof(SyncFileEntry));
            auto* entry = new (memory) SyncFileEntry(&parent, PlaceholderName(prefix, i), alloc);
            parent.AddChild(entry);
            entry->SetTypeRaw(FT_FILE);
            entry->SetStateRaw(SyncFileEntry::kCreated);
            entry->SetSizeRaw(1);
            entry->SetTotalPiecesRaw(1);
            entry->SetHavePiecesRaw(0);
            entry->SetMTimeRaw(1700000000);
        }
    }

private:
    template <class F>
    void OnCore(F fn) {
        SyncMessageThread::Get().RunAsync<void>(std::function<void()>(fn)).get();
    }

    testsupport::TempDir base_{"qbfuseio"};
    testsupport::TempDir storage_{"qbfuseiostore"};
    std::shared_ptr<NullErrorHandler> errors_ = std::make_shared<NullErrorHandler>();
    std::shared_ptr<FUSEVolume> volume_;
    bool started_ = false;
    bool mounted_ = false;
};

void SkipUnmounted(benchmark::State& state, KernelVolumeCore& volume, const std::string& reason) {
    const bool clean = volume.Close();
    state.SkipWithError(clean ? ("cannot mount here: " + reason).c_str()
                              : "the volume did not mount and a mount had to be forced away");
}

// ---- Reads of a local file

// A file of kLargeFileSize bytes that are not all alike.
bool WriteLargeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<uint64_t> block(kSequentialChunk / sizeof(uint64_t));
    std::mt19937_64 random(1);
    bool ok = true;
    for (uint64_t done = 0; ok && done < kLargeFileSize; done += kSequentialChunk) {
        for (uint64_t& word : block) word = random();
        ok = ::write(fd, block.data(), kSequentialChunk) == static_cast<ssize_t>(kSequentialChunk);
    }
    return ::close(fd) == 0 && ok;
}

// Seconds to read the whole file in chunks, or < 0 on a short read.
double ReadSequentially(int fd) {
    std::vector<char> buffer(kSequentialChunk);
    const auto start = Clock::now();
    for (uint64_t at = 0; at < kLargeFileSize; at += kSequentialChunk)
        if (::pread(fd, buffer.data(), kSequentialChunk, static_cast<off_t>(at)) !=
            static_cast<ssize_t>(kSequentialChunk))
            return -1;
    return Seconds(start);
}

double ReadRandomly(int fd, const std::vector<off_t>& offsets) {
    char buffer[kRandomChunk];
    const auto start = Clock::now();
    for (const off_t at : offsets)
        if (::pread(fd, buffer, kRandomChunk, at) != static_cast<ssize_t>(kRandomChunk)) return -1;
    return Seconds(start);
}

void BM_FuseMountedReads_AgainstStorageFolder(benchmark::State& state) {
    KernelVolumeCore volume;
    if (const std::string reason = volume.Open({}); !reason.empty()) return SkipUnmounted(state, volume, reason);
    const std::string name = "large.bin";
    if (!WriteLargeFile(volume.StoragePath() + "/" + name)) {
        volume.Close();
        state.SkipWithError("the 1 GiB file could not be written");
        return;
    }
    std::mt19937_64 random(2);
    std::vector<off_t> offsets;
    for (int i = 0; i < kRandomReads; ++i)
        offsets.push_back(static_cast<off_t>(random() % (kLargeFileSize / kRandomChunk) * kRandomChunk));
    const int storageFd = ::open((volume.StoragePath() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = storageFd >= 0;
    double mountedSeq = 0, storageSeq = 0, mountedRandom = 0, storageRandom = 0;
    double warmSeq = 0, warmRandom = 0;
    const std::string mounted = volume.MountPoint() + "/" + name;
    for (auto _ : state) {
        if (!ok) break;
        // A new open each pass, its cache dropped before each kind of read.
        int mountedFd = ::open(mounted.c_str(), O_RDONLY | O_CLOEXEC);
        ok = mountedFd >= 0;
        if (!ok) break;
        ::posix_fadvise(mountedFd, 0, 0, POSIX_FADV_DONTNEED);
        const double ms = ReadSequentially(mountedFd);
        const double ss = ReadSequentially(storageFd);
        ::posix_fadvise(mountedFd, 0, 0, POSIX_FADV_DONTNEED);
        const double mr = ReadRandomly(mountedFd, offsets);
        const double sr = ReadRandomly(storageFd, offsets);
        ::close(mountedFd);
        // Then warm: one open reads the whole file into the mount's cache,
        // the next open of the unchanged file reads it from there.
        double fill = -1, ws = -1, wr = -1;
        if ((mountedFd = ::open(mounted.c_str(), O_RDONLY | O_CLOEXEC)) >= 0) {
            fill = ReadSequentially(mountedFd);
            ::close(mountedFd);
        }
        if ((mountedFd = ::open(mounted.c_str(), O_RDONLY | O_CLOEXEC)) >= 0) {
            ws = ReadSequentially(mountedFd);
            wr = ReadRandomly(mountedFd, offsets);
            ::close(mountedFd);
        }
        ok = ms > 0 && ss > 0 && mr > 0 && sr > 0 && fill > 0 && ws > 0 && wr > 0;
        mountedSeq += ms;
        storageSeq += ss;
        mountedRandom += mr;
        storageRandom += sr;
        warmSeq += ws;
        warmRandom += wr;
    }
    if (storageFd >= 0) ::close(storageFd);
    const bool clean = volume.Close();
    if (!ok || !clean) {
        state.SkipWithError(!clean ? "the volume did not unmount: its mount was forced away"
                                   : "a read through the volume failed or was short");
        return;
    }
    const double passes = static_cast<double>(state.iterations());
    const double mib = static_cast<double>(kLargeFileSize) / (1 << 20) * passes;
    const double randomReads = static_cast<double>(kRandomReads) * passes;
    const double seqRatio = storageSeq / mountedSeq;
    const double randomRatio = storageRandom / mountedRandom;
    const double warmSeqRatio = storageSeq / warmSeq;
    const double warmRandomRatio = storageRandom / warmRandom;
    state.counters["seq_mounted_MiB_s"] = mib / mountedSeq;
    state.counters["seq_storage_MiB_s"] = mib / storageSeq;
    state.counters["seq_ratio"] = seqRatio;
    state.counters["seq_goal_0.5_met"] = seqRatio >= 0.5 ? 1 : 0;
    state.counters["rand4k_mounted_per_s"] = randomReads / mountedRandom;
    state.counters["rand4k_storage_per_s"] = randomReads / storageRandom;
    state.counters["rand4k_ratio"] = randomRatio;
    state.counters["rand4k_goal_0.25_met"] = randomRatio >= 0.25 ? 1 : 0;
    state.counters["warm_seq_mounted_MiB_s"] = mib / warmSeq;
    state.counters["warm_seq_ratio"] = warmSeqRatio;
    state.counters["warm_seq_goal_0.5_met"] = warmSeqRatio >= 0.5 ? 1 : 0;
    state.counters["warm_rand4k_mounted_per_s"] = randomReads / warmRandom;
    state.counters["warm_rand4k_ratio"] = warmRandomRatio;
    state.counters["warm_rand4k_goal_0.25_met"] = warmRandomRatio >= 0.25 ? 1 : 0;
}
BENCHMARK(BM_FuseMountedReads_AgainstStorageFolder)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Listings of placeholders

// Entries of a whole listing of path through getdents; -1 on an error.
int64_t ListAll(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return -1;
    int64_t entries = 0;
    errno = 0;
    while (::readdir(dir) != nullptr) ++entries;
    const int err = errno;
    ::closedir(dir);
    return err == 0 ? entries : -1;
}

void BM_FuseMountedReaddir_100kPlaceholders(benchmark::State& state) {
    KernelVolumeCore volume;
    const std::string reason = volume.Open([](SyncFilesController& fc) {
        KernelVolumeCore::AddPlaceholders(fc, fc.GetTree()->Root(), "listed", kListedPlaceholders);
    });
    if (!reason.empty()) return SkipUnmounted(state, volume, reason);
    const int64_t rssBefore = StatusKib("VmRSS");
    bool ok = ResetPeakRss();
    std::vector<double> seconds;
    for (auto _ : state) {
        const auto start = Clock::now();
        ok = ok && ListAll(volume.MountPoint()) == kListedPlaceholders + 2;
        seconds.push_back(Seconds(start));
    }
    const int64_t peak = StatusKib("VmHWM");
    const size_t evictable = ok ? volume.EvictableNodes() : 0;
    const bool clean = volume.Close();
    if (!ok || !clean) {
        state.SkipWithError(!clean ? "the volume did not unmount: its mount was forced away"
                                   : "a listing through the volume failed or was incomplete");
        return;
    }
    state.counters["listing_ms_median"] = Median(seconds) * 1e3;
    state.counters["rss_before_MiB"] = static_cast<double>(rssBefore) / 1024;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
    state.counters["peak_above_before_MiB"] = static_cast<double>(peak - rssBefore) / 1024;
    state.counters["evictable_nodes_kept"] = static_cast<double>(evictable);
}
BENCHMARK(BM_FuseMountedReaddir_100kPlaceholders)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FuseMountedLsLong_10kPlaceholders(benchmark::State& state) {
    KernelVolumeCore volume;
    const std::string reason = volume.Open([](SyncFilesController& fc) {
        KernelVolumeCore::AddPlaceholders(fc, fc.GetTree()->Root(), "long", kLongListedPlaceholders);
    });
    if (!reason.empty()) return SkipUnmounted(state, volume, reason);
    testsupport::TempDir home("qbfuseiols");
    bool ok = true;
    std::vector<double> seconds;
    for (auto _ : state) {
        if (!ok) break;
        const auto start = Clock::now();
        testsupport::AgentProcess ls("/usr/bin/ls", home.path(), {"-l", volume.MountPoint()});
        ok = ls.WaitExit(std::chrono::seconds(120)) == 0;
        seconds.push_back(Seconds(start));
        // "total" and one line per file.
        const std::string out = ls.Output();
        ok = ok && std::count(out.begin(), out.end(), '\n') == kLongListedPlaceholders + 1;
    }
    const bool clean = volume.Close();
    if (!ok || !clean) {
        state.SkipWithError(!clean ? "the volume did not unmount: its mount was forced away"
                                   : "ls -l through the volume failed or listed other lines");
        return;
    }
    state.counters["ls_l_ms_median"] = Median(seconds) * 1e3;
    state.counters["per_file_us"] = Median(seconds) * 1e6 / kLongListedPlaceholders;
}
BENCHMARK(BM_FuseMountedLsLong_10kPlaceholders)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- A placeholder's first byte beside a plain download, with agents

constexpr size_t kDownloadSize = 8u << 20;
constexpr int kDownloads = 3;

// A governed by the test console, its folder on demand and mounted; B
// holds the files; C has the same folder as an ordinary one.
class FirstByteAgents final : public e2e::FuseAgentTest {
public:
    void TestBody() override {}

    // Empty when all three run and A's volume is mounted, else why not.
    std::string Start() {
        if (std::string reason = e2e::MountUnusable(); !reason.empty()) return reason;
        SetUp();
        if (HasFatalFailure()) return "the test console did not start";
        started_ = true;
        const std::string secret = e2e::NewSecret();
        point_ = Dir("od");
        StartWith({OnDemandJob(1, secret, point_, "od")});
        if (HasFatalFailure()) return "agent A did not take its folder";
        if (!WaitMounted(point_)) return "A's volume did not mount";
        testsupport::HeldLoopbackPort heldB, heldC;
        if (heldB.port() == 0 || heldC.port() == 0) return "no free loopback port";
        const uint16_t portB = heldB.port(), portC = heldC.port();
        heldB.Release();
        heldC.Release();
        b_ = std::make_unique<e2e::Agent>("holder", root_ / "holder");
        c_ = std::make_unique<e2e::Agent>("plain", root_ / "plain");
        dirB_ = Dir("holder-folder");
        dirC_ = Dir("plain-folder");
        std::filesystem::create_directories(dirB_);
        std::filesystem::create_directories(dirC_);
        b_->Configure(portB, port_, {{dirB_, secret}});
        c_->Configure(portC, portB, {{dirC_, secret}});
        if (!b_->Start() || !c_->Start()) return "agent B or C did not start";
        for (e2e::Agent* agent : {b_.get(), c_.get()})
            if (!e2e::PollUntil([&] { return agent->Log().find("State sync finished") != std::string::npos; }))
                return agent->Name() + " did not merge its tree";
        return "";
    }
    void Stop() {
        if (!started_) return;
        started_ = false;
        for (e2e::Agent* agent : {b_.get(), c_.get()})
            if (agent != nullptr && agent->Process() != nullptr) (void)agent->Stop(SIGKILL);
        TearDown();
    }
    ~FirstByteAgents() override { Stop(); }

    struct Download {
        double shownMs = -1;      // B's file written -> shown in A's volume
        double firstByteMs = -1;  // shown -> its first byte read through the volume
        double restMs = -1;       // the rest of the file through the volume
        double plainMs = -1;      // B's file written -> whole in C's folder
    };
    // One new file at B; A's reader and C's download timed at once.
    Download Measure(int i) {
        const std::string name = "download-" + std::to_string(i) + ".bin";
        const std::string bytes = e2e::RandomBytes(kDownloadSize, static_cast<uint32_t>(100 + i));
        Download d;
        const auto written = Clock::now();
        if (!e2e::PutFile(dirB_ + "/" + name, bytes)) return d;
        std::thread plain([&] {
            const std::string path = dirC_ + "/" + name;
            const auto limit = written + e2e::kStepDeadline;
            struct stat st {};
            while (Clock::now() < limit) {
                if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == bytes.size() &&
                    testsupport::ReadFile(path) == bytes) {
                    d.plainMs = std::chrono::duration<double, std::milli>(Clock::now() - written).count();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const std::string path = point_ + "/" + name;
        const auto limit = written + e2e::kStepDeadline;
        struct stat st {};
        while (Clock::now() < limit && ::stat(path.c_str(), &st) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto shown = Clock::now();
        if (shown < limit) {
            d.shownMs = std::chrono::duration<double, std::milli>(shown - written).count();
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            char first = 0;
            if (fd >= 0 && ::read(fd, &first, 1) == 1 && first == bytes[0]) {
                const auto firstAt = Clock::now();
                d.firstByteMs = std::chrono::duration<double, std::milli>(firstAt - shown).count();
                std::string rest(bytes.size() - 1, '\0');
                size_t got = 0;
                ssize_t n = 0;
                while (got < rest.size() && (n = ::read(fd, rest.data() + got, rest.size() - got)) > 0)
                    got += static_cast<size_t>(n);
                if (got == rest.size() && rest == bytes.substr(1))
                    d.restMs = std::chrono::duration<double, std::milli>(Clock::now() - firstAt).count();
            }
            if (fd >= 0) ::close(fd);
        }
        plain.join();
        return d;
    }

private:
    bool started_ = false;
    std::string point_;
    std::string dirB_;
    std::string dirC_;
    std::unique_ptr<e2e::Agent> b_;
    std::unique_ptr<e2e::Agent> c_;
};

void BM_FusePlaceholderFirstByte_BesidePlainDownload(benchmark::State& state) {
    FirstByteAgents agents;
    if (const std::string reason = agents.Start(); !reason.empty()) {
        agents.Stop();
        state.SkipWithError(("cannot run: " + reason).c_str());
        return;
    }
    std::vector<double> shown, firstByte, fromWrite, rest, plain;
    bool ok = true;
    int i = 0;
    for (auto _ : state) {
        const FirstByteAgents::Download d = agents.Measure(i++);
        ok = ok && d.shownMs >= 0 && d.firstByteMs >= 0 && d.restMs >= 0 && d.plainMs >= 0;
        if (!ok) break;
        shown.push_back(d.shownMs);
        firstByte.push_back(d.firstByteMs);
        fromWrite.push_back(d.shownMs + d.firstByteMs);
        rest.push_back(d.restMs);
        plain.push_back(d.plainMs);
    }
    agents.Stop();
    if (!ok) {
        state.SkipWithError("a download did not finish or gave other bytes");
        return;
    }
    state.counters["shown_ms_median"] = Median(shown);
    state.counters["first_byte_ms_median"] = Median(firstByte);
    state.counters["first_byte_from_write_ms_median"] = Median(fromWrite);
    state.counters["rest_of_file_ms_median"] = Median(rest);
    state.counters["plain_download_ms_median"] = Median(plain);
    state.counters["MiB"] = static_cast<double>(kDownloadSize) / (1 << 20);
}
BENCHMARK(BM_FusePlaceholderFirstByte_BesidePlainDownload)->Unit(benchmark::kMillisecond)->Iterations(kDownloads);

}  // namespace bench_fuse_io
