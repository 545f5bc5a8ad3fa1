// A folder that turns read-only while the real core runs it (its tick, its
// scanner on inotify, its pools): local changes are invalidated and counted
// until the overwrite mode restores them, local-only files stay in the local
// files tree unannounced, or are archived when unknown files are removed.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/ControllerTestRelease.h"
#include "core/CoreLock.h"
#include "core/FileSync.h"
#include "core/FilesControllerListener.h"
#include "core/FilesControllerMessages.h"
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
#include "core/strategy/FilesControllerStrategy.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileInfo.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/posix/ChildProcess.h"

namespace ro_road_test {

using testsupport::TempDir;

class RoRoadTransfer final : public NullTransfer {
public:
    // The core starts the first scan of a folder that asks for it.
    bool WantsInitialScan() const override { return wantsInitialScan; }
    // True by default, so files written before Start, such as a.txt in the first test, are picked
    // up by the first scan.
    bool wantsInitialScan = true;
};

// What the transfer hears of local files; written and read under the core lock.
class RoRoadListener final : public FilesControllerListenerStub {
public:
    // Holds one string per call, in call order: the kind, a colon and the entry's path, as in
    // "added:mine.txt". Heard compares whole strings, so a test must spell out both parts.
    std::vector<std::string> heard;
    void OnLocalFileAdded(SyncFileEntry* e) override { heard.push_back("added:" + e->GetPath()); }
    void OnLocalFileChanged(SyncFileEntry* e) override { heard.push_back("changed:" + e->GetPath()); }
    void OnLocalFileRemoved(SyncFileEntry* e) override { heard.push_back("removed:" + e->GetPath()); }
};

// Runs one controller at a time inside a real core. Start registers it, the tests change files on
// disk or settings under the core lock, and then poll with WaitTicking, because the results arrive
// from other threads. Stop takes it out again.
class RoRoadTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        // Read before the first assertion that can fail: TearDown runs even after a failed SetUp
        // and puts this path back.
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        std::filesystem::create_directories(folder_);
        SyncManager::Create();
        ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return mt.GetLoopThread() != 0; }));
    }
    void TearDown() override {
        // The order is fixed by what each step uses: Stop reaches the core through syncManager, so
        // it must come before Destroy, and the storage path changes back once the core is gone.
        Stop();
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    static SyncManager& Core() { return *SyncManager::syncManager; }

    // A controller on the folder, new or from the record a previous one saved.
    void Start(const BencodedDict* stored = nullptr) {
        // Held to the end of Start, so code that takes the core lock sees the controller either
        // absent or fully set up and registered.
        CoreLockGuard lock;
        auto settings = TransferSettings::CreateChild(*Core().GetRunContext()->settings);
        fc_ = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), 0);
        AddTransferParams params;
        params.path = folder_;
        params.folderKey = key_;
        params.cluster = std::make_shared<FolderCluster>();
        if (stored != nullptr)
            fc_->LoadConfig(params, *stored, 0, true, &listener_, Core().GetDiskIO(), {}, Core().GetJobActivityMonitor());
        else
            fc_->Init(params, 0, &listener_, Core().GetDiskIO(), {}, Core().GetJobActivityMonitor());
        transfer_ = std::make_unique<RoRoadTransfer>();
        transfer_->controller = fc_;
        // Comes last because the transfer must already carry its controller when the core gets to
        // know it. The core is given a bare pointer here; transfer_ keeps ownership until Stop.
        Core().RegisterTransfer(transfer_.get());
    }
    // Shuts the controller down once no job of it runs; its record and
    // database stay for a restart.
    BencodedDict Stop() {
        BencodedDict record;
        // Without a controller there is nothing to stop, and the result is an empty dictionary.
        // TearDown relies on this when a test or SetUp ended before Start.
        if (!fc_) return record;
        {
            CoreLockGuard lock;
            // The core deletes the transfer.
            Core().DeactivateTransfer(transfer_.release(), false);
            BencodeWriter writer;
            // The d and e around the saved fields make them one bencoded dictionary: a field
            // 3:agei5e would become d3:agei5ee, which BencodedDict can then parse.
            writer.WriteRaw("d");
            fc_->SaveConfig(writer);
            writer.WriteRaw("e");
            record = BencodedDict(writer.Bytes());
        }
        std::vector<std::shared_ptr<SyncFilesController>> held{fc_};
        // Runs after the block above has given the core lock back, and with the transfer already
        // withdrawn from the core.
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
            // Cuts the last three characters, the .db ending, and appends the files table's own:
            // /x/abc.db gives /x/abc.files2.db.
            filesDb = main.substr(0, main.size() - 3) + ".files2.db";
        }
        ProcessRequest request;
        request.arguments = {"/usr/bin/sqlite3", filesDb, "SELECT path FROM files ORDER BY path;"};
        request.timeoutSeconds = 30;
        // The lock is free by now, so the core can go on while sqlite3 runs, for up to 30 seconds.
        // A failure returns text starting with "<failed>", which a caller comparing rows sees as a
        // mismatch.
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
        // A failed ASSERT leaves this helper but not the test that called it, so the test goes on
        // and later waits may fail as well.
        ASSERT_TRUE(testsupport::WriteFile(path, text)) << path;
    }

    // Must stay declared above folder_, whose initializer uses it; members are initialized in
    // declaration order.
    TempDir dir_{"ro_road_"};
    TempDir storage_{"ro_road_storage_"};
    const std::string folder_ = dir_ / "folder";
    std::string previousStorage_;
    std::shared_ptr<FolderKey> key_ = testsupport::TestFolderKey(3, testsupport::CountingPeer(3));
    std::shared_ptr<SyncFilesController> fc_;
    std::unique_ptr<RoRoadTransfer> transfer_;
    // The controller gets this object's address, so the listener has to outlive it. TearDown
    // releases the controller while the fixture's members still exist.
    RoRoadListener listener_;

    // The folder's key turns read-only through the key-change message.
    bool TurnReadOnly() {
        {
            CoreLockGuard lock;
            fc_->ChangeKey(key_->CreateReadOnlyCopy());
        }
        return WaitTicking([&] {
            CoreLockGuard lock;
            // ChangeKey is not taken as done on return: the wait ends when the strategy in force
            // reports 1 and no strategy change is pending. Files written after that meet the
            // read-only rules.
            return fc_->GetStrategy() && fc_->GetStrategy()->GetStrategy() == 1 && fc_->GetPendingStrategyChanges() == 0;
        });
    }
    // Takes no lock itself. The caller must hold the core lock, and keep it for as long as it uses
    // the returned entry. A stub in the tree counts as no file and gives null.
    SyncFileEntry* LocalOnly(const std::string& relative) {
        SyncFileEntry* e = fc_->GetAuxTree()->FindByPath(std::string_view(relative));
        return e != nullptr && !SyncFileEntryTree::IsStub(e) ? e : nullptr;
    }
    bool Heard(const std::string& what) {
        CoreLockGuard lock;
        return std::find(listener_.heard.begin(), listener_.heard.end(), what) != listener_.heard.end();
    }
};

TEST_F(RoRoadTest, LocalChangesAreInvalidatedUntilTheFolderVersionMayWin) {
    Write(folder_ + "/a.txt", "the folder's version");
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Ready() && State("a.txt") == 1; }));
    ASSERT_TRUE(TurnReadOnly());

    // The text grows from 20 to 36 characters, so the change shows in the size as well as in the
    // time.
    Write(folder_ + "/a.txt", "changed here, and longer than before");
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        SyncFileEntry* a = fc_->FindEntryByRelativePath("a.txt");
        return a != nullptr && a->HasFlag(SyncFileEntry::invalidated) && fc_->GetInvalidatedCount() == 1;
    }));

    // A file the folder does not have stays local and unannounced.
    Write(folder_ + "/mine.txt", "only here");
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        SyncFileEntry* local = LocalOnly("mine.txt");
        // The expected owner time has all 64 bits set, 18446744073709551615.
        return local != nullptr && local->GetOwnerTime() == ~uint64_t{0};
    }));
    std::filesystem::remove(folder_ + "/mine.txt");
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return LocalOnly("mine.txt") == nullptr;
    }));
    // Checked after both the arrival and the removal have been seen in the local files tree, so
    // the scanner has already handled the file twice.
    EXPECT_FALSE(Heard("added:mine.txt"));
    EXPECT_FALSE(Heard("removed:mine.txt"));
    EXPECT_EQ(State("mine.txt"), 0);

    {
        CoreLockGuard lock;
        fc_->GetSettings()->Set<int>(tsid::overwrite_changes, 1);
        // Storing the setting and queueing the message happen under one lock, so no other holder
        // of it sees the new value without the message queued.
        fc_->QueueEntryMessage(std::make_unique<ChangeOverwriteModeMessage>(fc_.get(), 1), QueueJobParams());
    }
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        SyncFileEntry* a = fc_->FindEntryByRelativePath("a.txt");
        return a != nullptr && !a->HasFlag(SyncFileEntry::invalidated) && fc_->GetInvalidatedCount() == 0;
    }));
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        // The poll may come before or after the core starts the scan, so the reason is accepted
        // both as pending and in the history.
        if (fc_->GetPendingScanReason() == "Profile parameter change: overwrite_changes") return true;
        for (const SharedScanState& scan : fc_->GetScanHistory())
            if (scan.reason == "Profile parameter change: overwrite_changes") return true;
        return false;
    }));
    EXPECT_FALSE(Heard("changed:a.txt")) << "a read-only folder publishes nothing";
}

TEST_F(RoRoadTest, UnknownFilesAreArchivedWhenTheFolderRemovesThem) {
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Ready(); }));
    {
        CoreLockGuard lock;
        // Set before the key changes, so the removal rule already holds when the folder turns
        // read-only and stray.txt appears.
        fc_->GetSettings()->Set<bool>(tsid::sync_ro_delete_unknown_files, true);
    }
    ASSERT_TRUE(TurnReadOnly());
    Write(folder_ + "/stray.txt", "nobody shares this");
    EXPECT_TRUE(WaitTicking([&] { return !std::filesystem::exists(folder_ + "/stray.txt"); }));
    bool archived = false;
    // Matches names that begin with "stray", at any depth: rfind with position 0 looks at the
    // start alone. A renamed copy such as stray.1.txt would count, my-stray.txt would not.
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder_ + "/.sync"))
        archived = archived || item.path().filename().string().rfind("stray", 0) == 0;
    EXPECT_TRUE(archived) << "the unknown file goes to the archive, not away";
    CoreLockGuard lock;
    EXPECT_EQ(LocalOnly("stray.txt"), nullptr);
}

TEST_F(RoRoadTest, ANewFileIdWithTheSameContentRepairsTheMapOnly) {
    Write(folder_ + "/a.txt", "same bytes");
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Ready() && State("a.txt") == 1; }));
    {
        CoreLockGuard lock;
        fc_->GetSettings()->Set<bool>(tsid::fs_query_file_id, true);
    }
    // The same content and times under a new inode.
    const std::string copy = dir_ / "copy.txt";
    // Written outside the watched folder, so the scanner sees no half-made file. As a.txt still
    // exists, the copy cannot share its inode.
    Write(copy, "same bytes");
    std::filesystem::last_write_time(copy, std::filesystem::last_write_time(folder_ + "/a.txt"));
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // Taken before the rename, which keeps device and inode, so this is the id a.txt will have
    // afterwards.
    const FileID fresh{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    ByteVector hash;
    {
        CoreLockGuard lock;
        hash = fc_->FindEntryByRelativePath("a.txt")->GetHash();
    }
    // Replaces a.txt in one step, with no moment at which the path is missing. Source and target
    // lie under the same temporary directory, as rename cannot cross file systems.
    ASSERT_EQ(std::rename(copy.c_str(), (folder_ + "/a.txt").c_str()), 0);
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        SyncFileEntry* a = fc_->FindEntryByRelativePath("a.txt");
        // Checks the map both ways: from the entry to its new id, and from that id back to the
        // path.
        return a != nullptr && a->GetFileID() == fresh && fc_->LookupFileIDPath(fresh) == "a.txt";
    }));
    bool repaired = false;
    bool reindexed = false;
    // Both texts are searched in a single pass over the lines taken, and each flag stays set once
    // a line has matched.
    for (const std::string& line : TakeNewLogTexts()) {
        repaired = repaired || line.find("a.txt\" file_id has been changed") != std::string::npos;
        reindexed = reindexed || line.find("was updated, current state") != std::string::npos;
    }
    EXPECT_TRUE(repaired);
    EXPECT_FALSE(reindexed) << "no change of content: nothing is indexed again";
    CoreLockGuard lock;
    EXPECT_EQ(fc_->FindEntryByRelativePath("a.txt")->GetHash(), hash);
}

}  // namespace ro_road_test
