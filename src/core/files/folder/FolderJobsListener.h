#pragma once
// What the files controller's jobs tell the folder's transfer when they
// finish: remote entries applied, paths removed, files added or skipped.
// The controller makes some of these calls itself too.
//
// Threads: called on the core thread with the core lock held, from the
// jobs' completion.

#include <cstdint>
#include <string>

#include "util/path/PathVector.h"

class ErrorInfo;
class SyncFileEntry;

class FolderJobsListener {
public:
    virtual void OnRemoteFileAdded(SyncFileEntry* entry) = 0;
    virtual void OnRemoteFileChanged(SyncFileEntry* local, SyncFileEntry* remote, uint32_t flags) = 0;
    virtual void OnRemoteFileRemoved(SyncFileEntry* remote, SyncFileEntry* local) = 0;
    virtual void OnLocalTreeChanged() = 0;
    virtual void OnEntrySelectionChanged(SyncFileEntry* entry) = 0;
    // Null concerns every entry of the folder.
    virtual void RequestEntryDownload(SyncFileEntry* entry) = 0;
    virtual void OnRootAclChanged(SyncFileEntry* /*entry*/, int32_t /*value*/) {}
    virtual void OnPathRemoved(const std::string& path, int32_t value, bool removed) = 0;
    virtual bool OnEntryErrorAdded(SyncFileEntry* entry, uint32_t status) = 0;
    virtual void OnInvalidNameFound(const PathVectorT<std::string>& relativePath) = 0;
    // A new file refused: its name, Unicode-normalised, belongs to another file.
    virtual void OnNormalizedNameTaken(const PathVectorT<std::string>& relativePath) = 0;
    // An item the tree does not hold, which may have been refused so, is
    // gone from the disk.
    virtual void OnNormalizedNameFreed(const PathVectorT<std::string>& relativePath) = 0;
    // A peer's entry refused before it entered the tree (a name or, when
    // link, a link target); true when the path was not reported yet.
    virtual bool OnPeerEntryRefused(const PathVectorT<std::string>& relativePath, bool link,
                                    const ErrorInfo& reason) = 0;
    virtual int32_t OnFileSkipped(const std::string& path, const ErrorInfo& reason) = 0;
    // Where a job that adds files by absolute path failed.
    virtual void OnJobAddFailed(const std::string& /*diskPath*/, const ErrorInfo& /*error*/) {}
    // A distributing run's clean-up moved the entry's file into the run's
    // archive folder, or deleted it.
    virtual void OnFileMovedToArchive(SyncFileEntry* /*entry*/) {}
    virtual void OnFileRemoved(SyncFileEntry* /*entry*/) {}

protected:
    ~FolderJobsListener() = default;
};
