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

#include "core/base/CoreLock.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/FilesControllerMessages.h"
#include "core/files/folder/FolderCluster.h"
#include "core/RealFolderFixture.h"
#include "core/NullTransfer.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"

namespace ro_road_test {

// What the transfer hears of local files; written and read under the core lock.
class RoRoadListener final : public FilesControllerListenerStub {
public:
    // One string per callback, as verb and path, in the order of arrival. Nothing here empties it,
    // so a check that something was not heard covers the whole test up to that point.
    std::vector<std::string> heard;
    void OnLocalFileAdded(SyncFileEntry* e) override { heard.push_back("added:" + e->GetPath()); }
    void OnLocalFileChanged(SyncFileEntry* e) override { heard.push_back("changed:" + e->GetPath()); }
    void OnLocalFileRemoved(SyncFileEntry* e) override { heard.push_back("removed:" + e->GetPath()); }
};

// Each test brings the folder up read-write first and switches it later, so entries indexed before
// the switch belong to the folder and files found after it are local.
class RoRoadTest : public realfolder::RealFolderFixture<RoRoadListener> {
protected:
    // The folder's key turns read-only through the key-change message.
    bool TurnReadOnly() {
        {
            // Held for the key change alone: the wait below takes the lock anew on each poll,
            // which leaves the core room to work in between.
            CoreLockGuard lock;
            fc_->StrategyChanges().ChangeKey(key_->CreateReadOnlyCopy());
        }
        // The strategy pointer is tested for null before use, and no change may still be pending.
        // Callers assert the result, since later steps would otherwise run against a folder that
        // still publishes.
        return WaitTicking([&] {
            CoreLockGuard lock;
            return fc_->GetStrategy() && fc_->GetStrategy()->GetStrategy() == 1 &&
                   fc_->StrategyChanges().GetPending() == 0;
        });
    }
    // Takes no lock, unlike Heard: the caller must hold the core lock for the call and for as long
    // as it uses the returned entry. A stub counts as absent.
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
    // Must be indexed before the switch to read-only; written after it, the file would be
    // local-only, as mine.txt is below.
    Write(folder_ + "/a.txt", "the folder's version");
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Ready() && State("a.txt") == 1; }));
    ASSERT_TRUE(TurnReadOnly());

    // The length goes from 20 to 36 bytes, so the change shows in the size even if both writes get
    // the same modification time.
    Write(folder_ + "/a.txt", "changed here, and longer than before");
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        SyncFileEntry* a = fc_->FindEntryByRelativePath("a.txt");
        return a != nullptr && a->HasFlag(SyncFileEntry::invalidated) && fc_->Errors().GetInvalidatedCount() == 1;
    }));

    // A file the folder does not have stays local and unannounced.
    Write(folder_ + "/mine.txt", "only here");
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        SyncFileEntry* local = LocalOnly("mine.txt");
        // All bits set in the owner time mark an entry as local-only.
        return local != nullptr && local->GetOwnerTime() == ~uint64_t{0};
    }));
    // Removed only once its entry has been seen; otherwise the next wait could pass before the
    // file was ever noticed.
    std::filesystem::remove(folder_ + "/mine.txt");
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return LocalOnly("mine.txt") == nullptr;
    }));
    // Checked after both waits, when the core has handled the file's arrival and its removal;
    // earlier, silence would prove nothing.
    EXPECT_FALSE(Heard("added:mine.txt"));
    EXPECT_FALSE(Heard("removed:mine.txt"));
    EXPECT_EQ(State("mine.txt"), 0);

    {
        CoreLockGuard lock;
        // The setting is stored before the message is queued, so whoever handles the message
        // already finds mode 1.
        fc_->GetSettings()->Set<int>(tsid::overwrite_changes, 1);
        fc_->QueueEntryMessage(std::make_unique<ChangeOverwriteModeMessage>(fc_.get(), 1), QueueJobParams());
    }
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        SyncFileEntry* a = fc_->FindEntryByRelativePath("a.txt");
        return a != nullptr && !a->HasFlag(SyncFileEntry::invalidated) && fc_->Errors().GetInvalidatedCount() == 0;
    }));
    // The reason is pending only until a scan takes it up, and polling can miss that moment, so a
    // finished or running scan with the same reason counts too.
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        if (fc_->Scans().GetPendingReason() == "Profile parameter change: overwrite_changes") return true;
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
        // Set before the switch and before the stray file exists, so the file is met with removal
        // already on.
        fc_->GetSettings()->Set<bool>(tsid::sync_ro_delete_unknown_files, true);
    }
    ASSERT_TRUE(TurnReadOnly());
    Write(folder_ + "/stray.txt", "nobody shares this");
    EXPECT_TRUE(WaitTicking([&] { return !std::filesystem::exists(folder_ + "/stray.txt"); }));
    bool archived = false;
    // The whole tree is walked and only the start of the name compared, so neither the archive's
    // place nor a suffix matters: "stray.1.txt" would match, "mystray.txt" would not.
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder_ + "/.sync"))
        archived = archived || item.path().filename().string().rfind("stray", 0) == 0;
    EXPECT_TRUE(archived) << "the unknown file goes to the archive, not away";
    CoreLockGuard lock;
    EXPECT_EQ(LocalOnly("stray.txt"), nullptr);
}

// Folders only this device has are kept in the local files tree with what
// is inside them, however deep, and the scan that finds them goes on.
TEST_F(RoRoadTest, NestedItemsOnlyThisDeviceHasAreKeptLocally) {
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Ready(); }));
    ASSERT_TRUE(TurnReadOnly());
    std::filesystem::create_directories(folder_ + "/stray/inner");
    Write(folder_ + "/stray/inner/x.txt", "nobody shares this");
    Write(folder_ + "/stray/y.txt", "nor this");
    {
        CoreLockGuard lock;
        // Asks for a scan outright, so the test does not hang on notifications for folders created
        // a moment ago.
        fc_->ForceScan("", "test");
    }
    // Both depths are awaited: a scan that gave up inside one folder would leave one of the two
    // files out.
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return LocalOnly("stray/inner/x.txt") != nullptr && LocalOnly("stray/y.txt") != nullptr;
    }));
    CoreLockGuard lock;
    // The parent folder must not slip into the folder's own tree either.
    EXPECT_EQ(fc_->FindEntryByPathVector(PathVectorT<std::string>("stray", '/')), nullptr);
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
    Write(copy, "same bytes");
    // With a different modification time the file would look changed, and the test would no longer
    // single out the file id.
    std::filesystem::last_write_time(copy, std::filesystem::last_write_time(folder_ + "/a.txt"));
    struct stat st {};
    // Read before the move, because a rename keeps the inode: this is the id a.txt will have
    // afterwards.
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    const FileID fresh{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    ByteVector hash;
    {
        CoreLockGuard lock;
        hash = fc_->FindEntryByRelativePath("a.txt")->GetHash();
    }
    // The rename swaps the finished copy in at once, so no scan can meet a half-written a.txt or
    // one with the wrong time.
    ASSERT_EQ(std::rename(copy.c_str(), (folder_ + "/a.txt").c_str()), 0);
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        SyncFileEntry* a = fc_->FindEntryByRelativePath("a.txt");
        // Both directions must agree: the entry holds the new id, and the id leads back to the
        // path.
        return a != nullptr && a->GetFileID() == fresh && fc_->Identity().LookupFileIDPath(fresh) == "a.txt";
    }));
    bool repaired = false;
    bool reindexed = false;
    // The log tells a repair from a new indexing; the hash alone might not, as the same bytes can
    // give the same hash again.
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
