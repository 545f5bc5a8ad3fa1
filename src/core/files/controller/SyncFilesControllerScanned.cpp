// The controller's side of a finished folder listing: the children the
// listing did not settle (settled by FolderScans).

#include <memory>
#include <utility>

#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/ScanFolderJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/scan/VerifyJobs.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

// Hands the children of a finished listing to the scans member and returns its task unchanged,
// without waiting for it. The scan context, the children and the scheduler go on by reference and
// are not copied here, so the caller should keep them alive until the returned task has finished.
CoTask::LazyTask SyncFilesController::ProcessScannedEntries(const ScanContext& scan, SyncFileEntry* parent,
                                                            ScannedChildren& children, bool verified,
                                                            CoUtil::Scheduler& scheduler) {
    return scans.ProcessScannedEntries(scan, parent, children, verified, scheduler);
}
