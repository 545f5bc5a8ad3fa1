#pragma once
// Selects one entry of a selective-sync folder for download with its whole
// subtree: the folders on the way up to the nearest settled selected folder
// are selected first (top-most first), each with a file entry job; then every
// created, not ignored descendant is marked for download and the fix-up walk
// queues their downloads. With the always-selected option the entry and the
// descendants it passes keep that flag.
//
// Threads: constructed, prepared and completed on the core thread with the
// core lock held; it has no disk part. The walk yields every 8192 entries.

#include <deque>
#include <string>

#include "core/files/folder/BaseEntryJob.h"
#include "fs/SyncFileEntry.h"
#include "util/path/PathVector.h"

class SelectForDownloadJob final : public BaseEntryCoJob {
public:
    // The folder must use selective sync (fatal otherwise). name is not owned
    // and may be null.
    SelectForDownloadJob(SyncFilesController* fc, SyncFileEntry* entry, bool alwaysSelected, const char* name);

    // The entry itself, then its ancestors upwards (the root excluded) until
    // the first one that is selected and has no disk operation pending.
    static std::deque<SyncFileEntry*> GetUnitializedParents(SyncFilesController* fc, SyncFileEntry* entry);
    // Selects that chain and queues a file entry job for each, the top-most
    // folder first. Core thread.
    static void SelectWithFolders(SyncFilesController* fc, SyncFileEntry* entry);

    const char* GetName() override;

protected:
    EntryJobState CoPrepare(SyncFilesController* fc) override;
    CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;
    CoTask::EagerTask CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;

private:
    // The entry to select when it is still the one at its path; null once
    // it was removed or replaced while the job waited.
    SyncFileEntry* ResolveSelected(SyncFilesController* fc) const;

    // The job's own reference may be retargeted to the top-most ancestor;
    // the selected entry is held by these.
    FileEntryWeakPtr selected_;
    PathVectorT<std::string> selectedPath_;
    const char* name_;
    bool alwaysSelected_;
};
