// A peer's entries applied on a running folder by the file entry job, through
// the real core (its tick, its folder scanner on inotify, its pools and a
// files controller whose transfer does nothing):
// - 100,000 remote entries (50,000 folders and 50,000 empty files) from the
//   first queued to the last applied, in entries per second; beside it the
//   same objects made with plain mkdir and open(O_CREAT | O_EXCL);
// - a remote deletion of a folder of 20,000 files, archived file by file;
//   beside it a bare loop renaming the same files into one folder.
// Each runs once per benchmark (the folder is made afresh), on /tmp.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "core/peers/SyncPeer.h"
#include "events/EventIdGenerator.h"
#include "settings/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "logging/DebugOptions.h"
#include "support/TestFolderKey.h"
#include "util/time/CoreClock.h"

namespace fej_bench {

constexpr int kEntries = 100000;
constexpr int kFolderFiles = 20000;

class Peer final : public SyncPeer {
public:
    PeerID GetPeerID() const override { return testsupport::CountingPeer(70); }
    SYNC_ERROR GetLastErrorCode() const override { return 0; }
};

// The running folder, with the waits these benchmarks need.
class Core : public benchsupport::FolderCore {
public:
    explicit Core(const benchsupport::FolderScratch& scratch) : FolderCore(scratch, 4) {}
    // Started, watching, scanned and idle; waits up to the limit.
    bool WaitSettled(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!Locked([&] {
            return fc && fc->IsInitialized() && fc->Watch().IsRunning() && !fc->IsInitialScanPending() &&
                   !fc->IsPeriodicScanRunning() && fc->IsIdle();
        })) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool WaitIdle(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!Locked([&] { return fc->IsIdle(); })) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return true;
    }
};

std::string Name(char kind, int i) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%06d", kind, i);
    return text;
}

void BM_RemoteFoldersAndEmptyFiles(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto scratch = std::make_unique<benchsupport::FolderScratch>("bench_file_entry_job");
        if (!scratch->Ok()) {
            state.SkipWithError("no scratch folder");
            break;
        }
        auto owner = std::make_unique<Core>(*scratch);
        Core& core = *owner;
        if (!core.WaitSettled(std::chrono::seconds(60))) {
            state.SkipWithError("folder did not start");
            break;
        }
        std::vector<SyncFileEntry> entries;
        entries.reserve(kEntries);
        Core::Locked([&] {
            const ShareContext& ctx = *core.fc->GetShareContextShared();
            const int64_t now = CoreWallNow.load();
            for (int i = 0; i < kEntries; ++i) {
                PathVectorT<std::string> path('/');
                path.push_back(Name(i % 2 ? 'f' : 'd', i));
                SyncFileEntry& e = entries.emplace_back(ctx, path, i % 2 ? FT_EMPTY_FILE : FT_DIRECTORY);
                e.SetTime(now + 5);
                e.SetMTime(now - 60);
                e.SetPermRaw(i % 2 ? 0644 : 0755);
                e.SetOwnerTimeRaw(GetNextEventID());
            }
            return 0;
        });
        const auto peer = std::make_shared<Peer>();
        state.ResumeTiming();
        Core::Locked([&] {
            for (const SyncFileEntry& e : entries) core.fc->QueueRemoteFileEntryJob(e, peer);
            core.fc->JobQueue().ScheduleDispatch();
            return 0;
        });
        if (!core.WaitIdle(std::chrono::seconds(600))) state.SkipWithError("entries were not applied in time");
        state.PauseTiming();
        struct stat st {};
        if (::stat((scratch->Folder() + "/" + Name('f', kEntries - 1)).c_str(), &st) != 0)
            state.SkipWithError("the last entry is not on disk");
        entries.clear();
        owner.reset();
        scratch.reset();
        state.ResumeTiming();
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(kEntries) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RemoteFoldersAndEmptyFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same objects made with plain system calls.
void BM_RemoteFoldersAndEmptyFiles_BaselineMkdirOpen(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto scratch = std::make_unique<benchsupport::FolderScratch>("bench_file_entry_job");
        const std::string folder = scratch->Folder();
        state.ResumeTiming();
        for (int i = 0; i < kEntries; ++i) {
            const std::string path = folder + "/" + Name(i % 2 ? 'f' : 'd', i);
            if (i % 2) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) ::close(fd);
            } else {
                ::mkdir(path.c_str(), 0755);
            }
        }
        state.PauseTiming();
        scratch.reset();
        state.ResumeTiming();
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(kEntries) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RemoteFoldersAndEmptyFiles_BaselineMkdirOpen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

bool MakeFolderOfFiles(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0755) != 0) return false;
    for (int i = 0; i < kFolderFiles; ++i) {
        const std::string path = folder + "/" + Name('f', i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const bool ok = ::write(fd, "x", 1) == 1;
        ::close(fd);
        if (!ok) return false;
    }
    return true;
}

// Before the clock runs: what the setup and the previous run wrote and
// freed reaches the disk, so that no journal commit of theirs (with the
// discards of freed blocks) falls into the measured part of one side only.
void SettleDisk() { ::sync(); }

void BM_RemoteDeletionOfAFolder(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto scratch = std::make_unique<benchsupport::FolderScratch>("bench_file_entry_job");
        if (!scratch->Ok() || !MakeFolderOfFiles(scratch->Folder() + "/big")) {
            state.SkipWithError("no scratch folder");
            break;
        }
        auto owner = std::make_unique<Core>(*scratch);
        Core& core = *owner;
        if (!core.WaitSettled(std::chrono::seconds(300))) {
            state.SkipWithError("folder did not start");
            break;
        }
        SyncFileEntry deletion = Core::Locked([&] {
            SyncFileEntry e(*core.fc->FindEntryByRelativePath("big"));
            e.SetTime(e.GetTime() + 5);
            e.SetOwnerTimeRaw(GetNextEventID());
            e.SetStateRaw(SyncFileEntry::kDeleted);
            return e;
        });
        SettleDisk();
        state.ResumeTiming();
        Core::Locked([&] {
            core.fc->QueueRemoteFileEntryJob(deletion, std::make_shared<Peer>());
            core.fc->JobQueue().ScheduleDispatch();
            return 0;
        });
        struct stat st {};
        const std::string big = scratch->Folder() + "/big";
        while (::stat(big.c_str(), &st) == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
        state.PauseTiming();
        if (!core.WaitIdle(std::chrono::seconds(120))) state.SkipWithError("the job did not end");
        owner.reset();
        scratch.reset();
        state.ResumeTiming();
    }
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(kFolderFiles) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RemoteDeletionOfAFolder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same files renamed one by one into one folder.
void BM_RemoteDeletionOfAFolder_BaselineRenameLoop(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto scratch = std::make_unique<benchsupport::FolderScratch>("bench_file_entry_job");
        const std::string from = scratch->Folder() + "/big";
        const std::string to = scratch->Root() + "/archive";
        if (!scratch->Ok() || !MakeFolderOfFiles(from) || ::mkdir(to.c_str(), 0755) != 0) {
            state.SkipWithError("no scratch folder");
            break;
        }
        SettleDisk();
        state.ResumeTiming();
        for (int i = 0; i < kFolderFiles; ++i) {
            const std::string name = Name('f', i);
            ::rename((from + "/" + name).c_str(), (to + "/" + name).c_str());
        }
        ::rmdir(from.c_str());
        state.PauseTiming();
        scratch.reset();
        state.ResumeTiming();
    }
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(kFolderFiles) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RemoteDeletionOfAFolder_BaselineRenameLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace fej_bench
