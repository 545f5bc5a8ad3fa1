// A peer's download queue over a real entry tree: how many downloads one
// call starts, the byte limit that follows the peer's speed, files blocked
// after repeated failures until their record expires on the core clock, a
// choked peer, filename priorities that make the queue wait or stop a
// running download, where refused files go back, files whose path holds
// a change the watcher has not checked yet, and files whose finished
// download is being put in place.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/base/CoreLock.h"
#include "core/files/jobs/PostDownloadJob.h"
#include "core/peers/DownloadQueueSorting.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "core/NullTransfer.h"
#include "core/peers/SyncPeer.h"
#include "core/TreeFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/TreeFixture.h"
#include "support/ParsedAddress.h"
#include "support/TestFolderKey.h"
#include "torrent/BaseTorrent.h"
#include "torrent/CoreTorrentRegistry.h"

namespace sync_peer_download_queue_test {

// A torrent that takes or refuses the peer and records what it is asked.
class FakeTorrent final : public BaseTorrentFile {
public:
    FakeTorrent(SyncFileEntry* entry, bool accepts) : BaseTorrentFile(nullptr), entry_(entry), accepts_(accepts) {}

    SyncFileEntry* GetEntry() const override { return entry_; }
    bool ConnectPeer(const std::shared_ptr<TorrentPeer>& peer) override {
        connects.push_back(peer);
        return accepts_;
    }
    bool DropSyncPeer(const std::shared_ptr<TorrentPeer>& /*peer*/, const char* reason) override {
        drops.emplace_back(reason);
        return true;
    }
    bool CanAddPeer() override { return true; }
    int32_t GetType() const override { return kind; }
    void OnMetadataLoaded() override {}
    void Load() override {}
    void Remove(const char* /*reason*/) override {}
    void OnTimer() override {}
    void PrintStatus() override {}
    bool CanUnload() override { return false; }
    void KillPeers(const char* /*reason*/) override {}
    std::vector<std::shared_ptr<TorrentPeer>> GetPeers() const override { return {}; }
    uint64_t GetBytesToDownload() const override { return 0; }

    std::vector<std::shared_ptr<TorrentPeer>> connects;
    std::vector<std::string> drops;
    int32_t kind = kTorrentFile;

private:
    SyncFileEntry* entry_;
    bool accepts_;
};

// The agent's torrents: built on request, found by path.
class FakeRegistry final : public CoreTorrentRegistry {
public:
    Torrent* FindTorrentForFile(const SyncFileEntry* /*entry*/) const override { return nullptr; }
    std::vector<Torrent*> FindTorrentsByPath(const std::string& path) const override {
        const auto it = byPath.find(path);
        if (it == byPath.end()) return {};
        return {it->second};
    }
    size_t GetTorrentCount() const override { return byPath.size(); }
    bool RemoveTorrentsWithPath(const std::string& /*path*/, const char* /*reason*/) override { return false; }
    Torrent* CreateTorrent(TorrentFolder& /*fc*/, SyncFileEntry& entry, int32_t /*kind*/,
                           bool /*hashExpected*/) override {
        owned.push_back(std::make_unique<FakeTorrent>(&entry, accepts));
        owned.back()->kind = kind;
        byPath[entry.GetFullPath()] = owned.back().get();
        return owned.back().get();
    }
    FakeTorrent* For(const SyncFileEntry* entry) const {
        const auto it = byPath.find(entry->GetFullPath());
        return it != byPath.end() ? it->second : nullptr;
    }

    bool accepts = true;
    int32_t kind = BaseTorrentFile::kTorrentFile;
    std::vector<std::unique_ptr<FakeTorrent>> owned;
    std::map<std::string, FakeTorrent*> byPath;
};

class QueueTransfer final : public NullTransfer {
public:
    bool CanProcessFiles() const override { return true; }
    bool ShouldRequestEntry(const SyncFileEntry& entry) const override { return unwanted.count(&entry) == 0; }
    bool TryRestoreFromArchive(SyncFileEntry* entry) override { return restorable.count(entry) != 0; }
    bool IsScanPending() const override { return scanPending; }
    bool IsPathUsedByAnotherTorrent(const SyncFileEntry& entry) const override { return loaded.count(&entry) != 0; }
    void SetDownloadFailed(SyncFileEntry* entry) override { failed.push_back(entry); }
    std::vector<std::shared_ptr<SyncPeer>> GetPeersBelow(const SyncPeer& peer) const override {
        const auto it = below.find(peer.GetPeerID());
        return it != below.end() ? it->second : std::vector<std::shared_ptr<SyncPeer>>();
    }

    std::set<const SyncFileEntry*> unwanted;
    std::set<const SyncFileEntry*> restorable;
    std::set<const SyncFileEntry*> loaded;
    bool scanPending = false;
    std::vector<SyncFileEntry*> failed;
    std::map<PeerID, std::vector<std::shared_ptr<SyncPeer>>> below;
};

// The peer with its queue in view.
// Unless a test gives it a seed, it downloads in the order files are offered.
class QueuePeer final : public SyncPeer {
public:
    template <class... Args>
    explicit QueuePeer(Args&&... args) : SyncPeer(std::forward<Args>(args)...) {
        queueOrderSeed_ = 0;
    }
    void SetQueueOrderSeed(uint64_t seed) { queueOrderSeed_ = seed; }
    std::deque<SyncFileEntry*>& Queue() { return downloadQueue_.items; }
    size_t ActiveCount() const { return activeDownloads_.size(); }
    uint64_t MaxQueued() const { return maxQueuedBytes_; }
};

// A folder tree, its controller and transfer, the agent's torrents, and a
// connected peer that holds every file it is told about. The core clock
// stands at 1000.
class DownloadQueue : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        RegisterTransferSettings(*rootSettings);
        settings = TransferSettings::CreateChild(*rootSettings);
        // The dense table: what the peer holds is what the test writes.
        settings->Set<bool>(tsid::merge_full_availability, true);
        files = std::make_shared<testsupport::TreeFilesController>(t, settings);
        transfer.controller = files;
        transfer.settings = settings;
        CoreTorrentRegistry::SetCore(&registry);
    }
    void TearDown() override {
        if (peer) peer->StopDownloadTasks();
        peer.reset();
        CoreTorrentRegistry::SetCore(nullptr);
        MessageThreadFixture::TearDown();
    }

    // Connects the peer, which starts its download tasks.
    void MakePeer() {
        peer = std::make_shared<QueuePeer>(settings, testsupport::CountingPeer(0x20), &transfer, kPeerPlain, nullptr);
        peer->UpdateEndpoint(testsupport::ParsedAddress("10.1.2.3:4000"), TCP, 0x03000000u, ByteVector(),
                             kPeerPlain);
        ASSERT_TRUE(peer->HasDownloadTasks());
        ASSERT_NE(peer->GetAvailability(), nullptr);
    }
    // A file of one piece this agent lacks and the peer holds.
    SyncFileEntry* File(const std::string& name, uint64_t size = 1) {
        SyncFileEntry* e = t.Add(&t.root(), name, FT_FILE);
        e->SetInode(nextInode++);
        e->SetSizeRaw(size);
        e->SetTotalPiecesRaw(1);
        e->SetHavePiecesRaw(0);
        e->SetFlag(SyncFileEntry::selected, true);
        if (peer) peer->GetAvailability()->SetAvailability(*e, 1, {}, 0);
        return e;
    }
    std::vector<SyncFileEntry*> Files(int count, const std::string& prefix = "f") {
        std::vector<SyncFileEntry*> out;
        for (int i = 0; i < count; ++i) out.push_back(File(prefix + std::to_string(i)));
        return out;
    }
    // A file of pieces pieces the peer holds, then three small files behind
    // it in the queue; small gets the three.
    SyncFileEntry* QueueLargeThenSmall(const std::string& tag, uint64_t size, uint32_t pieces,
                                       std::vector<SyncFileEntry*>& small) {
        SyncFileEntry* large = File("large" + tag, size);
        large->SetTotalPiecesRaw(pieces);
        peer->GetAvailability()->SetAvailability(*large, pieces, {}, 0);
        for (int i = 0; i < 3; ++i) small.push_back(File("small" + tag + "-" + std::to_string(i), 1000));
        peer->AddToDownloadQueue(large, false);
        for (SyncFileEntry* e : small) peer->AddToDownloadQueue(e, false);
        return large;
    }
    size_t Connects(const SyncFileEntry* e) const {
        const FakeTorrent* torrent = registry.For(e);
        return torrent != nullptr ? torrent->connects.size() : 0;
    }
    std::vector<std::string> PeerLines() { return LinesStartingWith("SP["); }

    tree_fixture::Tree t;
    std::shared_ptr<TransferSettings> rootSettings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<testsupport::TreeFilesController> files;
    QueueTransfer transfer;
    FakeRegistry registry;
    std::shared_ptr<QueuePeer> peer;
    uint64_t nextInode = 1;
};

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// One call starts at most a tenth of peer_max_active_downloads, and never
// fewer than ten; the rest waits in the queue, in order.
TEST_F(DownloadQueue, OneCallStartsATenthOfThePeerLimit) {
    const struct Row {
        int peerMax;
        size_t started;
    } rows[] = {{50, 10}, {500, 50}, {20, 10}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.peerMax);
        settings->Set<int>(tsid::peer_max_active_downloads, r.peerMax);
        MakePeer();
        const std::vector<SyncFileEntry*> entries = Files(60, "p" + std::to_string(r.peerMax) + "-");
        for (SyncFileEntry* e : entries) ASSERT_TRUE(peer->AddToDownloadQueue(e, false));

        EXPECT_TRUE(peer->ProcessDownloadQueue());
        EXPECT_EQ(peer->ActiveCount(), r.started);
        ASSERT_EQ(peer->Queue().size(), entries.size() - r.started);
        EXPECT_EQ(peer->Queue().front(), entries[r.started]);
        for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(Connects(entries[i]), i < r.started ? 1u : 0u) << i;
        peer->StopDownloadTasks();
    }
}

// Under no sorting an agent's own seed orders the queue: two agents offered
// the same files start different ones, each in its seed's order.
TEST_F(DownloadQueue, EachAgentStartsTheFilesInItsOwnOrder) {
    settings->Set<int>(tsid::peer_max_active_downloads, 50);
    const std::vector<SyncFileEntry*> entries = Files(60, "spread-");
    std::vector<std::set<SyncFileEntry*>> started;
    for (const uint64_t seed : {uint64_t{0x1234567}, uint64_t{0x89abcdef}}) {
        SCOPED_TRACE(seed);
        registry.byPath.clear();
        MakePeer();
        peer->SetQueueOrderSeed(seed);
        for (SyncFileEntry* e : entries) {
            peer->GetAvailability()->SetAvailability(*e, 1, {}, 0);
            ASSERT_TRUE(peer->AddToDownloadQueue(e, false));
        }
        PeerEntryQueue expected(100);
        for (SyncFileEntry* e : entries) expected.items.push_back(e);
        SpreadDownloadQueue(seed, expected);
        EXPECT_TRUE(peer->ProcessDownloadQueue());
        ASSERT_EQ(peer->ActiveCount(), 10u);
        std::set<SyncFileEntry*> first;
        for (size_t i = 0; i < entries.size(); ++i) {
            SyncFileEntry* e = expected.items[i];
            EXPECT_EQ(Connects(e), i < 10 ? 1u : 0u) << i;
            if (i < 10) first.insert(e);
        }
        EXPECT_EQ(peer->Queue().front(), expected.items[10]);
        started.push_back(first);
        peer->StopDownloadTasks();
    }
    EXPECT_NE(started[0], started[1]);
}

// The walk stops before the entry that would pass a limit: the bytes in
// flight, the peer's active downloads or the folder's; a selective-sync
// folder ignores the peer's limits.
TEST_F(DownloadQueue, WalkStopsAtTheByteAndDownloadLimits) {
    const struct Row {
        const char* name;
        int queueBytes, peerMax, folderMax;
        bool selective;
        size_t started;
        const char* line;
    } rows[] = {
        {"bytes in flight", 3000, 30, 1000, false, 3, "downloading:3/3000 limit:3000"},
        {"selective sync ignores the bytes", 3000, 30, 1000, true, 10, "downloading:10/10000"},
        {"peer's active downloads", 1 << 30, 4, 1000, false, 4, "downloading:4/4000"},
        {"folder's active downloads", 1 << 30, 30, 2, false, 2, "max number of downloads reached (2/2)"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        settings->Set<int>(tsid::peer_min_queue, r.queueBytes);
        settings->Set<int>(tsid::peer_max_queue, r.queueBytes);
        settings->Set<int>(tsid::peer_max_active_downloads, r.peerMax);
        settings->Set<int>(tsid::max_active_downloads, r.folderMax);
        files->selectiveSync = r.selective;
        MakePeer();
        std::vector<SyncFileEntry*> entries;
        for (int i = 0; i < 12; ++i) entries.push_back(File("l" + std::to_string(n++), 1000));
        for (SyncFileEntry* e : entries) peer->AddToDownloadQueue(e, false);
        PeerLines();

        peer->ProcessDownloadQueue();
        EXPECT_EQ(peer->ActiveCount(), r.started);
        EXPECT_EQ(peer->Queue().size(), entries.size() - r.started);
        EXPECT_EQ(peer->Queue().front(), entries[r.started]);
        EXPECT_TRUE(Contains(PeerLines(), r.line));
        peer->StopDownloadTasks();
        peer.reset();
        registry.byPath.clear();
        registry.owned.clear();
    }
}

// A piece download has no more in flight than its connection may ask for
// (the receive budget): the files behind a large one start beside it under
// a limit above that. A direct transfer holds its whole file in flight.
TEST_F(DownloadQueue, ALargePieceDownloadCountsOnlyWhatItMayAskFor) {
    constexpr uint64_t kLarge = 512ull << 20;
    constexpr int kLimit = 40 << 20;
    const struct Row {
        const char* name;
        int32_t kind;
        size_t smallStarted;
    } rows[] = {{"piece download", BaseTorrentFile::kTorrentFile, 3},
                {"direct transfer", BaseTorrentFile::kDirectTorrentV3, 0}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        settings->Set<int>(tsid::peer_min_queue, kLimit);
        settings->Set<int>(tsid::peer_max_queue, kLimit);
        registry.kind = r.kind;
        MakePeer();
        const std::string tag = std::to_string(n++);
        std::vector<SyncFileEntry*> small;
        SyncFileEntry* large = QueueLargeThenSmall(tag, kLarge, 1024, small);

        peer->ProcessDownloadQueue();
        ASSERT_EQ(Connects(large), 1u);
        size_t started = 0;
        for (SyncFileEntry* e : small) started += Connects(e);
        EXPECT_EQ(started, r.smallStarted);
        peer->StopDownloadTasks();
        peer.reset();
        registry.byPath.clear();
        registry.owned.clear();
    }
    registry.kind = BaseTorrentFile::kTorrentFile;
}

// A walk stopped by the folder's limit comes back by itself: the folder's
// torrents finish and leave at the controller's tick, which tells no peer,
// and the queued files start a second later with no other call.
TEST_F(DownloadQueue, AWalkStoppedByTheFolderLimitResumesOnceTorrentsLeave) {
    settings->Set<int>(tsid::max_active_downloads, 2);
    MakePeer();
    // The first tree walk is done before the files exist: no walk comes
    // back to the queue later.
    for (int i = 0; i < 3; ++i) Cycle();
    const std::vector<SyncFileEntry*> entries = Files(4, "w");
    for (SyncFileEntry* e : entries) peer->AddToDownloadQueue(e, false);
    peer->ProcessDownloadQueue();
    ASSERT_EQ(peer->Queue().size(), 2u);
    EXPECT_TRUE(Contains(PeerLines(), "max number of downloads reached (2/2)"));

    // Both downloads end; their torrents leave the registry.
    for (size_t i = 0; i < 2; ++i) {
        peer->RemoveActiveDownload(entries[i]);
        registry.byPath.erase(entries[i]->GetFullPath());
    }
    // The next cycles run the per-second steps.
    g_testSteadySeconds = 1003;
    EXPECT_TRUE(CycleUntil([&] { return Connects(entries[2]) == 1 && Connects(entries[3]) == 1; },
                           std::chrono::seconds(10)));
}

// A finished download's torrent leaves with its entry changed version: the
// transfer hears an unload without an entry. A connected peer whose walk the
// folder's limit stopped goes on in that cycle, with no per-second step; an
// offline peer and a peer that waits for nothing are left alone, and a
// folder still at its limit starts nothing.
TEST_F(DownloadQueue, ATorrentLeavingResumesAWalkTheFolderLimitStoppedInTheSameCycle) {
    settings->Set<int>(tsid::max_active_downloads, 2);
    MakePeer();
    auto idle = std::make_shared<QueuePeer>(settings, testsupport::CountingPeer(0x21), &transfer, kPeerPlain, nullptr);
    idle->UpdateEndpoint(testsupport::ParsedAddress("10.1.2.4:4000"), TCP, 0x03000000u, ByteVector(), kPeerPlain);
    auto offline = std::make_shared<QueuePeer>(settings, testsupport::CountingPeer(0x22), &transfer, kPeerPlain, nullptr);
    transfer.peers = {offline, idle, peer};
    for (int i = 0; i < 3; ++i) Cycle();
    const std::vector<SyncFileEntry*> entries = Files(4, "g");
    for (SyncFileEntry* e : entries) peer->AddToDownloadQueue(e, false);
    peer->ProcessDownloadQueue();
    ASSERT_EQ(peer->Queue().size(), 2u);
    // The retry's first run comes at once and finds the limit again: the
    // next one waits for the next second.
    Cycle();
    ASSERT_EQ(peer->Queue().size(), 2u);

    for (size_t i = 0; i < 2; ++i) {
        peer->RemoveActiveDownload(entries[i]);
        registry.byPath.erase(entries[i]->GetFullPath());
    }
    // Other torrents still hold the folder at its limit: nothing starts.
    registry.byPath["/elsewhere/a"] = nullptr;
    registry.byPath["/elsewhere/b"] = nullptr;
    TakeNewLogTexts();
    transfer.OnFileDownloadError(nullptr, nullptr, 0, 0);
    Cycle();
    EXPECT_EQ(peer->Queue().size(), 2u);

    registry.byPath.erase("/elsewhere/a");
    registry.byPath.erase("/elsewhere/b");
    transfer.OnFileDownloadError(nullptr, nullptr, 0, 0);
    Cycle();
    EXPECT_EQ(Connects(entries[2]), 1u);
    EXPECT_EQ(Connects(entries[3]), 1u);
    EXPECT_TRUE(peer->Queue().empty());
    const std::vector<std::string> runs = LinesStartingWith("ScheduledTask: \"SyncPeer::ProcessDownloadQueue\"");
    ASSERT_EQ(runs.size(), 1u) << "only the peer that waited runs its queue";
    EXPECT_NE(runs[0].find("a torrent of the folder left"), std::string::npos);
    idle->StopDownloadTasks();
    transfer.peers.clear();
}

// A large download alone holds the bytes in flight at the limit and no other
// download is left to end and call the queue back: its data does. The walk
// runs again in the cycle after enough arrived to bring the bytes in flight
// under the limit, not before; in the same cycle once the data's rate lifts
// a limit that stood at its floor; and in the next second under a limit
// that grew by a setting.
TEST_F(DownloadQueue, AWalkStoppedByTheByteLimitResumesOnceTheBytesInFlightFallBelowIt) {
    enum class Lift { kData, kRate, kSetting };
    const struct Row {
        const char* name;
        Lift lift;
    } rows[] = {{"the large file's data arrives", Lift::kData},
                {"the data's rate lifts the limit", Lift::kRate},
                {"a setting lifts the limit", Lift::kSetting}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SetSecond(1000);
        settings->Set<int>(tsid::peer_min_queue, 3000);
        // The rate's row: its first sample of 1000 bytes reads 1250 bytes a
        // second, 25000 in flight at the factor 20.
        settings->Set<int>(tsid::peer_max_queue, r.lift == Lift::kRate ? 1 << 30 : 3000);
        settings->Set<double>(tsid::peer_queue_factor, r.lift == Lift::kRate ? 20.0 : 2.0);
        MakePeer();
        for (int i = 0; i < 3; ++i) Cycle();
        const std::string tag = std::to_string(n++);
        // Four pieces of 1000 bytes, then three files of one.
        std::vector<SyncFileEntry*> small;
        SyncFileEntry* large = QueueLargeThenSmall(tag, 4000, 4, small);
        peer->ProcessDownloadQueue();
        ASSERT_EQ(Connects(large), 1u);
        ASSERT_EQ(peer->Queue().size(), 3u);
        // The run the stop asks for finds the limit again.
        Cycle();
        ASSERT_EQ(Connects(small[0]), 0u);

        switch (r.lift) {
            case Lift::kData:
                // One piece in: 3000 bytes still in flight, at the limit.
                large->SetHavePiecesRaw(1);
                peer->OnDataReceived(1000);
                Cycle();
                EXPECT_EQ(Connects(small[0]), 0u);
                large->SetHavePiecesRaw(2);
                peer->OnDataReceived(1000);
                TakeNewLogTexts();
                Cycle();
                // 2000 in flight: one more file of 1000 fits.
                EXPECT_EQ(Connects(small[0]), 1u);
                EXPECT_EQ(Connects(small[1]), 0u);
                EXPECT_EQ(LinesStartingWith("ScheduledTask: \"SyncPeer::ProcessDownloadQueue\"").size(), 1u);
                // A third piece, and a walk at once (a download's end calls
                // one): the walk asked for is that one, not one more.
                large->SetHavePiecesRaw(3);
                peer->OnDataReceived(1000);
                peer->ProcessDownloadQueue();
                EXPECT_EQ(Connects(small[1]), 1u);
                Cycle();
                EXPECT_TRUE(LinesStartingWith("ScheduledTask: \"SyncPeer::ProcessDownloadQueue\"").empty());
                break;
            case Lift::kRate:
                // 3000 still in flight would wait under the floor.
                large->SetHavePiecesRaw(1);
                peer->OnDataReceived(1000);
                Cycle();
                for (SyncFileEntry* e : small) EXPECT_EQ(Connects(e), 1u);
                break;
            case Lift::kSetting:
                settings->Set<int>(tsid::peer_min_queue, 7000);
                TakeNewLogTexts();
                Cycle();
                EXPECT_EQ(Connects(small[0]), 0u) << "the same second";
                g_testSteadySeconds = 1001;
                Cycle();
                for (SyncFileEntry* e : small) EXPECT_EQ(Connects(e), 1u);
                EXPECT_EQ(LinesStartingWith("ScheduledTask: \"SyncPeer::ProcessDownloadQueue\"").size(), 1u);
                break;
        }
        peer->StopDownloadTasks();
        peer.reset();
        registry.byPath.clear();
        registry.owned.clear();
    }
    settings->Set<double>(tsid::peer_queue_factor, 2.0);
}

// Direct transfers at the byte limit: each one's end calls the queue back,
// its bytes counted only after; neither the data nor the clock adds a run.
TEST_F(DownloadQueue, DirectTransfersAtTheByteLimitLeaveTheWalkToTheirEnds) {
    settings->Set<int>(tsid::peer_min_queue, 3000);
    settings->Set<int>(tsid::peer_max_queue, 3000);
    registry.kind = BaseTorrentFile::kDirectTorrentV3;
    MakePeer();
    for (int i = 0; i < 3; ++i) Cycle();
    std::vector<SyncFileEntry*> entries;
    for (int i = 0; i < 4; ++i) entries.push_back(File("direct" + std::to_string(i), 1000));
    for (SyncFileEntry* e : entries) peer->AddToDownloadQueue(e, false);
    peer->ProcessDownloadQueue();
    ASSERT_EQ(peer->Queue().size(), 1u);
    TakeNewLogTexts();
    peer->OnDataReceived(3000);
    Cycle();
    g_testSteadySeconds = 1001;
    Cycle();
    EXPECT_EQ(Connects(entries[3]), 0u);
    EXPECT_TRUE(LinesStartingWith("ScheduledTask: \"SyncPeer::ProcessDownloadQueue\"").empty());
}

// Downloads that end in one cycle share one run of the queue, at the
// cycle's end: each run walks every running download, and small files end by
// the dozen. The files waiting behind them all start in that cycle.
TEST_F(DownloadQueue, DownloadsEndingInOneCycleShareOneRunOfTheQueue) {
    registry.kind = BaseTorrentFile::kDirectTorrentV3;
    settings->Set<int>(tsid::peer_max_active_downloads, 50);
    MakePeer();
    for (int i = 0; i < 3; ++i) Cycle();
    const std::vector<SyncFileEntry*> entries = Files(14, "end");
    for (SyncFileEntry* e : entries) peer->AddToDownloadQueue(e, false);
    peer->ProcessDownloadQueue();
    ASSERT_EQ(peer->ActiveCount(), 10u);
    ASSERT_EQ(peer->Queue().size(), 4u);
    TakeNewLogTexts();

    for (size_t i = 0; i < 4; ++i) peer->OnTorrentConnectionChanged(registry.For(entries[i]), true, 0, "done");
    EXPECT_EQ(peer->ActiveCount(), 6u);
    for (size_t i = 10; i < 14; ++i) EXPECT_EQ(Connects(entries[i]), 0u) << i;
    Cycle();
    for (size_t i = 10; i < 14; ++i) EXPECT_EQ(Connects(entries[i]), 1u) << i;
    EXPECT_EQ(peer->ActiveCount(), 10u);
    EXPECT_TRUE(peer->Queue().empty());
    const std::vector<std::string> runs = LinesStartingWith("ScheduledTask: \"SyncPeer::ProcessDownloadQueue\"");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].find("a download from the peer ended"), std::string::npos) << runs[0];
}

// The byte limit is the peer's speed times the factor, the factor held to
// 0.1 .. 20, then bounded by peer_max_queue and peer_min_queue (the lower
// bound winning when they cross).
TEST_F(DownloadQueue, QueueLimitFollowsSpeedWithinClampedFactor) {
    constexpr uint64_t kSpeed = 100'000'000;
    const struct Row {
        double factor;
        int minQueue, maxQueue;
        uint64_t limit;
    } rows[] = {
        {0.0, 1, 2'147'483'647, 10'000'000},     {0.05, 1, 2'147'483'647, 10'000'000},
        {2.0, 1, 2'147'483'647, 200'000'000},    {100.0, 1, 2'147'483'647, 2'000'000'000},
        {5.0, 1, 268'435'456, 268'435'456},      {0.1, 20'000'000, 2'147'483'647, 20'000'000},
        {2.0, 300'000'000, 1'000, 300'000'000},
    };
    MakePeer();
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.factor << " " << r.minQueue << ".." << r.maxQueue);
        settings->Set<double>(tsid::peer_queue_factor, r.factor);
        settings->Set<int>(tsid::peer_min_queue, r.minQueue);
        settings->Set<int>(tsid::peer_max_queue, r.maxQueue);
        peer->UpdateQueueLimit(kSpeed);
        EXPECT_EQ(peer->MaxQueued(), r.limit);
    }
}

// Two failures still let the file be tried; the third blocks it until
// reset_file_error_interval seconds after the last failure, when the expiry
// offers it again (not while the queue holds files).
TEST_F(DownloadQueue, ThirdFailureBlocksTheFileUntilItsRecordExpires) {
    MakePeer();
    SyncFileEntry* e = File("a.bin");
    SyncFileEntry* other = File("b.bin");
    for (int i = 0; i < 2; ++i) peer->RecordFailedDownload(e, "broken pipe");
    EXPECT_FALSE(peer->IsDownloadBlocked(e));
    peer->OnFileWantsDownload(e, true);
    EXPECT_EQ(Connects(e), 1u);
    peer->RemoveActiveDownload(e);

    SetSecond(1010);
    peer->RecordFailedDownload(e, "broken pipe");
    ASSERT_NE(peer->GetFailureCount(e), nullptr);
    EXPECT_EQ(*peer->GetFailureCount(e), 3u);
    EXPECT_TRUE(peer->IsDownloadBlocked(e));
    EXPECT_TRUE(Contains(PeerLines(), "Blocked downloading file \"a.bin\" due broken pipe"));
    peer->OnFileWantsDownload(e, true);
    EXPECT_EQ(Connects(e), 1u) << "a blocked file is dropped from the queue";
    EXPECT_TRUE(peer->Queue().empty());

    SetSecond(1069);
    EXPECT_FALSE(peer->ExpireFailedDownloads());
    EXPECT_TRUE(peer->IsDownloadBlocked(e));

    SetSecond(1070);
    registry.accepts = false;
    peer->OnFileWantsDownload(other, true);  // refused: stays queued
    ASSERT_EQ(peer->Queue().size(), 1u);
    EXPECT_FALSE(peer->ExpireFailedDownloads()) << "waits while the queue holds files";
    EXPECT_TRUE(peer->IsDownloadBlocked(e));

    peer->Queue().clear();
    registry.accepts = true;
    EXPECT_TRUE(peer->ExpireFailedDownloads());
    EXPECT_EQ(peer->GetFailureCount(e), nullptr);
    EXPECT_EQ(Connects(e), 2u);
    EXPECT_EQ(peer->GetActiveDownload(e), registry.For(e));
}

// A choked peer queues nothing; unchoked, its new tree walk offers the same
// files again and they start.
TEST_F(DownloadQueue, ChokedPeerIgnoresOffersAndItsWalkOffersThemAfterUnchoke) {
    MakePeer();
    const std::vector<SyncFileEntry*> entries = Files(3);
    SetSecond(2000);
    ASSERT_TRUE(peer->Choke());
    for (SyncFileEntry* e : entries) peer->OnFileWantsDownload(e, true);
    EXPECT_TRUE(peer->Queue().empty());
    EXPECT_EQ(peer->ActiveCount(), 0u);
    EXPECT_TRUE(registry.owned.empty());

    peer->Unchoke();
    ASSERT_TRUE(peer->HasDownloadTasks());
    for (int i = 0; i < 5 && peer->ActiveCount() < entries.size(); ++i) Cycle();
    for (SyncFileEntry* e : entries) EXPECT_EQ(Connects(e), 1u);
    EXPECT_TRUE(peer->Queue().empty());
}

// The tree walk waits while the queue is more than a fifth full, with no
// hold on the tree, and goes on from the same entry once resumed.
TEST_F(DownloadQueue, TreeWalkWaitsWhileTheQueueIsOverAFifthFull) {
    settings->Set<int>(tsid::peer_download_queue_size, 10);
    MakePeer();
    const std::vector<SyncFileEntry*> entries = Files(5);
    registry.accepts = false;
    for (int i = 0; i < 5; ++i) Cycle();
    ASSERT_EQ(peer->Queue(), (std::deque<SyncFileEntry*>{entries[0], entries[1], entries[2]}));
    EXPECT_EQ(registry.owned.size(), 3u) << "the offered files were processed before the wait";
    EXPECT_EQ(Connects(entries[3]), 0u);

    peer->Queue().clear();
    registry.accepts = true;
    peer->OnFilesQueueProcessed();
    for (int i = 0; i < 5; ++i) Cycle();
    EXPECT_EQ(Connects(entries[3]), 1u);
    EXPECT_EQ(Connects(entries[4]), 1u);
    EXPECT_TRUE(peer->Queue().empty());
}

// With filename priorities the queue front meets the running downloads: a
// lower front waits behind them, a higher one stops them and starts.
TEST_F(DownloadQueue, FilenamePrioritiesWaitOrStopRunningDownloads) {
    const struct Row {
        const char* name;
        int front;
        bool frontStarts;
        bool runningStopped;
        const char* line;
    } rows[] = {
        {"lower front waits", 5, false, false, "download queue processing will be postponed"},
        {"higher front stops the running one", 20, true, true, "stopped 1 lower priority downloads"},
        {"equal front starts beside it", 10, true, false, "connect files to peer"},
    };
    MakePeer();
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        t.ctx->downloadQueueSorting = std::make_shared<const DownloadQueueSortingByFilename>(
            "10 /^running/\n" + std::to_string(r.front) + " /^front/");
        SyncFileEntry* running = File("running" + std::to_string(n));
        SyncFileEntry* front = File("front" + std::to_string(n++));
        peer->OnFileWantsDownload(running, true);
        ASSERT_EQ(Connects(running), 1u);
        PeerLines();

        peer->OnFileWantsDownload(front, true);
        const std::vector<std::string> lines = PeerLines();
        EXPECT_EQ(Connects(front), r.frontStarts ? 1u : 0u);
        EXPECT_EQ(peer->Queue().size(), r.frontStarts ? 0u : 1u);
        EXPECT_EQ(registry.For(running)->drops.size(), r.runningStopped ? 1u : 0u);
        if (r.runningStopped) {
            EXPECT_NE(registry.For(running)->drops[0].find("because more priority file(s) found in download queue"),
                      std::string::npos);
        }
        EXPECT_TRUE(Contains(lines, r.line));
        peer->StopDownloadTasks();
        peer->StartDownloadTasks();
    }
}

// Files whose torrents refuse the peer come back: to the front in the order
// they had when a sorting orders the queue, else to the back.
TEST_F(DownloadQueue, RefusedFilesReturnToFrontWithSortingElseBack) {
    for (const bool sorted : {true, false}) {
        SCOPED_TRACE(sorted ? "sorted" : "unsorted");
        // Distinct priorities: the sort keeps no order among equals.
        t.ctx->downloadQueueSorting =
            sorted ? std::make_shared<const DownloadQueueSortingByFilename>("3 /^srefused0$/\n2 /^srefused1$/\n"
                                                                            "1 /^srefused2$/")
                   : nullptr;
        settings->Set<int>(tsid::peer_max_active_downloads, 30);
        MakePeer();
        const std::string prefix = sorted ? "s" : "u";
        const std::vector<SyncFileEntry*> refused = Files(3, prefix + "refused");
        const std::vector<SyncFileEntry*> later = Files(10, prefix + "later");
        registry.accepts = false;
        for (SyncFileEntry* e : refused) ASSERT_TRUE(registry.CreateTorrent(*files, *e, 3, false));
        registry.accepts = true;
        // Ten of the rest start (the cap), the last waits behind them.
        for (SyncFileEntry* e : refused) peer->AddToDownloadQueue(e, false);
        for (SyncFileEntry* e : later) peer->AddToDownloadQueue(e, false);
        peer->AddToDownloadQueue(File(prefix + "last"), false);

        peer->ProcessDownloadQueue();
        const std::deque<SyncFileEntry*>& queue = peer->Queue();
        ASSERT_EQ(queue.size(), 4u);
        const size_t at = sorted ? 0 : 1;
        EXPECT_EQ(std::vector<SyncFileEntry*>(queue.begin() + at, queue.begin() + at + 3), refused);
        EXPECT_TRUE(Contains(PeerLines(), "returning 3 files back to queue"));
        peer->StopDownloadTasks();
        peer.reset();
    }
    t.ctx->downloadQueueSorting = nullptr;
}

// What leaves the queue without a download, and what the transfer hears:
// a path another torrent holds while a scan is pending is tried again soon.
TEST_F(DownloadQueue, EntriesDroppedBeforeAnyTorrent) {
    MakePeer();
    SyncFileEntry* blocked = File("blocked");
    SyncFileEntry* unwanted = File("unwanted");
    SyncFileEntry* restored = File("restored");
    SyncFileEntry* scanning = File("scanning");
    SyncFileEntry* notHeld = File("not-held");
    SyncFileEntry* good = File("good");
    for (int i = 0; i < 3; ++i) peer->RecordFailedDownload(blocked, "x");
    transfer.unwanted.insert(unwanted);
    transfer.restorable.insert(restored);
    transfer.scanPending = true;
    transfer.loaded.insert(scanning);
    peer->GetAvailability()->SetAvailability(*notHeld, EntryAvailability::kNotHeld, {}, 0);
    for (SyncFileEntry* e : {blocked, unwanted, restored, scanning, notHeld, good}) peer->AddToDownloadQueue(e, false);

    peer->ProcessDownloadQueue();
    EXPECT_TRUE(peer->Queue().empty());
    EXPECT_EQ(registry.owned.size(), 1u);
    EXPECT_EQ(Connects(good), 1u);
    EXPECT_EQ(transfer.failed, std::vector<SyncFileEntry*>{scanning});
    // Held only until the other torrent leaves, not until the error reset.
    EXPECT_TRUE(Contains(PeerLines(), "path of \"scanning\" is used by another torrent, again in 3 s"))
        << testing::PrintToString(PeerLines());
}

// The watcher holds a change at a file's path unchecked (the user's file,
// written there while the peer's version came, held back by the folder's
// delay): its download waits a passing failure's back-off each time instead
// of fetching bytes the placing would throw away, but only while the
// passing retries last, so that a change never checked cannot keep the
// file away for good. A file beside it downloads at once.
TEST_F(DownloadQueue, AnUncheckedChangeAtThePathDefersTheDownloadWhileThePassingRetriesLast) {
    // The core's context with the folder scanners, the test's own until it ends.
    struct ContextScope {
        ~ContextScope() { SyncMessageThread::Get().RegisterCompleteQueues(previous); }
        std::shared_ptr<RunContext> previous = SyncMessageThread::Get().GetRunContext();
    } scope;
    auto context = std::make_shared<RunContext>();
    context->scannerHolder = std::make_shared<SyncFolderScannerHolder>(rootSettings);
    SyncMessageThread::Get().RegisterCompleteQueues(context);
    MakePeer();
    SyncFileEntry* held = File("held.bin");
    SyncFileEntry* beside = File("beside.bin");
    const std::shared_ptr<SyncFolderScanner> scanner = files->GetFolderScanner();
    ASSERT_NE(scanner, nullptr);
    scanner->PostHeldPath(files->GetFullPath("held.bin"), 600);
    ASSERT_TRUE(files->IsScanPendingUnder(held));

    for (const int backoff : {3, 6, 12, 24}) {
        SCOPED_TRACE(backoff);
        TakeNewLogTexts();
        peer->AddToDownloadQueue(held, false);
        peer->ProcessDownloadQueue();
        EXPECT_EQ(Connects(held), 0u);
        EXPECT_TRUE(Contains(PeerLines(), "change at the path of \"held.bin\" not checked yet, again in " +
                                              std::to_string(backoff) + " s"))
            << testing::PrintToString(PeerLines());
        if (backoff == 3) {
            peer->AddToDownloadQueue(beside, false);
            peer->ProcessDownloadQueue();
            EXPECT_EQ(Connects(beside), 1u);
        }
    }
    // The retries are spent and the change is still not checked.
    peer->AddToDownloadQueue(held, false);
    peer->ProcessDownloadQueue();
    EXPECT_EQ(Connects(held), 1u);
    EXPECT_EQ(transfer.failed, std::vector<SyncFileEntry*>(4, held));
}

// A finished download of the file waits for its placement: a torrent loaded
// now would write into the partial file as it becomes the live file. The
// file waits in the queue, and downloads should the placement end without
// the file in place.
TEST_F(DownloadQueue, AFileWhoseDownloadIsBeingPutInPlaceWaitsInTheQueue) {
    MakePeer();
    SyncFileEntry* placing = File("placing");
    auto placement = std::make_unique<FixSuffixOnFileJob>(files.get(), placing, 0, false);
    peer->AddToDownloadQueue(placing, false);
    peer->ProcessDownloadQueue();
    EXPECT_EQ(registry.For(placing), nullptr);
    EXPECT_EQ(peer->Queue(), std::deque<SyncFileEntry*>{placing});

    {
        CoreLockGuard lock;
        placement.reset();
    }
    peer->ProcessDownloadQueue();
    EXPECT_EQ(Connects(placing), 1u);
    EXPECT_TRUE(peer->Queue().empty());
}

// A file found on a priority peer stops its piece downloads on the peers
// ranked below that one (other kinds are left alone), and is queued here
// only when this peer is the priority peer.
TEST_F(DownloadQueue, FileFoundOnPriorityPeerStopsLowerRankedDownloads) {
    MakePeer();
    const PeerID priorityId = testsupport::CountingPeer(0x40);
    auto priority = std::make_shared<QueuePeer>(settings, priorityId, &transfer, kPeerPlain, nullptr);
    auto lower = std::make_shared<QueuePeer>(settings, testsupport::CountingPeer(0x60), &transfer, kPeerPlain, nullptr);
    transfer.peers = {peer, priority, lower};
    transfer.below[priorityId] = {peer, lower};
    SyncFileEntry* pieces = File("pieces.bin");
    SyncFileEntry* direct = File("direct.bin");
    for (SyncFileEntry* e : {pieces, direct}) ASSERT_TRUE(registry.CreateTorrent(*files, *e, 3, false));
    registry.For(direct)->kind = BaseTorrentFile::kDirectTorrentV3;
    lower->AddActiveDownload(pieces, registry.For(pieces));
    lower->AddActiveDownload(direct, registry.For(direct));
    PeerLines();

    peer->OnFileFoundOnPriorityPeer(pieces, priorityId);
    peer->OnFileFoundOnPriorityPeer(direct, priorityId);
    ASSERT_EQ(registry.For(pieces)->drops.size(), 1u);
    EXPECT_EQ(registry.For(pieces)->drops[0], "stop downloading file \"pieces.bin\" from non priority peer " +
                                                  lower->GetPeerID().ToBase32());
    EXPECT_TRUE(registry.For(direct)->drops.empty());
    EXPECT_TRUE(Contains(PeerLines(), "StopDownloading: ignore file \"direct.bin\" because torrent type = 2"));
    EXPECT_TRUE(peer->Queue().empty());

    SyncFileEntry* mine = File("mine.bin");
    peer->OnFileFoundOnPriorityPeer(mine, peer->GetPeerID());
    EXPECT_EQ(peer->Queue(), std::deque<SyncFileEntry*>{mine});
    transfer.peers.clear();
}

}  // namespace sync_peer_download_queue_test
