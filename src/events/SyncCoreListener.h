#pragma once
// What the core and every folder tell their observers. Observers register
// with the core's listener list and override only what they need; every
// operation has an empty default. Calls come on the core thread or under the
// core lock, so an implementation must not block.
//
// The order of the operations is fixed: observers elsewhere rely on the slot
// layout. The interface has no virtual destructor on purpose; a class that
// derives from it alone declares its own after these operations.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BaseTransfer;
class SyncFolder;
class SyncPeer;
class SyncFileEntry;
class ErrorInfo;
class BaseCoreError;
class BaseTransferError;
class FileEntryError;
class AgentTags;
class ByteVector;
struct PeerID;
struct SockAddr;
struct SharedLockRecord;
struct SharedLockOwner;
struct PendingJob;

class SyncCoreListener {
public:
    // 1-4
    virtual void OnSettingsLoaded() {}
    virtual void OnConfigLoaded() {}
    virtual void OnFolderLoadStarted() {}
    virtual void OnSecondsTick(int64_t /*wallSeconds*/) {}
    // 5-8
    virtual void OnSyncPaused() {}
    virtual void OnSyncResumed() {}
    virtual void OnDebugLoggingChanged(bool /*on*/) {}
    virtual void OnDeviceNameChanged(const std::string& /*previousName*/, const std::string& /*newName*/) {}
    // 9-10: kept for the slot order; nothing raises them.
    virtual void OnUnusedCoreEvent9() {}
    virtual void OnUnusedCoreEvent10() {}
    // 11-14
    virtual void OnShuttingDown() {}
    virtual void OnNetworkReloaded() {}
    virtual void OnSocketBufferTooSmall(const std::string& /*bufferName*/, const std::string& /*failure*/) {}
    virtual void OnCoreError(const std::shared_ptr<BaseCoreError>& /*error*/) {}
    // 15-17: the management client's connection state, errors and notices.
    virtual void OnManagementClientStateChanged(int32_t /*state*/, const std::string& /*message*/) {}
    virtual void OnManagementConnectionError(int64_t /*code*/, const std::string& /*message*/) {}
    virtual void OnManagementNotice() {}
    // 18-19
    virtual void OnAgentTagsChanged(const AgentTags& /*tags*/) {}
    virtual void OnFoldersStoragePathChanged() {}
    // 20-26
    virtual void OnTransferStateChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferCommandStarted(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferCommandFinished(BaseTransfer* /*transfer*/, int /*exitCode*/) {}
    virtual void OnFileSkipped(BaseTransfer* /*transfer*/, const std::string& /*path*/, const std::string& /*reason*/) {}
    virtual void OnTransferAdded(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferRemoved(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferError(BaseTransfer* /*transfer*/, const ErrorInfo& /*error*/) {}
    // 27-29
    virtual void OnTransferErrorAdded(BaseTransfer* /*transfer*/, const std::shared_ptr<BaseTransferError>& /*error*/) {}
    virtual void OnTransferErrorUpdated(BaseTransfer* /*transfer*/, const std::shared_ptr<BaseTransferError>& /*error*/) {}
    virtual void OnTransferErrorRemoved(BaseTransfer* /*transfer*/, const std::shared_ptr<BaseTransferError>& /*error*/) {}
    // 30-34: transfer statistics and status, for the management client.
    // Payload bytes per second.
    virtual void OnTransferSpeedChanged(BaseTransfer* /*transfer*/, int64_t /*upRate*/, int64_t /*downRate*/) {}
    // A peer statistics pass ended: bytes still to send and to receive.
    virtual void OnTransferStatsUpdated(BaseTransfer* /*transfer*/, uint64_t /*up*/, uint64_t /*down*/) {}
    virtual void OnTransferStatusChanged(BaseTransfer* /*transfer*/) {}
    // The tree hash moved on since the last report (the listener compares it
    // itself).
    virtual void OnTransferTreeHashChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferSizeChanged(BaseTransfer* /*transfer*/) {}
    // 35-38
    virtual void OnTransferPaused(BaseTransfer* /*transfer*/, bool /*global*/) {}
    virtual void OnTransferResumed(BaseTransfer* /*transfer*/, bool /*global*/) {}
    virtual void OnTransferGotPeersFromTracker(BaseTransfer* /*transfer*/, const SockAddr& /*trackerV4*/,
                                               const SockAddr& /*trackerV6*/, int /*peerCount*/) {}
    // A folder's events log of a finished hour became the archive at
    // archivePath; shareId is the folder's key id text.
    virtual void OnTransferEventLogArchived(const std::string& /*shareId*/, const std::string& /*archivePath*/) {}
    // 39-43
    virtual void OnTransferScanStarted(BaseTransfer* /*transfer*/, bool /*initial*/) {}
    virtual void OnTransferScanFinished(BaseTransfer* /*transfer*/, bool /*initial*/) {}
    virtual void OnTransferSyncStarted(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferSyncFinished(BaseTransfer* /*transfer*/) {}
    // The uploads to the priority peers are done.
    virtual void OnTransferFinishedUploading(BaseTransfer* /*transfer*/) {}
    // 44-46
    virtual void OnTransferFilesControllerLoaded(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferPropertyChanged(BaseTransfer* /*transfer*/, int /*property*/) {}
    virtual void OnTransferFailover(BaseTransfer* /*transfer*/) {}
    // 47-49
    virtual void OnSyncFolderCreated(SyncFolder* /*folder*/) {}
    virtual void OnSyncFolderAdded(SyncFolder* /*folder*/) {}
    virtual void OnUnusedFolderEvent49() {}
    // 50-56
    virtual void OnSyncFolderDestroyed(SyncFolder* /*folder*/) {}
    virtual void OnSyncFolderCheckFolderPath(SyncFolder* /*folder*/) {}
    virtual void OnSyncFolderPathChanged(SyncFolder* /*folder*/) {}
    virtual void OnLowDiskSpace(SyncFolder* /*folder*/) {}
    virtual void OnFileEditConflict(SyncFolder* /*folder*/, SyncFileEntry* /*entry*/) {}
    virtual void OnSyncFolderVirtualFolderAdded(SyncFolder* /*folder*/) {}
    virtual void OnSyncFolderChildrenSelectionToDownloadChanged(SyncFolder* /*folder*/) {}
    // 57-62
    virtual void OnPeerFound(BaseTransfer* /*transfer*/, SyncPeer* /*peer*/) {}
    virtual void OnPeerLost(BaseTransfer* /*transfer*/, SyncPeer* /*peer*/) {}
    virtual void OnPeerError(BaseTransfer* /*transfer*/, SyncPeer* /*peer*/) {}
    virtual void OnPeerSyncFinished(BaseTransfer* /*transfer*/, SyncPeer* /*peer*/) {}
    virtual void OnPeerChanged(void* /*unused*/, SyncPeer* /*peer*/) {}
    virtual void OnLocalTreeChanged(BaseTransfer* /*transfer*/) {}
    // 63-68
    virtual void OnFilePiecesUpdated(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/, uint32_t /*previousHeld*/) {}
    virtual void OnFileDownloadingComplete(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/, bool /*success*/) {}
    virtual void OnRemoteFileAdded(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/, const PeerID& /*peer*/) {}
    virtual void OnLocalFileAdded(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnLocalFileRenamed(SyncFileEntry* /*newEntry*/, SyncFileEntry* /*oldEntry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnRemoteFileRemoved(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/, const PeerID& /*peer*/) {}
    // 69-72. A newer remote version of an entry under download was taken:
    // the entry in the tree, then the incoming entry. An entry received from
    // a peer was inserted into the tree (flag: it was new there). 69 and 71
    // are kept for the slot order; nothing raises them.
    virtual void OnUnusedTransferEvent69() {}
    virtual void OnRemoteFileVersionAccepted(SyncFileEntry* /*entry*/, const SyncFileEntry& /*remote*/,
                                             BaseTransfer* /*transfer*/) {}
    virtual void OnUnusedTransferEvent71() {}
    virtual void OnRemoteFileInserted(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/, bool /*flag*/) {}
    // 73-78. Updated: a local entry's previous version left the tree, its
    // new version follows as a changed file.
    virtual void OnLocalFileRemoved(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnLocalFileUpdated(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnLocalFileChanged(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnLocalFileDeleted(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFileEntryInserted(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnLocalFileArchived(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    // 79-81
    virtual void OnRemoteFileChanged(SyncFileEntry* /*previous*/, SyncFileEntry* /*updated*/, BaseTransfer* /*transfer*/,
                                     const PeerID& /*owner*/) {}
    virtual void OnFolderEntryEvent80(SyncFolder* /*folder*/) {}
    virtual void OnExclusiveMergeFinished(BaseTransfer* /*transfer*/) {}
    // 82-84
    virtual void OnFileError(BaseTransfer* /*transfer*/, SyncFileEntry* /*entry*/, const FileEntryError& /*error*/) {}
    virtual void OnFileErrorFixed(BaseTransfer* /*transfer*/, SyncFileEntry* /*entry*/, const FileEntryError& /*error*/) {}
    virtual void OnFileChangedOnReadOnly(BaseTransfer* /*transfer*/, SyncFileEntry* /*entry*/) {}
    // 85-89
    virtual void OnInvalidatedFileCountChanged(SyncFolder* /*folder*/) {}
    virtual void OnFileNameChanged(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFileSizeLimitExceeded(BaseTransfer* /*transfer*/, SyncFileEntry* /*entry*/) {}
    virtual void OnFileInvalidModificationTime(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    // A path was removed from the folder: the removal's value and flag.
    virtual void OnFolderEntryEvent89(int64_t /*value*/, SyncFolder* /*folder*/, bool /*flag*/) {}
    // 90, 92
    virtual void OnEntryStatusChanged(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnTransferIndexingChanged(BaseTransfer* /*transfer*/) {}
    // 93-95
    virtual void OnFileModified(SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFileDownloadFailed(BaseTransfer* /*transfer*/, SyncFileEntry* /*entry*/,
                                      const std::shared_ptr<FileEntryError>& /*error*/) {}
    virtual void OnUnusedCoreEvent95() {}
    // 96-99: desktop and user-interface events.
    virtual void OnDesktopEvent96() {}
    virtual void OnDesktopEvent97() {}
    virtual void OnSettingValueChanged(const std::string& /*name*/, const std::string& /*oldValue*/,
                                       const std::string& /*newValue*/) {}
    virtual void OnUiListenerEvent99() {}
    // 100-104
    virtual void OnFuseMounted(SyncFolder* /*folder*/) {}
    virtual void OnFuseUnmounted(SyncFolder* /*folder*/) {}
    virtual void OnSharedLockRevoked(void* /*unused*/, BaseTransfer* /*transfer*/, const std::string& /*path*/,
                                     uint32_t /*accessMask*/, uint32_t /*shareMask*/, bool /*byTimeout*/) {}
    virtual void OnSharedLockOpen(void* /*unused*/, BaseTransfer* /*transfer*/, const std::string& /*path*/,
                                  const SharedLockRecord& /*lock*/, const std::shared_ptr<SharedLockOwner>& /*owner*/) {}
    virtual void OnSharedLockClose(void* /*unused*/, BaseTransfer* /*transfer*/, const std::string& /*path*/) {}
    // 105-106: after the fixed slots. A file that a folder's controller or
    // its jobs announce with its content hash (path relative to the folder
    // root), and a content hash that is gone.
    virtual void OnFileAdded(BaseTransfer* /*transfer*/, const std::string& /*path*/, const ByteVector& /*hash*/,
                             uint64_t /*size*/) {}
    virtual void OnFileRemoved(BaseTransfer* /*transfer*/, const ByteVector& /*hash*/) {}
    // 107-108: the folders and jobs that wait for the user to choose a path
    // (the management client's list, in order); a long-running page command
    // completed, with its event dictionary as JSON text.
    virtual void OnPendingJobsChanged(const std::vector<PendingJob>& /*jobs*/) {}
    virtual void OnJsApiTaskCompleted(const std::string& /*eventJson*/) {}

protected:
    SyncCoreListener() = default;
    SyncCoreListener(const SyncCoreListener&) = default;
    SyncCoreListener& operator=(const SyncCoreListener&) = default;
    // Not virtual: owners delete through their own type.
    ~SyncCoreListener() = default;
};
