#pragma once
// AsyncCoreListeners: core events for slow consumers. As a core listener it
// turns each notification into a record (copies and shared descriptions,
// nothing live), queues it, and a drain task ("QueueEvents", at most about
// once a second) hands the whole queue as one job to the core's "workers"
// pool, where every record reaches every AsyncListener in order.
//
// Threads: the core-listener callbacks, the queue, both caches and the drain
// run on the core thread with the core lock held; Stop runs on the thread
// that ends the program once this object has left the core's list. Delivery
// runs on a worker without the core lock, so listeners guard their own data.
// The listener list is walked by delivery (worker) and by the predicates
// (core thread); registration happens on the core thread while no delivery
// job is in flight. The jobs-in-flight count is atomic.
//
// Registration and the descriptions' JSON live with the event library, so
// consumers below the core can register; the rest lives with the core.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "errors/ErrorInfo.h"
#include "events/ListenerList.h"
#include "events/PeerID.h"
#include "events/SyncCoreListener.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"
#include "util/path/PathVector.h"

class BaseTransfer;
class BaseTransferError;
class ScheduledTask;
class ShareContext;
class SyncFileEntry;
class CoreServices;
class SyncPeer;
class TransferSize;
class WorkerPool;
struct SharedLockRecord;
struct SharedLockOwner;

class AsyncCoreListeners final : public SyncCoreListener {
public:
    // The folder or job an event concerns; built on the core thread and
    // never changed afterwards.
    struct TransferInfo {
        uint64_t id = 0;
        // 0 synchronised folder, 1 job (the transfer's kind).
        int32_t type = 0;
        // 0 master, 1 continuous master, 2 slave, 3 script-only; 4 not a job.
        int32_t jobType = 4;
        std::string name;
        std::string displayName;
        std::string metadata;
        std::string path;
        std::string rootPath;
        // CoreWallNow when the transfer was set up; 0 before.
        int64_t startTime = 0;
        bool readWrite = false;
        // Turns an entry's owner id into a PeerID; null without a files controller.
        std::shared_ptr<const ShareContext> owners;
        // What the transfer's log lines print for %R.
        ByteVector logIdentity;

        // {"path": .., "access": "RW"|"RO"}; no path when empty, no access
        // for a script-only job.
        std::string ToJson() const;
    };

    struct PeerInfo {
        // Bytes 12 to 19 of the id: the cache key.
        uint64_t key = 0;
        PeerID id;
        std::string idBase32;
        std::string idHex;
        std::string displayName;
        std::string name;
        // The stored name, else the current endpoint.
        std::string address;
        std::string displayAddress;
        // Packed: major in bits 24-31, minor 16-23, build 0-7.
        uint32_t version = 0;
    };

    // One failed connection to a tracker.
    struct TrackerErrorItem {
        SockAddr endpoint;
        // "UTP" or "TCP".
        std::string transport;
        ErrorInfo error;
    };

    using Path = PathVectorT<std::string>;

    // What a record reports; a kind's value is the index of the handler that
    // takes it.
    enum class EventKind : int32_t {
        kConfigLoaded = 0,
        kShuttingDown = 1,
        kDeviceNameChanged = 2,
        kCoreError = 3,
        kNetworkReloaded = 4,
        kSocketBufferTooSmall = 5,
        kTransferAdded = 6,
        kTransferRemoved = 7,
        kTransferStateChanged = 8,
        kTransferGotPeersFromTracker = 9,
        kTransferError = 10,
        kTransferWarning = 11,
        kTrackerError = 12,
        kTransferCommandStarted = 13,
        kTransferCommandFinished = 14,
        kTransferPaused = 15,
        kTransferResumed = 16,
        kTransferScanStarted = 17,
        kTransferScanFinished = 18,
        kTransferSyncStarted = 19,
        kTransferSyncFinished = 20,
        kTransferFailover = 21,
        kPeerFound = 22,
        kPeerLost = 23,
        kPeerError = 24,
        kPeerSyncFinished = 25,
        kRemoteFileAdded = 26,
        kRemoteFileRemoved = 27,
        kRemoteFileChanged = 28,
        kLocalFileAdded = 29,
        kLocalFileRemoved = 30,
        kLocalFileChanged = 31,
        kLocalFileDeleted = 32,
        kLocalFileRenamed = 33,
        kLocalFileArchived = 34,
        kFileDownloadingComplete = 35,
        kFileNameChanged = 36,
        kFileModified = 37,
        kFileError = 38,
        kFileDownloadFailed = 39,
        kFileSizeLimitExceeded = 40,
        kFileChangedOnReadOnly = 41,
        kFileSkipped = 42,
        kFileInvalidModificationTime = 43,
        kSharedLockRevoked = 44,
        kSharedLockOpen = 45,
        kSharedLockClose = 46,
    };
    static constexpr int kEventKinds = 47;
    static_assert(static_cast<int>(EventKind::kSharedLockClose) + 1 == kEventKinds);

    // Handler N (counting from 0) takes the kind of value N. Handlers run on a
    // worker; the two predicates run on the core thread inside the notification.
    class AsyncListener {
    public:
        virtual void OnConfigLoaded() {}
        virtual void OnShuttingDown() {}
        virtual void OnDeviceNameChanged(const std::string& /*name*/) {}
        virtual void OnCoreError(uint64_t /*code*/, const std::string& /*text*/) {}
        virtual void OnNetworkReloaded() {}
        virtual void OnSyncNetworkSocketBufferTooSmall(const std::string& /*bufferName*/,
                                                       const std::string& /*failure*/) {}
        virtual void OnTransferAdded(const TransferInfo& /*transfer*/) {}
        virtual void OnTransferRemoved(const TransferInfo& /*transfer*/) {}
        virtual void OnTransferStateChanged(const TransferInfo& /*transfer*/, int /*state*/, uint64_t /*code*/) {}
        // addressFamily is the tracker's SockAddr family (2 or 30), not a transport.
        virtual void OnTransferGotPeersFromTracker(const TransferInfo& /*transfer*/, const SockAddr& /*tracker*/,
                                                   int /*addressFamily*/, uint64_t /*peerCount*/) {}
        virtual void OnTransferError(const TransferInfo& /*transfer*/, const ErrorInfo& /*error*/) {}
        // change: 0 added, 1 removed, 2 updated.
        virtual void OnTransferWarning(const TransferInfo& /*transfer*/, int /*change*/, int /*warningType*/,
                                       const std::string& /*text*/, uint64_t /*errorCode*/) {}
        virtual void OnTrackerError(const TransferInfo& /*transfer*/, int /*change*/,
                                    const std::vector<TrackerErrorItem>& /*errors*/) {}
        virtual void OnTransferCommandStarted(const TransferInfo& /*transfer*/, const std::string& /*script*/) {}
        virtual void OnTransferCommandFinished(const TransferInfo& /*transfer*/, const std::string& /*script*/,
                                               int /*exitCode*/) {}
        virtual void OnTransferPaused(const TransferInfo& /*transfer*/, bool /*global*/) {}
        virtual void OnTransferResumed(const TransferInfo& /*transfer*/, bool /*global*/) {}
        virtual void OnTransferScanStarted(const TransferInfo& /*transfer*/, const TransferSize& /*sizes*/,
                                           bool /*initial*/) {}
        virtual void OnTransferScanFinished(const TransferInfo& /*transfer*/, const TransferSize& /*sizes*/,
                                            bool /*initial*/) {}
        virtual void OnTransferSyncStarted(const TransferInfo& /*transfer*/, const TransferSize& /*sizes*/) {}
        virtual void OnTransferSyncFinished(const TransferInfo& /*transfer*/, const TransferSize& /*sizes*/) {}
        virtual void OnTransferFailover(const TransferInfo& /*transfer*/) {}
        virtual void OnPeerFound(const TransferInfo& /*transfer*/, const PeerInfo& /*peer*/,
                                 const SockAddr& /*endpoint*/, int /*transport*/) {}
        virtual void OnPeerLost(const TransferInfo& /*transfer*/, const PeerInfo& /*peer*/,
                                const SockAddr& /*endpoint*/, int /*transport*/) {}
        virtual void OnPeerError(const TransferInfo& /*transfer*/, const PeerInfo& /*peer*/,
                                 const SockAddr& /*endpoint*/, int /*transport*/, uint64_t /*errorCode*/,
                                 const std::string& /*errorText*/, bool /*timeDifference*/) {}
        virtual void OnPeerSyncFinished(const TransferInfo& /*transfer*/, const PeerInfo& /*peer*/) {}
        virtual void OnRemoteFileAdded(const TransferInfo& /*transfer*/, const PeerID& /*peer*/,
                                       const SyncFileEntry& /*entry*/) {}
        virtual void OnRemoteFileRemoved(const TransferInfo& /*transfer*/, const PeerID& /*peer*/,
                                         const SyncFileEntry& /*entry*/) {}
        virtual void OnRemoteFileChanged(const TransferInfo& /*transfer*/, const PeerID& /*peer*/,
                                         const SyncFileEntry& /*previous*/, const SyncFileEntry& /*updated*/) {}
        virtual void OnLocalFileAdded(const TransferInfo& /*transfer*/, const SyncFileEntry& /*entry*/) {}
        virtual void OnLocalFileRemoved(const TransferInfo& /*transfer*/, const SyncFileEntry& /*entry*/) {}
        virtual void OnLocalFileChanged(const TransferInfo& /*transfer*/, const SyncFileEntry& /*entry*/) {}
        virtual void OnLocalFileDeleted(const TransferInfo& /*transfer*/, const SyncFileEntry& /*entry*/) {}
        virtual void OnLocalFileRenamed(const TransferInfo& /*transfer*/, const SyncFileEntry& /*oldEntry*/,
                                        const SyncFileEntry& /*newEntry*/) {}
        virtual void OnLocalFileArchived(const TransferInfo& /*transfer*/, const SyncFileEntry& /*entry*/) {}
        virtual void OnFileDownloadingComplete(const TransferInfo& /*transfer*/, const SyncFileEntry& /*entry*/,
                                               bool /*success*/) {}
        virtual void OnFileNameChanged(const TransferInfo& /*transfer*/, const SyncFileEntry& /*entry*/) {}
        virtual void OnFileModified(const TransferInfo& /*transfer*/, const SyncFileEntry& /*entry*/) {}
        // fixed: 0 raised, 1 fixed.
        virtual void OnFileError(const TransferInfo& /*transfer*/, const SyncFileEntry& /*entry*/, int /*fixed*/,
                                 int /*fileError*/) {}
        // flag: an active folder error already covers the file's error.
        virtual void OnFileDownloadFailed(const TransferInfo& /*transfer*/, const SyncFileEntry& /*entry*/,
                                          int /*errorCode*/, const std::string& /*errorText*/, bool /*flag*/) {}
        virtual void OnFileSizeLimitExceeded(const TransferInfo& /*transfer*/, const SyncFileEntry& /*entry*/) {}
        virtual void OnFileChangedOnReadOnly(const TransferInfo& /*transfer*/, const SyncFileEntry& /*entry*/) {}
        virtual void OnFileSkipped(const TransferInfo& /*transfer*/, const std::string& /*path*/,
                                   const std::string& /*reason*/) {}
        virtual void OnFileInvalidModificationTime(const TransferInfo& /*transfer*/, const SyncFileEntry& /*entry*/) {}
        virtual void OnSharedLockRevoked(const TransferInfo& /*transfer*/, const Path& /*path*/, int /*accessMask*/,
                                         int /*shareMask*/, bool /*byTimeout*/) {}
        virtual void OnSharedLockOpen(const TransferInfo& /*transfer*/, const Path& /*path*/,
                                      const SharedLockRecord& /*lock*/,
                                      const std::shared_ptr<SharedLockOwner>& /*owner*/) {}
        virtual void OnSharedLockClose(const TransferInfo& /*transfer*/, const Path& /*path*/) {}

        // Asked before a folder notice (kTransferWarning, kTrackerError) is
        // recorded; change is 0.
        virtual bool WantsTransferIssue(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>& notice,
                                        int change) = 0;
        // Asked before a failed download (kFileDownloadFailed) is recorded.
        virtual bool WantsFileDownloadFailure(BaseTransfer* transfer, const SyncFileEntry& entry, int errorCode,
                                              bool flag) = 0;

    protected:
        AsyncListener() = default;
        AsyncListener(const AsyncListener&) = default;
        AsyncListener& operator=(const AsyncListener&) = default;
        // Not virtual: the hub never deletes a listener.
        ~AsyncListener() = default;
    };

    // The list consumers join. Not polymorphic: a consumer below the core
    // registers through it without the hub's type information.
    class Registry {
    public:
        // A listener already registered keeps its entry (and first name).
        void Add(AsyncListener* listener, const std::string& name);
        void Remove(AsyncListener* listener);
        ListenerList<Listener<AsyncListener*>> list;
    };

    // Base of every record.
    struct Event {
        explicit Event(EventKind k) : kind(k) {}
        virtual ~Event() = default;
        EventKind kind;
    };
    struct DeviceNameChangedEvent;
    struct CoreErrorEvent;
    struct SocketTooSmallEvent;
    struct TransferEvent;
    struct TransferStateChangedEvent;
    struct TransferGotPeersFromTrackerEvent;
    struct TransferErrorEvent;
    struct TransferWarningEvent;
    struct TrackerErrorEvent;
    struct TransferGenericEvent;
    struct TransferCommandFinishedEvent;
    struct TransferScanEvent;
    struct TransferSyncEvent;
    struct PeerEvent;
    struct PeerErrorEvent;
    struct RemoteFileEvent;
    struct RemoteFileChangedEvent;
    struct FileEvent;
    struct FileRenamedEvent;
    struct FileDownloadCompletedEvent;
    struct FileErrorEvent;
    struct FileEntryErrorEvent;
    struct FileSkippedEvent;
    struct SharedLockRevokedEvent;
    struct SharedLockOpenEvent;
    struct SharedLockCloseEvent;

    using Batch = std::deque<std::unique_ptr<Event>>;

    // A tracker's address family by its endpoint pair (see FindTrackerFamily).
    using TrackerFamilyFinder = std::function<int(const SockAddr& v4, const SockAddr& v6)>;

    // Registers with the core ("AsyncCoreListeners"), then under the core
    // lock makes the drain task and takes the core's worker pool. Trackers
    // are found in the tracker client's servers unless finder is given.
    explicit AsyncCoreListeners(CoreServices& core, TrackerFamilyFinder finder = {});
    // Records still queued are destroyed undelivered.
    ~AsyncCoreListeners();
    AsyncCoreListeners(const AsyncCoreListeners&) = delete;
    AsyncCoreListeners& operator=(const AsyncCoreListeners&) = delete;

    // A listener already registered keeps its entry (and first name).
    void AddListener(AsyncListener* listener, const std::string& name) { registry_.Add(listener, name); }
    void RemoveListener(AsyncListener* listener) { registry_.Remove(listener); }
    Registry& GetRegistry() { return registry_; }
    // Leaves the core's list, waits for every delivery job to be gone, then
    // delivers what is queued and a kShuttingDown record last on the calling thread.
    // The core thread must keep draining completions meanwhile.
    void Stop();

    // ---- Core thread, core lock held
    void QueueEvent(Event* event);
    void OnDrainEventsQueueTask();
    std::shared_ptr<const TransferInfo> GetTransferInfo(BaseTransfer* transfer);
    std::shared_ptr<const TransferInfo> UpdateTransferInfo(BaseTransfer* transfer);
    std::shared_ptr<const PeerInfo> GetPeerInfo(SyncPeer* peer);
    std::shared_ptr<const PeerInfo> UpdatePeerInfo(SyncPeer* peer);

    // Every record of the batch to every listener, front to back.
    void DispatchEvents(const Batch& batch);

    // A tracker found by its endpoint pair: its SockAddr family (2 or 30),
    // kTrackerNotFound, or kTrackerGone when its object no longer exists.
    static constexpr int kTrackerNotFound = -1;
    static constexpr int kTrackerGone = -2;
    // Core thread.
    int FindTrackerFamily(const SockAddr& v4, const SockAddr& v6) const;

    // ---- Inspection
    size_t QueuedCount() const { return queue_.size(); }
    int32_t JobsInFlight() const { return jobsInFlight_->load(std::memory_order_acquire); }
    bool IsLoaded() const { return loaded_; }
    const ListenerList<Listener<AsyncListener*>>& GetListeners() const { return registry_.list; }

    // ---- SyncCoreListener
    void OnConfigLoaded() override;
    void OnDeviceNameChanged(const std::string& previousName, const std::string& newName) override;
    void OnNetworkReloaded() override;
    void OnSocketBufferTooSmall(const std::string& bufferName, const std::string& failure) override;
    void OnCoreError(const std::shared_ptr<BaseCoreError>& error) override;
    void OnTransferStateChanged(BaseTransfer* transfer) override;
    void OnTransferCommandStarted(BaseTransfer* transfer) override;
    void OnTransferCommandFinished(BaseTransfer* transfer, int exitCode) override;
    void OnFileSkipped(BaseTransfer* transfer, const std::string& path, const std::string& reason) override;
    void OnTransferAdded(BaseTransfer* transfer) override;
    void OnTransferRemoved(BaseTransfer* transfer) override;
    void OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) override;
    void OnTransferErrorAdded(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>& error) override;
    void OnTransferErrorUpdated(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>& error) override;
    void OnTransferErrorRemoved(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>& error) override;
    void OnTransferPaused(BaseTransfer* transfer, bool global) override;
    void OnTransferResumed(BaseTransfer* transfer, bool global) override;
    void OnTransferGotPeersFromTracker(BaseTransfer* transfer, const SockAddr& trackerV4, const SockAddr& trackerV6,
                                       int peerCount) override;
    void OnTransferScanStarted(BaseTransfer* transfer, bool initial) override;
    void OnTransferScanFinished(BaseTransfer* transfer, bool initial) override;
    void OnTransferSyncStarted(BaseTransfer* transfer) override;
    void OnTransferSyncFinished(BaseTransfer* transfer) override;
    void OnTransferFilesControllerLoaded(BaseTransfer* transfer) override;
    void OnTransferPropertyChanged(BaseTransfer* transfer, int property) override;
    void OnTransferFailover(BaseTransfer* transfer) override;
    void OnPeerFound(BaseTransfer* transfer, SyncPeer* peer) override;
    void OnPeerLost(BaseTransfer* transfer, SyncPeer* peer) override;
    void OnPeerError(BaseTransfer* transfer, SyncPeer* peer) override;
    void OnPeerSyncFinished(BaseTransfer* transfer, SyncPeer* peer) override;
    void OnPeerChanged(void* unused, SyncPeer* peer) override;
    void OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool success) override;
    void OnRemoteFileAdded(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID& peer) override;
    void OnLocalFileAdded(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileRenamed(SyncFileEntry* newEntry, SyncFileEntry* oldEntry, BaseTransfer* transfer) override;
    void OnRemoteFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID& peer) override;
    void OnLocalFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileChanged(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileDeleted(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileArchived(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnRemoteFileChanged(SyncFileEntry* previous, SyncFileEntry* updated, BaseTransfer* transfer,
                             const PeerID& owner) override;
    void OnFileError(BaseTransfer* transfer, SyncFileEntry* entry, const FileEntryError& error) override;
    void OnFileErrorFixed(BaseTransfer* transfer, SyncFileEntry* entry, const FileEntryError& error) override;
    void OnFileChangedOnReadOnly(BaseTransfer* transfer, SyncFileEntry* entry) override;
    void OnFileNameChanged(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileSizeLimitExceeded(BaseTransfer* transfer, SyncFileEntry* entry) override;
    void OnFileInvalidModificationTime(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileModified(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileDownloadFailed(BaseTransfer* transfer, SyncFileEntry* entry,
                              const std::shared_ptr<FileEntryError>& error) override;
    void OnSharedLockRevoked(void* unused, BaseTransfer* transfer, const std::string& path, uint32_t accessMask,
                             uint32_t shareMask, bool byTimeout) override;
    void OnSharedLockOpen(void* unused, BaseTransfer* transfer, const std::string& path, const SharedLockRecord& lock,
                          const std::shared_ptr<SharedLockOwner>& owner) override;
    void OnSharedLockClose(void* unused, BaseTransfer* transfer, const std::string& path) override;

private:
    void QueueFileEvent(EventKind kind, SyncFileEntry* entry, BaseTransfer* transfer);
    void QueueTransferEvent(EventKind kind, BaseTransfer* transfer);
    void QueuePeerEvent(EventKind kind, BaseTransfer* transfer, SyncPeer* peer);
    void QueueTransferIssue(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>& notice, int change);
    // Walks the listeners until one answers true.
    template <class F>
    bool AskListeners(F&& ask);

    std::unordered_map<uint64_t, std::shared_ptr<const TransferInfo>> transfers_;
    std::unordered_map<uint64_t, std::shared_ptr<const PeerInfo>> peers_;
    bool loaded_ = false;
    // Shared with the delivery jobs, which may be destroyed after this object
    // when the pool outlives it.
    std::shared_ptr<std::atomic<int32_t>> jobsInFlight_;
    Batch queue_;
    std::shared_ptr<WorkerPool> pool_;
    std::shared_ptr<ScheduledTask> drainTask_;
    Registry registry_;
    CoreServices* core_;
    TrackerFamilyFinder findTrackerFamily_;
    bool stopped_ = false;
};
