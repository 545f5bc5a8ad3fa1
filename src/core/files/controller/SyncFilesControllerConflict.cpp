// Where an entry lies on disk, and the duplicate lookup the folder's
// strategy falls back on.
#include <string>

#include "core/files/folder/ConflictNames.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/SyncFileEntry.h"
#include "util/posix/PosixFiles.h"

std::string SyncFilesController::GetEntryDiskPath(const SyncFileEntry& entry) const {
    std::string path = entry.GetFullPath();
    if (IsAbsolutePath(path.c_str(), path.size())) return path;
    return GetFullPath(path);
}

bool SyncFilesController::CheckFSDuplicates(SyncFileEntry* treeEntry, const SyncFileEntry& entry,
                                            const std::string& candidatePath, std::string& candidateName,
                                            bool nameChanged, bool& abort) {
    return conflicts.CheckFSDuplicates(treeEntry, entry, candidatePath, candidateName, nameChanged, abort);
}

ConflictNames::SupportedName SyncFilesController::GetSupportedNameForEntry(const SyncFileEntry& entry) const {
    return conflicts.SupportedNameFor(entry);
}

bool SyncFilesController::FixConflictName(SyncFileEntry* entry) { return conflicts.FixName(entry); }
