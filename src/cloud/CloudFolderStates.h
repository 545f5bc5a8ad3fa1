#pragma once
// The folder states of the folders a storage holds, for a storage-wide report
// (unreachable, throttled) that every such folder shows.

#include <string>
#include <string_view>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/status/FolderState.h"
#include "core/transfer/BaseTransfer.h"
#include "util/path/CloudPath.h"
#include "util/path/CloudPrefix.h"

// Takes the core lock. onStorage (cloud path) -> bool picks the provider's
// folders on the storage; fn (FolderState&) runs for each of their states.
template <class OnStorage, class Fn>
void ForEachFolderStateOnStorage(std::string_view provider, OnStorage&& onStorage, Fn&& fn) {
    CoreLockGuard core;
    CoreServices* manager = CoreServices::Get();
    if (manager == nullptr) return;
    for (BaseTransfer* transfer : manager->GetTransfers()) {
        const std::string& path = transfer->GetPath();
        if (!HasCloudPathPrefix(path.c_str(), path.size())) continue;
        const CloudPathT<std::string_view> cloud(path, false);
        if (cloud.GetProvider() != provider || !onStorage(cloud)) continue;
        if (FolderState* state = transfer->GetFolderState()) fn(*state);
    }
}
