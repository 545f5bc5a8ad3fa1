// Disk paths of APIv1 calls: resolved, then held to the agent's permitted places.

#include "api/ApiDiskPath.h"

#include <string_view>

#include "core/agent/FileSync.h"
#include "core/files/strategy/FuseVolume.h"
#include "core/state/SettingsFile.h"
#include "core/transfer/BaseTransfer.h"
#include "util/path/CloudPath.h"
#include "util/path/Paths.h"
#include "util/posix/PosixFiles.h"

namespace ApiDiskPath {

SYNC_ERROR Check(const std::string& path, int mode, std::string& resolved) {
    resolved.clear();
    const SyncManager* core = SyncManager::syncManager;
    std::string canonical;
    if (core == nullptr || path.empty() || !core->ResolveFolderPath(path, mode, &canonical) || canonical.empty())
        return SE_FS_RESTRICTED_AREA;
    // The agent's own state lives there: no call may read or write it.
    const char* storage = GetStoragePath();
    if (storage != nullptr && *storage != '\0') {
        const std::string held = GetCanonicalPath(storage, false);
        if (!held.empty() && (canonical == held || IsStrictParentPath(held, canonical))) return SE_FS_RESTRICTED_AREA;
    }
    resolved = std::move(canonical);
    return SE_NO_ERROR;
}

ErrorInfo Resolve(const std::string& path, std::string& resolved) {
    resolved.clear();
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return ErrorInfo(SE_FS_RESTRICTED_AREA);
    if (path.empty()) return ErrorInfo(SE_FS_NO_FOLDER);
    AddTransferParams described;
    if (CloudPathT<std::string_view>::IsCloudPath(path)) {
        described.path = path;
        ErrorInfo error = core->ValidateFolderDescription(described, false);
        if (!error.HasError()) resolved = path;
        return error;
    }
    // The agent's working directory is no place the caller can see.
    if (path.front() != '/')
        return ErrorInfo(SE_FS_INVALID_PATH, "The folder path \"" + path + "\" is relative: give an absolute path");
    // Before anything looks at the path on disk: see CheckVolumeConflict.
    if (ErrorInfo conflict = FuseVolume::CheckVolumeConflict(path); conflict.HasError()) return conflict;
    // The core checks the canonical form; handing it on keeps a link that
    // changes later from moving the folder somewhere the check never saw.
    std::string canonical;
    if (const SYNC_ERROR refused = Check(path, 0, canonical); refused != SE_NO_ERROR) return ErrorInfo(refused);
    described.path = canonical;
    ErrorInfo error = core->ValidateFolderDescription(described, false);
    if (error.HasError()) return error;
    resolved = std::move(canonical);
    return ErrorInfo();
}

}  // namespace ApiDiskPath
