// The asynchronous hub on the core side: records made from core
// notifications, the two description caches, the drain task and its
// delivery jobs on the "workers" pool, and Stop.

#include "events/AsyncCoreListeners.h"

#include <chrono>
#include <thread>
#include <utility>

#include "core/services/AsyncCoreEvents.h"
#include "torrent/FileEntryError.h"
#include "core/transfer/BaseTransfer.h"
#include "core/status/CoreError.h"
#include "core/base/CoreLock.h"
#include "core/status/CoreState.h"
#include "core/base/CoreServices.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferError.h"
#include "core/status/TransferWarningTrackerError.h"
#include "fs/Worker.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"
#include "net/TrackerController.h"

namespace {

// Names this source in the assertion calls below; the number passed beside it tells the checks
// apart.
constexpr const char* kHubSource = QS_ASSERT_SOURCE("core/AsyncCoreListeners");
// Of a folder error: its text may be shown.
constexpr uint32_t kIssueTextFlag = 4;
// The three change values reach listeners unchanged as an argument of OnTransferWarning and
// OnTrackerError, so renumbering them changes what listeners see.
constexpr int kIssueAdded = 0;
// A removed issue still carries its error code, but no text.
constexpr int kIssueRemoved = 1;
constexpr int kIssueUpdated = 2;
// Tracker connection types 0 and 1 are uTP, 0 and 3 go to the IPv4 endpoint.
constexpr int kTrackerTypes = 4;

// Lock notifications bring paths as text; each lock record stores them as a Path split on '/'.
AsyncCoreListeners::Path LockPath(const std::string& path) { return AsyncCoreListeners::Path(path, '/'); }

}  // namespace

// Returns the address family on which the tracker is known, or one of the two sentinels
// kTrackerNotFound and kTrackerGone. Callers must test for both before they use the result as a
// family.
int AsyncCoreListeners::FindTrackerFamily(const SockAddr& v4, const SockAddr& v6) const {
    // The hub's sentinels are separate constants, so this ties them to the controller's. If one
    // side changed alone, a failed lookup would pass for a real family.
    static_assert(kTrackerNotFound == Tracker::Controller::kServerNotFound &&
                  kTrackerGone == Tracker::Controller::kServerGone);
    // A finder given to the constructor replaces the global controller entirely, and must return
    // the same sentinels.
    if (findTrackerFamily_) return findTrackerFamily_(v4, v6);
    return Tracker::Controller::Instance().FindServerFamily(v4, v6);
}

// The in-flight counter lives on the heap, shared with the jobs, so a job can lower it without
// touching the hub.
AsyncCoreListeners::AsyncCoreListeners(CoreServices& core, TrackerFamilyFinder finder)
    : jobsInFlight_(std::make_shared<std::atomic<int32_t>>(0)), core_(&core), findTrackerFamily_(std::move(finder)) {
    CoreServices::AddListener(CoreListener{this, "AsyncCoreListeners"});
    CoreLockGuard lock;
    // The task calls back through a raw pointer to this hub. It must therefore be dropped before
    // the hub goes away, which both Stop and the destructor do.
    drainTask_ = std::make_shared<ScheduledTask>(
        1, new ScheduledTaskVoidCallback<AsyncCoreListeners, &AsyncCoreListeners::OnDrainEventsQueueTask>(this),
        "QueueEvents");
    // May be null; OnDrainEventsQueueTask then drops its batch instead of queueing a job.
    pool_ = core.GetWorkerPool();
}

// After Stop there is nothing left to detach. Without it, records still in the queue are destroyed
// undelivered and listeners get no kShuttingDown.
AsyncCoreListeners::~AsyncCoreListeners() {
    if (stopped_) return;
    // Never stopped (start-up failed): leave the core's list and the loop.
    CoreLockGuard lock;
    CoreServices::RemoveListener(this);
    drainTask_.reset();
}

// Detaches from the core, waits for running deliveries, then delivers what is left on the calling
// thread, with kShuttingDown at the end. A second call does nothing. Call it without the core
// lock, and not from a listener callback inside a delivery job: the wait ends only when that job
// is destroyed, which cannot happen while it is still waiting here.
void AsyncCoreListeners::Stop() {
    if (stopped_) return;
    // Declared outside the locked block because it is delivered after the lock is released.
    Batch last;
    {
        // Transfers still report to their listeners on the core thread: the
        // queue is taken under the lock, and later events are dropped.
        CoreLockGuard lock;
        CoreServices::RemoveListener(this);
        // With the task gone no new job can be made, so the counter can only fall from here on.
        drainTask_.reset();
        // From now on QueueEvent deletes what it is given, which covers a notification that still
        // arrives.
        stopped_ = true;
        last = std::move(queue_);
        // A moved-from container has an unspecified content, so it is emptied explicitly.
        queue_.clear();
    }
    // Jobs are destroyed after their completion on the core thread, which
    // needs the core lock this thread no longer holds.
    while (jobsInFlight_->load(std::memory_order_acquire) != 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(10000000));
    // Added after the leftover records, so it is the last event of the last batch. It is sent even
    // when the queue was empty.
    last.push_back(std::make_unique<Event>(EventKind::kShuttingDown));
    // Runs here rather than in the pool, so listeners have been called by the time Stop returns.
    DispatchEvents(last);
}

// ---- Queue and delivery

void AsyncCoreListeners::QueueEvent(Event* event) {
    if (stopped_) {
        // The caller has already given up ownership, so the record must be freed here or it leaks.
        // It is deleted through the base type, which requires a virtual destructor in Event.
        delete event;
        return;
    }
    // Takes ownership of the raw pointer. The record is kept even if there is no drain task yet; a
    // later event then schedules the drain for both.
    queue_.emplace_back(event);
    // Once pending, scheduling again changes nothing.
    if (drainTask_ && !drainTask_->IsPending()) drainTask_->Schedule("");
}

// Moves the whole queue into one job, so events that pile up before the task runs share a single
// batch. For example, five events queued while the task is pending give one job with five records,
// delivered in the order they were queued.
void AsyncCoreListeners::OnDrainEventsQueueTask() {
    // Owns one batch from creation until destruction. The raw owner pointer stays valid because
    // Stop waits for the counter, and the counter falls only when the job is destroyed.
    class InvokeAsyncEventsTask final : public Worker::Job {
    public:
        InvokeAsyncEventsTask(Batch batch, AsyncCoreListeners* owner, std::shared_ptr<std::atomic<int32_t>> inFlight)
            : batch_(std::move(batch)), owner_(owner), inFlight_(std::move(inFlight)) {
            // Counted at creation, not in Perform, so a job still waiting in the pool is already
            // visible to Stop.
            inFlight_->fetch_add(1, std::memory_order_acq_rel);
        }
        // Lowering the counter here, and not at the end of Perform, also covers a job that is
        // destroyed without having run.
        ~InvokeAsyncEventsTask() override {
            // The release half pairs with the acquire load in Stop: once Stop reads 0, it also
            // sees the effects of the finished deliveries.
            inFlight_->fetch_sub(1, std::memory_order_acq_rel);
            batch_.clear();
        }
        bool Perform() override {
            owner_->DispatchEvents(batch_);
            return true;
        }
        // Delivery leaves no work for the completion step.
        bool Complete() override { return true; }
        const char* GetName() override { return "InvokeAsyncEventsTask"; }

    private:
        Batch batch_;
        AsyncCoreListeners* owner_;
        // The job's own share, so the counter exists for the destructor whatever happens to the
        // hub.
        std::shared_ptr<std::atomic<int32_t>> inFlight_;
    };

    // Avoids sending an empty job to the pool.
    if (queue_.empty()) return;
    auto job = std::make_unique<InvokeAsyncEventsTask>(std::move(queue_), this, jobsInFlight_);
    // Leaves the queue in a known empty state for the next events.
    queue_.clear();
    // Without a pool the job dies at the end of this function, which lowers the counter again and
    // drops the batch.
    if (pool_) pool_->Queue(std::move(job));
}

// Puts a yes-or-no question to the listeners directly, on the calling thread, before a record is
// built. It stops at the first yes and returns false when nobody is registered. Listeners see live
// core objects here, which is possible only because the call is synchronous; the queued path
// passes copies instead.
template <class F>
bool AsyncCoreListeners::AskListeners(F&& ask) {
    bool wanted = false;
    // Opens the walk that EndIteration closes. The merged list is fetched inside this pair and
    // used by reference until the end.
    registry_.list.BeginIteration();
    const auto& merged = registry_.list.Merged();
    // The test on wanted ends the walk early, so listeners after the first yes are not asked.
    for (size_t i = 0; i < merged.size() && !wanted; ++i) {
        const Listener<AsyncListener*>& entry = merged[i];
        // Entries in the merged list can be empty; skipping them keeps the call below from
        // dereferencing null.
        if (entry.listener == nullptr) continue;
        // Publishes the entry about to be called, before the call, so that it names the right
        // listener while the callback runs.
        ListenerListDetail::g_currentListener.store(&entry, std::memory_order_relaxed);
        wanted = ask(*entry.listener);
    }
    registry_.list.EndIteration();
    return wanted;
}

// Runs on a worker for drained batches and on Stop's caller for the last one. The outer loop goes
// over events and the inner over listeners, so one event is offered to the listeners before the
// next begins. Order holds inside a batch; between two batches it depends on how the pool runs its
// jobs.
void AsyncCoreListeners::DispatchEvents(const Batch& batch) {
    for (const std::unique_ptr<Event>& record : batch) {
        const Event& e = *record;
        const int kindValue = static_cast<int>(e.kind);
        // Catches a kind outside the enumeration before it reaches the switch, where it would
        // match no case and be dropped silently.
        if (kindValue < 0 || kindValue >= kEventKinds) AssertFailed(kHubSource, 483, kAssertCode);
        // These kinds pass only the object: the walk keeps it alive.
        AsyncTransferRef held;
        // Kinds listed here are the ones whose cases dereference held. A case that uses held
        // without being listed would dereference null.
        if (e.kind == EventKind::kTransferAdded || e.kind == EventKind::kTransferRemoved ||
            e.kind == EventKind::kTransferFailover)
            held = static_cast<const TransferEvent&>(e).transfer;
        // Each cast below relies on the kind having been queued with that record type. References
        // handed to a listener point into the record, which lives until the batch is destroyed, so
        // a listener that needs the data later must copy it.
        registry_.list.ForEach([&](AsyncListener* l) {
            switch (e.kind) {
                case EventKind::kConfigLoaded: l->OnConfigLoaded(); break;
                case EventKind::kShuttingDown: l->OnShuttingDown(); break;
                case EventKind::kDeviceNameChanged:
                    l->OnDeviceNameChanged(static_cast<const DeviceNameChangedEvent&>(e).name);
                    break;
                case EventKind::kCoreError: {
                    const auto& r = static_cast<const CoreErrorEvent&>(e);
                    l->OnCoreError(r.code, r.text);
                    break;
                }
                case EventKind::kNetworkReloaded: l->OnNetworkReloaded(); break;
                case EventKind::kSocketBufferTooSmall: {
                    const auto& r = static_cast<const SocketTooSmallEvent&>(e);
                    l->OnSyncNetworkSocketBufferTooSmall(r.bufferName, r.failure);
                    break;
                }
                case EventKind::kTransferAdded: l->OnTransferAdded(*held); break;
                case EventKind::kTransferRemoved: l->OnTransferRemoved(*held); break;
                case EventKind::kTransferStateChanged: {
                    const auto& r = static_cast<const TransferStateChangedEvent&>(e);
                    l->OnTransferStateChanged(*r.transfer, r.state, r.code);
                    break;
                }
                case EventKind::kTransferGotPeersFromTracker: {
                    const auto& r = static_cast<const TransferGotPeersFromTrackerEvent&>(e);
                    l->OnTransferGotPeersFromTracker(*r.transfer, r.tracker, r.addressFamily, r.peerCount);
                    break;
                }
                case EventKind::kTransferError: {
                    const auto& r = static_cast<const TransferErrorEvent&>(e);
                    l->OnTransferError(*r.transfer, r.error);
                    break;
                }
                case EventKind::kTransferWarning: {
                    const auto& r = static_cast<const TransferWarningEvent&>(e);
                    l->OnTransferWarning(*r.transfer, r.change, r.warningType, r.text, r.errorCode);
                    break;
                }
                case EventKind::kTrackerError: {
                    const auto& r = static_cast<const TrackerErrorEvent&>(e);
                    l->OnTrackerError(*r.transfer, r.change, r.errors);
                    break;
                }
                case EventKind::kTransferCommandStarted: {
                    const auto& r = static_cast<const TransferGenericEvent&>(e);
                    // The record type is shared with pause and resume, so the string is looked
                    // for, not assumed; any other alternative means no callback.
                    if (const auto* script = std::get_if<std::string>(&r.value))
                        l->OnTransferCommandStarted(*r.transfer, *script);
                    break;
                }
                case EventKind::kTransferCommandFinished: {
                    const auto& r = static_cast<const TransferCommandFinishedEvent&>(e);
                    l->OnTransferCommandFinished(*r.transfer, r.script, r.exitCode);
                    break;
                }
                case EventKind::kTransferPaused:
                case EventKind::kTransferResumed: {
                    const auto& r = static_cast<const TransferGenericEvent&>(e);
                    const bool* global = std::get_if<bool>(&r.value);
                    // A value that is not a bool ends the case without a call, which keeps the
                    // dereferences below valid.
                    if (global == nullptr) break;
                    if (e.kind == EventKind::kTransferPaused)
                        l->OnTransferPaused(*r.transfer, *global);
                    else
                        l->OnTransferResumed(*r.transfer, *global);
                    break;
                }
                case EventKind::kTransferScanStarted: {
                    const auto& r = static_cast<const TransferScanEvent&>(e);
                    l->OnTransferScanStarted(*r.transfer, r.sizes, r.initial);
                    break;
                }
                case EventKind::kTransferScanFinished: {
                    const auto& r = static_cast<const TransferScanEvent&>(e);
                    l->OnTransferScanFinished(*r.transfer, r.sizes, r.initial);
                    break;
                }
                case EventKind::kTransferSyncStarted: {
                    const auto& r = static_cast<const TransferSyncEvent&>(e);
                    l->OnTransferSyncStarted(*r.transfer, r.sizes);
                    break;
                }
                case EventKind::kTransferSyncFinished: {
                    const auto& r = static_cast<const TransferSyncEvent&>(e);
                    l->OnTransferSyncFinished(*r.transfer, r.sizes);
                    break;
                }
                case EventKind::kTransferFailover: l->OnTransferFailover(*held); break;
                case EventKind::kPeerFound:
                case EventKind::kPeerLost: {
                    const auto& r = static_cast<const PeerEvent&>(e);
                    if (e.kind == EventKind::kPeerFound)
                        l->OnPeerFound(*r.transfer, *r.peer, r.endpoint, r.transport);
                    else
                        l->OnPeerLost(*r.transfer, *r.peer, r.endpoint, r.transport);
                    break;
                }
                case EventKind::kPeerError: {
                    const auto& r = static_cast<const PeerErrorEvent&>(e);
                    l->OnPeerError(*r.transfer, *r.peer, r.endpoint, r.transport, r.errorCode, r.errorText,
                                   r.timeDifference);
                    break;
                }
                // Uses the common peer record but hands over only the transfer and the peer;
                // endpoint and transport stay unused.
                case EventKind::kPeerSyncFinished: {
                    const auto& r = static_cast<const PeerEvent&>(e);
                    l->OnPeerSyncFinished(*r.transfer, *r.peer);
                    break;
                }
                case EventKind::kRemoteFileAdded:
                case EventKind::kRemoteFileRemoved: {
                    const auto& r = static_cast<const RemoteFileEvent&>(e);
                    if (e.kind == EventKind::kRemoteFileAdded)
                        l->OnRemoteFileAdded(*r.transfer, r.peer, r.entry);
                    else
                        l->OnRemoteFileRemoved(*r.transfer, r.peer, r.entry);
                    break;
                }
                case EventKind::kRemoteFileChanged: {
                    const auto& r = static_cast<const RemoteFileChangedEvent&>(e);
                    l->OnRemoteFileChanged(*r.transfer, r.peer, r.previous, r.updated);
                    break;
                }
                case EventKind::kLocalFileRenamed: {
                    const auto& r = static_cast<const FileRenamedEvent&>(e);
                    l->OnLocalFileRenamed(*r.transfer, r.oldEntry, r.newEntry);
                    break;
                }
                case EventKind::kFileDownloadingComplete: {
                    const auto& r = static_cast<const FileDownloadCompletedEvent&>(e);
                    l->OnFileDownloadingComplete(*r.transfer, r.entry, r.success);
                    break;
                }
                // One callback serves both the error and its repair; r.fixed tells them apart.
                case EventKind::kFileError: {
                    const auto& r = static_cast<const FileErrorEvent&>(e);
                    l->OnFileError(*r.transfer, r.entry, r.fixed, r.fileError);
                    break;
                }
                case EventKind::kFileDownloadFailed: {
                    const auto& r = static_cast<const FileEntryErrorEvent&>(e);
                    l->OnFileDownloadFailed(*r.transfer, r.entry, r.errorCode, r.errorText, r.flag);
                    break;
                }
                case EventKind::kFileSkipped: {
                    const auto& r = static_cast<const FileSkippedEvent&>(e);
                    l->OnFileSkipped(*r.transfer, r.path, r.reason);
                    break;
                }
                case EventKind::kSharedLockRevoked: {
                    const auto& r = static_cast<const SharedLockRevokedEvent&>(e);
                    l->OnSharedLockRevoked(*r.transfer, r.path, r.accessMask, r.shareMask, r.byTimeout);
                    break;
                }
                case EventKind::kSharedLockOpen: {
                    const auto& r = static_cast<const SharedLockOpenEvent&>(e);
                    l->OnSharedLockOpen(*r.transfer, r.path, r.lock, r.owner);
                    break;
                }
                case EventKind::kSharedLockClose: {
                    const auto& r = static_cast<const SharedLockCloseEvent&>(e);
                    l->OnSharedLockClose(*r.transfer, r.path);
                    break;
                }
                case EventKind::kLocalFileAdded:
                case EventKind::kLocalFileRemoved:
                case EventKind::kLocalFileChanged:
                case EventKind::kLocalFileDeleted:
                case EventKind::kLocalFileArchived:
                case EventKind::kFileNameChanged:
                case EventKind::kFileModified:
                case EventKind::kFileSizeLimitExceeded:
                case EventKind::kFileChangedOnReadOnly:
                case EventKind::kFileInvalidModificationTime: {
                    // The plain file events.
                    const auto& r = static_cast<const FileEvent&>(e);
                    // The outer case only establishes the record type. This second switch picks
                    // the callback, so a new plain file kind must be added in both places.
                    switch (e.kind) {
                        case EventKind::kLocalFileAdded: l->OnLocalFileAdded(*r.transfer, r.entry); break;
                        case EventKind::kLocalFileRemoved: l->OnLocalFileRemoved(*r.transfer, r.entry); break;
                        case EventKind::kLocalFileChanged: l->OnLocalFileChanged(*r.transfer, r.entry); break;
                        case EventKind::kLocalFileDeleted: l->OnLocalFileDeleted(*r.transfer, r.entry); break;
                        case EventKind::kLocalFileArchived: l->OnLocalFileArchived(*r.transfer, r.entry); break;
                        case EventKind::kFileNameChanged: l->OnFileNameChanged(*r.transfer, r.entry); break;
                        case EventKind::kFileModified: l->OnFileModified(*r.transfer, r.entry); break;
                        case EventKind::kFileSizeLimitExceeded: l->OnFileSizeLimitExceeded(*r.transfer, r.entry); break;
                        case EventKind::kFileChangedOnReadOnly: l->OnFileChangedOnReadOnly(*r.transfer, r.entry); break;
                        case EventKind::kFileInvalidModificationTime:
                            l->OnFileInvalidModificationTime(*r.transfer, r.entry);
                            break;
                        default: break;
                    }
                    break;
                }
            }
        });
    }
}

// ---- Caches

std::shared_ptr<const AsyncCoreListeners::TransferInfo> AsyncCoreListeners::GetTransferInfo(BaseTransfer* transfer) {
    // Returns the cached description even if the transfer has changed since. Freshness depends on
    // UpdateTransferInfo, which the property and files-controller notifications call. A miss
    // builds and stores a description, so the result is not null.
    auto it = transfers_.find(transfer->GetKey());
    if (it != transfers_.end()) return it->second;
    return UpdateTransferInfo(transfer);
}

// Builds a new description instead of editing the cached one. Records already queued may be read
// on a worker at this moment, so a published description must stay unchanged.
std::shared_ptr<const AsyncCoreListeners::TransferInfo> AsyncCoreListeners::UpdateTransferInfo(
    BaseTransfer* transfer) {
    // Job type given to sync folders, which have no job kind of their own.
    constexpr int kNotAJob = 4;
    auto info = std::make_shared<TransferInfo>();
    info->id = transfer->GetKey();
    // Type is 0 for a sync folder and 1 for every other transfer kind. A folder thus gets type 0
    // and job type 4, another transfer type 1 and the kind reported by GetJobKind.
    info->type = transfer->GetTransferKind() == BaseTransfer::kSyncFolderKind ? 0 : 1;
    info->jobType = info->type == 1 ? transfer->GetJobKind() : kNotAJob;
    info->name = transfer->GetName();
    info->displayName = info->name;
    info->metadata = transfer->GetMetadata();
    // Both the flag and the pointer are checked. Without a controller the paths, access mode and
    // owners keep their defaults until OnTransferFilesControllerLoaded rebuilds the description.
    if (transfer->HasFilesController()) {
        if (std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController()) {
            info->rootPath = controller->GetRootPath();
            info->path = info->rootPath;
            info->readWrite = transfer->IsReadWrite();
            info->owners = controller->GetShareContext();
        }
    }
    info->startTime = transfer->GetStartTime();
    info->logIdentity = transfer->GetLogIdentity();
    // The object becomes const at this point; writing to it ends before it is shared.
    std::shared_ptr<const TransferInfo> shared = std::move(info);
    // Replaces the map's pointer, not the object behind it: older records keep the description
    // that was valid when they were made.
    transfers_[shared->id] = shared;
    return shared;
}

// Works like GetTransferInfo, keyed by the short key of the peer ID. OnPeerChanged is what
// refreshes an entry that already exists.
std::shared_ptr<const AsyncCoreListeners::PeerInfo> AsyncCoreListeners::GetPeerInfo(SyncPeer* peer) {
    auto it = peers_.find(peer->GetPeerID().GetShortKey());
    if (it != peers_.end()) return it->second;
    return UpdatePeerInfo(peer);
}

// Makes a fresh snapshot and swaps it into the cache, for the same reason as UpdateTransferInfo:
// workers may still be reading the previous one.
std::shared_ptr<const AsyncCoreListeners::PeerInfo> AsyncCoreListeners::UpdatePeerInfo(SyncPeer* peer) {
    auto info = std::make_shared<PeerInfo>();
    info->id = peer->GetPeerID();
    // Must be the same short key that GetPeerInfo and OnPeerLost use, or the lookup would miss and
    // the entry would never be erased.
    info->key = info->id.GetShortKey();
    info->idBase32 = info->id.ToBase32();
    info->idHex = info->id.ToString();
    info->name = peer->GetName();
    info->displayName = info->name;
    info->address = peer->GetAddressString();
    info->displayAddress = info->address;
    info->version = peer->GetVersion();
    std::shared_ptr<const PeerInfo> shared = std::move(info);
    peers_[shared->key] = shared;
    return shared;
}

// ---- Core notifications

void AsyncCoreListeners::OnConfigLoaded() {
    // Opens OnTransferAdded, which ignores transfers that arrive earlier.
    loaded_ = true;
    for (BaseTransfer* transfer : core_->GetTransfers()) {
        GetTransferInfo(transfer);
        // The list may hold empty pointers, which are skipped. The returned descriptions are not
        // needed here; the calls only fill the cache.
        for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers())
            if (peer) GetPeerInfo(peer.get());
    }
    QueueEvent(new Event(EventKind::kConfigLoaded));
}

void AsyncCoreListeners::OnDeviceNameChanged(const std::string& /*previousName*/, const std::string& newName) {
    // An empty name is not announced, so a listener does not receive an empty string from this
    // event.
    if (newName.empty()) return;
    QueueEvent(new DeviceNameChangedEvent(EventKind::kDeviceNameChanged, newName));
}

void AsyncCoreListeners::OnNetworkReloaded() { QueueEvent(new Event(EventKind::kNetworkReloaded)); }

void AsyncCoreListeners::OnSocketBufferTooSmall(const std::string& bufferName, const std::string& failure) {
    QueueEvent(new SocketTooSmallEvent(EventKind::kSocketBufferTooSmall, bufferName, failure));
}

void AsyncCoreListeners::OnCoreError(const std::shared_ptr<BaseCoreError>& error) {
    // The error is dereferenced below for its code and message, so a null notification is dropped.
    if (!error) return;
    QueueEvent(new CoreErrorEvent(EventKind::kCoreError, static_cast<uint64_t>(error->code), error->GetMessage()));
}

// Common path for kinds that carry only a transfer. DispatchEvents casts these kinds to
// TransferEvent, so a kind with another record type must not be passed here.
void AsyncCoreListeners::QueueTransferEvent(EventKind kind, BaseTransfer* transfer) {
    QueueEvent(new TransferEvent(kind, GetTransferInfo(transfer)));
}

void AsyncCoreListeners::OnTransferAdded(BaseTransfer* transfer) {
    // Before the configuration is loaded this is noise: OnConfigLoaded walks the transfers itself
    // and sends one event for the whole set.
    if (!loaded_) return;
    QueueTransferEvent(EventKind::kTransferAdded, transfer);
}

// Not guarded by loaded_, unlike OnTransferAdded, so a removal is reported even before the
// configuration is loaded.
void AsyncCoreListeners::OnTransferRemoved(BaseTransfer* transfer) {
    // Must come before the erase. In the other order the lookup would miss, build the description
    // again and leave it in the cache for a transfer that is gone.
    QueueTransferEvent(EventKind::kTransferRemoved, transfer);
    // The queued record holds its own reference, so the description survives until listeners have
    // seen the removal.
    transfers_.erase(transfer->GetKey());
}

void AsyncCoreListeners::OnTransferFailover(BaseTransfer* transfer) {
    QueueTransferEvent(EventKind::kTransferFailover, transfer);
}

void AsyncCoreListeners::OnTransferStateChanged(BaseTransfer* transfer) {
    // Not every transfer has a folder state; the code is then 0, while the job state is still
    // sent.
    const FolderState* state = transfer->GetFolderState();
    const uint64_t code = state != nullptr ? static_cast<uint64_t>(state->GetErrorInfo().code) : 0;
    QueueEvent(new TransferStateChangedEvent(EventKind::kTransferStateChanged, GetTransferInfo(transfer),
                                             transfer->GetJobState(), code));
}

// The script text is read from the transfer now, because the worker that delivers the record has
// no access to the live transfer.
void AsyncCoreListeners::OnTransferCommandStarted(BaseTransfer* transfer) {
    QueueEvent(new TransferGenericEvent(EventKind::kTransferCommandStarted, GetTransferInfo(transfer),
                                        transfer->GetJobScript()));
}

// Reads the script again at the end of the command; it is not remembered from the start event.
void AsyncCoreListeners::OnTransferCommandFinished(BaseTransfer* transfer, int exitCode) {
    QueueEvent(new TransferCommandFinishedEvent(EventKind::kTransferCommandFinished, GetTransferInfo(transfer),
                                                transfer->GetJobScript(), exitCode));
}

void AsyncCoreListeners::OnFileSkipped(BaseTransfer* transfer, const std::string& path, const std::string& reason) {
    QueueEvent(new FileSkippedEvent(EventKind::kFileSkipped, GetTransferInfo(transfer), path, reason));
}

void AsyncCoreListeners::OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) {
    QueueEvent(new TransferErrorEvent(EventKind::kTransferError, GetTransferInfo(transfer), error));
}

// Added, updated and removed notices go through QueueTransferIssue and differ only in the change
// value.
void AsyncCoreListeners::OnTransferErrorAdded(BaseTransfer* transfer,
                                              const std::shared_ptr<BaseTransferError>& error) {
    QueueTransferIssue(transfer, error, kIssueAdded);
}

void AsyncCoreListeners::OnTransferErrorUpdated(BaseTransfer* transfer,
                                                const std::shared_ptr<BaseTransferError>& error) {
    QueueTransferIssue(transfer, error, kIssueUpdated);
}

void AsyncCoreListeners::OnTransferErrorRemoved(BaseTransfer* transfer,
                                                const std::shared_ptr<BaseTransferError>& error) {
    QueueTransferIssue(transfer, error, kIssueRemoved);
}

// Turns one notice into either a tracker error record or a general warning record. Listeners are
// asked first, so nothing is built when nobody wants the notice. Whichever branch runs, at most
// one event is queued.
void AsyncCoreListeners::QueueTransferIssue(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>& notice,
                                            int change) {
    if (!notice) return;
    // The filter runs synchronously with the live transfer and notice. One yes is enough, and the
    // event then goes to all listeners, including those that declined or were not asked.
    if (!AskListeners([&](AsyncListener& l) { return l.WantsTransferIssue(transfer, notice, 0); })) return;
    // Null when the notice is an error of another class; that is not a failure, it only selects
    // the general branch.
    const auto* warning = dynamic_cast<const TransferWarning*>(notice.get());
    // The numeric type selects the branch, and the cast inside it then confirms the class. If the
    // type matches but the class does not, the record goes out with an empty error list.
    if (warning != nullptr && warning->warning_type == TransferWarningTrackerError::kWarningType) {
        auto record = std::make_unique<TrackerErrorEvent>(EventKind::kTrackerError, GetTransferInfo(transfer), change);
        if (const auto* trackers = dynamic_cast<const TransferWarningTrackerError*>(warning)) {
            for (const auto& [key, failures] : trackers->trackers) {
                // Walking the types outside and the failures inside groups the items by type. For
                // one tracker, failures with protocols 3, 0, 3 come out as 0, 3, 3, in their
                // stored order within a type. A protocol outside 0 to 3 matches no pass and is
                // left out.
                for (int type = 0; type < kTrackerTypes; ++type) {
                    for (const TrackerFailure& failure : failures) {
                        if (failure.protocol != type) continue;
                        TrackerErrorItem item;
                        // Worked through: type 0 gives the IPv4 endpoint with UTP, 1 gives IPv6
                        // with UTP, 2 gives IPv6 with TCP and 3 gives IPv4 with TCP.
                        item.endpoint = (type == 0 || type == 3) ? key.v4 : key.v6;
                        item.transport = type <= 1 ? "UTP" : "TCP";
                        item.error = failure.error;
                        record->errors.push_back(std::move(item));
                    }
                }
            }
        }
        // Ownership passes from the smart pointer to QueueEvent, which stores or deletes the
        // record.
        QueueEvent(record.release());
        return;
    }
    auto record =
        std::make_unique<TransferWarningEvent>(EventKind::kTransferWarning, GetTransferInfo(transfer), change);
    if (warning != nullptr) record->warningType = warning->warning_type;
    // Tested on the notice itself, separately from the warning cast, so a plain error fills the
    // code and leaves the warning type at 0. The text flag is one bit: flags of 6 contain it and
    // allow the text, flags of 3 do not.
    if (const auto* error = dynamic_cast<const TransferError*>(notice.get())) {
        record->errorCode = static_cast<uint64_t>(error->error);
        // A removed notice carries no text.
        if ((error->flags & kIssueTextFlag) != 0 && change != kIssueRemoved) record->text = error->GetText();
    }
    QueueEvent(record.release());
}

// The argument is a bool, so it selects the variant's bool alternative, the one DispatchEvents
// looks for. An int passed here would be stored as an int and the callback skipped.
void AsyncCoreListeners::OnTransferPaused(BaseTransfer* transfer, bool global) {
    QueueEvent(new TransferGenericEvent(EventKind::kTransferPaused, GetTransferInfo(transfer), global));
}

void AsyncCoreListeners::OnTransferResumed(BaseTransfer* transfer, bool global) {
    QueueEvent(new TransferGenericEvent(EventKind::kTransferResumed, GetTransferInfo(transfer), global));
}

// The core reports both addresses of the tracker; listeners get just the one whose family the
// tracker lookup returns.
void AsyncCoreListeners::OnTransferGotPeersFromTracker(BaseTransfer* transfer, const SockAddr& trackerV4,
                                                       const SockAddr& trackerV6, int peerCount) {
    const int family = FindTrackerFamily(trackerV4, trackerV6);
    // Both sentinels are reported as failed assertions and the event is dropped, since there is no
    // family by which to choose an endpoint. They are checked apart so that the reports differ.
    if (family == kTrackerNotFound) {
        ReportAssertFailure(kHubSource, 574, kAssertCode);
        return;
    }
    if (family == kTrackerGone) {
        ReportAssertFailure(kHubSource, 581, kAssertCode);
        return;
    }
    // A family of 2 selects the IPv4 address; any other value that gets this far, such as 30,
    // selects the IPv6 one.
    const SockAddr& endpoint = family == SockAddr::kFamilyIPv4 ? trackerV4 : trackerV6;
    // The count is widened to an unsigned type, so it is expected not to be negative.
    QueueEvent(new TransferGotPeersFromTrackerEvent(EventKind::kTransferGotPeersFromTracker, GetTransferInfo(transfer),
                                                    endpoint, family, static_cast<uint64_t>(peerCount)));
}

void AsyncCoreListeners::OnTransferScanStarted(BaseTransfer* transfer, bool initial) {
    // The pointer may be null, and the object belongs to the transfer. The record therefore gets a
    // copy, or default sizes when there is none.
    const TransferSize* sizes = transfer->GetTransferSizeOrNull();
    QueueEvent(new TransferScanEvent(EventKind::kTransferScanStarted, GetTransferInfo(transfer),
                                     sizes ? *sizes : TransferSize(), initial));
}

void AsyncCoreListeners::OnTransferScanFinished(BaseTransfer* transfer, bool initial) {
    // Read again at the end, so the finished event shows the sizes after the scan, not those sent
    // with the start.
    const TransferSize* sizes = transfer->GetTransferSizeOrNull();
    QueueEvent(new TransferScanEvent(EventKind::kTransferScanFinished, GetTransferInfo(transfer),
                                     sizes ? *sizes : TransferSize(), initial));
}

void AsyncCoreListeners::OnTransferSyncStarted(BaseTransfer* transfer) {
    const TransferSize* sizes = transfer->GetTransferSizeOrNull();
    QueueEvent(new TransferSyncEvent(EventKind::kTransferSyncStarted, GetTransferInfo(transfer),
                                     sizes ? *sizes : TransferSize()));
}

void AsyncCoreListeners::OnTransferSyncFinished(BaseTransfer* transfer) {
    // As with scans, the sizes are taken anew, so start and finish can differ.
    const TransferSize* sizes = transfer->GetTransferSizeOrNull();
    QueueEvent(new TransferSyncEvent(EventKind::kTransferSyncFinished, GetTransferInfo(transfer),
                                     sizes ? *sizes : TransferSize()));
}

// No event is queued. The rebuild matters because root path, access mode and owners can be filled
// only once the controller exists.
void AsyncCoreListeners::OnTransferFilesControllerLoaded(BaseTransfer* transfer) { UpdateTransferInfo(transfer); }

// Rebuilds everything whichever property changed, and queues no event; listeners see the new
// values with the next event for this transfer.
void AsyncCoreListeners::OnTransferPropertyChanged(BaseTransfer* transfer, int /*property*/) {
    UpdateTransferInfo(transfer);
}

// Common path for the kinds read back as PeerEvent. Errors have their own record type and must not
// come through here.
void AsyncCoreListeners::QueuePeerEvent(EventKind kind, BaseTransfer* transfer, SyncPeer* peer) {
    QueueEvent(new PeerEvent(kind, GetTransferInfo(transfer), GetPeerInfo(peer), peer->GetEndpoint(),
                             peer->GetTransport()));
}

void AsyncCoreListeners::OnPeerFound(BaseTransfer* transfer, SyncPeer* peer) {
    QueuePeerEvent(EventKind::kPeerFound, transfer, peer);
}

void AsyncCoreListeners::OnPeerLost(BaseTransfer* transfer, SyncPeer* peer) {
    // Queued before the erase for the same reason as in OnTransferRemoved: the lookup would
    // otherwise put the peer back into the cache.
    QueuePeerEvent(EventKind::kPeerLost, transfer, peer);
    // The cache is keyed by peer alone, not by transfer. If the same peer is reported again, a new
    // description is built on demand.
    peers_.erase(peer->GetPeerID().GetShortKey());
}

void AsyncCoreListeners::OnPeerSyncFinished(BaseTransfer* transfer, SyncPeer* peer) {
    QueuePeerEvent(EventKind::kPeerSyncFinished, transfer, peer);
}

// Completes the record after construction, then queues it; the last error is read from the peer
// now, since a later one may replace it.
void AsyncCoreListeners::OnPeerError(BaseTransfer* transfer, SyncPeer* peer) {
    auto record = std::make_unique<PeerErrorEvent>(EventKind::kPeerError, GetTransferInfo(transfer), GetPeerInfo(peer),
                                                   peer->GetEndpoint(), peer->GetTransport());
    record->errorCode = static_cast<uint64_t>(peer->GetLastErrorCode());
    record->errorText = peer->GetLastErrorText();
    // Asked of the core state at this moment, so it tells whether the time difference error is
    // present in the core, not that it caused this peer's error.
    record->timeDifference = core_->GetCoreState().FindError(SE_MC_EXCESSIVE_TIME_DIFF, true);
    QueueEvent(record.release());
}

// Refreshes the cached description without an event. A null peer is accepted and ignored.
void AsyncCoreListeners::OnPeerChanged(void* /*unused*/, SyncPeer* peer) {
    if (peer != nullptr) UpdatePeerInfo(peer);
}

// Common path for the ten plain file kinds. The entry is copied because the core's own object may
// change or vanish before delivery.
void AsyncCoreListeners::QueueFileEvent(EventKind kind, SyncFileEntry* entry, BaseTransfer* transfer) {
    // Checked before the lookup, so an ignored notification does not fill the transfer cache
    // either.
    if (entry == nullptr) return;
    QueueEvent(new FileEvent(kind, GetTransferInfo(transfer), *entry));
}

// Separate from the plain file events because the result flag has to travel with the entry.
void AsyncCoreListeners::OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool success) {
    if (entry == nullptr) return;
    QueueEvent(new FileDownloadCompletedEvent(EventKind::kFileDownloadingComplete, GetTransferInfo(transfer), *entry,
                                              success));
}

// The core passes the entry first and the transfer second, while the record takes the transfer
// first.
void AsyncCoreListeners::OnRemoteFileAdded(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID& peer) {
    if (entry == nullptr) return;
    QueueEvent(new RemoteFileEvent(EventKind::kRemoteFileAdded, GetTransferInfo(transfer), peer, *entry));
}

void AsyncCoreListeners::OnRemoteFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID& peer) {
    if (entry == nullptr) return;
    QueueEvent(new RemoteFileEvent(EventKind::kRemoteFileRemoved, GetTransferInfo(transfer), peer, *entry));
}

void AsyncCoreListeners::OnRemoteFileChanged(SyncFileEntry* previous, SyncFileEntry* updated, BaseTransfer* transfer,
                                             const PeerID& owner) {
    // Both sides are needed for a comparison, so the event is dropped if either is missing.
    if (previous == nullptr || updated == nullptr) return;
    QueueEvent(new RemoteFileChangedEvent(EventKind::kRemoteFileChanged, GetTransferInfo(transfer), owner, *previous,
                                          *updated));
}

void AsyncCoreListeners::OnLocalFileAdded(SyncFileEntry* entry, BaseTransfer* transfer) {
    QueueFileEvent(EventKind::kLocalFileAdded, entry, transfer);
}

void AsyncCoreListeners::OnLocalFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer) {
    QueueFileEvent(EventKind::kLocalFileRemoved, entry, transfer);
}

void AsyncCoreListeners::OnLocalFileChanged(SyncFileEntry* entry, BaseTransfer* transfer) {
    QueueFileEvent(EventKind::kLocalFileChanged, entry, transfer);
}

void AsyncCoreListeners::OnLocalFileDeleted(SyncFileEntry* entry, BaseTransfer* transfer) {
    QueueFileEvent(EventKind::kLocalFileDeleted, entry, transfer);
}

// The core passes the new entry first, but the record and the listener callback take the old one
// first. The constructor call below makes that turn.
void AsyncCoreListeners::OnLocalFileRenamed(SyncFileEntry* newEntry, SyncFileEntry* oldEntry,
                                            BaseTransfer* transfer) {
    if (newEntry == nullptr || oldEntry == nullptr) return;
    QueueEvent(new FileRenamedEvent(EventKind::kLocalFileRenamed, GetTransferInfo(transfer), *oldEntry, *newEntry));
}

void AsyncCoreListeners::OnLocalFileArchived(SyncFileEntry* entry, BaseTransfer* transfer) {
    QueueFileEvent(EventKind::kLocalFileArchived, entry, transfer);
}

void AsyncCoreListeners::OnFileNameChanged(SyncFileEntry* entry, BaseTransfer* transfer) {
    QueueFileEvent(EventKind::kFileNameChanged, entry, transfer);
}

void AsyncCoreListeners::OnFileModified(SyncFileEntry* entry, BaseTransfer* transfer) {
    QueueFileEvent(EventKind::kFileModified, entry, transfer);
}

// Queued with fixed set to 0, meaning the error is present.
void AsyncCoreListeners::OnFileError(BaseTransfer* transfer, SyncFileEntry* entry, const FileEntryError& error) {
    if (entry == nullptr) return;
    QueueEvent(new FileErrorEvent(EventKind::kFileError, GetTransferInfo(transfer), *entry, 0, error.GetCode()));
}

// Same kind and record as OnFileError, but with fixed set to 1. A listener must look at that
// value, or it would take a repair for a new error.
void AsyncCoreListeners::OnFileErrorFixed(BaseTransfer* transfer, SyncFileEntry* entry, const FileEntryError& error) {
    if (entry == nullptr) return;
    QueueEvent(new FileErrorEvent(EventKind::kFileError, GetTransferInfo(transfer), *entry, 1, error.GetCode()));
}

// Asks listeners before queueing, as QueueTransferIssue does, and hands them the live transfer and
// entry during the call.
void AsyncCoreListeners::OnFileDownloadFailed(BaseTransfer* transfer, SyncFileEntry* entry,
                                              const std::shared_ptr<FileEntryError>& error) {
    if (entry == nullptr || !error) return;
    const FolderState* state = transfer->GetFolderState();
    // Tells whether the folder state already reflects this error. It is false when the transfer
    // has no folder state. The value goes both to the filter and, as flag, to the listeners.
    const bool covered = state != nullptr && state->MatchesFileEntryError(error);
    const int code = error->GetCode();
    if (!AskListeners([&](AsyncListener& l) { return l.WantsFileDownloadFailure(transfer, *entry, code, covered); }))
        return;
    // The message is fetched only now, after at least one listener has asked for the event.
    QueueEvent(new FileEntryErrorEvent(EventKind::kFileDownloadFailed, GetTransferInfo(transfer), *entry, code,
                                       error->GetMessage(), covered));
}

void AsyncCoreListeners::OnFileSizeLimitExceeded(BaseTransfer* transfer, SyncFileEntry* entry) {
    QueueFileEvent(EventKind::kFileSizeLimitExceeded, entry, transfer);
}

void AsyncCoreListeners::OnFileChangedOnReadOnly(BaseTransfer* transfer, SyncFileEntry* entry) {
    QueueFileEvent(EventKind::kFileChangedOnReadOnly, entry, transfer);
}

// Takes entry and transfer in the opposite order to the two handlers above; all three end in the
// same plain file record.
void AsyncCoreListeners::OnFileInvalidModificationTime(SyncFileEntry* entry, BaseTransfer* transfer) {
    QueueFileEvent(EventKind::kFileInvalidModificationTime, entry, transfer);
}

// The masks arrive unsigned and are stored as int, so a mask with its top bit set appears negative
// to a listener.
void AsyncCoreListeners::OnSharedLockRevoked(void* /*unused*/, BaseTransfer* transfer, const std::string& path,
                                             uint32_t accessMask, uint32_t shareMask, bool byTimeout) {
    QueueEvent(new SharedLockRevokedEvent(EventKind::kSharedLockRevoked, GetTransferInfo(transfer), LockPath(path),
                                          static_cast<int>(accessMask), static_cast<int>(shareMask), byTimeout));
}

// The lock record is copied, while the owner is shared: the queued event keeps it alive even if
// the core lets go of it first.
void AsyncCoreListeners::OnSharedLockOpen(void* /*unused*/, BaseTransfer* transfer, const std::string& path,
                                          const SharedLockRecord& lock, const std::shared_ptr<SharedLockOwner>& owner) {
    QueueEvent(
        new SharedLockOpenEvent(EventKind::kSharedLockOpen, GetTransferInfo(transfer), LockPath(path), lock, owner));
}

// Carries only the transfer and the path, so a listener has to match it to an earlier open event
// by those two.
void AsyncCoreListeners::OnSharedLockClose(void* /*unused*/, BaseTransfer* transfer, const std::string& path) {
    QueueEvent(new SharedLockCloseEvent(EventKind::kSharedLockClose, GetTransferInfo(transfer), LockPath(path)));
}
