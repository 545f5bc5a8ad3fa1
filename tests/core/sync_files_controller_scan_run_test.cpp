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
#include "core/CoreLock.h"
#include "core/FilesControllerListener.h"
#include "core/FolderCluster.h"
#include "core/MessageThreadFixture.h"
#include "core/RunContext.h"
#include "core/ScanContext.h"
#include "core/SyncFilesController.h"
#include "core/SyncMessageThread.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/threads/PosixThread.h"

namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;

// The reasons of the periodic scans the transfer heard of; core thread.
class ScanRunListener final : public FilesControllerListenerStub {
public:
    // These lists have no lock of their own. The callbacks fill them on the core thread, and the
    // test reads them only while it holds the core lock.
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

class ScanRunTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        RegisterTransferSettings(*rootSettings_);
        context_ = std::make_shared<RunContext>(diskIo_, workers_);
        ASSERT_TRUE(SyncMessageThread::Get().Start(thread_, context_));
        // The loop thread id stays 0 until the message loop is running, so waiting for it keeps
        // the test from relying on a thread that has not come up yet.
        ASSERT_TRUE(WaitUntil([] { return SyncMessageThread::Get().GetLoopThread() != 0; }));
    }
    void TearDown() override {
        // TearDown also runs after a fatal failure in SetUp or early in the test, when no
        // controller has been made yet. The controller is released first, while the message
        // thread, workers and disk threads it uses are still running; they are stopped after it.
        if (fc_) ReleaseController(held_, fc_);
        SyncMessageThread::Get().Stop(thread_);
        workers_->Stop();
        diskIo_->StopServiceThreads();
        MessageThreadFixture::TearDown();
    }
    static void Write(const std::string& path, size_t bytes) {
        // The stream is a temporary, closed at the end of the statement, so the file has its full
        // size before a scan can look at it.
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    }

    // Members are destroyed in reverse order, so the folder declared first outlives the controller
    // and the disk objects below it.
    TempDir dir_{"fc_scan_run"};
    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("workers", 1, false);
    std::shared_ptr<DiskIO> diskIo_ = std::make_shared<DiskIO>(nullptr);
    std::shared_ptr<RunContext> context_;
    PosixThread thread_;
    std::vector<std::shared_ptr<SyncFilesController>> held_;
    std::shared_ptr<SyncFilesController> fc_;
};

TEST_F(ScanRunTest, AnInitialScanWalksTheFolderAndEndsInTheHistoryOnTheCoreThread) {
    const std::string folder = dir_ / "folder";
    std::filesystem::create_directories(folder);
    Write(folder + "/a", 10);
    Write(folder + "/b", 20);
    Write(folder + "/c", 30);
    ScanRunListener listener;
    {
        // The lock is held for creation and Init only. It has to be released before the wait,
        // because the core thread needs it to get the initialisation done.
        CoreLockGuard lock;
        fc_ = SyncFilesController::Create(TransferSettings::CreateChild(*rootSettings_),
                                          std::make_shared<ShareContext>(), 0);
        held_.push_back(fc_);
        AddTransferParams params;
        params.path = folder;
        params.folderKey = testsupport::TestFolderKey(3, testsupport::CountingPeer(3));
        params.cluster = std::make_shared<FolderCluster>();
        fc_->Init(params, 0, &listener, diskIo_, {}, {});
    }
    ASSERT_TRUE(WaitTicking([&] { return ControllerInitialized(fc_); }));
    {
        CoreLockGuard lock;
        ASSERT_TRUE(fc_->IsStarted());
        // No periodic scan is planned yet, so the one in the history can only be the scan
        // requested on the next line.
        EXPECT_EQ(fc_->GetNextPeriodicScanTime(), 0);
        fc_->StartPeriodicScanNoContext(false, "Initial scan");
    }
    // Waits for the trash scan as well as the finished callback, so nothing is still running when
    // the results are read. The lock is taken anew in each round, which lets the core thread work
    // in between.
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return !listener.finished.empty() && !fc_->IsTrashScanRunning();
    }));
    CoreLockGuard lock;
    EXPECT_EQ(listener.started, std::vector<std::string>{"Initial scan"});
    EXPECT_EQ(listener.finished, std::vector<std::string>{"Initial scan"});
    const std::vector<SharedScanState> history = fc_->GetScanHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].GetStatus(), SharedScanState::kFinished);
    // Three files of 10, 20 and 30 bytes make a total of 60; the folder itself is not counted as a
    // file.
    EXPECT_EQ(history[0].files.Get(), 3);
    EXPECT_EQ(history[0].size.Get(), 60);
    EXPECT_FALSE(fc_->IsPeriodicScanRunning());
    // The next scan is planned from the end of the last one, not from its start, so a long scan
    // does not eat into the 3600 seconds between them.
    EXPECT_EQ(fc_->GetNextPeriodicScanTime(), fc_->GetLastFullScanEnd() + 3600);
}

}  // namespace
