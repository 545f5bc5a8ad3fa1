#pragma once
// The on-demand volume of one folder: the folder's storage directory served
// through the volume driver (FuseDriver.h) at a mount point of the user's
// choice. This file holds the object and its mount lifecycle: start, the
// loop thread that mounts and runs the driver's session loop, the
// per-second supervision, the unmount paths and shutdown, and the dispatch
// of the requests the operation table makes (FuseRequest.h).
//
// Threads:
// - Core thread (core lock held): construction, Start, OnTimer, Shutdown,
//   the unmount message, every strategy hook, waitingRequests.
// - The loop thread (one per volume): the mount, the session loop (the
//   driver calls the operation table there) and the teardown.
// - Any thread: GetState, ReportError (under reportMutex_).
// - The process-wide volume disk pool (one thread): the kernel-cache
//   notifications of every volume, under mountMutex and only while mounted.
// mountMutex guards session and the mount, the session exit and the
// teardown; the process-wide mount-call mutex is taken inside it around the
// driver's mount call only. loopThreadMutex guards loopThread. queueMutex
// guards incomingRequests, exclusiveRunning and coreBatch; no request is
// destroyed under it. handlesMutex guards openHandles. state, shuttingDown,
// stateChanged, diskUsageChanged, closedForRequests and activeRequests are
// atomics written from several threads.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/status/ErrorReporter.h"
#include "core/status/TransferError.h"
#include "core/files/strategy/FuseVolume.h"
#include "fs/SyncFileEntry.h"
#include "volume/FuseInoTable.h"
#include "volume/FuseAttributes.h"
#include "volume/FuseProcessInfo.h"
#include "volume/FuseRequest.h"
#include "volume/FuseStorageRoot.h"

class ErrorHandler;
class FuseFileHandle;
class ScheduledTask;
class SharedScanState;
class UnusedFilesCleanupScanContext;
class SyncFilesController;
struct ProcessRequest;
struct ProcessResult;
struct fuse_session;

class FUSEVolume final : public FuseVolume,
                         public ErrorReporter<kErrorScopeOnDemandVolume>,
                         public std::enable_shared_from_this<FUSEVolume> {
public:
    enum VolumeState : int32_t {
        NEW = 0,
        STARTING = 1,
        MOUNT_FAILED = 2,
        WAITING_DRIVER = 3,
        MOUNTED = 4,
        STOPPED = 5,
    };
    static_assert(STARTING == FuseVolume::kStateMounted, "the strategies read past STARTING as mount attempted");

    // The file-system type and subtype of our mounts ("fuse.orvantifs").
    static constexpr const char kFsName[] = "orvantifs";
    static constexpr const char kMountType[] = "fuse.orvantifs";
    // Waits and retries of the unmount message.
    static constexpr int64_t kUnmountRetryMillis = 100;
    static constexpr int kUnmountAttemptsBeforeForce = 5;

    // What decides which of the folder's mount options stay on this system.
    struct MountConditions {
        bool root = false;
        // /etc/fuse.conf has a line "user_allow_other".
        bool userAllowOther = false;
        // fusermount3 exists (auto_unmount needs it, root or not).
        bool haveFusermount = false;
    };
    struct MountArgs {
        // The mount point first (the driver's program name), then the options.
        std::vector<std::string> args;
        // One line per option dropped, as logged.
        std::vector<std::string> dropped;
    };
    // The folder's fs_fuse_mount_options split at blanks, without the options
    // this system cannot honour, then "-osubtype=orvantifs" and, for a
    // read-only folder, "-oro". allow_other stays only with
    // default_permissions and for root or user_allow_other; auto_unmount only
    // with fusermount3.
    static MountArgs BuildMountArgs(const std::string& mountPoint, const std::string& options, bool readOnly,
                                    const MountConditions& conditions);
    static MountConditions ProbeMountConditions();
    // The option text fusermount3 mounts with for these mount arguments, as
    // the driver would build it: "rw,nosuid,nodev", then the mount's own
    // options in order (a later one wins); the session's options stay out.
    static std::string HelperMountOptions(const std::vector<std::string>& args);

    // Our own mount at the mount point in a /proc/self/mountinfo text: the
    // mount point field (octal escapes undone) equals it and the type is
    // "fuse.orvantifs".
    static bool MountInfoHasOwnMount(const std::string& mountInfo, const std::string& mountPoint);

    // The system calls the unmount paths make; tests swap them.
    struct SystemCalls {
        int (*umount2)(const char* target, int flags);
        ProcessResult (*runProcess)(const ProcessRequest& request);
        // Mounts that need fusermount3 start it here, not in the driver.
        bool mountThroughHelper = false;
    };
    static bool MountsThroughHelper();
    static void SetSystemCallsForTesting(const SystemCalls* calls);
    // The driver's device node ("/dev/fuse"); empty restores it.
    static void SetDevicePathForTesting(const std::string& path);
    static std::string DevicePath();
    static bool IsDriverDevicePresent();
    // The fusermount3 path; empty when none is installed.
    static std::string FusermountPath();

    // Installs the maker that gives on-demand folders this volume.
    static void InstallMaker();

    FUSEVolume(SyncFilesController* fc, std::string mountPoint, std::weak_ptr<ErrorHandler> errors);
    ~FUSEVolume() override;

    // ---- FuseVolume (core thread)
    void Start() override;
    void Stop() override { Shutdown(); }
    void OnTimer() override;
    int GetState() const override { return state.load(std::memory_order_acquire); }
    const std::string& GetMountPath() const override { return mountPoint; }
    bool HasNoOpenHandles() const override;
    std::vector<PendingRequest> GetPendingRequests() const override;
    // ---- Local copies and space management (FUSEVolumeLocalCopies.cpp)
    // Core thread. Requests that need a file's content call
    // SelectFileForDownload and then wait for the entry; the strategy's
    // hooks resume, abort or cancel them. Log lines go behind the volume's
    // prefix.
    void SelectFileForDownload(SyncFileEntry* entry);
    void OnEntryDownloaded(SyncFileEntry* entry) override;
    void OnEntryDownloadFailed(SyncFileEntry* entry) override;
    std::vector<FileEntryWeakPtr> OnDownloadCancelled(SyncFileEntry* entry) override;
    // existing: the previous record or null; remote: the new record, a
    // standalone one that carries its root record.
    void OnGotFileFromRemote(SyncFileEntry* existing, SyncFileEntry* remote) override;
    void OnInsertedFileFromRemote(SyncFileEntry* entry, bool same, bool skip) override;
    bool ShouldPerformFileEntryJobForInsertedEntry(SyncFileEntry* entry, const PeerID* peer) override;
    bool CanPerformJobForKnownState(SyncFileEntry* entry, const PVInfo& known) override;
    void CheckFreeUpByTimeout(SyncFileEntry* entry, const SyncFileInfo& info, bool flag) override;
    bool CanFreeUpFileSpace(SyncFileEntry* entry, bool force) override;
    // Moves a deselected local copy to the folder's trash.
    SyncFileEntry::ErrorStatus ApplyEntryState(SyncFileEntry* entry, const SyncFileInfo& current,
                                               const SyncFileInfo& target, FileID& fileId) override;
    void OnTorrentUnloaded(SyncFileEntry* entry) override;
    void OnEntryHasRemoteCopy(SyncFileEntry* entry) override;
    // Deletes the local copy of a file; the entry stays in the tree,
    // deselected and dehydrated.
    void FreeUpFileSpace(SyncFileEntry* entry);
    // The "CleanupUnusedFiles" task; false: again next second.
    bool OnCleanupUnusedFiles();
    // A folder-size scan unless one runs.
    void UpdateFolderStat();
    // The last finished folder-size scan; null before one.
    const std::shared_ptr<const SharedScanState>& GetFolderStat() const { return folderStat; }
    // Path components below the storage folder.
    FuseInoNode FindInoByPath(const std::vector<std::string_view>& names) const;
    FuseInoNode FindInoOfEntry(const SyncFileEntry* entry) const;
    void ForgetInoOfEntry(uint64_t ino, const SyncFileEntry* entry);

    // ---- Scans and the cache clean-up
    void OnPeriodicScanFinished(const ScanContext& scan) override;
    CoTask::LazyTask CoOnFolderScanned(const ScanContext* scan, std::string parentPath, const ScannedChildren& names,
                                       CoUtil::Scheduler& scheduler) override;
    void OnCacheSizeExceeded(uint64_t bytesToFree) override;

    // ---- Lifecycle (core thread)
    // A second call does nothing.
    void Shutdown();
    // Posts the unmount message; it waits while STARTING or while requests
    // live, and retries failures, always kUnmountRetryMillis later.
    static void QueueUnmount(std::shared_ptr<FUSEVolume> volume);
    // Require: not STARTING, no live request. True when unmounted (or not
    // mounted).
    bool Unmount();
    void ForceUnmountIfMounted();
    // umount2(MNT_DETACH) as root, else "fusermount3 -u -z".
    static bool ForceUnmount(const std::string& path);

    // Code 0 clears the volume's error. Any thread.
    void ReportError(SYNC_ERROR code, bool force, const std::string& text);

    // ---- What the request framework uses
    bool IsShuttingDown() const { return shuttingDown.load(std::memory_order_acquire); }
    bool IsClosedForRequests() const { return closedForRequests.load(std::memory_order_acquire); }
    bool HasNoActiveRequests() const { return activeRequests.load(std::memory_order_acquire) == 0; }
    // False while STARTING, else no live request.
    bool IsIdle() const;
    std::atomic<uint64_t>& ActiveRequests() { return activeRequests; }
    // The driver's operation table: one adapter per operation.
    static const struct fuse_lowlevel_ops& Operations();
    // Any thread (the adapters on the loop thread, the resume after an
    // exclusive request on the core thread). Queues the request and
    // dispatches the queue unless an exclusive request is in progress;
    // null resumes after one. Requests are destroyed outside queueMutex.
    void ProcessRequest(std::unique_ptr<FuseRequest> request);
    // Core thread: the request's first core step and where it leads.
    void PerformRequest(std::unique_ptr<FuseRequest> request);
    // Core or loop thread: the disk step on the folder's disk pool; EAGAIN
    // when the folder has no disk work left to run.
    void RunRequestOnDisk(std::unique_ptr<FuseRequest> request);
    // Core thread: the disk step as one of the folder's entry jobs.
    void RunRequestAsEntryJob(std::unique_ptr<FuseRequest> request);
    bool CanProcessRequests() const { return !IsShuttingDown() && !IsClosedForRequests(); }
    // Core thread.
    FuseProcessInfo GetProcessInfo(uint32_t pid);
    // The caller's program for a log line; nothing is looked up while the
    // volume's lines are off.
    std::string ProcessPathForLog(uint32_t pid);
    bool IsDownloadBlocked(uint32_t pid, SyncFileEntry* entry);
    // Core thread: parks a request until its entries are there.
    void AddWaitingRequest(std::unique_ptr<FuseRequest> request);
    // Loop thread: a request received and not yet dispatched.
    void AddIncomingRequest(std::unique_ptr<FuseRequest> request);
    void MarkStateChanged() { stateChanged.store(true, std::memory_order_release); }
    void MarkDiskUsageChanged() { diskUsageChanged.store(true, std::memory_order_release); }
    void CloseForRequests() { closedForRequests.store(true, std::memory_order_release); }
    // A descriptor the loop thread closes at its end.
    void AddDescriptorToClose(int fd);
    void AddOpenHandle(FuseFileHandle* handle);
    void RemoveOpenHandle(FuseFileHandle* handle);
    // Drops one reference of the handle; whoever drops the last reports a
    // written file's names as changed (through the inode table: the last
    // reference of a written handle goes on the core thread), closes the
    // descriptor off the core and loop threads and frees the record.
    // Nothing for null.
    void ReleaseHandle(FuseFileHandle* handle);
    // Core thread, once the session is gone: the references the driver
    // held for files it never released (no release comes any more).
    void ReleaseDriverReferences();
    // The open files of ino lose the number: its last name is gone.
    void ClearHandlesIno(uint64_t ino);
    // Core thread.
    FuseInoTable& GetInoTable() { return inoTable; }
    // Opened by the loop thread before it mounts; any disk worker after.
    const FuseStorageRoot& GetStorageRoot() const { return storageRoot; }
    FuseTreeStatContext GetTreeStatContext() const;
    // The folder's name in log lines.
    const std::string& GetLogName() const { return logName; }
    SyncFilesController* GetController() const { return controller; }
    // The session while mounted (null otherwise); the caller holds
    // GetMountMutex.
    fuse_session* GetSession() const { return session; }
    std::mutex& GetMountMutex() { return mountMutex; }
    // The driver capabilities the session's init settled on (FUSE_CAP_*):
    // set on the loop thread before the first request, read by requests on
    // any thread; 0 until then.
    void SetSessionCapabilities(uint32_t want) { sessionCapabilities.store(want, std::memory_order_release); }
    bool HasSessionCapability(uint32_t cap) const {
        return (sessionCapabilities.load(std::memory_order_acquire) & cap) == cap;
    }
    // Any thread, for an open of a local file (handle, its descriptor's
    // stat): whether the kernel may keep what it cached of the file. Only
    // when the open before found the same content (the same file, size,
    // modification and change times: any change of the data or a file put
    // in its place changes one of them) and no open file of the number has
    // read another file since; that is noted here for the next open.
    bool KeepsKernelCache(const FuseFileHandle& handle, const struct stat& st);
    uint32_t GetAgentUid() const { return agentUid; }
    uint32_t GetAgentGid() const { return agentGid; }
    uint32_t GetAgentPid() const { return agentPid; }
    dev_t GetMountPointDevice() const { return mountPointDevice; }
    int64_t GetBlockSize() const { return blockSize; }
    // Any thread: every request object from its construction to its
    // destruction, whoever holds it, under liveRequestsMutex (a request's
    // reply lock is taken inside it).
    void AddLiveRequest(FuseRequest* request);
    void RemoveLiveRequest(FuseRequest* request);
    // Core thread: answers ETIMEDOUT every live request created
    // fs_fuse_request_timeout or more steady seconds ago and not answered
    // yet, wherever it is held: waiting, handed to another owner, or on a
    // disk or entry job that never ends. Its holder answers nothing later.
    void AnswerTimedOutRequests();
    // Any thread: the same for requests created `seconds` or more ago.
    void AnswerRequestsOlderThan(int64_t seconds);
    // Any thread: no live request still has to answer the driver, so the
    // session may go even while answered requests live on with a holder
    // that never ends.
    bool AreLiveRequestsAnswered();

private:
    // The handles whose driver reference was still held, that reference
    // taken from each.
    std::vector<FuseFileHandle*> TakeDriverReferences();
    void StartLoopThread();
    void StopLoopThread();
    void FuseLoopThread();
    // Loop thread steps; false ends the thread.
    bool CheckMountPoint();
    bool MountAndCreateSession();
    void Teardown();
    void UpdateMountedNotification();
    void RequestStateNotification();
    // The disk step queued; an answered request (no disk work left) comes
    // back for the caller to destroy.
    std::unique_ptr<FuseRequest> QueueOnDisk(std::unique_ptr<FuseRequest> request);
    // Hands a request to the core thread in the open batch, or in a new one
    // with its task; an answered request that must go outside queueMutex
    // when no task could be posted.
    struct CoreBatch;
    std::unique_ptr<FuseRequest> SendToCore(std::unique_ptr<FuseRequest> request);
    void AbortWaitingRequests(int err);
    void AbortStaleWaitingRequests();
    void AnswerIncomingRequests(int err);
    // ---- Local copies (FUSEVolumeLocalCopies.cpp)
    // Made once, at the first start.
    void CreateCleanupTask();
    // OnTimer: the downloads whose block is over may start again.
    void DropExpiredAbandonedDownloads(int64_t nowSteady);
    bool IsAbandoned(const SyncFileEntry* entry) const;
    // A waiting request answered err and destroyed; the next one.
    std::list<std::unique_ptr<FuseRequest>>::iterator DropWaiting(std::list<std::unique_ptr<FuseRequest>>::iterator it,
                                                                  int err);
    // The volume disk pool: kernel-cache notifications of the volume.
    struct KernelNotice;
    void NotifyKernel(const KernelNotice& notice);
    // Keeps SyncManager::MountedVolumeCount: the exchange sees each entry
    // into and exit from MOUNTED once, whichever thread changes the state.
    void SetState(VolumeState s);
    void Log(const char* fmt, ...) const;
    void LogAlways(const char* fmt, ...) const;

    const std::string mountPoint;
    std::atomic<bool> shuttingDown{false};
    std::atomic<uint64_t> activeRequests{0};
    std::mutex liveRequestsMutex;
    // Linked through the requests themselves.
    FuseRequest* liveRequests = nullptr;
    fuse_session* session = nullptr;
    // The mount fusermount3 made for the session (loop thread only): the
    // device descriptor the session owns, and the helper with its socket
    // while it stays to unmount once the socket closes.
    struct HelperMount {
        int device = -1;
        int socket = -1;
        pid_t pid = -1;
    };
    HelperMount helper;
    // Mounts through fusermount3 started here; the descriptor, or -1.
    int MountThroughHelper();
    // Closes the helper's socket and waits for it to end (bounded).
    void EndHelper();
    std::vector<std::string> mountArgs;
    std::mutex mountMutex;
    std::unique_ptr<std::thread> loopThread;
    std::mutex loopThreadMutex;
    // From StartLoopThread until the loop thread's last line.
    std::atomic<bool> loopThreadRunning{false};
    SyncFilesController* const controller;
    // The folder's name in log lines ("%R").
    const std::string logName;
    // The folder's storage directory.
    const std::string folderPath;
    std::list<std::unique_ptr<FuseRequest>> waitingRequests;
    std::mutex queueMutex;
    bool exclusiveRunning = false;
    std::list<std::unique_ptr<FuseRequest>> incomingRequests;
    // The batch whose core task has not started yet; owned by that task.
    std::weak_ptr<CoreBatch> coreBatch;
    // Guarded by queueMutex: written by the request framework, closed by the
    // loop thread.
    std::vector<int> descriptorsToClose;
    // Guarded by handlesMutex: the last reference may go on any thread.
    std::set<FuseFileHandle*> openHandles;
    mutable std::mutex handlesMutex;
    const uint32_t agentPid;
    const uint32_t agentUid;
    const uint32_t agentGid;
    FuseInoTable inoTable;
    FuseProcessInfoCache processInfoCache;
    FuseStorageRoot storageRoot;
    dev_t mountPointDevice = 0;
    int64_t blockSize = 4096;
    std::atomic<int32_t> state{NEW};
    // fs_fuse_request_timeout as the loop thread started: its bound on the
    // wait for live requests.
    int64_t requestTimeoutSeconds = 420;
    bool mountedNotified = false;
    std::atomic<bool> diskUsageChanged{true};
    std::atomic<bool> stateChanged{false};
    std::atomic<bool> closedForRequests{false};
    std::atomic<uint32_t> sessionCapabilities{0};
    struct CachedContent {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        // An open file of the number reads another file: what the kernel
        // caches may be that one's.
        bool mixed = false;
    };
    // Guarded by cachedContentMutex; emptied when it grows past a bound.
    std::unordered_map<uint64_t, CachedContent> cachedContent;
    std::mutex cachedContentMutex;
    std::mutex reportMutex_;
    // ---- Local copies; core thread.
    struct AbandonedDownload {
        // Steady seconds; the block ends at this second.
        int64_t expiry = 0;
        FileEntryWeakPtr entry;
    };
    // Downloads cancelled under waiting requests: starting them again is
    // refused for a moment, so that the same application does not bring
    // them back at once.
    std::vector<AbandonedDownload> abandonedDownloads;
    // Wall-clock seconds of the last folder-size scan's start.
    int64_t lastFolderStatTime = 0;
    bool folderStatRunning = false;
    std::shared_ptr<const SharedScanState> folderStat;
    // Bytes the next clean-up frees; 0: none pending.
    uint64_t cleanupAmount = 0;
    std::weak_ptr<UnusedFilesCleanupScanContext> cleanupContext;
    std::shared_ptr<ScheduledTask> cleanupTask;
};
