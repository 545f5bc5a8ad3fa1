// The file-status tracker on a started core holding a real folder: watches
// posted to the core thread, the core's own per-second tick recomputing the
// statuses, and files the core renames reaching the tracker through the
// folder's rename events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/services/EntryController.h"
#include "core/files/controller/SyncFilesController.h"
#include "desktop/FinderExtensionController.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileInfo.h"
#include "gui/JsApiFoldersFixture.h"
#include "support/TestFiles.h"
#include "support/TreeEntries.h"
#include "core/transfer/BaseTransfer.h"

namespace finder_extension_controller_test {

using Status = FinderExtensionController::FileStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr uint32_t kFolderBit = 1u << 15;

TEST(FinderFileStatus, ProgressOfAFileNotCompleteOnDisk) {
    const struct {
        int32_t type;
        uint64_t size;
        uint32_t have;
        uint32_t total;
        int32_t progress;
    } cases[] = {
        {FT_FILE, 7000, 3, 7, 40},  // 42 rounded down to a multiple of 5
        {FT_FILE, 7000, 7, 7, 100},
        {FT_FILE, 7000, 0, 7, 0},
        {FT_STREAM, 10, 1, 3, 30},
        {FT_FILE, 10, 0, 0, 0},  // content without pieces yet: no division by zero
        {FT_FILE, 0, 0, 0, 0},
        {FT_EMPTY_FILE, 0, 0, 0, 0},
        {FT_DIRECTORY, 0, 0, 0, 0},
        {FT_FILE, 1ull << 40, 999'999, 1'000'000, 95},  // have × 100 beyond 32 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(FinderExtensionController::PartialProgress(c.type, c.size, c.have, c.total), c.progress)
            << c.type << " " << c.size << " " << c.have << "/" << c.total;
}

TEST(FinderFileStatus, TheNumberCarriesProgressAndEachFlagInItsBit) {
    Status all;
    all.selectiveSync = all.onDemand = all.selected = all.alwaysSelected = all.parentAlwaysSelected = true;
    all.isFolder = true;
    all.progress = 100;
    EXPECT_EQ(all.Encode(), 100u | 1u << 10 | 1u << 11 | 1u << 12 | 1u << 13 | 1u << 15 | 1u << 16);
    Status one;
    one.parentAlwaysSelected = true;
    one.progress = 40;
    EXPECT_EQ(one.Encode(), 40u | 1u << 16);
}

// The link's side: every announced token, in order, from the core thread.
class Announcements {
public:
    FinderExtensionController::Callback Callback() {
        return [this](const std::string& token) {
            std::lock_guard<std::mutex> hold(mutex_);
            ++counts_[token];
        };
    }
    int Count(const std::string& token) {
        std::lock_guard<std::mutex> hold(mutex_);
        return counts_[token];
    }

private:
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};

class FinderExtensionControllerTest : public jsapitest::JsApiFoldersFixture {
protected:
    void SetUp() override {
        JsApiFoldersFixture::SetUp();
        controller_->Start(announced_.Callback());
        folder_ = AddFolder("shown", {{"a.txt", "abc"}, {"empty.txt", ""}, {"sub/", ""}, {"sub/b.txt", "bb"}});
        ASSERT_NE(folder_, nullptr);
        root_path_ = Locked([&] { return folder_->GetPath(); });
    }
    void TearDown() override {
        controller_.reset();
        JsApiFoldersFixture::TearDown();
    }

    std::string At(const std::string& relative) const { return root_path_ + "/" + relative; }
    // The watch ran on the core thread: its callback came.
    void WatchAndWait(const std::string& token, std::vector<std::string> paths) {
        const int before = announced_.Count(token);
        controller_->WatchFiles(token, std::move(paths));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return announced_.Count(token) > before; })) << token;
    }
    // The core's tick ran until the token was announced once more.
    void TickUntilAnnounced(const std::string& token) {
        const int before = announced_.Count(token);
        ASSERT_TRUE(WaitWhileCoreTicks([&] { return announced_.Count(token) > before; })) << token;
    }
    // Path → encoded status of the token's fetch.
    std::vector<std::pair<std::string, uint32_t>> Fetch(const std::string& token) {
        std::vector<std::pair<std::string, uint32_t>> out;
        for (const auto& [path, status] : controller_->GetUpdatedStatuses(token)) out.emplace_back(path, status.Encode());
        return out;
    }
    std::vector<std::pair<std::string, int32_t>> FetchProgress(const std::string& token) {
        std::vector<std::pair<std::string, int32_t>> out;
        for (const auto& [path, status] : controller_->GetUpdatedStatuses(token)) out.emplace_back(path, status.progress);
        return out;
    }
    // A file the folder knows of and does not hold yet: size, pieces.
    void AddRemoteFile(const std::string& name, FileType type, uint64_t size, uint32_t have, uint32_t total,
                       const std::string& parent = std::string()) {
        Locked([&] {
            SyncFileEntryTree& tree = *folder_->GetFilesController()->GetTree();
            SyncFileEntry* under = parent.empty() ? nullptr : tree.Root().FindByPath(parent);
            SyncFileEntry* entry = testsupport::AddCreatedEntry(tree, under, name, type);
            entry->SetSizeRaw(size);
            entry->SetTotalPiecesRaw(total);
            entry->SetHavePiecesRaw(have);
        });
    }
    void SetHavePieces(const std::string& name, uint32_t have) {
        Locked([&] {
            SyncFileEntry* entry = folder_->GetFilesController()->GetTree()->Root().FindByPath(name);
            ASSERT_NE(entry, nullptr) << name;
            entry->SetHavePiecesRaw(have);
        });
    }

    Announcements announced_;
    std::shared_ptr<FinderExtensionController> controller_ = std::make_shared<FinderExtensionController>();
    BaseTransfer* folder_ = nullptr;
    std::string root_path_;
};

TEST_F(FinderExtensionControllerTest, WatchedPathsGetTheirStatusOnceAndOthersAreSkipped) {
    AddRemoteFile("partial.bin", FT_FILE, 7000, 3, 7);
    AddRemoteFile("unhashed.bin", FT_FILE, 10, 0, 0);
    AddRemoteFile("coming-empty.txt", FT_EMPTY_FILE, 0, 0, 0);
    WatchAndWait("t", {At("a.txt"), At("partial.bin"), At("unhashed.bin"), At("coming-empty.txt"), At("empty.txt"),
                       At("sub"), At("missing.txt"), root_path_, storage_.path() + "/elsewhere.txt"});
    const auto fetched = controller_->GetUpdatedStatuses("t");
    std::map<std::string, Status> byPath(fetched.begin(), fetched.end());
    ASSERT_EQ(fetched.size(), 6u);
    EXPECT_EQ(byPath[At("a.txt")].progress, 100);
    EXPECT_EQ(byPath[At("partial.bin")].progress, 40);
    EXPECT_EQ(byPath[At("unhashed.bin")].progress, 0);
    EXPECT_EQ(byPath[At("coming-empty.txt")].progress, 0);
    EXPECT_EQ(byPath[At("empty.txt")].progress, 100);
    EXPECT_EQ(byPath[At("sub")].progress, 100);
    EXPECT_TRUE(byPath[At("sub")].isFolder);
    EXPECT_EQ(byPath[At("sub")].Encode() & kFolderBit, kFolderBit);
    EXPECT_FALSE(byPath[At("a.txt")].isFolder);
    // In path order, and fetched once.
    EXPECT_TRUE(std::is_sorted(fetched.begin(), fetched.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    EXPECT_THAT(Fetch("t"), IsEmpty());
}

TEST_F(FinderExtensionControllerTest, PathsOutsideEveryFolderStillAnnounceTheToken) {
    WatchAndWait("outside", {storage_.path() + "/x", "/", "relative/path"});
    EXPECT_THAT(Fetch("outside"), IsEmpty());
    // The folder's root watches nothing either.
    WatchAndWait("root", {root_path_});
    EXPECT_THAT(Fetch("root"), IsEmpty());
    // A single watch has no announcement of its own.
    controller_->WatchFile("single", At("a.txt"));
    WatchAndWait("marker", {});
    EXPECT_EQ(announced_.Count("single"), 0);
    EXPECT_THAT(FetchProgress("single"), ElementsAre(Pair(At("a.txt"), 100)));
}

TEST_F(FinderExtensionControllerTest, AStatusChangingTwiceBeforeTheFetchIsDeliveredOnceWithTheLaterValue) {
    AddRemoteFile("coming.bin", FT_FILE, 7000, 3, 7);
    WatchAndWait("t", {At("coming.bin"), At("a.txt")});
    ASSERT_EQ(Fetch("t").size(), 2u);
    // Nothing changed since the fetch: the tick (the other token shows it
    // ran) announces nothing.
    const int fetchedAt = announced_.Count("t");
    WatchAndWait("clock", {At("a.txt")});
    TickUntilAnnounced("clock");
    EXPECT_EQ(announced_.Count("t"), fetchedAt);
    EXPECT_THAT(Fetch("t"), IsEmpty());

    SetHavePieces("coming.bin", 5);  // 71 → 70
    TickUntilAnnounced("t");
    SetHavePieces("coming.bin", 6);  // 85
    TickUntilAnnounced("t");
    // Unfetched changes are announced again at every tick.
    TickUntilAnnounced("t");
    EXPECT_THAT(FetchProgress("t"), ElementsAre(Pair(At("coming.bin"), 85)));
    EXPECT_THAT(Fetch("t"), IsEmpty());

    SetHavePieces("coming.bin", 7);
    TickUntilAnnounced("t");
    EXPECT_THAT(FetchProgress("t"), ElementsAre(Pair(At("coming.bin"), 100)));
}

TEST_F(FinderExtensionControllerTest, AnEntryFreedFromTheTreeIsNeverTakenForTheOneInItsPlace) {
    AddRemoteFile("m1.bin", FT_FILE, 7000, 1, 7, "sub");
    AddRemoteFile("m2.bin", FT_FILE, 7000, 2, 7, "sub");
    WatchAndWait("t", {At("sub/m1.bin"), At("sub/m2.bin"), At("sub/m2.bin")});
    EXPECT_THAT(FetchProgress("t"), ElementsAre(Pair(At("sub/m1.bin"), 10), Pair(At("sub/m2.bin"), 25)));
    // A tick finds the entries in their slots (the other token shows it ran).
    WatchAndWait("clock", {At("a.txt")});
    TickUntilAnnounced("clock");
    // m1 freed; m0 takes its slot, in its very memory as the tree's
    // allocator reuses it.
    Locked([&] {
        const std::shared_ptr<SyncFilesController> fc = folder_->GetFilesController();
        fc->RemoveEntryFromTree(fc->GetTree()->Root().FindByPath("sub/m1.bin"));
    });
    AddRemoteFile("m0.bin", FT_FILE, 7000, 5, 7, "sub");
    SetHavePieces("sub/m2.bin", 3);
    TickUntilAnnounced("t");
    // m1 keeps its last status; m2, one slot on, is still found.
    EXPECT_THAT(FetchProgress("t"), ElementsAre(Pair(At("sub/m2.bin"), 40)));
    WatchAndWait("t", {At("sub/m0.bin")});
    EXPECT_THAT(FetchProgress("t"), ElementsAre(Pair(At("sub/m0.bin"), 70)));
}

TEST_F(FinderExtensionControllerTest, ClearedAndCleanedTokensReportNothing) {
    AddRemoteFile("coming.bin", FT_FILE, 7000, 1, 7);
    WatchAndWait("cleared", {At("coming.bin")});
    WatchAndWait("gone", {At("coming.bin")});
    controller_->ClearWatchedFiles("cleared");
    controller_->Cleanup("gone");
    EXPECT_THAT(Fetch("cleared"), IsEmpty());
    EXPECT_THAT(Fetch("gone"), IsEmpty());
    WatchAndWait("clock", {At("coming.bin")});
    Fetch("clock");
    SetHavePieces("coming.bin", 7);
    TickUntilAnnounced("clock");
    EXPECT_EQ(announced_.Count("cleared"), 1);
    EXPECT_EQ(announced_.Count("gone"), 1);
}

TEST_F(FinderExtensionControllerTest, ARenamedFileOfAnObservedFolderIsWatchedUnderItsNewPath) {
    WatchAndWait("observer", {At("a.txt"), At("sub/b.txt")});
    WatchAndWait("bystander", {At("a.txt")});
    controller_->BeginObserving("observer", root_path_);
    controller_->BeginObserving("observer", At("sub"));
    controller_->BeginObserving("bystander", At("sub"));
    Fetch("observer");
    Fetch("bystander");

    // The renames a user asks of the core: done on disk, then in the tree.
    Locked([&] {
        core_->GetEntryController()->Rename(folder_, "a.txt", "c.txt");
        core_->GetEntryController()->Rename(folder_, "sub/b.txt", "sub/d.txt");
    });
    std::vector<std::pair<std::string, int32_t>> seen;
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        for (auto& record : FetchProgress("observer")) seen.push_back(std::move(record));
        return seen.size() >= 2;
    })) << testing::PrintToString(seen);
    std::sort(seen.begin(), seen.end());
    EXPECT_THAT(seen, ElementsAre(Pair(At("c.txt"), 100), Pair(At("sub/d.txt"), 100)));

    // The old paths left both tokens: their deleted entries, changed now,
    // would otherwise be reported.
    SetHavePieces("a.txt", 0);
    SetHavePieces("c.txt", 0);
    TickUntilAnnounced("observer");
    EXPECT_THAT(FetchProgress("observer"), ElementsAre(Pair(At("c.txt"), 0)));
    // The bystander shows sub, not the root: the file new in sub is its
    // too, a.txt only left.
    EXPECT_THAT(FetchProgress("bystander"), ElementsAre(Pair(At("sub/d.txt"), 100)));
}

}  // namespace finder_extension_controller_test
