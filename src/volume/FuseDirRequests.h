#pragma once
// The directory requests of the on-demand volume: opendir makes the
// directory handle, readdir lists the directory from it, releasedir drops
// it (fsyncdir is the file requests' fsync). A directory lists the union of
// the names in its storage directory on disk and the names the folder's
// tree knows that are not on this machine yet; every listed name gets its
// number from the inode table, so that later lookups find the same one.
//
// The listing is built once per handle when the kernel asks for offset 0,
// kept in the handle in the driver's entry format, and served in slices at
// the later offsets without touching the disk or the tree again.
//
// Threads: the constructors run on the loop thread; Perform and
// PerformAfterDisk of every request on the core thread (the handle's
// listing is built and sliced there only, so two readdir requests of one
// handle never interleave); readdir's PerformOnDisk on a disk worker, which
// reads the storage directory into the request's own map of disk names.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "volume/FuseInoTable.h"
#include "volume/FuseRequest.h"
#include "fs/util/FileInfo.h"

class FuseFileHandle;

namespace FuseDir {
// The directory-entry type (DT_*) of a tree entry's type. A stream is
// never listed: asking for one, or for an unknown type, is fatal.
uint8_t DirentTypeOfFileType(FileType type);
}  // namespace FuseDir

class FuseOpenDirRequest final : public FuseRequest {
public:
    FuseOpenDirRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const fuse_file_info* fi);
    const char* GetName() const override { return "opendir"; }
    State Perform() override;

private:
    const uint64_t ino_;
    fuse_file_info fi_;
};

class FuseReadDirRequest final : public FuseRequest {
public:
    // Takes a reference of the handle in fi's fh.
    FuseReadDirRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, uint64_t size, uint64_t offset,
                       const fuse_file_info* fi);
    ~FuseReadDirRequest() override;
    const char* GetName() const override { return "readdir"; }
    FuseFileHandle* GetFileHandle() const override { return handle_; }
    State Perform() override;
    State PerformOnDisk() override;
    State PerformAfterDisk() override;

private:
    struct DiskName {
        uint8_t type = 0;
        // The tree's entry standing for the name; set on the core thread.
        SyncFileEntry* entry = nullptr;
        uint64_t realIno = 0;
    };
    // Appends one entry to listing in the driver's format; its offset field
    // is the listing's length after it.
    static void AddEntry(std::vector<char>& listing, const std::string& name, uint64_t ino, uint8_t type);
    // The slice of the handle's listing at the request's offset, at most
    // size bytes (none at or past the end), cut without regard to entry
    // boundaries: the offset fields say where the kernel continues. An
    // offset inside an entry (a program seeks the folder anywhere) serves
    // from the next entry on.
    State ReplyFromListing();

    const uint64_t ino_;
    const uint64_t size_;
    const uint64_t offset_;
    FuseFileHandle* const handle_;
    FuseInoNodeWeak node_;
    std::string diskPath_;
    // Byte order of the names.
    std::map<std::string, DiskName> diskNames_;
};

class FuseReleaseDirRequest final : public FuseRequest {
public:
    // Releases the driver's reference of the handle in fi's fh.
    FuseReleaseDirRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const fuse_file_info* fi);
    const char* GetName() const override { return "releasedir"; }
    State Perform() override;

private:
    const uint64_t ino_;
    FuseFileHandle* const handle_;
};
