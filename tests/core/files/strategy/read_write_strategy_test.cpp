// The read-write family over a real folder: what the listener hears for new
// and changed files, a folder replaced by a file, removals with and without
// deletions and what a removed entry records of the disk, and the selection
// of remote entries in web-selective folders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StrategyFolder.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/util/FileInfo.h"

namespace fc_read_write_strategy_test {

using strategy_test::StrategyFolder;
using strategy_test::StrategyFolderOptions;
using Heard = std::vector<std::string>;

bool HasStoredSignature(const SyncFileEntry* e) { return FileEntryExtra(e).GetView(2).data != nullptr; }

// The paths at the change list's tail, oldest first.
std::vector<std::string> ChangeListTail(SyncFileEntryTree& tree, size_t count) {
    std::vector<std::string> tail;
    const SyncFileEntry* root = &tree.Root();
    for (SyncFileEntry* e = SyncFileEntryTree::ChangeListPrev(root); e != nullptr && e != root && tail.size() < count;
         e = SyncFileEntryTree::ChangeListPrev(e))
        tail.insert(tail.begin(), e->GetPath());
    return tail;
}

TEST(ReadWriteStrategy, NewAndChangedFilesReachTheListenerInOrder) {
    StrategyFolder f;
    ASSERT_NE(f.fc->GetStrategy(), nullptr);
    SyncFileEntry* a = f.Update("a", FT_FILE, 10);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(f.listener.Take(), (Heard{"added:a"}));
    EXPECT_TRUE(a->IsCreated(false));

    // A created predecessor goes out of the totals before the change.
    EXPECT_EQ(f.Update("a", FT_FILE, 20), a);
    EXPECT_EQ(a->GetSize(), 20u);
    EXPECT_EQ(f.listener.Take(), (Heard{"replaced:a", "changed:a"}));

    // A deleted predecessor counts as a new file.
    f.strategy().RemoveEntry(a, true);
    f.listener.Take();
    f.Update("a", FT_FILE, 30);
    EXPECT_EQ(f.listener.Take(), (Heard{"added:a"}));
}

TEST(ReadWriteStrategy, FolderReplacedByFileTombstonesItsChildren) {
    for (uint8_t kind : {0, 2}) {
        StrategyFolder f(StrategyFolderOptions{.kind = kind});
        ASSERT_NE(f.fc->GetStrategy(), nullptr) << int{kind};
        f.Update("d", FT_DIRECTORY);
        f.Update("d/x", FT_EMPTY_FILE);
        f.Update("d/y", FT_EMPTY_FILE);
        f.Update("e", FT_EMPTY_FILE);
        f.listener.Take();

        SyncFileEntry* d = f.Update("d", FT_FILE, 5);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->GetType(), FT_FILE);
        EXPECT_EQ(f.listener.Take(), (Heard{"replaced:d", "removed:d/x", "removed:d/y", "changed:d"}));
        for (const char* child : {"d/x", "d/y"}) {
            SyncFileEntry* c = f.Find(child);
            ASSERT_NE(c, nullptr) << child;
            EXPECT_EQ(c->GetStateRaw(), SyncFileEntry::kDeleted) << child;
            EXPECT_TRUE(HasStoredSignature(c)) << child;
            EXPECT_TRUE(f.ctx->folderKey->VerifyEntrySignature(*c, *f.ctx)) << child;
        }
        EXPECT_EQ(ChangeListTail(f.tree(), 3), (std::vector<std::string>{"d", "d/x", "d/y"})) << int{kind};
        EXPECT_TRUE(f.Find("e")->IsCreated(false));
    }
}

TEST(ReadWriteStrategy, RemovalOfDeletedEntriesAnnouncesNothing) {
    StrategyFolder f;
    f.Update("d", FT_DIRECTORY);
    f.Update("d/x", FT_EMPTY_FILE);
    SyncFileEntry* d = f.Find("d");
    f.listener.Take();
    f.strategy().RemoveEntry(d, true);
    EXPECT_EQ(f.listener.Take(), (Heard{"removed:d/x", "removed:d"}));
    const std::vector<std::string> before = ChangeListTail(f.tree(), 2);
    f.strategy().RemoveEntry(d, true);
    EXPECT_TRUE(f.listener.Take().empty());
    EXPECT_EQ(ChangeListTail(f.tree(), 2), before);
    EXPECT_EQ(d->GetStateRaw(), SyncFileEntry::kDeleted);
}

// A removed file leaves no record of itself: the path's next version is
// then no local change, and a file made there is one. Entries deleted with a
// record of their file lose it at their next removal.
TEST(ReadWriteStrategy, ARemovedEntryRecordsNoFileOnDisk) {
    for (const bool deletedBefore : {false, true}) {
        SCOPED_TRACE(deletedBefore);
        StrategyFolder f;
        SyncFileEntry* a = f.Update("a", FT_FILE, 10);
        ASSERT_NE(a, nullptr);
        a->SetPVInfo(PVInfo(*a, *f.ctx, true, false), *f.ctx);
        if (deletedBefore) {
            f.strategy().RemoveEntry(a, true);
            a->SetPVInfo(PVInfo(*a, *f.ctx, true, false), *f.ctx);
            ASSERT_EQ(a->GetPVInfo().type, uint32_t(FT_FILE));
        }
        f.listener.Take();
        f.strategy().RemoveEntry(a, true);
        EXPECT_EQ(f.listener.Take(), deletedBefore ? Heard{} : Heard{"removed:a"});
        EXPECT_EQ(a->GetStateRaw(), SyncFileEntry::kDeleted);
        EXPECT_EQ(a->GetPVInfo().type, 0u);

        const std::string full = f.fc->GetFullPath("a");
        EXPECT_FALSE(f.fc->IsEntryUpdatedOnDisk(a, f.ctx->bridge->GetFileInfo(full, 0)));
        ASSERT_TRUE(testsupport::WriteFile(full, "made again"));
        EXPECT_TRUE(f.fc->IsEntryUpdatedOnDisk(a, f.ctx->bridge->GetFileInfo(full, 0)));
    }
}

TEST(ReadWriteStrategy, WithoutDeletionsARemovedFileIsOnlyDeselected) {
    StrategyFolder f(StrategyFolderOptions{.deletions = false});
    ASSERT_NE(dynamic_cast<NoDeletionsReadWriteStrategy*>(f.fc->GetStrategy().get()), nullptr);
    SyncFileEntry* a = f.Update("a", FT_EMPTY_FILE);
    f.fc->SetEntryState(a, 1);
    f.listener.Take();

    f.strategy().OnEntryRemovedLocally(nullptr, a);
    EXPECT_TRUE(a->IsCreated(false));
    EXPECT_FALSE(a->IsSelected());
    EXPECT_FALSE(a->ExistsOnDisk(false));
    EXPECT_EQ(f.listener.Take(), (Heard{"selection:a", "entry-removed:a"}));
    // The stream and replaced-folder steps ask for flag true: still no deletion.
    f.strategy().RemoveEntry(a, true);
    EXPECT_TRUE(a->IsCreated(false));
}

TEST(ReadWriteStrategy, NoDeletionsSelectsRemoteEntriesLikeTheirParents) {
    StrategyFolder f(StrategyFolderOptions{.deletions = false});
    SyncFileEntry* d = f.Update("d", FT_DIRECTORY);
    f.listener.Take();
    d->SetSelected(false);
    d->SetAlwaysSelectedForDownload(false);
    auto remote = f.Built("d/r", FT_EMPTY_FILE);
    f.strategy().OnGotFileFromRemote(nullptr, remote.get());
    EXPECT_FALSE(remote->IsSelected());

    d->SetSelected(true);
    d->SetAlwaysSelectedForDownload(true);
    f.strategy().OnGotFileFromRemote(nullptr, remote.get());
    EXPECT_TRUE(remote->IsSelected());
    EXPECT_TRUE(remote->IsAlwaysSelectedForDownload(false));

    // No parent in the tree: selected and always selected.
    auto orphan = f.Built("missing/r", FT_EMPTY_FILE);
    f.strategy().OnGotFileFromRemote(nullptr, orphan.get());
    EXPECT_TRUE(orphan->IsSelected());
    EXPECT_TRUE(orphan->IsAlwaysSelectedForDownload(false));
    EXPECT_TRUE(f.listener.Take().empty());
}

TEST(ReadWriteStrategy, WebSelectiveRemoteUnderAlwaysSelectedFolder) {
    StrategyFolder f(StrategyFolderOptions{.kind = 2});
    ASSERT_NE(dynamic_cast<WebSelectiveRWStrategy*>(f.fc->GetStrategy().get()), nullptr);
    SyncFileEntry* d = f.Update("d", FT_DIRECTORY);
    d->SetAlwaysSelectedForDownload(true);
    auto remote = f.Built("d/new", FT_EMPTY_FILE);
    f.strategy().OnGotFileFromRemote(nullptr, remote.get());
    EXPECT_TRUE(remote->IsSelected());
    EXPECT_TRUE(remote->IsAlwaysSelectedForDownload(false));

    // Without the flag a new remote file stays deselected.
    d->SetAlwaysSelectedForDownload(false);
    auto other = f.Built("d/other", FT_EMPTY_FILE);
    other->SetSelected(true);
    f.strategy().OnGotFileFromRemote(nullptr, other.get());
    EXPECT_FALSE(other->IsSelected());
}

}  // namespace fc_read_write_strategy_test
