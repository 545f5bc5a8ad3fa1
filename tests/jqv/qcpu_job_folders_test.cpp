// The folders a remote-function job's requests work in, with the real core
// holding a real synchronised folder: found by secret and path, by secret
// alone, asked for from the folder's "workflowTransfer" entry, or waited for.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/CoreFoldersFixture.h"
#include "errors/SyncErrors.h"
#include "crypto/Secrets.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/QcpuTestSupport.h"
#include "jqv/quorbel-cpu/QuorbelCpuJobImpl.h"
#include "support/TestFiles.h"
#include "core/transfer/SyncFolder.h"

namespace qcpu_job_folders_test {

class QcpuJobFoldersTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        StartCore();
        {
            CoreLockGuard lock;
            std::string error;
            ASSERT_EQ(core_->AddFolder(folder_.path(), Secrets::String(secret_), false, true, &error), SE_NO_ERROR)
                << error;
        }
        job_ = std::make_shared<QuorbelCpu::JobImpl>("run-1", &server_);
    }
    void TearDown() override {
        job_.reset();
        CoreFoldersFixture::TearDown();
    }

    testsupport::TempDir folder_{"qcpu_job_folder_"};
    std::string secret_{GenerateSyncSecret().GetUnprotected()};
    qcputest::ReplyRecorder server_;
    std::shared_ptr<QuorbelCpu::JobImpl> job_;
};

TEST_F(QcpuJobFoldersTest, FoldersAreFoundByTheirSecretAndPath) {
    CoreLockGuard lock;
    BaseTransfer* existing = core_->GetTransfers().front();
    const auto noChange = [](BencodedDict&) {};
    ASSERT_EQ(core_->GetTransfers().size(), 1u);
    EXPECT_EQ(job_->GetOrCreateSyncFolder(secret_, folder_.path(), noChange), existing->AsSyncFolder());
    EXPECT_EQ(job_->FindSyncFolder(secret_), existing);
    EXPECT_EQ(job_->FindSyncFolder(std::string(GenerateSyncSecret().GetUnprotected())), nullptr);
    EXPECT_EQ(job_->FindSyncFolder("not a secret"), nullptr);
    EXPECT_THROW(job_->GetOrCreateSyncFolder("not a secret", folder_.path(), noChange), std::runtime_error);

    // Another path: not reused; it waits for the folder's entry.
    const std::string elsewhere = folder_.path() + "/elsewhere";
    try {
        job_->GetOrCreateSyncFolder(secret_, elsewhere, noChange);
        ADD_FAILURE() << "no wait";
    } catch (const QuorbelCpu::TransferPending& pending) {
        EXPECT_TRUE(pending.GetKey()->IsSameFolder(secret_));
    }

    // With the entry, the folder is asked for after the modifier changed it,
    // and the change stays for the next call.
    job_->OnTransferPolicy(FolderKey::Create(secret_, 1), BencodedDictFromJson(R"({"path":"/p"})"));
    int calls = 0;
    const auto modifier = [&calls](BencodedDict& entry) {
        entry.Set("calls", BencodedDictFromJson("{}"));
        ++calls;
    };
    EXPECT_THROW(job_->GetOrCreateSyncFolder(secret_, elsewhere, modifier), std::runtime_error);
    EXPECT_THROW(job_->GetOrCreateSyncFolder(secret_, elsewhere, [](BencodedDict&) {}), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server_.folderRequests,
              (std::vector<std::string>{R"({"calls":{},"path":"/p"})", R"({"calls":{},"path":"/p"})"}));
}

TEST_F(QcpuJobFoldersTest, ARemovedFolderLeavesTheCoreInALaterTask) {
    SyncFolder* folder = nullptr;
    uint64_t key = 0;
    {
        CoreLockGuard lock;
        folder = core_->GetTransfers().front()->AsSyncFolder();
        ASSERT_NE(folder, nullptr);
        key = folder->GetKey();
        job_->RemoveFolder(folder);
        EXPECT_NE(core_->FindTransferByKey(key, nullptr), nullptr);
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        CoreLockGuard lock;
        return core_->FindTransferByKey(key, nullptr) == nullptr;
    }));
}

}  // namespace qcpu_job_folders_test
