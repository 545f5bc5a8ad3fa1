#include <sys/stat.h>
#include <sys/statfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/FSBridge.h"
#include "fs/util/DiskInfo.h"
#include "support/TestFiles.h"

namespace disk_info_test {

using testsupport::TempDir;

TEST(DiskInfo, FoldersOnOneVolumeShareIds) {
    TempDir dir("disk_info_");
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "b").c_str(), 0700), 0);
    const DiskInfo a = DiskInfo::Get(StorageType::Posix, dir / "a", false);
    const DiskInfo b = DiskInfo::Get(StorageType::FAT, dir / "b", false);
    struct stat st;
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(a->id, static_cast<int64_t>(st.st_dev));
    EXPECT_EQ(a->deviceId, st.st_dev);
    EXPECT_EQ(a->id, b->id);
    EXPECT_EQ(a->deviceId, b->deviceId);
    EXPECT_EQ(a->GetPath(), dir / "a");
    // /proc is a volume of its own.
    const DiskInfo proc = DiskInfo::Get(StorageType::Posix, "/proc", false);
    EXPECT_NE(proc->id, a->id);
}

TEST(DiskInfo, MissingRootKeepsDefaults) {
    TempDir dir("disk_info_");
    const DiskInfo info = DiskInfo::Get(StorageType::PosixNoNotify, dir / "missing", true);
    EXPECT_EQ(info->id, -1);
    EXPECT_EQ(info->deviceId, ~uint64_t{0});
    EXPECT_EQ(info->capacity, 0u);
    EXPECT_EQ(info->freeSpace, 0u);
    EXPECT_EQ(info->driveType, DRIVE_UNKNOWN);
    const DiskInfo unmeasured;
    EXPECT_EQ(unmeasured->id, -1);
    EXPECT_EQ(unmeasured->GetPath(), "");
}

TEST(DiskInfo, SizesFollowTheVolumesOwnFigures) {
    TempDir dir("disk_info_");
    struct statfs before, after;
    DiskInfo info;
    const auto capacity = [](const struct statfs& s) {
        const uint64_t reserved = s.f_bfree >= s.f_bavail ? s.f_bfree - s.f_bavail : 0;
        return (s.f_blocks - reserved) * static_cast<uint64_t>(s.f_frsize);
    };
    const auto freeSpace = [](const struct statfs& s) { return s.f_bavail * static_cast<uint64_t>(s.f_frsize); };
    // Other processes write to the volume too, and a block taken and given
    // back between two equal readings changes the figure between them: retry
    // until the figure matches readings equal around it; a figure that never
    // does lies between the last two readings.
    bool matched = false;
    for (int attempt = 0; attempt < 50 && !matched; ++attempt) {
        if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(::statfs(dir.path().c_str(), &before), 0);
        info = DiskInfo::Get(StorageType::Posix, dir.path(), false);
        ASSERT_EQ(::statfs(dir.path().c_str(), &after), 0);
        matched = before.f_bavail == after.f_bavail && before.f_bfree == after.f_bfree &&
                  info->capacity == capacity(after) && info->freeSpace == freeSpace(after);
    }
    if (matched) return;
    EXPECT_GE(info->freeSpace, std::min(freeSpace(before), freeSpace(after)));
    EXPECT_LE(info->freeSpace, std::max(freeSpace(before), freeSpace(after)));
    EXPECT_GE(info->capacity, std::min(capacity(before), capacity(after)));
    EXPECT_LE(info->capacity, std::max(capacity(before), capacity(after)));
}

TEST(DiskInfo, DriveTypeOnlyWhenAsked) {
    TempDir dir("disk_info_");
    EXPECT_EQ(DiskInfo::Get(StorageType::Posix, dir.path(), false)->driveType, DRIVE_UNKNOWN);
    const int32_t measured = DiskInfo::Get(StorageType::Posix, dir.path(), true)->driveType;
    EXPECT_EQ(measured, GetDriveTypeOfPath(dir.path()));
    EXPECT_GE(measured, DRIVE_UNKNOWN);
    EXPECT_LE(measured, DRIVE_NETWORK);
    // A pseudo file system has no block device to describe.
    EXPECT_EQ(GetDriveTypeOfPath("/proc"), DRIVE_UNKNOWN);
}

// A cloud root is provider and resource (an S3 region and bucket): folders
// of one bucket share an id, another bucket of the same region gets the next,
// whatever slashes the text was written with.
TEST(DiskInfo, CloudRootsAreNumberedOncePerProcess) {
    struct Case {
        StorageType type;
        const char* path;
        int64_t id;
    };
    const Case cases[] = {
        {StorageType::S3, "cloud:/s3/eu-west-1/bucket-one/folder", 34359738369},
        {StorageType::S3, "cloud://s3/eu-west-1/bucket-one/other/folder", 34359738369},
        {StorageType::S3, "cloud://s3//eu-west-1/bucket-one", 34359738369},
        {StorageType::S3, "cloud://s3/eu-west-1/bucket-two/folder", 34359738370},
        {StorageType::S3, "cloud://s3/us-east-1/bucket-one/folder", 34359738371},
        {StorageType::AzureBlob, "cloud:/azure/account/x/folder", 34359738372},
        {StorageType::AzureBlob, "cloud://azure/account/y", 34359738373},
        {StorageType::OneDrive, "cloud://od/tenant/sites/drive/a", 34359738374},
        {StorageType::OneDrive, "cloud://od/tenant/sites/other/a", 34359738375},
        {StorageType::S3, "cloud://s3/eu-west-1/bucket-two", 34359738370},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const DiskInfo d = DiskInfo::Get(c.type, c.path, true);
        EXPECT_EQ(d->id, c.id);
        EXPECT_EQ(d->GetPath(), c.path);
        EXPECT_EQ(d->deviceId, ~uint64_t{0});
        EXPECT_EQ(d->capacity, 9223372036854775807ull);
        EXPECT_EQ(d->freeSpace, 9223372036854775807ull);
        EXPECT_EQ(d->driveType, DRIVE_NETWORK);
    }
}

// The core thread and the monitor's pool ask at once: one id per root.
TEST(DiskInfo, CloudRootTableUnderConcurrentCallers) {
    std::vector<std::thread> threads;
    std::vector<int64_t> ids(8 * 50);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                ids[t * 50 + i] =
                    DiskInfo::Get(StorageType::GoogleStorage, "cloud:/gs/race-" + std::to_string(i) + "/p", false)->id;
        });
    for (auto& th : threads) th.join();
    std::set<int64_t> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), 50u);
    for (int t = 1; t < 8; ++t)
        for (int i = 0; i < 50; ++i) EXPECT_EQ(ids[t * 50 + i], ids[i]);
}

TEST(DiskInfoDeathTest, RefusedStorageTypeIsFatal) {
    EXPECT_DEATH(DiskInfo::Get(static_cast<StorageType>(5), "/tmp", false), "");
}

}  // namespace disk_info_test
