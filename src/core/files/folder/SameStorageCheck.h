#pragma once
// A folder's files controller's record of one same-storage check of its
// high-availability group, and the health answer the group's election reads.
//
// Threads: a check is made on the core thread, filled by the one disk-pool
// job it is handed to, and read on the core thread only after that job's
// completion; nothing else touches it meanwhile, so it carries no lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/ErrorInfo.h"
#include "events/PeerID.h"
#include "core/base/SameStorageCheckRequest.h"

// One check: this member's own probe, or the last probe of another member
// that this member examined.
struct SameStorageCheck {
    std::string probe;
    PeerID peer;
    uint64_t diskId = Scaleout::SameStorageCheckRequest::kNoId;
    uint64_t deviceId = Scaleout::SameStorageCheckRequest::kNoId;
    ErrorInfo error;
    // The same storage was found.
    bool result = false;

    bool Describes(const Scaleout::SameStorageCheckRequest& request) const {
        return probe == request.probe && peer == request.peer && diskId == request.diskId &&
               deviceId == request.deviceId;
    }
};

enum FolderHealth : int32_t {
    kFolderHealthy = 5,
    kFolderUnhealthy = 6,
};

// A probe name is joined to the folder root, so one from another member is
// used only in the exact form members make: ".fsprobe." then the folder
// identifier in hex (20 or 32 bytes), a dot and four hex digits.
bool IsValidSameStorageProbeName(std::string_view name);
