#pragma once
// The check of a disk path that a local client (the local API) names for the
// agent to read or write: resolved first (links and ".." followed as far as
// the path exists), then the folder rules of SyncManager::ResolveFolderPath,
// and never the storage folder or anything inside it, where the agent keeps
// its databases, keys and settings.
//
// Threads: core thread (reads the core's folder rules).

#include <string>

#include "core/errors/SyncErrors.h"

class SyncManager;

// 0 when permitted, with the resolved path in *resolved (may be null);
// SE_FS_RESTRICTED_AREA otherwise. mode as ResolveFolderPath takes it.
SYNC_ERROR CheckClientPath(const SyncManager& core, const std::string& path, int mode, std::string* resolved);
