// A gateway cluster member's cache of what the other members hold: marks and
// announcements, their expiry, and the controller telling it of entries
// that enter its tree.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/GatewayCache.h"
#include "core/MessageThreadFixture.h"
#include "core/RealFolderFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/TreeFixture.h"

namespace gateway_cache_test {

constexpr uint64_t kFileSize = 1000;
constexpr uint32_t kFileTime = 1700000000;
constexpr int kLongInterval = 86400;

// A file as a member announces it: standalone, under its path.
std::shared_ptr<SyncFileEntry> Announcement(const ShareContext& ctx, const std::string& path,
                                            uint64_t size = kFileSize) {
    auto entry = std::make_shared<SyncFileEntry>(ctx, PathVectorT<std::string>(path, '/'), FT_FILE);
    entry->SetStateRaw(SyncFileEntry::kCreated);
    entry->SetSizeRaw(size);
    entry->SetTimeRaw(kFileTime);
    entry->SetMTimeRaw(kFileTime);
    return entry;
}

class GatewayCacheTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        RegisterTransferSettings(*root_);
    }
    // A created file of the tree with the announcement's metadata.
    SyncFileEntry* TreeFile(const std::string& name) {
        SyncFileEntry* e = tree_.Add(&tree_.root(), name, FT_FILE);
        e->SetSizeRaw(kFileSize);
        e->SetTimeRaw(kFileTime);
        e->SetMTimeRaw(kFileTime);
        return e;
    }

    std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings_ = TransferSettings::CreateChild(*root_);
    SyncFilesController controller_{settings_};
    tree_fixture::Tree tree_;
    GatewayCache cache_{settings_, controller_};
};

TEST_F(GatewayCacheTest, MarksExpireWhenTheirAgeReachesTheTtl) {
    settings_->Set<int>(tsid::gateway_cache_entry_ttl, 3600);
    SyncFileEntry* fresh = TreeFile("fresh.bin");
    SyncFileEntry* old = TreeFile("old.bin");
    SetSecond(10000);
    cache_.MarkAvailable(old);
    SetSecond(10001);
    cache_.MarkAvailable(fresh);
    cache_.MarkAvailable(nullptr);
    EXPECT_EQ(cache_.GetAvailableCount(), 2u);

    SetSecond(10000 + 3600);
    cache_.Cleanup();
    EXPECT_FALSE(cache_.IsAvailable(old)) << "3600 s old";
    EXPECT_TRUE(cache_.IsAvailable(fresh)) << "3599 s old";

    // A ttl changed in between applies at the next cleanup.
    settings_->Set<int>(tsid::gateway_cache_entry_ttl, 3599);
    cache_.Cleanup();
    EXPECT_FALSE(cache_.IsAvailable(fresh));
}

TEST_F(GatewayCacheTest, AnnouncementsExpireByTheirLastSeenTime) {
    settings_->Set<int>(tsid::gateway_cache_entry_ttl, 100);
    SetSecond(5000);
    auto early = Announcement(*tree_.ctx, "early.bin");
    cache_.AddAnnounced(early);
    SetSecond(5001);
    cache_.AddAnnounced(Announcement(*tree_.ctx, "late.bin"));
    EXPECT_EQ(early->GetLastSeen(-1), 5000);

    SetSecond(5100);
    cache_.Cleanup();
    EXPECT_EQ(cache_.GetAnnouncedCount(), 1u);
    EXPECT_FALSE(cache_.HasMatchingAnnounced(TreeFile("early.bin")));
    EXPECT_TRUE(cache_.HasMatchingAnnounced(TreeFile("late.bin")));
}

struct InsertRow {
    const char* name;
    const char* announcedPath;
    uint64_t announcedSize;
    bool marked;
};

const InsertRow kInsertRows[] = {
    {"same metadata", "a.bin", kFileSize, true},
    {"other version", "a.bin", kFileSize + 1, false},
    {"other path", "b.bin", kFileSize, false},
};

TEST_F(GatewayCacheTest, AnInsertedEntryTakesOverOnlyAMatchingAnnouncement) {
    for (const InsertRow& row : kInsertRows) {
        SCOPED_TRACE(row.name);
        tree_fixture::Tree tree;
        GatewayCache cache(settings_, controller_);
        cache.AddAnnounced(Announcement(*tree.ctx, row.announcedPath, row.announcedSize));
        SyncFileEntry* file = tree.Add(&tree.root(), "a.bin", FT_FILE);
        file->SetSizeRaw(kFileSize);
        file->SetTimeRaw(kFileTime);
        file->SetMTimeRaw(kFileTime);
        EXPECT_FALSE(cache.IsAvailableInCluster(file, nullptr));

        cache.OnEntryAdded(file);
        EXPECT_EQ(cache.IsAvailable(file), row.marked);
        EXPECT_EQ(cache.GetAnnouncedCount(), row.marked ? 0u : 1u);
    }
}

TEST_F(GatewayCacheTest, AnnouncementsSharingANameInDifferentFoldersAreEachTakenOver) {
    settings_->Set<int>(tsid::gateway_cache_entry_ttl, 100);
    SetSecond(1000);
    cache_.AddAnnounced(Announcement(*tree_.ctx, "a/x.bin"));
    cache_.AddAnnounced(Announcement(*tree_.ctx, "b/x.bin"));
    SetSecond(1050);
    cache_.AddAnnounced(Announcement(*tree_.ctx, "c/x.bin"));
    // The first two expire; the third stays findable by its name.
    SetSecond(1100);
    cache_.Cleanup();
    ASSERT_EQ(cache_.GetAnnouncedCount(), 1u);
    std::vector<SyncFileEntry*> files;
    for (const char* folder : {"a", "c"}) {
        SyncFileEntry* file = tree_.Add(tree_.Add(&tree_.root(), folder), "x.bin", FT_FILE);
        file->SetSizeRaw(kFileSize);
        file->SetTimeRaw(kFileTime);
        file->SetMTimeRaw(kFileTime);
        cache_.OnEntryAdded(file);
        files.push_back(file);
    }
    EXPECT_FALSE(cache_.IsAvailable(files[0])) << "its announcement expired";
    EXPECT_TRUE(cache_.IsAvailable(files[1]));

    // Two waiting under one name: taking over the first keeps the second.
    cache_.AddAnnounced(Announcement(*tree_.ctx, "d/y.bin"));
    cache_.AddAnnounced(Announcement(*tree_.ctx, "e/y.bin"));
    for (const char* folder : {"d", "e"}) {
        SyncFileEntry* file = tree_.Add(tree_.Add(&tree_.root(), folder), "y.bin", FT_FILE);
        file->SetSizeRaw(kFileSize);
        file->SetTimeRaw(kFileTime);
        file->SetMTimeRaw(kFileTime);
        cache_.OnEntryAdded(file);
        EXPECT_TRUE(cache_.IsAvailable(file)) << folder;
    }
    EXPECT_EQ(cache_.GetAnnouncedCount(), 0u);
}

TEST_F(GatewayCacheTest, ClusterAvailabilityAsksTheMarkFirstThenTheAnnouncement) {
    SyncFileEntry* local = TreeFile("a.bin");
    auto remote = Announcement(*tree_.ctx, "a.bin");
    EXPECT_FALSE(cache_.IsAvailableInCluster(local, remote.get())) << "nothing known";
    EXPECT_FALSE(cache_.IsAvailableInCluster(nullptr, nullptr));

    cache_.MarkAvailable(local);
    EXPECT_TRUE(cache_.IsAvailableInCluster(local, remote.get())) << "marked, nothing announced";

    SyncFileEntry* other = TreeFile("b.bin");
    cache_.AddAnnounced(Announcement(*tree_.ctx, "b.bin"));
    EXPECT_TRUE(cache_.IsAvailableInCluster(other, Announcement(*tree_.ctx, "b.bin").get()));
    EXPECT_FALSE(cache_.IsAvailableInCluster(other, Announcement(*tree_.ctx, "b.bin", 1).get()))
        << "the announced version differs from the asked one";
}

// The real controller: only a gateway cluster's folder has a cache, and an
// entry entering the tree meets the announcement made before it.
class GatewayFolderTest : public realfolder::RealFolderFixture<> {
protected:
    void StartInCluster(uint8_t type) {
        CoreLockGuard lock;
        auto settings = TransferSettings::CreateChild(*Core().GetRunContext()->settings);
        settings->Set<int>(tsid::folder_rescan_interval, kLongInterval);
        settings->Set<int>(tsid::folder_rescan_interval_hot, kLongInterval);
        fc_ = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), 0);
        AddTransferParams params;
        params.path = folder_;
        params.folderKey = key_;
        params.cluster = std::make_shared<FolderCluster>();
        params.cluster->type = type;
        fc_->Init(params, 0, &listener_, Core().GetDiskIO(), {}, Core().GetJobActivityMonitor());
        transfer_ = std::make_unique<realfolder::RealFolderTransfer>();
        transfer_->controller = fc_;
        Core().RegisterTransfer(transfer_.get());
    }
    bool Initialized() {
        return Locked([&] { return fc_->IsInitialized(); });
    }
};

TEST_F(GatewayFolderTest, OnlyAGatewayClusterFolderHasACache) {
    StartInCluster(FolderCluster::kTypeNone);
    ASSERT_TRUE(WaitTicking([&] { return Initialized(); }));
    EXPECT_EQ(Locked([&] { return fc_->GetGatewayCache().get(); }), nullptr);
}

TEST_F(GatewayFolderTest, AnAnnouncementBecomesAMarkWhenTheFileEntersTheTree) {
    StartInCluster(FolderCluster::kTypeGws);
    ASSERT_TRUE(WaitTicking([&] { return Initialized(); }));
    CoreLockGuard lock;
    const std::shared_ptr<GatewayCache> cache = fc_->GetGatewayCache();
    ASSERT_NE(cache, nullptr);
    const ShareContext& ctx = *fc_->GetShareContextShared();
    auto announced = Announcement(ctx, "arrived.bin");
    cache->AddAnnounced(announced);

    SyncFileEntry* inserted = fc_->InsertEntry(*Announcement(ctx, "arrived.bin"));
    ASSERT_NE(inserted, nullptr);
    EXPECT_TRUE(cache->IsAvailable(inserted));
    EXPECT_EQ(cache->GetAnnouncedCount(), 0u);
}

}  // namespace gateway_cache_test
