#pragma once
// Where a receiving job may put its files. Its clean-up deletes whatever in
// the destination is not part of the job, so a destination that is the file
// system root, the user's home, the agent's storage folder, a folder holding
// one of those, a folder inside the storage folder or a place the directory
// root forbids is refused before anything is written there.
//
// Threads: any; the check reads the file system (lstat, realpath) only.

#include <functional>
#include <string>

#include "errors/SyncErrors.h"

struct SlaveJobProtectedPlaces {
    // Empty members protect nothing.
    std::string home;
    std::string storage;
    // The directory-root rule; unset allows every place.
    std::function<bool(const std::string& canonical)> allowed;

    // The user's home, the agent's storage folder and the core's directory
    // root (when a core runs).
    static SlaveJobProtectedPlaces Current();
};

// The absolute path with every existing part's links, "." and ".." resolved
// and the missing rest appended as text; empty for a relative path or one
// whose existing part cannot be resolved (a dangling or looping link).
std::string CanonicalizeSlaveDestination(const std::string& path);

// 0 when the destination may be used, else SE_FS_RESTRICTED_AREA (also for
// a relative path or one that cannot be resolved).
SYNC_ERROR CheckSlaveJobDestination(const std::string& path, const SlaveJobProtectedPlaces& places);
