// A torrent unloaded after a failed placement reports the entry error status
// its post-download job recorded: the transfer logs that status with the
// error the job stored behind it, offers a download that failed for a
// passing reason again after a short back-off, and leaves every other
// failure to the download-error reset.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/files/jobs/PostDownloadJob.h"
#include "core/TreeFilesController.h"
#include "errors/ErrorInfo.h"
#include "fs/ErrorStorage.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "support/TestFolderKey.h"
#include "torrent/FileEntryError.h"
#include "core/transfer/RunStateTestTransfer.h"
#include "util/time/CoreClock.h"

namespace {

class PassingTransfer final : public runstate::TestTransfer {
public:
    using BaseTransfer::IsDownloadFailed;
    using BaseTransfer::RetryPassingFailures;
    using BaseTransfer::retryPassingTask;
};

class PassingDownloadFailureTest : public ::testing::Test {
protected:
    struct ReadyFiles : testsupport::TreeFilesController {
        using TreeFilesController::TreeFilesController;
        bool IsReady() const override { return true; }
    };

    void SetUp() override {
        tree.ctx->errors = std::make_shared<ErrorStorage>("test");
        transfer->filesController = std::make_shared<ReadyFiles>(tree);
        transfer->CreatePeriodicTasks();
        peer = std::make_shared<runstate::OfferedPeer>(*transfer, testsupport::CountingPeer(60));
        transfer->peers.push_back(peer);
        entry = tree.Add(&tree.root(), "fb0358.bin", FT_FILE);
    }
    void TearDown() override { transfer.reset(); }

    // What the post-download job leaves: the status on the entry, then the
    // torrent's unload with the status as its value.
    void PlacementFails(int32_t status, int err) {
        entry->AddErrorStatus(SyncFileEntry::ErrorStatus::Make(*tree.ctx, status, ErrorInfo(err)));
        transfer->OnFileDownloadError(entry, nullptr, status, 0);
    }
    std::vector<std::string> LinesWith(const std::string& text) {
        std::vector<std::string> found;
        for (const std::string& line : log.Lines())
            if (line.find(text) != std::string::npos) found.push_back(line.substr(line.find("]: ") + 3));
        return found;
    }

    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    tree_fixture::Tree tree;
    std::unique_ptr<PassingTransfer> transfer = std::make_unique<PassingTransfer>();
    std::shared_ptr<runstate::OfferedPeer> peer;
    SyncFileEntry* entry = nullptr;
    runstate::ScopedCoreClock clock{100000, 1700000000};
};

TEST_F(PassingDownloadFailureTest, TheStatusIsLoggedWithItsErrorAndOnlyAPassingOneIsRetried) {
    struct Case {
        const char* what;
        int32_t status;
        int err;  // stored with the status; 0: none
        const char* logged;
        bool retried;
    };
    const Case cases[] = {
        {"busy old version", postdownload::kErrorMoveFileToArchive, EBUSY,
         "ERROR_MOVE_FILE_TO_ARCHIVE, Device or resource busy(16), again in 3 s", true},
        {"partial file moved away", postdownload::kErrorCantMoveSuffix, ENOENT,
         "ERROR_CANT_MOVE_SUFFIX, No such file or directory(2), again in 3 s", true},
        {"file written meanwhile", postdownload::kErrorCantMoveSuffix, EEXIST,
         "ERROR_CANT_MOVE_SUFFIX, File exists(17), again in 3 s", true},
        {"lock busy", postdownload::kErrorFileUpdateCollision, 0,
         "ERROR_FILE_UPDATE_COLLISION, no error recorded, again in 3 s", true},
        {"no permission", postdownload::kErrorCantMoveSuffix, EACCES,
         "ERROR_CANT_MOVE_SUFFIX, Permission denied(13)", false},
        {"read-only volume", postdownload::kErrorCreateFile, EROFS,
         "ERROR_CREATE_FILE, Read-only file system(30)", false},
        {"write refused", postdownload::kErrorWriteFile, EIO, "ERROR_WRITE_FILE, Input/output error(5)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        entry->ClearErrorStatuses();
        log.Clear();
        peer->offered.clear();
        PlacementFails(c.status, c.err);
        EXPECT_EQ(LinesWith("Error downloading file"),
                  std::vector<std::string>{std::string("Error downloading file \"fb0358.bin\": ") + c.logged});
        EXPECT_TRUE(transfer->IsDownloadFailed(*entry)) << "held while it waits";
        // The job's status is the only one: no errno read from it lands on the entry.
        EXPECT_EQ(entry->GetErrorStatusList().size(), 1u);

        CoreNow = CoreNow + 3;
        transfer->RetryPassingFailures();
        EXPECT_EQ(transfer->IsDownloadFailed(*entry), !c.retried);
        EXPECT_EQ(peer->offered.size(), c.retried ? 1u : 0u);
        // The next case starts over.
        transfer->downloadErrors.clear();
        CoreNow = CoreNow + 1000;
        EXPECT_TRUE(transfer->RetryPassingFailures());
    }
}

// The placement kept the user's file under another spelling of the name, and
// the scan took that file in as the entry before the torrent's unload was
// heard, clearing the status: the file now has a name on disk to go to, and
// waits seconds for it, not the two-minute reset.
TEST_F(PassingDownloadFailureTest, AStatusClearedBeforeTheUnloadIsRetriedSoon) {
    entry->AddErrorStatus(SyncFileEntry::ErrorStatus::Make(*tree.ctx, postdownload::kErrorCantMoveSuffix,
                                                           ErrorInfo(static_cast<int32_t>(EEXIST))));
    entry->ClearErrorStatuses();
    transfer->OnFileDownloadError(entry, nullptr, postdownload::kErrorCantMoveSuffix, 0);
    EXPECT_EQ(LinesWith("Error downloading file"),
              std::vector<std::string>{
                  "Error downloading file \"fb0358.bin\": ERROR_CANT_MOVE_SUFFIX, cleared since, again in 3 s"});
    CoreNow = CoreNow + 3;
    transfer->RetryPassingFailures();
    EXPECT_FALSE(transfer->IsDownloadFailed(*entry));
    EXPECT_EQ(peer->offered, std::vector<SyncFileEntry*>{entry});
}

TEST_F(PassingDownloadFailureTest, RetriesBackOffAndEndInTheReset) {
    const int64_t expected[] = {3, 6, 12, 24};
    for (const int64_t backoff : expected) {
        log.Clear();
        peer->offered.clear();
        PlacementFails(postdownload::kErrorCantMoveSuffix, EBUSY);
        ASSERT_EQ(LinesWith("again in " + std::to_string(backoff) + " s").size(), 1u)
            << testing::PrintToString(log.Lines());
        EXPECT_TRUE(transfer->retryPassingTask->IsPending());
        CoreNow = CoreNow + backoff - 1;
        EXPECT_FALSE(transfer->RetryPassingFailures());
        EXPECT_TRUE(peer->offered.empty()) << "offered before its back-off";
        CoreNow = CoreNow + 1;
        transfer->RetryPassingFailures();
        EXPECT_EQ(peer->offered, std::vector<SyncFileEntry*>{entry});
        EXPECT_EQ(LinesWith("retrying download of \"fb0358.bin\"").size(), 1u);
    }
    // Spent: it waits for the reset like any other failure.
    log.Clear();
    peer->offered.clear();
    PlacementFails(postdownload::kErrorCantMoveSuffix, EBUSY);
    EXPECT_EQ(LinesWith("Error downloading file \"fb0358.bin\": ERROR_CANT_MOVE_SUFFIX, Device or resource busy(16)"),
              std::vector<std::string>{"Error downloading file \"fb0358.bin\": ERROR_CANT_MOVE_SUFFIX, Device or "
                                       "resource busy(16)"});
    CoreNow = CoreNow + 50;
    transfer->RetryPassingFailures();
    EXPECT_TRUE(peer->offered.empty());
    EXPECT_TRUE(transfer->IsDownloadFailed(*entry));
    // A failure a reset interval after the last one starts over.
    CoreNow = CoreNow + 60;
    EXPECT_TRUE(transfer->RetryPassingFailures());
    transfer->downloadErrors.clear();
    log.Clear();
    PlacementFails(postdownload::kErrorCantMoveSuffix, EBUSY);
    EXPECT_EQ(LinesWith("again in 3 s").size(), 1u);
}

TEST_F(PassingDownloadFailureTest, ATorrentErrorWithAPassingSystemErrorIsRetriedToo) {
    auto error = std::make_shared<ErrorInfo>(static_cast<int32_t>(ENOENT));
    transfer->OnFileDownloadError(entry, error, 0, 0);
    EXPECT_EQ(LinesWith("again in 3 s").size(), 1u) << testing::PrintToString(log.Lines());
    CoreNow = CoreNow + 3;
    transfer->RetryPassingFailures();
    EXPECT_EQ(peer->offered, std::vector<SyncFileEntry*>{entry});

    // A read that found its handle closed: the error of no kind a soak's
    // finished file waited two minutes on.
    SyncFileEntry* closed = tree.Add(&tree.root(), "closed.bin", FT_FILE);
    log.Clear();
    transfer->OnFileDownloadError(closed, std::make_shared<ErrorInfo>(static_cast<int32_t>(EBADF)), 0, 0);
    EXPECT_EQ(LinesWith("Error downloading file"),
              std::vector<std::string>{"Error downloading file \"closed.bin\": SE_NO_ERROR (0, 9), again in 3 s"});

    // Stopped because the file changed on disk: no error of its own, the kind tells.
    SyncFileEntry* changed = tree.Add(&tree.root(), "changed.bin", FT_FILE);
    log.Clear();
    transfer->OnFileDownloadError(changed, std::make_shared<ErrorInfo>(), 0, FileEntryErrorCode::FileChanged);
    EXPECT_EQ(LinesWith("Error downloading file"),
              std::vector<std::string>{
                  "Error downloading file \"changed.bin\": ERROR_FILE_CHANGED (0, 0), again in 3 s"});

    SyncFileEntry* other = tree.Add(&tree.root(), "denied.bin", FT_FILE);
    transfer->OnFileDownloadError(other, std::make_shared<ErrorInfo>(static_cast<int32_t>(EACCES)), 0, 0);
    CoreNow = CoreNow + 30;
    transfer->RetryPassingFailures();
    EXPECT_TRUE(transfer->IsDownloadFailed(*other));
}

}  // namespace
