#pragma once
// A folder's removals of items that have no entry, or whose entry is about
// to go: a file deleted by a rename to a temporary name, a partial
// download file, an unknown file or a whole folder walked into the archive
// (or deleted when the folder keeps none). Nothing on the way is followed:
// a link is removed itself, and a path leaving the folder is refused. A
// cloud folder's items go through its bridge. It asks the controller for
// the folder's bridge, root, archive and preferences folder; its one state
// is the folders a peer removed that it left for this agent's own items,
// kept in the folder's record so that a restart still lets them follow the
// removal once those items go.
//
// Threads: the folder's disk pool, or a job's disk step; NoteKept,
// OnItemGone, OnFirstScanEnded, IsKeptOrBelow, WriteKept and LoadKept on
// the core thread. kept_ is read and
// written with the core lock held; so are the folder's root, bridge and
// service folder read, which the core thread sets again when the folder
// moves.

#include <string>
#include <vector>

#include "util/threads/CoTask.h"

class BencodeWriter;
class BencodedDict;
class ErrorInfo;
class ShareContext;
class SyncFileEntry;
class SyncFilesController;

class FolderRemovals {
public:
    explicit FolderRemovals(SyncFilesController& fc) : fc_(fc) {}
    FolderRemovals(const FolderRemovals&) = delete;
    FolderRemovals& operator=(const FolderRemovals&) = delete;

    // Moves a regular file inside the folder to a temporary name in the
    // folder's service folder (beside the file when that lies outside the
    // folder or cannot take it), then deletes it there; no link on the way
    // is followed. A cloud folder's file goes through the archive's
    // deletion on the bridge. False when either step failed.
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
    // usersFolders: folders below (relative paths) the caller counts as the
    // user's; each stays with all it holds, and so do the folders above it.
    // scheduler: when the walk yields (mask 0: after every item).
    CoTask::EagerTask ArchiveFolder(std::string relativePath, bool* result, CoUtil::Scheduler* scheduler,
                                    std::vector<std::string> usersFolders = {});
    // The walk run to its end; false at once for a cluster member above role 4.
    bool ArchiveFolderNow(const std::string& relativePath);

    // A folder a peer removed that the walk left for this agent's own items
    // in it (the scan makes it this agent's own); the record goes to disk at
    // once. carried: the folders below it (relative paths) that the walk
    // kept only for what they hold.
    void NoteKept(const std::string& relativePath, std::vector<std::string> carried);
    // The kept folders in the folder's record, and back from it.
    void WriteKept(BencodeWriter& writer) const;
    void LoadKept(const BencodedDict& stored);
    // An item the user removed or moved away, by its path on disk, with its
    // entry when the tree holds one. A kept folder above it that no longer
    // holds a live item of this agent follows the peer's removal: it is
    // walked again as a removed folder is, so what the user put in it still
    // stays (a folder the tree holds live there too, unless the walk kept it
    // only for what it held), and the emptied folder goes; the scan records
    // that. True when the item is such a folder, gone with that walk: what
    // the tree holds live below it without a disk record went with the
    // peer's removal.
    bool OnItemGone(const std::string& fullPath, const SyncFileEntry* gone);
    // After the run's first scan: each kept folder that holds no live item
    // of this agent's follows the removal, as after its user's removal.
    void OnFirstScanEnded();
    // Whether a kept folder is at or above the path (relative).
    bool IsKeptOrBelow(const std::string& relativePath) const;

private:
    struct KeptFolder {
        std::string relativePath;
        // Its walk is queued.
        bool queued = false;
        // The walk runs: the record goes with the folder.
        bool walking = false;
        // Folders below it that the last walk kept only for what they held:
        // older than the removal, though the scan that took them in again
        // recorded them as this agent's versions of then.
        std::vector<std::string> carried;
    };
    // The kept folder's record when the walk of the folder is the one queued
    // for it, which guards what the user put in it; else null.
    const KeptFolder* TakeKept(const std::string& relativePath);
    // A kept folder that holds no live item of this agent's (gone and the
    // item at gonePath, relative, left aside) has its walk queued. False
    // when the tree holds no folder there: the record goes.
    bool FollowIfEmptied(KeptFolder& kept, const SyncFileEntry* gone, const std::string& gonePath,
                         const ShareContext& ctx);
    // After a walk: a folder it kept is scanned, with the folders it kept
    // for what they held; a kept folder whose walk failed, or that the walk
    // queued for it removed while the tree holds it as removed, loses its
    // record (it takes the core lock).
    void WalkEnded(const std::string& relativePath, bool kept, bool removed, bool keptWalkFailed,
                   std::vector<std::string> carried);
    // The records changed: the state file is written now, as a kill before
    // the next periodic save would leave a kept folder for good.
    static void SaveRecordsNow();

    SyncFilesController& fc_;
    std::vector<KeptFolder> kept_;
};
