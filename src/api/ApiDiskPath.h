#pragma once
// The disk paths an APIv1 call hands to the core: resolved first (links and
// ".." followed as far as the path exists), then held to the places the
// agent may use (its root, policy and whitelist), never the storage folder
// or anything inside it.
//
// Threads: core thread (reads SyncManager's path rules).

#include <string>

#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"

namespace ApiDiskPath {

// The resolved form of path in resolved, or SE_FS_RESTRICTED_AREA for a
// path the agent may not use (also without a core); SE_FS_NO_FOLDER for an
// empty path, SE_FS_INVALID_PATH for a relative one; a malformed cloud path
// answers the core's code. A cloud path is given back as it is.
ErrorInfo Resolve(const std::string& path, std::string& resolved);

// The same rules for any disk path a call names (a file's destination):
// the resolved form in resolved, or SE_FS_RESTRICTED_AREA (also for an
// empty path and without a core). mode as ResolveFolderPath takes it.
SYNC_ERROR Check(const std::string& path, int mode, std::string& resolved);

}  // namespace ApiDiskPath
