#pragma once
// One drive item as Graph reports it (a lookup, a stored item, one element
// of a folder listing), and the states of a server-side copy as its monitor
// reports them.
//
// Threads: values; the copy-state table is built by a static initialiser and
// only read afterwards.

#include <cstdint>
#include <string>
#include <string_view>

#include "fs/util/FileInfo.h"

class BencodedDict;

struct ODDriveItemInfo {
    std::string name;
    // FT_DIRECTORY with a "folder" member, else FT_FILE.
    FileType type = FT_NONE;
    int64_t size = 0;
    // Seconds since 1970 (UTC) of "fileSystemInfo"; -1 when absent.
    int64_t modificationTime = -1;
    int64_t creationTime = -1;
    std::string etag;

    FileType GetType() const { return type; }
    // From an item object of a reply.
    static ODDriveItemInfo Read(const BencodedDict& item);
};

// "fileSystemInfo" with "lastModifiedDateTime" and "createdDateTime" of the
// times given (-1: not given); nothing when neither is.
void ODInsertFileSystemInfo(BencodedDict& body, int64_t modificationTime, int64_t creationTime);

enum ODCopyStatus : int32_t {
    kODCopyNotStarted = 0,
    kODCopyInProgress = 1,
    kODCopyCompleted = 2,
    kODCopyFailed = 3,
    kODCopyCancelled = 4,
    kODCopyWaiting = 5,
    kODCopyCancelPending = 6,
};

// The monitor's "status" text; anything else is kODCopyNotStarted, so the
// caller keeps polling.
ODCopyStatus ODCopyStatusFromText(std::string_view text);
