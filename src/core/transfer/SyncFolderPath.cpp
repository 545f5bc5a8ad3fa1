// Moving a synchronised folder to another path: relocation first, a reset
// at the new path when forced.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "core/peers/ConcurrentMergeController.h"
#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/files/strategy/FuseVolume.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "events/SyncCoreListener.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/posix/LocalFS.h"
#include "core/transfer/SyncFolder.h"
#include "core/transfer/TransferLog.h"
#include "util/path/CloudPrefix.h"
#include "util/path/Paths.h"
#include "util/posix/PosixFiles.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint32_t kFolderPathLogMask = TransferLog::kFolderMask;
// The property number listeners hear for a path change.
constexpr int kFolderPathProperty = 2;

// The test looks at the path itself and does not follow it. A path that cannot be examined answers
// false, so false does not mean that something exists there.
bool FolderPathIsLink(const std::string& path) {
    // Trailing slashes go first, because lstat on "/data/link/" follows the link and reports the
    // folder behind it, while "/data/link" reports the link. The size test keeps the root "/"
    // whole.
    std::string plain = path;
    while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
    struct stat st {};
    return ::lstat(plain.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Answers false for a link even when it leads to a directory, and false when lstat fails.
// ResetPath relies on this before it deletes a tree.
bool FolderPathIsRealDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The outermost folder of path that does not exist yet: what creating path
// with its parents makes. Empty when path exists.
std::string FolderPathFirstMissing(const std::string& path) {
    struct stat st {};
    // A dangling link counts as existing here, since lstat finds the link and not its target.
    if (::lstat(path.c_str(), &st) == 0) return {};
    std::string missing = path;
    // Climbs one parent at a time until one exists. With only /data present, /data/a/b/c steps to
    // /data/a/b, then to /data/a, and returns /data/a because its parent is there.
    for (;;) {
        const size_t slash = missing.rfind('/');
        // No parent is left to test: a relative name without a slash, or a path directly under the
        // root such as "/new", is returned as it stands.
        if (slash == std::string::npos || slash == 0) return missing;
        const std::string parent = missing.substr(0, slash);
        if (::lstat(parent.c_str(), &st) == 0) return missing;
        missing = parent;
    }
}

}  // namespace

ErrorInfo SyncFolder::SetPath(const std::string& newPath, bool force) {
    if (HasCloudPathPrefix(newPath.c_str()) &&
        GetFSBridgeType(GetFSBridgeId(GetSettings().get()), newPath) == kNoStorageType) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask,
                                 "Unable to set folder path to \"%s\" - cloud path is malformed", newPath.c_str());
        return ErrorInfo(SE_FS_MALFORMED_CLOUD_PATH);
    }
    // Compared before anything looks at the path: on a volume of this agent
    // the look would wait for the core thread, which waits here.
    if (!HasCloudPathPrefix(newPath.c_str())) {
        if (ErrorInfo conflict = FuseVolume::CheckVolumeConflict(newPath, this); conflict.HasError()) {
            TransferLog::FolderPlain(*this, kFolderPathLogMask, "Unable to set folder path to \"%s\" - %s",
                                     newPath.c_str(), conflict.message.c_str());
            return conflict;
        }
    }
    // For a selective-sync folder with a controller, only the path the controller already has is
    // accepted, and nothing changes. Any other path is refused even with force, because this
    // returns before both Relocate and ResetPath.
    if (filesController && selectiveSync) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask,
                                 "Unable to set folder path from \"%s\" to \"%s\" - not supported for fuse paths",
                                 path.c_str(), newPath.c_str());
        return filesController->GetPath() == newPath ? ErrorInfo() : ErrorInfo(SE_FUSE_CHANGING_MOUNTPOINT_FORBIDDEN);
    }
    // Copied now because both ways overwrite prettyPath on success; the comparison below decides
    // whether there is a change to announce.
    const std::string previousPrettyPath = prettyPath;
    ErrorInfo answer;
    const SYNC_ERROR code = Relocate(newPath);
    // With force, any refusal by Relocate leads to ResetPath, whose answer replaces the
    // relocation's code. Without force the caller gets that code.
    if (code != 0 && force) answer = ResetPath(newPath);
    else if (code != 0) answer = ErrorInfo(code);
    // prettyPath keeps the caller's spelling, so going from "/data/a" to "/data/a/" still counts
    // as a change and is announced. Setting the identical text again ends here, with errors and
    // listeners left alone.
    if (answer.HasError() || prettyPath == previousPrettyPath) return answer;
    // Errors recorded for the old path are cleared only after a successful change, and before the
    // listeners are called.
    folderState->ResetErrorsScope(static_cast<ErrorScope>(3));
    folderState->ResetErrorsScope(kErrorScopeFolderAccess);
    folderState->ResetErrorsScope(kErrorScopeOnDemandVolume);
    ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferPropertyChanged(this, kFolderPathProperty); });
    return answer;
}

// Takes both spellings, the one the caller gave and the normalised one, because the canonical form
// may no longer show a link that the given path names.
SYNC_ERROR SyncFolder::CheckPathChangeTarget(const std::string& newPath, const std::string& target) {
    // A link could later point the folder, and any clean-up, elsewhere.
    if (FolderPathIsLink(newPath) || FolderPathIsLink(target)) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask, "Unable to set folder path to \"%s\" - target is a link",
                                 newPath.c_str());
        return SE_FS_UNSUPPORT_SYMLINK;
    }
    // Without a manager there are no other folders to compare with; the link test above has still
    // been applied.
    if (syncManager == nullptr) return 0;
    const std::string canonical = GetCanonicalPath(target, false);
    for (const BaseTransfer* other : syncManager->GetFolders()) {
        // The folder itself is skipped, so a target below its own present path is not refused
        // here. Folders without a files controller are passed over too.
        if (other == this || !other->HasFilesController()) continue;
        // The other folder must lie above the target in either spelling. A target equal to another
        // folder's path is a different case, which ResetPath looks up with FindFolderByPath.
        if (IsStrictParentPath(other->GetPath(), target) || IsStrictParentPath(other->GetPath(), canonical)) {
            TransferLog::FolderPlain(*this, kFolderPathLogMask,
                                     "Unable to set folder path to \"%s\" - inside the folder of \"%s\"",
                                     target.c_str(), other->GetName().c_str());
            return SE_SM_FOLDER_INSIDE_SYNC_FOLDER;
        }
    }
    return 0;
}

// Every refusal comes before the first change to the folder, so after a non-zero code path,
// prettyPath and the controller are still in place and SetPath can go on to ResetPath.
SYNC_ERROR SyncFolder::Relocate(const std::string& newPath) {
    TransferLog::FolderPlain(*this, kFolderPathLogMask, "Will try relocate folder \"%s\" path to \"%s\"", path.c_str(),
                             newPath.c_str());
    if (!filesController) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask, "Unable to set folder path to \"%s\" - no fc",
                                 newPath.c_str());
        return SE_SM_INVALID_FOLDER_TYPE;
    }
    const std::shared_ptr<FSBridgeImplBase> bridge = filesController->GetFSBridge();
    // A missing bridge is refused together with the cloud cases, so the bridge calls further down
    // need no null test.
    if (HasCloudPathPrefix(newPath.c_str()) || (bridge && bridge->IsCloud()) || !bridge) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask,
                                 "Unable to set folder \"%s\" path to \"%s\", not supported for cloud paths",
                                 path.c_str(), newPath.c_str());
        return SE_FS_NO_FOLDER;
    }
    // From here the checks and the stored path use target; newPath remains for the link test, the
    // log and prettyPath.
    const std::string target = GetCanonicalPath(bridge->NormalizePath(newPath, false), false);
    if (selectiveSync) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask,
                                 "Unable to set folder \"%s\" path to \"%s\", not supported for fuse paths",
                                 GetVirtualFolder().c_str(), target.c_str());
        return filesController->GetPath() == target ? 0 : SE_FUSE_CHANGING_MOUNTPOINT_FORBIDDEN;
    }
    if (filesController->Database().IsInPrefsFolder()) {
        TransferLog::FolderPlain(
            *this, kFolderPathLogMask,
            "Unable to set folder path to \"%s\" - relocate not supported for folders with db located inside .sync",
            target.c_str());
        return SE_SM_INVALID_FOLDER_TYPE;
    }
    if (!filesController->CanChangeRootFolder(target)) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask,
                                 "Unable to set folder path to \"%s\" - relocate not supported by FC", target.c_str());
        return SE_SM_INVALID_FOLDER_TYPE;
    }
    if (const SYNC_ERROR refused = CheckPathChangeTarget(newPath, target); refused != 0) return refused;
    if (syncManager != nullptr) {
        // Describes this folder as if it were being added at target. The key is its own and does
        // not change, and the unique-share check is switched off. The access type is filled from
        // fcType, not from the bool member accessType.
        AddTransferParams check;
        check.path = target;
        check.folderKey = key;
        check.accessType = static_cast<uint8_t>(fcType);
        check.uniqueShareCheck = false;
        const ErrorInfo conflict = syncManager->CheckFolderConflicts(this, check);
        if (conflict.HasError()) {
            TransferLog::FolderPlain(*this, kFolderPathLogMask, "Unable to set folder \"%s\" path to \"%s\", error %Ld",
                                     path.c_str(), target.c_str(), static_cast<long long>(conflict.code));
            return conflict.code;
        }
    }
    // Relocation creates nothing: the data must already be at the target. Making a missing folder
    // is left to ResetPath.
    if (!bridge->IsDirectory(target)) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask, "Unable to set folder \"%s\" path to nonexistent path \"%s\"",
                                 path.c_str(), target.c_str());
        return SE_FS_NO_FOLDER;
    }
    if (syncManager != nullptr && !syncManager->ResolveFolderPath(target, 0, nullptr)) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask, "Unable to set folder path to \"%s\" - restricted area",
                                 target.c_str());
        return SE_FS_RESTRICTED_AREA;
    }
    // An existing directory is not enough; the folder's prefs folder must be there as well, or the
    // target is not taken for this folder's data.
    const std::string prefs = filesController->GetPrefsFolderPathUnder(target);
    if (!bridge->IsDirectory(prefs)) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask, "Prefs folder \"%s\" does not exists, relocate failed",
                                 prefs.c_str());
        return SE_FS_NOT_MOUNTED_FOLDER;
    }
    // Two answers let the move go on: 0 and SE_SYNC_ID_DELETED. Any other code is returned
    // unchanged.
    const SYNC_ERROR identity = filesController->CheckMutexFileAt(target);
    if (identity != 0 && identity != SE_SYNC_ID_DELETED) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask, "shareID does not match for the share \"%s\", error %Lu",
                                 target.c_str(), static_cast<unsigned long long>(identity));
        return identity;
    }
    // The last refusal is behind us; from here on the folder is altered.
    RemoveTorrents("folder path changed (relocate)");
    prettyPath = newPath;
    // The controller moves on its own queue; the folder answers for target now.
    filesController->StrategyChanges().ChangeRootFolder(target);
    path = target;
    return 0;
}

// Runs in three stages: checks and creation of the target, replacement of the files controller,
// then either the return to the old path or the final bookkeeping. Unlike Relocate, it discards
// the controller's folder data and starts afresh.
ErrorInfo SyncFolder::ResetPath(const std::string& newPath) {
    TransferLog::FolderPlain(*this, kFolderPathLogMask, "Will try to set folder \"%s\" path  to \"%s\"", path.c_str(),
                             newPath.c_str());
    const int32_t bridgeId = GetFSBridgeId(GetSettings().get());
    if (GetFSBridgeType(bridgeId, path) != GetFSBridgeType(bridgeId, newPath)) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask,
                                 "Unable to set folder path to \"%s\" - can't switch between different fs types",
                                 newPath.c_str());
        return ErrorInfo(SE_FS_LOCAL_TO_CLOUD_PATH_SWITCH);
    }
    // Without a bridge the path is canonicalised just as the caller gave it.
    const std::string normalized = fsBridge ? fsBridge->NormalizePath(newPath, false) : newPath;
    const std::string target = GetCanonicalPath(normalized, false);
    if (filesController && selectiveSync) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask,
                                 "Unable to set folder path from \"%s\" to \"%s\" - not supported for fuse paths",
                                 path.c_str(), target.c_str());
        return filesController->GetPath() == target ? ErrorInfo() : ErrorInfo(SE_FUSE_CHANGING_MOUNTPOINT_FORBIDDEN);
    }
    if (syncManager != nullptr && !syncManager->ResolveFolderPath(target, 0, nullptr)) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask, "Unable to set folder path to \"%s\" - restricted area",
                                 target.c_str());
        return ErrorInfo(SE_FS_RESTRICTED_AREA);
    }
    // Tested before any directory is made, so a refusal up to here leaves nothing new on the disk.
    if (const SYNC_ERROR refused = CheckPathChangeTarget(newPath, target); refused != 0) return ErrorInfo(refused);
    // Only what this reset makes may be removed again on failure.
    const std::string made = FolderPathFirstMissing(target);
    // An empty value means the target already exists and nothing is created. With only /data
    // present and target /data/a/b, it holds /data/a, so deleting that one folder later takes b
    // with it.
    if (!made.empty() && !LocalFS::CreateDirectoryTree(target.c_str())) {
        // Copied at once, since the logging call could overwrite errno.
        const int error = errno;
        TransferLog::FolderPlain(*this, kFolderPathLogMask, "Unable to set folder path to \"%s\" - build path failed (%d)",
                                 target.c_str(), error);
        return ErrorInfo(SE_FS_NO_PERMISSIONS);
    }
    if (syncManager != nullptr) {
        // Finding this very folder is no conflict, so a reset onto its present path may go on.
        if (const BaseTransfer* other = syncManager->FindFolderByPath(target); other != nullptr && other != this)
            return ErrorInfo(SE_SM_DUPLICATE_FOLDER, StrFormat("%s Conflicting job: %s",
                                                               SyncErrorMessage(SE_SM_DUPLICATE_FOLDER).c_str(),
                                                               other->GetDisplayName().c_str()));
    }
    // With no controller there is nothing to rebuild, and the new path is simply recorded.
    if (!filesController) {
        ::rmdir(path.c_str());
        path = target;
        prettyPath = newPath;
        return ErrorInfo();
    }
    // Has to come before DropFilesController, because it is the old controller that removes its
    // data.
    filesController->RemoveFolderData();
    shareContext = std::make_shared<ShareContext>();
    DropFilesController();
    DisableDiscovery(true);
    const std::string previousPath = path;
    // RecreateFilesController is given no path, so the member must already hold the target when it
    // runs.
    path = target;
    RecreateFilesController(true);
    // A controller that is already initialised is handed to the ready handler here, within this
    // call.
    if (filesController && filesController->IsInitialized()) OnFilesControllerReady(filesController.get());
    // A missing controller counts as a failure of its own; an existing one replaces this value
    // with its folder error, 0 meaning none.
    SYNC_ERROR failure = filesController ? 0 : SE_SM_INVALID_FOLDER_TYPE;
    if (filesController) {
        // The core lock covers only this query and is released at the end of the block, before the
        // clean-up below.
        CoreLockGuard lock;
        failure = filesController->GetFolderError(false);
    }
    if (failure != 0) {
        TransferLog::FolderPlain(*this, kFolderPathLogMask, "Unable to set folder path to \"%s\" - fc init failed (%Ld)",
                                 target.c_str(), static_cast<long long>(failure));
        // prettyPath needs no restoring, as it is assigned only on success.
        path = previousPath;
        // Never through a link planted in its place.
        if (!made.empty() && FolderPathIsRealDirectory(made)) LocalFS::DeleteTree(made.c_str());
        return ErrorInfo(failure);
    }
    RemoveTorrents("folder path changed");
    mergeController->Clear();
    OnLocalTreeChanged();
    // The controller cannot be null here, since a missing one has already returned as a failure.
    filesController->SetListener(this);
    // The controller's own spelling of its root becomes the stored path, while prettyPath keeps
    // what the caller wrote.
    path = filesController->GetPath();
    prettyPath = newPath;
    return ErrorInfo();
}
