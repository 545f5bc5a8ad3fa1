// The folder's health answer, and breaking the folder's file-system access
// on request.

#include <cerrno>
#include <memory>
#include <string>

#include "core/files/folder/SameStorageCheck.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/storage/SyncDb.h"
#include "fs/util/FileInfo.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

FolderHealth SyncFilesController::IsHealthy() {
    if (mutexFile && mutexFile->GetState() != 0) return kFolderUnhealthy;
    const std::string diskPath = GetPathForDiskIO();
    const std::shared_ptr<FSBridgeImplBase> bridge = shareContext->bridge;
    if (!diskPath.empty() && bridge) {
        auto lookup = std::make_shared<ErrorInfo>();
        auto perform = [lookup, diskPath, bridge] {
            const SyncFileInfo info = bridge->GetFileInfo(diskPath, 0);
            *lookup = info ? info.GetError() : ErrorInfo(int32_t{EINVAL});
        };
        std::weak_ptr<SyncFilesController> weak = weak_from_this();
        auto complete = [weak, lookup] {
            if (const std::shared_ptr<SyncFilesController> fc = weak.lock()) fc->healthError = *lookup;
        };
        QueueJob(std::move(perform), std::move(complete), FCPriority::Normal, QueueJobParams(), "HealthLookup");
    }
    const bool databaseClean = database.Get() == nullptr || !database.Get()->BlocksFolder();
    return !healthError.HasError() && databaseClean ? kFolderHealthy : kFolderUnhealthy;
}

bool SyncFilesController::BreakFSAccess() {
    if (IsStopping()) return false;
    const ByteVector logName = LogName();
    if (!IsFeatureEnabled(kFeatureBreakFSAccess)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: not switching fs bridge, debug feature 0x%X is off", &logName,
                       kFeatureBreakFSAccess);
        return false;
    }
    if (IsIdle() && !intake.IsDraining() && strategy && strategy->CanSwitchFSBridge()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: switching fs bridge", &logName);
        shareContext->bridge = std::make_shared<FSBridgeImplFaulty>();
        return true;
    }
    // Tried again at every message-thread turn until the controller is idle.
    std::shared_ptr<SyncFilesController> self = shared_from_this();
    SyncMessageThread::Get().PostTask([self] { self->BreakFSAccess(); });
    return true;
}
