// The read-only family over a real folder: local-only files in the local
// files tree, invalidation and recreation by overwrite mode, removals that
// never publish, and selection in web-selective folders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "StrategyFolder.h"
#include "core/files/strategy/ReadOnlyStrategy.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"

namespace fc_read_only_strategy_test {

using strategy_test::StrategyFolder;
using strategy_test::StrategyFolderOptions;
using Heard = std::vector<std::string>;

constexpr uint64_t kLocalOnly = ~uint64_t{0};

// A read-only folder whose tree holds the folder's version of each path.
struct ReadOnlyFolder : StrategyFolder {
    explicit ReadOnlyFolder(bool selective = false)
        : StrategyFolder(StrategyFolderOptions{.readWrite = false, .selective = selective, .kind = selective ? uint8_t{2} : uint8_t{0}}) {}

    SyncFileEntry* Have(const std::string& path, FileType type, uint64_t size = 0, uint32_t mtime = 1000) {
        return fc->InsertEntry(*Built(path, type, size, mtime));
    }
    // What the new-entry job hands over for a file found on disk.
    SyncFileEntry* Found(const std::string& path, FileType type, uint64_t size, uint32_t mtime) {
        NewEntryJobContext context;
        context.path = fc->GetFullPath(path);
        context.pathVector = PathVectorT<std::string>(path, '/');
        context.entry = Find(path);
        context.newEntry = Built(path, type, size, mtime);
        context.entryKind = type;
        return strategy().OnFileUpdated(context);
    }
    void Removed(const std::string& path) {
        NewEntryJobContext context;
        context.path = fc->GetFullPath(path);
        context.pathVector = PathVectorT<std::string>(path, '/');
        context.entry = Find(path);
        strategy().OnEntryRemovedLocally(&context, context.entry);
    }
    SyncFileEntry* Local(const std::string& path) {
        SyncFileEntry* e = fc->GetAuxTree()->FindByPath(std::string_view(path));
        return e != nullptr && !SyncFileEntryTree::IsStub(e) ? e : nullptr;
    }
};

TEST(ReadOnlyStrategy, FactoryBuildsTheReadOnlyClasses) {
    ReadOnlyFolder plain;
    ASSERT_NE(plain.fc->GetStrategy(), nullptr);
    EXPECT_EQ(plain.strategy().GetStrategy(), 1);
    EXPECT_FALSE(plain.strategy().IsSelectiveSync());
    EXPECT_EQ(plain.fc->GetKind(), 1);
    ReadOnlyFolder selective(true);
    ASSERT_NE(selective.fc->GetStrategy(), nullptr);
    EXPECT_TRUE(selective.strategy().IsSelectiveSync());
    EXPECT_TRUE(plain.errors->errors.empty());
}

TEST(ReadOnlyStrategy, LocalOnlyFilesStayInTheLocalTreeListedAsLocalChanges) {
    ReadOnlyFolder f;
    f.Have("docs", FT_DIRECTORY);
    for (const char* path : {"local.txt", "docs/mine.txt", "new/deep.txt"}) {
        EXPECT_EQ(f.Found(path, FT_FILE, 10, 1000), nullptr) << path;
        SyncFileEntry* local = f.Local(path);
        ASSERT_NE(local, nullptr) << path;
        EXPECT_EQ(local->GetOwnerTime(), kLocalOnly) << path;
        EXPECT_EQ(f.Find(path), nullptr) << "never in the folder's tree: " << path;
    }
    ASSERT_NE(f.Local("new"), nullptr) << "a folder on the way is recorded as local-only";
    EXPECT_EQ(f.Local("new")->GetOwnerTime(), kLocalOnly);
    NewEntryJobContext below;
    below.pathVector = PathVectorT<std::string>("new/deep.txt", '/');
    EXPECT_TRUE(f.strategy().ShouldProcessFileInfo(below)) << "a path below a local-only folder is taken";
    EXPECT_FALSE(f.strategy().ShouldVerifyMountBeforeRemoval(f.Local("local.txt")));

    // Each file is listed once as a local change, the folder on the way not;
    // nothing is announced as a file of the folder.
    EXPECT_EQ(f.listener.Take(), (std::vector<std::string>{"invalidated:local.txt", "invalidated:docs/mine.txt",
                                                           "invalidated:new/deep.txt"}));
    EXPECT_TRUE(f.Local("local.txt")->HasFlag(SyncFileEntry::invalidated));
    EXPECT_FALSE(f.Local("new")->HasFlag(SyncFileEntry::invalidated));

    // A change of a local-only file stays local too, and stays listed.
    EXPECT_EQ(f.Found("local.txt", FT_FILE, 99, 2000), nullptr);
    EXPECT_EQ(f.Local("local.txt")->GetSize(), 99u);
    const std::vector<std::string> changed = f.listener.Take();
    EXPECT_TRUE(changed.empty() || changed == std::vector<std::string>{"invalidated:local.txt"});

    // Gone from disk, gone from the list.
    for (const char* path : {"local.txt", "docs/mine.txt", "new/deep.txt"}) {
        f.Removed(path);
        EXPECT_EQ(f.Local(path), nullptr) << path;
    }
    EXPECT_EQ(f.listener.Take(), (std::vector<std::string>{"validated:local.txt", "validated:docs/mine.txt",
                                                           "validated:new/deep.txt"}));
}

TEST(ReadOnlyStrategy, AChangedFolderFileIsInvalidatedOrRecreatedByMode) {
    struct Case {
        int mode;
        bool initialScan;
        uint32_t localMTime;
        bool invalidated;
    };
    const Case cases[] = {
        {0, false, 2000, true},  {0, true, 500, true},
        {1, false, 2000, false},
        {2, true, 2000, true},   // newer local file stays
        {2, true, 500, false},   // older one loses
        {2, true, 1000, false},  // equal loses
        {2, false, 500, true},   // only during the initial scan
    };
    for (const Case& c : cases) {
        ReadOnlyFolder f;
        f.settings->Set<int>(tsid::overwrite_changes, c.mode);
        if (c.initialScan) f.fc->UpdatePeriodicScanEnabled(false);
        ASSERT_EQ(f.fc->IsInitialScanPending(), c.initialScan);
        SyncFileEntry* e = f.Have("f.txt", FT_FILE, 10, 1000);
        EXPECT_EQ(f.Found("f.txt", FT_FILE, 20, c.localMTime), nullptr);
        const std::string label = std::to_string(c.mode) + "/" + std::to_string(c.localMTime);
        EXPECT_EQ(e->HasFlag(SyncFileEntry::invalidated), c.invalidated) << label;
        EXPECT_EQ(f.fc->Errors().GetInvalidatedCount(), c.invalidated ? 1u : 0u) << label;
        EXPECT_TRUE(e->IsCreated(false)) << label;
        EXPECT_EQ(f.listener.Take(), c.invalidated ? (Heard{"invalidated:f.txt", "count:1"}) : Heard{}) << label;
    }
}

// Where the folder's version wins, a file its user removed or wrote other
// bytes into holds none of the version's pieces: else the file entry job
// finds the version whole, records it as the disk's and never downloads it,
// and the user's change stays.
TEST(ReadOnlyStrategy, AFileRecreatedAfterItsUsersChangeHoldsNoneOfItsPieces) {
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed);
        ReadOnlyFolder f;
        f.settings->Set<int>(tsid::overwrite_changes, 1);
        SyncFileEntry* e = f.Have("f.txt", FT_FILE, 10, 1000);
        e->SetExists(true, 0, *f.ctx);
        ASSERT_NE(e->GetHavePieces(), 0u);
        const std::string full = f.fc->GetFullPath("f.txt");
        if (removed) {
            f.Removed("f.txt");
        } else {
            ASSERT_TRUE(testsupport::WriteFile(full, "the user's twenty by"));
            NewEntryJobContext context;
            context.path = full;
            context.pathVector = PathVectorT<std::string>("f.txt", '/');
            context.entry = e;
            context.newEntry = f.Built("f.txt", FT_FILE, 20, 2000);
            context.entryKind = FT_FILE;
            context.fileInfo = std::make_shared<SyncFileInfo>(f.ctx->bridge->GetFileInfo(full, 0));
            EXPECT_EQ(f.strategy().OnFileUpdated(context), nullptr);
            EXPECT_EQ(e->GetPVInfo().size, 20u);
        }
        EXPECT_TRUE(e->IsCreated(false));
        EXPECT_FALSE(e->HasFlag(SyncFileEntry::invalidated));
        EXPECT_EQ(e->GetHavePieces(), 0u);
    }
}

TEST(ReadOnlyStrategy, SwitchingToOverwriteRestoresInvalidatedFiles) {
    ReadOnlyFolder f;
    SyncFileEntry* a = f.Have("a.txt", FT_FILE, 10);
    SyncFileEntry* b = f.Have("b.txt", FT_FILE, 10);
    f.Found("a.txt", FT_FILE, 11, 2000);
    f.Found("b.txt", FT_FILE, 12, 2000);
    // The same change seen again counts once.
    f.strategy().SetInvalidated(a, true, true);
    ASSERT_EQ(f.fc->Errors().GetInvalidatedCount(), 2u);
    f.listener.Take();

    f.settings->Set<int>(tsid::overwrite_changes, 1);
    f.strategy().SetOverwriteMode(1);
    EXPECT_FALSE(a->HasFlag(SyncFileEntry::invalidated));
    EXPECT_FALSE(b->HasFlag(SyncFileEntry::invalidated));
    EXPECT_EQ(f.fc->Errors().GetInvalidatedCount(), 0u);
    EXPECT_EQ(f.fc->Scans().GetPendingReason(), "Profile parameter change: overwrite_changes");
    const Heard heard = f.listener.Take();
    EXPECT_EQ(heard.back(), "validated");
    EXPECT_NE(std::find(heard.begin(), heard.end(), "count:0"), heard.end());
    // Nothing left to restore: no further reason, no count change.
    f.strategy().SetOverwriteMode(1);
    EXPECT_TRUE(f.listener.Take().empty());
}

TEST(ReadOnlyStrategy, AVanishedFolderFileStaysCreatedAndIsNeverPublished) {
    struct Case {
        int mode;
        bool invalidated;
    };
    for (const Case c : {Case{0, true}, Case{1, false}}) {
        ReadOnlyFolder f;
        f.settings->Set<int>(tsid::overwrite_changes, c.mode);
        SyncFileEntry* e = f.Have("gone.txt", FT_FILE, 10);
        f.Removed("gone.txt");
        EXPECT_TRUE(e->IsCreated(false)) << c.mode;
        EXPECT_EQ(e->HasFlag(SyncFileEntry::invalidated), c.invalidated) << c.mode;
        for (const std::string& what : f.listener.Take()) EXPECT_NE(what.rfind("removed:", 0), 0u) << what;
    }
}

// An entry the folder holds as deleted that still records what the disk had
// (its removal was done here, but the agent stopped before it saved that)
// records nothing once the disk shows it gone: else each later version of
// the path from a peer sees a local change and waits for it forever.
TEST(ReadOnlyStrategy, ARemovedDeletedEntryRecordsNoDiskState) {
    for (const FileType type : {FT_DIRECTORY, FT_FILE}) {
        SCOPED_TRACE(type);
        ReadOnlyFolder f;
        SyncFileEntry* e = f.Have("gone", type, type == FT_FILE ? 10 : 0);
        e->MarkDeletedLocally(*f.ctx);
        e->SetPVInfo(PVInfo(*e, *f.ctx, true, false), *f.ctx);
        ASSERT_EQ(e->GetPVInfo().type, uint32_t(type));
        const std::string full = f.fc->GetFullPath("gone");
        ASSERT_TRUE(f.fc->IsEntryUpdatedOnDisk(e, f.ctx->bridge->GetFileInfo(full, 0)));

        f.Removed("gone");
        EXPECT_EQ(e->GetPVInfo().type, 0u);
        EXPECT_FALSE(e->IsCreated(false));
        EXPECT_FALSE(f.fc->IsEntryUpdatedOnDisk(e, f.ctx->bridge->GetFileInfo(full, 0)));
    }
}

TEST(ReadOnlyStrategy, SelectiveFolderDeselectsADeletedFile) {
    ReadOnlyFolder f(true);
    SyncFileEntry* e = f.Have("picked.txt", FT_FILE, 10);
    ASSERT_TRUE(e->IsSelected());
    f.Removed("picked.txt");
    EXPECT_FALSE(e->IsSelected());
    EXPECT_TRUE(e->IsCreated(false));
    EXPECT_FALSE(e->HasFlag(SyncFileEntry::invalidated));
}

TEST(ReadOnlyStrategy, PeersVersionOverwritesByMode) {
    struct Case {
        int mode;
        uint32_t local;
        uint32_t remote;
        bool overwrite;
    };
    const Case cases[] = {{0, 100, 200, false}, {1, 200, 100, true}, {2, 100, 200, true},
                          {2, 200, 200, true},  {2, 200, 100, false}};
    ReadOnlyFolder f;
    for (const Case& c : cases) {
        f.settings->Set<int>(tsid::overwrite_changes, c.mode);
        PVInfo local, remote;
        local.type = remote.type = FT_FILE;
        local.mtime = c.local;
        remote.mtime = c.remote;
        EXPECT_EQ(f.strategy().ShouldOverwriteFile(local, remote), c.overwrite) << c.mode << " " << c.local;
    }
    EXPECT_FALSE(f.strategy().CheckCanProceedRename(SyncFileInfo(), SyncFileInfo(), nullptr, nullptr));
}

}  // namespace fc_read_only_strategy_test
