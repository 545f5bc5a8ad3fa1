// Path removal and renames: the controller's side.
#include <memory>
#include <string>

#include "core/FSEvent.h"
#include "core/ScanContext.h"
#include "core/SyncFilesController.h"
#include "core/errors/ErrorInfo.h"
#include "fs/SyncFileEntry.h"

SyncFileEntry* SyncFilesController::MoveBranch(const std::string& /*source*/, const std::string& /*destination*/,
                                               const std::string& /*newName*/, const ScanContext& /*scan*/,
                                               const RenameEntryCallback& /*callback*/) {
    return nullptr;
}

SyncFileEntry* SyncFilesController::ProcessRename(const std::string& oldPath, const std::string& newPath) {
    return MoveBranch(oldPath, newPath, std::string(), ScanContext(), RenameEntryCallback());
}

void SyncFilesController::ProcessRenameByComplement(const FSEvent& /*event*/, const FSEvent& /*complement*/,
                                                    const std::shared_ptr<SyncFileInfo>& /*second*/,
                                                    const ScanContext& /*scan*/) {}

void SyncFilesController::QueueRenameCheckByFileID(const FSEvent& /*event*/, const std::string& /*complementPath*/,
                                                   const ScanContext& /*scan*/) {}

bool SyncFilesController::DeleteFileByRename(const std::string& /*fullPath*/, ErrorInfo* /*error*/) const {
    return false;
}

void SyncFilesController::SetEntryLockStatus(SyncFileEntry* /*entry*/, const ErrorInfo& /*result*/) {}

void SyncFilesController::QueueRemovePrefsFolder() {}
