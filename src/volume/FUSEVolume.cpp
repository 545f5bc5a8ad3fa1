// The volume object: construction, start, the per-second supervision,
// shutdown, and the strategy hooks. The loop thread is FUSEVolumeLoop.cpp,
// the unmount paths and mount arguments FUSEVolumeUnmount.cpp.
#include "volume/FUSEVolume.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/files/folder/FSEvent.h"
#include "core/base/CoreServices.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/ScanContext.h"
#include "core/base/ScheduledJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/files/scan/UnusedFilesCleanupScanContext.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/FuseFileHandle.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "volume/FuseDriver.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

std::string LogNameOf(SyncFilesController* fc) {
    const std::shared_ptr<ShareContext>& ctx = fc->GetShareContextShared();
    return ctx ? ctx->GetLogName() : std::string();
}

void EmptySignalHandler(int) {}

// Once, before the first loop thread: SIGUSR1 only interrupts the driver's
// blocking read. The installing (core) thread keeps it blocked; the loop
// threads, which inherit the mask, unblock it.
void InstallLoopSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_handler = EmptySignalHandler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    });
}

}  // namespace

void FUSEVolume::InstallMaker() {
    FuseVolume::SetMaker([](SyncFilesController* fc, const std::string& mountPath, std::weak_ptr<ErrorHandler> errors) {
        return std::static_pointer_cast<FuseVolume>(std::make_shared<FUSEVolume>(fc, mountPath, std::move(errors)));
    });
}

FUSEVolume::FUSEVolume(SyncFilesController* fc, std::string mountPointPath, std::weak_ptr<ErrorHandler> errors)
    : mountPoint(std::move(mountPointPath)),
      controller(fc),
      logName(LogNameOf(fc)),
      folderPath(fc->GetFolderPath()),
      agentPid(static_cast<uint32_t>(getpid())),
      agentUid(static_cast<uint32_t>(getuid())),
      agentGid(static_cast<uint32_t>(getgid())),
      inoTable(folderPath),
      processInfoCache(StrFormat("FUSE[%s] [%p] [volume] [null]: ", logName.c_str(), static_cast<void*>(this))) {
    SetErrorHandler(std::move(errors));
}

void FUSEVolume::SetState(VolumeState s) {
    const int32_t before = state.exchange(s, std::memory_order_acq_rel);
    if (before != MOUNTED && s == MOUNTED) CoreServices::MountedVolumeCount.fetch_add(1, std::memory_order_acq_rel);
    else if (before == MOUNTED && s != MOUNTED) CoreServices::MountedVolumeCount.fetch_sub(1, std::memory_order_acq_rel);
}

FUSEVolume::~FUSEVolume() {
    StopLoopThread();
    // A volume that goes while still counted as mounted stops counting.
    if (GetState() == MOUNTED) SetState(STOPPED);
    // Nothing may answer a request after this: what is left goes unanswered
    // only when the driver is gone with the session.
    AbortWaitingRequests(ETIMEDOUT);
    AnswerIncomingRequests(ETIMEDOUT);
    // What the driver still held goes with the volume; nothing else can
    // hold a reference now.
    for (FuseFileHandle* handle : TakeDriverReferences()) {
        if (!handle->DropRef()) continue;
        if (const int fd = handle->TakeDescriptor(); fd != -1) close(fd);
        RemoveOpenHandle(handle);
        delete handle;
    }
    for (const int fd : descriptorsToClose) close(fd);
    // The last reference may go on any thread; the core thread walks its
    // tasks under the core lock.
    if (cleanupTask) {
        const CoreLockGuard lock;
        cleanupTask.reset();
    }
}

void FUSEVolume::Log(const char* fmt, ...) const {
    const std::string prefix = StrFormat("FUSE[%s] [%p] [volume] [null]: ", logName.c_str(), this);
    va_list ap;
    va_start(ap, fmt);
    LogPrintPrefixedV(LOG_FILES, prefix, fmt, ap);
    va_end(ap);
}

void FUSEVolume::LogAlways(const char* fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = StrFormat("FUSE[%s] [%p] [volume] [null]: ", logName.c_str(), this) + StrFormatV(fmt, ap);
    va_end(ap);
    LogPrint(LOG_FILES, "%s", text.c_str());
}

void FUSEVolume::ReportError(SYNC_ERROR code, bool force, const std::string& text) {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    ErrorReporter<kErrorScopeOnDemandVolume>::ReportError(kScope, code, force, text);
}

// ---- Core thread: start and supervision

void FUSEVolume::Start() {
    FuseDriver::Load();
    shuttingDown.store(false, std::memory_order_release);
    if (const std::shared_ptr<TransferSettings>& settings = controller->GetSettings()) {
        const std::shared_ptr<FSBridgeImplBase> bridge = controller->GetFSBridge();
        // A storage without notifications has none to turn off: the volume
        // reports its writes itself.
        if (!bridge || bridge->GetType() != StorageType::PosixNoNotify)
            settings->Set<bool>(tsid::enable_file_system_notifications, false, true);
        settings->Set<int>(tsid::overwrite_changes, 1, true);
        settings->Set<int>(tsid::reset_file_error_interval, 1, true);
    }
    CreateCleanupTask();
    InstallLoopSignal();
    StartLoopThread();
    UpdateMountedNotification();
}

void FUSEVolume::StartLoopThread() {
    const std::lock_guard<std::mutex> lock(loopThreadMutex);
    // A second start of a live volume (the controller initialises its
    // strategy more than once) must not wait on a session loop that only an
    // unmount ends: the core thread would hang with it.
    if (loopThreadRunning.load(std::memory_order_acquire)) {
        Log("loop thread is running already");
        return;
    }
    if (loopThread && loopThread->joinable()) loopThread->join();
    const FilesControllerStrategy* strategy = controller->GetStrategy().get();
    const bool readOnly = strategy != nullptr && strategy->GetStrategy() != 0;
    std::string options;
    if (const std::shared_ptr<TransferSettings>& settings = controller->GetSettings()) {
        options = settings->Get<std::string>(tsid::fs_fuse_mount_options);
        requestTimeoutSeconds = settings->Get<int>(tsid::fs_fuse_request_timeout);
    }
    // Built here, on the core thread: the loop thread reads no controller state.
    MountArgs built = BuildMountArgs(mountPoint, options, readOnly, ProbeMountConditions());
    for (const std::string& line : built.dropped) Log("%s", line.c_str());
    mountArgs = std::move(built.args);
    SetState(STARTING);
    loopThreadRunning.store(true, std::memory_order_release);
    loopThread = std::make_unique<std::thread>([this] { FuseLoopThread(); });
}

void FUSEVolume::StopLoopThread() {
    {
        const std::lock_guard<std::mutex> lock(mountMutex);
        if (session != nullptr) {
            if (const FuseDriverTable* driver = FuseDriver::Get()) driver->session_exit(session);
        }
    }
    const std::lock_guard<std::mutex> lock(loopThreadMutex);
    if (!loopThread) return;
    if (loopThread->joinable()) {
        pthread_kill(loopThread->native_handle(), SIGUSR1);
        loopThread->join();
    }
    loopThread.reset();
}

bool FUSEVolume::IsIdle() const {
    if (GetState() == STARTING) return false;
    return HasNoActiveRequests();
}

void FUSEVolume::UpdateMountedNotification() {
    const bool mounted = GetState() == MOUNTED;
    if (mounted == mountedNotified) return;
    mountedNotified = mounted;
    FilesControllerListener* listener = controller->GetListener();
    if (listener == nullptr) return;
    if (mounted) listener->OnFuseMounted();
    else listener->OnFuseUnmounted();
}

void FUSEVolume::RequestStateNotification() {
    FilesControllerTasks* tasks = controller->GetTasks();
    if (tasks == nullptr || !tasks->checkMutex) return;
    const std::shared_ptr<ScheduledTask>& task = tasks->checkMutex->GetTask();
    if (!task) return;
    if (controller->GetMutexFileState() != 0) task->Schedule("fuse");
    else task->ForceRun("fuse");
}

void FUSEVolume::OnTimer() {
    if (IsClosedForRequests()) {
        AbortWaitingRequests(ETIMEDOUT);
        if (GetState() != STOPPED) {
            stateChanged.store(false, std::memory_order_release);
            RequestStateNotification();
            return;
        }
        closedForRequests.store(false, std::memory_order_release);
    }
    DropExpiredAbandonedDownloads(SyncMessageThread::SteadySeconds());
    if (diskUsageChanged.load(std::memory_order_acquire)) {
        const std::shared_ptr<TransferSettings>& settings = controller->GetSettings();
        const int64_t interval = settings ? settings->Get<int>(tsid::fs_update_disk_stat_interval) : 3600;
        if (CoreWallNow.load(std::memory_order_relaxed) - lastFolderStatTime > interval) UpdateFolderStat();
    }
    if (stateChanged.exchange(false, std::memory_order_acq_rel)) RequestStateNotification();
    if (!IsShuttingDown()) {
        UpdateMountedNotification();
        const int32_t now = GetState();
        if (controller->GetMutexFileState() == 0 &&
            (now == STOPPED || (now == WAITING_DRIVER && IsDriverDevicePresent()))) {
            Log("restarting fuse loop thread");
            AbortWaitingRequests(ETIMEDOUT);
            StartLoopThread();
        }
    }
    AbortStaleWaitingRequests();
    // After the waiting ones took their own way out: the requests other
    // holders keep.
    AnswerTimedOutRequests();
}

void FUSEVolume::Shutdown() {
    if (shuttingDown.exchange(true, std::memory_order_acq_rel)) return;
    AbortWaitingRequests(ETIMEDOUT);
    // Here, on the core thread: a stopped volume cleans nothing up.
    cleanupTask.reset();
    if (mountedNotified) {
        mountedNotified = false;
        if (FilesControllerListener* listener = controller->GetListener()) listener->OnFuseUnmounted();
    }
    QueueUnmount(shared_from_this());
}

// ---- Requests the volume holds

void FUSEVolume::AddWaitingRequest(std::unique_ptr<FuseRequest> request) {
    if (request) waitingRequests.push_back(std::move(request));
}

void FUSEVolume::AddIncomingRequest(std::unique_ptr<FuseRequest> request) {
    if (!request) return;
    const std::lock_guard<std::mutex> lock(queueMutex);
    incomingRequests.push_back(std::move(request));
}

FuseTreeStatContext FUSEVolume::GetTreeStatContext() const {
    FuseTreeStatContext context;
    context.uid = agentUid;
    context.gid = agentGid;
    context.device = mountPointDevice;
    return context;
}

bool FUSEVolume::HasNoOpenHandles() const {
    const std::lock_guard<std::mutex> lock(handlesMutex);
    return openHandles.empty();
}

void FUSEVolume::AddOpenHandle(FuseFileHandle* handle) {
    const std::lock_guard<std::mutex> lock(handlesMutex);
    openHandles.insert(handle);
}

void FUSEVolume::RemoveOpenHandle(FuseFileHandle* handle) {
    const std::lock_guard<std::mutex> lock(handlesMutex);
    openHandles.erase(handle);
}

std::string FUSEVolume::ProcessPathForLog(uint32_t pid) {
    return IsLogMaskEnabled(LOG_FILES) ? GetProcessInfo(pid).path : std::string();
}

FuseProcessInfo FUSEVolume::GetProcessInfo(uint32_t pid) {
    const std::shared_ptr<TransferSettings>& settings = controller->GetSettings();
    const std::string blockList = settings ? settings->Get<std::string>(tsid::fs_fuse_download_block_list) : std::string();
    return processInfoCache.Get(static_cast<pid_t>(pid), blockList);
}

bool FUSEVolume::IsDownloadBlocked(uint32_t pid, SyncFileEntry* entry) {
    return IsAbandoned(entry) || GetProcessInfo(pid).blocked;
}

void FUSEVolume::ReleaseHandle(FuseFileHandle* handle) {
    if (handle == nullptr || !handle->DropRef()) return;
    if (handle->IsWritten() && handle->GetIno() != 0) {
        // Every name of the file (hard links included) changed with it; the
        // storage's own notifications are off while the volume serves it.
        for (const FuseInoNode& node : inoTable.FindAll(handle->GetIno()))
            controller->Watch().PostFSEvent(FSEvent(inoTable.GetInoPath(*node, *controller), *controller),
                                            FSEventPostOptions{});
    }
    if (const int fd = handle->TakeDescriptor(); fd != -1) {
        const std::shared_ptr<DiskIO>& diskIO = controller->GetDiskIO();
        // A controller about to shut down runs no more disk work: the loop
        // thread closes what is left when it ends.
        if (controller->IsStopping() || !diskIO) AddDescriptorToClose(fd);
        else diskIO->RunAsync(controller->GetDriveId(), [fd] { close(fd); }, [] {});
    }
    RemoveOpenHandle(handle);
    delete handle;
}

std::vector<FuseFileHandle*> FUSEVolume::TakeDriverReferences() {
    std::vector<FuseFileHandle*> held;
    // Under the mutex a handle of the set is not yet freed: it leaves the
    // set before it is deleted.
    const std::lock_guard<std::mutex> lock(handlesMutex);
    for (FuseFileHandle* handle : openHandles)
        if (handle->TakeDriverReference()) held.push_back(handle);
    return held;
}

void FUSEVolume::ReleaseDriverReferences() {
    const std::vector<FuseFileHandle*> held = TakeDriverReferences();
    if (held.empty()) return;
    Log("releasing %LZ files the ended session left open", held.size());
    for (FuseFileHandle* handle : held) ReleaseHandle(handle);
    // No loop runs now to close what a stopping controller left.
    std::vector<int> descriptors;
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        if (loopThreadRunning) return;
        descriptors.swap(descriptorsToClose);
    }
    for (const int fd : descriptors) close(fd);
}

void FUSEVolume::AddDescriptorToClose(int fd) {
    const std::lock_guard<std::mutex> lock(queueMutex);
    descriptorsToClose.push_back(fd);
}

void FUSEVolume::AbortWaitingRequests(int err) {
    // Taken out first: an answer may lead to new requests being parked.
    std::list<std::unique_ptr<FuseRequest>> doomed;
    doomed.swap(waitingRequests);
    for (const std::unique_ptr<FuseRequest>& request : doomed) request->ReplyError(err);
}

void FUSEVolume::AnswerIncomingRequests(int err) {
    std::list<std::unique_ptr<FuseRequest>> doomed;
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        doomed.swap(incomingRequests);
    }
    for (const std::unique_ptr<FuseRequest>& request : doomed) request->ReplyError(err);
}

namespace {

// A peer that may still send the entry: connected or seen within the last
// `window` seconds, and not known to lack it.
bool CanSupply(const SyncPeer& peer, const SyncFileEntry& entry, int64_t wallNow, int64_t window) {
    if (!peer.IsOnline() && wallNow - peer.GetLastSeen() > window) return false;
    const FilesAvailability* availability = peer.GetAvailability();
    return availability == nullptr || !availability->CannotSupply(entry);
}

}  // namespace

void FUSEVolume::AbortStaleWaitingRequests() {
    if (waitingRequests.empty()) return;
    const std::shared_ptr<TransferSettings>& settings = controller->GetSettings();
    const int64_t timeout = settings ? settings->Get<int>(tsid::fs_fuse_request_timeout) : 420;
    const int64_t noPeersTimeout = settings ? settings->Get<int>(tsid::fs_fuse_no_peers_timeout) : 10;
    const int64_t now = SyncMessageThread::SteadySeconds();
    const int64_t wallNow = CoreWallNow.load(std::memory_order_relaxed);
    // A copy: answering a request may change the folder's list.
    FilesControllerListener::PeerList peers;
    if (noPeersTimeout != 0) {
        if (FilesControllerListener* listener = controller->GetListener()) peers = listener->GetPeers();
    }
    for (auto it = waitingRequests.begin(); it != waitingRequests.end();) {
        FuseRequest& request = **it;
        if (noPeersTimeout != 0) {
            bool supplied = true;
            for (const FuseRequest::WaitItem& item : request.WaitList()) {
                // An entry gone meanwhile waits for no peer.
                const SyncFileEntry* entry = item.entry.Get();
                if (entry == nullptr) continue;
                supplied = std::any_of(peers.begin(), peers.end(), [&](const std::shared_ptr<SyncPeer>& peer) {
                    return peer && CanSupply(*peer, *entry, wallNow, noPeersTimeout);
                });
                if (!supplied) break;
            }
            if (!supplied) {
                request.AbortDownloads();
                Log("aborting pending request [%p] [%s] [%s], no online peers", static_cast<void*>(&request),
                    request.GetName(), request.GetPath().c_str());
                it = DropWaiting(it, ETIMEDOUT);
                continue;
            }
        }
        if (now - request.GetCreatedSecond() < timeout) {
            ++it;
            continue;
        }
        Log("aborting pending request [%p] [%s] [%s], request timed out", static_cast<void*>(&request),
            request.GetName(), request.GetPath().c_str());
        it = DropWaiting(it, ETIMEDOUT);
    }
}

std::vector<FuseVolume::PendingRequest> FUSEVolume::GetPendingRequests() const {
    std::vector<PendingRequest> result;
    for (const std::unique_ptr<FuseRequest>& request : waitingRequests)
        result.push_back(
            PendingRequest{request->GetName(), request->GetWaitsFor(), static_cast<int32_t>(request->GetPid())});
    return result;
}

// ---- Scans and the cache clean-up

CoTask::LazyTask FUSEVolume::CoOnFolderScanned(const ScanContext* scan, std::string /*parentPath*/,
                                               const ScannedChildren& names, CoUtil::Scheduler& scheduler) {
    // Get logs the line for a missing driver.
    if (FuseDriver::Get() == nullptr) co_return;
    if (scan == nullptr || !scan->state) co_return;
    // Only the clean-up's own scan collects the copies it frees.
    std::shared_ptr<UnusedFilesCleanupScanContext> cleanup =
        std::dynamic_pointer_cast<UnusedFilesCleanupScanContext>(scan->state->strategy_context);
    if (!cleanup) co_return;
    std::shared_ptr<SyncFilesController> fc = controller->weak_from_this().lock();
    if (!fc) co_return;
    co_await cleanup->OnFolderScanned(std::move(fc), names, scheduler);
}
