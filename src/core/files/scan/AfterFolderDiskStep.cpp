#include "core/files/scan/AfterFolderDiskStep.h"

#include <string>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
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

// mayWait false: the wait is over and the entry stood still, the step having
// left the folder off disk.
bool OnDiskOrWait(SyncFilesController& fc, SyncFileEntry* folder, const Wait& wait, bool mayWait) {
    if (folder == nullptr || !folder->IsFolder()) return false;
    if (folder->ExistsOnDisk(true)) return true;
    if (!folder->IsCreated(true) || folder->HasFlag(SyncFileEntry::ignored) ||
        !folder->HasFlag(SyncFileEntry::pendingDiskOperation))
        return false;
    const ByteVector name = fc.LogName();
    const std::string path = folder->GetFullPath();
    if (!mayWait) {
        LogPrintMasked(LOG_FILES, "FC[%R]: outdated %s for \"%s\" dropped, the folder's disk step left it off disk",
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

}  // namespace

bool IsOnDiskOrAfterItsStep(SyncFilesController& fc, SyncFileEntry* folder, FCPriority priority, const char* what,
                            const char* jobName, FolderOnDisk onDisk) {
    return OnDiskOrWait(fc, folder, Wait{priority, what, jobName, std::move(onDisk)}, true);
}
