#pragma once
// The drive a folder root lives on: an id that groups folders of one drive
// (the device number locally, a per-process number for each cloud root), the
// device number, the drive type, capacity and free space. The disk I/O pools
// key their per-drive pools by the id; the resources monitor reports space.
//
// Threads: a record is measured once when made and is read-only afterwards,
// apart from the two partition fields, which only the resources monitor
// writes, and the free space of the drives it lists, which it keeps current
// on the core thread. DiskInfo::Get runs on the core thread and on the monitor's pool at
// once; the process-wide cloud-root table has its own lock.

#include <cstdint>
#include <memory>
#include <string>

enum class StorageType : int32_t;

enum DriveType : int32_t {
    DRIVE_UNKNOWN = 0,
    DRIVE_HDD = 1,
    DRIVE_SSD = 2,
    DRIVE_REMOVABLE = 3,
    DRIVE_NETWORK = 4,  // also every cloud root
};

class DiskInfoImplBase {
public:
    DiskInfoImplBase() = default;
    explicit DiskInfoImplBase(std::string path) : path(std::move(path)) {}
    virtual ~DiskInfoImplBase();
    virtual const std::string& GetPath() const { return path; }

    int32_t driveType = DRIVE_UNKNOWN;
    int64_t id = -1;
    uint64_t deviceId = ~uint64_t{0};  // stays all ones for cloud roots
    uint64_t capacity = 0;
    uint64_t freeSpace = 0;  // available without super-user rights
    std::string path;
    std::string partitionName;
    bool partitionNameValid = true;
};

// A local volume, measured when made.
class DiskInfoImpl : public DiskInfoImplBase {
public:
    // An empty path gives the unmeasured defaults.
    explicit DiskInfoImpl(const std::string& path = std::string(), bool withDriveType = false);
};

// A cloud root: drive type 4, the root's number from the process-wide table,
// unlimited sizes. The cloud storage back ends derive their records from it.
class CloudDiskInfo : public DiskInfoImplBase {
public:
    static constexpr int64_t kFirstCloudRootId = 34359738368;  // 2^35; the first root gets one more
    static constexpr uint64_t kUnlimited = 9223372036854775807ull;
    // The id is that of the path's root (CloudPathT::GetRoot).
    explicit CloudDiskInfo(const std::string& cloudPath);
};

class S3DiskInfoImpl : public CloudDiskInfo { using CloudDiskInfo::CloudDiskInfo; };
class AzDiskInfoImpl : public CloudDiskInfo { using CloudDiskInfo::CloudDiskInfo; };
class AfDiskInfoImpl : public CloudDiskInfo { using CloudDiskInfo::CloudDiskInfo; };
class GSDiskInfoImpl : public CloudDiskInfo { using CloudDiskInfo::CloudDiskInfo; };
class ODDiskInfoImpl : public CloudDiskInfo { using CloudDiskInfo::CloudDiskInfo; };

// A shared record; copies share it.
class DiskInfo {
public:
    DiskInfo();
    explicit DiskInfo(std::shared_ptr<DiskInfoImplBase> impl) : impl_(std::move(impl)) {}

    // Local types (0, 6, 8) measure the path; cloud types make their cloud
    // record; type 5 or an unknown type is a programming error (fatal). The
    // drive-type flag is read by local records only.
    static DiskInfo Get(StorageType type, const std::string& rootPath, bool withDriveType);

    const DiskInfoImplBase* operator->() const { return impl_.get(); }
    DiskInfoImplBase* GetImpl() const { return impl_.get(); }

private:
    std::shared_ptr<DiskInfoImplBase> impl_;
};

// The drive type of the volume holding the path, from statfs (network file
// systems) and /sys/dev/block/MAJ:MIN (a partition answers for its disk):
// removable 3, network 4, not rotational 2, rotational 1; 0 when the volume
// cannot be described.
int32_t GetDriveTypeOfPath(const std::string& path);
