#pragma once
// The requests that name files by the volume's inode numbers only: lookup
// and forget, which make and drop the numbers, getattr and readlink, which
// answer from the tree or the storage folder, and setattr, which changes a
// file in the storage folder (a placeholder's content comes first). The rules are the inode
// table's and the attribute rules' (FuseInoTable.h, FuseAttributes.h); these
// classes carry them through the request steps.
//
// Threads: the constructors run on the loop thread, Perform and
// PerformAfterDisk on the core thread, PerformOnDisk on a disk worker with
// only the paths and records prepared on the core thread (a getattr of a
// file found on disk answers there).

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "volume/FuseInoTable.h"
#include "volume/FuseRequest.h"

class FuseLookupRequest final : public FuseRequest {
public:
    FuseLookupRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parentIno, std::string name);
    const char* GetName() const override { return "lookup"; }
    State Perform() override;
    State PerformOnDisk() override;
    State PerformAfterDisk() override;

private:
    const uint64_t parentIno_;
    const std::string name_;
    // Its disk path is read by the disk step.
    FuseLookupTarget target_;
    int diskError_ = 0;
    struct stat attr_ {};
};

class FuseForgetMultiRequest final : public FuseRequest {
public:
    struct Item {
        uint64_t ino;
        uint64_t count;
    };
    FuseForgetMultiRequest(FUSEVolume* volume, fuse_req_t req, std::vector<Item> items);
    const char* GetName() const override { return "forget_multi"; }
    State Perform() override;

protected:
    bool RepliesNone() const override { return true; }

private:
    std::vector<Item> items_;
};

class FuseGetAttrRequest final : public FuseRequest {
public:
    FuseGetAttrRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino);
    const char* GetName() const override { return "getattr"; }
    bool EndsOnDisk() const override { return true; }
    State Perform() override;
    State PerformOnDisk() override;
    State PerformAfterDisk() override;

private:
    State Answer();
    const uint64_t ino_;
    FuseInoNodeWeak node_;
    std::string diskPath_;
    int diskError_ = ENOENT;
    struct stat attr_ {};
};

class FuseSetAttrRequest final : public FuseRequest {
public:
    // attr holds the values of the bits of toSet (FUSE_SET_ATTR_*); fi is the
    // open file the kernel names (a truncation of an open file), or null.
    // Takes a reference of the file's handle.
    FuseSetAttrRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const struct stat& attr, int toSet,
                       const fuse_file_info* fi);
    ~FuseSetAttrRequest() override;
    const char* GetName() const override { return "setattr"; }
    FuseFileHandle* GetFileHandle() const override { return handle_; }
    State Perform() override;
    State ResumeAfterWait() override;
    State PerformOnDisk() override;
    State PerformAfterDisk() override;

private:
    // The change on an open descriptor (fd) or below the storage root by
    // path (fd -1); 0 or the failing call's errno, named in failedCall.
    int Change(int fd, const char*& failedCall);
    const uint64_t ino_;
    const struct stat attr_;
    const int toSet_;
    FuseFileHandle* const handle_;
    FuseInoNodeWeak node_;
    std::string diskPath_;
    // Something on disk changed: the folder indexes the path again.
    bool changed_ = false;
};

class FuseReadLinkRequest final : public FuseRequest {
public:
    FuseReadLinkRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino);
    const char* GetName() const override { return "readlink"; }
    State Perform() override;
    State PerformOnDisk() override;
    State PerformAfterDisk() override;

private:
    const uint64_t ino_;
    FuseInoNodeWeak node_;
    std::string diskPath_;
    int lookupError_ = 0;
    std::string diskTarget_;
};
