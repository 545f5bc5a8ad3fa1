// Switching a running folder's watch with its settings: the job starts the
// watch at once when it may, stops it when it may not and then clears the
// pending-event flag of every entry in slices, skipping entries removed
// while it waits. The scanner's notifier is a fake that records its paths.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/transfer/BaseTransfer.h"
#include "core/ControllerTestRelease.h"
#include "core/base/CoreLock.h"
#include "core/files/scan/EnableDisableFSNotificationsJob.h"
#include "core/files/folder/FolderCluster.h"
#include "core/base/RunContext.h"
#include "core/RecordingFolderWatch.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/posix/FSBridgeImpl.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"

namespace enable_disable_fs_notifications_job_test {

using testsupport::TempDir;


// Holds the switching jobs back when asked, so a test runs them step by step.
class SwitchController final : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;

    void QueueJob(int32_t activity, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) override {
        if (hold && job && std::string(job->GetName()) == "EnableDisableFSNotificationsJob") {
            held.push_back(std::move(job));
            heldParams.push_back(params);
            return;
        }
        SyncFilesController::QueueJob(activity, std::move(job), params);
    }
    void SetNotificationsSwitch(bool on) { SetNotificationsEnabled(on); }
    // The one held job, now owned by the caller.
    BaseEntryJob* TakeHeld() {
        if (held.size() != 1) return nullptr;
        BaseEntryJob* job = held.front().release();
        held.clear();
        return job;
    }

    bool hold = false;
    std::vector<std::unique_ptr<BaseEntryJob>> held;
    std::vector<QueueJobParams> heldParams;
};

class NotificationSwitchingTest : public RunningCoreFixture<SwitchController> {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        holder_ = coretest::MakeRecordingScannerHolder(*rootSettings_);
        StartCore([this](RunContext& context) { context.scannerHolder = holder_; });
    }
    void TearDown() override {
        {
            CoreLockGuard lock;
            for (const auto& c : controllers_) c->held.clear();
        }
        StopCore();
        {
            CoreLockGuard lock;
            holder_.reset();
        }
        MessageThreadFixture::TearDown();
    }

    // Initialised on a fresh folder and watching.
    std::shared_ptr<SwitchController> Start() {
        const std::string path = dir_ / ("folder" + std::to_string(controllers_.size()));
        std::filesystem::create_directories(path);
        std::shared_ptr<SwitchController> c;
        {
            CoreLockGuard lock;
            auto settings = TransferSettings::CreateChild(*rootSettings_);
            settings->Set<int>(tsid::folder_rescan_interval, 86400);
            settings->Set<int>(tsid::folder_rescan_interval_hot, 86400);
            c = std::make_shared<SwitchController>(settings, std::make_shared<ShareContext>());
            controllers_.push_back(c);
            AddTransferParams params;
            params.path = path;
            params.folderKey = testsupport::TestFolderKey(1, testsupport::CountingPeer(1));
            params.cluster = std::make_shared<FolderCluster>();
            c->Init(params, 0, nullptr, diskIo_, {}, {});
        }
        EXPECT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            return ControllerInitialized(c) && c->Watch().IsRunning();
        }));
        return c;
    }
    // The storage's probe says it cannot notify.
    static void WithoutNotifySupport(SyncFilesController& c) {
        auto probes = std::make_shared<FSProbesController>();
        BencodedDict saved;
        saved.InsertDict("fs_probes").InsertInt("folder_notify", 0);
        probes->Load(c.GetSettings(), c.GetFSBridge(), c.GetPath(), '/', saved, "test", ByteVector());
        c.GetShareContextShared()->probes = probes;
    }
    // Created entries under the root, each waiting for a notification.
    static void AddWaiting(SyncFilesController& c, const std::string& folder, int files) {
        const ShareContext& ctx = *c.GetShareContextShared();
        SyncFileEntry dir(ctx, PathVectorT<std::string>(folder, '/'), FT_DIRECTORY);
        c.InsertEntry(dir)->SetPendingFSEvent(true);
        for (int i = 0; i < files; ++i) {
            SyncFileEntry file(ctx, PathVectorT<std::string>(folder + "/f" + std::to_string(i), '/'), FT_EMPTY_FILE);
            c.InsertEntry(file)->SetPendingFSEvent(true);
        }
    }
    // In the whole tree, or in one top folder and the folder itself.
    static int CountWaiting(SyncFilesController& c, const std::string& top = std::string()) {
        int waiting = 0;
        for (SyncFileEntry::PostOrderIterator it(c.GetRootEntry()), end(nullptr); it != end; ++it) {
            const std::string path = (*it)->GetPath();
            if (!top.empty() && path != top && path.rfind(top + "/", 0) != 0) continue;
            if ((*it)->HasFlag(SyncFileEntry::pendingFSEvent)) ++waiting;
        }
        return waiting;
    }
    std::vector<std::string> NotifierOps() const {
        return coretest::LastRecordingWatch() ? coretest::LastRecordingWatch()->Ops() : std::vector<std::string>();
    }

    TempDir dir_{"fc_switch"};
    std::shared_ptr<SyncFolderScannerHolder> holder_;
};

TEST_F(NotificationSwitchingTest, WatchFollowsTheSettingBothWays) {
    std::shared_ptr<SwitchController> c = Start();
    const std::string root = c->GetPath();
    {
        CoreLockGuard lock;
        AddWaiting(*c, "docs", 3);
        c->GetSettings()->Set<bool>(tsid::enable_file_system_notifications, false);
    }
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return !c->Watch().IsRunning() && CountWaiting(*c) == 0;
    }));
    {
        CoreLockGuard lock;
        c->GetSettings()->Set<bool>(tsid::enable_file_system_notifications, true);
    }
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return c->Watch().IsRunning();
    }));
    EXPECT_EQ(NotifierOps(), (std::vector<std::string>{"+" + root, "-" + root, "+" + root}));
}

// What the preparation decides from the switches and the watch.
TEST_F(NotificationSwitchingTest, PrepareStartsAtOnceAndCompletesOnlyToStop) {
    struct Case {
        const char* name;
        bool setting;
        bool folderSwitch;
        bool watching;
        bool notifySupported;
        bool forced;
        EntryJobState state;
        bool watchingAfter;
    } cases[] = {
        {"enabled, not watching", true, true, false, true, false, EntryJobState::Skip, true},
        {"enabled, watching", true, true, true, true, false, EntryJobState::Skip, true},
        {"setting off, watching", false, true, true, true, false, EntryJobState::Complete, true},
        {"setting off, not watching", false, true, false, true, false, EntryJobState::Skip, false},
        {"folder switch off, watching", true, false, true, true, false, EntryJobState::Complete, true},
        {"no notify support, watching", true, true, true, false, false, EntryJobState::Complete, true},
        {"no notify support, not watching", true, true, false, false, false, EntryJobState::Skip, false},
        {"no notify support but forced", true, true, false, false, true, EntryJobState::Skip, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<SwitchController> fc = Start();
        CoreLockGuard lock;
        fc->hold = true;
        if (!c.watching) fc->StopFolderNotifications();
        if (!c.notifySupported) WithoutNotifySupport(*fc);
        fc->GetSettings()->Set<bool>(tsid::force_file_system_notifications, c.forced);
        fc->GetSettings()->Set<bool>(tsid::enable_file_system_notifications, c.setting);
        fc->SetNotificationsSwitch(c.folderSwitch);
        fc->held.clear();

        EnableDisableFSNotificationsJob job(fc.get());
        EXPECT_EQ(job.GetNextState(fc.get()), c.state);
        // The stop itself belongs to the completion.
        EXPECT_EQ(fc->Watch().IsRunning(), c.watchingAfter);
        EXPECT_EQ(job.GetEffectivePath().GetPath(), "messages_BFS@x!&js@J/EnableDisableFSNotificationsJob");
    }
}

// Switching off stops the watch and clears every waiting entry, 8192 at a
// time; a folder removed while the job waits is skipped with its subtree.
TEST_F(NotificationSwitchingTest, StopClearsWaitingEntriesInSlicesSkippingRemovedOnes) {
    std::shared_ptr<SwitchController> c = Start();
    CoreLockGuard lock;
    c->hold = true;
    AddWaiting(*c, "big", 9000);
    AddWaiting(*c, "small", 10);
    const int total = 9000 + 1 + 10 + 1;
    ASSERT_EQ(CountWaiting(*c), total);
    c->GetSettings()->Set<bool>(tsid::enable_file_system_notifications, false);
    ASSERT_EQ(c->heldParams.size(), 1u);
    EXPECT_EQ(c->heldParams[0].driveId, -1);
    EXPECT_EQ(c->heldParams[0].mode, QueueJobParams::kModeDeferred);

    BaseEntryJob* job = c->TakeHeld();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetPriority(), FCPriority::High);
    ASSERT_EQ(job->GetNextState(c.get()), EntryJobState::Complete);
    // The first slice ends after 8192 entries and queues the job again.
    EXPECT_FALSE(job->Complete(c.get()));
    EXPECT_FALSE(c->Watch().IsRunning());
    EXPECT_EQ(CountWaiting(*c), total - 8192);
    job = c->TakeHeld();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(c->heldParams.back().mode, QueueJobParams::kModeDeferred);

    // The slice stopped inside the big folder, which now goes.
    SyncFileEntry* big = c->FindEntryByRelativePath("big");
    ASSERT_NE(big, nullptr);
    c->RemoveEntryFromTree(big);
    ASSERT_EQ(c->FindEntryByRelativePath("big"), nullptr);
    // New entries, likely where the removed ones were, are no part of the
    // walk that began before them.
    AddWaiting(*c, "late", 9000);

    ASSERT_EQ(job->GetNextState(c.get()), EntryJobState::Complete);
    EXPECT_TRUE(job->Complete(c.get()));
    delete job;
    EXPECT_EQ(CountWaiting(*c, "small"), 0);
    EXPECT_EQ(CountWaiting(*c, "late"), 9001);
    EXPECT_TRUE(c->held.empty());
}

}  // namespace enable_disable_fs_notifications_job_test
