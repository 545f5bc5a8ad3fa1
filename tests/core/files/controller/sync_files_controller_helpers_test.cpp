// The controller's small services for jobs: error statuses with their
// notices and count, indexing progress, and settings read together with the
// storage's capabilities.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "util/time/CoreClock.h"
#include "core/FolderParams.h"

namespace {

class HelpersListener final : public FilesControllerListenerStub {
public:
    bool OnEntryErrorAdded(SyncFileEntry*, uint32_t status) override {
        heard.push_back("+" + std::to_string(status));
        return true;
    }
    bool OnEntryErrorRemoved(SyncFileEntry*, uint32_t status) override {
        heard.push_back("-" + std::to_string(status));
        return true;
    }
    void OnEntryStatusChanged(SyncFileEntry*) override { heard.push_back("status"); }
    void AddIndexingProgress(uint64_t bytes, uint64_t finished) override {
        progress.push_back({bytes, finished});
    }
    std::vector<std::string> heard;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
};

class HelpersController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SetUpStrategy;
    using SyncFilesController::SyncFilesController;

    SyncFileEntry* Add(const std::string& name) {
        BaseAllocator& allocator = tree->GetAllocator();
        auto* entry = new (allocator.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(&tree->Root(), name, allocator);
        EXPECT_TRUE(tree->Root().AddChild(entry));
        entry->SetTypeRaw(FT_FILE);
        entry->SetStateRaw(SyncFileEntry::kCreated);
        OnEntryInserted(entry);
        return entry;
    }
    void SetInitialScanPending(bool value) { Scans().SetInitialPending(value); }
};

class ControllerHelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterTransferSettings(*rootSettings_);
        CoreLockGuard lock;
        fc_ = std::make_shared<HelpersController>(TransferSettings::CreateChild(*rootSettings_),
                                                  std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(dir_.path(), 1);
        fc_->SetUp(params, &listener_, nullptr, {});
        ASSERT_TRUE(fc_->SetUpStrategy(params, nullptr));
    }
    void TearDown() override {
        CoreLockGuard lock;
        fc_.reset();
    }

    testsupport::TempDir dir_{"fc_helpers"};
    HelpersListener listener_;
    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<HelpersController> fc_;
};

TEST_F(ControllerHelpersTest, ClearingErrorStatusesTellsOfEachRemovalAndLowersTheCountOnce) {
    CoreLockGuard lock;
    SyncFileEntry* entry = fc_->Add("a.txt");
    fc_->Errors().Update(entry, 5, -1, false);
    fc_->Errors().Update(entry, 7, -1, false);
    ASSERT_EQ(fc_->Errors().GetErrorEntryCount(), 1u);
    listener_.heard.clear();

    // A code the entry does not carry: nothing changes, nobody hears.
    EXPECT_FALSE(fc_->Errors().Clear(entry, 9));
    EXPECT_TRUE(listener_.heard.empty());
    EXPECT_TRUE(fc_->Errors().Clear(entry, 5));
    EXPECT_EQ(fc_->Errors().GetErrorEntryCount(), 1u);
    EXPECT_TRUE(fc_->Errors().Clear(entry, 7));
    EXPECT_EQ(fc_->Errors().GetErrorEntryCount(), 0u);
    EXPECT_FALSE(fc_->Errors().Clear(entry, 7));
    EXPECT_EQ(fc_->Errors().GetErrorEntryCount(), 0u);
    EXPECT_EQ(listener_.heard, (std::vector<std::string>{"-5", "-7", "status"}));

    // Code 0 takes every record.
    fc_->Errors().Update(entry, 5, -1, false);
    fc_->Errors().Update(entry, 6, -1, false);
    EXPECT_TRUE(fc_->Errors().Clear(entry, 0));
    EXPECT_FALSE(entry->HasErrorStatus());
    EXPECT_EQ(fc_->Errors().GetErrorEntryCount(), 0u);
}

TEST_F(ControllerHelpersTest, ErrorsFromLookupsBecomeStatusesAndASuccessClearsTheLockOnes) {
    CoreLockGuard lock;
    SyncFileEntry* entry = fc_->Add("a.txt");
    struct Case {
        const char* label;
        int32_t systemError;
        bool clear;
        std::vector<uint32_t> codes;
    };
    const Case cases[] = {
        {"permission", EACCES, false, {2}},
        {"busy as well", 300, false, {2, 1}},
        {"a success without clear keeps them", 0, false, {2, 1}},
        {"a success with clear drops both", 0, true, {}},
    };
    for (const Case& c : cases) {
        fc_->Errors().SetFromInfo(entry, ErrorInfo(c.systemError), c.clear);
        std::vector<uint32_t> codes;
        for (const SyncFileEntry::ErrorStatus& s : entry->GetErrorStatusList()) codes.push_back(s.code);
        EXPECT_EQ(codes, c.codes) << c.label;
    }
    EXPECT_EQ(fc_->Errors().GetErrorEntryCount(), 0u);
    // The detail points at the stored error.
    fc_->Errors().SetFromInfo(entry, ErrorInfo(EACCES), false);
    EXPECT_GE(entry->FindErrorStatus(2).detail, 0);
}

TEST_F(ControllerHelpersTest, IndexingProgressCountsBytesAndSkipsEmptyReports) {
    CoreLockGuard lock;
    CoreNow = 4242;
    fc_->OnIndexingProgress(100, false);
    fc_->OnIndexingProgress(0, false);
    fc_->OnIndexingProgress(50, true);
    // Called off the core thread (as a worker does): the tick and the flag
    // wait for the core thread's next pass.
    EXPECT_FALSE(fc_->HasScanEverStarted());
    SyncMessageThread::Get().ProcessPending();
    EXPECT_EQ(fc_->GetIndexedBytes(), 150u);
    EXPECT_EQ(listener_.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{100, 0}, {50, 1}}));
    EXPECT_TRUE(fc_->HasScanEverStarted());
    EXPECT_EQ(fc_->Scans().GetLastLocalChangeTick(), 4242);
}

// A worker hashing a file reports progress while the core thread may be
// taking the folder's transfer down: the transfer hears it only on a core
// pass, and a transfer replaced before that pass never hears it.
TEST_F(ControllerHelpersTest, IndexingProgressFromAWorkerReachesTheTransferOnlyOnTheCoreThread) {
    CoreLockGuard lock;
    auto transfer = std::make_unique<HelpersListener>();
    fc_->SetListener(transfer.get());
    std::thread([this] { fc_->OnIndexingProgress(64, true); }).join();
    EXPECT_TRUE(transfer->progress.empty()) << "called on the worker thread";
    SyncMessageThread::Get().ProcessPending();
    EXPECT_EQ(transfer->progress, (std::vector<std::pair<uint64_t, uint64_t>>{{64, 1}}));

    // Reported, then the transfer goes before the core thread's next pass.
    std::thread([this] { fc_->OnIndexingProgress(32, false); }).join();
    EXPECT_EQ(transfer->progress.size(), 1u) << "called on the worker thread";
    fc_->SetListener(nullptr);
    transfer.reset();
    SyncMessageThread::Get().ProcessPending();
    EXPECT_EQ(fc_->GetIndexedBytes(), 96u);
    EXPECT_TRUE(listener_.progress.empty());
}

TEST_F(ControllerHelpersTest, SettingsAnswerTogetherWithTheStorage) {
    CoreLockGuard lock;
    const std::shared_ptr<TransferSettings>& s = fc_->GetSettings();
    s->Set<bool>(tsid::fs_symlinks_supported, true);
    s->Set<bool>(tsid::follow_symlinks, true);
    s->Set<bool>(tsid::lazy_indexing, true);
    // The local bridge holds links and follows them.
    EXPECT_TRUE(fc_->AreSymlinksSupported());
    EXPECT_TRUE(fc_->FollowsSymlinks());
    EXPECT_TRUE(fc_->IsLazyIndexing());
    s->Set<bool>(tsid::fs_symlinks_supported, false);
    s->Set<bool>(tsid::follow_symlinks, false);
    s->Set<bool>(tsid::lazy_indexing, false);
    EXPECT_FALSE(fc_->AreSymlinksSupported());
    EXPECT_FALSE(fc_->FollowsSymlinks());
    EXPECT_FALSE(fc_->IsLazyIndexing());

    fc_->SetInitialScanPending(true);
    EXPECT_EQ(fc_->AddInitialScanFlags(0x10), 0x16u);
    fc_->SetInitialScanPending(false);
    EXPECT_EQ(fc_->AddInitialScanFlags(0x10), 0x10u);
}

TEST_F(ControllerHelpersTest, AReadOnlyAclModeSettingStaysAndIsLogged) {
    CoreLockGuard lock;
    LineCapture capture;
    const std::shared_ptr<TransferSettings>& s = fc_->GetSettings();
    fc_->SetWindowsAclMode(1);
    EXPECT_EQ(s->Get<int>(tsid::windows_fs_acl_mode), 1);
    s->Set<int>(tsid::windows_fs_acl_mode, 2, true);
    capture.Clear();
    fc_->SetWindowsAclMode(0);
    EXPECT_EQ(s->Get<int>(tsid::windows_fs_acl_mode), 2);
    EXPECT_TRUE(capture.Saw("Settings: \"windows_fs_acl_mode\" is RO, has not been changed"));
}

}  // namespace
