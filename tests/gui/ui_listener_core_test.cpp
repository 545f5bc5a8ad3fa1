// The UI listeners on a running core: the controller's once-a-second folder
// check (a folder is syncing while the core moves data and one of its
// connected peers still differs from this agent, and stops in the first
// second either no longer holds), and the core's error state read by the
// page callbacks and the notifications.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/status/BaseError.h"
#include "core/base/CoreLock.h"
#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/state/SettingsFile.h"
#include "core/base/SuspendState.h"
#include "core/state/config/SyncConfig.h"
#include "core/peers/SyncDiscoveryCallback.h"
#include "core/services/SyncNotification.h"
#include "core/peers/SyncPeer.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "gui/webui/SyncUIListener.h"
#include "logging/DebugOptions.h"
#include "support/ParsedAddress.h"
#include "support/TestFiles.h"
#include "core/transfer/SyncFolder.h"
#include "util/time/CoreClock.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Moves data at a fixed rate, so that the core counts as active.
class MovingJob final : public NullTransfer {
public:
    TransferStats stats;
    std::string path = "/job";
    std::string GetName() const override { return "job"; }
    const std::string& GetPath() const override { return path; }
    uint64_t GetKey() const override { return 1; }
    uint64_t GetId() const override { return 1; }
    TransferStats GetStats() const override { return stats; }
};

template <class Base>
class PeeredFolder : public Base {
public:
    using Base::Base;
    using Base::deletePending;
    using Base::path;
    using Base::peers;
};

class Activity final : public SyncUIListener {
public:
    void ShowNotification(const std::shared_ptr<SyncNotification>& n) override {
        heard.push_back(n->GetTitle() + " | " + n->GetMessage());
    }
    void OnFolderStartSyncing(BaseTransfer* folder) override { heard.push_back("start " + folder->GetPath()); }
    void OnFolderStopSyncing(BaseTransfer* folder) override { heard.push_back("stop " + folder->GetPath()); }
    std::vector<std::string> Take() { return std::exchange(heard, {}); }
    std::vector<std::string> heard;
};

class FolderActivityTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        SyncManager::Create();
        core_ = SyncManager::syncManager;
        ASSERT_TRUE(core_->Init(std::make_shared<SyncConfig>()));
        // Another test's core may have dropped the controller's registration.
        SyncManager::AddListener({SyncUIListenerController::GetInstance(), "SyncUIListenerController"});
        ASSERT_TRUE(SyncUIListenerController::GetInstance()->AddListener({&ui_, "activity"}));
        job_ = new MovingJob();
        CoreLockGuard lock;
        core_->AddLoadedJob(job_);
    }
    void TearDown() override {
        SyncUIListenerController::GetInstance()->RemoveListener(&ui_);
        {
            CoreLockGuard lock;
            for (BaseTransfer* folder : announced_) SyncUIListenerController::GetInstance()->OnSyncFolderDestroyed(
                static_cast<SyncFolder*>(folder));
            while (!core_->GetTransfers().empty()) core_->DeactivateTransfer(core_->GetTransfers().front(), false);
        }
        for (auto& folder : folders_)
            for (const std::shared_ptr<SyncPeer>& peer : folder->GetPeers()) peer->Detach();
        folders_.clear();
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    template <class Base = SyncFolder>
    PeeredFolder<Base>& NewFolder(const std::string& path) {
        auto folder = std::make_unique<PeeredFolder<Base>>(core_->GetRunContext());
        folder->path = path;
        PeeredFolder<Base>& ref = *folder;
        folders_.push_back(std::move(folder));
        return ref;
    }
    void Announce(SyncFolder& folder) {
        announced_.push_back(&folder);
        CoreLockGuard lock;
        ForEachCoreListener([&](SyncCoreListener* l) { l->OnSyncFolderCreated(&folder); });
    }
    // A peer of the folder, connected or not, with bytes still to send and
    // to receive.
    template <class F>
    std::shared_ptr<SyncPeer> AddPeer(F& folder, uint8_t fill, bool connected) {
        PeerID id;
        id.bytes.fill(fill);
        auto peer = std::make_shared<SyncPeer>(nullptr, id, &folder, kPeerPlain, nullptr);
        if (connected)
            peer->UpdateEndpoint(testsupport::ParsedAddress("10.1.2.3:4000"), TCP, 0x04000000, ByteVector(),
                                 kPeerPlain);
        folder.peers.push_back(peer);
        return peer;
    }
    // The core thread reads rates and peer figures at its own ticks too: they
    // change under the core lock.
    static void Differ(SyncPeer& peer, uint64_t up, uint64_t down) {
        SyncPeer::SyncStats stats;
        stats.upBytes = up;
        stats.downBytes = down;
        CoreLockGuard lock;
        peer.SetSyncStats(stats);
    }
    void SetRate(uint64_t rate) {
        CoreLockGuard lock;
        job_->stats.downRate = rate;
    }
    void Tick() {
        CoreLockGuard lock;
        CoreNow = CoreNow.load() + 1;
        core_->SecondsTick();
    }

    testsupport::TempDir storage_{"ui-activity-storage-"};
    std::string previousStorage_;
    SyncManager* core_ = nullptr;
    MovingJob* job_ = nullptr;  // owned by the core
    Activity ui_;
    std::vector<std::unique_ptr<SyncFolder>> folders_;
    std::vector<BaseTransfer*> announced_;
};

TEST_F(FolderActivityTest, SyncingNeedsMovingDataAndAConnectedPeerThatDiffers) {
    auto& folder = NewFolder("/srv/a");
    std::shared_ptr<SyncPeer> near = AddPeer(folder, 0x41, true);
    std::shared_ptr<SyncPeer> away = AddPeer(folder, 0x42, false);
    Differ(*away, 0, 4096);
    auto& quiet = NewFolder("/srv/quiet");
    AddPeer(quiet, 0x43, true);
    Announce(folder);
    Announce(quiet);
    ASSERT_TRUE(near->IsOnline());
    ASSERT_FALSE(away->IsOnline());

    struct Step {
        const char* what;
        uint64_t rate;      // the core's download rate
        bool paused;
        uint64_t up, down;  // what the connected peer still differs by
        std::vector<std::string> heard;
    };
    const Step steps[] = {
        {"only a peer that is not connected differs", 500, false, 0, 0, {}},
        {"the connected peer wants bytes", 500, false, 10, 0, {"start /srv/a"}},
        {"still so", 500, false, 10, 0, {}},
        {"the core is paused", 500, true, 10, 0, {"stop /srv/a"}},
        {"resumed, the peer has bytes for us", 500, false, 0, 20, {"start /srv/a"}},
        {"no data moves", 0, false, 0, 20, {"stop /srv/a"}},
        {"moving again", 500, false, 0, 20, {"start /srv/a"}},
        {"nothing left to exchange", 500, false, 0, 0, {"stop /srv/a"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        SetRate(s.rate);
        if (s.paused) core_->Pause(SuspendState::kUserPause, 0);
        else core_->Resume(SuspendState::kUserPause);
        Differ(*near, s.up, s.down);
        Tick();
        EXPECT_EQ(ui_.Take(), s.heard);
    }
}

TEST_F(FolderActivityTest, HiddenAndDestroyedFoldersAreNotReported) {
    auto& service = NewFolder<ServiceFolder>("/srv/service");
    Differ(*AddPeer(service, 0x51, true), 10, 10);
    auto& gone = NewFolder("/srv/gone");
    Differ(*AddPeer(gone, 0x52, true), 10, 10);
    ASSERT_TRUE(service.IsHidden());
    Announce(service);
    Announce(gone);
    SetRate(500);
    Tick();
    EXPECT_THAT(ui_.Take(), ElementsAre("start /srv/gone"));

    {
        CoreLockGuard lock;
        ForEachCoreListener([&](SyncCoreListener* l) { l->OnSyncFolderDestroyed(&gone); });
    }
    SetRate(0);
    Tick();
    EXPECT_THAT(ui_.Take(), IsEmpty());
}

// The page and the notifications both read the core's own error state: a
// time difference the core already reports is not told again per folder.
TEST_F(FolderActivityTest, TimeDifferenceTheCoreAlreadyReportsIsToldOnce) {
    class Page final : public SyncUIEventCallbackListener {
    public:
        bool OnEvent(int32_t id, const std::string&, bool) override {
            ids.push_back(id);
            return true;
        }
        std::vector<int32_t> ids;
    } page;
    auto& folder = NewFolder("/srv/a");
    std::shared_ptr<SyncPeer> peer = AddPeer(folder, 0x61, true);
    peer->SetName("desktop");
    peer->syncErrorCode = SE_MC_EXCESSIVE_TIME_DIFF;
    g_coreSettings.sync_max_time_diff = 600;
    SyncUIListenerController::GetInstance()->SetNotificationsEnabled(true);
    const auto raise = [&] {
        CoreLockGuard lock;
        page.OnPeerError(&folder, peer.get());
        ForEachCoreListener([&](SyncCoreListener* l) { l->OnPeerError(&folder, peer.get()); });
    };

    raise();
    EXPECT_THAT(page.ids, ElementsAre(12, 22));
    EXPECT_THAT(ui_.Take(), ElementsAre("Time difference exceeded | Cannot sync with 'desktop'."));

    OnCore([&] { core_->GetCoreState().AddError(BaseError::kError, SE_MC_EXCESSIVE_TIME_DIFF, "", 0, 0); });
    page.ids.clear();
    raise();
    EXPECT_THAT(page.ids, ElementsAre(22));
    EXPECT_THAT(ui_.Take(), ElementsAre("Invalid time | Time difference with other devices is more than 10 minutes. "
                                        "Please correct your time settings and restart Rezo."));
    SyncUIListenerController::GetInstance()->SetNotificationsEnabled(false);
}

TEST_F(FolderActivityTest, LowDiskSpaceNamesTheFolderUnlessItIsAServiceFolderOrBeingDeleted) {
    SyncUIListenerController::GetInstance()->SetNotificationsEnabled(true);
    auto& folder = NewFolder("/srv/photos");
    auto& service = NewFolder<ServiceFolder>("/srv/service");
    auto& leaving = NewFolder("/srv/leaving");
    leaving.deletePending = true;
    {
        CoreLockGuard lock;
        ForEachCoreListener([&](SyncCoreListener* l) {
            l->OnLowDiskSpace(&folder);
            l->OnLowDiskSpace(&service);
            l->OnLowDiskSpace(&leaving);
        });
    }
    // Without a files controller nothing is known to wait: the plural text with 0.
    EXPECT_THAT(ui_.Take(), ElementsAre("Low disk space | Not enough space to sync 0 files to 'photos'"));
    SyncUIListenerController::GetInstance()->SetNotificationsEnabled(false);
}

// A UI listener comes and goes while folders exist: it hears their events
// from its registration on and never after its removal (the folders keep
// listener lists of their own).
TEST_F(FolderActivityTest, ListenerHearsLoadedFoldersFromRegistrationUntilRemoval) {
    class LowDisk final : public SyncUIListener {
    public:
        void OnLowDiskSpace(SyncFolder*) override { ++heard; }
        int heard = 0;
    } ui;
    auto* folder = new PeeredFolder<SyncFolder>(core_->GetRunContext());
    folder->path = storage_.path();
    {
        CoreLockGuard lock;
        core_->AddLoadedFolder(folder);  // the core owns it now
    }
    const auto lowDisk = [&] {
        CoreLockGuard lock;
        folder->NotifyLowDiskSpace();
    };
    ASSERT_TRUE(SyncUIListenerController::GetInstance()->AddListener({&ui, "low disk"}));
    lowDisk();
    EXPECT_EQ(ui.heard, 1);
    ASSERT_TRUE(SyncUIListenerController::GetInstance()->RemoveListener(&ui));
    lowDisk();
    EXPECT_EQ(ui.heard, 1);

    // Held by the core alone, and dropped by the core.
    ASSERT_TRUE(SyncManager::AddListener({&ui, "core only"}));
    lowDisk();
    EXPECT_EQ(ui.heard, 2);
    ASSERT_TRUE(SyncManager::RemoveListener(&ui));
    lowDisk();
    EXPECT_EQ(ui.heard, 2);
}

}  // namespace
