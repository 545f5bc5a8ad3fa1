// Graph's 429: every folder whose storage is the throttled drive shows the
// throttling warning.

#include <string>

#include "cloud/CloudConnection.h"
#include "core/CoreLock.h"
#include "core/FileSync.h"
#include "core/FolderState.h"
#include "transfer/BaseTransfer.h"
#include "util/path/CloudPath.h"
#include "util/path/CloudPrefix.h"

void CloudConnectionTraits<ODCredentials>::OnCloudRequestThrottled(const std::string& storageKey) {
    CoreLockGuard core;
    SyncManager* manager = SyncManager::syncManager;
    if (manager == nullptr) return;
    for (BaseTransfer* transfer : manager->GetTransfers()) {
        const std::string& path = transfer->GetPath();
        if (!HasCloudPathPrefix(path.c_str(), path.size())) continue;
        const CloudPathT<std::string_view> cloud(path, false);
        if (cloud.GetProvider() != "od" || ODCredentials::GetKey(cloud) != storageKey) continue;
        if (FolderState* state = transfer->GetFolderState()) state->ReportCloudThrottling();
    }
}
