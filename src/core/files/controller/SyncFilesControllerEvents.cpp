// The controller's side of a local change: the file-system event calls jobs,
// scanners and strategies make, handled by FolderWatch.

#include <string>
#include <string_view>

#include "core/files/controller/SyncFilesController.h"

bool SyncFilesController::QueueCheckFileOnFSEvent(const FSEvent& event, const FSEventPostOptions& options) {
    return watch.QueueCheckFileOnFSEvent(event, options);
}

void SyncFilesController::QueueCheckForFullIndexing(SyncFileEntry* entry) { watch.QueueFullIndexingCheck(entry); }

bool SyncFilesController::CheckParentForFSEvent(const FSEvent& event, const ScanContext& scan, bool repostSelf) {
    return watch.CheckParentForFSEvent(event, scan, repostSelf);
}

bool SyncFilesController::IsNormalizedNameOfOther(const SyncFileEntry& holder, std::string_view diskName) const {
    return watch.IsNormalizedNameOfOther(holder, diskName);
}

void SyncFilesController::OnFileInfoForEntry(const FSEvent& event, const SyncFileInfo& second, bool renameCheck,
                                             const std::string& complementPath, const ScanContext& scan) {
    watch.OnFileInfo(event, second, renameCheck, complementPath, scan);
}

bool SyncFilesController::ShouldProcessNewFile(const SyncFileInfo& info) const {
    return watch.ShouldProcessNewFile(info);
}

bool SyncFilesController::CanProcessRemovalOnFlatFS(SyncFileEntry* entry) const {
    return watch.CanProcessRemovalOnFlatFS(entry);
}

bool SyncFilesController::IsFullPathIgnored(const std::string& fullPath) const {
    return watch.IsFullPathIgnored(fullPath);
}

