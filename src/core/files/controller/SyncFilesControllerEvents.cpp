// The controller's side of a local change: the file-system event calls a
// controller kind may take its own way, handled by FolderWatch.

#include <string>

#include "core/files/controller/SyncFilesController.h"

void SyncFilesController::QueueCheckForFullIndexing(SyncFileEntry* entry) { watch.QueueFullIndexingCheck(entry); }

void SyncFilesController::OnFileInfoForEntry(const FSEvent& event, const SyncFileInfo& second, bool renameCheck,
                                             const std::string& complementPath, const ScanContext& scan) {
    watch.OnFileInfo(event, second, renameCheck, complementPath, scan);
}
