// The transfer's periodic step, and what file policies and strategies ask
// of the controller between its jobs.

#include <utility>
#include <vector>

#include "core/base/SyncMessageThread.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/files/folder/TransferSize.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/SyncFileEntry.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "errors/SyncErrors.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

void SyncFilesController::OnStateSyncTick() {
    if (!initialized) return;
    saving.EndWaitIfStored();
    const SYNC_ERROR error = GetFolderError(false);
    const SYNC_ERROR previous = std::exchange(tickFolderError, error);
    if (previous != 0 && error == 0) {
        const ByteVector name = LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: folder works again", &name);
        watch.OnFolderWorksAgain();
        errors.RunFixHeldByBlock();
        // The database's error blocks downloads until a save shows it gone.
        if (previous == SE_FS_DATABASE_ERROR && tasks && tasks->saveCache)
            ForceRunTask(tasks->saveCache->GetTask().get(), "folder works again");
    }
    // Also after a block no tick saw, begun and ended between two ticks: the
    // events it dropped are owed all the same.
    if (error == 0) scans.StartScanOwedAfterBlock();
    roomProbe.Tick();
    if (strategy) strategy->OnTimer();
    watch.RecheckRacilyCleanFiles();
    if (const std::shared_ptr<JobActivityMonitor> monitor = jobMonitor.lock()) monitor->UpdateRates();
}

void SyncFilesController::RecheckUnusedFilesWatermarks() {
    UpdateCurrentSize(listener->GetTransferSize().GetCurrentSizeOnDisk().GetSize());
}

void SyncFilesController::ClearAuxTree() {
    if (!auxTree) return;
    std::vector<SyncFileEntry*> children;
    if (const FileEntryArray* array = auxTree->Root().GetChildrenArray()) {
        for (auto it = array->begin(); !it.IsEnd(); ++it) children.push_back(*it);
    }
    for (SyncFileEntry* child : children) {
        UnlistLocalOnlyFiles(child);
        auxTree->RemoveEntry(child);
    }
}
