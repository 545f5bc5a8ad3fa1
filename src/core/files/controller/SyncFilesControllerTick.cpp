// The transfer's periodic step, and what file policies and strategies ask
// of the controller between its jobs.

#include <vector>

#include "core/files/folder/FilesControllerListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/TransferSize.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/SyncFileEntry.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"

void SyncFilesController::OnStateSyncTick() {
    if (!initialized) return;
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
