// The cluster role wrappers over a real folder: the factory wraps every base
// class by role; a follower takes remote entries as present, never renames,
// overwrites or writes non-file entries, hands local changes to its
// read-only complement and invalidates them (logged, never fatal) when the
// overwrite mode does not fit; a leader empties the local files tree and
// always rescans when it takes over, and trusts what was taken as present.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "StrategyFolder.h"
#include "core/files/strategy/ClusterFollowerStrategy.h"
#include "core/files/strategy/ClusterLeaderStrategy.h"
#include "core/files/strategy/ReadOnlyStrategy.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "core/files/strategy/WebSelectiveROStrategy.h"
#include "fs/ClusterRole.h"
#include "fs/FSBridge.h"
#include "fs/LineCapture.h"
#include "fs/PVInfo.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/util/FileInfo.h"

namespace fc_cluster_strategy_test {

using strategy_test::StrategyFolder;
using strategy_test::StrategyFolderOptions;
using Heard = std::vector<std::string>;

// Both roles are constexpr so the option tables below can name them in designated initializers.
constexpr uint8_t kLeader = ClusterRole::kLeader;
constexpr uint8_t kFollower = ClusterRole::kFollower;

// Tells whether the folder's current strategy is a T. A null strategy gives false just as a wrong
// wrapper does, so the factory test asserts that a strategy exists first. Each instantiation is an
// ordinary function, which lets a table row hold it as a pointer.
template <class T>
bool Is(StrategyFolder& f) {
    // get() only borrows the pointer for the cast; the controller's strategy is left as it was.
    return dynamic_cast<T*>(f.fc->GetStrategy().get()) != nullptr;
}

// A file written to the folder with a fixed mtime, and its lookup.
SyncFileInfo WriteFile(StrategyFolder& f, const std::string& path, const std::string& text, time_t mtime) {
    // An existing file at the path is truncated, so a second call for the same path replaces both
    // text and time.
    const std::string full = f.fc->GetFullPath(path);
    // The stream is a temporary that closes at the end of this statement. The text is therefore on
    // disk before utime runs; a later flush would move the mtime off the fixed value.
    std::ofstream(full) << text;
    // Access and modification time get the same value, in whole seconds.
    struct utimbuf times {mtime, mtime};
    EXPECT_EQ(::utime(full.c_str(), &times), 0);
    // Looked up last, so the returned info carries the new size and the fixed mtime.
    return f.ctx->bridge->GetFileInfo(full, 0);
}

// A remote entry just inserted into the tree: not on disk yet.
SyncFileEntry* InsertRemote(StrategyFolder& f, const std::string& path, FileType type) {
    // Only a file gets a size, 10 bytes; a folder is built with 0.
    std::shared_ptr<SyncFileEntry> e = f.Built(path, type, type == FT_FILE ? 10 : 0);
    // Presence is cleared before the insertion, so the tree never sees the entry as being on disk.
    // Callers go on with the pointer InsertEntry returns, not with the entry built here.
    e->SetExists(false, 0, *f.ctx);
    return f.fc->InsertEntry(*e);
}

TEST(ClusterStrategy, FactoryWrapsEveryBaseByRole) {
    struct Row {
        const char* name;
        StrategyFolderOptions options;
        // The exact wrapper and base expected. Two wrappers over different bases are unrelated
        // instantiations unless the bases say otherwise, so a leader over the wrong base is told
        // apart.
        bool (*is)(StrategyFolder&);
        // Expected GetStrategy() number: 0 where files can be modified, 1 where they cannot.
        // Follower rows expect 1 even with a writable key.
        int strategy;
        bool canModify;
    } rows[] = {
        {"leader over read-write", {.role = kLeader}, Is<ClusterLeaderStrategy<ReadWriteStrategy>>, 0, true},
        {"leader over read-only", {.readWrite = false, .role = kLeader}, Is<ClusterLeaderStrategy<ReadOnlyStrategy>>,
         1, false},
        {"leader over no deletions", {.deletions = false, .role = kLeader},
         Is<ClusterLeaderStrategy<NoDeletionsReadWriteStrategy>>, 0, true},
        {"follower over read-write", {.role = kFollower}, Is<ClusterFollowerStrategy<ReadWriteStrategy>>, 1, false},
        {"follower over read-only", {.readWrite = false, .role = kFollower},
         Is<ClusterFollowerStrategy<ReadOnlyStrategy>>, 1, false},
        {"follower over web-selective", {.kind = 2, .role = kFollower},
         Is<ClusterFollowerStrategy<WebSelectiveRWStrategy>>, 1, false},
        {"follower over web-selective read-only", {.readWrite = false, .kind = 2, .role = kFollower},
         Is<ClusterFollowerStrategy<WebSelectiveROStrategy>>, 1, false},
        {"follower without deletions", {.deletions = false, .role = kFollower},
         Is<ClusterFollowerStrategy<NoDeletionsReadWriteStrategy>>, 1, false},
    };
    for (const Row& r : rows) {
        StrategyFolder f(r.options);
        ASSERT_NE(f.fc->GetStrategy(), nullptr) << r.name;
        EXPECT_TRUE(f.errors->errors.empty()) << r.name;
        EXPECT_TRUE(r.is(f)) << r.name;
        EXPECT_EQ(f.strategy().GetStrategy(), r.strategy) << r.name;
        EXPECT_EQ(f.strategy().CanModifyFiles(), r.canModify) << r.name;
        // A follower's overwrite mode is the folder setting, whatever its key.
        f.settings->Set<int>(tsid::overwrite_changes, 2);
        // The setting was just made 2. It shows through in rows that cannot modify files, so a
        // read-only leader gives 2 as well, while a writable leader still answers 0.
        EXPECT_EQ(f.fc->GetOverwriteMode(), r.canModify ? 0 : 2) << r.name;
    }
    // The complement is the read-only member of the base's family.
    static_assert(std::is_same_v<ClusterComplementBase<ReadWriteStrategy>, ReadOnlyStrategy>);
    // Checked when the test is compiled: a wrong mapping stops the build instead of failing a run.
    // Writable bases map to their read-only relative, and read-only bases map to themselves.
    static_assert(std::is_same_v<ClusterComplementBase<NoDeletionsReadWriteStrategy>, ReadOnlyStrategy>);
    static_assert(std::is_same_v<ClusterComplementBase<WebSelectiveRWStrategy>, WebSelectiveROStrategy>);
    static_assert(std::is_same_v<ClusterComplementBase<WebSelectiveROStrategy>, WebSelectiveROStrategy>);
    static_assert(std::is_same_v<ClusterComplementBase<ReadOnlyStrategy>, ReadOnlyStrategy>);
}

TEST(ClusterStrategy, FollowerTakesInsertedEntriesAsPresentOnlyWhenWritableAndNotContinuous) {
    // Two conditions decide together: a writable key and transfers that are not continuous. Each
    // of the last two rows breaks one of them.
    struct Row {
        const char* name;
        bool readWrite;
        bool continuous;
        bool takenAsPresent;
    } rows[] = {
        {"writable, not continuous", true, false, true},
        {"writable, continuous", true, true, false},
        {"read-only key", false, false, false},
    };
    for (const Row& r : rows) {
        StrategyFolder f(StrategyFolderOptions{.readWrite = r.readWrite, .role = kFollower});
        // Set before the entry is inserted, because the strategy's answer below depends on it.
        f.fc->SetContinuousTransfer(r.continuous);
        for (FileType type : {FT_FILE, FT_DIRECTORY}) {
            const std::string path = type == FT_FILE ? "remote.bin" : "remote-dir";
            SyncFileEntry* e = InsertRemote(f, path, type);
            ASSERT_NE(e, nullptr) << r.name;
            // Guards the checks after the call: presence seen there has to come from the strategy
            // and not from the insertion.
            ASSERT_FALSE(e->ExistsOnDisk(false)) << r.name;
            // Taken as present: no job; otherwise the base rule asks for one.
            EXPECT_EQ(f.strategy().ShouldPerformFileEntryJobForInsertedEntry(e, nullptr), !r.takenAsPresent)
                << r.name << " " << path;
            // The call above is not a pure question: when it answers false it has also marked the
            // entry present. These checks must therefore follow it.
            EXPECT_EQ(e->ExistsOnDisk(false), r.takenAsPresent) << r.name << " " << path;
            EXPECT_EQ(e->GetPVInfo().type != FT_NONE, r.takenAsPresent) << r.name << " " << path;
        }
        // Being recorded as present says nothing about the disk here. The path still cannot be
        // opened, whichever way the row went.
        EXPECT_FALSE(std::ifstream(f.fc->GetFullPath("remote.bin")).good()) << "nothing is written: " << r.name;
    }
}

TEST(ClusterStrategy, FollowerNeverRenamesOverwritesOrHashesByItself) {
    StrategyFolder f(StrategyFolderOptions{.role = kFollower});
    // Even the mode that overwrites everywhere else.
    f.settings->Set<int>(tsid::overwrite_changes, 1);
    // The two states differ only in mtime, 1 locally against 2 remotely, so the remote one is
    // newer and the refusal cannot come from equal states.
    PVInfo local;
    local.type = FT_FILE;
    local.mtime = 1;
    PVInfo remote = local;
    remote.mtime = 2;
    EXPECT_FALSE(f.strategy().ShouldOverwriteFile(local, remote));
    EXPECT_FALSE(f.strategy().CheckCanProceedRename(SyncFileInfo(), SyncFileInfo(), nullptr, nullptr));
    SyncFileEntry* e = InsertRemote(f, "a.txt", FT_FILE);
    for (bool flag : {false, true}) EXPECT_FALSE(f.strategy().ForceNeedFileEntryJobPerformOnDisk(e, flag));
    // The answer is 2 for each type, with a real entry passed in. The base strategy test also sees
    // 1 for streams and, under some settings, for files.
    for (FileType type : {FT_FILE, FT_DIRECTORY, FT_STREAM})
        EXPECT_EQ(f.strategy().GetFullHashStateForEntry(e, SyncFileInfo(), type), 2) << static_cast<int>(type);
}

TEST(ClusterStrategy, FollowerLeavesNonFileEntriesToTheLeader) {
    struct Row {
        const char* name;
        StrategyFolderOptions options;
        // Selection does not matter to the plain read-write row, which is deferred though
        // unselected. It does for the web-selective rows, which differ in nothing else.
        bool selected;
        bool deferred;  // marked for a disk operation, nothing made
    } rows[] = {
        {"read-write", {.role = kFollower}, false, true},
        {"read-only", {.readWrite = false, .role = kFollower}, false, true},
        {"web-selective, selected", {.kind = 2, .role = kFollower}, true, true},
        // The base decides: an unselected folder is not materialized.
        {"web-selective, unselected", {.kind = 2, .role = kFollower}, false, false},
        {"no deletions, unselected", {.deletions = false, .role = kFollower}, false, false},
    };
    for (const Row& r : rows) {
        StrategyFolder f(r.options);
        std::shared_ptr<SyncFileEntry> folder = f.Built("made-by-leader", FT_DIRECTORY);
        folder->SetSelected(r.selected);
        // Cleared first, so a flag found after the call was set by ApplyEntryState and not left
        // over from building the entry.
        folder->SetPendingDiskOperation(false);
        const std::string full = f.fc->GetFullPath("made-by-leader");
        // Nothing exists at the path yet, and this one lookup serves as both disk states passed to
        // the call.
        const SyncFileInfo lookup = f.ctx->bridge->GetFileInfo(full, 0);
        FileID id;
        const SyncFileEntry::ErrorStatus status = f.strategy().ApplyEntryState(folder.get(), lookup, lookup, id);
        // Leaving the folder unmade is not an error: deferred and undeferred rows alike report 0.
        EXPECT_EQ(status.code, 0) << r.name;
        EXPECT_EQ(folder->HasFlag(SyncFileEntry::pendingDiskOperation), r.deferred) << r.name;
        struct stat st {};
        EXPECT_NE(::stat(full.c_str(), &st), 0) << "never made by a follower: " << r.name;
    }
}

TEST(ClusterStrategy, FollowerJudgesDiskStateByWhatIsRecordedAsPresent) {
    StrategyFolder f(StrategyFolderOptions{.role = kFollower});
    // Ten characters and mtime 5000, the same size and time the entry below is built with.
    const SyncFileInfo info = WriteFile(f, "same.txt", "0123456789", 5000);
    ASSERT_TRUE(info.Exists());
    SyncFileEntry* e = f.fc->InsertEntry(*f.Built("same.txt", FT_FILE, 10, 5000));
    // Precondition for the next three checks: with a mismatch here, the entry would read as
    // updated for another reason than its recorded presence.
    ASSERT_TRUE(f.fc->EntryMatchesDiskState(e, info));
    EXPECT_FALSE(f.strategy().CheckEntryUpdatedOnDisk(e, info)) << "matches and recorded as present";
    // Only the record changes; the file stays in place. A match on disk is thus not enough to call
    // the entry up to date.
    f.fc->SetEntryExists(e, false, 0);
    EXPECT_TRUE(f.strategy().CheckEntryUpdatedOnDisk(e, info)) << "matches but not yet recorded as present";
    // Put back, so the last check can only turn on the changed file.
    f.fc->SetEntryExists(e, true, 0);
    // Now 13 bytes at 6000 against the entry's 10 bytes at 5000.
    const SyncFileInfo changed = WriteFile(f, "same.txt", "0123456789abc", 6000);
    EXPECT_TRUE(f.strategy().CheckEntryUpdatedOnDisk(e, changed)) << "differs";
}

TEST(ClusterStrategy, LocalChangeOnAFollowerInvalidatesByModeAndNeverStops) {
    // A row's report is appended to this prefix to give the complete expected line.
    const std::string source = "assert failed sync/fs/strategy/ClusterFollowerStrategy:";
    struct Row {
        const char* name;
        bool readWrite;
        int mode;
        const char* report;  // the broken expectation, null when it holds
        // Independent of the report: mode 2 with a read-only key invalidates without logging, and
        // mode 1 does neither.
        bool invalidated;
    } rows[] = {
        {"writable key, mode 0", true, 0, "184", true},
        {"read-only key, mode 0", false, 0, "84", true},
        {"read-only key, mode 2", false, 2, nullptr, true},
        {"writable key, mode 1: the folder's version back", true, 1, nullptr, false},
    };
    for (const Row& r : rows) {
        // Created before the folder, so it is destroyed after it and captures for the folder's
        // whole life.
        LineCapture capture;
        StrategyFolder f(StrategyFolderOptions{.readWrite = r.readWrite, .role = kFollower});
        f.settings->Set<int>(tsid::overwrite_changes, r.mode);
        SyncFileEntry* e = f.fc->InsertEntry(*f.Built("shared.txt", FT_FILE, 10, 1000));
        // Drains what the insertion announced; the comparison below is exact and would otherwise
        // include it. The captured lines are cleared for the same reason.
        f.listener.Take();
        capture.Clear();
        // A local change from 10 to 20 bytes. Null means no updated entry came back, also in the
        // row that is not invalidated.
        EXPECT_EQ(f.Update("shared.txt", FT_FILE, 20), nullptr) << r.name;
        EXPECT_EQ(e->HasFlag(SyncFileEntry::invalidated), r.invalidated) << r.name;
        EXPECT_EQ(f.fc->Errors().GetInvalidatedCount(), r.invalidated ? 1u : 0u) << r.name;
        if (r.invalidated) {
            // Order matters in this comparison: the entry is announced first, then the new count.
            EXPECT_EQ(f.listener.Take(), (Heard{"invalidated:shared.txt", "count:1"})) << r.name;
        }
        const std::vector<std::string> reports = capture.Matching(source);
        if (r.report == nullptr) {
            EXPECT_TRUE(reports.empty()) << r.name;
        } else {
            ASSERT_EQ(reports.size(), 1u) << r.name;
            EXPECT_EQ(reports[0], source + r.report) << r.name;
        }
        EXPECT_EQ(f.Find("shared.txt")->GetSize(), 10u) << "the folder's version stays: " << r.name;
    }
}

TEST(ClusterStrategy, FollowerRemovalInvalidatesQuietly) {
    for (bool readWrite : {true, false}) {
        StrategyFolder f(StrategyFolderOptions{.readWrite = readWrite, .role = kFollower});
        SyncFileEntry* e = f.fc->InsertEntry(*f.Built("gone.txt", FT_FILE, 10));
        // Emptied so that the silence checked at the end covers the removal alone.
        f.listener.Take();
        f.strategy().RemoveEntry(e, true);
        EXPECT_TRUE(e->HasFlag(SyncFileEntry::invalidated)) << readWrite;
        EXPECT_TRUE(e->IsCreated(false)) << "nothing turns deleted: " << readWrite;
        EXPECT_EQ(f.fc->Errors().GetInvalidatedCount(), 1u) << readWrite;
        // The error count did rise to 1, yet the listener hears nothing, unlike a local change,
        // which announces both the entry and the count.
        EXPECT_EQ(f.listener.Take(), Heard{}) << "the count is not reported: " << readWrite;
    }
}

TEST(ClusterStrategy, LeaderTakingOverEmptiesTheLocalFilesTreeAndRescans) {
    for (bool readWrite : {true, false}) {
        StrategyFolder f(StrategyFolderOptions{.readWrite = readWrite, .role = kLeader});
        std::shared_ptr<SyncFileEntry> local = f.Built("only-here.txt", FT_FILE, 3);
        ASSERT_NE(f.fc->GetAuxTree()->UpdateFromCopy(*local), nullptr);
        // Shows there is something to empty; without it the final check would pass on a tree that
        // never held the file.
        ASSERT_NE(f.fc->GetAuxTree()->Root().GetChildrenArray(), nullptr);
        // Starts false, so true can only have been set by the migration.
        bool rescan = false;
        f.strategy().MigrateOnPermissionChange(nullptr, rescan);
        EXPECT_TRUE(rescan) << readWrite;
        // Fetched again after the migration. Either no array or an array without entries counts as
        // emptied.
        const FileEntryArray* left = f.fc->GetAuxTree()->Root().GetChildrenArray();
        EXPECT_TRUE(left == nullptr || left->begin().IsEnd()) << readWrite;
    }
}

TEST(ClusterStrategy, LeaderTrustsAFileTakenAsPresentWhileTransfersAreNotContinuous) {
    // Trust needs all three: a writable key, transfers not continuous, and an entry not
    // invalidated. Each later row breaks exactly one and falls back to reporting the difference.
    struct Row {
        const char* name;
        bool readWrite;
        bool continuous;
        bool invalidated;
        bool updated;
    } rows[] = {
        {"writable, not continuous", true, false, false, false},
        {"continuous: compared", true, true, false, true},
        {"read-only key: compared", false, false, false, true},
        {"invalidated", true, false, true, true},
    };
    for (const Row& r : rows) {
        StrategyFolder f(StrategyFolderOptions{.readWrite = r.readWrite, .role = kLeader});
        f.fc->SetContinuousTransfer(r.continuous);
        SyncFileEntry* e = f.fc->InsertEntry(*f.Built("taken.txt", FT_FILE, 10, 1000));
        if (r.invalidated) e->SetFlag(SyncFileEntry::invalidated, true);
        // What is on disk differs from the entry.
        const SyncFileInfo info = WriteFile(f, "taken.txt", "different size", 7000);
        // Disk has 14 bytes at 7000, the entry 10 bytes at 1000. In the first row the answer is
        // still false, so the entry's recorded presence outweighs a plain mismatch.
        EXPECT_EQ(f.strategy().CheckEntryUpdatedOnDisk(e, info), r.updated) << r.name;
    }
}

}  // namespace fc_cluster_strategy_test
