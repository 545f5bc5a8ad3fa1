#pragma once
// The extended-attribute requests: setxattr, getxattr, listxattr and
// removexattr. A file's attributes are those of its file in the storage
// folder; the tree keeps each synchronised one as a stream child of the
// file's entry, which may arrive from peers apart from the content. So the
// tree is asked first: a stream known but not here yet is downloaded before
// it is read or written, a file whose content is not here has none, and a
// changed attribute is handed to the files controller to be synchronised.
//
// Every call runs on a descriptor opened below the storage root: a link at
// the end is never followed, so links carry no attributes.
//
// Threads: constructors on the loop thread; Perform, ResumeAfterWait and
// PerformAfterDisk on the core thread; PerformOnDisk on a disk worker with
// the paths and names the request holds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "volume/FuseRequest.h"

// The shared first steps of setxattr and getxattr.
class FuseXattrAccessBaseRequest : public FuseRequest {
public:
    FuseXattrAccessBaseRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, std::string name, uint64_t size,
                               int options);
    State Perform() override;
    State ResumeAfterWait() override;

protected:
    const uint64_t ino_;
    // The file that holds the attribute.
    std::string path_;
    const std::string name_;
    std::vector<char> value_;
    const uint64_t size_;
    const int32_t options_;
    FileEntryWeakPtr file_;
    FileEntryWeakPtr stream_;
};

class FuseSetXattrRequest final : public FuseXattrAccessBaseRequest {
public:
    FuseSetXattrRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, std::string name, const char* value,
                        size_t size, int options);
    ~FuseSetXattrRequest() override;
    const char* GetName() const override { return "setxattr"; }
    State PerformOnDisk() override;
    // Outside the root the answer waits until the files controller has
    // processed the changed path: the request is then owned by the scan's
    // completion callback.
    State PerformAfterDisk() override;
};

class FuseGetXattrRequest final : public FuseXattrAccessBaseRequest {
public:
    // size 0 asks for the length only.
    FuseGetXattrRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, std::string name, uint64_t size);
    ~FuseGetXattrRequest() override;
    const char* GetName() const override { return "getxattr"; }
    State PerformOnDisk() override;
};

class FuseListXattrRequest final : public FuseRequest {
public:
    FuseListXattrRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, uint64_t size);
    ~FuseListXattrRequest() override;
    const char* GetName() const override { return "listxattr"; }
    State Perform() override;
    State PerformOnDisk() override;

    // The first size of the listing buffer and the step it grows by.
    static constexpr size_t kListStep = 1024;
    // The listing call; null restores flistxattr.
    using ListCall = ssize_t (*)(int fd, char* list, size_t size);
    static void SetListCallForTesting(ListCall call);

private:
    const uint64_t ino_;
    const uint64_t size_;
    std::string path_;
    // Byte order; the tree's streams and the names on disk, each once.
    std::set<std::string> names_;
};

class FuseRemoveXattrRequest final : public FuseRequest {
public:
    FuseRemoveXattrRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, std::string name);
    ~FuseRemoveXattrRequest() override;
    const char* GetName() const override { return "removexattr"; }
    State Perform() override;
    State PerformOnDisk() override;
    State PerformAfterDisk() override;

private:
    const uint64_t ino_;
    const std::string name_;
    std::string path_;
    FileEntryWeakPtr stream_;
    bool streamTracked_ = false;
    int32_t result_ = 0;
};
