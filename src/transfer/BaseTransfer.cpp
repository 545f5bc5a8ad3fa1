/*
 * Sets up the parts a folder transfer works with and supplies plain default answers for many of
 * its operations. The constructor derives child settings, builds the parts that read them, and
 * then registers the object; the destructor undoes the registration after cutting off the
 * listeners. Listener calls go through one shared list. Identity queries read key and fall back to
 * an empty or default value while there is none. The files controller comes from
 * RecreateFilesController or LoadFilesController, and queries that need it cope with its absence.
 */
#include "transfer/BaseTransfer.h"

#include "core/ArchiveTorrentsQueue.h"
#include "core/ConcurrentMergeController.h"
#include "core/CoTask.h"
#include "core/FileSync.h"
#include "core/FolderState.h"
#include "core/KnownHosts.h"
#include "core/PeersPolicyErrorsHandler.h"
#include "core/RunContext.h"
#include "core/SyncDiscovery.h"
#include "core/SyncFilesController.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/TransferSize.h"
#include "core/entity-query/agent-tags/AgentTagsConditions.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "net/DiscoverySettings.h"
#include "net/NetGlobals.h"
#include "net/PeersPolicy.h"
#include "transfer/TransferLog.h"
#include "util/net/TrafficCounter.h"

// Takes its own copy of the run context, so putting the child settings into it leaves the caller's
// context as it was. core and its settings must not be null.
BaseTransfer::BaseTransfer(std::shared_ptr<RunContext> core)
    : runContext(std::make_shared<RunContext>(*core)) {
    // Has to precede the job monitor, discovery settings and merge controller, which are all
    // handed these settings.
    runContext->settings = TransferSettings::CreateChild(*core->settings);
    syncManager = SyncManager::syncManager;
    // Without a manager, torrentController is not assigned here.
    if (syncManager != nullptr) torrentController = &syncManager->GetTorrentController();
    folderState = std::make_shared<FolderState>(this);
    // These three are built in order of need: the handler takes folderState, and the policy takes
    // the handler's raw pointer.
    peersPolicyErrorsHandler = std::make_unique<PeersPolicyErrorsHandler>(folderState);
    peersPolicy = std::make_shared<PeersPolicy>(peersPolicyErrorsHandler.get());
    payloadTraffic = std::make_unique<TrafficCounter>();
    networkTraffic = std::make_unique<TrafficCounter>();
    jobActivityMonitor = std::make_shared<JobActivityMonitor>(*runContext->settings);
    discoverySettings = std::make_unique<DiscoverySettings>(runContext->settings, peersPolicy, ~uint64_t{0});
    SetErrorHandler(folderState);
    knownHosts = std::make_unique<KnownHosts>(runContext);
    mergeController = std::make_unique<ConcurrentMergeController>(runContext->settings);
    archiveQueue = std::make_unique<ArchiveTorrentsQueue>(*this);
    // Left until the members above exist, as it makes the object known outside through a raw
    // pointer. The destructor must take it back.
    Net::GetTransferLinks().RegisterOwner(this);
    selfToken = std::make_shared<BaseTransfer*>(this);
}

BaseTransfer::~BaseTransfer() {
    // Goes first, so that weak references to the token expire before the rest is torn down,
    // provided no shared copy is held elsewhere.
    selfToken.reset();
    listeners.Clear();
    Net::GetTransferLinks().UnregisterOwner(this);
}

// Null while there is no key, so callers must check.
std::shared_ptr<SyncSecret> BaseTransfer::GetSecret() const { return key != nullptr ? key->secret : nullptr; }

std::shared_ptr<TransferSettings> BaseTransfer::GetSettings() const { return runContext->settings; }

// The reference points into the key object when there is one, so it must not be kept beyond that
// key.
const ByteVector& BaseTransfer::GetLogIdentity() const {
    return key != nullptr ? key->shortName : NoKeyShortName();
}

// Drops the result of Add; use the overload below to learn it.
void BaseTransfer::AddListener(SyncCoreListener* listener, const std::string& name) {
    AddListener(Listener<SyncCoreListener*>{listener, name});
}

bool BaseTransfer::AddListener(const Listener<SyncCoreListener*>& record) { return listeners.Add(record); }

bool BaseTransfer::RemoveListener(SyncCoreListener* listener) { return listeners.Remove(listener); }

// Results are not looked at, so one record that is not added does not stop the rest.
void BaseTransfer::AddListeners(const std::vector<Listener<SyncCoreListener*>>& records) {
    for (const auto& record : records) listeners.Add(record);
}

// Each pointer is dereferenced, so a null listener must not be in the list.
void BaseTransfer::ForEachListener(const std::function<void(SyncCoreListener&)>& fn) {
    listeners.ForEach([&](SyncCoreListener* listener) { fn(*listener); });
}

bool BaseTransfer::Create(std::shared_ptr<FolderKey>, std::shared_ptr<void>,
                          const std::vector<Listener<SyncCoreListener*>>&, bool, const BencodedDict&,
                          const MCInfo&) {
    return false;
}

bool BaseTransfer::Init(std::shared_ptr<void>, const std::vector<Listener<SyncCoreListener*>>&, bool,
                        const BencodedDict&, const MCInfo&) {
    return false;
}

// Replaces the controller held so far; do not keep plain pointers to the earlier one across this
// call.
void BaseTransfer::RecreateFilesController(bool flag) { filesController = CreateFilesController(flag); }

bool BaseTransfer::ClearErrorScope8() { return false; }

void BaseTransfer::SetMCInfo(const MCInfo& info) { mcInfo = info; }

// Fills jobId from the key on first need and then keeps it, even if the key changes later. Without
// a key it stays empty and the next call tries again. SetMCInfo overwrites the stored text, and an
// empty jobId there makes it be derived anew.
const std::string& BaseTransfer::GetKeyIdText() {
    if (mcInfo.jobId.empty() && key != nullptr) mcInfo.jobId = key->GetIdHex();
    return mcInfo.jobId;
}

int BaseTransfer::OnFollowerProbeTask() { return 0; }
int BaseTransfer::OnLeaderProbeTask() { return 0; }
void BaseTransfer::OnSameStorageResp() {}
int BaseTransfer::GetClusterHealth() { return 7; }

void BaseTransfer::SetPriority(int32_t value) { priority = value; }

bool BaseTransfer::Remove(bool) { return true; }

void BaseTransfer::AddFilesFromRemote(std::vector<std::shared_ptr<SyncFileEntry>>, std::shared_ptr<SyncPeer>) {}

void BaseTransfer::LoadFilesController(const BencodedDict& record) {
    filesController = CreateFilesControllerFromDict(record);
}

void BaseTransfer::CreatePeriodicTasks() {}

PeerID BaseTransfer::GetOwnPeerId() const { return key != nullptr ? key->GetPeerID() : PeerID(); }

// Gives 0 both without a files controller and when the controller has no share context. The local
// shared pointer keeps the context alive while the role is read.
int BaseTransfer::GetClusterRole() const {
    const std::shared_ptr<const ShareContext> share = filesController ? filesController->GetShareContext() : nullptr;
    return share ? share->clusterRole : 0;
}

// transferSize must be set before the call, which the constructor body does not do.
const TransferSize& BaseTransfer::GetTransferSize() { return *transferSize; }

void BaseTransfer::OnFilesControllerReady(SyncFilesController*) {}

void BaseTransfer::OnLocalTreeChanged() {}

// Passes the new value before the old one; both functions keep that order.
void BaseTransfer::OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* now,
                                    const TransferSettings::BaseVal* old) {
    ApplySettings(id, now, old);
}

void BaseTransfer::ApplySettings(uint64_t, const TransferSettings::BaseVal*, const TransferSettings::BaseVal*) {}

bool BaseTransfer::CanProcessFiles() const { return false; }

// ---- Operations whose policy the transfer's download side decides.
void BaseTransfer::SecondsTick() {}
bool BaseTransfer::CanLoadTorrents(int32_t) { return true; }
int32_t BaseTransfer::ChooseTorrentKind(const SyncFileEntry&, const SyncPeer&) { return 3; }
void BaseTransfer::SetDownloadFailed(SyncFileEntry*) {}
void BaseTransfer::SetTorrentPriorityPolicy(BaseTorrentFile*) {}
// Does not call the factory; false tells the caller that no stream was opened.
bool BaseTransfer::OpenPeerStream(SyncPeer&, const std::function<DataPipe*(TunnelConnection*)>&, int) {
    return false;
}
// Callers must be ready for null, meaning no socket.
std::shared_ptr<DirectTorrent_v3Socket> BaseTransfer::ConnectDirectTorrentV3Socket(SyncPeer&) { return nullptr; }
void BaseTransfer::OnDirectTorrentV3Request(SyncPeer&, const BencodedDict&,
                                            const std::shared_ptr<DirectTorrent_v3Socket>&) {}
// From here to the end the answers are false without a look at the entry.
bool BaseTransfer::ShouldRequestEntry(const SyncFileEntry&) const { return false; }
bool BaseTransfer::TryRestore(SyncFileEntry*) { return false; }
bool BaseTransfer::IsScanPending() const { return false; }
bool BaseTransfer::HasLoadedTorrentFor(const SyncFileEntry&) const { return false; }
bool BaseTransfer::HoldsTorrentOfOtherEntry(const SyncFileEntry&) const { return false; }
bool BaseTransfer::IsRequestPending(const SyncFileEntry&) const { return false; }
