// A periodic scan of a real temporary folder from request to history, with
// the real core message thread, worker pool and disk pools.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ControllerTestRelease.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/RunningCoreFixture.h"
#include "core/base/RunContext.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/DiskLoadController.h"
#include "fs/IndexingBufferPool.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "support/TestFiles.h"
#include "util/threads/PosixThread.h"
#include "core/FolderParams.h"

namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;

// The reasons of the periodic scans the transfer heard of; core thread.
class ScanRunListener final : public FilesControllerListenerStub {
public:
    // Holds copies of the reasons, not the scan states, so the listener doesn't keep a scan alive.
    std::vector<std::string> started;
    std::vector<std::string> finished;
    bool OnPeriodicScanStarted(const std::shared_ptr<SharedScanState>& scan, bool) override {
        started.push_back(scan->reason);
        return true;
    }
    void OnPeriodicScanFinished(const std::shared_ptr<SharedScanState>& scan, bool) override {
        finished.push_back(scan->reason);
    }
};

class ScanRunTest : public RunningCoreFixture<SyncFilesController> {
protected:
    // Starts the message thread first and then the core by itself, so that the lambda can add the
    // disk load controller and the indexing buffers to the context.
    void SetUp() override {
        MessageThreadFixture::SetUp();
        // The first scan hashes the files it finds, as a running core does.
        StartCore([this](RunContext& context) {
            context.diskLoad = std::make_shared<DiskLoadController>(*rootSettings_);
            // The context gets a raw pointer while the fixture keeps ownership. TearDown stops the
            // core before the members are destroyed, so the pool outlives its use.
            context.indexingBuffers = buffers_.get();
        });
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the controller, then the core, then the message thread. The
        // check covers a test that failed before it created a controller.
        if (fc_) ReleaseController(controllers_, fc_);
        StopCore();
        MessageThreadFixture::TearDown();
    }
    static void Write(const std::string& path, size_t bytes) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a scan can look at it.
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    }

    std::unique_ptr<IndexingBufferPool> buffers_ =
        std::make_unique<IndexingBufferPool>([] { return int64_t{64}; });
    TempDir dir_{"fc_scan_run"};
    std::shared_ptr<SyncFilesController> fc_;
};

TEST_F(ScanRunTest, AnInitialScanWalksTheFolderAndEndsInTheHistoryOnTheCoreThread) {
    const std::string folder = dir_ / "folder";
    std::filesystem::create_directories(folder);
    // Three files of 10, 20 and 30 bytes make the 3 files and 60 bytes expected in the history
    // record.
    Write(folder + "/a", 10);
    Write(folder + "/b", 20);
    Write(folder + "/c", 30);
    ScanRunListener listener;
    {
        CoreLockGuard lock;
        fc_ = SyncFilesController::Create(TransferSettings::CreateChild(*rootSettings_),
                                          std::make_shared<ShareContext>(), 0);
        controllers_.push_back(fc_);
        AddTransferParams params = coretest::FolderParams(folder, 3);
        fc_->Init(params, 0, &listener, diskIo_, {}, {});
    }
    ASSERT_TRUE(WaitTicking([&] { return ControllerInitialized(fc_); }));
    {
        CoreLockGuard lock;
        ASSERT_TRUE(fc_->IsStarted());
        // 0 means a scan is due at once, because no full scan has ended yet.
        EXPECT_EQ(fc_->GetNextPeriodicScanTime(), 0);
        fc_->StartPeriodicScanNoContext(false, "Initial scan");
    }
    // Waits for the trash scan that follows a full scan as well, so that the checks below see a
    // controller at rest.
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return !listener.finished.empty() && !fc_->IsTrashScanRunning();
    }));
    // Held to the end of the test, since the listener's lists and the history are filled on the
    // core thread.
    CoreLockGuard lock;
    EXPECT_EQ(listener.started, std::vector<std::string>{"Initial scan"});
    EXPECT_EQ(listener.finished, std::vector<std::string>{"Initial scan"});
    const std::vector<SharedScanState> history = fc_->GetScanHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].GetStatus(), SharedScanState::kFinished);
    EXPECT_EQ(history[0].files.Get(), 3);
    EXPECT_EQ(history[0].size.Get(), 60);
    EXPECT_FALSE(fc_->IsPeriodicScanRunning());
    // After a full scan the hot interval decides: with an end at tick 500 the next scan would be
    // due at 4100.
    EXPECT_EQ(fc_->GetNextPeriodicScanTime(), fc_->Scans().GetLastFullEnd() + 3600);
}

}  // namespace
