// Mobile-backup folders: the phone's entries renew the agent's own known
// entries and are never applied or inserted, unknown ones are only logged,
// and a batch stops at its first inconsistent entry. The Android form sets
// its ignore list up only over a folder root.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/ControllerTestRelease.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FolderCluster.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerMobileBackup.h"
#include "core/patterns/SyncIgnoreList.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FileEntryExtra.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"

namespace sync_files_controller_mobile_backup_test {

// Matches on a substring of any one captured line, so a caller passes just the telling part of a
// message. A capture with no lines gives false, which lets the same helper serve for checks that
// something was not logged.
bool Logged(LineCapture& lines, const std::string& text) {
    for (const std::string& line : lines.Lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// A controller with its tree but no running core behind it. The members are destroyed in reverse
// order, so fc goes first and the temporary directory last; keep dir at the top.
struct BackupFolder {
    testsupport::TempDir dir{"qmobile"};
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::shared_ptr<SyncFilesController> fc;

    // An empty root means the folder's own temporary directory. A caller that passes a root gets
    // exactly that path, whether or not something exists there.
    explicit BackupFolder(uint8_t kind = 4, const std::string& root = std::string()) {
        RegisterTransferSettings(*settings);
        ctx->SetKeyAndSettings(testsupport::TestFolderKey(7, testsupport::CountingPeer(1)), settings);
        fc = SyncFilesController::Create(settings, ctx, kind);
        const std::string path = root.empty() ? dir.path() : root;
        fc->SetPath(path);
        fc->CreateTrees();
        // std::string keeps a terminator after data(), so path.size() + 1 bytes can be read here.
        FileEntryExtra(&fc->GetTree()->Root()).Set(0, path.data(), path.size(), path.size() + 1);
        // The change list is switched on before the first entry goes in, because LastChanged()
        // reads the order of changes from it.
        fc->GetTree()->ActivateChangeList();
    }

    // A file the folder holds, last changed by the phone.
    SyncFileEntry* Known(const std::string& path) {
        // Inserts the missing parent folders, shortest prefix first, so that each parent is there
        // before its child. For "docs/a.txt" the cut is at 4 and "docs" is inserted; a second file
        // under docs finds it and adds nothing. A path without a slash skips the loop.
        for (size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1)) {
            if (fc->FindEntryByRelativePath(path.substr(0, cut)) == nullptr)
                fc->InsertEntry(SyncFileEntry(*ctx, PathVectorT<std::string>(path.substr(0, cut), '/'), FT_DIRECTORY));
        }
        // The values 1000 and 10 differ from the times and sizes the tests send later, so an entry
        // that was applied by mistake would show.
        SyncFileEntry built = Phone(path, 1000, 10);
        // Each later change of the phone's comes later in the change list.
        built.SetOTime(++lastOTime);
        // Hands back the entry in the tree, not the local copy, so a test can keep the pointer and
        // watch the entry change.
        return fc->InsertEntry(built);
    }
    // An entry as the phone sends it.
    SyncFileEntry Phone(const std::string& path, uint32_t mtime, uint64_t size) {
        // The 20 equal bytes are a placeholder; nothing here is computed from a file's content.
        SyncFileEntry e(*ctx, PathVectorT<std::string>(path, '/'), ByteVector(std::string(20, 'p')), 1, size,
                        FT_FILE);
        e.SetMTime(mtime);
        // The phone's owner id must differ from 0, the id the tests read as the agent's own.
        // Otherwise a renewal could not be told from an untouched entry.
        e.SetOwner(testsupport::CountingPeer(9), *ctx);
        // Entries in a batch keep 500. Known() overwrites it, so the first known entry gets 501
        // and the next 502.
        e.SetOTime(500);
        return e;
    }
    uint64_t lastOTime = 500;
    // Stepping back from the root lands on the newest change, so comparing this with an entry
    // shows whether that entry was moved to the end.
    SyncFileEntry* LastChanged() { return SyncFileEntryTree::ChangeListPrev(&fc->GetTree()->Root()); }
};

TEST(MobileBackupController, CreateBuildsBothFormsWithKindFour) {
    // Kind 5 matters only at creation. Both controllers report kind 4 afterwards, so the dynamic
    // type is what tells the Android form from the plain one.
    for (uint8_t kind : {uint8_t{4}, uint8_t{5}}) {
        SCOPED_TRACE(int{kind});
        BackupFolder folder(kind);
        ASSERT_NE(folder.fc, nullptr);
        EXPECT_TRUE(folder.fc->IsMobileBackup());
        EXPECT_EQ(folder.fc->GetKind(), 4);
        EXPECT_EQ(dynamic_cast<SyncFilesControllerAndroidMobileBackup*>(folder.fc.get()) != nullptr, kind == 5);
    }
}

// A known entry becomes the agent's own again, with a new owner time, and
// is announced again; the phone's version is not taken. With and without
// signing.
TEST(MobileBackupController, KnownEntryIsRenewedNotApplied) {
    for (uint32_t signMode : {1u, 0u}) {
        SCOPED_TRACE(signMode);
        BackupFolder folder;
        folder.ctx->signFilesMode = signMode;
        SyncFileEntry* known = folder.Known("docs/a.txt");
        // A second entry goes in after the watched one. Without it docs/a.txt would already be the
        // last change, and the later check for that would prove nothing.
        folder.Known("docs/other.txt");
        ASSERT_NE(folder.LastChanged(), known);
        // Clears the modified mark left from the set-up, so that finding it set later can be put
        // down to the batch.
        known->SetModified(false, true);
        const uint64_t before = known->GetOwnerTime();
        const uint32_t entries = folder.fc->GetTree()->GetEntryCount();
        LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
        // Drops the lines logged during set-up, so that a match must come from the batch.
        lines.Clear();

        std::vector<SyncFileEntry> batch;
        // Time 2000 and size 99 stand against the known 1000 and 10, so the batch entry is newer
        // and different in both.
        batch.push_back(folder.Phone("docs/a.txt", 2000, 99));
        EXPECT_TRUE(folder.fc->OnFilesFromRemote(std::move(batch), nullptr));

        // Owner id 0 is the agent itself; until now the entry belonged to the phone's peer.
        EXPECT_EQ(known->GetOwnerID(), 0u);
        EXPECT_NE(known->GetOwnerTime(), before);
        // The set-up order was a.txt, other.txt. The renewal has moved a.txt behind other.txt,
        // which is what gets it announced again.
        EXPECT_EQ(folder.LastChanged(), known);
        EXPECT_TRUE(known->IsModified());
        EXPECT_EQ(known->GetMTime(), 1000);
        EXPECT_EQ(known->GetSize(), 10u);
        EXPECT_EQ(folder.fc->GetTree()->GetEntryCount(), entries);
        EXPECT_TRUE(Logged(lines, "got newer file \"docs/a.txt\" from remote peer for mobile backup, updating local time"));
    }
}

TEST(MobileBackupController, UnknownEntryIsOnlyLogged) {
    BackupFolder folder;
    SyncFileEntry* known = folder.Known("a.txt");
    const uint64_t otime = known->GetOwnerTime();
    SyncFileEntry* before = folder.LastChanged();
    const uint32_t entries = folder.fc->GetTree()->GetEntryCount();
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    lines.Clear();

    std::vector<SyncFileEntry> batch;
    batch.push_back(folder.Phone("new/b.txt", 2000, 5));
    // The folder does hold "a.txt", so this path checks that a leading ".." is not dropped and the
    // entry then taken for the known one.
    batch.push_back(folder.Phone("../a.txt", 2000, 5));
    // A batch without a single known entry still counts as handled and returns true.
    EXPECT_TRUE(folder.fc->OnFilesFromRemote(std::move(batch), nullptr));

    EXPECT_EQ(folder.fc->GetTree()->GetEntryCount(), entries);
    // Not even the parent folder of the unknown file may be created.
    EXPECT_EQ(folder.fc->FindEntryByRelativePath("new"), nullptr);
    EXPECT_EQ(folder.LastChanged(), before);
    EXPECT_EQ(known->GetOwnerTime(), otime);
    EXPECT_TRUE(Logged(lines, "got unknown file \"new/b.txt\" from remote peer for mobile backup, ignoring"));
    EXPECT_TRUE(Logged(lines, "got unknown file \"../a.txt\" from remote peer for mobile backup, ignoring"));
}

TEST(MobileBackupController, BatchStopsAtTheFirstInconsistentEntry) {
    BackupFolder folder;
    SyncFileEntry* first = folder.Known("first.txt");
    SyncFileEntry* third = folder.Known("third.txt");
    const uint64_t thirdOTime = third->GetOwnerTime();
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    lines.Clear();

    std::vector<SyncFileEntry> batch;
    batch.push_back(folder.Phone("first.txt", 2000, 5));
    SyncFileEntry broken = folder.Phone("second.txt", 2000, 5);
    // An owner id the folder's peer table does not have.
    broken.SetOwnerIDRaw(1000);
    batch.push_back(std::move(broken));
    batch.push_back(folder.Phone("third.txt", 2000, 5));
    // The result stays true although the batch is cut short, so a caller can't learn from it that
    // entries were left out.
    EXPECT_TRUE(folder.fc->OnFilesFromRemote(std::move(batch), nullptr));

    // The entry before the broken one was renewed and stays so; nothing is rolled back.
    EXPECT_EQ(first->GetOwnerID(), 0u);
    EXPECT_NE(third->GetOwnerID(), 0u);
    EXPECT_EQ(third->GetOwnerTime(), thirdOTime);
    // The failed assertion is a logged line here and doesn't end the process.
    EXPECT_TRUE(Logged(lines, "assert failed"));
    // The messages for known and unknown files both put the path in quotes, so a missing quoted
    // name means the entry reached neither branch.
    EXPECT_FALSE(Logged(lines, "\"second.txt\""));
    EXPECT_FALSE(Logged(lines, "\"third.txt\""));
}

// Only the Android form looks at the root before setting its list up.
TEST(MobileBackupController, AndroidIgnoreListNeedsAFolderRoot) {
    struct Case {
        const char* name;
        uint8_t kind;
        const char* root;  // "folder", "file" or "missing"
        bool setUp;
    } cases[] = {
        {"android, folder root", 5, "folder", true},
        {"android, root is a file", 5, "file", false},
        {"android, root missing", 5, "missing", false},
        {"plain, root is a file", 4, "file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so a root created by one case can't be there for the next.
        testsupport::TempDir place{"qmobile_root"};
        // This is just a path. The "missing" case needs no further step, because nothing creates
        // it.
        const std::string root = place / "root";
        // Copied into a std::string so that the comparisons below compare text and not pointers.
        const std::string kind = c.root;
        // The defaults go to the preferences folder's IgnoreList file.
        if (kind == "folder") std::filesystem::create_directories(root + "/.sync");
        if (kind == "file") {
            ASSERT_TRUE(testsupport::WriteFile(root, "x"));
        }
        // Both ways to set the list up must agree on the root check. The two rounds share one
        // root, so the second meets whatever the first left there.
        for (bool load : {false, true}) {
            BackupFolder folder(c.kind, root);
            if (load) {
                // An empty dictionary stands for a folder with nothing stored.
                BencodedDict stored;
                folder.fc->LoadIgnoreList(stored);
            } else {
                folder.fc->InitIgnoreList();
            }
            const SyncIgnoreList* list = folder.fc->GetIgnoreList();
            EXPECT_EQ(list != nullptr, c.setUp) << (load ? "load" : "init");
            // The plain form gets a list over a file root too, but there a preferences folder
            // can't exist to hold the defaults. The patterns are therefore checked for a folder
            // root alone.
            if (list != nullptr && kind == "folder") {
                EXPECT_TRUE(list->MatchPath(PathVectorT<std::string>(".DS_Store", '/'))) << (load ? "load" : "init");
            }
        }
    }
}

// On a running core the renewed entry reaches the folder database.
class MobileBackupRunningTest : public StartedCoreFixture<SyncFilesController> {
protected:
    // Takes the lock anew for each poll, so that the core's threads can work in between. A caller
    // must not hold it. A missing entry and one still marked modified both count as not saved yet.
    bool Saved(const std::shared_ptr<SyncFilesController>& c) {
        return WaitTicking([&] {
            CoreLockGuard lock;
            SyncFileEntry* e = c->FindEntryByRelativePath("a.txt");
            return e != nullptr && !e->IsModified();
        });
    }

    testsupport::TempDir dir_{"qmobile_running"};
};

TEST_F(MobileBackupRunningTest, RenewedEntryIsSaved) {
    std::shared_ptr<SyncFilesController> c;
    {
        CoreLockGuard lock;
        auto settings = NewSettings();
        // Both intervals are a day, far longer than the test, so a repeat scan doesn't come due in
        // it. The entry a.txt is put into the tree without a file on disk.
        settings->Set<int>(tsid::folder_rescan_interval, 86400);
        settings->Set<int>(tsid::folder_rescan_interval_hot, 86400);
        c = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), 4);
        controllers_.push_back(c);
        AddTransferParams params;
        params.path = dir_.path();
        params.folderKey = testsupport::TestFolderKey(3, testsupport::CountingPeer(3));
        params.cluster = std::make_shared<FolderCluster>();
        c->Init(params, 0, nullptr, diskIo_, {}, {});
    }
    // Inserting waits until the start-up work is over, so that the entry doesn't land in a tree
    // still being set up.
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return ControllerInitialized(c) && c->IsIdle();
    }));
    {
        CoreLockGuard lock;
        EXPECT_EQ(c->GetKind(), 4);
        const ShareContext& ctx = *c->GetShareContextShared();
        SyncFileEntry phone(ctx, PathVectorT<std::string>("a.txt", '/'), ByteVector(std::string(20, 'p')), 1, 10,
                            FT_FILE);
        phone.SetMTime(1000);
        phone.SetOwner(testsupport::CountingPeer(9), ctx);
        phone.SetOTime(700);
        ASSERT_NE(c->InsertEntry(phone), nullptr);
        // Forced: the test asks what is written, not when the save task runs.
        c->SaveFiles(true, true);
    }
    // The first save has to be through before the batch. Otherwise the modified mark checked later
    // could be left over from the insert.
    ASSERT_TRUE(Saved(c));
    {
        CoreLockGuard lock;
        const ShareContext& ctx = *c->GetShareContextShared();
        std::vector<SyncFileEntry> batch;
        // Differs from the stored entry in its bytes, its size (20 against 10) and its time (2000
        // against 1000).
        SyncFileEntry newer(ctx, PathVectorT<std::string>("a.txt", '/'), ByteVector(std::string(20, 'q')), 1, 20,
                            FT_FILE);
        newer.SetMTime(2000);
        newer.SetOwner(testsupport::CountingPeer(9), ctx);
        batch.push_back(std::move(newer));
        EXPECT_TRUE(c->OnFilesFromRemote(std::move(batch), nullptr));
        SyncFileEntry* known = c->FindEntryByRelativePath("a.txt");
        ASSERT_NE(known, nullptr);
        // Read under the same lock as the batch and before the next save is asked for, so the mark
        // comes from the renewal.
        EXPECT_TRUE(known->IsModified());
        EXPECT_EQ(known->GetOwnerID(), 0u);
        EXPECT_EQ(known->GetSize(), 10u);
        c->SaveFiles(true, true);
    }
    // The same wait again, now for the renewed entry; it runs after the block has released the
    // lock.
    EXPECT_TRUE(Saved(c));
}

}  // namespace sync_files_controller_mobile_backup_test
