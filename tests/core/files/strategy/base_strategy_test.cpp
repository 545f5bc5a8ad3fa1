// What every strategy inherits: items a peer describes are made on disk
// only inside the folder (links included), jobs for known states, full
// hashing, and the factory's answer for kinds this build lacks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "StrategyFolder.h"
#include "core/base/CoreLock.h"
#include "core/status/TransferError.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/util/FileInfo.h"

namespace fc_base_strategy_test {

using strategy_test::StrategyFolder;
using strategy_test::StrategyFolderOptions;

bool LinkExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int64_t MTimeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// A link entry at path with the peer's target, applied to the disk.
SyncFileEntry::ErrorStatus ApplyLink(StrategyFolder& f, const std::string& path, const std::string& target) {
    auto link = f.Built(path, FT_SYMLINK);
    link->SetLink(target);
    link->SetMTime(500);
    const std::string full = f.fc->GetFullPath(path);
    const SyncFileInfo lookup = f.ctx->bridge->GetFileInfo(full, 0);
    FileID id;
    return f.strategy().ApplyEntryState(link.get(), lookup, lookup, id);
}

TEST(FilesControllerStrategyBase, PeerLinksAreMadeOnlyInsideTheFolder) {
    StrategyFolder f;
    ASSERT_EQ(::mkdir((f.dir.path() + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((f.dir.path() + "/d/sub").c_str(), 0755), 0);
    {
        std::ofstream(f.dir.path() + "/inside.txt") << "x";
    }
    const int64_t insideTime = MTimeOf(f.dir.path() + "/inside.txt");
    struct Row {
        const char* path;
        const char* target;
        bool made;
    } rows[] = {
        {"abs", "/etc", false},
        {"esc", "a/../../x", false},
        {"d/up", "../../x", false},
        {"root", ".", false},
        {"empty", "", false},
        {"ok", "inside.txt", true},
        {"d/ok", "../inside.txt", true},
        {"d/deep", "sub/../../inside.txt", true},
        // Out of a link one step up leaves from where the link points.
        {"d/out", "ok/../inside.txt", false},
        {"through", "ok/../inside.txt", false},
    };
    for (const Row& r : rows) {
        const SyncFileEntry::ErrorStatus status = ApplyLink(f, r.path, r.target);
        const std::string full = f.fc->GetFullPath(r.path);
        EXPECT_EQ(LinkExists(full), r.made) << r.path;
        EXPECT_EQ(status.code, r.made ? 0 : FilesControllerStrategy::kErrorInvalidSymlink) << r.path;
    }
    // Links get no times written, and nothing goes through them to their
    // targets.
    EXPECT_EQ(MTimeOf(f.dir.path() + "/inside.txt"), insideTime);
    EXPECT_NE(MTimeOf(f.dir.path() + "/ok"), 500);
}

// A local program swaps the entry's folder for a link out of the folder
// after the job checked the way: the folder, link or empty file is never
// made, nor anything written, outside.
TEST(FilesControllerStrategyBase, AFolderSwappedForALinkIsNeverCreatedThrough) {
    StrategyFolder f;
    testsupport::TempDir outside{"qstrategy-outside"};
    ASSERT_EQ(::symlink(outside.path().c_str(), (f.dir.path() + "/d").c_str()), 0);
    for (const FileType type : {FT_DIRECTORY, FT_SYMLINK, FT_EMPTY_FILE}) {
        auto entry = f.Built("d/x", type);
        if (type == FT_SYMLINK) entry->SetLink("y");
        entry->SetMTime(500);
        const SyncFileInfo lookup = f.ctx->bridge->GetFileInfo(f.fc->GetFullPath("d/x"), 0);
        FileID id;
        const SyncFileEntry::ErrorStatus status = f.strategy().ApplyEntryState(entry.get(), lookup, lookup, id);
        EXPECT_EQ(status.code, FilesControllerStrategy::kErrorCreateFile) << type;
        EXPECT_FALSE(LinkExists(outside.path() + "/x")) << type;
        std::filesystem::remove_all(outside.path() + "/x");
    }
}

// A peer's item whose way was cleared here (a folder replacing the user's
// file records the folder before it is made), and whose folder is then
// swapped for a link: the step is refused, and what is recorded is what the
// path holds, nothing, not the item. Recorded as there, its absence would
// read as the user's removal on the retry.
TEST(FilesControllerStrategyBase, AnItemRefusedBelowTheRootRecordsWhatThePathHolds) {
    StrategyFolder f;
    testsupport::TempDir outside{"qstrategy-outside"};
    ASSERT_EQ(::mkdir((f.dir.path() + "/d").c_str(), 0755), 0);
    const SyncFileInfo lookup = f.ctx->bridge->GetFileInfo(f.fc->GetFullPath("d/x"), 0);
    ASSERT_EQ(::rmdir((f.dir.path() + "/d").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (f.dir.path() + "/d").c_str()), 0);
    for (const FileType type : {FT_DIRECTORY, FT_SYMLINK, FT_EMPTY_FILE}) {
        auto entry = f.Built("d/x", type);
        if (type == FT_SYMLINK) entry->SetLink("y");
        entry->SetPVInfo(PVInfo(*entry, *f.ctx, true, false), *f.ctx);
        FileID id;
        const SyncFileEntry::ErrorStatus status = f.strategy().ApplyEntryState(entry.get(), SyncFileInfo(), lookup, id);
        EXPECT_EQ(status.code, FilesControllerStrategy::kErrorCreateFile) << type;
        EXPECT_EQ(entry->GetPVInfo().type, 0u) << type;
        EXPECT_FALSE(LinkExists(outside.path() + "/x")) << type;
    }
}

TEST(FilesControllerStrategyBase, KnownStatesAndFullHashing) {
    StrategyFolder f;
    SyncFileEntry* a = f.Update("a", FT_FILE, 10);
    a->SetOwnerIDRaw(3);  // another peer's version
    PVInfo known;
    known.type = FT_FILE;
    PVInfo other;
    other.hash = ByteVector(std::string(20, 'o'));
    // A known state without a hash says nothing new.
    EXPECT_FALSE(f.strategy().CanPerformJobForKnownState(a, known, other, false));
    EXPECT_TRUE(f.strategy().CanPerformJobForKnownState(a, known, other, true));
    known.hash = ByteVector(std::string(20, 'k'));
    EXPECT_TRUE(f.strategy().CanPerformJobForKnownState(a, known, other, false));
    known.hash = other.hash;
    EXPECT_FALSE(f.strategy().CanPerformJobForKnownState(a, known, other, false));

    const SyncFileInfo none;
    f.settings->Set<bool>(tsid::prefer_net_over_disk_operations, true);
    EXPECT_EQ(f.strategy().GetFullHashStateForEntry(a, none, FT_STREAM), 1);
    EXPECT_EQ(f.strategy().GetFullHashStateForEntry(a, none, FT_DIRECTORY), 2);
    EXPECT_EQ(f.strategy().GetFullHashStateForEntry(a, none, FT_FILE), 2);
    EXPECT_EQ(f.strategy().GetFullHashStateForEntry(nullptr, none, FT_FILE), 2);
    f.settings->Set<bool>(tsid::prefer_net_over_disk_operations, false);
    EXPECT_EQ(f.strategy().GetFullHashStateForEntry(a, none, FT_FILE), 1);
    f.settings->Set<bool>(tsid::lazy_indexing, false);
    EXPECT_EQ(f.strategy().GetFullHashStateForEntry(nullptr, none, FT_FILE), 1);
}

TEST(FilesControllerStrategyBase, AnArchivedCopyIsAnnouncedOnlyWithAHashAndAVersion) {
    StrategyFolder f;
    // The init job makes the preferences folder the archive lives in.
    ASSERT_EQ(::mkdir(f.fc->GetPrefsFolderPath().c_str(), 0755), 0);
    f.strategy().CreateTrashFolder();
    const SyncTrashFolderKey hash(ByteVector(std::string(20, 'h')));
    struct Row {
        const char* name;
        SyncTrashFolderKey key;
        uint64_t version;
        uint8_t role;
        bool archived;
        bool heard;
    } rows[] = {
        {"hashed.txt", hash, 7, 0, true, true},
        {"all-ones.txt", hash, ~uint64_t{0}, 0, true, false},
        {"owner-time.txt", SyncTrashFolderKey(uint64_t{99}), 7, 0, true, false},
        {"keyless.txt", SyncTrashFolderKey(), 7, 0, true, false},
        // A cluster member past role 4 leaves archiving to its leader.
        {"follower.txt", hash, 7, 5, false, false},
    };
    for (const Row& r : rows) {
        const std::string full = f.dir.path() + "/" + r.name;
        {
            std::ofstream(full) << "x";
        }
        f.ctx->clusterRole = r.role;
        bool archived = false;
        {
            CoreLockGuard lock;
            archived = f.fc->ArchiveFile(SyncFileInfo(), r.name, r.key, r.version, false);
        }
        EXPECT_EQ(archived, r.archived) << r.name;
        EXPECT_EQ(LinkExists(full), !r.archived) << r.name;
        const std::vector<std::string> heard = f.listener.Take();
        if (!r.heard) {
            EXPECT_TRUE(heard.empty()) << r.name << ": " << testing::PrintToString(heard);
            continue;
        }
        ASSERT_EQ(heard.size(), 1u) << r.name;
        // Relative to the folder root, inside the archive, with the key's hash.
        EXPECT_EQ(heard[0].rfind("archived:.sync/", 0), 0u) << heard[0];
        EXPECT_NE(heard[0].find(r.name), std::string::npos) << heard[0];
        EXPECT_EQ(heard[0].substr(heard[0].find('@')), "@7#20") << heard[0];
    }
}

TEST(FilesControllerStrategyBase, FactoryRefusesKindsThisBuildLacks) {
    struct Row {
        const char* name;
        StrategyFolderOptions options;
        const char* kind;  // null: a strategy is made
    } rows[] = {
        {"read-write", {}, nullptr},
        {"without deletions", {.deletions = false}, nullptr},
        {"virtual", {.kind = 2}, nullptr},
        {"virtual, on demand", {.kind = 2, .onDemand = true}, nullptr},
        {"read-only key in a virtual controller", {.readWrite = false, .kind = 2}, nullptr},
        {"read-only key", {.readWrite = false}, nullptr},
    };
    for (const Row& r : rows) {
        StrategyFolder f(r.options);
        if (r.kind == nullptr) {
            ASSERT_NE(f.fc->GetStrategy(), nullptr) << r.name;
            EXPECT_EQ(f.fc->GetStrategy()->GetStrategy(), r.options.readWrite ? 0 : 1) << r.name;
            EXPECT_TRUE(f.errors->errors.empty()) << r.name;
            EXPECT_EQ(f.fc->GetKind(), (r.options.kind == 2 ? 2 : 0) + (r.options.readWrite ? 0 : 1)) << r.name;
            continue;
        }
        EXPECT_EQ(f.fc->GetStrategy(), nullptr) << r.name;
        ASSERT_EQ(f.errors->errors.size(), 1u) << r.name;
        const std::string text = f.errors->errors[0]->GetDescription();
        EXPECT_NE(text.find(r.kind), std::string::npos) << r.name << ": " << text;
    }
    StrategyFolder selective(StrategyFolderOptions{.kind = 2});
    EXPECT_TRUE(selective.strategy().IsSelectiveSync());
    EXPECT_FALSE(selective.strategy().ShouldMaterializeEntry());
}

}  // namespace fc_base_strategy_test
