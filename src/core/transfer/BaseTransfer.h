#pragma once
// One synchronised folder or transfer job: the object that owns everything
// the agent keeps for one shared folder (its settings layer, key, files
// controller, discovery, sync peers, statistics, error state) and ties those
// to each other and to the core. The folder and job classes derive from it;
// the core's registry owns the objects.
//
// Threads: everything here runs on the core thread or under the core lock,
// except the traffic additions (OnBytesSent/OnBytesReceived), which network
// threads make atomically.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/status/ErrorReporter.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/base/IPrioritized.h"
#include "core/peers/PeerMessageConnectionCallback.h"
#include "core/files/folder/FolderCluster.h"
#include "core/base/ClusterID.h"
#include "core/base/SuspendState.h"
#include "core/peers/SyncDiscoveryCallback.h"
#include "errors/ErrorInfo.h"
#include "events/ListenerList.h"
#include "events/PeerID.h"
#include "settings/TransferSettings.h"
#include "crypto/Secrets.h"
#include "torrent/PeerConnectionFolder.h"
#include "torrent/TrafficStatListener.h"
#include "util/net/RatePool.h"
#include "util/threads/CoTask.h"

class AgentTags;
struct AgentTagsConditions;
class ArchiveTorrentsQueue;
class TransferEventsLog;
class BaseTorrentFile;
class BencodeWriter;
class BencodedList;
class ConcurrentMergeController;
class DiscoverySettings;
class JobActivityMonitor;
class KnownHosts;
class PeersPolicy;
class PeersPolicyErrorsHandler;
struct RunContext;
class ScheduledTask;
class ShareContext;
class SyncDiscovery;
class SyncFolderMergeController;
struct SyncMergeRequest;
class TorrentController;
class TrafficCounter;
class CoreServices;
class BaseTask;
template <class Task>
class ScheduledBaseCoTask;
namespace Scaleout {
struct SameStorageCheckRequest;
}
class BaseTransfer;
class BencodedDict;
class ByteVector;
class DataPipe;
class DirectTorrent_v3Socket;
class FolderConfig;
class FolderKey;
class FolderState;

class SyncCoreListener;
class SharedLocksLink;
class SharedLocksScript;
struct SharedLockRecord;
struct SharedLockOwner;
class SyncFilesController;
class SyncFolder;
class SyncFileEntry;
class SyncPeer;
class SyncSecret;
enum SyncPeerType : int32_t;
class TorrentPeer;
class TunnelConnection;
class TunnelledSocket;
class TransferTypeDetector;
namespace Scaleout {
template <class BaseTransfer>
class ClusterTransferT;
}  // namespace Scaleout

// Peers of a transfer, recounted when its peers change; the core adds them
// up each second.
struct TransferPeerCounts {
    uint32_t connectedPeers = 0;
    uint32_t priorityPeersConfigured = 0;
    uint32_t priorityPeersConnected = 0;
    uint32_t lockServersConfigured = 0;
    uint32_t lockServersConnected = 0;
};

// A transfer's statistics; the stored ones travel in its record.
struct TransferStats {
    int64_t pendingDownloadBytes = 0;
    int64_t pendingUploadBytes = 0;
    int64_t downloadEta = 0;  // seconds
    int64_t uploadEta = 0;
    int64_t netDownTransferred = 0;
    int64_t netDownRate = 0;  // bytes per second
    int64_t netUpTransferred = 0;
    int64_t netUpRate = 0;
    int64_t downTransferred = 0;  // payload
    int64_t downRate = 0;
    int64_t upTransferred = 0;
    int64_t upRate = 0;
    int64_t filesDownloaded = 0;
    int64_t disconnects = 0;
    int64_t progressDown = 0;
    int64_t uploadTotal = 0;
    int64_t lastUploadFigure = 0;
    int64_t lastSyncCompleted = 0;
    TransferPeerCounts peerCounts;
    bool allOwnedFilesHaveRemoteCopy = true;
    bool everConnected = false;
    bool netDownChanged = false;
    bool netUpChanged = false;
    bool downChanged = false;
    bool upChanged = false;
    int64_t bytesDeduplicated = 0;
    int64_t filesScanned = 0;
    int64_t filesIndexed = 0;
    int64_t bytesIndexed = 0;
    int64_t oldestAliveCleanupCandidateAtime = 0;
    int64_t lastDiskFilledUp = 0;

    // Clears the four rates and the moved flags of the network and payload
    // totals (a stop or a pause).
    void ClearRates();
    // Sums another record into this one (the core's totals over transfers).
    void Add(const TransferStats& other);
};

// The console's identity of a transfer. For a folder, jobId doubles as the
// cache of the key's identifier text (GetKeyIdText).
struct TransferMCInfo {
    int64_t startId = 0;
    int64_t jid = 0;
    int64_t jrid = 0;
    std::string jobId;
};

// How a new folder is described by its callers.
struct AddTransferParams {
    // Same scale as a files controller's kind.
    enum AccessType : uint8_t {
        kReadWrite = 0,
        kReadOnly = 1,
        kOnDemandReadWrite = 2,
        kOnDemandReadOnly = 3,
        kMobileBackup = 4,
    };
    enum FolderType : uint32_t { kSyncFolder = 0, kCpuSyncFolder = 1 };

    std::string path;
    // The mount point of the folder's on-demand volume; empty without one.
    std::string secondPath;
    // The path as the caller gave it, kept by the normalisation.
    std::string givenPath;
    Secrets::String secret;
    std::shared_ptr<FolderKey> folderKey;
    std::string name;
    std::string metadata;
    std::shared_ptr<BencodedDict> settings;
    uint8_t accessType = kReadWrite;
    uint32_t folderType = kSyncFolder;
    bool selectiveSync = false;
    bool force = false;
    bool uniqueShareCheck = true;
    bool secretGenerated = false;
    bool pathNormalized = false;
    bool localPath = false;
    bool localSyncMode = false;
    bool keepPeerId = false;
    bool handedFlag = false;
    bool clusterMember = false;
    BaseTransfer* parent = nullptr;
    // The user chose the folder's path (a console job's "%USERDEFINED%").
    bool userDefinedPath = false;
    // The console job the folder is made for; empty for the user's folders.
    TransferMCInfo mcInfo;
    // ---- What the files controller takes from the description
    // Never null for a controller's set-up (type 0 outside a cluster).
    std::shared_ptr<FolderCluster> cluster;
    // The folder's console ignore-list text.
    std::string ignoreListText;
    // The folder works in "tmp_files" inside its preferences folder.
    bool tmpFiles = false;
    // Handed on to the folder's mutex file.
    uintptr_t transferValue = 0;
    // ---- What the files controller's strategy is chosen by
    // The file policy of a file-policy cache; null or empty without one.
    std::shared_ptr<BencodedDict> filePolicy;
    bool atomicStorage = false;
    // The folder's cluster description; null: an empty one.
    std::shared_ptr<const BencodedDict> clusterInfo;
    // A job's previous run's "fc" record; null for a first run or a folder.
    std::shared_ptr<const BencodedDict> previousRunConfig;
};

class BaseTransfer : public SuspendTransfer,
                     public SyncDiscoveryCallback,
                     public PeerMessageConnectionCallback,
                     public FilesControllerListener,
                     public TrafficStatListener,
                     public FolderClusterHost,
                     public IPrioritized,
                     public ErrorReporter<static_cast<ErrorScope>(0)>,
                     public TransferSettings::CallbackListener,
                     public Quota::Transfer,
                     public PeerConnectionFolder {
public:
    // Job state of a finished run that is kept for its report.
    static constexpr int kJobStateExpired = 15;
    // GetState of a folder or job with nothing to send or receive.
    static constexpr int kStateInSync = 7;
    // What GetTransferKind answers: synchronised and service folders, the job
    // family, remote-function jobs.
    enum Kind : int { kSyncFolderKind = 0, kTransferJobKind = 1, kRemoteFunctionJobKind = 2 };
    // Pause sources (bits of the folder state's pause set) and stop sources.
    enum PauseSource : int { kPauseGlobal = 1, kPauseUser = 2, kPauseCondition = 4 };
    enum StopSource : int { kStopGlobal = 1, kStopUser = 2 };

    using MCInfo = TransferMCInfo;
    // An entry of "priority_peers" or "shared_locks_server_peer": one agent,
    // or every member of a scale-out cluster.
    using PeerListEntry = std::variant<PeerID, Scaleout::RemoteClusterID>;

    explicit BaseTransfer(std::shared_ptr<RunContext> core);
    ~BaseTransfer() override;
    BaseTransfer(const BaseTransfer&) = delete;
    BaseTransfer& operator=(const BaseTransfer&) = delete;

    // ---- Values
    virtual std::string GetName() const = 0;
    virtual const std::string& GetPath() const = 0;
    // The numeric id is GetId (SuspendTransfer); the key finds a folder by
    // the local API.
    virtual uint64_t GetKey() const = 0;
    virtual uint64_t GetJobId() const { return static_cast<uint64_t>(mcInfo.jid); }
    virtual uint64_t GetJobRunId() const { return static_cast<uint64_t>(mcInfo.jrid); }
    virtual int GetJobState() const { return 0; }
    // Wall-clock second a run entered the expired state.
    virtual int64_t GetFinishTime() const { return 0; }
    // Higher first in the core's lists.
    virtual int32_t GetPriority() const { return priority; }
    // Null when the folder has no secret.
    virtual std::shared_ptr<SyncSecret> GetSecret() const;
    virtual std::shared_ptr<FolderKey> GetFolderKey() const { return key; }
    virtual bool IsBeingRemoved() const { return false; }
    virtual bool HasFilesController() const { return filesController != nullptr; }
    // The files controller's kind (AddTransferParams::AccessType scale).
    virtual int GetControllerKind() const { return 0; }
    virtual bool IsSelectiveSync() const { return false; }
    virtual TransferStats GetStats() const { return stats; }
    // The folder asks for its initial scan ahead of the periodic order: it
    // still owes it and the initial-indexing policy holds.
    virtual bool WantsInitialScan() const;
    // The synchronised folder behind this transfer; null for jobs.
    virtual SyncFolder* AsSyncFolder() { return nullptr; }
    virtual Kind GetTransferKind() const { return kSyncFolderKind; }
    // Transfer jobs: a slave job's path, or a master job's path, which it may lack.
    virtual std::optional<std::string> GetJobPath() const { return std::nullopt; }
    // Null while the folder has no files controller.
    virtual std::shared_ptr<SyncFilesController> GetFilesController() const { return filesController; }
    // The same, as its torrents see it.
    std::shared_ptr<TorrentFolder> GetTorrentFolder() const override;
    // The transfer's own job-activity monitor; null before it has one.
    const std::shared_ptr<JobActivityMonitor>& GetJobActivityMonitor() const { return jobActivityMonitor; }
    // The folder's own settings layer; lookups walk on to the defaults.
    virtual std::shared_ptr<TransferSettings> GetSettings() const;
    // The configuration (trackers, relays) of the folder's configuration
    // domain; null when the folder has none.
    virtual std::shared_ptr<FolderConfig> GetFolderConfig() const;
    // The transfer listeners; the folder state tells them about the
    // folder's conditions.
    virtual ListenerList<Listener<SyncCoreListener*>>* GetListeners() { return &listeners; }
    // What the transfer's log lines print for %R: the key's identifier, a
    // shared empty one without a key.
    virtual const ByteVector& GetLogIdentity() const;
    // The name of the folder's scale-out cluster; empty outside one.
    virtual std::string GetClusterName() const;
    // The cluster description the transfer was made, reset or loaded with;
    // null before the transfer's start.
    const BencodedDict* GetClusterDescription() const { return clusterInfo.get(); }
    // The folder's key grants read-write access.
    virtual bool IsReadWrite() const { return true; }
    virtual TransferPeerCounts GetPeerCounts() const { return stats.peerCounts; }
    // The transfer's list of priority peers is not empty.
    virtual bool HasPriorityPeers() const { return !priorityPeers.empty(); }
    // A setting of the folder changed that takes effect only after a restart.
    bool IsRestartRequired() const { return !restartRequiredSettings.empty(); }
    // The folder's error registry, with the file errors it holds.
    virtual const FolderState* GetFolderState() const { return folderState.get(); }
    FolderState* GetFolderState() { return folderState.get(); }
    // The known hosts and whether the transfer uses them.
    const KnownHosts& GetKnownHosts() const { return *knownHosts; }
    KnownHosts& GetKnownHosts() { return *knownHosts; }

    // ---- Operations the core calls
    // ==== Status and per-second tick
    // Once a second from the core.
    virtual void SecondsTick();
    // The state number: 1 paused, 2 stopped, 3 downloading, 4 uploading,
    // 5 both, 6 waiting for a source, 7 in sync, 8 no usable peer, 11 no
    // peer ever added.
    virtual int GetState() const;
    // The part of the state that the peer statistics report: 3 to 7, as
    // GetState gives it once the folder runs and has a usable peer.
    int GetSyncState() const;
    virtual std::string GetStatusText() const;
    // Stores a new explicit status text and tells the listeners.
    void UpdateTransferStatus(const std::string& text);
    bool IsIndexing() const { return isIndexing; }
    bool IsBusy() const { return isBusy; }
    // What the web UI's status record reads.
    bool IsDisconnectable() const { return isDisconnectable; }
    bool IsLocalSync() const { return localSync; }
    const std::vector<PeerListEntry>& GetPriorityPeers() const { return priorityPeers; }
    // The peer is still in the known-peers table (it was seen, and is not
    // forgotten), online or not.
    bool IsKnownPeer(const PeerID& id) const;
    // ---- Progress, in percent
    bool IsDownloadComplete() const;
    // Within one run of downloads (until the folder holds all it selected)
    // the figure never goes back: its counters are read at different moments
    // (the sizes at the last statistics pass, the downloaded bytes at once),
    // and more to download may be announced on the way. Core lock.
    int GetDownloadProgress() const;
    int GetCompletionPercent() const;
    // The archive's sizes (total and managed by the archive's rules) as
    // {bytes, files}.
    std::pair<uint64_t, uint32_t> GetArchiveTotalSize() const;
    std::pair<uint64_t, uint32_t> GetArchiveManagedSize() const;
    uint64_t GetPayloadTraffic() const;
    // ---- Settings pushed by the console or the configuration
    // Applies the dictionary now when the files controller is ready, else
    // keeps it for then. changed collects the flags of what changed.
    virtual ErrorInfo SetSettings(const BencodedDict& settings, uint32_t& changed);
    void ApplyTransferSettings(const BencodedDict& settings, uint32_t& changed);
    ErrorInfo ApplyClusterInfo(const BencodedDict& settings, uint32_t& changed);
    // The "pause_if" rule over the agent's tags.
    void ProcessPauseIfSetting();
    virtual void ReevaluatePauseConditions(const AgentTags& tags);
    // ---- Job paths and names
    enum PathMacroKind : int { kPlainPath = 0, kUserDefinedPath = 1, kGetFilesPath = 2 };
    struct ResolvedPath {
        PathMacroKind kind = kPlainPath;
        std::string path;
        std::string error;
    };
    static ResolvedPath ResolvePathMacro(const std::string& text, const BaseTransfer* transfer);
    // The built path; a non-empty error text goes to error.
    static std::string ResolveJobPath(const std::string& pathTemplate, const BaseTransfer* transfer,
                                      std::string& error);
    static SYNC_ERROR ValidateFoldersStoragePath(const std::string& path);
    static const char* GetTransferTypeName(int type);
    // ---- Properties
    void SetName(const std::string& name);
    void SetMetadata(const std::string& value);
    void SetJobStartId(int64_t value);
    // The user chose the path (a console job's "%USERDEFINED%"); the next
    // explicit path from the console clears it.
    bool IsUserDefinedPath() const { return userDefinedPath; }
    void SetUserDefinedPath(bool value) { userDefinedPath = value; }
    // The macros the transfer's paths expand with.
    void SetPathMacros(std::map<std::string, std::string> macros) { pathPatterns = std::move(macros); }
    // The console's "peers" dictionary as the network layer of the peers
    // policy; true when the policy in force changed.
    bool ApplyPeersPolicy(const BencodedDict& peers);
    // The local API's peer priorities ("peers_policy": {"peer", "prio"}
    // entries) merged into the policy; true when the policy changed.
    bool ApplyPeersPriorityPolicy(const BencodedDict& policy);
    // The files controller's strategy serves a gateway cache.
    bool IsGatewayCache() const;
    // ---- Networks the transfer may run on
    bool IsNetworkAllowed(int connectionType, const std::string& networkName) const override;
    void AddAllowedNetwork(const std::string& name) { allowedSsids.insert(name); }
    void RemoveAllowedNetwork(const std::string& name) { allowedSsids.erase(name); }
    void ClearAllowedNetworks() { allowedSsids.clear(); }
    // ---- Small queries
    bool IsIdle() const;
    bool IsFilesControllerReady() const;
    // No files controller, or one with nothing running or waiting; the job
    // kinds add their script stages.
    virtual bool IsFilesControllerIdle() const;
    void RecheckLockedFiles();

protected:
    // The creation's read-only values: the folder's layer keeps its own
    // read-only copy of each value that new folders pin.
    virtual void PinReadOnlySettings();

    // The receive and send rates (bytes per second) of the tunnel to the
    // peer; false when the peer has no tunnel.
    virtual bool GetPeerTunnelRates(const SyncPeer& peer, uint64_t& down, uint64_t& up) const;

private:
    void UpdateIndexingFlag();
    // Bytes of selected files are still missing on disk, or arrived lately.
    bool HasDownloadPending() const;

public:
    // ==== End of status and tick
    // False keeps the transfer loaded (for instance its path is missing).
    virtual bool Unload(bool flag) = 0;
    // Adds a core listener to the transfer's own listener list.
    virtual void AddListener(SyncCoreListener* listener, const std::string& name);
    // Type, name, metadata and the handed-on flag of the description.
    virtual void ApplyDescription(const AddTransferParams& params) = 0;
    // Sets the new folder up; the folder state's error, if any.
    virtual ErrorInfo InitNew(AddTransferParams& params) = 0;
    // Writes the files controller's databases (force, async); nothing
    // without a controller.
    virtual void SaveFiles(bool force, bool async);

    // ==== Download policy, download errors and disk space
    // ---- Free space, asked by the resources monitor
    // Raises the folder's not-enough-free-space error with a text naming the
    // drive (or the cache) and its sizes; nothing when it has it already.
    virtual void ReportLowDiskSpace();
    // Checks the folder's room again; when there is room, withdraws that
    // error and restarts the connected peers ("CheckDiskSpace"). The disk
    // steps held for room on the volume go again once it has room for one.
    virtual void CheckDiskSpace();
    // Something of the folder waits for room that only a measurement of the
    // drive can tell is back: a held download or placing, the
    // not-enough-free-space error, a disk step held for room, a database
    // refused writes for want of it.
    bool WaitsForRoom() const;
    // The folder ran out of room: the subclass tells its listeners.
    virtual void NotifyLowDiskSpace() {}

    // ---- What the torrents ask of the transfer
    // False while the folder may not load new torrents of kind (3: peer
    // downloads, 4: archive restores); the transfer logs its reason.
    bool CanLoadTorrents(int32_t kind) override;
    // How entry is downloaded from peer: a direct transfer in the peer's
    // generation (0 before 2.3.0, 1 before 3.0.0, 2 from 3.0.0) or 3,
    // pieces through the torrent engine.
    static constexpr int32_t kPieceDownloadMode = 3;
    virtual int32_t ChooseDownloadMode(const SyncFileEntry& entry, const SyncPeer& peer);
    // Records the entry in the failed-download list with the time and
    // schedules its task ("SetDownloadFailed").
    virtual void SetDownloadFailed(SyncFileEntry* entry);
    // A download that failed for a passing reason (a busy path, a file changed
    // under it) is held as failed for a short back-off and then offered
    // again; after kPassingRetries such failures in a row it waits for the
    // reset like any other. The back-off in seconds, 0 once the retries are
    // spent.
    static constexpr uint32_t kPassingRetries = 4;
    int64_t RetryDownloadSoon(SyncFileEntry* entry);
    // Gives a new piece-exchange torrent the folder's peer-priority policy.
    void SetTorrentPriorityPolicy(BaseTorrentFile* torrent) override;

    // ---- What the asynchronous core listeners describe a transfer by
    // A job's kind: 0 master, 1 continuous master, 2 slave, 3 script-only.
    virtual int GetJobKind() const { return 0; }
    virtual std::string GetMetadata() const { return metadata; }
    // CoreWallNow when the transfer was set up; 0 before.
    virtual int64_t GetStartTime() const { return dateAdded; }
    // A job's script for its current state; empty for folders.
    virtual std::string GetJobScript() const { return {}; }
    // Null while the transfer keeps no counts.
    virtual const TransferSize* GetTransferSizeOrNull() const { return transferSize.get(); }
    // ---- What the folder's sync peers ask of the transfer
    // The files controller is ready and a cluster role change, if any, has
    // completed.
    virtual bool CanProcessFiles() const;
    // The folder's scale-out cluster type (FolderCluster: 0 none, 1 "ha",
    // 2 "gws"); 0 without a cluster.
    virtual uint8_t GetClusterType() const;
    // ---- What the sync peers' partial availability asks of the transfer
    // A discovery object exists; without one no availability request is sent.
    bool HasDiscovery() const override { return discovery != nullptr; }

    // ---- What a sync peer's download queue asks of the transfer
    // As CanProcessFiles; then continuous transfer, a sibling peer or a
    // key that is not read-write lets the peer of that type download.
    virtual bool CanDownloadNow(SyncPeerType type) const;
    // The entry should be downloaded and has not failed lately.
    virtual bool ShouldRequestEntry(const SyncFileEntry& entry) const;
    // The entry failed lately (the failed-download list alone).
    bool IsDownloadFailed(const SyncFileEntry& entry) const;
    // Restores the entry from the folder archive; true leaves nothing to
    // download.
    virtual bool TryRestoreFromArchive(SyncFileEntry* entry);
    // The folder scanner has work pending at or below the folder root.
    virtual bool IsScanPending() const;
    // A loaded torrent for the entry's full path belongs to another entry.
    virtual bool IsPathUsedByAnotherTorrent(const SyncFileEntry& entry) const;
    // The watcher holds a change at the entry's own path unchecked (a file
    // the user writes there, held back by the folder's delay while it is
    // written): the download waits a passing failure's back-off, as its
    // placing would keep that file and throw the bytes away. Only while the
    // passing retries last, so that a change that is never checked does not
    // keep the download away for good. The back-off, 0: download now.
    int64_t DeferForUncheckedChange(SyncFileEntry* entry);
    // Asks every connected peer to download the entry, when it should be
    // and has not failed lately.
    void OfferEntryToPeers(SyncFileEntry* entry);
    // The peers whose copies peer's files should come from: in a "gws"
    // folder the connected cluster peers (types 0 and 1); otherwise, with
    // an active peer-priority policy, the connected peers ranked above
    // peer, highest rank first. Empty without either.
    virtual std::vector<std::shared_ptr<SyncPeer>> GetPeersAbove(const SyncPeer& peer) const;
    // The peers ranked below peer: in a "gws" folder every peer that is not
    // a cluster peer, else the connected peers ranked below, lowest last.
    virtual std::vector<std::shared_ptr<SyncPeer>> GetPeersBelow(const SyncPeer& peer) const;
    // The folder ranks its peers by an active peer-priority policy.
    virtual bool HasPeerPriorityPolicy() const;
    // The peer's rank in that policy, numerically lower ranking higher; -1
    // for a peer the policy does not list.
    virtual int32_t GetPeerPriorityRank(const SyncPeer& peer) const;

    // ---- What the archive queue asks of the transfer
    // A connected peer is downloading the entry.
    virtual bool IsRequestPending(const SyncFileEntry& entry) const;
    ArchiveTorrentsQueue& GetArchiveQueue() { return *archiveQueue; }

    // ---- Download errors, disk full and too-large files
    // A download of entry ended with error (or only a system error number).
    // kind: the torrent's file entry error code (FileEntryErrorCode), 0 for none.
    void OnFileDownloadError(SyncFileEntry* entry, const std::shared_ptr<ErrorInfo>& error, int32_t value,
                             int32_t kind = 0) override;
    // The write of entry failed for lack of room; bytes: what it still needs.
    void OnDiskFull(SyncFileEntry* entry, uint64_t bytes);
    // The placing of entry's finished download ran out of room: held as
    // failed until the folder's not-enough-space error ends, then offered
    // again (CheckDiskSpace).
    void WaitForRoomToPlace(SyncFileEntry* entry);
    // No torrent was loaded for entry for lack of room: it is held as the
    // disk-full entry, so that the next measure with room restarts the
    // peers. Returns the entry held before, if any.
    SyncFileEntry* SetWaitingEntry(SyncFileEntry* entry, uint64_t bytes) override;
    // The file system refused entry's size: reported once per held entry.
    void OnFileTooLarge(SyncFileEntry* entry);
    void NotifyFileSizeLimitExceeded(SyncFileEntry* entry, uint64_t size);
    // Per second: the held too-large entry is dropped once it is gone.
    void CheckFileSizeLimitEntry();

    // ---- Files-controller events of the download policy
    // The entry (null: every entry) may be downloaded now.
    void RequestEntryDownload(SyncFileEntry* entry) override { OnEntrySelectedForDownload(entry); }
    void OnEntrySelectedForDownload(SyncFileEntry* entry);
    // The peers that may hold the owner's copy of entry merge its
    // availability.
    void NotifyFileOwnerPeers(SyncFileEntry* entry);
    // Only the entry's owner has its hash: its peers are asked for it.
    void RequestEntryHash(SyncFileEntry* entry) override { NotifyFileOwnerPeers(entry); }
    // A peer offers other peers for entry.
    void OnPexRequest(const FileEntryWeakPtr& entry, TorrentPeer* peer, const PeerList& offered) override;
    // Tells peer that entry, which it supplied, has a bad signature.
    void OnBadFileSignature(const std::shared_ptr<SyncPeer>& peer, SyncFileEntry* entry) override;
    // Peer holds pieces of entry.
    void UpdatePeerFileInfo(TorrentPeer* peer, SyncFileEntry* entry, int32_t pieces) override;

protected:
    // The generation of the peer's direct transfers (0, 1 or 2).
    static int32_t DirectGeneration(uint32_t version);

public:
    // ==== End of the download policy

    // ---- Session statistics
    // Left out of the relay-only check; service folders always answer true.
    virtual bool IsPendingDeletion() const { return false; }

    // ==== Creation, initialisation, listeners, errors
    // A console job's transfer: SetKey and Init when the key holds its
    // secret, else SE_SM_INVALID_SECRET in scope 1.
    bool Create(std::shared_ptr<FolderKey> key, std::shared_ptr<void> creationContext,
                const std::vector<Listener<SyncCoreListener*>>& listeners, bool newFolder,
                const BencodedDict& clusterInfo, const MCInfo& info);
    bool Init(std::shared_ptr<void> creationContext, const std::vector<Listener<SyncCoreListener*>>& listeners,
              bool newFolder, const BencodedDict& clusterInfo, const MCInfo& info);
    // Restores the transfer from its stored record; false when it has no key
    // afterwards.
    virtual bool Load(const BencodedDict& record, bool allowPlaceholderKey, std::shared_ptr<void> creationContext);
    void AddListeners(const std::vector<Listener<SyncCoreListener*>>& records);
    bool AddListener(const Listener<SyncCoreListener*>& record);
    bool RemoveListener(SyncCoreListener* listener);
    void RecreateFilesController(bool flag);
    bool ClearErrorScope8();
    void SetMCInfo(const MCInfo& info);
    const MCInfo& GetMCInfo() const { return mcInfo; }
    // The folder's shared-locks server; null while it serves none.
    const std::shared_ptr<SharedLocksLink>& GetSharedLocksServer() const { return sharedLocks; }
    // Core thread: the server's reports of opened, closed and revoked locks
    // reach the listeners of a synchronised folder; jobs keep them.
    void ReportSharedLockOpen(const std::string& path, const SharedLockRecord& lock,
                              const std::shared_ptr<SharedLockOwner>& owner);
    void ReportSharedLockClose(const std::string& path);
    void ReportSharedLockRevoked(const std::string& path, uint32_t access, uint32_t share, bool byTimeout);
    const std::string& GetKeyIdText();
    // The folder's events log; null without a maker or a core.
    TransferEventsLog* GetEventsLog() const { return eventsLog.get(); }
    // Id, key id text, name and level to the events log, once they are known.
    void TellEventsLogIdentity();
    using ErrorReporter::ReportError;
    int64_t GetFolderId() const { return folderId; }
    const std::string& GetUiNameText() const { return uiName; }
    virtual std::string GetUiName() const { return uiName; }
    virtual std::string GetDisplayName() const { return displayName; }
    const std::shared_ptr<RunContext>& GetRunContext() const { return runContext; }
    const std::weak_ptr<BaseTransfer*> GetSelfToken() const { return selfToken; }
    // The files controller's health (6: its folder mutex file reports a
    // problem); 7 without a files controller.
    int GetFilesState() const;
    virtual std::shared_ptr<ShareContext> GetShareContext() const { return shareContext; }
    // The folder key's identifier bytes: the cluster's key for the transfer.
    const ByteVector& GetFolderIdentifier() const;
    const ByteVector& GetLogFmt() const { return GetLogIdentity(); }
    void SetPriority(int32_t value) override;
    virtual bool IsActive() const { return true; }
    virtual int GetTransferType() const = 0;
    virtual int GetAccessType() const = 0;
    virtual bool IgnoresGlobalPause() const { return false; }
    virtual bool Remove(bool deleteFiles);
    // One batch of a merge's received entries for the files controller;
    // false (the entries left with the caller) without a files controller
    // or while it takes no more batches.
    virtual bool AddFilesFromRemote(std::vector<SyncFileEntry>&& entries, std::shared_ptr<SyncPeer> peer);
    int64_t GetJid() const { return mcInfo.jid; }
    virtual bool IsPastTransferState(const std::string& /*stage*/) const { return false; }
    virtual void OnLeaderPassedTransferState() {}
protected:
    // The folder state's first pause and stop sources, from the core's
    // suspend states and the network.
    void SetInitialRunState();
public:

    // ==== Run state
    void Start(int source, bool force) override;
    void Stop(int source, bool keepSource, bool keepCluster) override;
    virtual void Pause(int source, std::string_view reason);
    virtual void Unpause(int source, std::string_view reason);
    virtual void Shutdown();
    virtual void SetKey(std::shared_ptr<FolderKey> newKey);
    // Fails (false, error reported) for a key of another folder.
    virtual bool ChangeKey(std::shared_ptr<FolderKey> newKey);
    void RemoveTorrents(const std::string& reason);
    void DropFilesController();
    void ResumePeers(const std::string& reason);
    // Called by the "pause_if" condition.
    void OnPauseConditionChanged(bool holds);
    // SuspendTransfer: the core's suspend sources.
    void Pause(int source) override { Pause(source, {}); }
    void Unpause(int source) override { Unpause(source, {}); }
    void Stop(int source) override { Stop(source, false, false); }
    void Start(int source) override { Start(source, false); }
    uint64_t GetId() const override { return static_cast<uint64_t>(folderId); }
    bool IsHidden() const override { return IgnoresGlobalPause(); }
    void SetUploadBlocked(bool blocked) override;
    void SetDownloadBlocked(bool blocked) override;
    bool IsPaused() const;
    bool IsStopped() const;
    // "merge_while_paused" changed: a paused folder switches between merging
    // and stopped; its pause sources stay as they are.
    void ApplyMergeWhilePaused();

    // ==== Stored record and statistics
    virtual void Serialize(BencodeWriter& writer);
    virtual void SerializeFields(BencodeWriter& writer);
    void LoadStatistics(const BencodedDict& dict);
    void SaveStatistics(BencodeWriter& writer) const;
    // The net totals (quota pools) and payload totals, earlier runs included.
    void GetTrafficTotals(TransferStats& record) const;
    // Samples the counter and copies its two rates (received, sent).
    static void SampleRates(TrafficCounter& counter, int64_t& receivedRate, int64_t& sentRate);
    void UpdateSpeeds();
    // The payload its torrents moved; atomic, any thread.
    void OnBytesSent(uint64_t count) override;
    void OnBytesReceived(uint64_t count) override;

protected:
    // The traffic totals of earlier runs, read from the record: the pools
    // and the counters count this run only.
    struct StoredTraffic {
        int64_t netDown = 0;
        int64_t netUp = 0;
        int64_t down = 0;
        int64_t up = 0;
    };
    StoredTraffic storedTraffic;

public:

    // ==== Discovery and peers
    virtual void InitDiscovery();
    void DisableDiscovery(bool keepCluster);
    void RestartDiscovery(bool keepCluster) override;
    void ComputeFolderId();
    void OnPeerFound(const PeerID& id, const Scaleout::RemoteClusterID* cluster, const SockAddr& address,
                     TRANSPORT transport, uint32_t version, const ByteVector& extra, TunnelConnection& tunnel,
                     SyncPeerType type) override;
    // Both reports of a found peer, the discovery's and the cluster's.
    virtual void OnFoundPeer(const PeerID& id, const Scaleout::RemoteClusterID* cluster, const SockAddr& address,
                             TRANSPORT transport, uint32_t version, const ByteVector& extra, SyncPeerType type);
    void OnPeerLost(const PeerID& id) override;
    void OnAccessDenied(const PeerID& id, const SockAddr& address, TRANSPORT transport, SYNC_ERROR code,
                        const std::string& text) override;
    void OnActiveTunnelError(const PeerID& id, const SockAddr& address, TRANSPORT transport, SYNC_ERROR code,
                             const std::string& text) override;
    // Network threads: a peer opened a stream inside a tunnel.
    bool OnTunnelSocketAcceptedNT(const PeerID& id, uint32_t version, TunnelledSocket* socket,
                                  uint8_t command) override;
    void OnNewTunnel(TunnelConnection& tunnel) override;
    std::shared_ptr<SyncPeer> AddOrUpdatePeer(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                                              uint32_t version, const ByteVector& extra, SyncPeerType type,
                                              const Scaleout::RemoteClusterID* cluster, bool& changed);
    void RemovePeer(const PeerID& id);
    void AddKnownPeer(const PeerID& id);
    void RecountPeers();
    void ApplyPriorityPeers(const std::string& value);
    bool IsSelfPriorityPeer() const { return selfIsPriorityPeer; }
    void ApplySharedLocksServerPeer(const std::string& value);
    // Makes the folder's shared-locks server while "shared_locks" is on, a
    // files controller is there and the server list names this agent; drops
    // it when one of these stops being so or the controller changed.
    void UpdateSharedLocksServer();
    void DropSharedLocksServer(const char* reason);
    // Test only: plays the "sl" script debug.txt names (SharedLocksScript.h).
    void TickSharedLocksScript();
    const PeerRef& FindPeerForMessageConnection(const PeerID& id);
    const PeerRef& FindPeerOrKnown(const PeerID& id);
    static std::vector<PeerID> ParsePeerIdList(const std::string& value);
    // 40 hex digits name a cluster, 32 Base32 characters one agent; any
    // other item names nobody.
    static std::optional<PeerListEntry> ParsePeerOrClusterId(const std::string& text);
    // The entry's id bytes (the user-interface bridge's form), and those
    // bytes as Base32 text.
    static ByteVector PeerOrClusterIdToBytes(const PeerListEntry& id);
    static std::string PeerOrClusterIdToText(const PeerListEntry& id);
    void NotifyPeerFound(const std::shared_ptr<SyncPeer>& peer);
    void NotifyPeerLost(const std::shared_ptr<SyncPeer>& peer);
    void NotifyPeerError(const std::shared_ptr<SyncPeer>& peer);
    const std::shared_ptr<SyncDiscovery>& GetDiscovery() const { return discovery; }

protected:
    // Puts peers in their ranking order (see the peer statistics).
    void SortPeers();
    // The cluster description the transfer was made, reset or loaded with;
    // kept whole (and written back as "cluster_info") while no cluster
    // coordinator takes it.
    std::shared_ptr<BencodedDict> clusterInfo;
    // Schedules the "UpdatePeersStat" task when it exists.
    void SchedulePeersStat(const char* reason);

public:
    // One peer statistics pass: a walk of the folder's tree that counts,
    // for each peer, what this agent can send and receive and what is in
    // sync, rebuilds the transfer size, keeps the files without a source
    // and reports the results. It yields at the scheduler's steps; the
    // "UpdatePeersStat" task runs it.
    CoTask::LazyTask UpdatePeersStat(CoUtil::Scheduler& scheduler);

public:

    // ==== Cluster roles
    using ClusterCoordinator = Scaleout::ClusterTransferT<BaseTransfer>;
    // ---- What the cluster calls
    // This member leads: the files controller switches to the leader role
    // (without one the transfer's own leader hook runs).
    void NotifyClusterLeadership();
    // This member follows next (absent: no leader known).
    void NotifyClusterLeaderChanged(const std::optional<PeerID>& previous, const std::optional<PeerID>& next);
    void UpdateClusterVersion(uint64_t version);
    // Tells the transfer listeners that the cluster failed over.
    void NotifyFailover();
    // The connected leaders of other clusters go to the coordinator.
    void ReportPeerClusterLeaders();
    // The leader's list of aligned peers arrived, or the transfer became
    // active: nothing depends on it here.
    virtual void OnAlignedPeersChanged(const std::vector<PeerID>& aligned);
    // A member found by the cluster's discovery (no tunnel of the folder's).
    void OnPeerFound(const PeerID& id, const Scaleout::RemoteClusterID* cluster, const SockAddr& address,
                     TRANSPORT transport, uint32_t version, const ByteVector& extra, TunnelConnection* tunnel,
                     SyncPeerType type);
    // ---- What others ask of the cluster
    // Never null after the transfer's start: every transfer owns one (a
    // folder outside a cluster shares the empty cluster).
    ClusterCoordinator* GetClusterCoordinator() const { return clusterTransfer.get(); }
    // The coordinator reaches a configured cluster (two members may share
    // a path).
    bool HasClusterConfig() const;
    // The configured cluster's 20-byte id; empty outside one.
    Scaleout::RemoteClusterID GetClusterRemoteId() const;
    // The coordinator leads its cluster (its files controller's role when
    // the transfer has one).
    bool IsClusterLeader() const;
    // The files controller's view of the cluster: its type and remote id.
    std::shared_ptr<FolderCluster> MakeFolderCluster() const;
    // ---- What the files controller asks to rebuild the cluster
    std::shared_ptr<FolderCluster> RecreateCluster(const BencodedDict& config, bool resetLocalPeerId) override;
    // The folder id, drawn again with the cluster.
    uintptr_t GetTransferValue() const override { return static_cast<uintptr_t>(folderId); }
    // ---- What the files controller answers once it switched
    void OnClusterLeaderChanged(uint8_t /*previousRole*/, uint8_t /*newRole*/, const PeerID* /*previous*/,
                                const PeerID* /*next*/) override {
        OnLostClusterLeadership();
    }
    void OnClusterLeader() override { OnBecameClusterLeader(); }
    // Null peer ids: no leader.
    void WaitForLeaderConnection(const PeerID* previous, const PeerID* next) override;
    void OnLostClusterLeadership();
    // Job kinds add their part after this one.
    virtual void OnBecameClusterLeader();
    // ---- The console's initial syncing state
    void SetInitialSyncingState(int state);
    int GetInitialSyncingState() const { return initialSyncingState; }

private:
    // The old leader's peer becomes a follower and the new leader's peer a
    // leader, each replaced in the list by an object of its new class.
    void ChangePeerRoles(const PeerID* previous, const PeerID* next);
    void ReplacePeerForRole(const std::shared_ptr<SyncPeer>& peer, bool toLeader);

public:

    // ==== Tunnel streams: those peers open and those the transfer opens
    // ---- Streams peers open (network thread unless said otherwise)
    // Builds the connection object of the stream's kind on top of the
    // socket and posts its acceptance to the core thread; false when the
    // socket's pool is paused.
    template <class T>
    bool SwitchToPeerConnection(TunnelledSocket* socket, const PeerID& peer, uint8_t command);
    void AddTypeDetector(std::shared_ptr<TransferTypeDetector> detector);
    // Core thread: the detector leaves the set and its pipe is released.
    void RemoveTypeDetector(TransferTypeDetector* detector);
    size_t GetTypeDetectorCount() const;
    // ---- Acceptance of a new stream's connection (core thread); the
    // socket is released when nobody takes it.
    virtual void OnIncomingPeerConnection(std::shared_ptr<DataPipe> socket, const PeerID& peer);
    virtual void OnIncomingPeerMessageConnection(std::shared_ptr<DataPipe> socket, const PeerID& peer);
    // login: the dictionary that came ahead of the stream's data.
    virtual void OnIncomingDirectTorrent(std::shared_ptr<DataPipe> socket, const PeerID& peer,
                                         const BencodedDict& login);
    virtual void OnIncomingDirectTorrentV3(std::shared_ptr<DataPipe> socket, const PeerID& peer);
    // Streams of the folder's cluster: a member's cluster-transfer socket,
    // another cluster leader's alignment connection.
    void OnIncomingClusterTransfer(std::shared_ptr<DataPipe> socket, const PeerID& peer);
    void OnIncomingClusterAlignment(std::shared_ptr<DataPipe> socket, const PeerID& peer);
    // A peer's login for one file served directly: the file's torrent takes
    // the socket; null (with an error reply to peers from 2.3.0) otherwise.
    BaseTorrentFile* OnDirectTorrentLogin(const std::shared_ptr<SyncPeer>& peer, const BencodedDict& login,
                                          const std::shared_ptr<DataPipe>& socket);
    // The same for a login on the peer's shared version 3 stream.
    virtual BaseTorrentFile* OnDirectTorrentLoginFromPeer(const SyncPeer* peer, const BencodedDict& login,
                                                          const std::shared_ptr<DirectTorrent_v3Socket>& socket);

    // ---- Streams the transfer opens (core thread)
    // Opens a tunnel stream of command to the peer's agent; factory makes the
    // stream's consumer. False when none could be opened.
    virtual bool OpenTunnelledConnection(SyncPeer* peer, std::function<DataPipe*(TunnelConnection*)> factory,
                                         uint8_t command);
    // Opens the shared direct-transfer stream (version 3) to the peer's
    // agent; null when it could not be opened.
    virtual std::shared_ptr<DirectTorrent_v3Socket> ConnectDirectTorrentV3Socket(const PeerID& peer);
    // Adds the connectivity reports of the transfer's discoveries.
    void GetConnectivityReport(BencodedDict& report);
    // The process-wide discovery slot (empty unless the core fills it).
    static std::shared_ptr<SyncDiscovery>& GetDiscoveryRef();
    // The discovery among the members of the holder's cluster; the
    // process-wide slot without a holder or cluster.
    static const std::shared_ptr<SyncDiscovery>& GetDiscoveryRef(const ClusterCoordinator* holder);
    // The discovery that reaches this folder's siblings: its cluster's.
    const std::shared_ptr<SyncDiscovery>& GetSiblingDiscovery() const;

private:
    // The discovery that carries the tunnel to a peer of this type.
    SyncDiscovery* DiscoveryForPeerType(SyncPeerType type) const;
    // The peer of an incoming stream of kind; logs and answers null when
    // there is none or the files controller is not ready.
    std::shared_ptr<SyncPeer> FindIncomingPeer(const PeerID& peer, const char* kind);

public:

    // ==== State sync with peers
    void ScheduleStateUpdate(const std::shared_ptr<SyncPeer>& peer);
    bool SyncStateWithPeer(const std::weak_ptr<SyncPeer>& weakPeer);
    bool SendStateNotifyToPeer(const std::weak_ptr<SyncPeer>& weakPeer);
    void MergeNow(const PeerID& id);
    bool CanSyncStateWith(const SyncPeer& peer) const;
    // A state sync or notice with the peer, or its merge request, was
    // dropped for a folder error: it goes at once when the folder works
    // again, not at the next periodic sync.
    void HoldStateSyncForBlock(const PeerID& id);
    void RunStateSyncsHeldByBlock(SyncFilesController& fc);
    // A peer came online, or the controller loaded, while the controller
    // could not process files (not started: its mutex file failed, say):
    // the download tasks of the online, unchoked peers start once it can.
    void HoldDownloadsForStart() { downloadsHeldByStart = true; }
    void StartDownloadsHeldByStart();

    // ==== Peer messages
    bool OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override;
    void OnPeerConnected(PeerMessageConnection* connection) override;
    void SendIdMessage(PeerMessageConnection* connection);
    // The per-second upkeep of the peers: the 600-second state sync, the
    // merge controller's check and the expiry of peers long unseen.
    void UpdatePeersEverySecond();
    // Peers must be newer than 1.0.89 to sync.
    static constexpr int32_t kOldestRefusedPeerVersion = 0x01000059;
    static constexpr int64_t kStateSyncPeriodSeconds = 600;

protected:
    // "bad_signature": the path names an entry that peer supplied.
    void OnBadSignatureMessage(const std::shared_ptr<SyncPeer>& peer, const std::string& path);
    // The "id" message of a connection; true when it stays open.
    void OnIdMessage(PeerMessageConnection* connection, const BencodedDict& message);
    void OnStateNotifyMessage(PeerMessageConnection* connection, const BencodedDict& message);
    // The core's seconds, 0 without a running message thread.
    static int64_t CoreSeconds();

public:

    // ==== Merge requests
    SyncFolderMergeController* CreateMerge(PeerMessageConnection* connection, bool startedHere);
    void FinishStateSync(PeerMessageConnection* connection);
    bool IsInitialIndexingPrioritized(const SyncPeer* peer) const;
    ConcurrentMergeController& GetMergeController() { return *mergeController; }
    // Resumes the request's coroutine; one that yields waits in the
    // transfer's list until the message loop's next pass resumes it.
    void WaitMergeRequest(std::shared_ptr<CoTask::EagerTask> task, std::shared_ptr<SyncMergeRequest> request,
                          std::weak_ptr<PeerMessageConnection> connection);
    // Gives every waiting request one turn; the message loop calls it once
    // per pass without asking for another, so the loop still sleeps.
    void ResumeWaitingMerges();
    size_t GetWaitingMergeCount() const;
    // Reply batches that hold the exclusive merge's reply back.
    static constexpr size_t kExclusiveMergeBacklog = 1000;

protected:
    // Batches of received entries the files controller has yet to take in.
    virtual size_t CountWaitingRemoteBatches() const;

private:
    class MergeWaitList;
    // Reads the availability a merge brought into the peer's record;
    // availabilityInvalid tells a stream out of step with the tree.
    void ParseMergeAvailability(SyncFolderMergeController& merge, SyncPeer& peer, bool& availabilityInvalid);
    std::shared_ptr<MergeWaitList> mergeWaits;

public:

    // ==== Files-controller listener: what the folder's controller reports
    // Each report updates the size counters, tells the peers what to
    // re-announce or fetch, and reaches the transfer's own listeners.
    const PeerRef& FindPeer(const PeerID& id) override;
    const PeerRef& FindPeerForOwner(const PeerID& owner) override { return FindPeerOrKnown(owner); }
    const PeerList& GetPeers() const override { return peers; }
    std::vector<std::shared_ptr<TorrentPeer>> GetOnlinePriorityServers() const override;
    bool HasPriorityPeers() override { return !priorityPeers.empty(); }
    uint64_t GetJobId() override { return static_cast<uint64_t>(mcInfo.jid); }
    const TransferSize& GetTransferSize() override;
    void FinishExclusiveMerge() override;
    void OnExclusiveMergeResumed() override { ResumeExclusiveMerge(); }
    void ResumeExclusiveMerge();
    void OnFilesControllerReady(SyncFilesController* controller) override;
    void OnLocalFileAdded(SyncFileEntry* entry) override;
    // The previous version leaves the counters before the new one is added.
    void OnLocalFileReplaced(SyncFileEntry* previous) override { OnEntryRemovedFromTree(previous); }
    void OnLocalFileChanged(SyncFileEntry* entry) override;
    // A deselected entry's local copy is gone.
    void OnEntryRemoved(SyncFileEntry* entry) override { OnLocalFileDeleted(entry); }
    void OnLocalFileRemoved(SyncFileEntry* entry) override;
    void OnLocalFileRenamed(SyncFileEntry* entry, SyncFileEntry* previous) override;
    void OnRemoteEntryInserted(SyncFileEntry* entry, int32_t value) override;
    void OnRemoteVersionAccepted(SyncFileEntry* local, const SyncFileEntry& remote) override;
    void OnLocalFileArchived(SyncFileEntry* entry, int32_t value) override;
    // A master job's source clean-up moved the file into the run's archive,
    // or deleted it.
    void OnFileMovedToArchive(SyncFileEntry* entry) override { OnLocalFileArchived(entry, 0); }
    void OnFileRemoved(SyncFileEntry* entry) override { OnLocalFileRemoved(entry); }
    void OnEntryPiecesChanged(SyncFileEntry* entry, uint32_t previousPieces) override;
    void OnFileDownloaded(SyncFileEntry* entry, bool completed) override;
    void OnFileNameChanged(SyncFileEntry* entry) override;
    void OnFolderStateEntryChanged(SyncFileEntry* entry, const std::string& nameOnDisk) override {
        OnFolderError(entry, nameOnDisk);
    }
    void OnArchiveCopyCreated(const std::string& path, const SyncTrashFolderKey& key, uint64_t version) override {
        OnFileIndexRecordAdded(path, key, version);
    }
    void OnLocalTreeChanged() override;
    // The controller's scan report that pairs with the listeners' scan
    // start; the flag is passed through.
    bool OnPeriodicScanStarted(const std::shared_ptr<SharedScanState>& scan, bool flag) override {
        OnScanFinished(scan, flag);
        return false;
    }
    void OnPeriodicScanFinished(const std::shared_ptr<SharedScanState>& scan, bool initialPending) override;
    void OnRemoteFileAdded(SyncFileEntry* entry) override;
    void OnRemoteFileChanged(SyncFileEntry* local, SyncFileEntry* remote, uint32_t /*flags*/) override {
        OnEntryReplaced(local, remote);
    }
    void OnRemoteFileRemoved(SyncFileEntry* remote, SyncFileEntry* local) override;
    void OnEntryReadyForTransfer(SyncFileEntry* entry) override { OnEntryIndexed(entry); }
    void OnRootAclChanged(SyncFileEntry* /*entry*/, int32_t /*value*/) override { OnTreeInvalidated(); }
    void OnEntryStatusChanged(SyncFileEntry* entry) override { OnFileAvailabilityChanged(entry); }
    bool OnEntryErrorAdded(SyncFileEntry* entry, uint32_t status) override { return OnFileError(entry, status); }
    bool OnEntryErrorRemoved(SyncFileEntry* entry, uint32_t status) override {
        return OnFileErrorResolved(entry, status);
    }
    void OnEntryValidated(SyncFileEntry* entry) override { ClearFileError(entry); }
    // A file changed on a read-only agent: its warning and its event.
    bool OnEntryInvalidated(SyncFileEntry* entry) override;
    void OnInvalidNameFound(const PathVectorT<std::string>& relativePath) override;
    void OnNormalizedNameTaken(const PathVectorT<std::string>& relativePath) override;
    void OnNormalizedNameFreed(const PathVectorT<std::string>& relativePath) override;
    bool OnPeerEntryRefused(const PathVectorT<std::string>& relativePath, bool link, const ErrorInfo& reason) override;
    void OnTorrentConnectionChanged(BaseTorrentFile* torrent, TorrentPeer* peer, bool disconnected, uint64_t peerError,
                                    const std::string& reason, int32_t counted) override;
    int32_t GetFolderPriority() override { return GetPriority(); }
    // Torrents: the bytes of a piece obtained, and a hashed block (files: 1
    // when it completed its file).
    void AddBytesDownloaded(uint64_t bytes) override { stats.bytesDeduplicated += static_cast<int64_t>(bytes); }
    void AddBytesIndexed(uint64_t /*bytes*/, int32_t files) override { stats.filesScanned += files; }
    // Worker threads: atomic additions.
    void AddIndexingProgress(uint64_t bytes, uint64_t finished) override { AddFilesIndexed(bytes, finished); }
    void OnTreeHashChanged() override;
    void OnEntrySelectionChanged(SyncFileEntry* entry) override;
    void OnEntryIgnoredChanged(SyncFileEntry* entry) override;
    void OnArchivedCopyDropped(const ByteVector& hash) override { OnFileIndexRecordRemoved(hash); }
    // Nothing in the agent asks these two yet (torrents take the priority
    // from GetFolderPriority).
    uint32_t GetTransferId() override { return static_cast<uint32_t>(GetPriority()); }
    bool GetTransferFlag() override { return IsSelfPriorityPeer(); }
    // Reports a transfer as such takes no action on: the kinds that do
    // override them (a synchronised folder passes folder events on, a master
    // job ends on a refused path, jobs report skipped files).
    int32_t OnFileSkipped(const std::string& /*path*/, const ErrorInfo& /*reason*/) override { return 0; }
    void OnJobFileListed(const std::string& /*treePath*/, const ErrorInfo& /*error*/) override {}
    void ForwardFolderEvent() override {}
    void OnPathRemoved(const std::string& /*path*/, int32_t /*value*/, bool /*removed*/) override {}
    void OnInvalidatedCountChanged(uint32_t /*count*/, int32_t /*value*/) override {}
    bool IsDeletePending() override { return false; }
    // Nothing in the agent reports these.
    void OnArchivedFileFound(SyncFileEntry* /*entry*/) override {}
    void OnRemoteEntryMerged(SyncFileEntry* /*local*/, SyncFileEntry* /*remote*/) override {}

    // ---- The transfer's side of those reports
    virtual void OnLocalFileDeleted(SyncFileEntry* entry);
    virtual void OnEntryRemovedFromTree(SyncFileEntry* entry);
    virtual void OnFileEntryUpdated(SyncFileEntry* entry);
    // A file of the folder is saved under another name on disk.
    void OnFolderError(SyncFileEntry* entry, const std::string& nameOnDisk);
    void OnFileIndexRecordAdded(const std::string& path, const SyncTrashFolderKey& key, uint64_t version);
    void OnFileIndexRecordRemoved(const ByteVector& hash);
    void OnScanFinished(const std::shared_ptr<SharedScanState>& scan, bool flag);
    virtual void OnEntryReplaced(SyncFileEntry* oldEntry, SyncFileEntry* newEntry);
    void OnEntryIndexed(SyncFileEntry* entry);
    void OnTreeInvalidated() { OnLocalTreeChanged(); }
    void OnFileAvailabilityChanged(SyncFileEntry* entry);
    // False: ignored (a cloud folder while the agent shuts down).
    bool OnFileError(SyncFileEntry* entry, uint32_t code);
    bool OnFileErrorResolved(SyncFileEntry* entry, uint32_t code);
    void ClearFileError(SyncFileEntry* entry);
    void AddFilesIndexed(uint64_t bytes, uint64_t files);
    void OnTreeModified() { OnLocalTreeChanged(); }

protected:
    // The tree or the pieces held changed; the continuous job kinds react.
    virtual void OnTreeOrPiecesChanged() {}

private:
    // A counter update that reported a change: the listeners and the
    // controller's watermarks hear of it.
    void OnSizesChanged(bool changed);
    // Peers learn of a changed file through a cluster, when the folder has one.
    void AnnounceFile(SyncFileEntry* entry);
    // Every peer forgets what it held of the entry.
    void DropPeersAvailability(const SyncFileEntry* entry);

public:

    // ==== End of the files-controller events

    // ==== Setting reactions and active peers
    // ---- Settings layer
    void OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* now,
                          const TransferSettings::BaseVal* old) override;
    virtual void ApplySettings(uint64_t id, const TransferSettings::BaseVal* now, const TransferSettings::BaseVal* old);
    // A folder that syncs on this machine only: in-process transport, no
    // LAN search, tracker or relay; those values stay pinned.
    void EnableLocalSyncMode();
    // The discovery's transports from "tunnel_protocols".
    void ReloadTransports();
    // ---- Active peers ("choke_peers")
    // Adapts the connection limit to the download rate and chokes or
    // unchokes peers to match; force unchokes peers without a download too.
    void UpdateNumberOfActivePeers(bool force);

protected:
    // Subclass hooks of the creation and the stored record.
    virtual std::shared_ptr<SyncFilesController> CreateFilesController(bool newFolder) = 0;
    virtual std::shared_ptr<SyncFilesController> CreateFilesControllerFromDict(const BencodedDict& record) = 0;
    virtual void LoadKnownHosts(const BencodedDict& record);
    virtual void OnInit() {}
    virtual void ApplyInitialSettings() {}
    void LoadFilesController(const BencodedDict& record);
    void TakeOwnDatabaseAfterACopy(BencodedDict& record);
    void CreateCluster(const BencodedDict& clusterInfo);
    virtual void ResetCluster(const BencodedDict& clusterInfo, bool resetLocalPeerId);
    void CreatePeriodicTasks();
    void ResetFileError();
    // The task of RetryDownloadSoon: offers the entries whose back-off is
    // over, forgets those that have not failed again for a reset interval.
    bool RetryPassingFailures();
    // Entries taken off the failed-download list go back to their peers,
    // or are restored from the archive.
    void OfferFailedDownloadsAgain(const std::vector<SyncFileEntry*>& entries);
    void ProcessMergeAdmission(PeerMessageConnection* connection, const BencodedDict& message);
    void FeedMerge(PeerMessageConnection* connection, BencodedDict message);
    void ProcessMergeResult(SyncMergeRequest& request, PeerMessageConnection* connection);
    // Walks the transfer listeners under the list's walk rules.
    void ForEachListener(const std::function<void(SyncCoreListener&)>& fn);
    // This agent's own peer id (from the key); zeros without a key.
    PeerID GetOwnPeerId() const;
    // The files controller's cluster role (a ClusterRole value); kNone
    // without a files controller.
    int GetClusterRole() const;

    // ---- Members (declaration order is destruction order, reversed)
    bool localSync = false;
    MCInfo mcInfo;
    TransferStats stats;
    // Core lock: the highest download figure given in the current run; 0
    // once the folder holds all it selected.
    mutable int downloadProgressShown = 0;
    std::shared_ptr<RunContext> runContext;
    CoreServices* syncManager = nullptr;
    TorrentController* torrentController = nullptr;
    std::shared_ptr<FolderKey> key;
    std::unique_ptr<DiscoverySettings> discoverySettings;
    ListenerList<Listener<SyncCoreListener*>> listeners;
    std::unique_ptr<TransferSize> transferSize;
    std::unique_ptr<ArchiveTorrentsQueue> archiveQueue;
    std::unique_ptr<TransferEventsLog> eventsLog;
    std::shared_ptr<ScheduledBaseCoTask<CoTask::LazyTask>> updatePeersStatTask;
    std::unordered_map<SyncFileEntry*, int64_t> downloadErrors;
    std::shared_ptr<ScheduledTask> resetFileErrorTask;
    struct PassingFailure {
        int64_t due = 0;  // when it is offered again
        uint32_t failures = 0;
        bool offered = false;
    };
    std::unordered_map<SyncFileEntry*, PassingFailure> passingFailures;
    std::shared_ptr<ScheduledTask> retryPassingTask;
    PeerList peers;
    std::unordered_map<PeerID, PeerID> knownPeers;
    std::vector<PeerListEntry> priorityPeers;
    bool selfIsPriorityPeer = false;
    std::vector<PeerListEntry> sharedLocksServerPeers;
    bool selfIsSharedLocksServer = false;
    std::shared_ptr<SharedLocksLink> sharedLocks;
    // The controller the server was made over; a new one drops the server.
    const SyncFilesController* sharedLocksController = nullptr;
    std::unique_ptr<SharedLocksScript> sharedLocksScript;
    bool sharedLocksScriptLoaded = false;
    std::string statusStr;
    int lastSyncStatus = 7;
    std::unique_ptr<KnownHosts> knownHosts;
    std::shared_ptr<SyncFilesController> filesController;
    std::shared_ptr<FolderState> folderState;
    std::unique_ptr<PeersPolicyErrorsHandler> peersPolicyErrorsHandler;
    std::shared_ptr<PeersPolicy> peersPolicy;
    SYNC_ERROR lastFirstError = 0;
    std::unique_ptr<ConcurrentMergeController> mergeController;
    std::shared_ptr<SyncDiscovery> discovery;
    std::shared_ptr<BaseTransfer*> selfToken;
    int64_t folderId = 0;
    std::string uiName;
    std::string displayName;
    int connectionLimit = 5;
    int64_t lastLimitRaise = 0;
    std::unique_ptr<TrafficCounter> payloadTraffic;
    std::unique_ptr<TrafficCounter> networkTraffic;
    int64_t bytesWritten = 0;
    bool isBusy = false;
    bool isIndexing = false;
    bool isDisconnectable = false;
    bool userDefinedPath = false;
    int64_t dateAdded = 0;
    std::shared_ptr<void> creationContext;
    std::map<std::string, std::string> pathPatterns;
    int minAllowedInterface = 0;
    std::set<std::string> allowedSsids;
    std::string metadata;
    std::map<std::string, std::string> restartRequiredSettings;
    std::shared_ptr<BencodedDict> storedFilesControllerRecord;
    std::shared_ptr<BencodedDict> pendingSettings;
    std::shared_ptr<ShareContext> shareContext;
    std::shared_ptr<JobActivityMonitor> jobActivityMonitor;
    std::unique_ptr<AgentTagsConditions> conditions;
    int initialSyncingState = 0;
    // The whole stored record of a transfer loaded without a usable key,
    // written back unchanged.
    std::shared_ptr<std::string> storedRecord;
    std::map<PeerID, std::shared_ptr<PeerMessageConnection>> pendingGreetings;
    // Peers whose state sync a folder error held back (HoldStateSyncForBlock).
    std::set<PeerID> stateSyncsHeldByBlock;
    // Download tasks wait for the controller's start (HoldDownloadsForStart).
    bool downloadsHeldByStart = false;
    // A full scan ended before the tree hash was computed: the notices that
    // tell peers of the scan go out once it is, carrying it.
    bool scanNoticesAwaitTreeHash = false;
    // Incoming streams whose kind is still being read: network threads add,
    // the core thread removes, both under the lock.
    mutable std::mutex typeDetectorsLock;
    std::map<TransferTypeDetector*, std::shared_ptr<TransferTypeDetector>> typeDetectors;
    // Files-controller events: indexing progress the controller reports;
    // the stored totals count them in beside the statistics record's.
    std::atomic<int64_t> indexedBytesAdded{0};
    std::atomic<int64_t> indexedFilesAdded{0};
    // The held disk-full file still has to be written: the held entry when
    // it exists, else the one now at its path, which is then held instead.
    bool HeldDiskFullEntryStillWanted(const SyncFilesController& fc);
    // Download policy: the file whose write failed for lack of room and the
    // bytes it needs (0: none held); the first file too large for the file
    // system and its size.
    std::unique_ptr<FileEntryWeakPtr> diskFullEntry;
    uint64_t diskFullBytes = 0;
    // Where the held file is in the tree ('/'-separated), to find it again
    // once it took a new version.
    std::string diskFullPath;
    // The files whose placing ran out of room, held on the failed-download
    // list (by the same objects) until the folder's not-enough-space error
    // ends.
    std::vector<SyncFileEntry*> roomToPlaceWaits;
    std::unique_ptr<FileEntryWeakPtr> sizeLimitEntry;
    uint64_t sizeLimitSize = 0;
    // The coordinator of the folder's scale-out cluster. Last, so it goes
    // first.
    std::unique_ptr<ClusterCoordinator> clusterTransfer;
};
