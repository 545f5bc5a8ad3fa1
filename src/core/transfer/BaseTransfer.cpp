/*
 * Builds, wires up and tears down what folders and jobs have in common, and answers small queries
 * about key, role and sizes. The constructor makes the parts that need no key; Create checks and
 * stores the key, then Init starts the tasks, sets the first run state, makes the cluster and asks
 * a subclass hook for the files controller. Several queries answer null or a neutral value while
 * the key, controller or discovery is absent. Destruction holds the core lock and undoes the
 * registrations before the members go.
 */
#include "fs/ClusterRole.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SharedLocksLink.h"
#include "core/transfer/SharedLocksScript.h"

#include "core/peers/ArchiveTorrentsQueue.h"
#include "core/peers/ConcurrentMergeController.h"
#include "core/base/CoreLock.h"
#include "core/base/CoTask.h"
#include "core/base/CoreServices.h"
#include "core/status/FolderState.h"
#include "core/discovery/KnownHosts.h"
#include "core/discovery/NetworkState.h"
#include "core/status/PeersPolicyErrorsHandler.h"
#include "core/base/RunContext.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/state/links/TransferEventsLogLink.h"
#include "core/files/folder/TransferSize.h"
#include "errors/SyncErrors.h"
#include "events/SyncCoreListener.h"
#include "settings/TransferSettingsRegistry.h"
#include "query/agent-tags/AgentTagsConditions.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "core/scale/ClusterTransferT.h"
#include "fs/SyncFileEntry.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "net/DiscoverySettings.h"
#include "net/NetGlobals.h"
#include "torrent/TorrentController.h"
#include "net/PeersPolicy.h"
#include "torrent/TorrentController.h"
#include "core/transfer/TransferLog.h"
#include "util/net/TrafficCounter.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {
constexpr const char* kBaseTransferHeader = QS_ASSERT_SOURCE("transfer/BaseTransfer.h");
// GetTransferSize hands this number to AssertFailed together with the header's name; it is a
// constant and does not move with the code.
constexpr int kLineNoTransferSize = 804;
}  // namespace

// The context is copied so that the child settings layer set below replaces the pointer in the
// transfer's copy only, not in the core's. The throw comes before the lock and every registration,
// because the destructor does not run for an object whose constructor threw.
BaseTransfer::BaseTransfer(std::shared_ptr<RunContext> core)
    : runContext(core != nullptr && core->settings != nullptr ? std::make_shared<RunContext>(*core) : nullptr) {
    // The folder's layer derives from the core's; without it there is none.
    if (runContext == nullptr) throw std::bad_weak_ptr();
    // The tasks made below register with the core message thread, which
    // takes them only under the core lock; callers may be on any thread.
    CoreLockGuard lock;
    lastLimitRaise = CoreNow.load(std::memory_order_relaxed);
    // Must precede the parts below that take runContext or its settings: until this line the copy
    // still points at the core's own layer.
    runContext->settings = TransferSettings::CreateChild(*core->settings);
    syncManager = CoreServices::Get();
    if (syncManager != nullptr) torrentController = &syncManager->GetTorrentController();
    folderState = std::make_shared<FolderState>(this);
    // The policy keeps no ownership of this handler, only the raw pointer passed to it, so the
    // handler is made first; being declared before peersPolicy, it is also destroyed after that
    // member.
    peersPolicyErrorsHandler = std::make_unique<PeersPolicyErrorsHandler>();
    peersPolicy = std::make_shared<PeersPolicy>(peersPolicyErrorsHandler.get());
    payloadTraffic = std::make_unique<TrafficCounter>();
    networkTraffic = std::make_unique<TrafficCounter>();
    jobActivityMonitor = std::make_shared<JobActivityMonitor>(*runContext->settings);
    discoverySettings = std::make_unique<DiscoverySettings>(runContext->settings, peersPolicy, ~uint64_t{0});
    SetErrorHandler(folderState);
    knownHosts = std::make_unique<KnownHosts>(runContext);
    mergeController = std::make_unique<ConcurrentMergeController>(runContext->settings);
    archiveQueue = std::make_unique<ArchiveTorrentsQueue>(*this);
    if (syncManager != nullptr) eventsLog = MakeTransferEventsLog(*syncManager);
    Net::GetTransferLinks().RegisterOwner(this);
    selfToken = std::make_shared<BaseTransfer*>(this);
}

BaseTransfer::~BaseTransfer() {
    // The tasks go under the core lock, as they came.
    CoreLockGuard lock;
    DropSharedLocksServer("transfer destroyed");
    sharedLocksScript.reset();
    // First, while the transfer is whole: a removed folder's log is archived.
    eventsLog.reset();
    // Deferred callbacks hold weak copies of the token: from here on they
    // see the transfer as gone.
    selfToken.reset();
    listeners.Clear();
    Net::GetTransferLinks().UnregisterOwner(this);
    // The folder state was built with a pointer to this transfer and is shared, so another holder
    // may outlive the transfer.
    folderState->ClearTransfer();
    try {
        // Qualified because the derived parts are already destroyed here: even a plain virtual
        // call could no longer reach an override.
        BaseTransfer::Shutdown();
        runContext->settings->RemoveListener(this);
        if (key != nullptr) TransferLog::Folder(*this, TransferLog::kFolderMask, "[%p] destroy", this);
    } catch (...) {
        // A destructor must not throw; what is left goes with the members.
    }
    // The members that hold tasks, while the lock is held.
    discovery.reset();
    // Reset by hand, since members left to their own destruction go after this body ends, when the
    // lock guard has already released the lock.
    mergeWaits.reset();
    archiveQueue.reset();
    updatePeersStatTask.reset();
    resetFileErrorTask.reset();
    retryPassingTask.reset();
}

std::shared_ptr<SyncSecret> BaseTransfer::GetSecret() const { return key != nullptr ? key->secret : nullptr; }

std::shared_ptr<TransferSettings> BaseTransfer::GetSettings() const { return runContext->settings; }

std::shared_ptr<FolderConfig> BaseTransfer::GetFolderConfig() const {
    return discovery ? discovery->GetFolderConfig() : nullptr;
}

std::shared_ptr<TorrentFolder> BaseTransfer::GetTorrentFolder() const { return GetFilesController(); }

const ByteVector& BaseTransfer::GetLogIdentity() const {
    return key != nullptr ? key->shortName : NoKeyShortName();
}

void BaseTransfer::AddListener(SyncCoreListener* listener, const std::string& name) {
    // The record overload tells whether the list took the listener; this one drops that answer.
    AddListener(Listener<SyncCoreListener*>{listener, name});
}

bool BaseTransfer::AddListener(const Listener<SyncCoreListener*>& record) {
    CoreLockGuard lock;
    return listeners.Add(record);
}

bool BaseTransfer::RemoveListener(SyncCoreListener* listener) {
    CoreLockGuard lock;
    return listeners.Remove(listener);
}

void BaseTransfer::AddListeners(const std::vector<Listener<SyncCoreListener*>>& records) {
    CoreLockGuard lock;
    // The list refuses a listener it holds or has pending.
    for (const auto& record : records) listeners.Add(record);
}

// Takes no lock itself, unlike adding and removing: the caller is on the core thread or holds the
// core lock.
void BaseTransfer::ForEachListener(const std::function<void(SyncCoreListener&)>& fn) {
    listeners.ForEach([&](SyncCoreListener* listener) { fn(*listener); });
}

bool BaseTransfer::Create(std::shared_ptr<FolderKey> newKey, std::shared_ptr<void> context,
                          const std::vector<Listener<SyncCoreListener*>>& records, bool newFolder,
                          const BencodedDict& clusterInfo, const MCInfo& info) {
    // A missing key, a key without a secret object and an empty secret all end here, before the
    // key is stored. SetKey has to come before Init, which passes the key to the share context and
    // derives the log's identifier text from it.
    if (newKey == nullptr || newKey->secret == nullptr || !newKey->secret->HasSecret()) {
        ReportError(kErrorScopeFirst, SE_SM_INVALID_SECRET, false, {});
        return false;
    }
    SetKey(std::move(newKey));
    return Init(std::move(context), records, newFolder, clusterInfo, info);
}

bool BaseTransfer::Init(std::shared_ptr<void> context, const std::vector<Listener<SyncCoreListener*>>& records,
                        bool newFolder, const BencodedDict& clusterInfo, const MCInfo& info) {
    OnInit();
    CreatePeriodicTasks();
    AddListeners(records);
    mcInfo = info;
    creationContext = std::move(context);
    dateAdded = CoreWallNow.load(std::memory_order_relaxed);
    transferSize = std::make_unique<TransferSize>(BencodedDict());
    shareContext = std::make_shared<ShareContext>();
    shareContext->SetKeyAndSettings(key, runContext->settings);
    SetInitialRunState();
    // A folder id set beforehand leads straight to creating the cluster. With 0, ResetCluster does
    // the work, told to leave the local peer id alone.
    if (folderId != 0) CreateCluster(clusterInfo);
    else ResetCluster(clusterInfo, false);
    peersPolicyErrorsHandler->SetFolderState(folderState);
    filesController = CreateFilesController(newFolder);
    if (filesController != nullptr) {
        CoreLockGuard lock;
        // A controller that comes up with a folder error fails the whole creation: its folder data
        // is removed, and the initial settings, the settings listener and the log identity are
        // skipped. A null controller is no failure; Init carries on and returns true.
        if (filesController->GetFolderError(false) != 0) {
            filesController->RemoveFolderData();
            return false;
        }
    }
    ApplyInitialSettings();
    PinReadOnlySettings();
    // Registered after the two calls above, so the values they write do not come back through
    // OnSettingChanged by this registration.
    runContext->settings->AddListener(this);
    TellEventsLogIdentity();
    return true;
}

void BaseTransfer::SetInitialRunState() {
    // The core's stop source that a hidden transfer (a service folder)
    // ignores like the global pause.
    constexpr SuspendState::Source kCoreStopIgnorable = 2;
    bool corePaused = false;
    bool stoppedByOthers = false;
    bool stoppedByIgnorable = false;
    if (syncManager != nullptr) {
        corePaused = !syncManager->GetPauseState().Empty();
        const SuspendState& stop = syncManager->GetStopState();
        // Example: with source 2 alone the size is 1, so a folder that follows the global pause
        // starts stopped while a hidden one does not. With sources 1 and 2 the size is 2,
        // stoppedByOthers becomes true and both start stopped. Without a core all three flags stay
        // false, and only a missing network can stop the folder.
        stoppedByIgnorable = stop.Size() == 1 && stop.Has(kCoreStopIgnorable);
        stoppedByOthers = !stop.Empty() && !stoppedByIgnorable;
    }
    const bool noNetwork = NetworkState::Instance()->GetConnectionType() == NetworkState::NO_NETWORK;
    const bool followsGlobalPause = !IgnoresGlobalPause();
    const bool stopped = stoppedByOthers || noNetwork || (followsGlobalPause && stoppedByIgnorable);
    // Pause and stop are passed separately: under a paused core and without a network, a folder
    // that follows the global pause starts with both.
    folderState->SetInitialSources(followsGlobalPause && corePaused,
                                   stopped ? static_cast<uint8_t>(FolderState::kStopGlobal) : uint8_t{0});
}

void BaseTransfer::RecreateFilesController(bool flag) { filesController = CreateFilesController(flag); }

bool BaseTransfer::ClearErrorScope8() {
    bool had = false;
    // The predicate both selects and records: a match removes the error and sets had. The value is
    // or-ed, so a later error of another scope cannot clear it.
    folderState->RemoveErrorsIf([&had](const TransferError* error) {
        const bool match = error->error_scope == kErrorScopeFileEntries;
        had = had || match;
        return match;
    });
    return had;
}

void BaseTransfer::SetMCInfo(const MCInfo& info) {
    // This overwrites the identifier text cached in jobId as well. If info brings an empty one,
    // GetKeyIdText fills it again from the key.
    mcInfo = info;
    if (eventsLog != nullptr) eventsLog->SetKeyIdText(GetKeyIdText());
}

void BaseTransfer::TellEventsLogIdentity() {
    if (eventsLog == nullptr) return;
    eventsLog->SetTransferId(GetKey());
    eventsLog->SetLevel(runContext->settings->Get<int>(tsid::transfer_events_logging_level));
    eventsLog->SetKeyIdText(GetKeyIdText());
    eventsLog->SetName(uiName);
}

const std::string& BaseTransfer::GetKeyIdText() {
    // Filled on demand: a jobId given by the console wins over the key's own identifier. Without a
    // key the text stays empty and the next call tries again.
    if (mcInfo.jobId.empty() && key != nullptr) mcInfo.jobId = key->GetIdHex();
    return mcInfo.jobId;
}

int BaseTransfer::GetFilesState() const {
    constexpr int kStateWithoutController = 7;
    return filesController != nullptr ? static_cast<int>(filesController->IsHealthy()) : kStateWithoutController;
}

const ByteVector& BaseTransfer::GetFolderIdentifier() const {
    // Static because the function returns a reference; a local empty value would be gone before
    // the caller read it.
    static const ByteVector kNone;
    return key != nullptr && key->secret != nullptr ? key->secret->GetShareID() : kNone;
}

void BaseTransfer::SetPriority(int32_t value) {
    if (value == priority) return;
    // Stored even when the torrents cannot be told yet for want of a secret or a torrent
    // controller.
    priority = value;
    if (key != nullptr && key->secret != nullptr && torrentController != nullptr)
        torrentController->SetSharePriority(key->secret->GetShareID(), value);
}

bool BaseTransfer::Remove(bool) {
    // Listeners hear of the removal while the files controller and its torrents still exist. The
    // torrents then go before the folder data they work on.
    ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferRemoved(this); });
    if (filesController != nullptr) {
        RemoveTorrents("transfer remove");
        filesController->RemoveFolderData();
    }
    return true;
}

bool BaseTransfer::AddFilesFromRemote(std::vector<SyncFileEntry>&& entries, std::shared_ptr<SyncPeer> peer) {
    // The local shared pointer keeps the controller alive through the call. Without a controller
    // the second operand is never evaluated, so the entries are not moved from.
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    return fc != nullptr && fc->OnFilesFromRemote(std::move(entries), std::move(peer));
}

void BaseTransfer::LoadFilesController(const BencodedDict& record) {
    filesController = CreateFilesControllerFromDict(record);
}

void BaseTransfer::CreatePeriodicTasks() {
    const std::shared_ptr<TransferSettings> settings = runContext->settings;
    // The interval functions read the setting on each call, so a changed interval needs no new
    // task. The callbacks hold a raw pointer to the transfer, which is why the destructor resets
    // these tasks itself.
    updatePeersStatTask = std::make_shared<ScheduledBaseCoTask<CoTask::LazyTask>>(
        [settings] { return settings->Get<int>(tsid::update_peer_stat_interval); },
        [this](CoUtil::Scheduler& scheduler) { return UpdatePeersStat(scheduler); }, "UpdatePeersStat");
    resetFileErrorTask = std::make_shared<ScheduledTask>(
        [settings] { return settings->Get<int>(tsid::reset_file_error_interval); },
        new ScheduledTaskVoidCallback<BaseTransfer, &BaseTransfer::ResetFileError>(this), "ResetFileError");
    // A fixed interval of 1 instead of a setting: each waiting entry carries its own due time.
    retryPassingTask = std::make_shared<ScheduledTask>(
        1, new ScheduledTaskCallback<BaseTransfer, &BaseTransfer::RetryPassingFailures>(this), "RetryPassingFailures");
}

PeerID BaseTransfer::GetOwnPeerId() const { return key != nullptr ? key->GetPeerID() : PeerID(); }

int BaseTransfer::GetClusterRole() const {
    // The role comes from the controller's share context, not from the transfer's own; kNone also
    // covers a controller that has none.
    const std::shared_ptr<const ShareContext> share = filesController ? filesController->GetShareContext() : nullptr;
    return share ? share->clusterRole : int{ClusterRole::kNone};
}

const TransferSize& BaseTransfer::GetTransferSize() {
    // Asking before the sizes are made is a caller's error; GetTransferSizeOrNull is for callers
    // that may come that early.
    if (transferSize == nullptr) AssertFailed(kBaseTransferHeader, kLineNoTransferSize, kAssertCode);
    return *transferSize;
}

void BaseTransfer::SchedulePeersStat(const char* reason) {
    // Harmless before CreatePeriodicTasks and after the destructor's reset, when there is no task
    // to schedule.
    if (updatePeersStatTask != nullptr) updatePeersStatTask->Schedule(reason);
}
