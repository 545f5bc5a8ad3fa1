#include "fs/util/DiskInfo.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "fs/FSBridge.h"
#include "logging/Log.h"
#include "util/path/CloudPath.h"

namespace {

// Network file systems by their statfs magic.
bool IsNetworkFileSystem(const struct statfs& sf) {
    constexpr long kCifs = 0xFF534D42, kSmb2 = 0xFE534D42, kNcp = 0x564c, kAfs = 0x5346414F, kCeph = 0x00C36400,
                   kV9fs = 0x01021997, kCoda = 0x73757245;
    switch (static_cast<long>(sf.f_type)) {
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case kCifs:
        case kSmb2:
        case kNcp:
        case kAfs:
        case kCeph:
        case kV9fs:
        case kCoda: return true;
        default: return false;
    }
}

// The first character of a small sysfs file; 0 when it cannot be read.
char ReadSysFlag(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char c = 0;
    if (::read(fd, &c, 1) != 1) c = 0;
    ::close(fd);
    return c;
}

struct CloudRoots {
    std::mutex mutex;
    std::map<std::string, int64_t> ids;
    int64_t counter = CloudDiskInfo::kFirstCloudRootId;
};

CloudRoots& Roots() {
    static CloudRoots roots;
    return roots;
}

}  // namespace

int32_t GetDriveTypeOfPath(const std::string& path) {
    struct stat st;
    struct statfs sf;
    if (::stat(path.c_str(), &st) != 0 || ::statfs(path.c_str(), &sf) != 0) return DRIVE_UNKNOWN;
    if (IsNetworkFileSystem(sf)) return DRIVE_NETWORK;
    char dir[96];
    std::snprintf(dir, sizeof dir, "/sys/dev/block/%u:%u", ::major(st.st_dev), ::minor(st.st_dev));
    std::string disk = dir;
    // A partition has a "partition" file; its disk is the folder above.
    if (::access((disk + "/partition").c_str(), F_OK) == 0) disk += "/..";
    const char removable = ReadSysFlag(disk + "/removable");
    const char rotational = ReadSysFlag(disk + "/queue/rotational");
    if (removable == 0 && rotational == 0) return DRIVE_UNKNOWN;
    if (removable == '1') return DRIVE_REMOVABLE;
    if (rotational == '0') return DRIVE_SSD;
    return DRIVE_HDD;
}

DiskInfoImplBase::~DiskInfoImplBase() = default;

DiskInfoImpl::DiskInfoImpl(const std::string& rootPath, bool withDriveType) : DiskInfoImplBase(rootPath) {
    if (rootPath.empty()) return;
    struct stat st;
    if (::lstat(rootPath.c_str(), &st) != 0 || (st.st_dev == 0 && st.st_ino == 0)) return;
    id = static_cast<int64_t>(st.st_dev);
    deviceId = st.st_dev;
    if (withDriveType) driveType = GetDriveTypeOfPath(rootPath);
    struct statfs sf;
    if (::statfs(rootPath.c_str(), &sf) != 0) {
        LogPrint(LOG_FILES, "unable to get drive %s stats, error = %u", rootPath.c_str(), static_cast<unsigned>(errno));
        return;
    }
    // Sizes are in fragment units (f_frsize), which statfs counts blocks in.
    const uint64_t unit = static_cast<uint64_t>(sf.f_frsize);
    const uint64_t blocks = sf.f_blocks, freeBlocks = sf.f_bfree, available = sf.f_bavail;
    const uint64_t reserved = freeBlocks >= available ? freeBlocks - available : 0;
    capacity = (blocks - reserved) * unit;
    freeSpace = available * unit;
}

CloudDiskInfo::CloudDiskInfo(const std::string& cloudPath) : DiskInfoImplBase(cloudPath) {
    driveType = DRIVE_NETWORK;
    capacity = kUnlimited;
    freeSpace = kUnlimited;
    std::string root = CloudPathT<std::string_view>(cloudPath, false).GetRoot();
    CloudRoots& roots = Roots();
    std::lock_guard lock(roots.mutex);
    auto [it, added] = roots.ids.try_emplace(std::move(root), 0);
    if (added) it->second = ++roots.counter;
    id = it->second;
}

DiskInfo::DiskInfo() : impl_(std::make_shared<DiskInfoImpl>()) {}

DiskInfo DiskInfo::Get(StorageType type, const std::string& rootPath, bool withDriveType) {
    switch (type) {
        case StorageType::Posix:
        case StorageType::FAT:
        case StorageType::PosixNoNotify: return DiskInfo(std::make_shared<DiskInfoImpl>(rootPath, withDriveType));
        case StorageType::S3: return DiskInfo(std::make_shared<S3DiskInfoImpl>(rootPath));
        case StorageType::AzureBlob: return DiskInfo(std::make_shared<AzDiskInfoImpl>(rootPath));
        case StorageType::AzureFiles: return DiskInfo(std::make_shared<AfDiskInfoImpl>(rootPath));
        case StorageType::GoogleStorage: return DiskInfo(std::make_shared<GSDiskInfoImpl>(rootPath));
        case StorageType::OneDrive: return DiskInfo(std::make_shared<ODDiskInfoImpl>(rootPath));
    }
    AssertFailed(QS_ASSERT_SOURCE("fs/util/DiskInfo.cpp"), __LINE__, kAssertCode);
}
