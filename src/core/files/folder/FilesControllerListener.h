#pragma once
// What a files controller tells the folder's transfer, and the few things it
// asks of it. What torrents, the controller's jobs and its strategies call
// are the TorrentFolderListener, FolderJobsListener and
// FolderStrategyListener parts. The stub is the listener of a controller
// nobody listens to: before set-up, when the transfer passes none, and from
// shutdown on.
//
// Threads: called on the core thread with the core lock held (the torrent
// part states its own). The stub has no state and is shared by every
// controller.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/FolderJobsListener.h"
#include "core/files/strategy/FolderStrategyListener.h"
#include "torrent/TorrentFolder.h"
#include "util/path/PathVector.h"

class ErrorInfo;
class FileEntryWeakPtr;
class SharedScanState;
class SyncFileEntry;
class SyncFilesController;
class SyncPeer;
class SyncTrashFolderKey;
class TorrentPeer;
struct PeerID;

class FilesControllerListener : public TorrentFolderListener,
                                public FolderJobsListener,
                                public FolderStrategyListener {
public:
    virtual void OnFilesControllerReady(SyncFilesController* controller) = 0;
    virtual void OnLocalFileRenamed(SyncFileEntry* entry, SyncFileEntry* previous) = 0;
    virtual void OnLocalFileArchived(SyncFileEntry* entry, int32_t value) = 0;
    virtual void OnFileDownloaded(SyncFileEntry* entry, bool success) = 0;
    virtual void OnFileNameChanged(SyncFileEntry* entry) = 0;
    virtual void OnFolderStateEntryChanged(SyncFileEntry* /*entry*/, const std::string& /*nameOnDisk*/) {}
    virtual void OnArchivedFileFound(SyncFileEntry* entry) = 0;
    virtual bool OnPeriodicScanStarted(const std::shared_ptr<SharedScanState>& scan, bool initialPending) = 0;
    virtual void OnPeriodicScanFinished(const std::shared_ptr<SharedScanState>& scan, bool initialPending) = 0;
    virtual void OnRemoteEntryMerged(SyncFileEntry* local, SyncFileEntry* remote) = 0;
    virtual void OnEntryReadyForTransfer(SyncFileEntry* entry) = 0;
    virtual void OnRemoteEntryApplied(SyncFileEntry* /*entry*/, bool /*flag*/) {}
    // A download took a newer version of its entry from a peer (CarryLocalState).
    virtual void OnRemoteVersionAccepted(SyncFileEntry* /*local*/, const SyncFileEntry& /*remote*/) {}
    virtual void ForwardFolderEvent() = 0;
    virtual void FinishExclusiveMerge() = 0;
    virtual void OnExclusiveMergeResumed() = 0;
    virtual bool OnEntryErrorRemoved(SyncFileEntry* entry, uint32_t status) = 0;
    virtual bool IsDeletePending() = 0;
    virtual uint64_t GetJobId() = 0;
    // An add-file request refused before any job ran, for its tree path.
    virtual void OnJobFileListed(const std::string& treePath, const ErrorInfo& error) = 0;
    // kind: the code of the torrent's file entry error (FileEntryErrorCode),
    // 0 when it had none.
    virtual void OnFileDownloadError(SyncFileEntry* /*entry*/, const std::shared_ptr<ErrorInfo>& /*error*/,
                                     int32_t /*value*/, int32_t /*kind*/) {}
    // No torrent could be loaded for entry for lack of room; bytes: what its
    // download still has to write. Returns the entry already waiting, if any.
    virtual SyncFileEntry* SetWaitingEntry(SyncFileEntry* entry, uint64_t bytes) = 0;
    virtual void OnBadFileSignature(const std::shared_ptr<SyncPeer>& peer, SyncFileEntry* entry) = 0;
    virtual uint32_t GetTransferId() = 0;
    virtual const PeerRef& FindPeerForOwner(const PeerID& owner) = 0;
    virtual const PeerList& GetPeers() const = 0;
    virtual bool GetTransferFlag() = 0;
    virtual bool HasPriorityPeers() = 0;
    virtual void OnFuseMounted() {}
    virtual void OnFuseUnmounted() {}
    virtual void OnTreeHashChanged() = 0;
    virtual void OnEntryIgnoredChanged(SyncFileEntry* /*entry*/) {}
    virtual int32_t ReservedQuery() { return 0; }
    // Null peer ids: no leader.
    virtual void OnClusterLeaderChanged(uint8_t /*previousRole*/, uint8_t /*newRole*/, const PeerID* /*previous*/,
                                        const PeerID* /*next*/) {}
    virtual void OnClusterLeader() {}
    virtual void WaitForLeaderConnection(const PeerID* /*previous*/, const PeerID* /*next*/) {}
    virtual void OnSharedLockRevoked(int32_t /*value*/) {}
    virtual void OnSharedLockOpen(int32_t /*value*/) {}
    virtual void OnSharedLockClose(int32_t /*value*/) {}

protected:
    ~FilesControllerListener() = default;
};

// Drops every report; answers as a transfer with nothing would. Test
// listeners derive from it to record what they need.
class FilesControllerListenerStub : public FilesControllerListener {
public:
    // The one instance every controller without a listener points to.
    static FilesControllerListenerStub& Get();

    void OnFilesControllerReady(SyncFilesController*) override {}
    void OnLocalFileAdded(SyncFileEntry*) override {}
    void OnLocalFileReplaced(SyncFileEntry*) override {}
    void OnLocalFileChanged(SyncFileEntry*) override {}
    void OnEntryRemoved(SyncFileEntry*) override {}
    void OnLocalFileRemoved(SyncFileEntry*) override {}
    void OnLocalFileRenamed(SyncFileEntry*, SyncFileEntry*) override {}
    void OnRemoteEntryInserted(SyncFileEntry*, int32_t) override {}
    void OnLocalFileArchived(SyncFileEntry*, int32_t) override {}
    void OnEntryPiecesChanged(SyncFileEntry*, uint32_t) override {}
    void RequestEntryDownload(SyncFileEntry*) override {}
    void OnFileDownloaded(SyncFileEntry*, bool) override {}
    void OnFileNameChanged(SyncFileEntry*) override {}
    void OnArchiveCopyCreated(const std::string&, const SyncTrashFolderKey&, uint64_t) override {}
    void OnArchivedFileFound(SyncFileEntry*) override {}
    int32_t OnFileSkipped(const std::string&, const ErrorInfo&) override { return 0; }
    void OnLocalTreeChanged() override {}
    bool OnPeriodicScanStarted(const std::shared_ptr<SharedScanState>&, bool) override { return false; }
    void OnPeriodicScanFinished(const std::shared_ptr<SharedScanState>&, bool) override {}
    void OnRemoteFileAdded(SyncFileEntry*) override {}
    void OnRemoteFileChanged(SyncFileEntry*, SyncFileEntry*, uint32_t) override {}
    void OnRemoteEntryMerged(SyncFileEntry*, SyncFileEntry*) override {}
    void OnRemoteFileRemoved(SyncFileEntry*, SyncFileEntry*) override {}
    void OnEntryReadyForTransfer(SyncFileEntry*) override {}
    void ForwardFolderEvent() override {}
    void FinishExclusiveMerge() override {}
    void OnPathRemoved(const std::string&, int32_t, bool) override {}
    void OnExclusiveMergeResumed() override {}
    void OnEntryStatusChanged(SyncFileEntry*) override {}
    bool OnEntryErrorAdded(SyncFileEntry*, uint32_t) override { return true; }
    bool OnEntryErrorRemoved(SyncFileEntry*, uint32_t) override { return true; }
    bool OnEntryInvalidated(SyncFileEntry*) override { return false; }
    void OnEntryValidated(SyncFileEntry*) override {}
    void OnInvalidatedCountChanged(uint32_t, int32_t) override {}
    void OnInvalidNameFound(const PathVectorT<std::string>&) override {}
    void OnNormalizedNameTaken(const PathVectorT<std::string>&) override {}
    void OnNormalizedNameFreed(const PathVectorT<std::string>&) override {}
    bool OnPeerEntryRefused(const PathVectorT<std::string>&, bool, const ErrorInfo&) override { return true; }
    void OnTorrentConnectionChanged(BaseTorrentFile*, TorrentPeer*, bool, uint64_t, const std::string&,
                                    int32_t) override {}
    void OnPexRequest(const FileEntryWeakPtr&, TorrentPeer*, const PeerList&) override {}
    bool IsDeletePending() override { return false; }
    uint64_t GetJobId() override { return 0; }
    void OnJobFileListed(const std::string&, const ErrorInfo&) override {}
    SyncFileEntry* SetWaitingEntry(SyncFileEntry*, uint64_t) override { return nullptr; }
    void OnBadFileSignature(const std::shared_ptr<SyncPeer>&, SyncFileEntry*) override {}
    void UpdatePeerFileInfo(TorrentPeer*, SyncFileEntry*, int32_t) override {}
    uint32_t GetTransferId() override { return 0xFFFFFFFFu; }
    const PeerRef& FindPeer(const PeerID&) override;
    const PeerRef& FindPeerForOwner(const PeerID& owner) override { return FindPeer(owner); }
    const PeerList& GetPeers() const override;
    bool GetTransferFlag() override { return false; }
    bool HasPriorityPeers() override { return false; }
    void OnTreeHashChanged() override {}
    void OnEntrySelectionChanged(SyncFileEntry*) override {}
    void RequestEntryHash(SyncFileEntry*) override {}
};
