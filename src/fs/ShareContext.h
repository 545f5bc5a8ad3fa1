#pragma once
// What interpreting a folder's entries needs besides the entries: the folder
// key (hash functions, own peer id), the settings, the storage bridge and its
// probes, the per-folder id tables and a few derived options. The transfer
// creates one per folder; the files controller fills it; entries and the
// tree read it by constant reference.
//
// Threads: built and changed on the core thread; the storages lock
// themselves.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "events/PeerID.h"
#include "fs/ClusterRole.h"
#include "fs/FSMetaImplBase.h"
#include "util/memory/ByteVector.h"

class DownloadQueueSorting;
class ConversionTableStorage;
class ErrorStorage;
class FSBridgeImplBase;
class FSProbesController;
class FolderKey;
class PeerIDStorage;
class PiecesStorage;
class TransferSettings;

class ShareContext {
public:
    ShareContext();
    ~ShareContext();
    ShareContext(const ShareContext&) = delete;
    ShareContext& operator=(const ShareContext&) = delete;

    // Nothing at all when key is the key already set; a different key drops
    // the probes first. The storages of persistent tables survive; the
    // probes are new. The hash lengths and the own short key follow the key.
    void SetKeyAndSettings(std::shared_ptr<FolderKey> key, std::shared_ptr<TransferSettings> settings);
    // A new bridge of the folder's storage type (fs_bridge_id, or the cloud
    // provider of rootPath), given the two options; the separator follows
    // it and the probes, when there are any, learn the bridge's root path.
    void SetFSBridge(const TransferSettings& settings, const std::string& rootPath);
    // New probes, then SetFSBridge.
    void InitProbesAndBridge(const TransferSettings& settings, const std::string& rootPath);
    void ResetProbes();
    // Recomputes the two options from the probes and the settings and hands
    // them to the bridge.
    void ApplyProbeOptions();
    // A context that shares the peer id, ACL and conversion-table storages.
    static std::shared_ptr<ShareContext> CloneSharingStorages(const ShareContext& source);

    uint32_t GetPosixAclMode() const { return posixAclMode; }
    // The POSIX mode when there is a bridge that holds ACLs itself, else 0.
    uint32_t GetEffectiveAclMode() const;
    // -1 when ACLs are not synchronised, else 0.
    int32_t GetAclState() const;
    bool IsAclSyncEnabled() const;
    bool IsAnyAclModeEnabled() const;
    // kind 0 POSIX, 1 Windows; any other kind is fatal.
    bool IsAclFeatureEnabled(int32_t kind) const;
    // Setting, then probe, then 0.
    int64_t GetMTimeResolution() const;
    // Unless set: 1 for a cloud storage that cannot set file times, else 2.
    int32_t GetExactTimestampsMode() const;
    int32_t GetExactTimestampsStrictMode() const;
    int32_t GetExactCtimeMode() const;
    int32_t GetExactCtimeStrictMode() const;
    bool SupportsEtags() const;
    // New entries then reserve the disk-time fields.
    bool UsesRemoteTimes() const;
    uint32_t GetRankFlag() const;
    bool HasBridgeCapability() const;
    // The folder key's short name; empty without a key. Any thread: log
    // lines of disk jobs read it while the core thread may change the key.
    std::string GetLogName() const;

    // The root path text, and the shared string standalone entries keep.
    const std::string& GetRootPath() const { return *rootPath_; }
    const std::shared_ptr<const std::string>& GetRootPathShared() const { return rootPath_; }
    void SetRootPath(const std::string& path);

    std::shared_ptr<FolderKey> folderKey;
    uint64_t ownShortKey = 0;
    std::shared_ptr<PeerIDStorage> peerIds;
    std::shared_ptr<FSAclStorage> acls;
    std::shared_ptr<ErrorStorage> errors;
    std::shared_ptr<PiecesStorage> pieces;
    std::shared_ptr<ConversionTableStorage> conversionTables;
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<FSProbesController> probes;
    std::shared_ptr<FSBridgeImplBase> bridge;
    // The two option bytes handed to the bridge, in this order.
    bool dirInfoOption = false;
    bool finalPathOption = true;
    // The order the sync peers download missing files in; null: none.
    std::shared_ptr<const DownloadQueueSorting> downloadQueueSorting;
    // The flag word (second 32-bit member) of the download queue's name
    // ordering; when non-zero, new entries reserve the download-queue rank.
    const uint32_t* rankSource = nullptr;
    char separator = '|';
    uint64_t entryHashLength = 0;
    uint64_t fileHashLength = 0;
    bool tracksFileIds = false;
    bool bridgeCapabilityGate = true;
    uint32_t signFilesMode = 1;
    // The files controller's placeholder switch: every entry of the folder
    // counts as a placeholder when versions are compared.
    bool placeholders = false;
    uint32_t posixAclMode = 0;
    uint32_t windowsAclMode = 0;
    // The folder's scale-out cluster type ("cluster_type"), set by the
    // cluster code; type 2 trusts no owner through the peer table.
    uint32_t clusterType = 0;
    // The folder's role in its cluster (a ClusterRole value); and the remote
    // cluster id the cluster's description carries.
    uint8_t clusterRole = ClusterRole::kNone;
    // The cluster's version value the folder's mutex file checks against.
    uint64_t clusterVersion = 0;
    // The member that leads the folder's cluster, when one is known.
    std::optional<PeerID> clusterLeader;
    // ---- What the folder's strategy decides for every version comparison
    // Jobs run even for states already known (the strategy's answer).
    bool ignoreKnownState = false;
    ByteVector remoteClusterId;

    // Default ACLs of new items, by FileType; filled from the ACL code.
    FSAclSet defaultAcls[6];

    // Partial downloads and streams kept in files: the folder's service
    // folder (".sync"), empty when it has none, and the stored longest
    // path component (0: the folder setting, then the bridge's limit).
    std::string syncFolderPath;
    uint32_t maxPathComponentLength = 0;
    // The high-availability group's name the cluster describes; shown in
    // the folder error of a member that sees another storage.
    std::string clusterGroupName;
    // The bytes of the settings every peer must agree on, as merges send
    // them; made by the first merge of the folder.
    ByteVector settingsFingerprint;

private:
    bool BridgeSupportsAcl() const;

    std::shared_ptr<const std::string> rootPath_;
    // Guards replacing folderKey against GetLogName on other threads.
    mutable std::mutex keyMutex_;
};
