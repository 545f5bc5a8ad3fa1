// A finished download put in place in a folder of an Azure file share,
// which keeps partial files but cannot rename: the share copies the partial
// file onto the target, and the partial file goes only after a whole copy.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cloud/AfServerTest.h"
#include "cloud/af/AfFSBridgeImpl.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/FolderParams.h"
#include "core/files/jobs/PostDownloadJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TreeEntries.h"

namespace af_post_download_test {

using testsupport::AzureFilesServer;

class AfController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SetUpStrategy;
    using SyncFilesController::SyncFilesController;

    std::shared_ptr<FSBridgeImplBase> GetFSBridge() const override { return bridge; }
    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob>, const QueueJobParams&) override {}
    SyncFileEntry* Add(const std::string& name, uint64_t size) {
        SyncFileEntry* entry = testsupport::AddCreatedEntry(*tree, nullptr, name, FT_FILE);
        entry->SetSizeRaw(size);
        entry->SetTotalPiecesRaw(size != 0 ? 1 : 0);
        entry->SetMTimeRaw(1600000000);
        entry->SetFlag(SyncFileEntry::selected, true);
        OnEntryInserted(entry);
        return entry;
    }
    std::shared_ptr<FSBridgeImplBase> bridge;
};

struct CopyCase {
    const char* name;
    std::string partial;   // the partial file's bytes
    bool sizeKnown;        // the torrent tells the partial file's size
    bool copyRefused;      // the share answers 500 to every copy
    bool placed;           // the target then holds the first 10 bytes
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

class AfPostDownloadTest : public testsupport::AfServerTest, public ::testing::WithParamInterface<CopyCase> {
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

TEST_P(AfPostDownloadTest, PartialFileIsCopiedOntoTheTargetAndGoesOnlyAfterAWholeCopy) {
    const CopyCase& c = GetParam();
    CoreLockGuard lock;
    SyncFileEntry* entry = fc_->Add("report.bin", 10);
    const std::string partial = entry->GetDownloadFilePath(*fc_->GetShareContextShared());
    const std::string prefix = PathOf("") + "/";
    ASSERT_EQ(partial.rfind(prefix, 0), 0u) << partial;
    const std::string partialInShare = partial.substr(prefix.size());
    ASSERT_TRUE(server->MakeFolders(share, partialInShare.substr(0, partialInShare.rfind('/')))) << server->Failure();
    ASSERT_TRUE(server->PutFile(share, partialInShare, c.partial)) << server->Failure();
    if (c.copyRefused) {
        testsupport::CloudFault fault(testsupport::CloudFault::Kind::Status, "PUT", "/report.bin", -1, 500);
        ASSERT_TRUE(server->AddFault(fault)) << server->Failure();
    }

    FixSuffixOnFileJob job(fc_.get(), entry, c.partial.size(), c.sizeKnown);
    ASSERT_EQ(job.GetNextState(fc_.get()), EntryJobState::PerformDisk);
    EXPECT_TRUE(job.Perform(fc_.get()));
    server->ClearFaults();
    std::string target, left;
    const bool partialLeft = server->Contents(share, partialInShare, &left);
    EXPECT_EQ(job.Succeeded(), c.placed);
    if (c.placed) {
        EXPECT_TRUE(server->Contents(share, "report.bin", &target));
        EXPECT_EQ(target, c.partial.substr(0, 10));
        EXPECT_FALSE(partialLeft) << "the partial file stayed";
    } else {
        EXPECT_NE(job.GetErrorStatus().code, 0);
        EXPECT_FALSE(server->Contents(share, "report.bin", &target) && !target.empty()) << target;
        EXPECT_TRUE(partialLeft) << "the partial file went without a copy";
    }
    EXPECT_TRUE(job.Complete(fc_.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AfPostDownloadTest,
    ::testing::Values(CopyCase{"SizeKnown", "0123456789", true, false, true},
                      // Read through the bridge, then cut to the entry's size on the share.
                      CopyCase{"SizeLookedUpAndCut", "0123456789tail", false, false, true},
                      CopyCase{"CopyRefused", "0123456789", true, true, false}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

}  // namespace af_post_download_test
