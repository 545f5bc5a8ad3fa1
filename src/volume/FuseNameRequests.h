#pragma once
// The requests that remove, move and add names of the volume: unlink and
// rmdir, rename and link. Each keeps three things in step: the storage
// folder on disk, the folder's tree (which the folder synchronises with its
// peers) and the volume's inode table. A placeholder (tracked, content not
// on disk) is removed or moved in the tree alone; a read-only folder keeps
// its tracked names; attribute streams are never removed, moved or linked
// as names. A rename answers only once the folder has processed the new
// path, and no later request is dispatched before it ends.
//
// Threads: constructors on the loop thread; Perform, ResumeAfterWait and
// PerformAfterDisk on the core thread; PerformOnDisk on a disk worker as
// one of the folder's entry jobs, with only the paths, lookups and
// standalone entries the request holds. The completions of rename and link
// run where the last holder of their scan state lets it go and take the
// core lock.
//
// Disk calls go below the storage root on the parents' descriptors
// (FuseStorageRoot): nothing planted in the folder redirects them.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fs/SyncFileEntry.h"
#include "volume/FuseInoTable.h"
#include "volume/FuseRequest.h"
#include "util/path/PathVector.h"

class ChangeListReader;
class FSBridgeImplBase;
class SyncFileInfo;

class FuseRemoveRequest final : public FuseRequest {
public:
    // isDirectory: rmdir, else unlink.
    FuseRemoveRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parentIno, std::string name, bool isDirectory);
    ~FuseRemoveRequest() override;
    const char* GetName() const override { return "remove"; }
    State Perform() override;
    State PerformOnDisk() override;
    State PerformAfterDisk() override;

private:
    const uint64_t parentIno_;
    const std::string name_;
    const bool isDirectory_;
    FuseInoNodeWeak parent_;
    FileEntryWeakPtr child_;
    std::string diskPath_;
    bool tracked_ = false;
    int result_ = 0;
};

class FuseRenameRequest final : public FuseRequest {
public:
    // flags: the kernel's (RENAME_NOREPLACE; RENAME_EXCHANGE is refused).
    FuseRenameRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parentIno, std::string name, uint64_t newParentIno,
                      std::string newName, unsigned flags);
    ~FuseRenameRequest() override;
    const char* GetName() const override { return "rename"; }
    bool IsExclusive() const override { return true; }
    State Perform() override;
    State ResumeAfterWait() override;
    State PerformOnDisk() override;
    State PerformAfterDisk() override;

private:
    // EINVAL when the destination lies inside the source; DONE then.
    bool RefusedAsSubpath();
    // Disk: the destination's name is held in another letter case on a
    // storage that ignores case.
    void RenameOverOtherCase(const std::string& otherName);
    void AssignConflictName();
    // Core thread: the folder processes the new path; the answer follows
    // when it is done.
    State AnswerWhenProcessed(bool renamedOnDisk);

    const uint64_t parentIno_;
    const std::string name_;
    const uint64_t newParentIno_;
    const std::string newName_;
    const unsigned flags_;
    FuseInoNodeWeak sourceParent_;
    FuseInoNodeWeak destParent_;
    FileEntryWeakPtr source_;
    FileEntryWeakPtr destination_;
    bool sourceTracked_ = false;
    bool sourceOnDisk_ = false;
    bool readOnly_ = false;
    bool destIgnored_ = false;
    // An untracked source moves into the tracked tree: the folder takes the
    // destination in as a new path.
    bool trackNew_ = false;
    std::string sourcePath_;
    std::string destPath_;
    // Asked on the disk step: the probe may write in the storage folder.
    std::shared_ptr<FSBridgeImplBase> bridge_;
    int result_ = 0;
    std::shared_ptr<SyncFileInfo> destInfo_;
};

class FuseLinkRequest final : public FuseRequest {
public:
    FuseLinkRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, uint64_t newParentIno, std::string newName);
    ~FuseLinkRequest() override;
    const char* GetName() const override { return "link"; }
    State Perform() override;
    State ResumeAfterWait() override;
    State PerformOnDisk() override;
    State PerformAfterDisk() override;

private:
    // Core thread: the paths and what the new entry takes from the source,
    // from the tree as it is now.
    void ComputePaths();
    State AnswerEntry(uint64_t ino);

    const uint64_t ino_;
    const uint64_t newParentIno_;
    const std::string newName_;
    FuseInoNodeWeak source_;
    FuseInoNodeWeak destParent_;
    FileEntryWeakPtr sourceEntry_;
    FileEntryWeakPtr destParentEntry_;
    std::string sourcePath_;
    std::string destPath_;
    // The folder takes the new name in: a read-write folder, a tracked
    // destination folder, a name not ignored.
    bool record_ = false;
    // A tracked source lends the new entry its content: hash, size, pieces.
    bool sourceTracked_ = false;
    ByteVector sourceHash_;
    uint64_t sourceSize_ = 0;
    uint32_t sourcePieces_ = 0;
    PathVectorT<std::string> destTreePath_;
    std::shared_ptr<SyncFileInfo> destInfo_;
    struct stat attr_ {};
    std::shared_ptr<SyncFileEntry> newEntry_;
    std::unique_ptr<ChangeListReader> changeReader_;
};
