#pragma once
// CoreServices: what the parts of the core below the core object (folders,
// jobs, transfers, peers, discovery, the services, the state and status
// files) ask of it: the state file, the core state, the pools, the suspend
// states, the folder registry's lookups, the saves, and the core listener
// list. The core object (SyncManager) is the one implementation; these parts
// see it only through this class, so they never include the agent's headers.
// It owns nothing itself but the core listener list, the pointer to the
// live core object and the counts of on-demand volumes.
//
// Threads: Get() is set under the core lock when the core object is made and
// cleared after it is destroyed; it is null before and after. Every accessor
// keeps the threading of the core object's own (see core/agent/FileSync.h):
// most are for the message thread or a holder of the core lock; the listener
// calls take the core lock themselves and run on any thread, with or without
// a core object; the job services (JobCoreServices) run on any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/NetworkConnection.h"
#include "events/ListenerList.h"
#include "events/SyncCoreListener.h"
#include "fs/jobs-monitor/JobCoreServices.h"

class AgentTags;
class ArchiveCleanupController;
class BaseTransfer;
class ByteVector;
class ConsoleClient;
class CoreState;
class CoreStateFile;
class DiskIO;
class ErrorInfo;
class GlobalFileStorage;
class SuspendState;
class SyncConfig;
class SyncFilesController;
class SystemResources;
class TorrentController;
class TransferSettings;
class WorkerPool;
struct AddTransferParams;
struct PacketSender;
struct RunContext;
struct TransferPeerCounts;

using CoreListener = Listener<SyncCoreListener*>;
using CoreListenerList = ListenerList<CoreListener>;

// The process-wide core listener list; guarded by the core lock.
CoreListenerList& GetCoreListenerList();

// Walks the core listener list: fn(SyncCoreListener*) for every listener.
// Core lock held (or on the message thread).
template <class F>
void ForEachCoreListener(F&& fn) {
    GetCoreListenerList().ForEach(fn);
}

class CoreServices : public JobCoreServices {
public:
    // The live core object; null before its creation and after its end.
    static CoreServices* Get() { return instance_; }
    // A core object exists and its state file has started. Any thread may
    // ask, also while the core object is destroyed: the answer is a flag of
    // its own, not a call into that object.
    static bool IsStarted();

    // ---- Listeners (any thread; take the core lock). A listener joins the
    // core list and the lists of the folders and jobs loaded already (those
    // loaded later copy the core list).
    static bool AddListener(const CoreListener& entry);
    static bool RemoveListener(SyncCoreListener* listener);

    // ---- On-demand volumes (any thread), counted with or without a core
    // object: the core's shutdown waits for the live ones to go.
    // Live on-demand volume objects; each volume raises it while it exists.
    static std::atomic<int64_t> liveFuseVolumes;
    // On-demand volumes mounted now: each volume raises it on entering its
    // mounted state and lowers it on leaving that state, once each.
    static std::atomic<int64_t> MountedVolumeCount;

    // ---- State
    virtual CoreStateFile& GetStateFile() = 0;
    virtual CoreState& GetCoreState() = 0;
    virtual TransferSettings* GetCoreSettings() = 0;
    virtual const std::shared_ptr<SyncConfig>& GetConfig() const = 0;
    virtual std::string GetDeviceName() = 0;
    virtual const AgentTags& GetAgentTags() const = 0;
    virtual const std::string& GetDirectoryRoot() const = 0;
    virtual bool IsShutdownStarted() = 0;
    // The outcome of loading or saving a settings file, for the core state.
    virtual void OnSettingsFileResult(const char* fileName, bool succeeded) = 0;
    virtual void ForceSaveState(const std::string& reason, bool async) = 0;

    // ---- Pools and services; null before start-up and after shutdown
    virtual const std::shared_ptr<RunContext>& GetRunContext() const = 0;
    virtual const std::shared_ptr<WorkerPool>& GetWorkerPool() const = 0;
    virtual const std::shared_ptr<DiskIO>& GetDiskIO() const = 0;
    virtual int32_t GetDiskIoQueueId() const = 0;
    virtual SystemResources* GetSystemResources() const = 0;
    virtual TorrentController& GetTorrentController() const = 0;
    virtual const std::shared_ptr<ArchiveCleanupController>& GetArchiveCleanup() const = 0;
    virtual const std::shared_ptr<GlobalFileStorage>& GetGlobalFileStorage() const = 0;
    virtual ConsoleClient* GetConsoleClient() const = 0;
    virtual int32_t GetNetDefaultTimeout() const = 0;
    // The peer counts of the last per-second tick over every transfer.
    virtual TransferPeerCounts GetPeerTotals() const = 0;

    // ---- Suspend states
    virtual SuspendState& GetStopState() = 0;
    virtual SuspendState& GetPauseState() = 0;

    // ---- Folder registry (message thread or core lock)
    virtual const std::vector<BaseTransfer*>& GetTransfers() const = 0;
    virtual const std::vector<BaseTransfer*>& GetFolders() const = 0;
    virtual const std::vector<BaseTransfer*>& GetJobs() const = 0;
    virtual BaseTransfer* GetTransferById(uint64_t key) const = 0;
    virtual BaseTransfer* GetTransferByJobId(uint64_t id) const = 0;
    virtual BaseTransfer* GetTransferByShareID(const ByteVector& shareId) const = 0;
    virtual BaseTransfer* FindFolderByPath(const std::string& path) const = 0;
    // Mode 0 the folder itself, 1 also a folder holding permitted ones, 2 a
    // folder to be created; resolved gets the canonical path.
    virtual bool ResolveFolderPath(const std::string& path, int mode, std::string* resolved) const = 0;
    virtual ErrorInfo CheckFolderConflicts(const BaseTransfer* excluded, AddTransferParams& params) = 0;
    // A controller its folder let go, kept until its jobs are done.
    virtual void RetireFilesController(std::shared_ptr<SyncFilesController> controller) = 0;

    // ---- Message thread steps (the defaults of CoreHooks)
    virtual void SecondsTick() = 0;
    virtual void StopWorkerPool() = 0;
    virtual void ProcessPacket(const ByteVector& packet, const PacketSender& sender) = 0;
    // Starts the reload for a network change, or queues it behind the one running.
    virtual void ScheduleNetworkChange(NetworkConnection::ConnectionType type) = 0;

protected:
    CoreServices() = default;
    ~CoreServices() = default;
    // Under the core lock: the object Get() returns from now on.
    static void Install(CoreServices* core) { instance_ = core; }
    // The state file has started (true) or the core object is about to go.
    static void MarkStarted(bool started);

private:
    // The folders' and jobs' own listener lists.
    virtual void AddTransferListener(const CoreListener& entry) = 0;
    virtual void RemoveTransferListener(SyncCoreListener* listener) = 0;

    static CoreServices* instance_;
    static std::atomic<bool> started_;
};
