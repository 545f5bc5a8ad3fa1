// The removal of the preferences folder of a removed folder.
#include <memory>
#include <string>

#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/jobs/RemovePathJob.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/util/Handle.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/LocalFS.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

// Removes the folder's preferences directory in the background by queueing a RemovePrefsFolderJob
// on the disk pool. The path comes from GetPrefsFolderPath, and an empty path or a missing diskIO
// means nothing is queued and nothing is removed. The call returns before the removal has run, so
// a caller can't take the directory as gone afterwards.
void SyncFilesController::QueueRemovePrefsFolder() {
    // Only the path the preferences-folder check accepted.
    const std::string prefs = GetPrefsFolderPath();
    if (prefs.empty() || !diskIO) return;
    auto job = std::make_unique<RemovePrefsFolderJob>(prefs);
    // Set before the job is queued, because the move below hands the job to diskIO and leaves this
    // pointer empty.
    job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
    diskIO->QueueJob(std::move(job), diskPoolId, true);
}
