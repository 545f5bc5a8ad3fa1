// The clean-up of unused local copies that a cache-size overflow starts,
// with the recording driver, the real core thread and a real disk pool: one
// clean-up at a time, the next one only after the last has finished, and
// only the clean-up's own scan collecting the copies it frees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/status/ErrorHandler.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/scan/UnusedFilesCleanupScanContext.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/Worker.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "volume/FuseTestDriver.h"
#include "volume/FuseMountedFolder.h"
#include "volume/FuseTestFolder.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "fs/SyncFileEntry.h"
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

// Counts the folder's finished periodic scans (core thread).
class ScanCountingListener final : public FilesControllerListenerStub {
public:
    void OnPeriodicScanFinished(const std::shared_ptr<SharedScanState>&, bool) override { finished.fetch_add(1); }
    std::atomic<int> finished{0};
};

class FuseCleanupTest : public fusetest::MountedFolderTest {
protected:
    FuseCleanupTest() : MountedFolderTest("qfusecleanup") {}
    void SetUp() override {
        MountedFolderTest::SetUp();
        FuseVolume::SetMaker([this](SyncFilesController* fc, const std::string& path, std::weak_ptr<ErrorHandler> e) {
            volume_ = std::make_shared<FUSEVolume>(fc, path, std::move(e));
            volumes_.push_back(volume_);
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
        fc_ = fc;
        ASSERT_TRUE(volume_);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return volume_->GetState() == FUSEVolume::MOUNTED; },
                                           std::chrono::seconds(30)));
        ASSERT_TRUE(driver_.WaitForLoops(1));
    }
    void TearDown() override {
        MountedFolderTest::TearDown();
        volume_.reset();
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
    // A periodic scan of the folder, carrying context; waits until it ended.
    bool Scan(std::shared_ptr<StrategyScanContext> context) {
        const int before = listener_.finished.load();
        OnCore([&] { fc_->StartPeriodicScan(true, "test", std::move(context)); });
        return testsupport::WaitUntil([&] { return listener_.finished.load() > before; }, std::chrono::seconds(60));
    }
    std::string Stored(const std::string& name) const { return storage_.path() + "/" + name; }

    ScanCountingListener listener_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<ShareContext> ctx_;
    std::shared_ptr<FUSEVolume> volume_;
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

// Local copies in the storage folder, known to the tree: kForeign as if
// downloaded from a peer (eligible for freeing), kMine made here.
class FuseCleanupScanTest : public FuseCleanupTest {
protected:
    static constexpr uint32_t kForeignOwner = 7;
    static constexpr uint64_t kFileSize = 100;
    struct File {
        const char* name;
        bool foreign;
        // Seconds: what the scan reads as the last access.
        time_t accessTime;
    };
    static constexpr File kFiles[] = {
        {"a.bin", true, 1000},
        {"d/b.bin", true, 2000},
        {"c.bin", true, 3000},
        {"mine.bin", false, 500},
    };

    void SetUp() override {
        FuseCleanupTest::SetUp();
        if (HasFatalFailure()) return;
        for (const File& file : kFiles) {
            std::filesystem::create_directories(std::filesystem::path(Stored(file.name)).parent_path());
            std::ofstream(Stored(file.name)) << std::string(kFileSize, 'x');
        }
        ASSERT_TRUE(Scan(nullptr));
        // Indexed: known with an owner.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                bool known = true;
                OnCore([&] {
                    for (const File& file : kFiles) {
                        const SyncFileEntry* e = fc_->FindEntryByName(file.name);
                        known = known && e != nullptr && e->GetOwnerTime() != ~uint64_t{0};
                    }
                });
                return known;
            },
            std::chrono::seconds(60)));
        OnCore([&] {
            for (const File& file : kFiles)
                if (file.foreign) fc_->FindEntryByName(file.name)->SetOwnerIDRaw(kForeignOwner);
        });
        for (const File& file : kFiles) {
            const timespec times[2] = {{file.accessTime, 0}, {0, UTIME_OMIT}};
            ASSERT_EQ(utimensat(AT_FDCWD, Stored(file.name).c_str(), times, 0), 0) << file.name;
        }
        TakeNewLogTexts();
    }
    std::vector<std::string> OnDisk() const {
        std::vector<std::string> names;
        for (const File& file : kFiles)
            if (std::filesystem::exists(Stored(file.name))) names.push_back(file.name);
        return names;
    }
};

constexpr char kOwnedLocally[] = "owned locally with no priority peers";

TEST_F(FuseCleanupScanTest, OnlyTheCleanupScanCollectsTheCopiesItFrees) {
    // Another strategy's context, as another kind of scan carries.
    struct OtherContext final : StrategyScanContext {};
    ASSERT_TRUE(Scan(nullptr));
    ASSERT_TRUE(Scan(std::make_shared<OtherContext>()));
    EXPECT_EQ(Seen(kOwnedLocally), 0u);
    EXPECT_EQ(Seen(kComplete), 0u);

    // 150 bytes: the two least recently accessed copies, one of them in a
    // folder below the root; the local file is never freed.
    OnCore([&] { volume_->OnCacheSizeExceeded(150); });
    ASSERT_TRUE(WaitForLines(kComplete, 1)) << testing::PrintToString(lines_);
    EXPECT_EQ(Seen(kOwnedLocally), 1u);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return OnDisk().size() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(OnDisk(), (std::vector<std::string>{"c.bin", "mine.bin"}));
}

TEST_F(FuseCleanupScanTest, WithoutTheDriverTheStepCollectsNothing) {
    const FuseDriverTable* table = FuseDriver::Get();
    ASSERT_NE(table, nullptr);
    FuseDriver::InstallForTesting(nullptr);
    const bool scanned = Scan(std::make_shared<UnusedFilesCleanupScanContext>(150));
    FuseDriver::InstallForTesting(table);
    ASSERT_TRUE(scanned);
    // The clean-up job still runs, with nothing to free.
    ASSERT_TRUE(WaitForLines(kComplete, 1));
    EXPECT_GE(Seen(FuseDriver::kNotInitializedLine), 1u);
    EXPECT_EQ(Seen(kOwnedLocally), 0u);
    EXPECT_EQ(OnDisk().size(), 4u);

    // With the driver back the same scan collects them.
    ASSERT_TRUE(Scan(std::make_shared<UnusedFilesCleanupScanContext>(150)));
    ASSERT_TRUE(WaitForLines(kComplete, 2));
    EXPECT_EQ(Seen(kOwnedLocally), 1u);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return OnDisk().size() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(OnDisk(), (std::vector<std::string>{"c.bin", "mine.bin"}));
}

}  // namespace fuse_cleanup_test
