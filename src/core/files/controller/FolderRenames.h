#pragma once
// A folder's renames: a move found on disk (by the watcher's pair of paths,
// by the complement of an event, or by the file id the map recorded) applied
// to the tree as a move of the entry branch, so peers apply it without a
// transfer. Copies under the new path keep the identity; the old entries
// become deleted ones. It owns no state: it works on the controller's tree,
// identity map, watch and conflict names, and asks the controller's strategy
// whether a move is taken.
//
// Threads: the core thread with the core lock held; the file-id lookup of a
// rename check runs on the folder's disk pool, its decision back on the core
// thread.

#include <functional>
#include <memory>
#include <string>

struct FileID;
struct FSEvent;
struct ScanContext;
class SyncFileEntry;
class SyncFileInfo;
class SyncFilesController;

class FolderRenames {
public:
    // Called with each moved entry and its copy under the new path.
    using EntryCallback = std::function<void(SyncFileEntry*, SyncFileEntry*)>;

    explicit FolderRenames(SyncFilesController& fc) : fc_(fc) {}
    FolderRenames(const FolderRenames&) = delete;
    FolderRenames& operator=(const FolderRenames&) = delete;

    // Moves the entry at source and its descendants to destination (full
    // paths): copies under the new path keep their identity, the old ones
    // become deleted entries. newName, when not empty, replaces the last
    // component of destination. The entry at the new path, or null.
    SyncFileEntry* MoveBranch(const std::string& source, const std::string& destination, const std::string& newName,
                              const ScanContext& scan, const EntryCallback& callback);
    // A rename done on disk by a job, applied to the tree; the entry at the
    // new path, or null.
    SyncFileEntry* ProcessRename(const std::string& oldPath, const std::string& newPath);
    // The two paths name the same tree path: another Unicode spelling of it.
    bool IsRespelling(const std::string& from, const std::string& to) const;
    // The old path of the event is gone and the complement (second lookup,
    // its event) exists: a rename when the entry is unchanged and the
    // strategy takes it, else a removal and an update (for a respelling, the
    // rename and an update).
    void ProcessRenameByComplement(const FSEvent& event, const FSEvent& complement,
                                   const std::shared_ptr<SyncFileInfo>& second, const ScanContext& scan);
    // An event for a new path alone: finds the entry that had the file's id
    // and reposts its old path with the new lookup, else updates the path.
    void QueueRenameCheckByFileID(const FSEvent& event, const std::string& complementPath, const ScanContext& scan);
    // The watcher paired moved (a path that exists now) with the path the
    // file left, looked up as oldLookup: when that path is gone and its
    // entry still recorded on disk, the pair is taken as a rename. False
    // when nothing was done: both paths are then the caller's to check.
    bool ProcessPairedRename(const FSEvent& moved, const std::shared_ptr<SyncFileInfo>& oldLookup,
                             const ScanContext& scan);

private:
    // The rename check by file id on the core thread, with the path the map
    // held for the id; without a move the event is an ordinary update.
    void OnRenameCheckByFileID(const FSEvent& event, const FileID& id, const std::string& oldPath,
                               const std::string& complementPath, const ScanContext& scan);
    void FinishRenameCheckByFileID(const FSEvent& event, const std::string& complementPath, const ScanContext& scan);

    SyncFilesController& fc_;
};
