#include "core/files/jobs/InitFilesControllerJob.h"

#include <string>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/files/db/PreviousJobRunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "events/PeerID.h"
#include "crypto/FolderKey.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

InitFilesControllerJob::InitFilesControllerJob(std::shared_ptr<SyncFilesController> controller,
                                               const BencEntity& stored, uint8_t firstRun)
    : BaseEntryJob(controller.get()),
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
    loadedTree_ = std::move(fc.tree);
    fc.tree = std::make_unique<SyncFileEntryTree>(fc.shareContext, fc.settings, fc.pathDelimiter);
    prepared_ = true;
}

bool InitFilesControllerJob::PerformDisk() {
    SyncFilesController& fc = *GetController();
    {
        CoreLockGuard lock;
        if (fc.IsDuplicateController()) {
            if (duplicateRetries_ > 0) {
                --duplicateRetries_;
            } else {
                const ByteVector name = fc.LogName();
                LogPrintMasked(LOG_FILES, "FC[%R]: old fc still alive, folder=%s", &name, fc.path.c_str());
                fc.ReportFolderError(kErrorScopeFirst, SE_SM_DUPLICATE_FOLDER, std::string());
            }
            return fc.IsStopping();
        }
        fc.ClearFolderError(kErrorScopeFirst, SE_SM_DUPLICATE_FOLDER);
    }
    if (!restored_) {
        if (fc.previousRunContext) fc.previousRunContext->Initialize();
        CreateFolders();
        TakeProbes();
        RestoreOrCreateState();
        RecordRootIdentity();
        restored_ = true;
    }
    SetProgressing(false);
    setAside_.clear();
    // A load that could not start its threads or open its database runs
    // again later; the steps before it are not repeated.
    readFailed_ = !loadedTree_ || !fc.Database().Read(*loadedTree_, setAside_);
    if (readFailed_) return fc.IsStopping();
    if (fc.previousRunContext && !fc.IsStopping()) fc.previousRunContext->ReadFiles(*loadedTree_);
    loaded_ = true;
    return true;
}

void InitFilesControllerJob::CreateFolders() {
    SyncFilesController& fc = *GetController();
    std::shared_ptr<FSBridgeImplBase> bridge;
    std::string root, prefs;
    {
        // The share context outlives the controller: a controller made anew
        // for the folder (a new path) sets its bridge and paths under the
        // core lock while this job may still run.
        CoreLockGuard lock;
        bridge = fc.shareContext->bridge;
        root = fc.path;
        prefs = fc.GetPrefsFolderPath();
    }
    if (root.empty() || stored_.GetType() != BENC_EMPTY || !bridge) return;
    const ByteVector name = fc.LogName();
    // Start-up goes on: the folder reports what it could not make.
    auto fail = [&](const char* what, const std::string& folder, const ErrorInfo& error) {
        const std::string text = StrFormat(what, folder.c_str(), static_cast<const StringSerializable*>(&error));
        LogPrintMasked(LOG_FILES, "FC[%R]: %s", &name, text.c_str());
        CoreLockGuard lock;
        fc.ReportFolderError(ErrorScope{3}, SE_FS_NO_FOLDER, text);
    };
    if (bridge->SupportsFolders()) {
        ErrorInfo error;
        if (!bridge->CreateFolder(root, &error)) fail("Failed to create root folder \"%s\" - %O", root, error);
        ErrorInfo prefsError;
        if (!bridge->CreateFolder(prefs, &prefsError))
            fail("Failed to create prefs folder \"%s\" - %O", prefs, prefsError);
    } else if (bridge->GetFileInfo(root, 0).GetError().IsNoSuchFile()) {
        ErrorInfo prefsError;
        if (!bridge->CreateFolder(prefs, &prefsError))
            fail("Failed to create prefs folder \"%s\" - %O", prefs, prefsError);
    }
}

void InitFilesControllerJob::TakeProbes() {
    SyncFilesController& fc = *GetController();
    std::shared_ptr<FSProbesController> probes;
    {
        CoreLockGuard lock;
        const ShareContext& ctx = *fc.shareContext;
        if (fc.GetRootPath().empty() || !ctx.probes || !ctx.bridge || !ctx.folderKey) return;
        probes = ctx.probes;
        // A new folder, or one restored before it had a bridge, has probes
        // nobody loaded: they start from what the record holds, if anything.
        if (!probes->IsLoaded()) {
            static const BencodedDict none;
            const BencodedDict& dict =
                stored_.GetType() == BENC_DICT ? static_cast<const BencodedDict&>(stored_) : none;
            const PeerID& peer = ctx.folderKey->GetPeerID();
            probes->Load(fc.settings, ctx.bridge, fc.GetPathForDiskIO(), fc.pathDelimiter, dict, fc.GetLogTag(),
                         ByteVector(peer.bytes.data(), peer.bytes.size()));
        }
    }
    // Without the core lock: the probes touch only the folder's disk, and
    // nothing reads their results before start-up completes.
    probes->TakeProbes();
}

void InitFilesControllerJob::RestoreOrCreateState() {
    SyncFilesController& fc = *GetController();
    if (stored_.GetType() == BENC_DICT) {
        // The job's own copy: the list loaders fill in what is missing.
        auto& dict = static_cast<BencodedDict&>(stored_);
        fc.Database().LoadConfig(dict);
        fc.LoadIgnoreList(dict);
        fc.LoadStreamWhiteList(dict);
        fc.LoadMutexFile(dict);
        CoreLockGuard lock;
        fc.rootFileId[0] = static_cast<uint64_t>(dict.GetInt64("id_high", 0));
        fc.rootFileId[1] = static_cast<uint64_t>(dict.GetInt64("id_low", 0));
        return;
    }
    fc.Database().Init();
    fc.InitIgnoreList();
    fc.InitStreamWhiteList();
    fc.CreateMutexFile(firstRun_);
}

void InitFilesControllerJob::RecordRootIdentity() {
    SyncFilesController& fc = *GetController();
    std::shared_ptr<FSBridgeImplBase> bridge;
    std::string folder, root;
    {
        CoreLockGuard lock;  // set again by a controller made anew, as above
        bridge = fc.shareContext->bridge;
        folder = fc.GetFolderPath();
        root = fc.GetRootPath();
    }
    SyncFileInfo info;
    if (bridge && !bridge->IsCloud() && !folder.empty()) {
        info = bridge->GetFileInfo(folder, 4);
        const FileID found = info ? info.GetFileID() : FileID{};
        const SYNC_ERROR mutexState = fc.GetMutexFileState();
        CoreLockGuard lock;
        const FileID recorded{fc.rootFileId[0], fc.rootFileId[1]};
        const FileID id = found.IsValid() ? found : recorded;
        if (recorded != id && mutexState != 0) rootReplaced_ = true;
        fc.rootFileId[0] = id.high;
        fc.rootFileId[1] = id.low;
    }
    const bool usable = info && !info.GetError().HasError();
    if (root == folder && usable) {
        fc.SetRootFileInfo(info);
    } else {
        fc.UpdateRootDeviceInfo(root);
    }
}

void InitFilesControllerJob::Finish() {
    SyncFilesController& fc = *GetController();
    const ByteVector name = fc.LogName();
    const bool withDict = stored_.GetType() != BENC_EMPTY;
    if (fc.folderDataRemoved || (!withDict && fc.IsStopping())) {
        // Removed while its databases were being opened: they go with the
        // controller, as its removal would have had them go.
        SyncDb* db = fc.database.Get();
        if (fc.folderDataRemoved && db != nullptr && !fc.ShouldRetainFileHashes()) db->SetDeleteOnDestruction(true);
        LogPrintMasked(LOG_FILES, "FC[%R]: not initialized, removed while loading / shut down while first run", &name);
        return;
    }
    // A folder without a stored record has just named its database. A
    // transfer job's run keeps to the periodic save: after a crash it starts
    // its stages over on a new database, which a found one would stall.
    const bool saveState = !withDict && fc.GetListener()->GetJobId() == 0;
    if (!fc.CompleteInit(loaded_, std::move(loadedTree_), withDict, saveState, setAside_)) return;
    LogPrintMasked(LOG_FILES, "FC[%R]: init complete", &name);
}

EntryJobState InitFilesControllerJob::GetNextState(SyncFilesController* /*fc*/) {
    if (!prepared_) Prepare();
    return EntryJobState::PerformDisk;
}

bool InitFilesControllerJob::Perform(SyncFilesController* /*fc*/) {
    if (PerformDisk()) return true;
    SyncFilesController& fc = *GetController();
    if (!fc.diskIO) return true;
    if (WakesDiskWorker() && !readFailed_) {
        fc.diskIO->QueueJob(std::unique_ptr<Worker::Job>(this), fc.GetDatabaseQueueParams().driveId, true);
        return false;
    }
    // The quiet retries are used up: the next run comes a second later, on
    // the core thread's clock, rather than spinning the disk worker.
    auto holder = std::make_shared<std::unique_ptr<InitFilesControllerJob>>(this);
    std::weak_ptr<SyncFilesController> ref = fc.weak_from_this();
    SyncMessageThread::Get().PostTask([ref, holder] {
        const std::shared_ptr<SyncFilesController> controller = ref.lock();
        if (!controller) return;
        CoreLockGuard lock;
        controller->ParkInitJob(std::move(*holder));
    });
    return false;
}

bool InitFilesControllerJob::Complete(SyncFilesController* /*fc*/) {
    Finish();
    return true;
}

void InitRetryTimer::SecondsTick() {
    if (job_ && ::CoreNow.load(std::memory_order_relaxed) >= due_) fc_->ResumeParkedInitJob();
}
