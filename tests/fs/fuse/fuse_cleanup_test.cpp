// The clean-up of unused local copies that a cache-size overflow starts,
// with the recording driver, the real core thread and a real disk pool: one
// clean-up at a time, and the next one only after the last has finished.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ErrorHandler.h"
#include "core/FilesControllerListener.h"
#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/SyncFilesController.h"
#include "core/SyncMessageThread.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "core/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/Worker.h"
#include "fs/fuse/FUSEVolume.h"
#include "fs/fuse/FuseDriver.h"
#include "fs/fuse/FuseTestDriver.h"
#include "fs/fuse/FuseTestFolder.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"

namespace fuse_cleanup_test {

using fusetest::FuseTestDriver;

// Holds the folder's only disk worker until opened, so that the clean-up's
// scan cannot finish meanwhile.
class GateJob final : public Worker::Job {
public:
    explicit GateJob(std::shared_ptr<std::atomic<bool>> open) : open_(std::move(open)) {
        SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
    }
    bool Perform() override {
        while (!open_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    }
    bool Complete() override { return true; }

private:
    std::shared_ptr<std::atomic<bool>> open_;
};

class FuseCleanupTest : public RunningCoreFixture<SyncFilesController> {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        FUSEVolume::SetSystemCallsForTesting(&fusetest::kFailingCalls);
        std::ofstream(device_.path() + "/fuse").put('d');
        FUSEVolume::SetDevicePathForTesting(device_.path() + "/fuse");
        StartCore();
        FuseVolume::SetMaker([this](SyncFilesController* fc, const std::string& path, std::weak_ptr<ErrorHandler> e) {
            volume_ = std::make_shared<FUSEVolume>(fc, path, std::move(e));
            return volume_;
        });
        settings_ = NewSettings();
        settings_->Set<int>(tsid::fs_fuse_no_peers_timeout, 0);
        settings_->Set<int>(tsid::fs_update_disk_stat_interval, 0x7FFFFFFF);
        ctx_ = std::make_shared<ShareContext>();
        ctx_->SetKeyAndSettings(testsupport::TestFolderKey(9, testsupport::CountingPeer(1)), settings_);
        auto fc = std::make_shared<fusetest::SelectiveController>(settings_, ctx_);
        OnCore([&] {
            fc->PrepareStorage(storage_.path(), diskIo_);
            fc->SetListener(&listener_);
            fc->StartOnDemand(base_.path() + "/mnt", errors_);
            // The clean-up's scan runs only on a started folder.
            fc->TryStart();
        });
        controllers_.push_back(fc);
        fc_ = fc.get();
        ASSERT_TRUE(volume_);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return volume_->GetState() == FUSEVolume::MOUNTED; },
                                           std::chrono::seconds(30)));
        ASSERT_TRUE(driver_.WaitForLoops(1));
    }
    void TearDown() override {
        driver_.EndLoop();
        if (volume_)
            testsupport::WaitUntil([&] { return volume_->GetState() == FUSEVolume::STOPPED; }, std::chrono::seconds(30));
        StopCore();
        volume_.reset();
        FuseVolume::SetMaker({});
        FUSEVolume::SetDevicePathForTesting("");
        FUSEVolume::SetSystemCallsForTesting(nullptr);
        MessageThreadFixture::TearDown();
    }

    template <class F>
    void OnCore(F fn) {
        SyncMessageThread::Get().RunAsync<void>(std::function<void()>(fn)).get();
    }
    // Log lines containing text among those taken so far, added to seen.
    size_t Seen(const std::string& text) {
        for (const std::string& line : TakeNewLogTexts()) lines_.push_back(line);
        size_t n = 0;
        for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
        return n;
    }
    bool WaitForLines(const std::string& text, size_t count) {
        return testsupport::WaitUntil([&] { return Seen(text) >= count; }, std::chrono::seconds(60));
    }

    testsupport::TempDir base_{"qfusecleanup"};
    testsupport::TempDir device_{"qfusecleanupdev"};
    testsupport::TempDir storage_{"qfusecleanupstore"};
    std::shared_ptr<NullErrorHandler> errors_ = std::make_shared<NullErrorHandler>();
    FilesControllerListenerStub listener_;
    FuseTestDriver driver_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<ShareContext> ctx_;
    std::shared_ptr<FUSEVolume> volume_;
    SyncFilesController* fc_ = nullptr;
    std::vector<std::string> lines_;
};

constexpr char kStarted[] = "Cleanup unused files, size limit";
constexpr char kComplete[] = "Cleanup unused files complete";

TEST_F(FuseCleanupTest, TwoOverflowsOneCleanupANewOneAfterItCompletes) {
    TakeNewLogTexts();
    // Both in one core step: the second finds the first one's task pending.
    OnCore([&] {
        volume_->OnCacheSizeExceeded(1000);
        volume_->OnCacheSizeExceeded(5000);
    });
    ASSERT_TRUE(WaitForLines(kStarted, 1));
    ASSERT_TRUE(WaitForLines(kComplete, 1)) << testing::PrintToString(lines_);
    EXPECT_EQ(Seen(kStarted), 1u);

    // Finished: the next overflow starts a new one.
    OnCore([&] { volume_->OnCacheSizeExceeded(2000); });
    ASSERT_TRUE(WaitForLines(kStarted, 2));
    ASSERT_TRUE(WaitForLines(kComplete, 2));
    EXPECT_EQ(Seen(kStarted), 2u);
}

TEST_F(FuseCleanupTest, OverflowWhileTheCleanupRunsIsIgnored) {
    TakeNewLogTexts();
    auto open = std::make_shared<std::atomic<bool>>(false);
    diskIo_->QueueJob(std::make_unique<GateJob>(open), fc_->GetDiskPoolId(), true);
    OnCore([&] { volume_->OnCacheSizeExceeded(1000); });
    ASSERT_TRUE(WaitForLines(kStarted, 1));
    OnCore([&] { volume_->OnCacheSizeExceeded(7000); });
    // Long enough for a forced task and its retry a second later.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    OnCore([] {});
    EXPECT_EQ(Seen(kComplete), 0u);
    EXPECT_EQ(Seen(kStarted), 1u);
    open->store(true);
    ASSERT_TRUE(WaitForLines(kComplete, 1)) << testing::PrintToString(lines_);
    // Nor does it come back once the first has finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    OnCore([] {});
    EXPECT_EQ(Seen(kStarted), 1u);
}

}  // namespace fuse_cleanup_test
