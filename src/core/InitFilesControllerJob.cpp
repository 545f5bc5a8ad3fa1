/*
 * Drives a controller's start through fields that each stage leaves for the next: StepState runs
 * Prepare once, Perform repeats the disk stage until it reports done, and Complete hands the
 * result to the controller. An empty stored_ means a first run, and only then are folders made.
 * loaded_ stays false unless the disk stage got past the duplicate check, and Finish passes that
 * on.
 */
#include "core/InitFilesControllerJob.h"

#include <string>
#include <utility>

#include "core/CoreLock.h"
#include "core/SyncFilesController.h"
#include "core/SyncMessageThread.h"
#include "core/TransferError.h"
#include "core/errors/SyncErrors.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

InitFilesControllerJob::InitFilesControllerJob(std::shared_ptr<SyncFilesController> controller,
                                               const BencEntity& stored, uint8_t firstRun)
    : BaseEntryJob(std::move(controller)),
      stored_(stored),
      firstRun_(firstRun),
      duplicateRetries_(SyncFilesController::kQuietDuplicateRetries) {
    const ByteVector name = GetController()->LogName();
    if (stored_.GetType() != BENC_EMPTY) {
        const std::string text = stored_.ToString();
        LogPrintMasked(LOG_FILES, "FC[%R]: init with dict %s", &name, text.c_str());
    } else {
        LogPrintMasked(LOG_FILES, "FC[%R]: init from scratch", &name);
    }
}

InitFilesControllerJob::~InitFilesControllerJob() = default;

void InitFilesControllerJob::Prepare() {
    SyncFilesController& fc = *GetController();
    // Moved out before the assignment below, which would otherwise destroy the loaded tree.
    loadedTree_ = std::move(fc.tree);
    fc.tree = std::make_unique<SyncFileEntryTree>(fc.shareContext, fc.settings, fc.pathDelimiter);
    prepared_ = true;
}

bool InitFilesControllerJob::PerformDisk() {
    SyncFilesController& fc = *GetController();
    {
        CoreLockGuard lock;
        if (fc.IsDuplicateController()) {
            // With 2 retries left, two runs that find a duplicate pass silently and the third
            // reports the folder error.
            if (duplicateRetries_ > 0) {
                --duplicateRetries_;
            } else {
                const ByteVector name = fc.LogName();
                LogPrintMasked(LOG_FILES, "FC[%R]: old fc still alive, folder=%s", &name, fc.path.c_str());
                fc.ReportFolderError(kErrorScopeFirst, SE_SM_DUPLICATE_FOLDER, std::string());
            }
            // A stopping controller ends the job here with loaded_ still false.
            return fc.IsStopping();
        }
        fc.ClearFolderError(kErrorScopeFirst, SE_SM_DUPLICATE_FOLDER);
    }
    const std::shared_ptr<FSBridgeImplBase> bridge = fc.shareContext->bridge;
    if (!fc.path.empty() && stored_.GetType() == BENC_EMPTY && bridge) {
        const ByteVector name = fc.LogName();
        // Takes the core lock for the report alone, so the disk calls run without it. A failure is
        // reported but does not stop the init: loaded_ is set all the same.
        auto fail = [&](const char* what, const std::string& folder, const ErrorInfo& error) {
            const std::string text = StrFormat(what, folder.c_str(), static_cast<const StringSerializable*>(&error));
            LogPrintMasked(LOG_FILES, "FC[%R]: %s", &name, text.c_str());
            CoreLockGuard lock;
            fc.ReportFolderError(ErrorScope{3}, SE_FS_NO_FOLDER, text);
        };
        const std::string prefs = fc.GetPrefsFolderPath();
        if (bridge->SupportsFolders()) {
            ErrorInfo error;
            if (!bridge->CreateFolder(fc.path, &error)) fail("Failed to create root folder \"%s\" - %O", fc.path, error);
            ErrorInfo prefsError;
            if (!bridge->CreateFolder(prefs, &prefsError))
                fail("Failed to create prefs folder \"%s\" - %O", prefs, prefsError);
        } else if (bridge->GetFileInfo(fc.path, 0).GetError().IsNoSuchFile()) {
            // Without folder support only the preferences folder is made, and only if the root is
            // reported missing.
            ErrorInfo prefsError;
            if (!bridge->CreateFolder(prefs, &prefsError))
                fail("Failed to create prefs folder \"%s\" - %O", prefs, prefsError);
        }
    }
    loaded_ = true;
    return true;
}

void InitFilesControllerJob::Finish() {
    SyncFilesController& fc = *GetController();
    const ByteVector name = fc.LogName();
    const bool withDict = stored_.GetType() != BENC_EMPTY;
    // With a stored dictionary a stopping controller still goes on to CompleteInit; stopping drops
    // a first run only.
    if (fc.folderDataRemoved || (!withDict && fc.IsStopping())) {
        LogPrintMasked(LOG_FILES, "FC[%R]: not initialized, removed while loading / shut down while first run", &name);
        return;
    }
    if (!fc.CompleteInit(loaded_, std::move(loadedTree_), withDict, false, {})) return;
    LogPrintMasked(LOG_FILES, "FC[%R]: init complete", &name);
}

int InitFilesControllerJob::StepState() {
    // A second Prepare would replace the loaded tree with the empty one now in the controller.
    if (!prepared_) Prepare();
    return kPerformOnWorker;
}

bool InitFilesControllerJob::Perform() {
    if (PerformDisk()) return true;
    // Back to the folder's disk pool; once the quiet retries are used up the
    // worker takes it at its next wake-up.
    SyncFilesController& fc = *GetController();
    // Read while the job still owns itself: once QueueJob has it, a disk thread may run or delete
    // it, so no member is touched afterwards.
    const bool wake = WakesDiskWorker();
    if (!fc.diskIO) return true;
    fc.diskIO->QueueJob(std::unique_ptr<Worker::Job>(this), fc.GetDatabaseQueueParams().driveId, wake);
    return false;
}

bool InitFilesControllerJob::Complete() {
    Finish();
    return true;
}
