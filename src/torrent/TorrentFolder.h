#pragma once
// The folder a torrent belongs to, as torrents see it: its storage, its
// entry tree and database, its job order, and the reports torrents make to
// the folder's transfer (TorrentFolderListener). The files controller
// implements it; a torrent holds it shared from Init on, its disk jobs and
// posted messages hold it shared or weakly.
//
// Threads: every call runs on the core thread with the core lock held,
// except OnTorrentJobCreated and OnTorrentJobDestroyed (any thread) and
// GetFSBridge, GetDiskIO, GetRootPath and IsFSMetaEnabled, which torrent
// disk jobs call on their worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/SyncErrors.h"
#include "util/path/PathVector.h"

class BaseTorrentFile;
class ByteVector;
class ChangeListReader;
class DiskIO;
class ErrorInfo;
class FileEntryWeakPtr;
class FinishedTorrent;
class FSBridgeImplBase;
class JobActivityMonitor;
class PartialPiecesStore;
class ShareContext;
class SyncDb;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncFileInfo;
class SyncPeer;
class SyncTrashFolder;
class Torrent;
class TorrentLoginRequisites;
class TorrentPeer;
class TransferSettings;
struct PeerID;

// What torrents tell the folder's transfer, and the peers they ask it for.
// Threads: the core thread with the core lock held.
class TorrentFolderListener {
public:
    using PeerRef = std::shared_ptr<SyncPeer>;
    using PeerList = std::vector<std::shared_ptr<SyncPeer>>;

    // The torrent's entry was put into the tree from a peer's copy.
    virtual void OnRemoteEntryInserted(SyncFileEntry* entry, int32_t value) = 0;
    virtual void OnEntryPiecesChanged(SyncFileEntry* entry, uint32_t previousPieces) = 0;
    virtual void OnEntryStatusChanged(SyncFileEntry* entry) = 0;
    // A torrent connection's report of a peer: its connection for the file
    // is gone (or it lost interest), with the peer error and the reason;
    // counted: the folder counts the event.
    virtual void OnTorrentConnectionChanged(BaseTorrentFile* torrent, TorrentPeer* peer, bool disconnected,
                                            uint64_t peerError, const std::string& reason, int32_t counted) = 0;
    // The folder's priority; new torrents of the folder take it.
    virtual int32_t GetFolderPriority() { return 0; }
    virtual void OnPexRequest(const FileEntryWeakPtr& entry, TorrentPeer* peer, const PeerList& peers) = 0;
    virtual void UpdatePeerFileInfo(TorrentPeer* peer, SyncFileEntry* entry, int32_t value) = 0;
    virtual const PeerRef& FindPeer(const PeerID& id) = 0;
    virtual void AddBytesDownloaded(uint64_t /*bytes*/) {}
    virtual void AddBytesIndexed(uint64_t /*bytes*/, int32_t /*value*/) {}
    virtual void AddIndexingProgress(uint64_t /*bytes*/, uint64_t /*finished*/) {}
    // The archive scan dropped the record of an archived copy with that
    // content hash (empty for a copy known by its owner time only).
    virtual void OnArchivedCopyDropped(const ByteVector& /*hash*/) {}

protected:
    ~TorrentFolderListener() = default;
};

class TorrentFolder {
public:
    // A torrent object, or the code that refused one (0: none).
    struct TorrentLoad {
        Torrent* torrent = nullptr;
        SYNC_ERROR error = 0;
    };

    // A path of '/'-joined names, none empty, ".", ".." or holding a NUL.
    static bool IsPeerPathSafe(std::string_view path);
    // newer keeps the content of entry: the same size and, when both carry
    // a hash, the same hash (a copy without one learns it from newer).
    static bool IsSameContent(const SyncFileEntry& entry, const SyncFileEntry& newer);

    // The transfer's listener; a stub when none listens.
    virtual TorrentFolderListener* GetListener() const = 0;
    // The folder itself, shared: what a torrent made for it holds.
    virtual std::shared_ptr<TorrentFolder> GetSharedFolder() = 0;

    // ---- Storage and settings
    virtual const std::shared_ptr<TransferSettings>& GetSettings() const = 0;
    // The folder's context (owners, log name); null before the tree has one.
    virtual std::shared_ptr<const ShareContext> GetShareContext() const = 0;
    // The bridge to the folder's storage; null before the folder has one.
    virtual std::shared_ptr<FSBridgeImplBase> GetFSBridge() const = 0;
    virtual const std::shared_ptr<DiskIO>& GetDiskIO() const = 0;
    virtual std::string GetRootPath() const = 0;
    virtual int64_t GetDriveId() const = 0;
    virtual int64_t GetDiskPoolId() const = 0;
    virtual uint64_t GetDeviceId() const = 0;
    virtual bool IsFSMetaEnabled() const = 0;
    // The folder's archive; null when it has none.
    virtual SyncTrashFolder* GetTrashFolder() const = 0;
    virtual SyncDb* GetDatabase() const = 0;
    // The chunks of incomplete pieces the folder's torrents left behind for
    // the next torrent of the same entry; made on first use.
    virtual const std::shared_ptr<PartialPiecesStore>& GetPartialPieces() = 0;
    virtual bool IsContinuousTransfer() const = 0;
    virtual int GetOverwriteMode() const = 0;
    virtual bool CanWriteDirectly(const SyncFileEntry& entry) const = 0;
    virtual bool IsHashRequired(const SyncFileEntry& entry) const = 0;

    // ---- Jobs
    // The jobs monitor its jobs' activities are recorded with; null when gone.
    virtual std::shared_ptr<JobActivityMonitor> GetJobMonitor() const = 0;
    // A torrent disk job was made or destroyed; the folder is not idle
    // while one lives. Once per disk job: a virtual call where the job's
    // allocation and queueing dwarf it.
    virtual void OnTorrentJobCreated() = 0;
    virtual void OnTorrentJobDestroyed() = 0;
    // Runs completion on the core thread in the folder's job order, after
    // perform (when given) on a disk worker. The job holds one reference of
    // the torrent, given back once: when it completes or goes unrun.
    virtual void QueueTorrentJob(BaseTorrentFile* torrent, std::function<void()> perform,
                                 std::function<void()> completion) = 0;
    // Reads a torrent's stored metadata in the folder's job order: the record
    // of hash or, without one (or when hash is empty), the partial record of
    // pathKey and versionKey. done runs on the core thread with the bytes
    // (empty: none) and whether they are the partial record; requester is
    // held until the job is gone.
    virtual void LoadTorrentMetadata(std::shared_ptr<const void> requester, ByteVector hash, ByteVector pathKey,
                                     ByteVector versionKey,
                                     std::function<void(ByteVector&& data, bool partial)> done) = 0;

    // ---- Entries
    virtual SyncFileEntryTree* GetTree() const = 0;
    // Null when there is none.
    virtual SyncFileEntry* FindEntryByPathVector(const PathVectorT<std::string>& path) const = 0;
    virtual SyncFileEntry* FindEntryByRelativePath(const std::string& relativePath) const = 0;
    // Puts a copy into the tree; null when it could not.
    virtual SyncFileEntry* InsertEntry(const SyncFileEntry& copy) = 0;
    virtual void SaveFilesNow() = 0;
    // Records the rows of a local change, so that a restart after a kill
    // finds the version peers were told of.
    virtual void RecordLocalChange(SyncFileEntry& changed) = 0;
    // A reader that holds the change list back for the entry.
    virtual std::unique_ptr<ChangeListReader> StampNewLocalEntry(SyncFileEntry* entry) = 0;
    virtual bool IsEntryUpdatedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info) = 0;
    virtual void ForceScan(const std::string& relativePath, const std::string& reason) = 0;
    virtual void UpdateEntryPieces(SyncFileEntry* entry) = 0;
    virtual void SavePartialMetadata(const SyncFileEntry& entry, const ByteVector& data) = 0;
    // A download took a newer version of its entry from a peer.
    virtual void CarryLocalState(SyncFileEntry* live, const SyncFileEntry& local, SyncFileEntry& received) = 0;

    // ---- Torrent lifetime
    // A peer's request by folder-relative path; only a safe path is looked up.
    virtual TorrentLoad GetTorrentForPath(const std::string& relativePath, const TorrentLoginRequisites& requisites,
                                          int32_t kind, uint32_t peerVersion) = 0;
    // False makes the torrent fail itself ("metadata not loaded").
    virtual bool OnEntryMetadataLoaded(Torrent* torrent, SyncFileEntry* entry, bool present, bool parsed) = 0;
    virtual void OnTorrentFinished(SyncFileEntry* entry, std::shared_ptr<FinishedTorrent> torrent,
                                   uint64_t suffixSize, bool suffixSizePresent) = 0;
    // Drops the lock statuses 1 and 2 a direct transfer left on the entry.
    virtual void ClearDirectTorrentErrors(SyncFileEntry* entry) = 0;
    virtual void OnTorrentUnloaded(SyncFileEntry* entry, const std::shared_ptr<ErrorInfo>& error, int32_t value,
                                   bool forceIndex, bool checkMetadata, int32_t kind) = 0;

protected:
    ~TorrentFolder() = default;
};
