// One folder kept in step with its disk by the real core: its per-second
// tick, its folder scanner on inotify, its pools, and a files controller
// whose transfer is a test one. Changes made while it runs, and changes made
// while it was stopped, reach the folder database; the rows are read with
// the sqlite3 shell.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/ControllerTestRelease.h"
#include "core/CoreLock.h"
#include "core/FileSync.h"
#include "core/FilesControllerListener.h"
#include "core/FolderCluster.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/RunContext.h"
#include "core/ScanContext.h"
#include "core/SettingsFile.h"
#include "core/SyncConfig/SyncConfig.h"
#include "core/SyncFilesController.h"
#include "core/SyncMessageThread.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/SyncDb.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/posix/ChildProcess.h"

namespace {

using testsupport::TempDir;

class RoadTransfer final : public NullTransfer {
public:
    // The core starts the first scan of a folder that asks for it. Asked
    // once, as a folder owes one initial scan: asking on every tick would
    // start a full scan each second, racing the notifications.
    bool WantsInitialScan() const override {
        if (!wantsInitialScan || asked_) return false;
        asked_ = true;
        return true;
    }
    bool wantsInitialScan = true;

private:
    // Read and set by the core thread alone.
    mutable bool asked_ = false;
};

class LocalRoadTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        std::filesystem::create_directories(folder_);
        SyncManager::Create();
        ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return mt.GetLoopThread() != 0; }));
    }
    void TearDown() override {
        Stop();
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    static SyncManager& Core() { return *SyncManager::syncManager; }

    // A controller on the folder, new or from the record a previous one saved.
    void Start(const BencodedDict* stored = nullptr) {
        CoreLockGuard lock;
        auto settings = TransferSettings::CreateChild(*Core().GetRunContext()->settings);
        if (!lazyIndexing_) settings->Set<bool>(tsid::lazy_indexing, false);
        // Renames are paired only for a folder that tracks file ids.
        if (trackFileIds_) settings->Set<bool>(tsid::fs_query_file_id, true);
        fc_ = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), 0);
        AddTransferParams params;
        params.path = folder_;
        params.folderKey = key_;
        params.cluster = std::make_shared<FolderCluster>();
        if (stored != nullptr)
            fc_->LoadConfig(params, *stored, 0, true, nullptr, Core().GetDiskIO(), {}, Core().GetJobActivityMonitor());
        else
            fc_->Init(params, 0, nullptr, Core().GetDiskIO(), {}, Core().GetJobActivityMonitor());
        transfer_ = std::make_unique<RoadTransfer>();
        transfer_->controller = fc_;
        Core().RegisterTransfer(transfer_.get());
    }
    // Shuts the controller down once no job of it runs; its record and
    // database stay for a restart.
    BencodedDict Stop() {
        BencodedDict record;
        if (!fc_) return record;
        {
            CoreLockGuard lock;
            // The core deletes the transfer.
            Core().DeactivateTransfer(transfer_.release(), false);
            BencodeWriter writer;
            writer.WriteRaw("d");
            fc_->SaveConfig(writer);
            writer.WriteRaw("e");
            record = BencodedDict(writer.Bytes());
        }
        std::vector<std::shared_ptr<SyncFilesController>> held{fc_};
        ReleaseController(held, fc_);
        return record;
    }
    bool Ready() {
        CoreLockGuard lock;
        return fc_ && fc_->IsInitialized() && fc_->IsWatchRunning();
    }
    // Saves, then the paths the files table holds, one a line.
    std::string Rows() {
        std::string filesDb;
        {
            CoreLockGuard lock;
            if (!fc_ || fc_->GetDatabase() == nullptr) return "<no database>";
            fc_->SaveFiles(true, false);
            const std::string main = fc_->GetDatabase()->GetMainPath();
            filesDb = main.substr(0, main.size() - 3) + ".files2.db";
        }
        ProcessRequest request;
        request.arguments = {"/usr/bin/sqlite3", filesDb, "SELECT path FROM files ORDER BY path;"};
        request.timeoutSeconds = 30;
        const ProcessResult result = PlatformApi::RunProcess(request);
        return result.code == 0 ? result.output : "<failed> " + result.error;
    }
    // Created (1), deleted (2) or missing (0) in the controller's tree.
    int State(const std::string& relative) {
        CoreLockGuard lock;
        SyncFileEntry* entry = fc_ ? fc_->FindEntryByRelativePath(relative) : nullptr;
        return entry == nullptr ? 0 : static_cast<int>(entry->GetState(false));
    }
    // Waits, ticking the core clock, for the rows and the tree states.
    bool Reaches(const std::string& rows, const std::vector<std::pair<std::string, int>>& states) {
        return WaitTicking([&] {
            for (const auto& [path, state] : states)
                if (State(path) != state) return false;
            return Rows() == rows;
        });
    }
    static void Write(const std::string& path, const std::string& text) {
        ASSERT_TRUE(testsupport::WriteFile(path, text)) << path;
    }

    // Installed before the core starts and kept until it is gone: the
    // core's threads log into it.
    LineCapture lines_{LOG_FILES};
    bool lazyIndexing_ = true;
    bool trackFileIds_ = false;
    TempDir dir_{"local_road_"};
    TempDir storage_{"local_road_storage_"};
    const std::string folder_ = dir_ / "folder";
    std::string previousStorage_;
    std::shared_ptr<FolderKey> key_ = testsupport::TestFolderKey(3, testsupport::CountingPeer(3));
    std::shared_ptr<SyncFilesController> fc_;
    std::unique_ptr<RoadTransfer> transfer_;
};

TEST_F(LocalRoadTest, ChangesMadeWhileRunningReachTheDatabase) {
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Ready(); }));
    Write(folder_ + "/a.txt", "first");
    std::filesystem::create_directory(folder_ + "/docs");
    Write(folder_ + "/docs/b.txt", "bee");
    EXPECT_TRUE(Reaches("a.txt\ndocs\ndocs/b.txt\n", {{"a.txt", 1}, {"docs", 1}, {"docs/b.txt", 1}}));

    Write(folder_ + "/a.txt", "second, longer");
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        SyncFileEntry* entry = fc_->FindEntryByRelativePath("a.txt");
        return entry != nullptr && entry->GetSize() == 14;
    }));

    std::filesystem::remove(folder_ + "/a.txt");
    EXPECT_TRUE(Reaches("a.txt\ndocs\ndocs/b.txt\n", {{"a.txt", 2}}));
}

// Whether a file indexer started on the file at the path.
bool LocalRoadIndexed(const std::vector<std::string>& lines, const std::string& path) {
    for (const std::string& line : lines)
        if (line.find("FullFileIndexer[") != std::string::npos && line.find("\"" + path + "\"]") != std::string::npos &&
            line.find("indexing started") != std::string::npos)
            return true;
    return false;
}

TEST_F(LocalRoadTest, ARenameArrivesAsARename) {
    lazyIndexing_ = false;
    trackFileIds_ = true;
    Write(folder_ + "/old.bin", std::string(4096, 'x'));
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Ready() && State("old.bin") == 1; }));
    EXPECT_TRUE(LocalRoadIndexed(lines_.Take(), folder_ + "/old.bin"));
    ASSERT_EQ(std::rename((folder_ + "/old.bin").c_str(), (folder_ + "/new.bin").c_str()), 0);
    EXPECT_TRUE(Reaches("new.bin\nold.bin\n", {{"old.bin", 2}, {"new.bin", 1}}));
    // Moved, not hashed again.
    EXPECT_FALSE(LocalRoadIndexed(lines_.Take(), folder_ + "/new.bin"));
}

TEST_F(LocalRoadTest, ChangesMadeWhileStoppedArriveAfterARestart) {
    Write(folder_ + "/kept.txt", "kept");
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Ready() && State("kept.txt") == 1; }));
    const BencodedDict record = Stop();

    Write(folder_ + "/added.txt", "added while stopped");
    std::filesystem::remove(folder_ + "/kept.txt");
    Start(&record);
    EXPECT_TRUE(Reaches("added.txt\nkept.txt\n", {{"added.txt", 1}, {"kept.txt", 2}}));
    CoreLockGuard lock;
    const std::vector<SharedScanState> history = fc_->GetScanHistory();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().reason, "Initial scan");
    EXPECT_FALSE(history.back().hot);
}

}  // namespace
