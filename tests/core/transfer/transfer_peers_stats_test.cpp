// The peer statistics pass of a transfer over a folder tree with real peer
// records and their availability tables, under a clock the test sets: the
// per-peer counts, files without a source, peers becoming synced, the sync
// events, the upload figures, and a large tree walked in steps.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/folder/FilesAvailability.h"
#include "core/status/FolderState.h"
#include "core/NullTransfer.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "core/files/folder/TransferSize.h"
#include "events/SyncCoreListener.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "torrent/FileEntryError.h"
#include "util/net/SockAddr.h"
#include "util/time/CoreClock.h"

namespace transfer_peers_stats_test {

// Drives the peer statistics coroutine directly and compares what it leaves in the transfer's
// stats, the peers' counters and the recorder. Tests build entries with File and Folder, give
// peers their pieces through Peer and Holds, and let RunPass resume UpdatePeersStat until it ends.
// The fixture's helpers and the transfer share one controller, so a change made to the tree
// between two passes, or between two steps of one, is what the walk sees next. Where the hash
// matters, FreshHash comes after the tree is built and before the pass. Table tests call TearDown
// and SetUp for each row, so no counters carry over.
constexpr int64_t kStatsStart = 1700000000;

// The core's wall clock as the test sets it.
class PeersStatClock {
public:
    // CoreWallNow is global to the process, so the old value is kept and put back by the
    // destructor; otherwise later tests would run at this test's time. Copying is deleted because
    // a second owner would restore the value twice.
    explicit PeersStatClock(int64_t wall) : saved_(CoreWallNow.load()) { CoreWallNow = wall; }
    ~PeersStatClock() { CoreWallNow = saved_; }
    PeersStatClock(const PeersStatClock&) = delete;
    PeersStatClock& operator=(const PeersStatClock&) = delete;
    void Set(int64_t wall) { CoreWallNow = wall; }

private:
    int64_t saved_;
};

// A files controller that owns an entry tree the test builds in memory.
class PeersStatController final : public SyncFilesController {
public:
    PeersStatController(std::shared_ptr<TransferSettings> settings, std::shared_ptr<ShareContext> ctx)
        : SyncFilesController(std::move(settings), ctx) {
        // The base constructor gets a copy of ctx while settings is moved, so ctx is still valid
        // here for the tree.
        tree = std::make_unique<SyncFileEntryTree>(ctx, nullptr, '/', nullptr);
    }
    bool IsReady() const override { return true; }
    // Setting busy makes the folder look occupied without starting real work; with busy false the
    // base class still decides.
    bool IsIdle() const override { return !busy && SyncFilesController::IsIdle(); }
    SyncFileEntryTree& Tree() { return *tree; }
    bool busy = false;
};

// Lifts members of BaseTransfer into public reach, so that a test can seed state such as
// lastSyncStatus before a pass and read the figures after it.
class PeersStatTransfer final : public NullTransfer {
public:
    using BaseTransfer::CreatePeriodicTasks;
    using BaseTransfer::lastSyncStatus;
    using BaseTransfer::updatePeersStatTask;
    using BaseTransfer::priorityPeers;
    using BaseTransfer::stats;
    using BaseTransfer::transferSize;
};

// What the transfer's listeners heard.
class PeersStatRecorder final : public SyncCoreListener {
public:
    void OnPeerSyncFinished(BaseTransfer*, SyncPeer*) override { ++synced; }
    void OnTransferSyncStarted(BaseTransfer*) override { ++started; }
    void OnTransferSyncFinished(BaseTransfer*) override { ++stopped; }
    void OnTransferFinishedUploading(BaseTransfer*) override { ++finishedUploading; }
    // The byte figures are overwritten by each update and the count goes up, so up and down show
    // the last pass while updates tells how many passes reported.
    void OnTransferStatsUpdated(BaseTransfer*, uint64_t upBytes, uint64_t downBytes) override {
        ++updates;
        up = upBytes;
        down = downBytes;
    }

    int synced = 0;
    int started = 0;
    int stopped = 0;
    int finishedUploading = 0;
    int updates = 0;
    uint64_t up = 0;
    uint64_t down = 0;
};

// SetUp and TearDown are also called by hand inside table tests, so both have to work repeatedly
// on one fixture object. The clock is a plain member and is not reset by them: a time set in one
// row would still hold in the next.
class PeersStatTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = std::make_shared<ShareContext>();
        folderSettings = std::make_shared<TransferSettings>(nullptr);
        peerSettings = std::make_shared<TransferSettings>(nullptr);
        // Each SetUp makes a new tree, so inode numbers start over with it; Add hands out 1, 2, 3
        // and so on, distinct within that tree.
        lastInode_ = 0;
        ctx->SetRootPath("/srv/peers-stats");
        ctx->entryHashLength = 20;
        ctx->separator = '/';
        // Both settings objects start bare and are registered before the first Set or use; the
        // folder and the peers have separate ones, so an option can differ between them.
        RegisterTransferSettings(*folderSettings);
        RegisterTransferSettings(*peerSettings);
        // Peers keep whole availability tables, which the test fills.
        peerSettings->Set<bool>(tsid::merge_full_availability, true);
        controller = std::make_shared<PeersStatController>(folderSettings, ctx);
        transfer = std::make_unique<PeersStatTransfer>();
        heard = std::make_unique<PeersStatRecorder>();
        SyncFileEntry& root = controller->Tree().Root();
        root.SetFlag(SyncFileEntry::selected, true);
        root.SetFlag(SyncFileEntry::exists, true);
        // The transfer gets the same controller the helpers write to, so entries added later need
        // no further hand-over.
        transfer->controller = controller;
        transfer->settings = folderSettings;
        transfer->AddListener(heard.get(), "peers stat recorder");
    }
    // The order follows the raw pointers. Peers were created with transfer.get(), so they are
    // detached and dropped before the transfer goes; the transfer was given heard.get() as a
    // listener, so the recorder outlives it. The controller with the tree goes last.
    void TearDown() override {
        for (const std::shared_ptr<SyncPeer>& peer : transfer->peers) peer->Detach();
        transfer->peers.clear();
        transfer.reset();
        heard.reset();
        controller.reset();
    }

    // Writes the option both to the folder's settings and to the settings of the transfer's run
    // context, so the two agree whichever one is read. The peers' own settings are left as SetUp
    // made them.
    void SetMergeFull(bool on) {
        folderSettings->Set<bool>(tsid::merge_full_availability, on);
        transfer->GetRunContext()->settings->Set<bool>(tsid::merge_full_availability, on);
    }

    // A null parent means the root. The entry is built by placement new in memory from the tree's
    // allocator, so callers must not delete it and must not use the pointer after TearDown. A
    // refused AddChild fails the test but does not stop it.
    SyncFileEntry* Add(SyncFileEntry* parent, std::string_view name, FileType type) {
        SyncFileEntryTree& tree = controller->Tree();
        if (parent == nullptr) parent = &tree.Root();
        void* memory = tree.GetAllocator().Alloc(sizeof(SyncFileEntry));
        auto* entry = new (memory) SyncFileEntry(parent, name, tree.GetAllocator());
        EXPECT_TRUE(parent->AddChild(entry)) << name;
        entry->SetTypeRaw(type);
        entry->SetStateRaw(SyncFileEntry::kCreated);
        entry->SetFlag(SyncFileEntry::selected, true);
        entry->SetInode(++lastInode_);
        return entry;
    }
    SyncFileEntry* Folder(std::string_view name, SyncFileEntry* parent = nullptr) {
        SyncFileEntry* entry = Add(parent, name, FT_DIRECTORY);
        entry->SetFlag(SyncFileEntry::exists, true);
        return entry;
    }
    // A file of size bytes in total pieces, have of them here.
    SyncFileEntry* File(std::string_view name, uint64_t size, uint32_t total, uint32_t have,
                        SyncFileEntry* parent = nullptr) {
        SyncFileEntry* entry = Add(parent, name, FT_FILE);
        entry->SetSizeRaw(size);
        entry->SetTotalPiecesRaw(total);
        entry->SetHavePiecesRaw(have);
        // The flag follows from the piece counts: 4 of 4 sets it, 1 of 4 clears it, and 0 of 0
        // compares equal too, so an empty file gets it.
        entry->SetFlag(SyncFileEntry::exists, have == total);
        return entry;
    }

    // A peer of the folder, with an empty availability table.
    std::shared_ptr<SyncPeer> Peer(uint8_t n, bool connected, bool priorityServer = false) {
        // The ID differs between peers only in its last byte, which is n, so n must be unique
        // within a test. It also picks the port: peer 1 is at 4001.
        PeerID id;
        id.bytes[0] = 1;
        id.bytes[19] = n;
        std::shared_ptr<SyncPeer> peer = SyncPeer::Create(peerSettings, id, transfer.get(), kPeerPlain, nullptr);
        if (connected) {
            bool parsed = false;
            const SockAddr address = SockAddr::Parse("127.0.0.1:" + std::to_string(4000 + n), &parsed);
            EXPECT_TRUE(parsed);
            peer->UpdateEndpoint(address, TCP, 0x04000000, ByteVector(), kPeerPlain);
        }
        peer->SetPriorityServer(priorityServer);
        // Holds writes into this table, so it has to exist before Peer returns.
        peer->CreateAvailability(*controller);
        // Being in this list is what lets TearDown detach the peer, even when the test keeps a
        // pointer of its own.
        transfer->peers.push_back(peer);
        return peer;
    }
    // The peer holds count pieces of the entry and may serve them.
    static void Holds(SyncPeer& peer, const SyncFileEntry& entry, uint32_t count) {
        // A second call for the same entry replaces the count and does not add to it: 5 pieces
        // followed by 2 leaves the peer with 2.
        peer.GetAvailability()->SetAvailability(entry, count, {}, 0);
        peer.GetAvailability()->SetSeedable(entry, true);
    }

    // Runs one pass to its end; how often it gave the thread back.
    int RunPass(uint64_t mask = ~uint64_t{0}, const std::function<void()>& betweenSteps = {}) {
        // The scheduler is declared before the task that is given it, so it is destroyed after the
        // task.
        CoUtil::Scheduler scheduler;
        scheduler.mask = mask;
        CoTask::LazyTask pass = transfer->UpdatePeersStat(scheduler);
        int yields = 0;
        // A true result means the pass is suspended with work left, and only then does
        // betweenSteps run; it never runs after the end. The return value is therefore also the
        // number of betweenSteps calls when one is given.
        while (pass.ResumeInnermost()) {
            ++yields;
            if (betweenSteps) betweenSteps();
        }
        return yields;
    }
    // The tree's hash is up to date, so that a pass may store its sizes.
    void FreshHash() { controller->Tree().GetTreeHash(true); }

    // Null when the folder state has no error of this code. Callers that use the result must test
    // it first, as a pass without problems may leave none.
    std::shared_ptr<FileEntryError> SourceErrors() const {
        return std::dynamic_pointer_cast<FileEntryError>(
            transfer->GetFolderState()->FindFileEntryError(FileEntryErrorCode::SourceHasProblem));
    }

    std::shared_ptr<ShareContext> ctx;
    std::shared_ptr<TransferSettings> folderSettings;
    std::shared_ptr<TransferSettings> peerSettings;
    std::shared_ptr<PeersStatController> controller;
    // Made anew for each case of a table.
    std::unique_ptr<PeersStatTransfer> transfer;
    std::unique_ptr<PeersStatRecorder> heard;
    PeersStatClock clock{kStatsStart};

private:
    uint64_t lastInode_ = 0;
};

}  // namespace transfer_peers_stats_test

using namespace transfer_peers_stats_test;

// ---- Files without a source

TEST_F(PeersStatTest, AFileToDownloadLacksASourceOnlyWhenAConnectedPeerCannotGiveIt) {
    enum class Other { kNone, kDisconnected, kConnectedEmpty, kConnectedHolding };
    struct Case {
        const char* name;
        Other other;
        bool sourceError;
    };
    const Case cases[] = {
        {"no peer", Other::kNone, false},
        {"a peer not connected", Other::kDisconnected, false},
        {"a connected peer without the file", Other::kConnectedEmpty, true},
        {"a connected peer holding the file", Other::kConnectedHolding, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so that state is torn down first; each row
        // then gets its own tree, transfer and recorder.
        TearDown();
        SetUp();
        SyncFileEntry* wanted = File("wanted.bin", 4000, 4, 1);
        if (c.other != Other::kNone) {
            std::shared_ptr<SyncPeer> peer = Peer(1, c.other != Other::kDisconnected);
            if (c.other == Other::kConnectedHolding) Holds(*peer, *wanted, 4);
        }
        RunPass();
        const std::shared_ptr<FileEntryError> errors = SourceErrors();
        EXPECT_EQ(errors != nullptr && errors->HasEntry(wanted), c.sourceError);
        // 4000 bytes in 4 pieces make 1000 each; one piece is here, so 3 × 1000 are pending,
        // whether or not a peer can supply them.
        EXPECT_EQ(transfer->stats.pendingDownloadBytes, 3000);
        EXPECT_EQ(heard->synced, 0);
        // A connected peer gets its first sync time in this one pass, even in the row where it
        // lacks the file, while the disconnected one stays at 0. No event goes with it, as synced
        // is still 0.
        for (const std::shared_ptr<SyncPeer>& peer : transfer->peers)
            EXPECT_EQ(peer->GetLastSyncCompleted() != 0, peer->IsOnline());
    }
}

TEST_F(PeersStatTest, AFileThatFoundASourceLeavesTheErrorList) {
    SyncFileEntry* wanted = File("wanted.bin", 4000, 4, 0);
    std::shared_ptr<SyncPeer> peer = Peer(1, true);
    RunPass();
    // An assertion, not an expectation, because the next line dereferences the result.
    ASSERT_NE(SourceErrors(), nullptr);
    EXPECT_TRUE(SourceErrors()->HasEntry(wanted));
    Holds(*peer, *wanted, 4);
    RunPass();
    EXPECT_FALSE(SourceErrors()->HasEntry(wanted));
}

// ---- Peers in sync

TEST_F(PeersStatTest, APeerIsReportedSyncedOnceAfterAPeriodOutOfSync) {
    SetMergeFull(true);
    SyncFileEntry* held = File("held.bin", 8000, 2, 2);
    std::shared_ptr<SyncPeer> behind = Peer(1, true);
    std::shared_ptr<SyncPeer> level = Peer(2, true);
    Holds(*level, *held, 2);

    RunPass();
    // The whole file is complete here and this peer has an empty table, so all 8000 bytes are
    // still to go to it.
    EXPECT_EQ(behind->GetSyncStats().upBytes, 8000u);
    EXPECT_TRUE(behind->outOfSync);
    EXPECT_EQ(behind->GetLastSyncCompleted(), 0);
    // Never out of sync: only its first time is set, without an event.
    EXPECT_EQ(level->GetLastSyncCompleted(), kStatsStart);
    EXPECT_EQ(heard->synced, 0);

    // Moving the clock makes the times tell which pass set them: a value of +60 can only come from
    // the second pass.
    clock.Set(kStatsStart + 60);
    Holds(*behind, *held, 2);
    RunPass();
    EXPECT_EQ(heard->synced, 1);
    EXPECT_FALSE(behind->outOfSync);
    EXPECT_EQ(behind->GetLastSyncCompleted(), kStatsStart + 60);
    EXPECT_EQ(level->GetLastSyncCompleted(), kStatsStart);
    EXPECT_EQ(transfer->stats.lastSyncCompleted, kStatsStart + 60);
    EXPECT_EQ(behind->GetSyncStats().syncedFiles, 1u);
    EXPECT_EQ(behind->GetSyncStats().syncedBytes, 8000u);
    EXPECT_EQ(behind->GetLastSeen(), kStatsStart + 60);

    // Nothing changed except the time, so a pass that reported or stamped synced peers again would
    // show up as a second event or as +120.
    clock.Set(kStatsStart + 120);
    RunPass();
    EXPECT_EQ(heard->synced, 1);
    EXPECT_EQ(behind->GetLastSyncCompleted(), kStatsStart + 60);
}

// A pass that finds the folder busy counts nothing and asks for another, so
// the figures of a transfer that just ended do not stay as they were.
TEST_F(PeersStatTest, APassThatFindsTheFolderBusyAsksForAnother) {
    // The task checked below is made here; without it there would be nothing to ask for another
    // pass on.
    transfer->CreatePeriodicTasks();
    File("done.bin", 100, 1, 1);
    FreshHash();
    RunPass();
    EXPECT_EQ(heard->updates, 1);
    EXPECT_FALSE(transfer->updatePeersStatTask->IsPending());

    controller->busy = true;
    RunPass();
    EXPECT_EQ(heard->updates, 1);
    EXPECT_TRUE(transfer->updatePeersStatTask->IsPending());
}

TEST_F(PeersStatTest, EmptyFilesAndFoldersCountInTheSizeOnly) {
    SetMergeFull(true);
    SyncFileEntry* folder = Folder("folder");
    File("empty", 0, 0, 0, folder)->SetFlag(SyncFileEntry::exists, true);
    File("missing-empty", 0, 0, 0);
    SyncFileEntry* content = File("content.bin", 100, 1, 1, folder);
    std::shared_ptr<SyncPeer> peer = Peer(1, true);
    FreshHash();

    RunPass();
    const SyncPeer::SyncStats& counts = peer->GetSyncStats();
    EXPECT_EQ(counts.upFiles, 1u);
    EXPECT_EQ(counts.upBytes, content->GetSize());
    EXPECT_EQ(counts.downFiles, 0u);
    EXPECT_EQ(transfer->stats.pendingDownloadBytes, 0);
    ASSERT_NE(transfer->transferSize, nullptr);
    // Four entries: the folder, the two empty files and content.bin. The root is not counted, and
    // only content.bin adds bytes.
    EXPECT_EQ(transfer->transferSize->GetTreeSize().GetFiles(), 4u);
    EXPECT_EQ(transfer->transferSize->GetTreeSize().GetSize(), 100u);
}

// ---- Sync events

TEST_F(PeersStatTest, OnlyAChangeIntoOrOutOfTheSyncingStatesRaisesAnEvent) {
    // What the tree holds: a file to fetch (held by the peer or not) and a
    // file the peer lacks.
    struct Case {
        const char* name;
        int last;
        bool fetch;
        bool fetchSourced;
        bool send;
        int state;
        int started;
        int stopped;
    };
    // As the row names show, 3 is downloading, 4 uploading, 5 both, 6 waiting and 7 in sync. Going
    // from 6 or 7 into 3 to 5 raises started, and the way back raises stopped. Moves inside either
    // group, such as 4 to 5 or 7 to 6, raise nothing.
    const Case cases[] = {
        {"first pass, downloading", 7, true, true, false, 3, 1, 0},
        {"downloading to uploading", 3, false, false, true, 4, 0, 0},
        {"uploading to both", 4, true, true, true, 5, 0, 0},
        {"both to downloading", 5, true, true, false, 3, 0, 0},
        {"waiting to in sync", 6, false, false, false, 7, 0, 0},
        {"in sync to waiting", 7, true, false, false, 6, 0, 0},
        {"waiting to downloading", 6, true, true, false, 3, 1, 0},
        {"downloading to in sync", 3, false, false, false, 7, 0, 1},
        {"both to waiting", 5, true, false, false, 6, 0, 1},
        {"same state", 4, false, false, true, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        SetMergeFull(true);
        std::shared_ptr<SyncPeer> peer = Peer(1, true);
        if (c.fetch) {
            SyncFileEntry* fetch = File("fetch.bin", 4000, 4, 0);
            if (c.fetchSourced) Holds(*peer, *fetch, 4);
        }
        SyncFileEntry* send = File("send.bin", 4000, 4, 4);
        // The condition is inverted on purpose of the row: the peer has to hold the file for there
        // to be nothing to send.
        if (!c.send) Holds(*peer, *send, 4);
        FreshHash();
        // Seeded just before the pass, which compares its new state with this value and then
        // overwrites it.
        transfer->lastSyncStatus = c.last;
        RunPass();
        EXPECT_EQ(transfer->GetSyncState(), c.state);
        EXPECT_EQ(transfer->lastSyncStatus, c.state);
        EXPECT_EQ(heard->started, c.started);
        EXPECT_EQ(heard->stopped, c.stopped);
    }
}

TEST_F(PeersStatTest, TheFirstPassOfATransferThatSyncsRaisesStartedSyncing) {
    SetMergeFull(true);
    std::shared_ptr<SyncPeer> peer = Peer(1, true);
    Holds(*peer, *File("fetch.bin", 4000, 4, 0), 4);
    FreshHash();
    // A new transfer starts as in sync, which is why its first downloading pass counts as a
    // change. The second pass goes from 3 to 3 and stays silent.
    ASSERT_EQ(transfer->lastSyncStatus, 7);
    RunPass();
    EXPECT_EQ(heard->started, 1);
    RunPass();
    EXPECT_EQ(heard->started, 1);
}

// ---- Upload figures

TEST_F(PeersStatTest, UploadFiguresFollowAllPeersOrTheOwnFilesOfThePriorityPeers) {
    struct Case {
        const char* name;
        bool priority;
        bool mergeFull;
        bool foreignOwner;
        int64_t pending;
        int64_t figure;
        int finished;
    };
    // Pending and figure part ways in the last row: with full merging the pending bytes include
    // another agent's file, 6000, but with priority peers the figure takes own files only, so it
    // is 0. The finished event is expected only where a priority peer's figure drops from 6000 to
    // 0; without priority peers the same drop raises none.
    const Case cases[] = {
        {"no priority peers", false, true, false, 6000, 6000, 0},
        {"priority peers, own file", true, false, false, 6000, 6000, 1},
        {"priority peers, another agent's file", true, false, true, 0, 0, 0},
        {"priority peers, every peer counted", true, true, true, 6000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        SetMergeFull(c.mergeFull);
        SyncFileEntry* file = File("upload.bin", 6000, 3, 3);
        if (c.foreignOwner) file->SetOwnerIDRaw(7);
        std::shared_ptr<SyncPeer> peer = Peer(1, true, c.priority);
        // A priority peer needs both its own flag, set by Peer, and its ID in the transfer's list.
        if (c.priority) transfer->priorityPeers.push_back(peer->GetPeerID());

        RunPass();
        EXPECT_EQ(transfer->stats.pendingUploadBytes, c.pending);
        EXPECT_EQ(transfer->stats.lastUploadFigure, c.figure);
        EXPECT_EQ(transfer->stats.uploadTotal, c.figure);
        // Listeners are told the pending bytes, not the figure; the last row, with 6000 against 0,
        // tells them apart.
        EXPECT_EQ(heard->up, uint64_t(c.pending));
        EXPECT_EQ(transfer->stats.allOwnedFilesHaveRemoteCopy, !(c.priority && !c.foreignOwner));

        // The same figures again: nothing moves.
        RunPass();
        EXPECT_EQ(transfer->stats.uploadTotal, c.figure);
        EXPECT_EQ(heard->finishedUploading, 0);

        Holds(*peer, *file, 3);
        RunPass();
        EXPECT_EQ(transfer->stats.pendingUploadBytes, 0);
        EXPECT_EQ(transfer->stats.lastUploadFigure, 0);
        // Once the figure reaches 0 the total starts over too, so it does not keep the 6000 of the
        // finished upload.
        EXPECT_EQ(transfer->stats.uploadTotal, 0);
        EXPECT_EQ(heard->finishedUploading, c.finished);
        EXPECT_EQ(file->HasFlag(SyncFileEntry::hasRemoteCopy), c.priority);
        EXPECT_EQ(heard->updates, 3);
    }
}

TEST_F(PeersStatTest, UploadTotalGrowsByEachRiseOfTheFigure) {
    SetMergeFull(true);
    SyncFileEntry* first = File("first.bin", 3000, 3, 3);
    SyncFileEntry* second = File("second.bin", 5000, 5, 5);
    std::shared_ptr<SyncPeer> peer = Peer(1, true);
    Holds(*peer, *second, 5);
    RunPass();
    EXPECT_EQ(transfer->stats.uploadTotal, 3000);
    // Cuts the peer back from 5 pieces to 2, so 3 × 1000 bytes of the second file join the 3000 of
    // the first. The figure rises by 3000 and so does the total.
    Holds(*peer, *second, 2);
    RunPass();
    EXPECT_EQ(transfer->stats.pendingUploadBytes, 6000);
    EXPECT_EQ(transfer->stats.uploadTotal, 6000);
    // Now 1000 bytes of the first file and 3000 of the second are left. A fall from 6000 to 4000
    // lowers the figure but leaves the total alone, since it has not reached 0.
    Holds(*peer, *first, 2);
    RunPass();
    EXPECT_EQ(transfer->stats.pendingUploadBytes, 4000);
    EXPECT_EQ(transfer->stats.uploadTotal, 6000);
    EXPECT_EQ(transfer->stats.lastUploadFigure, 4000);
}

// ---- A large tree

TEST_F(PeersStatTest, APassOverALargeTreeGivesTheThreadBackAndSurvivesChangesBetweenSteps) {
    constexpr int kFolders = 100;
    constexpr int kFilesPerFolder = 1000;
    // All low 13 bits set, used as the scheduler's mask; the test expects at least one yield for
    // every 8192 entries.
    constexpr uint64_t kSteps = 8191;
    SetMergeFull(true);
    std::vector<std::shared_ptr<SyncPeer>> others;
    for (uint8_t n = 1; n <= 5; ++n) others.push_back(Peer(n, true));
    std::vector<SyncFileEntry*> folders;
    for (int f = 0; f < kFolders; ++f) {
        SyncFileEntry* folder = Folder("d" + std::to_string(f));
        folders.push_back(folder);
        // One file fewer than kFilesPerFolder, because the folder itself is an entry: 100 × (1 +
        // 999) gives exactly the 100000 computed below.
        for (int i = 0; i < kFilesPerFolder - 1; ++i) File("f" + std::to_string(i), 10, 1, 1, folder);
    }
    FreshHash();
    const uint64_t entries = uint64_t(kFolders) * kFilesPerFolder;

    // Each time the walk gives the thread back, a file joins the last
    // folder, which the walk has not reached yet.
    int step = 0;
    const int yields = RunPass(kSteps, [&] {
        ++step;
        File("late" + std::to_string(step), 10, 1, 1, folders[kFolders - 1]);
    });
    // 100000 / 8192 rounds down to 12, a lower bound, since files added on the way can lengthen
    // the walk.
    EXPECT_GE(yields, int(entries / (kSteps + 1)));
    EXPECT_EQ(step, yields);
    // Every peer lacks every file the walk met.
    for (const std::shared_ptr<SyncPeer>& peer : others) {
        // 100000 entries less the 100 folders leave the 99900 files built up front. Late files may
        // or may not be met, hence a minimum; as every file has 10 bytes, the byte sum must still
        // match the count exactly.
        EXPECT_GE(peer->GetSyncStats().upFiles, entries - kFolders);
        EXPECT_EQ(peer->GetSyncStats().upBytes, peer->GetSyncStats().upFiles * 10);
    }
    // However many steps the pass took, listeners hear of it once, at its end.
    EXPECT_EQ(heard->updates, 1);
}
