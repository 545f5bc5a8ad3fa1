#pragma once
// The requests on a file's contents: open, access, release, read, write,
// fsync (fsyncdir too), fallocate and statfs. Opening never downloads: a
// file whose content is not here yet is opened without a descriptor, and
// the first request that needs its data waits for the download and opens
// the descriptor then (FuseFileHandle::OpenDescriptor), which every later
// request on the handle shares.
//
// Threads: constructors on the loop thread; Perform and ResumeAfterWait on
// the core thread; PerformOnDisk on a disk worker. A request on a handle
// that already has a descriptor goes from its first check straight to the
// disk. Several disk steps on one handle may run at once: reads and writes
// take explicit offsets, so no file position is shared.

#include <sys/statvfs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "volume/FuseInoTable.h"
#include "volume/FuseRequest.h"

// A request on an open file the driver names by its file-info record; it
// holds one reference of the handle from construction to destruction.
class FuseRequestOnFileHandle : public FuseRequest {
public:
    FuseRequestOnFileHandle(FUSEVolume* volume, fuse_req_t req, const fuse_file_info* fi);
    ~FuseRequestOnFileHandle() override;
    FuseFileHandle* GetFileHandle() const override { return handle_; }
    State CheckState() override;
    State Perform() override;
    State ResumeAfterWait() override;

protected:
    // The disk step's descriptor, opened on first use; -1 after answering
    // the failure.
    int OpenDescriptor();
    FuseFileHandle* const handle_;

private:
    // The entry whose download the request waits for; read only in
    // ResumeAfterWait, which runs inside that entry's download callback.
    SyncFileEntry* awaited_ = nullptr;
};

class FuseFsyncRequest final : public FuseRequestOnFileHandle {
public:
    FuseFsyncRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, bool datasync, const fuse_file_info* fi);
    ~FuseFsyncRequest() override;
    const char* GetName() const override { return "fsync"; }
    State PerformOnDisk() override;

private:
    const uint64_t ino_;
    const bool datasync_;
};

class FuseReadRequest final : public FuseRequestOnFileHandle {
public:
    FuseReadRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, uint64_t size, uint64_t offset,
                    const fuse_file_info* fi);
    ~FuseReadRequest() override;
    const char* GetName() const override { return "read"; }
    State PerformOnDisk() override;
    // Reads of this size or more go by splice when the session allows it;
    // below it the two system calls of a splice cost more than the copy.
    static constexpr uint64_t kSplicedReadSize = 64 * 1024;

private:
    const uint64_t ino_;
    const uint64_t size_;
    const uint64_t offset_;
};

class FuseWriteRequest final : public FuseRequestOnFileHandle {
public:
    FuseWriteRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const char* data, size_t size,
                     uint64_t offset, const fuse_file_info* fi);
    ~FuseWriteRequest() override;
    const char* GetName() const override { return "write"; }
    State PerformOnDisk() override;
    // Core thread: the written path for a storage that reports no changes.
    State PerformAfterDisk() override;

private:
    void ReplyWritten();

    const uint64_t ino_;
    const uint64_t offset_;
    const std::vector<char> data_;
    size_t written_ = 0;
    std::string writtenPath_;
};

class FuseFallocateRequest final : public FuseRequestOnFileHandle {
public:
    FuseFallocateRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, int mode, uint64_t offset,
                         uint64_t length, const fuse_file_info* fi);
    ~FuseFallocateRequest() override;
    const char* GetName() const override { return "fallocate"; }
    State PerformOnDisk() override;

private:
    const uint64_t offset_;
    const uint64_t length_;
    const int32_t mode_;
};

class FuseOpenRequest final : public FuseRequest {
public:
    FuseOpenRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const fuse_file_info* fi);
    ~FuseOpenRequest() override;
    const char* GetName() const override { return "open"; }
    FuseFileHandle* GetFileHandle() const override { return handle_; }
    State Perform() override;
    State ResumeAfterWait() override;
    State PerformOnDisk() override;

private:
    // Adds the driver's reference and answers with the record; the
    // reference goes again when the request was answered meanwhile.
    State AnswerOpen();
    const uint64_t ino_;
    fuse_file_info fi_;
    FuseInoNodeWeak node_;
    FuseFileHandle* handle_ = nullptr;
};

class FuseAccessRequest final : public FuseRequest {
public:
    FuseAccessRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, int mask);
    ~FuseAccessRequest() override;
    const char* GetName() const override { return "access"; }
    State Perform() override;
    State PerformOnDisk() override;

private:
    const uint64_t ino_;
    std::string path_;
    const int32_t mask_;
};

class FuseReleaseRequest final : public FuseRequest {
public:
    // Takes over the driver's reference of the record's handle.
    FuseReleaseRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const fuse_file_info* fi);
    const char* GetName() const override { return "release"; }
    State Perform() override;

private:
    const uint64_t ino_;
    FuseFileHandle* handle_;
};

class FuseStatfsRequest final : public FuseRequest {
public:
    FuseStatfsRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino);
    ~FuseStatfsRequest() override;
    const char* GetName() const override { return "statfs"; }
    State Perform() override;
    // The storage folder's file system as the system reports it; a failure
    // closes the volume and unmounts it.
    State PerformOnDisk() override;

    // The call that reads the storage root's file system; null restores
    // fstatvfs.
    using StatvfsCall = int (*)(int fd, struct statvfs* st);
    static void SetStatvfsForTesting(StatvfsCall call);

private:
    const uint64_t ino_;
    std::string path_;
};
