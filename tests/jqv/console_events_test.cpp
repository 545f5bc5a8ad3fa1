// The console's "event" notices on a real core: rescans of a synchronised
// folder or a path in it (never a path outside it), the completion of a
// transfer job after its file errors were cleared and reported, and the
// notices that do nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ControllerTestRelease.h"
#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/status/FolderState.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferError.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/ConsoleEvents.h"
#include "jqv/ManagementClient.h"
#include "jqv/PolicyJobs.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"

namespace console_events_test {

TEST(ConsolePathInFolder, OnlyPathsThatStayInsideTheFolder) {
    struct Case {
        const char* path;
        std::optional<std::string> relative;
    };
    const Case cases[] = {
        {"", ""},
        {"sub", "sub"},
        {"sub/./deeper/", "sub/deeper"},
        {"sub/../other", "other"},
        {"/data/F/sub", "sub"},
        {"/data/F", ""},
        {"/data/F/", ""},
        {"..", std::nullopt},
        {"../x", std::nullopt},
        {"sub/../../x", std::nullopt},
        {"/data/FF/x", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"/data/F/../G", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ConsoleEvents::PathInFolder("/data/F", c.path), c.relative) << c.path;
}

class ConsoleEventsTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        StartCore();
        client_ = std::make_shared<ManagedClient>(core_->GetRunContext(), [] { return int64_t{5000}; });
        events_ = std::make_shared<ConsoleEvents>(
            client_->GetJobs(), ConsoleEvents::Links{[this](BaseTransfer* transfer) {
                                                         statusStates_.push_back(transfer->GetJobState());
                                                     },
                                                     [this] { ++scanStatsSent_; }});
    }
    void TearDown() override {
        events_.reset();
        if (client_) Locked([&] {
                client_->Shutdown();
                client_.reset();
                return true;
            });
        CoreFoldersFixture::TearDown();
    }

    // A synchronised folder bound to job id "folder-1", its controller ready.
    BaseTransfer* AddFolder() {
        folderPath_ = data_.path() + "/F";
        std::filesystem::create_directories(folderPath_ + "/sub");
        AddTransferParams params;
        params.path = folderPath_;
        params.secret = GenerateSyncSecret();
        params.name = "F";
        params.force = true;
        ErrorInfo error;
        BaseTransfer* folder = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
        EXPECT_NE(folder, nullptr) << error.message;
        if (folder == nullptr) return nullptr;
        EXPECT_TRUE(WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            const auto controller = folder->GetFilesController();
            return controller != nullptr && controller->IsInitialized() && !controller->IsPeriodicScanRunning();
        }));
        Locked([&] {
            client_->GetJobs().jobMap["folder-1"] = folder;
            return true;
        });
        return folder;
    }
    TransferJob* AddJob(const std::string& id) {
        BencodedDict job;
        job.InsertString("id", id.c_str());
        job.InsertString("name", id.c_str());
        job.InsertString("path", "%GETFILES%");
        auto entry = std::make_shared<PolicyJobEntry>("transfer", job, FolderKey::Create(GenerateSyncSecret(), 2));
        return Locked([&]() -> TransferJob* {
            if (client_->ProcessTransferJob(entry, nullptr) != kJobUpToDate) return nullptr;
            auto found = client_->GetJobs().jobMap.find(id);
            return found == client_->GetJobs().jobMap.end() ? nullptr : dynamic_cast<TransferJob*>(found->second);
        });
    }
    int Process(const std::string& json) {
        const BencEntity value = BencJson::FromJson(json);
        EXPECT_EQ(value.GetType(), BENC_DICT) << json;
        return Locked([&] { return events_->Process(static_cast<const BencodedDict&>(value)); });
    }
    // The console's rescans in the folder's scan history, by their roots.
    std::vector<std::string> ManualScanRoots(BaseTransfer* folder) {
        CoreLockGuard lock;
        std::vector<std::string> roots;
        const auto controller = folder->GetFilesController();
        if (controller == nullptr) return roots;
        for (const SharedScanState& state : controller->GetScanHistory())
            if (state.reason == ConsoleEvents::kScanReason && state.GetStatus() == SharedScanState::kFinished)
                roots.push_back(state.root);
        return roots;
    }

    testsupport::TempDir data_{"console-events-"};
    std::string folderPath_;
    std::shared_ptr<ManagedClient> client_;
    std::shared_ptr<ConsoleEvents> events_;
    std::vector<int> statusStates_;
    std::atomic<int> scanStatsSent_{0};
};

TEST_F(ConsoleEventsTest, RescansTheWholeFolderOrOnePathInIt) {
    BaseTransfer* folder = AddFolder();
    ASSERT_NE(folder, nullptr);

    EXPECT_EQ(Process(R"({"m":"event","event":"scanTransferPath","id":"folder-1"})"), 1);
    ASSERT_TRUE(WaitWhileCoreTicks([&] { return ManualScanRoots(folder).size() == 1; }));
    EXPECT_TRUE(WaitWhileCoreTicks([&] { return scanStatsSent_.load() == 1; }));

    EXPECT_EQ(Process(R"({"m":"event","event":"scanTransferPath","id":"folder-1","path":"sub"})"), 1);
    ASSERT_TRUE(WaitWhileCoreTicks([&] { return ManualScanRoots(folder).size() == 2; }));
    EXPECT_TRUE(WaitWhileCoreTicks([&] { return scanStatsSent_.load() == 2; }));
    const std::vector<std::string> roots = ManualScanRoots(folder);
    EXPECT_NE(std::find(roots.begin(), roots.end(), folderPath_ + "/sub"), roots.end());
}

TEST_F(ConsoleEventsTest, NoticesThatScanNothing) {
    BaseTransfer* folder = AddFolder();
    ASSERT_NE(folder, nullptr);
    ASSERT_NE(AddJob("job-1"), nullptr);
    const std::string outside = "/" + std::string("tmp");
    const std::string notices[] = {
        R"({"m":"event","event":"rescanEverything","id":"folder-1"})",
        R"({"m":"event","id":"folder-1"})",
        R"({"m":"event","event":"scanTransferPath"})",
        R"({"m":"event","event":"scanTransferPath","id":"unknown"})",
        R"({"m":"event","event":"scanTransferPath","id":"job-1"})",
        R"({"m":"event","event":"scanTransferPath","id":"folder-1","path":"../x"})",
        R"({"m":"event","event":"scanTransferPath","id":"folder-1","path":")" + outside + R"("})",
        R"({"m":"event","event":"transfer_completed","id":"folder-1"})",
    };
    TakeNewLogTexts();
    for (const std::string& notice : notices) EXPECT_EQ(Process(notice), 0) << notice;
    const std::vector<std::string> logged = TakeNewLogTexts();
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) { return line.find("ignored") != std::string::npos; }),
              static_cast<long>(std::size(notices)));

    // A rescan asked afterwards is the only one the folder makes.
    EXPECT_EQ(Process(R"({"m":"event","event":"scanTransferPath","id":"folder-1","path":"sub"})"), 1);
    ASSERT_TRUE(WaitWhileCoreTicks([&] { return scanStatsSent_.load() == 1 && !ManualScanRoots(folder).empty(); }));
    EXPECT_EQ(ManualScanRoots(folder).size(), 1u);
    EXPECT_TRUE(statusStates_.empty());
}

TEST_F(ConsoleEventsTest, ACompletedTransferReportsItsClearedFileErrorsFirst) {
    TransferJob* job = AddJob("job-2");
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        return job->GetFilesController() != nullptr && job->GetFilesController()->IsInitialized();
    }));
    Locked([&] {
        job->SetState(JobState::SEEDING);
        job->GetFolderState()->AddError(
            std::make_shared<TransferError>(kErrorScopeFileEntries, SE_OPERATION_DENIED, "denied"));
        return true;
    });
    EXPECT_EQ(Process(R"({"m":"event","event":"transfer_completed","id":"job-2"})"), 1);
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        return job->GetJobStateValue() != JobState::SEEDING;
    }));
    // The report went out while the job still seeded, and only once.
    EXPECT_EQ(statusStates_, std::vector<int>{static_cast<int>(JobState::SEEDING)});
    Locked([&] {
        EXPECT_EQ(job->GetFolderState()->GetScopeErrorCode(kErrorScopeFileEntries), 0);
        return true;
    });
}

}  // namespace console_events_test
