#include "core/files/scan/AfterFolderDiskStep.h"

#include <string>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/JobInfoTree.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/policy/FCJobBuilder.h"
#include "fs/SyncFileEntry.h"
#include "util/print/LogPrint.h"

namespace {

struct Wait {
    FCPriority priority;
    const char* what;
    const char* jobName;
    FolderOnDisk onDisk;
};

// The folder is in the tree, created with its ancestors, and waits for a
// disk step: one running, or the retry of one that failed.
bool WaitsForItsStep(const SyncFileEntry& folder) {
    return folder.IsFolder() && folder.IsCreated(true) && !folder.HasFlag(SyncFileEntry::ignored) &&
           folder.HasFlag(SyncFileEntry::pendingDiskOperation);
}

// mayWait false: the wait is over and the entry stood still, the step having
// failed. What the dropped job would have taken in is found by a scan of the
// folder once a retry puts it on disk: one mark for any number of jobs, as
// the retry may be minutes away and the looks many.
bool OnDiskOrWait(SyncFilesController& fc, SyncFileEntry* folder, const Wait& wait, bool mayWait) {
    if (folder == nullptr || !folder->IsFolder()) return false;
    if (folder->ExistsOnDisk(true)) return true;
    if (!WaitsForItsStep(*folder)) return false;
    const ByteVector name = fc.LogName();
    const std::string path = folder->GetFullPath();
    if (!mayWait) {
        if (fc.JobQueue().InfoTree().Add(folder->GetPathVector(), JobInfoTree::kScanAfterStep))
            LogPrintMasked(LOG_FILES, "FC[%R]: outdated %s for \"%s\" waits for the retry of the folder's failed disk step",
                           &name, wait.what, path.c_str());
        return false;
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: outdated %s for \"%s\" waits for the folder's disk step", &name, wait.what,
                   path.c_str());
    FCJobBuilder<NoContext> job;
    job.priority = wait.priority;
    job.name = wait.jobName;
    job.entry = folder;
    // By path: the folder's entry is replaced as the step ends.
    const PathVectorT<std::string> at = folder->GetPathVector();
    SyncFilesController* controller = &fc;
    const auto resume = [controller, at, wait](bool again) {
        SyncFileEntry* now = controller->FindEntry(at);
        if (OnDiskOrWait(*controller, now, wait, again)) wait.onDisk(*controller, *now);
    };
    job.prepare = [resume] {
        resume(false);
        return EntryJobState::Skip;
    };
    job.onOutdated = [resume] { resume(true); };
    job.Queue(&fc, QueueJobParams{});
    return false;
}

// The folder's mark is owed once its step no longer waits.
void ScanIfOwedAfterStep(SyncFilesController& fc, JobInfoTree& marks, const PathVectorT<std::string>& at) {
    SyncFileEntry* folder = fc.FindEntry(at);
    // Failed again: the next retry.
    if (folder != nullptr && WaitsForItsStep(*folder)) return;
    marks.Remove(at, JobInfoTree::kScanAfterStep);
    // A folder that went, or that the step left off disk for good, took the
    // items with it; one a selective folder does not hold here (the peer's
    // version left unselected) has none of the user's to take in.
    if (folder == nullptr || !folder->IsFolder() || !folder->ExistsOnDisk(true)) return;
    if (fc.IsSelectiveSync() && !folder->IsSelected()) return;
    const ByteVector name = fc.LogName();
    const std::string path = folder->GetFullPath();
    LogPrintMasked(LOG_FILES, "FC[%R]: scanning \"%s\", on disk after its failed step: a scan or look below it was dropped meanwhile",
                   &name, path.c_str());
    ScanContext scan;
    scan.recursive = 1;
    scan.from_fs_event = 1;
    fc.QueueScanFolderForEntry(folder, path, scan, QueueJobParams{});
}

}  // namespace

bool IsOnDiskOrAfterItsStep(SyncFilesController& fc, SyncFileEntry* folder, FCPriority priority, const char* what,
                            const char* jobName, FolderOnDisk onDisk) {
    return OnDiskOrWait(fc, folder, Wait{priority, what, jobName, std::move(onDisk)}, true);
}

void ScanFoldersOwedAfterStep(SyncFilesController& fc) {
    JobInfoTree& marks = fc.JobQueue().InfoTree();
    for (const PathVectorT<std::string>& at : marks.PathsWith(JobInfoTree::kScanAfterStep))
        ScanIfOwedAfterStep(fc, marks, at);
}
