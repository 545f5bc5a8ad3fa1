// What a tree merge costs between two copies of a 100,000-file folder
// (10 folders of 10 folders of 1,000 files) that differ in 1 % of their
// files: 500 changed on each side, spread over every folder. The fast merge
// (owner times) and the full merge (node walk) each run a whole conversation:
// every message through its bencoded bytes, every reply handled to its end,
// received entries put into the receiving copy. Beside them in the same run,
// the cost of sending everything: writing and reading back the network form
// of all 100,000 files.
//
// Counters: "vs_send_all" is the merge's time over that cost (goals: fast at
// most 0.2, full at most 1), "messages" the messages of one merge, and
// "max_step_ms" the longest single run of a handler between two of its
// suspensions, the longest the core thread is held (goal: at most 50 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoTask.h"
#include "core/MergeFixture.h"
#include "core/peers/SyncFolderMergeController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/DebugOptions.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"

namespace bench_merge {

using BmClock = std::chrono::steady_clock;
using merge_fixture::Folder;
using Request = SyncFolderMergeController::Request;

constexpr size_t kBmTop = 10;
constexpr size_t kBmSub = 10;
constexpr size_t kBmFiles = 1000;
constexpr size_t kBmTotalFiles = kBmTop * kBmSub * kBmFiles;
// Changed files on each side: half of 1 %.
constexpr size_t kBmChangedPerSide = kBmTotalFiles / 200;

double BmMs(BmClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The process state the merge reads: registered settings, the clocks and
// the message thread as task host.
std::shared_ptr<TransferSettings> BmDefaults() {
    static const std::shared_ptr<TransferSettings> defaults = [] {
        CreateDebugOptions();
        SetTaskHost(&SyncMessageThread::Get());
        auto layer = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*layer);
        g_coreSettings.sync_max_time_diff = 600;
        CoreWallNow = merge_fixture::kWallNow;
        return layer;
    }();
    return defaults;
}

// Two copies of the folder after an earlier merge: the files both hold,
// last changed by one of three agents (the two and a third), and then the
// changes each side made since, each a newer version of one of those files,
// newest in its change list. mergeFull: the "merge_full" of both copies.
struct BmPair {
    std::unique_ptr<Folder> master;
    std::unique_ptr<Folder> slave;

    explicit BmPair(int mergeFull) {
        const std::shared_ptr<TransferSettings> defaults = BmDefaults();
        master = std::make_unique<Folder>(merge_fixture::MakePeer(0x10), 1, defaults, "/srv/m");
        slave = std::make_unique<Folder>(merge_fixture::MakePeer(0x60), 1, defaults, "/srv/s");
        const PeerID owners[] = {merge_fixture::MakePeer(0xA0), master->own, slave->own};
        // One file in each hundred changed, alternately on each side.
        std::vector<int> changedBy(kBmTotalFiles, 0);
        for (size_t i = 0; i < kBmChangedPerSide * 2; ++i) changedBy[i * 100 + (i * 37) % 100] = i % 2 == 0 ? 1 : 2;
        for (Folder* copy : {master.get(), slave.get()}) {
            copy->settings->Set<int>(tsid::merge_full, mergeFull);
            std::vector<SyncFileEntry*> files;
            files.reserve(kBmTotalFiles);
            uint64_t otime = 1;
            for (size_t t = 0; t < kBmTop; ++t) {
                SyncFileEntry* top = copy->AddUnder(&copy->tree->Root(), "d" + std::to_string(t), FT_DIRECTORY,
                                                    owners[0], otime++, 0);
                for (size_t s = 0; s < kBmSub; ++s) {
                    SyncFileEntry* sub =
                        copy->AddUnder(top, "s" + std::to_string(s), FT_DIRECTORY, owners[0], otime++, 0);
                    for (size_t f = 0; f < kBmFiles; ++f) {
                        const size_t file = files.size();
                        files.push_back(copy->AddUnder(sub, "file" + std::to_string(f) + ".dat", FT_FILE,
                                                       owners[file % 3], otime++, uint8_t(1 + file % 5), 4096 + file));
                    }
                }
            }
            const int side = copy == master.get() ? 1 : 2;
            ByteVector content;
            content.resize(copy->ctx->fileHashLength, 7);
            uint64_t ownTime = otime + 1000;
            for (size_t file = 0; file < kBmTotalFiles; ++file) {
                if (changedBy[file] != side) continue;
                // Later, by this side, other content.
                SyncFileEntry changed(*files[file]);
                changed.SetHash(*copy->ctx, content, 8192 + file, 1);
                changed.SetOwner(copy->own, *copy->ctx);
                changed.SetOwnerTimeRaw(ownTime++);
                changed.SetTimeRaw(2000);
                copy->tree->UpdateFromCopy(changed);
            }
            // The folder has its hash before any merge starts.
            copy->TreeHash();
        }
        master->remote = std::make_shared<SyncPeer>(master->settings, slave->own, &master->transfer, kPeerPlain, nullptr);
        slave->remote = std::make_shared<SyncPeer>(slave->settings, master->own, &slave->transfer, kPeerPlain, nullptr);
        master->remote->SetVersion(merge_fixture::kCurrentVersion);
        slave->remote->SetVersion(merge_fixture::kCurrentVersion);
    }
};

struct BmRun {
    size_t messages = 0;
    double maxStepMs = 0;
    bool failed = false;
};

// One merge, master first, until a side ends it; each message through its
// bytes, each request run to its end with every run between two suspensions
// timed.
BmRun BmConverse(BmPair& pair) {
    BmRun run;
    auto make = [](Folder& copy, bool master) {
        return std::make_unique<SyncFolderMergeController>(copy.settings, copy.files, copy.tree.get(), master,
                                                           copy.ctx, "bench merge", false, ByteVector(),
                                                           copy.remote);
    };
    const std::unique_ptr<SyncFolderMergeController> master = make(*pair.master, true);
    const std::unique_ptr<SyncFolderMergeController> slave = make(*pair.slave, false);
    BencodedDict opening;
    master->GenerateInitialRequest(opening);
    BencodedDict message = merge_fixture::OverTheWire(opening);
    run.messages = 1;
    for (bool toSlave = true;; toSlave = !toSlave) {
        SyncFolderMergeController& receiver = toSlave ? *slave : *master;
        auto request = std::make_shared<Request>();
        request->message = std::move(message);
        BmClock::time_point start = BmClock::now();
        CoTask::EagerTask task = receiver.ProcessMessage(request);
        run.maxStepMs = std::max(run.maxStepMs, BmMs(BmClock::now() - start));
        while (!task.Finished()) {
            start = BmClock::now();
            task.ResumeInnermost();
            run.maxStepMs = std::max(run.maxStepMs, BmMs(BmClock::now() - start));
        }
        (toSlave ? *pair.slave : *pair.master).ApplyReceived(receiver);
        if (!request->result || request->reply.Get("m") == nullptr) {
            run.failed = !request->result;
            return run;
        }
        message = merge_fixture::OverTheWire(request->reply);
        ++run.messages;
    }
}

// Writing and reading back the network form of every file of the copy.
double BmSendAll(const Folder& copy, const std::vector<const SyncFileEntry*>& files) {
    ByteVector form;
    size_t read = 0;
    const BmClock::time_point start = BmClock::now();
    for (const SyncFileEntry* e : files) {
        e->WriteNet(form);
        SyncFileEntry back;
        read += back.ConstructFromNet(*copy.ctx, form.data(), form.size(), copy.own, nullptr) ? 1 : 0;
    }
    const double ms = BmMs(BmClock::now() - start);
    benchmark::DoNotOptimize(read);
    return ms;
}

std::vector<const SyncFileEntry*> BmFiles(Folder& copy) {
    std::vector<const SyncFileEntry*> files;
    files.reserve(kBmTotalFiles);
    for (SyncFileEntry::d_iterator it(&copy.tree->Root()); it != SyncFileEntry::d_end(); ++it)
        if (it->GetType() == FT_FILE) files.push_back(*it);
    return files;
}

// The cost of sending everything, measured once per run: the median of
// five passes.
double BmSendAllMs() {
    static const double ms = [] {
        BmPair pair(0);
        const std::vector<const SyncFileEntry*> files = BmFiles(*pair.master);
        std::vector<double> passes;
        for (int i = 0; i < 5; ++i) passes.push_back(BmSendAll(*pair.master, files));
        std::sort(passes.begin(), passes.end());
        return passes[passes.size() / 2];
    }();
    return ms;
}

void BM_MergeSendEverything(benchmark::State& state) {
    BmPair pair(0);
    const std::vector<const SyncFileEntry*> files = BmFiles(*pair.master);
    if (files.size() != kBmTotalFiles) {
        state.SkipWithError("the copy does not hold every file");
        return;
    }
    for (auto _ : state) state.SetIterationTime(BmSendAll(*pair.master, files) / 1000.0);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(files.size()));
}
BENCHMARK(BM_MergeSendEverything)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// mergeFull: 0 the fast merge, 1 the full merge.
void BmMerge(benchmark::State& state, int mergeFull) {
    const double sendAllMs = BmSendAllMs();
    size_t messages = 0;
    double maxStepMs = 0;
    double totalMs = 0;
    for (auto _ : state) {
        BmPair pair(mergeFull);
        const BmClock::time_point start = BmClock::now();
        const BmRun run = BmConverse(pair);
        const double ms = BmMs(BmClock::now() - start);
        state.SetIterationTime(ms / 1000.0);
        totalMs += ms;
        if (run.failed || pair.master->TreeHash() != pair.slave->TreeHash()) {
            state.SkipWithError("the merge did not leave equal trees");
            return;
        }
        messages = run.messages;
        maxStepMs = std::max(maxStepMs, run.maxStepMs);
    }
    state.counters["messages"] = double(messages);
    state.counters["max_step_ms"] = maxStepMs;
    state.counters["vs_send_all"] = totalMs / double(state.iterations()) / sendAllMs;
}

void BM_MergeFast(benchmark::State& state) { BmMerge(state, 0); }
BENCHMARK(BM_MergeFast)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MergeFull(benchmark::State& state) { BmMerge(state, 1); }
BENCHMARK(BM_MergeFull)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace bench_merge
