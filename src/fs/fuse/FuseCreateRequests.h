#pragma once
// The requests that make a new name in the volume: create (a regular file,
// answered open), mkdir, mknod (FIFOs and device nodes) and symlink. The
// object is made in the storage folder below its root, never through a
// link, and answered with a new inode number. Device nodes are made only
// for a caller of uid 0: the agent may run as root, its callers may not.
//
// Threads: constructors on the loop thread; Perform, ResumeAfterWait and
// PerformAfterDisk on the core thread; PerformOnDisk on a disk worker as
// one of the folder's entry jobs under the parent's path.

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "fs/fuse/FuseInoTable.h"
#include "fs/fuse/FuseRequest.h"

class FuseCreateRequest final : public FuseRequest {
public:
    enum Kind : int32_t { kCreate = 1, kMkdir = 2, kMknod = 3, kSymlink = 4 };

    // create: opened with the record's flags.
    FuseCreateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parent, std::string name, mode_t mode,
                      const fuse_file_info* fi);
    // mkdir.
    FuseCreateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parent, std::string name, mode_t mode);
    // mknod.
    FuseCreateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parent, std::string name, mode_t mode,
                      dev_t rdev);
    // symlink.
    FuseCreateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parent, std::string name,
                      std::string linkTarget);
    ~FuseCreateRequest() override;

    const char* GetName() const override { return "create"; }
    FuseFileHandle* GetFileHandle() const override { return handle_; }
    State Perform() override;
    State ResumeAfterWait() override;
    State PerformOnDisk() override;
    State PerformAfterDisk() override;

private:
    FuseCreateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parent, std::string name, Kind kind);
    // The new object at the handle's path: 0 or the call's errno.
    int CreateOnDisk();
    // The new path from the parent node's current path, and whether the
    // folder will track the new object there (a read-write folder, a kind
    // that makes an entry, a name not ignored); false when the node has gone.
    bool ComputePath();

    const uint64_t parentIno_;
    const std::string name_;
    const Kind kind_;
    std::string linkTarget_;
    mode_t mode_ = 0;
    mode_t umask_ = 0;
    dev_t rdev_ = 0;
    // The caller's ids; recorded only when the agent runs as root.
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool idsRecorded_ = false;
    // The caller's uid, whatever the agent's: device nodes need 0.
    uid_t callerUid_ = 0;
    fuse_file_info fi_{};
    FuseInoNodeWeak parent_;
    FuseFileHandle* handle_ = nullptr;
    SyncFileEntry* awaited_ = nullptr;
    struct stat attr_ {};
    int error_ = 0;
    bool toBeTracked_ = false;
};
