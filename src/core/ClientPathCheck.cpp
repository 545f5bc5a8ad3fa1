/*
 * Refuses a client's path unless the folder rules resolve it to a non-empty path outside the
 * storage folder; *resolved is written only on success.
 */
#include "core/ClientPathCheck.h"

#include "core/FileSync.h"
#include "core/SettingsFile.h"
#include "util/path/Paths.h"
#include "util/posix/PosixFiles.h"

SYNC_ERROR CheckClientPath(const SyncManager& core, const std::string& path, int mode, std::string* resolved) {
    std::string canonical;
    if (path.empty() || !core.ResolveFolderPath(path, mode, &canonical) || canonical.empty())
        return SE_FS_RESTRICTED_AREA;
    const std::string storagePath = GetStoragePath();
    if (!storagePath.empty()) {
        const std::string storage = GetCanonicalPath(storagePath, false);
        // A strict parent excludes equality, so the storage folder itself needs its own
        // comparison.
        if (canonical == storage || IsStrictParentPath(storage, canonical)) return SE_FS_RESTRICTED_AREA;
    }
    if (resolved != nullptr) *resolved = canonical;
    return SE_NO_ERROR;
}
