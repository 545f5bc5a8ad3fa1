// One peer statistics pass ("UpdatePeersStat") of a folder of 100,000
// entries (100 folders of 1,000 files) with 5 connected peers and their
// availability tables, run to its end through all its yields; beside it, in
// the same run, a bare walk of the same tree summing the same sizes. The
// pass runs on the core thread every few seconds for every folder.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/files/folder/FilesAvailability.h"
#include "core/NullTransfer.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/net/SockAddr.h"

namespace {

// Builds a synthetic folder tree in memory and times two loops over it: a plain iterator walk and
// the peer statistics coroutine, the latter once with merging of full availability off and once
// with it on. The tree, its controller, the settings and the peers live in one fixture, built on
// first use and shared by the benchmarks, so the costly setup stays outside the timed loops.
// Because the fixture is shared, each statistics run first writes the merge setting it needs.
constexpr int kBpsFolders = 100;
// The folder itself is the thousandth entry: 100 * (999 + 1) = 100,000, the item count both loops
// report.
constexpr int kBpsFilesPerFolder = 999;
constexpr int kBpsPeers = 5;

class BpsController final : public SyncFilesController {
public:
    BpsController(std::shared_ptr<TransferSettings> settings, std::shared_ptr<ShareContext> ctx)
        : SyncFilesController(std::move(settings), ctx) {
        // The base class gets a copy of ctx, not a move, because the tree built here still needs
        // it.
        tree = std::make_unique<SyncFileEntryTree>(ctx, nullptr, '/', nullptr);
    }
    bool IsReady() const override { return true; }
    SyncFileEntryTree& Tree() { return *tree; }
};

struct BpsFolder {
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> peerSettings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<BpsController> fc;
    NullTransfer transfer;
    uint64_t inode = 0;

    BpsFolder() {
        ctx->SetRootPath("/srv/bench-peer-stats");
        ctx->entryHashLength = 20;
        ctx->separator = '/';
        RegisterTransferSettings(*settings);
        RegisterTransferSettings(*peerSettings);
        peerSettings->Set<bool>(tsid::merge_full_availability, true);
        fc = std::make_shared<BpsController>(settings, ctx);
        transfer.controller = fc;
        transfer.settings = settings;
        SyncFileEntry& root = fc->Tree().Root();
        root.SetFlag(SyncFileEntry::selected, true);
        root.SetFlag(SyncFileEntry::exists, true);
        std::vector<std::shared_ptr<SyncPeer>> peers;
        for (int p = 0; p < kBpsPeers; ++p) {
            PeerID id;
            // The ids differ in this byte, 1 for the first peer up to 5 for the last; the ports
            // below run from 4001 to 4005 in step.
            id.bytes[19] = static_cast<uint8_t>(p + 1);
            std::shared_ptr<SyncPeer> peer = SyncPeer::Create(peerSettings, id, &transfer, kPeerPlain, nullptr);
            peer->UpdateEndpoint(SockAddr::Parse("127.0.0.1:" + std::to_string(4001 + p)), TCP, 0x04000000,
                                 ByteVector(), kPeerPlain);
            // The table must exist before the file loop below, which fills it through
            // GetAvailability().
            peer->CreateAvailability(*fc);
            peers.push_back(peer);
            transfer.peers.push_back(peer);
        }
        for (int f = 0; f < kBpsFolders; ++f) {
            SyncFileEntry* folder = Add(&root, "d" + std::to_string(f), FT_DIRECTORY);
            folder->SetFlag(SyncFileEntry::exists, true);
            for (int i = 0; i < kBpsFilesPerFolder; ++i) {
                SyncFileEntry* file = Add(folder, "f" + std::to_string(i), FT_FILE);
                file->SetSizeRaw(50 * 1024);
                file->SetTotalPiecesRaw(2);
                // One file in ten still to fetch; every peer holds every file.
                file->SetHavePiecesRaw(i % 10 == 0 ? 1 : 2);
                // Incomplete files also lack the exists flag. With i from 0 to 998, that is 100
                // files per folder (0, 10, ... 990) with one of two pieces, and 899 complete ones.
                file->SetFlag(SyncFileEntry::exists, i % 10 != 0);
                for (const std::shared_ptr<SyncPeer>& peer : peers) {
                    peer->GetAvailability()->SetAvailability(*file, 2, {}, 0);
                    peer->GetAvailability()->SetSeedable(*file, true);
                }
            }
        }
        // Asked for only after the last entry is added, since an earlier call would see a partial
        // tree.
        fc->Tree().GetTreeHash(true);
    }
    ~BpsFolder() {
        // Peers were created with a raw pointer to transfer, so they are detached while it is
        // still alive, and only then dropped from its list.
        for (const std::shared_ptr<SyncPeer>& peer : transfer.peers) peer->Detach();
        transfer.peers.clear();
    }

    // Builds the entry by placement new in memory from the tree's own allocator, so callers must
    // not delete the returned pointer.
    SyncFileEntry* Add(SyncFileEntry* parent, const std::string& name, FileType type) {
        BaseAllocator& alloc = fc->Tree().GetAllocator();
        void* memory = alloc.Alloc(sizeof(SyncFileEntry));
        auto* entry = new (memory) SyncFileEntry(parent, name, alloc);
        parent->AddChild(entry);
        entry->SetTypeRaw(type);
        entry->SetStateRaw(SyncFileEntry::kCreated);
        entry->SetFlag(SyncFileEntry::selected, true);
        // Numbers start at 1 and never repeat within a fixture; the last file gets 100,000.
        entry->SetInode(++inode);
        return entry;
    }
};

BpsFolder& SharedBpsFolder() {
    // Deliberately left undeleted: the fixture lasts until the process ends, so its destructor
    // doesn't run during static destruction.
    static BpsFolder* folder = new BpsFolder();
    return *folder;
}

void BM_PeerStats_Baseline_WalkSummingSizes(benchmark::State& state) {
    BpsFolder& f = SharedBpsFolder();
    for (auto _ : state) {
        // Needs 64 bits: the files alone add up to 99,900 * 51,200 = 5,114,880,000 bytes, more
        // than 32 bits hold.
        uint64_t sum = 0;
        uint64_t entries = 0;
        for (SyncFileEntry::d_iterator it(&f.fc->Tree().Root()); it != SyncFileEntry::d_end(); ++it) {
            const SyncFileEntry* entry = *it;
            if (!entry->IsCreated(false) || entry->HasFlag(SyncFileEntry::ignored)) continue;
            sum += entry->GetSize();
            ++entries;
        }
        // Keeps the compiler from dropping the walk, as nothing else uses the totals.
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(entries);
    }
    // The cast comes first so that the whole product is computed in 64 bits.
    state.SetItemsProcessed(int64_t(state.iterations()) * kBpsFolders * (kBpsFilesPerFolder + 1));
}
BENCHMARK(BM_PeerStats_Baseline_WalkSummingSizes)->Unit(benchmark::kMillisecond);

void PeerStatsPassLoop(benchmark::State& state, bool mergeFull) {
    BpsFolder& f = SharedBpsFolder();
    // Written to both the folder's settings and the run context's on every call, so no value is
    // left over from the preceding benchmark. The peers' own settings keep merging on in both
    // cases.
    f.settings->Set<bool>(tsid::merge_full_availability, mergeFull);
    f.transfer.GetRunContext()->settings->Set<bool>(tsid::merge_full_availability, mergeFull);
    int64_t yields = 0;
    for (auto _ : state) {
        // Declared before the pass, so it outlives the coroutine that was handed it. Both are new
        // in each iteration, which puts their setup inside the measured time.
        CoUtil::Scheduler scheduler;
        CoTask::LazyTask pass = f.transfer.UpdatePeersStat(scheduler);
        while (pass.ResumeInnermost()) ++yields;
    }
    // The count runs over all iterations, so it is averaged here: 30 yields in 10 iterations show
    // as 3. The final resume, which returns false, is not counted.
    state.counters["yields/pass"] = double(yields) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()) * kBpsFolders * (kBpsFilesPerFolder + 1));
}

void BM_PeerStats_UpdatePeersStat(benchmark::State& state) { PeerStatsPassLoop(state, false); }
BENCHMARK(BM_PeerStats_UpdatePeersStat)->Unit(benchmark::kMillisecond);

void BM_PeerStats_UpdatePeersStatMergeFull(benchmark::State& state) { PeerStatsPassLoop(state, true); }
BENCHMARK(BM_PeerStats_UpdatePeersStatMergeFull)->Unit(benchmark::kMillisecond);

}  // namespace
