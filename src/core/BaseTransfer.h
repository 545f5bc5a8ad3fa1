#pragma once
// What the core object needs of one loaded synchronised folder or transfer
// job, and the description of a new folder. The folder and job classes
// implement it; the core's registry owns the objects.
//
// Threads: everything here is called on the core thread or under the core
// lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/ErrorInfo.h"
#include "core/SuspendState.h"
#include "crypto/Secrets.h"

class AgentTags;
class BaseTorrentFile;
class BaseTransfer;
class BencodedDict;
class ByteVector;
class DataPipe;
class DirectTorrent_v3Socket;
class FolderConfig;
class FolderKey;
class FolderState;
struct FolderCluster;
class SyncCoreListener;
class SyncFilesController;
class SyncFolder;
class SyncFileEntry;
class SyncPeer;
class SyncSecret;
enum SyncPeerType : int32_t;
class TransferSettings;
class TunnelConnection;
template <class T>
struct Listener;
template <class E>
class ListenerList;

// The per-second numbers of one transfer that the core adds up.
struct TransferStats {
    uint64_t downloadRate = 0;  // bytes per second
    uint64_t uploadRate = 0;
};

// Peers of a transfer that the core adds up each second, recomputed when
// the transfer's peers change.
struct TransferPeerCounts {
    uint32_t priorityPeersConfigured = 0;
    uint32_t priorityPeersConnected = 0;
    uint32_t lockServersConfigured = 0;
    uint32_t lockServersConnected = 0;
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
    // A job's previous run's "fc" record; null for a first run or a folder.
    std::shared_ptr<const BencodedDict> previousRunConfig;
};

class BaseTransfer : public SuspendTransfer {
public:
    // Job state of a finished run that is kept for its report.
    static constexpr int kJobStateExpired = 15;
    // What GetTransferKind answers: synchronised and service folders, the job
    // family, remote-function jobs.
    enum Kind : int { kSyncFolderKind = 0, kTransferJobKind = 1, kRemoteFunctionJobKind = 2 };

    virtual ~BaseTransfer() = default;

    // ---- Values
    virtual std::string GetName() const = 0;
    virtual const std::string& GetPath() const = 0;
    // The numeric id is GetId (SuspendTransfer); the key finds a folder by
    // the local API.
    virtual uint64_t GetKey() const = 0;
    virtual uint64_t GetJobId() const { return 0; }
    virtual uint64_t GetJobRunId() const { return 0; }
    virtual int GetJobState() const { return 0; }
    // Wall-clock second a run entered the expired state.
    virtual int64_t GetFinishTime() const { return 0; }
    // Higher first in the core's lists.
    virtual int32_t GetPriority() const { return 0; }
    // Null when the folder has no secret.
    virtual std::shared_ptr<SyncSecret> GetSecret() const = 0;
    virtual std::shared_ptr<FolderKey> GetFolderKey() const { return nullptr; }
    virtual bool IsBeingRemoved() const { return false; }
    virtual bool HasFilesController() const = 0;
    // The files controller's kind (AddTransferParams::AccessType scale).
    virtual int GetControllerKind() const { return 0; }
    virtual bool IsSelectiveSync() const { return false; }
    virtual bool HasClusterInfo() const { return false; }
    virtual TransferStats GetStats() const { return {}; }
    // The folder asks for its initial scan ahead of the periodic order.
    virtual bool WantsInitialScan() const { return false; }
    // The synchronised folder behind this transfer; null for jobs.
    virtual SyncFolder* AsSyncFolder() { return nullptr; }
    virtual Kind GetTransferKind() const { return kSyncFolderKind; }
    // Transfer jobs: a slave job's path, or a master job's path, which it may lack.
    virtual std::optional<std::string> GetJobPath() const { return std::nullopt; }
    // Null while the folder has no files controller.
    virtual std::shared_ptr<SyncFilesController> GetFilesController() const { return nullptr; }
    virtual std::vector<std::shared_ptr<SyncPeer>> GetPeers() const { return {}; }
    // The folder's own settings layer; lookups walk on to the defaults.
    virtual std::shared_ptr<TransferSettings> GetSettings() const { return nullptr; }
    // The configuration (trackers, relays) of the folder's configuration
    // domain; null when the folder has none.
    virtual std::shared_ptr<FolderConfig> GetFolderConfig() const { return nullptr; }
    // The listeners registered with this transfer (AddListener); the folder
    // state tells them about the folder's conditions. Null: nobody listens.
    virtual ListenerList<Listener<SyncCoreListener*>>* GetListeners() { return nullptr; }
    // What the transfer's log lines print for %R.
    virtual const ByteVector& GetLogIdentity() const = 0;
    // The name of the folder's scale-out cluster; empty outside one.
    virtual std::string GetClusterName() const { return {}; }
    // The folder's key grants read-write access.
    virtual bool IsReadWrite() const { return true; }
    virtual TransferPeerCounts GetPeerCounts() const { return {}; }
    // The transfer's list of priority peers is not empty.
    virtual bool HasPriorityPeers() const { return false; }
    // The folder's error registry, with the file errors it holds; null when
    // the transfer has none.
    virtual const FolderState* GetFolderState() const { return nullptr; }

    // ---- Operations
    virtual void SecondsTick() = 0;
    // False keeps the transfer loaded (for instance its path is missing).
    virtual bool Unload(bool flag) = 0;
    // Adds a core listener to the transfer's own listener list.
    virtual void AddListener(SyncCoreListener* listener, const std::string& name) = 0;
    // Type, name, metadata and the handed-on flag of the description.
    virtual void ApplyDescription(const AddTransferParams& params) = 0;
    virtual void EnableLocalSync() {}
    virtual void SetSettings(const BencodedDict& settings) = 0;
    // Sets the new folder up; the folder state's error, if any.
    virtual ErrorInfo InitNew(AddTransferParams& params) = 0;
    // Writes the files controller's databases (force, async); nothing
    // without a controller.
    virtual void SaveFiles(bool force, bool async);
    // The agent's tags changed: the transfer re-evaluates its tag conditions.
    virtual void ReevaluateTagsConditions(const AgentTags& /*tags*/) {}
    // ---- Free space, asked by the resources monitor
    // Raises the folder's not-enough-free-space error; nothing when it has it.
    virtual void ReportNoFreeSpace() {}
    // Checks the folder's room again and withdraws that error when there is.
    virtual void CheckDiskSpace() {}

    // ---- What the torrents ask of the transfer
    // False while the folder may not load new torrents of kind (3: peer
    // downloads); the transfer logs its reason.
    virtual bool CanLoadTorrents(int32_t kind) = 0;
    // The kind of torrent that downloads entry from peer: 3 (pieces from
    // many peers) or a direct-transfer version (0 to 2).
    virtual int32_t ChooseTorrentKind(const SyncFileEntry& entry, const SyncPeer& peer) = 0;
    // Records the entry in the failed-download list with the time and
    // schedules its task ("SetDownloadFailed").
    virtual void SetDownloadFailed(SyncFileEntry* entry) = 0;
    // Gives a new piece-exchange torrent the folder's peer-priority policy.
    virtual void SetTorrentPriorityPolicy(BaseTorrentFile* torrent) = 0;

    // ---- What the asynchronous core listeners describe a transfer by
    // A job's kind: 0 master, 1 continuous master, 2 slave, 3 script-only.
    virtual int GetJobKind() const { return 0; }
    virtual std::string GetMetadata() const { return {}; }
    // CoreWallNow when the transfer was set up; 0 before.
    virtual int64_t GetStartTime() const { return 0; }
    // A job's script for its current state; empty for folders.
    virtual std::string GetJobScript() const { return {}; }
    // Null while the transfer keeps no counts.
    virtual const class TransferSize* GetTransferSize() const { return nullptr; }
    // ---- What the folder's sync peers ask of the transfer
    // The folder may process files now (its files controller is ready).
    virtual bool CanProcessFiles() const { return false; }
    // The folder's scale-out cluster type (FolderCluster: 0 none, 1 "ha",
    // 2 "gws").
    virtual uint8_t GetClusterType() const { return 0; }
    // Opens a tunnel stream of kind to the peer's agent; factory makes the
    // stream's consumer. False when none could be opened.
    virtual bool OpenPeerStream(SyncPeer& /*peer*/, const std::function<DataPipe*(TunnelConnection*)>& /*factory*/,
                                int /*kind*/) {
        return false;
    }
    // Opens the shared direct-transfer stream (version 3) to the peer's
    // agent; null when the agent cannot be reached.
    virtual std::shared_ptr<DirectTorrent_v3Socket> ConnectDirectTorrentV3Socket(SyncPeer& /*peer*/) {
        return nullptr;
    }
    // A login that arrived on a shared direct-transfer stream of the peer,
    // decoded: the transfer loads the file's seeding object and attaches the
    // socket to it, or answers with an error packet.
    virtual void OnDirectTorrentV3Request(SyncPeer& /*peer*/, const BencodedDict& /*login*/,
                                          const std::shared_ptr<DirectTorrent_v3Socket>& /*socket*/) {}
    // ---- What the sync peers' partial availability asks of the transfer
    // A discovery object exists; without one no availability request is sent.
    virtual bool HasDiscovery() const { return false; }
    // Entries were indexed or ignored on a peer's word.
    virtual void OnLocalTreeChanged() {}

    // ---- What a sync peer's download queue asks of the transfer
    // The files controller is ready and its strategy takes files from peers
    // of this type.
    virtual bool CanDownloadFromPeerType(SyncPeerType /*type*/) const { return CanProcessFiles(); }
    // The entry should be downloaded and is not pending yet.
    virtual bool ShouldRequestEntry(const SyncFileEntry& /*entry*/) const { return false; }
    // Restores the entry locally (from the folder archive, say); true leaves
    // nothing to download.
    virtual bool TryRestore(SyncFileEntry* /*entry*/) { return false; }
    // The folder scanner still holds unprocessed change notifications.
    virtual bool IsScanPending() const { return false; }
    // A loaded torrent belongs to this very entry.
    virtual bool HasLoadedTorrentFor(const SyncFileEntry& /*entry*/) const { return false; }
    // The peers ranked below peer (in a "gws" folder, the ordinary peers).
    virtual std::vector<std::shared_ptr<SyncPeer>> GetNonPriorityPeers(const SyncPeer& /*peer*/) const { return {}; }
    // The peers whose copies peer's files should come from: in a "gws"
    // folder the connected cluster peers (types 0 and 1); otherwise, with a
    // peer-priority policy, the connected peers ranked above peer, highest
    // rank first. Empty without either.
    virtual std::vector<std::shared_ptr<SyncPeer>> GetPriorityPeers(const SyncPeer& /*peer*/) const { return {}; }
    // The folder ranks its peers by a peer-priority policy.
    virtual bool HasPeerPriorityPolicy() const { return false; }
    // The peer's rank in that policy, numerically lower ranking higher; -1
    // for a peer the policy does not list.
    virtual int32_t GetPeerPriorityRank(const SyncPeer& /*peer*/) const { return -1; }

    // ---- Session statistics
    // Left out of the relay-only check; service folders always answer true.
    virtual bool IsPendingDeletion() const { return false; }
};
