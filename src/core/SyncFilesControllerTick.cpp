// The transfer's periodic step, and what file policies and strategies ask
// of the controller between its jobs.

#include <vector>

#include "core/FilesControllerListener.h"
#include "core/SyncFilesController.h"
#include "core/TransferSize.h"
#include "core/strategy/FilesControllerStrategy.h"
#include "fs/SyncFileEntry.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"

void SyncFilesController::OnStateSyncTick() {
    if (!initialized) return;
    if (strategy) strategy->OnTimer();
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
