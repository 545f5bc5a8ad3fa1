#pragma once
// The requests that make a new name in the volume: create (a regular file,
// answered open), mkdir, mknod (FIFOs and device nodes) and symlink. The
// object is made in the storage folder below its root, never through a
// link; a file, folder or link the folder tracks gets a tree entry so that
// it is synchronised, and every new name a new inode number. Device nodes
// are made only for a caller of uid 0: the agent may run as root, its
// callers may not.
//
// On a storage that ignores letter case, a name refused because another
// name of other case holds its place is made under the first free conflict
// name, and the entry keeps the asked name with that one as its name on
// disk.
//
// Threads: constructors on the loop thread; Perform, ResumeAfterWait and
// PerformAfterDisk on the core thread; PerformOnDisk on a disk worker as
// one of the folder's entry jobs under the parent's path. The disk step
// reads no tree entry: what the new entry takes over from its parent or
// from the entry it replaces is read by the core steps before it.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "volume/FuseInoTable.h"
#include "volume/FuseRequest.h"
#include "fs/util/FileInfo.h"
#include "util/path/PathVector.h"

class ChangeListReader;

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

    // True when a name refused with EEXIST is held by a name that differs
    // from it only in letter case, false when by itself. Tests set one (a
    // case-sensitive disk never refuses so); empty restores the storage's
    // own probe. Set while no request runs.
    using CaseTwinProbe = std::function<bool(const std::string& path)>;
    static void SetCaseTwinProbeForTesting(CaseTwinProbe probe);

private:
    FuseCreateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parent, std::string name, Kind kind);
    // The new object at the handle's path: 0 or the call's errno.
    int CreateOnDisk();
    // Core thread, before the disk step: the new path from the parent
    // node's current path, the job path, the parent's path in the tree and
    // what the new entry takes over. False when the node has gone.
    bool Prepare();
    void SetParentPath(FuseInoCacheEntry& parent);
    // Whether the place of the refused path is held by a case twin.
    bool IsHeldByCaseTwin(const std::string& path) const;
    // Disk worker: the standalone entry of the new object and its change
    // record.
    void BuildNewEntry();
    FuseInoNode RegisterIno();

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
    // The parent's path below the folder root, by names in the tree.
    PathVectorT<std::string> parentPath_;
    FuseFileHandle* handle_ = nullptr;
    // Decided on the core thread for the disk step.
    bool toBeTracked_ = false;
    bool setsAlwaysSelected_ = false;
    bool alwaysSelected_ = false;
    // Taken over from an untracked entry of the name.
    bool takesAcls_ = false;
    std::vector<uint32_t> aclIds_;
    FileType createdType_ = FT_NONE;
    // The name made in place of the asked one; empty when none.
    std::string conflictName_;
    struct stat attr_ {};
    std::shared_ptr<SyncFileInfo> lookup_;
    std::shared_ptr<SyncFileEntry> newEntry_;
    std::unique_ptr<ChangeListReader> changeRecord_;
    int error_ = 0;
};
