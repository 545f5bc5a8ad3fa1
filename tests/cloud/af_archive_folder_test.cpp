// A folder without entries removed from a folder of an Azure file share,
// which no descriptor reaches: the walk lists, archives (here: deletes, the
// archive is off) and deletes through the share's bridge, children first,
// and stops at the first item it cannot delete with every folder above it
// kept. A folder the caller counts as its user's stays whole, and so do the
// folders above it; so does a folder of this agent's own the tree holds below
// a kept folder walked again, unless the walk kept it for what it held.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cloud/AfServerTest.h"
#include "cloud/af/AfFSBridgeImpl.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/FolderParams.h"
#include "core/files/controller/FolderRemovals.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "util/path/PathVector.h"
#include "util/threads/CoTask.h"

namespace af_archive_folder_test {

using testsupport::AzureFilesServer;
using testsupport::CloudFault;

class AfController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SetUpStrategy;
    using SyncFilesController::SyncFilesController;

    std::shared_ptr<FSBridgeImplBase> GetFSBridge() const override { return bridge; }
    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob>, const QueueJobParams&) override {}
    std::shared_ptr<FSBridgeImplBase> bridge;
};

struct WalkCase {
    const char* name;
    std::string refusedDelete;  // a part of the target whose DELETE answers 500; empty: none
    bool removed;
    // Items of the share's tree ("d <path>", "f <path> <size>") that stay;
    // with exact, nothing else does.
    std::vector<std::string> left;
    bool exact;
    const char* logged;  // a log line's text; empty: none wanted
    std::vector<std::string> usersFolders = {};
};

void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }

class AfWalkTest : public testsupport::AfServerTest {
protected:
    void SetUp() override {
        AfServerTest::SetUp();
        RegisterTransferSettings(*rootSettings_);
        CoreLockGuard lock;
        settings_ = TransferSettings::CreateChild(*rootSettings_);
        fc_ = std::make_shared<AfController>(settings_, std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(PathOf(""), 7);
        fc_->SetUp(params, &listener_, nullptr, {});
        ASSERT_TRUE(fc_->SetUpStrategy(params, nullptr));
        fc_->bridge = std::make_shared<AfFSBridgeImpl>(Transport());
        fc_->GetShareContextShared()->bridge = fc_->bridge;
        if (SyncTrashFolder* trash = fc_->GetTrashFolder()) trash->SetEnabled(false);
    }
    void TearDown() override {
        {
            CoreLockGuard lock;
            fc_.reset();
        }
        AfServerTest::TearDown();
    }

    FilesControllerListenerStub listener_;
    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<AfController> fc_;
};

class AfArchiveFolderTest : public AfWalkTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(AfArchiveFolderTest, NestedFolderGoesChildrenFirstOrStaysFromTheFirstFailureUp) {
    const WalkCase& c = GetParam();
    for (const char* folder : {"gone/deep/er", "gone/empty", "kept"}) {
        ASSERT_TRUE(server->MakeFolders(share, folder)) << server->Failure();
    }
    for (const char* file : {"gone/top.txt", "gone/deep/middle.txt", "gone/deep/er/bottom.txt", "kept/k.txt"}) {
        ASSERT_TRUE(server->PutFile(share, file, file)) << server->Failure();
    }
    if (!c.refusedDelete.empty()) {
        ASSERT_TRUE(server->AddFault(CloudFault(CloudFault::Kind::Status, "DELETE", c.refusedDelete, -1, 500)))
            << server->Failure();
    }

    LineCapture log;
    bool removed = false;
    {
        CoreLockGuard lock;
        if (c.usersFolders.empty()) {
            removed = fc_->Removals().ArchiveFolderNow("gone");
        } else {
            CoUtil::Scheduler scheduler{0, 0};
            CoTask::EagerTask walk = fc_->Removals().ArchiveFolder("gone", &removed, &scheduler, c.usersFolders);
            while (!walk.Finished()) walk.ResumeInnermost();
        }
    }
    server->ClearFaults();
    EXPECT_EQ(removed, c.removed);
    const std::vector<std::string> tree = server->Tree(share);
    if (c.exact) {
        EXPECT_EQ(tree, c.left);
    }
    for (const std::string& item : c.left) {
        EXPECT_NE(std::find(tree.begin(), tree.end(), item), tree.end()) << item;
    }
    if (*c.logged == '\0') return;
    bool logged = false;
    for (const std::string& line : log.Lines()) logged = logged || line.find(c.logged) != std::string::npos;
    EXPECT_TRUE(logged) << c.logged;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AfArchiveFolderTest,
    ::testing::Values(
        WalkCase{"AllGo", "", true, {"d kept", "f kept/k.txt 10"}, true, ""},
        // The deepest file stays, and so do its folder and every folder
        // above it.
        WalkCase{"DeepFileRefused",
                 "bottom.txt",
                 false,
                 {"d gone", "d gone/deep", "d gone/deep/er", "f gone/deep/er/bottom.txt 23", "d kept",
                  "f kept/k.txt 10"},
                 false,
                 "ArchiveFolder: unable to delete file"},
        WalkCase{"UsersFoldersStay",
                 "",
                 true,
                 {"d gone", "d gone/deep", "d gone/deep/er", "d gone/empty", "d kept", "f gone/deep/er/bottom.txt 23",
                  "f kept/k.txt 10"},
                 true,
                 "ArchiveFolder: kept folder",
                 {"gone/empty", "gone/deep/er"}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// The folder "gone" kept for the user's file gone/new.txt, which the user
// then removes: the walk that follows takes the folder the first walk kept
// only for that file, and leaves the folder the user made, and "gone" with it.
TEST_F(AfWalkTest, AKeptFolderWalkedAgainKeepsTheUsersFolder) {
    for (const char* folder : {"gone/carried", "gone/mine"}) {
        ASSERT_TRUE(server->MakeFolders(share, folder)) << server->Failure();
    }
    LineCapture log;
    bool removed = false;
    {
        CoreLockGuard lock;
        const ShareContext& ctx = *fc_->GetShareContextShared();
        for (const char* folder : {"gone", "gone/carried", "gone/mine"}) {
            SyncFileEntry e(ctx, PathVectorT<std::string>(folder, '/'), FT_DIRECTORY);
            e.SetStateRaw(SyncFileEntry::kCreated);
            ASSERT_NE(fc_->InsertEntry(e), nullptr) << folder;
        }
        fc_->Removals().NoteKept("gone", {"gone/carried"});
        EXPECT_FALSE(fc_->Removals().OnItemGone(fc_->GetFullPath("gone/new.txt"), nullptr));
        CoUtil::Scheduler scheduler{0, 0};
        CoTask::EagerTask walk = fc_->Removals().ArchiveFolder("gone", &removed, &scheduler);
        while (!walk.Finished()) walk.ResumeInnermost();
    }
    EXPECT_TRUE(removed);
    EXPECT_EQ(server->Tree(share), (std::vector<std::string>{"d gone", "d gone/mine"}));
    bool logged = false;
    for (const std::string& line : log.Lines()) logged = logged || line.find("holds none of them") != std::string::npos;
    EXPECT_TRUE(logged) << "the walk was not the one queued for the kept folder";
}

}  // namespace af_archive_folder_test
