// Files a low-ranked peer wants are first looked for on the folder's
// priority peers: found on the first priority peer that has them, missing
// when every priority peer has answered, kept for the next run while one
// has not; the queue's fill level that pauses the peer's tree walk; who
// counts as already downloading a file; and the peer's side: where an
// offered file goes, and the walk that waits for the finder and goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/FilesAvailability.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/peers/PriorityFilesFinder.h"
#include "core/peers/SyncPeer.h"
#include "core/TreeFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/TreeFixture.h"
#include "support/ParsedAddress.h"
#include "support/TestFolderKey.h"

namespace priority_files_finder_test {

class FinderTransfer final : public NullTransfer {
public:
    bool CanProcessFiles() const override { return true; }
    bool ShouldRequestEntry(const SyncFileEntry&) const override { return true; }
    // Queued files stay in the peer's queue, in view.
    bool CanLoadTorrents(int32_t) override { return false; }
    uint8_t GetClusterType() const override { return clusterType; }
    std::vector<std::shared_ptr<SyncPeer>> GetPeersAbove(const SyncPeer& peer) const override {
        const auto it = above.find(peer.GetPeerID());
        return it != above.end() ? it->second : std::vector<std::shared_ptr<SyncPeer>>();
    }
    bool HasPeerPriorityPolicy() const override { return policy; }
    int32_t GetPeerPriorityRank(const SyncPeer& peer) const override {
        const auto it = ranks.find(peer.GetPeerID());
        return it != ranks.end() ? it->second : -1;
    }

    uint8_t clusterType = 0;
    bool policy = false;
    std::map<PeerID, std::vector<std::shared_ptr<SyncPeer>>> above;
    std::map<PeerID, int32_t> ranks;
};

class ProbePeer final : public SyncPeer {
public:
    using SyncPeer::SyncPeer;
    const std::deque<SyncFileEntry*>& Queue() const { return downloadQueue_.items; }
    PriorityFilesFinder* Finder() const { return priorityFilesFinder_.get(); }
    ScheduledBaseCoTask<CoTask::LazyTask>* Walk() const { return findFilesToDownloadTask_.get(); }
};

// What the finder reports, in order.
class Recorder final : public PriorityFilesFinderListener {
public:
    void OnFileFoundOnPriorityPeer(SyncFileEntry* entry, const PeerID& peer) override {
        calls.push_back({"found", entry, peer});
        if (onFound) onFound();
    }
    void OnFileMissingOnPriorityPeers(SyncFileEntry* entry,
                                      const std::vector<std::shared_ptr<SyncPeer>>& peers) override {
        calls.push_back({"missing", entry, PeerID()});
        missingPeers = peers.size();
    }
    void OnFileDownloadingOnPriorityPeer(SyncFileEntry* entry, const PeerID& peer) override {
        calls.push_back({"downloading", entry, peer});
    }
    void OnFilesQueueProcessed() override { calls.push_back({"processed", nullptr, PeerID()}); }

    struct Call {
        std::string what;
        SyncFileEntry* entry;
        PeerID peer;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    size_t missingPeers = 0;
    std::function<void()> onFound;
};

// A folder tree with its controller and transfer. Peers keep partial
// records unless made with full ones; the core clock stands at 1000.
class PriorityFinder : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        RegisterTransferSettings(*rootSettings);
        settings = TransferSettings::CreateChild(*rootSettings);
        fullSettings = TransferSettings::CreateChild(*settings);
        fullSettings->Set<bool>(tsid::merge_full_availability, true);
        files = std::make_shared<testsupport::TreeFilesController>(t, settings);
        transfer.controller = files;
        transfer.settings = settings;
    }
    void TearDown() override {
        for (const std::shared_ptr<ProbePeer>& peer : made) peer->StopDownloadTasks();
        made.clear();
        MessageThreadFixture::TearDown();
    }

    std::shared_ptr<ProbePeer> Peer(uint8_t seed, bool fullRecord = false) {
        made.push_back(std::make_shared<ProbePeer>(fullRecord ? fullSettings : settings,
                                                   testsupport::CountingPeer(seed), &transfer, kPeerPlain, nullptr));
        return made.back();
    }
    // Connected: its download tasks run.
    std::shared_ptr<ProbePeer> ConnectedPeer(uint8_t seed, bool fullRecord = false) {
        std::shared_ptr<ProbePeer> peer = Peer(seed, fullRecord);
        peer->UpdateEndpoint(testsupport::ParsedAddress("10.1.2.3:4000"), TCP, 0x04000000u, ByteVector(), kPeerPlain);
        EXPECT_TRUE(peer->HasDownloadTasks());
        return peer;
    }
    // A file of one piece this agent lacks.
    SyncFileEntry* File(const std::string& name) {
        SyncFileEntry* e = t.Add(&t.root(), name, FT_FILE);
        e->SetInode(nextInode++);
        e->SetSizeRaw(1);
        e->SetTotalPiecesRaw(1);
        e->SetHavePiecesRaw(0);
        e->SetFlag(SyncFileEntry::selected, true);
        return e;
    }
    static void Holds(SyncPeer& peer, SyncFileEntry* e) { peer.GetAvailability()->SetAvailability(*e, 1, {}, 0); }
    static void Lacks(SyncPeer& peer, SyncFileEntry* e) { peer.GetAvailability()->SetAvailability(*e, 0, {}, 0); }
    // The next second: due scheduled tasks run.
    void NextSecond() {
        g_testSteadySeconds.fetch_add(1);
        Cycle();
    }
    std::vector<std::string> FinderLines() { return LinesStartingWith("PriorityFilesFinder["); }

    tree_fixture::Tree t;
    std::shared_ptr<TransferSettings> rootSettings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<TransferSettings> fullSettings;
    std::shared_ptr<testsupport::TreeFilesController> files;
    FinderTransfer transfer;
    std::vector<std::shared_ptr<ProbePeer>> made;
    uint64_t nextInode = 1;
};

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

constexpr const char* kWaitingReason =
    "PriorityFilesFinder::ProcessFilesQueueToCheckPriorityPeers - waiting for file availability to be resolved";

// Each file is reported by what the two priority peers know of it: found on
// the first that has it, missing once every partial record has answered (a
// full record always has), else kept and looked at again later.
TEST_F(PriorityFinder, ReportsEachFileByWhatThePriorityPeersKnow) {
    enum Knows { kNothing, kHas, kHasNot };
    const struct Row {
        const char* name;
        bool firstFull;
        Knows first;
        bool secondFull;
        Knows second;
        const char* outcome;
        int holder;
    } rows[] = {
        {"the second has it while the first has not answered", false, kNothing, false, kHas, "found", 1},
        {"the first has it", false, kHas, false, kNothing, "found", 0},
        {"both have it: the first wins", false, kHas, true, kHas, "found", 0},
        {"both answered none", false, kHasNot, false, kHasNot, "missing", -1},
        {"full records only: missing at once", true, kNothing, true, kNothing, "missing", -1},
        {"the second has not answered", false, kHasNot, false, kNothing, "kept", -1},
        {"a full record does not answer for a partial one", true, kNothing, false, kNothing, "kept", -1},
    };
    uint8_t seed = 0x10;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::shared_ptr<ProbePeer> owner = Peer(seed);
        const std::shared_ptr<ProbePeer> first = Peer(seed + 0x20, r.firstFull);
        const std::shared_ptr<ProbePeer> second = Peer(seed + 0x40, r.secondFull);
        seed += 2;
        transfer.above[owner->GetPeerID()] = {first, second};
        SyncFileEntry* e = File(std::string("f") + std::to_string(seed));
        const std::pair<SyncPeer*, Knows> knowledge[] = {{first.get(), r.first}, {second.get(), r.second}};
        for (const auto& [peer, knows] : knowledge) {
            if (knows == kHas) Holds(*peer, e);
            if (knows == kHasNot) Lacks(*peer, e);
        }
        Recorder recorder;
        PriorityFilesFinder finder(*owner, &recorder, 10, 1);
        ASSERT_TRUE(finder.AddFile(e));
        FinderLines();

        EXPECT_TRUE(finder.ProcessFilesQueueToCheckPriorityPeers());
        const std::vector<std::string> lines = FinderLines();
        const std::string outcome = r.outcome;
        std::vector<Recorder::Call> expected;
        if (outcome == "found") {
            const PeerID holder = (r.holder == 0 ? first : second)->GetPeerID();
            expected.push_back({"found", e, holder});
            EXPECT_TRUE(Contains(lines, "found on priority peer " + holder.ToBase32() + "(" + holder.ToString() + ")"));
        } else if (outcome == "missing") {
            expected.push_back({"missing", e, PeerID()});
            EXPECT_EQ(recorder.missingPeers, 2u);
            EXPECT_TRUE(Contains(lines, "is missing on all priority peers"));
        }
        expected.push_back({"processed", nullptr, PeerID()});
        EXPECT_EQ(recorder.calls, expected);
        EXPECT_TRUE(Contains(lines, "start checking 1 files on 2 priority peers"));

        const bool kept = outcome == "kept";
        EXPECT_EQ(finder.GetQueue(), kept ? std::deque<SyncFileEntry*>{e} : std::deque<SyncFileEntry*>{});
        EXPECT_EQ(Contains(lines, "returning 1 files back to find files queue"), kept);
        ASSERT_EQ(finder.GetProcessingTask() != nullptr, kept);
        if (kept) {
            EXPECT_EQ(finder.GetProcessingTask()->GetReason(), kWaitingReason);
            EXPECT_TRUE(finder.GetProcessingTask()->IsPending());
        }
    }
}

// Without priority peers the queue waits untouched and nobody hears of the
// run; a file that is on disk meanwhile leaves without a report.
TEST_F(PriorityFinder, NoPriorityPeersLeaveTheQueueAndFilesOnDiskLeaveSilently) {
    const std::shared_ptr<ProbePeer> owner = Peer(0x10);
    const std::shared_ptr<ProbePeer> priority = Peer(0x30);
    SyncFileEntry* onDisk = File("on-disk");
    SyncFileEntry* wanted = File("wanted");
    Holds(*priority, wanted);
    Recorder recorder;
    PriorityFilesFinder finder(*owner, &recorder, 10, 1);
    ASSERT_TRUE(finder.AddFile(onDisk));
    ASSERT_TRUE(finder.AddFile(wanted));

    EXPECT_TRUE(finder.ProcessFilesQueueToCheckPriorityPeers());
    EXPECT_EQ(finder.GetQueue(), (std::deque<SyncFileEntry*>{onDisk, wanted}));
    EXPECT_TRUE(recorder.calls.empty());

    transfer.above[owner->GetPeerID()] = {priority};
    onDisk->SetHavePiecesRaw(1);
    EXPECT_TRUE(finder.ProcessFilesQueueToCheckPriorityPeers());
    EXPECT_TRUE(finder.GetQueue().empty());
    EXPECT_EQ(recorder.calls, (std::vector<Recorder::Call>{{"found", wanted, priority->GetPeerID()},
                                                           {"processed", nullptr, PeerID()}}));
    recorder.calls.clear();
    EXPECT_TRUE(finder.ProcessFilesQueueToCheckPriorityPeers());
    EXPECT_TRUE(recorder.calls.empty()) << "an empty queue is not processed";
}

// A full queue refuses files without overwriting any; files queued while a
// run reports wait behind it, and the kept ones go back behind them.
TEST_F(PriorityFinder, FullQueueRefusesAndFilesQueuedDuringARunStay) {
    const std::shared_ptr<ProbePeer> owner = Peer(0x10);
    const std::shared_ptr<ProbePeer> priority = Peer(0x30);
    transfer.above[owner->GetPeerID()] = {priority};
    SyncFileEntry* unanswered = File("unanswered");
    SyncFileEntry* held = File("held");
    SyncFileEntry* late = File("late");
    SyncFileEntry* refused = File("refused");
    Holds(*priority, held);
    Recorder recorder;
    PriorityFilesFinder finder(*owner, &recorder, 3, 1);
    ASSERT_TRUE(finder.AddFile(unanswered));
    ASSERT_TRUE(finder.AddFile(held));
    bool refusedAdded = true;
    recorder.onFound = [&] {
        EXPECT_TRUE(finder.AddFile(late));
        refusedAdded = finder.AddFile(refused);
    };

    finder.ProcessFilesQueueToCheckPriorityPeers();
    EXPECT_FALSE(refusedAdded);
    EXPECT_EQ(finder.GetQueue(), (std::deque<SyncFileEntry*>{late, unanswered}));
}

// 0 < factor <= 1 compares the size with capacity x factor; anything else is
// logged and means the capacity.
TEST_F(PriorityFinder, QueueFullFactor) {
    const struct Row {
        float factor;
        size_t size;
        bool full;
        bool invalid;
    } rows[] = {
        {0.8f, 7, false, false}, {0.8f, 8, true, false},  {1.0f, 9, false, false}, {1.0f, 10, true, false},
        {1.5f, 9, false, true},  {1.5f, 10, true, true},  {0.0f, 9, false, true},  {-0.5f, 10, true, true},
    };
    const std::shared_ptr<ProbePeer> owner = Peer(0x10);
    std::vector<SyncFileEntry*> entries;
    for (int i = 0; i < 10; ++i) entries.push_back(File("q" + std::to_string(i)));
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.factor << " at " << r.size);
        Recorder recorder;
        PriorityFilesFinder finder(*owner, &recorder, 10, 1);
        for (size_t i = 0; i < r.size; ++i) ASSERT_TRUE(finder.AddFile(entries[i]));
        FinderLines();
        EXPECT_EQ(finder.IsQueueFull(r.factor), r.full);
        EXPECT_EQ(Contains(FinderLines(), "invalid value of queue full factor: "), r.invalid);
    }
    Recorder recorder;
    PriorityFilesFinder finder(*owner, &recorder, 10, 1);
    FinderLines();
    finder.IsQueueFull(1.5f);
    EXPECT_TRUE(Contains(FinderLines(), "invalid value of queue full factor: 1.5"));
}

// Who counts as downloading a file already: in a "gws" folder any priority
// peer; with a peer-priority policy only the leading peers of the top rank,
// and the listener hears which; otherwise nobody.
TEST_F(PriorityFinder, DownloadsThatCountAsFromAPriorityPeer) {
    const struct Row {
        const char* name;
        uint8_t cluster;
        bool policy;
        int downloading;
        bool counts;
    } rows[] = {
        {"gws: any priority peer", 2, false, 2, true},
        {"policy: a peer sharing the top rank", 0, true, 1, true},
        {"policy: a lower rank does not count", 0, true, 2, false},
        {"policy: nobody downloads it", 0, true, -1, false},
        {"neither gws nor policy", 0, false, 0, false},
    };
    const std::shared_ptr<ProbePeer> owner = Peer(0x10);
    const std::vector<std::shared_ptr<SyncPeer>> peers = {Peer(0x30), Peer(0x50), Peer(0x70)};
    const int32_t ranks[] = {1, 1, 2};
    for (size_t i = 0; i < peers.size(); ++i) transfer.ranks[peers[i]->GetPeerID()] = ranks[i];
    transfer.ranks[owner->GetPeerID()] = 3;
    SyncFileEntry* e = File("e");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        transfer.clusterType = r.cluster;
        transfer.policy = r.policy;
        for (const std::shared_ptr<SyncPeer>& peer : peers) peer->RemoveActiveDownload(e);
        if (r.downloading >= 0) peers[size_t(r.downloading)]->AddActiveDownload(e, nullptr);
        Recorder recorder;
        PriorityFilesFinder finder(*owner, &recorder, 10, 1);

        EXPECT_EQ(finder.IsFileBeingDownloadedFromPriorityPeer(e, peers), r.counts);
        std::vector<Recorder::Call> heard;
        if (r.counts && r.policy) heard.push_back({"downloading", e, peers[size_t(r.downloading)]->GetPeerID()});
        EXPECT_EQ(recorder.calls, heard);
    }
}

// A null listener is reported and kept; runs then report to nobody.
TEST_F(PriorityFinder, NullListenerIsLoggedAndRunsStillClearTheQueue) {
    const std::shared_ptr<ProbePeer> owner = Peer(0x10);
    const std::shared_ptr<ProbePeer> priority = Peer(0x30);
    transfer.above[owner->GetPeerID()] = {priority};
    Recorder recorder;
    PriorityFilesFinder finder(*owner, &recorder, 10, 1);
    FinderLines();
    finder.SetListener(nullptr);
    EXPECT_EQ(finder.GetListener(), nullptr);
    EXPECT_TRUE(Contains(FinderLines(), "PriorityFilesFinder[" + owner->GetPeerID().ToBase32() +
                                            "]: listener is null. file downloading may not work"));
    SyncFileEntry* held = File("held");
    SyncFileEntry* none = File("none");
    Holds(*priority, held);
    Lacks(*priority, none);
    finder.AddFile(held);
    finder.AddFile(none);
    EXPECT_TRUE(finder.ProcessFilesQueueToCheckPriorityPeers());
    EXPECT_TRUE(finder.GetQueue().empty());
    EXPECT_TRUE(recorder.calls.empty());
}

// ---- The peer's side

// Where a file offered to a connected peer goes: its own queue without
// priority peers; else the finder's queue with processing scheduled, or a
// later walk when the finder is full; nowhere when a top-ranked priority
// peer downloads it already.
TEST_F(PriorityFinder, OfferedFileGoesToTheFinderWhenPriorityPeersExist) {
    const struct Row {
        const char* name;
        bool priorityPeers;
        bool finderFull;
        bool downloadingThere;
        bool ownQueue;
        bool finderQueue;
        const char* walkReason;
    } rows[] = {
        {"no priority peers: own queue", false, false, false, true, false, nullptr},
        {"priority peers: the finder", true, false, false, false, true, nullptr},
        {"finder full: the walk comes back for it", true, true, false, false, false,
         "OnFileWantsDownload - priority files finder queue full"},
        {"a priority peer downloads it already", true, false, true, false, false, nullptr},
    };
    settings->Set<int>(tsid::priority_files_finder_queue_size, 1);
    transfer.policy = true;
    uint8_t seed = 0x10;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::shared_ptr<ProbePeer> owner = ConnectedPeer(seed, true);
        const std::shared_ptr<ProbePeer> priority = Peer(seed + 0x40);
        seed += 2;
        transfer.ranks[priority->GetPeerID()] = 1;
        if (r.priorityPeers) transfer.above[owner->GetPeerID()] = {priority};
        Cycle();  // the first walk passes the tree as it is
        ASSERT_FALSE(owner->Walk()->IsActive());
        SyncFileEntry* e = File("o" + std::to_string(seed));
        Holds(*owner, e);
        if (r.finderFull) owner->GetPriorityFilesFinder().AddFile(File("x" + std::to_string(seed)));
        if (r.downloadingThere) priority->AddActiveDownload(e, nullptr);

        owner->OnFileWantsDownload(e, false);
        EXPECT_EQ(owner->Queue(), r.ownQueue ? std::deque<SyncFileEntry*>{e} : std::deque<SyncFileEntry*>{});
        EXPECT_EQ(owner->Finder() != nullptr, r.priorityPeers);
        if (owner->Finder() == nullptr) continue;
        const std::deque<SyncFileEntry*>& queue = owner->Finder()->GetQueue();
        EXPECT_EQ(std::find(queue.begin(), queue.end(), e) != queue.end(), r.finderQueue);
        if (r.finderQueue) {
            ASSERT_NE(owner->Finder()->GetProcessingTask(), nullptr);
            EXPECT_EQ(owner->Finder()->GetProcessingTask()->GetReason(), "schedule find files on priority peers");
        }
        EXPECT_EQ(owner->Walk()->IsPending(), r.walkReason != nullptr);
        if (r.walkReason != nullptr) {
            EXPECT_EQ(owner->Walk()->GetReason(), r.walkReason);
        }
    }
}

// The peer's tree walk waits while the finder is 80 percent full; the
// finder's run hands missing files to the peer's queue, and once below the
// mark the walk goes on. Stopping the tasks cancels the run, the queue
// stays.
TEST_F(PriorityFinder, TreeWalkWaitsForTheFinderAndGoesOnWhenItEmpties) {
    settings->Set<int>(tsid::priority_files_finder_queue_size, 5);
    const std::shared_ptr<ProbePeer> owner = Peer(0x10, true);
    const std::shared_ptr<ProbePeer> priority = Peer(0x30);
    transfer.above[owner->GetPeerID()] = {priority};
    std::vector<SyncFileEntry*> entries;
    for (int i = 0; i < 9; ++i) entries.push_back(File("w" + std::to_string(i)));
    for (SyncFileEntry* e : entries) Holds(*owner, e);
    owner->UpdateEndpoint(testsupport::ParsedAddress("10.1.2.3:4000"), TCP, 0x04000000u, ByteVector(), kPeerPlain);
    ASSERT_TRUE(owner->HasDownloadTasks());
    const std::deque<SyncFileEntry*> firstFour(entries.begin(), entries.begin() + 4);
    const std::deque<SyncFileEntry*> nextFour(entries.begin() + 4, entries.begin() + 8);

    for (int i = 0; i < 3; ++i) Cycle();
    ASSERT_NE(owner->Finder(), nullptr);
    EXPECT_EQ(owner->Finder()->GetQueue(), firstFour);
    EXPECT_TRUE(owner->Walk()->IsSuspended());
    EXPECT_TRUE(Contains(FinderLines(), "returning 4 files back to find files queue"));

    // The priority peer answers: none of them there.
    for (SyncFileEntry* e : firstFour) Lacks(*priority, e);
    NextSecond();
    for (int i = 0; i < 3; ++i) Cycle();
    EXPECT_EQ(owner->Queue(), firstFour);
    EXPECT_EQ(owner->Finder()->GetQueue(), nextFour);
    EXPECT_TRUE(owner->Walk()->IsSuspended());

    owner->StopDownloadTasks();
    EXPECT_EQ(owner->Finder()->GetProcessingTask(), nullptr);
    EXPECT_EQ(owner->Finder()->GetQueue(), nextFour);
}

}  // namespace priority_files_finder_test
