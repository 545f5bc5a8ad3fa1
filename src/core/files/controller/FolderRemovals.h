#pragma once
// A folder's removals of items that have no entry, or whose entry is about
// to go: a file deleted by a rename beside it, a partial download file, an
// unknown file or a whole folder walked into the archive (or deleted when
// the folder keeps none). Nothing on the way is followed: a link is removed
// itself, and a path leaving the folder is refused. A cloud folder's items
// go through its bridge. It owns no state; it asks the controller for the
// folder's bridge, root, archive and preferences folder.
//
// Threads: the folder's disk pool, or a job's disk step.

#include <string>

#include "util/threads/CoTask.h"

class ErrorInfo;
class SyncFilesController;

class FolderRemovals {
public:
    explicit FolderRemovals(SyncFilesController& fc) : fc_(fc) {}
    FolderRemovals(const FolderRemovals&) = delete;
    FolderRemovals& operator=(const FolderRemovals&) = delete;

    // Moves a regular file inside the folder to a temporary name beside it,
    // then deletes it there; no link on the way is followed. A cloud
    // folder's file goes through the archive's deletion on the bridge.
    // False when either step failed.
    bool DeleteFileByRename(const std::string& fullPath, ErrorInfo* error) const;
    // An entry's partial download file; inside the folder only without
    // following links, elsewhere (the preferences folder) by path; a cloud
    // folder's through its bridge (none on a storage that keeps no partial
    // files).
    void DeleteTempFile(const std::string& partialPath) const;
    // One item without an entry, archived or deleted.
    bool ArchiveUnknownFile(const std::string& relativePath);
    // A folder without an entry, walked without following links: its files
    // archived (or deleted without an archive), its links removed, then its
    // folders, children first. The walk stops at the first failure and the
    // folder stays; *result tells. A folder the tree holds as removed (a
    // peer removed it) keeps what the user wrote or changed in it since the
    // last scan: those items and the folders on their way stay, and the
    // walk still succeeds; it reads the tree under the core lock. A cloud
    // folder is walked, and its folders deleted, through its bridge.
    // scheduler: when the walk yields (mask 0: after every item).
    CoTask::EagerTask ArchiveFolder(std::string relativePath, bool* result, CoUtil::Scheduler* scheduler);
    // The walk run to its end; false at once for a cluster member above role 4.
    bool ArchiveFolderNow(const std::string& relativePath);

private:
    SyncFilesController& fc_;
};
