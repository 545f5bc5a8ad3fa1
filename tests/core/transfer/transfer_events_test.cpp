// What a transfer makes of its files controller's reports: the walk over its
// own listeners, file errors, scans, and on a real folder the road of a new
// local file to the listeners and the size counters.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/ErrorTestSupport.h"
#include "core/status/FolderState.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/files/folder/ScanContext.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferWarningFiles.h"
#include "core/status/TransferWarningInvalidatedFiles.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "core/files/folder/TransferSize.h"
#include "core/WarningFakes.h"
#include "torrent/FileEntryError.h"
#include "core/transfer/TwoFolderTransfers.h"
#include "events/SyncCoreListener.h"
#include "crypto/SyncSecret.h"
#include "fs/FSBridge.h"
#include "fs/SyncFileEntry.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "core/transfer/SyncFolder.h"
#include "util/time/CoreClock.h"

namespace transfer_events_test {

// What the transfer's listeners heard, one text per call.
class EventRecorder : public SyncCoreListener {
public:
    void OnLocalTreeChanged(BaseTransfer*) override { heard.push_back(name + ":tree"); }
    void OnLocalFileAdded(SyncFileEntry* entry, BaseTransfer*) override {
        heard.push_back(name + ":added:" + entry->GetPath());
    }
    void OnTransferSizeChanged(BaseTransfer*) override { heard.push_back(name + ":size"); }
    void OnFileError(BaseTransfer*, SyncFileEntry* entry, const FileEntryError&) override {
        heard.push_back(name + ":error:" + entry->GetPath());
    }
    void OnTransferScanFinished(BaseTransfer*, bool full) override {
        heard.push_back(name + (full ? ":scan:full" : ":scan:hot"));
    }
    void OnFileChangedOnReadOnly(BaseTransfer*, SyncFileEntry* entry) override {
        heard.push_back(name + ":changed-on-ro:" + entry->GetPath());
    }
    void OnInvalidatedFileCountChanged(SyncFolder*) override { heard.push_back(name + ":invalidated-count"); }
    void OnFolderEntryEvent89(int64_t value, SyncFolder*, bool flag) override {
        heard.push_back(name + ":path-removed:" + std::to_string(value) + (flag ? ":true" : ":false"));
    }

    bool Heard(const std::string& text) const {
        for (const std::string& line : heard)
            if (line == text) return true;
        return false;
    }

    std::string name;
    std::vector<std::string> heard;
};

// Runs a test's step inside its own callback.
class ActingRecorder final : public EventRecorder {
public:
    void OnLocalTreeChanged(BaseTransfer* transfer) override {
        EventRecorder::OnLocalTreeChanged(transfer);
        if (act) act();
    }
    std::function<void()> act;
};

class EventsTransfer final : public NullTransfer {
public:
    using BaseTransfer::filesController;
    using BaseTransfer::listeners;
    using BaseTransfer::peers;
    using BaseTransfer::transferSize;
};

// The folder's storage, cloud or local, from the bridge.
class BridgeController final : public warning_fakes::FakeFilesController {
public:
    BridgeController(SyncFileEntry& root, std::shared_ptr<FSBridgeImplBase> b)
        : FakeFilesController(root), bridge(std::move(b)) {}
    std::shared_ptr<FSBridgeImplBase> GetFSBridge() const override { return bridge; }

    std::shared_ptr<FSBridgeImplBase> bridge;
};

class CloudBridge final : public FSBridgeImplFaulty {
public:
    bool IsCloud() const override { return true; }
};

struct TaskOwner {
    bool Run() { return true; }
};

}  // namespace transfer_events_test

using namespace transfer_events_test;

// ---- The transfer's listener list

class TransferListenersTest : public ::testing::Test {
protected:
    std::vector<std::string> Walk() {
        transfer.OnLocalTreeChanged();
        std::vector<std::string> all;
        for (EventRecorder* r : {static_cast<EventRecorder*>(&a), static_cast<EventRecorder*>(&b),
                                 static_cast<EventRecorder*>(&c)}) {
            all.insert(all.end(), r->heard.begin(), r->heard.end());
            r->heard.clear();
        }
        return all;
    }

    EventsTransfer transfer;
    ActingRecorder a;
    ActingRecorder b;
    ActingRecorder c;
    void SetUp() override {
        a.name = "a";
        b.name = "b";
        c.name = "c";
    }
};

TEST_F(TransferListenersTest, AddingTwiceOrNothingIsRefused) {
    EXPECT_TRUE(transfer.AddListener(Listener<SyncCoreListener*>{&a, "a"}));
    EXPECT_FALSE(transfer.AddListener(Listener<SyncCoreListener*>{&a, "again"}));
    EXPECT_FALSE(transfer.AddListener(Listener<SyncCoreListener*>{nullptr, "none"}));
    EXPECT_TRUE(transfer.RemoveListener(&a));
    EXPECT_FALSE(transfer.RemoveListener(&a));
    EXPECT_TRUE(transfer.listeners.Merged().empty());
}

TEST_F(TransferListenersTest, AListenerRemovedInItsOwnCallbackIsSkippedAndGoneAfterTheWalk) {
    transfer.AddListener(&a, "a");
    transfer.AddListener(&b, "b");
    transfer.AddListener(&c, "c");
    // b leaves in its own call and takes c with it: c is skipped at once.
    b.act = [&] {
        EXPECT_TRUE(transfer.RemoveListener(&b));
        EXPECT_TRUE(transfer.RemoveListener(&c));
        // Emptied in place while the walk runs.
        EXPECT_EQ(transfer.listeners.Merged().size(), 3u);
        EXPECT_EQ(transfer.listeners.Merged()[1].listener, nullptr);
    };
    EXPECT_EQ(Walk(), (std::vector<std::string>{"a:tree", "b:tree"}));
    ASSERT_EQ(transfer.listeners.Merged().size(), 1u);
    EXPECT_EQ(transfer.listeners.Merged()[0].listener, &a);
    EXPECT_FALSE(transfer.listeners.IsDirty());
    EXPECT_EQ(Walk(), (std::vector<std::string>{"a:tree"}));
}

TEST_F(TransferListenersTest, AListenerAddedDuringAWalkHearsOnlyTheNextOne) {
    transfer.AddListener(&a, "a");
    a.act = [&] {
        EXPECT_TRUE(transfer.AddListener(Listener<SyncCoreListener*>{&b, "b"}));
        // Pending, so a second add during the same walk is refused too.
        EXPECT_FALSE(transfer.AddListener(Listener<SyncCoreListener*>{&b, "b"}));
    };
    EXPECT_EQ(Walk(), (std::vector<std::string>{"a:tree"}));
    a.act = nullptr;
    ASSERT_EQ(transfer.listeners.Merged().size(), 2u);
    EXPECT_EQ(Walk(), (std::vector<std::string>{"a:tree", "b:tree"}));
}

// ---- File errors and scans

class TransferEventsTest : public ErrorObjectFixture {
protected:
    void SetUp() override {
        ErrorObjectFixture::SetUp();
        savedMask_ = GetDebugOptions()->logMask.load();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        recorder.name = "r";
        transfer.AddListener(&recorder, "recorder");
        TakeNewLogTexts();
    }
    void TearDown() override {
        SetShuttingDown(false);
        GetDebugOptions()->logMask.store(savedMask_);
        ErrorObjectFixture::TearDown();
    }

    bool Logged(const std::string& text) {
        for (const std::string& line : TakeNewLogTexts())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    warning_fakes::Folder folder;
    EventsTransfer transfer;
    EventRecorder recorder;

private:
    uint32_t savedMask_ = 0;
};

TEST_F(TransferEventsTest, AFileErrorOfACloudFolderDuringShutdownIsOnlyLogged) {
    const struct {
        const char* name;
        std::shared_ptr<FSBridgeImplBase> bridge;
        bool shuttingDown;
        bool recorded;
    } rows[] = {
        {"cloud, shutting down", std::make_shared<CloudBridge>(), true, false},
        {"local, shutting down", std::make_shared<FSBridgeImplFaulty>(), true, true},
        {"cloud, running", std::make_shared<CloudBridge>(), false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EventsTransfer subject;
        EventRecorder heard;
        subject.AddListener(&heard, "heard");
        subject.controller = std::make_shared<BridgeController>(folder.root(), r.bridge);
        SyncFileEntry* entry = folder.At(std::string("d/") + r.name);
        // A locked file: status 1.
        warning_fakes::SetStatuses(entry, {{1, 0}});
        SetShuttingDown(r.shuttingDown);

        EXPECT_EQ(subject.OnEntryErrorAdded(entry, 1), r.recorded);
        EXPECT_EQ(subject.GetFolderState()->HasWarning(kWarningFileLocked), r.recorded);
        EXPECT_EQ(heard.heard.size(), r.recorded ? 1u : 0u);
        EXPECT_EQ(Logged("SF[null]: FS error ignored during shutdown"), !r.recorded);
    }
}

TEST_F(TransferEventsTest, LocalEventsMoveTheCountersAndTellTheListeners) {
    // What each way of leaving does to the tree share and the folder total.
    const struct {
        const char* name;
        void (EventsTransfer::*leave)(SyncFileEntry*);
        uint32_t treeFilesAfter;
        uint32_t totalFilesAfter;
        bool sizeHeard;
    } rows[] = {
        {"removed from disk keeps its tree share", &EventsTransfer::OnLocalFileRemoved, 1, 0, true},
        {"replaced leaves the tree", &EventsTransfer::OnLocalFileReplaced, 0, 0, true},
        {"deselected keeps both", &EventsTransfer::OnEntryRemoved, 1, 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        transfer.transferSize = std::make_unique<TransferSize>();
        SyncFileEntry* entry = folder.At(std::string("e/") + r.name);
        entry->SetSizeRaw(11);
        entry->SetFlag(SyncFileEntry::selected, true);
        recorder.heard.clear();

        transfer.OnLocalFileAdded(entry);
        EXPECT_EQ(transfer.transferSize->GetTreeSize().GetFiles(), 1u);
        EXPECT_EQ(transfer.transferSize->GetTotalFolderSize().GetSize(), 11u);
        EXPECT_EQ(recorder.heard, (std::vector<std::string>{"r:tree", "r:added:" + entry->GetPath(), "r:size"}));

        recorder.heard.clear();
        (transfer.*r.leave)(entry);
        EXPECT_EQ(transfer.transferSize->GetTreeSize().GetFiles(), r.treeFilesAfter);
        EXPECT_EQ(transfer.transferSize->GetTotalFolderSize().GetFiles(), r.totalFilesAfter);
        EXPECT_EQ(recorder.Heard("r:size"), r.sizeHeard);
        EXPECT_TRUE(recorder.Heard("r:tree"));
    }
}

TEST_F(TransferEventsTest, ANullOrUnheldControllerIsNotAdopted) {
    transfer.OnFilesControllerReady(nullptr);
    EXPECT_EQ(transfer.filesController, nullptr);
    // A controller that no shared pointer holds: the folder goes on without.
    warning_fakes::FakeFilesController loose(folder.root());
    transfer.OnFilesControllerReady(&loose);
    EXPECT_EQ(transfer.filesController, nullptr);
    EXPECT_TRUE(Logged("SF[null]: files controller ready but no longer held"));
}

class TransferScanEventsTest : public MessageThreadFixture {
protected:
    EventsTransfer transfer;
    EventRecorder recorder;
    TaskOwner owner;
};

TEST_F(TransferScanEventsTest, AFullPeriodicScanForcesEachPeersStateSyncAndAHotOneSchedulesIt) {
    recorder.name = "r";
    transfer.AddListener(&recorder, "recorder");
    // Its interval has not passed since its last run (never, at 0): a
    // schedule waits for it.
    constexpr int kLongInterval = 100000;
    const auto peer = std::make_shared<warning_fakes::FakePeer>(PeerID(), 0);
    peer->stateTask = std::make_shared<ScheduledTask>(
        kLongInterval, new ScheduledTaskCallback<TaskOwner, &TaskOwner::Run>(&owner), "SyncState");
    const auto withoutTask = std::make_shared<warning_fakes::FakePeer>(PeerID(), 0);
    transfer.peers = {withoutTask, peer};
    const struct {
        bool hot;
        bool immediate;
        const char* heard;
    } rows[] = {{true, false, "r:scan:hot"}, {false, true, "r:scan:full"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.heard);
        peer->stateTask->Cancel();
        auto scan = std::make_shared<SharedScanState>();
        scan->periodic = true;
        scan->hot = r.hot;
        recorder.heard.clear();

        transfer.OnPeriodicScanFinished(scan, false);

        EXPECT_TRUE(peer->stateTask->IsPending());
        EXPECT_EQ(peer->stateTask->IsImmediate(), r.immediate);
        EXPECT_EQ(peer->stateTask->GetReason(), "OnPeriodicScanFinished");
        EXPECT_TRUE(recorder.Heard(r.heard));
    }
    peer->stateTask->Cancel();
    transfer.peers.clear();
}

// ---- A real folder

class TransferEventsRealFolderTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        CoreWallNow.store(static_cast<int64_t>(::time(nullptr)));
        recorder.name = "r";
    }
    void PrepareToDrop(BaseTransfer* transfer) override { transfer->RemoveListener(&recorder); }
    void TearDown() override {
        if (core_ != nullptr) DropTransfers();
        CoreFoldersFixture::TearDown();
    }

    std::shared_ptr<SyncConfig> Sharing() {
        auto config = std::make_shared<SyncConfig>();
        SyncConfig::SharedFolder entry;
        entry.dir = dir_;
        entry.secret = GenerateSyncSecret();
        entry.search_lan = false;
        entry.use_sync_trash = false;
        config->shared_folders.push_back(entry);
        return config;
    }

    testsupport::TempDir data_{"transfer_events_data_"};
    const std::string dir_ = data_.path() + "/shared";
    EventRecorder recorder;
};

TEST_F(TransferEventsRealFolderTest, ALocalFileReachesTheListenersAndCountersAndTheReadyFolderDiscovers) {
    std::filesystem::create_directories(dir_);
    StartCore(Sharing());
    SyncFolder* folder = Locked([&]() -> SyncFolder* {
        return core_->GetFolders().size() == 1 ? core_->GetFolders().front()->AsSyncFolder() : nullptr;
    });
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] {
            const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
            return fc && fc->IsReady();
        });
    }));
    // Its discovery started with the controller, nobody restarting it.
    EXPECT_TRUE(Locked([&] { return folder->GetDiscovery() != nullptr; }));
    Locked([&] { folder->AddListener(&recorder, "recorder"); });

    {
        std::ofstream out(dir_ + "/a.txt", std::ios::binary);
        out << "seven b";
    }
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] {
            const TransferSize* size = folder->GetTransferSizeOrNull();
            // The scan may first see the file empty, before its bytes are written.
            return recorder.Heard("r:added:a.txt") && size != nullptr && size->GetTotalFolderSize().GetFiles() == 1 &&
                   size->GetTotalFolderSize().GetSize() == 7u;
        });
    }));
    Locked([&] {
        const TransferSize* size = folder->GetTransferSizeOrNull();
        EXPECT_EQ(size->GetTotalFolderSize().GetSize(), 7u);
        EXPECT_EQ(size->GetSelectedSizeOnPeer().GetSize(), 7u);
        EXPECT_EQ(size->GetCurrentSizeOnDisk().GetSize(), 7u);
        EXPECT_TRUE(recorder.Heard("r:tree"));
        EXPECT_TRUE(recorder.Heard("r:size"));
    });

    // A new version replaces the old one in the counters.
    {
        std::ofstream out(dir_ + "/a.txt", std::ios::binary | std::ios::trunc);
        out << "twelve bytes";
    }
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] { return folder->GetTransferSizeOrNull()->GetTotalFolderSize().GetSize() == 12u; });
    }));
    Locked([&] {
        const TransferSize* size = folder->GetTransferSizeOrNull();
        EXPECT_EQ(size->GetTotalFolderSize().GetFiles(), 1u);
        EXPECT_EQ(size->GetTreeSize().GetFiles(), 1u);
        EXPECT_EQ(size->GetCurrentSizeOnDisk().GetSize(), 12u);
        EXPECT_EQ(size->GetSelectedSizeOnPeer().GetSize(), 12u);
    });
}

// A folder whose key became read-only keeps the files it has; a local change
// to one of them is not synced: the folder warns of it, tells its listeners
// and counts it.
TEST_F(TransferEventsRealFolderTest, AFileChangedOnAReadOnlyFolderIsWarnedOfReportedAndCounted) {
    std::filesystem::create_directories(dir_);
    {
        std::ofstream out(dir_ + "/kept.txt", std::ios::binary);
        out << "first";
    }
    StartCore(Sharing());
    SyncFolder* folder = Locked([&]() -> SyncFolder* {
        return core_->GetFolders().size() == 1 ? core_->GetFolders().front()->AsSyncFolder() : nullptr;
    });
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] {
            const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
            SyncFileEntry* kept = fc && fc->IsReady() ? fc->FindEntryByRelativePath("kept.txt") : nullptr;
            return kept != nullptr && !kept->GetHash().empty();
        });
    }));
    Locked([&] {
        folder->AddListener(&recorder, "recorder");
        ASSERT_TRUE(folder->ChangeKey(folder->GetFolderKey()->CreateReadOnlyCopy()));
    });
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] {
            const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
            return fc && fc->GetStrategy() && fc->GetStrategy()->GetStrategy() == 1;
        });
    }));

    {
        std::ofstream out(dir_ + "/kept.txt", std::ios::binary | std::ios::trunc);
        out << "changed here";
    }
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return recorder.Heard("r:invalidated-count"); }); }));
    Locked([&] {
        EXPECT_TRUE(recorder.Heard("r:changed-on-ro:kept.txt"));
        EXPECT_EQ(folder->GetFilesController()->Errors().GetInvalidatedCount(), 1u);
        FolderState& state = *folder->GetFolderState();
        ASSERT_TRUE(state.HasWarning(TransferWarningInvalidatedFiles::kWarningType));
        EXPECT_EQ((*state.FindWarningByType(TransferWarningInvalidatedFiles::kWarningType))->GetDescription(),
                  "File 'kept.txt' was changed on Read-Only agent, it won't be synced");
    });
}

// A name that is not valid UTF-8 is left out of the folder, and the folder
// says which file.
TEST_F(TransferEventsRealFolderTest, AFileWithAnInvalidUnicodeNameIsLeftOutWithAWarning) {
    std::filesystem::create_directories(dir_);
    {
        std::ofstream out(dir_ + "/bad\xff\xfe.txt", std::ios::binary);
        out << "bytes";
    }
    StartCore(Sharing());
    SyncFolder* folder = Locked([&]() -> SyncFolder* {
        return core_->GetFolders().size() == 1 ? core_->GetFolders().front()->AsSyncFolder() : nullptr;
    });
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(WaitTicking(
        [&] { return Locked([&] { return folder->GetFolderState()->HasWarning(kWarningInvalidUnicodeInFileName); }); }));
    Locked([&] {
        FolderState& state = *folder->GetFolderState();
        EXPECT_EQ((*state.FindWarningByType(kWarningInvalidUnicodeInFileName))->GetDescription(),
                  "File 'bad\xff\xfe.txt' has invalid unicode in its name, it won't be synced");
        EXPECT_EQ(folder->GetFilesController()->FindEntryByRelativePath("bad\xff\xfe.txt"), nullptr);
    });
}

// A path removed from the folder, as the local API removes one: the folder
// passes the removal on to its listeners with its value (whether the entry
// is kept as removed) and its flag.
TEST_F(TransferEventsRealFolderTest, APathRemovedFromTheFolderReachesItsListeners) {
    struct Removal {
        const char* name;
        bool markRemoved;
        const char* heard;
    };
    const std::vector<Removal> removals{{"gone.txt", false, "r:path-removed:0:true"},
                                        {"marked.txt", true, "r:path-removed:1:true"}};
    std::filesystem::create_directories(dir_);
    for (const Removal& removal : removals) {
        std::ofstream out(dir_ + "/" + removal.name, std::ios::binary);
        out << "soon gone";
    }
    StartCore(Sharing());
    SyncFolder* folder = Locked([&]() -> SyncFolder* {
        return core_->GetFolders().size() == 1 ? core_->GetFolders().front()->AsSyncFolder() : nullptr;
    });
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] {
            const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
            if (!fc || !fc->IsReady()) return false;
            for (const Removal& removal : removals) {
                SyncFileEntry* entry = fc->FindEntryByRelativePath(removal.name);
                if (entry == nullptr || entry->GetHash().empty()) return false;
            }
            return true;
        });
    }));
    Locked([&] { folder->AddListener(&recorder, "recorder"); });
    for (const Removal& removal : removals) {
        Locked([&] {
            const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
            fc->GetStrategy()->RemovePath(fc->FindEntryByRelativePath(removal.name), removal.markRemoved);
        });
        ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return recorder.Heard(removal.heard); }); }))
            << removal.name;
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + removal.name));
    }
}

// ---- A file from a peer

class TransferEventsFromPeerTest : public twofolders::TwoFolderTransfers {};

TEST_F(TransferEventsFromPeerTest, AFileFromAPeerCountsOnceInTheReceivingFolder) {
    WriteIn(a_, "from_a/nine.txt", "nine byte");
    StartBoth();
    Merge(b_);
    ExpectSameTrees();
    Locked([&] {
        const TransferSize* size = b_.t->GetTransferSizeOrNull();
        ASSERT_NE(size, nullptr);
        // The folder and its file.
        EXPECT_EQ(size->GetTreeSize().GetFiles(), 2u);
        EXPECT_EQ(size->GetTotalFolderSize().GetSize(), 9u);
        EXPECT_EQ(size->GetSelectedSizeOnPeer().GetSize(), 9u);
        EXPECT_EQ(size->GetSelectedSizeOnPeer().GetFiles(), 1u);
        // Nothing of it is on disk before its download.
        EXPECT_EQ(size->GetPayloadSizeOnDisk().GetFiles(), 0u);
        EXPECT_EQ(b_.t->GetStats().pendingDownloadBytes, 9);
    });
}
