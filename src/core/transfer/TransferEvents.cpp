// The files controller's events as the transfer takes them: size counters,
// what the peers must re-announce or fetch, and the fan-out to the
// transfer's own listeners.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/peers/ArchiveTorrentsQueue.h"
#include "core/base/CoreServices.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/status/FolderState.h"
#include "core/files/folder/PeriodicScanResult.h"
#include "core/files/folder/ScanContext.h"
#include "core/state/SettingsFile.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/files/folder/TransferSize.h"
#include "core/files/scan/UnusedFilesCleanupScanContext.h"
#include "events/EventIdGenerator.h"
#include "events/SyncCoreListener.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "torrent/FileEntryError.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferLog.h"
#include "util/time/CoreClock.h"

namespace {

// The error statuses a completed download clears, in this order.
constexpr int32_t kDownloadClearedStatuses[] = {7, 14, 18, 13, 16, 17, 19, 22};

// Returns a reference, so every way of having no answer (no controller, no share context, no owner
// in the entry) ends in the same function-local static default id. Callers compare or pass on that
// id instead of testing for null.
const PeerID& EventOwnerOf(const SyncFileEntry& entry, const SyncFilesController* controller) {
    static const PeerID kNoOwner;
    if (controller == nullptr) return kNoOwner;
    const std::shared_ptr<const ShareContext> share = controller->GetShareContext();
    const PeerID* owner = share ? entry.GetOwner(*share) : nullptr;
    return owner != nullptr ? *owner : kNoOwner;
}

// Tells the scan kind from the dynamic type of its strategy context. A null scan or an empty
// context gives false, so a caller that gets true may use both without checking them again.
bool EventIsCleanupScan(const SharedScanState* scan) {
    return scan != nullptr && dynamic_cast<const UnusedFilesCleanupScanContext*>(scan->strategy_context.get());
}

}  // namespace

// ---- Shared steps (the size counters exist once the transfer is set up;
// reports before that reach only the peers and listeners)

void BaseTransfer::OnLocalTreeChanged() {
    // The step that nearly all the tree events below share. The statistics and the piece state are
    // brought up to date before the listeners are called, and the peers' state tasks are only
    // scheduled, not forced, so the call may be repeated within one event.
    SchedulePeersStat("OnLocalTreeChanged");
    OnTreeOrPiecesChanged();
    ForEachListener([this](SyncCoreListener& listener) { listener.OnLocalTreeChanged(this); });
    for (const std::shared_ptr<SyncPeer>& peer : peers)
        if (peer->stateTask != nullptr) peer->stateTask->Schedule("OnLocalTreeChanged");
}

// Takes the result of a size counter update. The callers pass false both when the totals did not
// move and when there are no counters yet, and then neither the listeners nor the watermark check
// run.
void BaseTransfer::OnSizesChanged(bool changed) {
    if (!changed) return;
    ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferSizeChanged(this); });
    if (const std::shared_ptr<SyncFilesController> fc = GetFilesController()) fc->RecheckUnusedFilesWatermarks();
}

// Does nothing while there is no controller, so the events may call it at any stage of the
// transfer.
void BaseTransfer::AnnounceFile(SyncFileEntry* entry) {
    if (const std::shared_ptr<SyncFilesController> fc = GetFilesController()) fc->NotifyFileAvailable(entry);
}

// Forgets what is recorded about this one entry for each peer. Peers that have no availability
// object yet are passed over.
void BaseTransfer::DropPeersAvailability(const SyncFileEntry* entry) {
    for (const std::shared_ptr<SyncPeer>& peer : peers)
        if (FilesAvailability* availability = peer->GetAvailability()) availability->Clear(*entry);
}

// ---- The controller is ready

void BaseTransfer::OnFilesControllerReady(SyncFilesController* controller) {
    // The order below matters: the controller is adopted first, then the waiting settings, then
    // discovery, then the listeners and peers, and the size counters come last. A null controller
    // changes nothing.
    if (controller == nullptr) return;
    // A controller that no shared pointer holds (any more) is not adopted:
    // the folder goes on without one rather than ending the process.
    std::shared_ptr<SyncFilesController> held = controller->weak_from_this().lock();
    // Locking the weak pointer gives an empty result when nobody owns the controller, where
    // shared_from_this would throw.
    if (held == nullptr) {
        TransferLog::FolderPlain(*this, TransferLog::kFolderMask, "files controller ready but no longer held");
        return;
    }
    // From here on the transfer is one of the controller's owners, and the steps below can reach
    // it through the field.
    filesController = std::move(held);
    UpdateSharedLocksServer();
    // Settings pushed before the controller was ready apply now.
    if (pendingSettings != nullptr) {
        // The settings are moved into a local before they are applied. The local keeps the
        // dictionary alive for both apply calls, while the field is already empty and can take new
        // settings.
        const std::shared_ptr<BencodedDict> pending = std::move(pendingSettings);
        pendingSettings.reset();
        uint32_t changed = 0;
        ApplyTransferSettings(*pending, changed);
        ProcessPauseIfSetting();
        ApplyClusterInfo(*pending, changed);
    } else {
        // Without waiting settings the pause step still has to run, so both branches contain it.
        ProcessPauseIfSetting();
    }
    // Asked only after the pause step, so its outcome decides whether discovery starts.
    if (!IsStopped()) InitDiscovery();
    // A run killed within a second of its start may have made ids beyond
    // the saved core state, which a restart in that second makes again:
    // a change here would then tie with the one it follows and could lose
    // to the copy a peer holds. The ids of this agent's own entries read
    // back keep the next ones above them.
    CoreEventIds().VerifyMax(static_cast<uint64_t>(filesController->EntryLoad().GetMaxOwnOTime()),
                             CoreWallNow.load(std::memory_order_relaxed));
    // Each listener hears that the controller is loaded and then that the status changed, before
    // the next listener is called. The size counters are set up further down, so a listener must
    // not count on them here.
    ForEachListener([this](SyncCoreListener& listener) {
        listener.OnTransferFilesControllerLoaded(this);
        listener.OnTransferStatusChanged(this);
    });
    // Walks a copy of the list, so a peer that leaves or joins during the calls does not disturb
    // the loop, and the copied pointers keep each peer alive until it ends.
    const PeerList current = peers;
    for (const std::shared_ptr<SyncPeer>& peer : current) peer->ResetAvailability();
    if (archiveQueue != nullptr) archiveQueue->OnFilesControllerLoaded();
    // No shared-locks server can be made from here (it lives above the
    // core); the flags of the peer list are all the folder keeps.
    folderState->RecheckAllErrors();
    // The controller is fetched again after the listeners, the peers and the archive queue have
    // run. If there is none by now, the counters are left as they are.
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (fc != nullptr) {
        // Counters held by the database come first and the strategy makes new ones only when there
        // are none. If neither supplies them, the present transferSize stays in place. The
        // watermarks are rechecked in all three cases, after the counters are settled.
        std::unique_ptr<TransferSize> prepared = fc->Database().TakeTransferSize();
        if (prepared == nullptr && fc->GetStrategy() != nullptr) prepared = fc->GetStrategy()->CreateTransferSize();
        if (prepared != nullptr) transferSize = std::move(prepared);
        fc->RecheckUnusedFilesWatermarks();
    }
}

// ---- Local changes

void BaseTransfer::OnLocalFileAdded(SyncFileEntry* entry) {
    // The counters take the entry in before OnLocalFileAdded goes out, but the size event follows
    // it. A listener therefore learns of the file first and can already read totals that include
    // it.
    OnLocalTreeChanged();
    const bool changed = transferSize != nullptr && transferSize->AddEntry(entry, false, false);
    ForEachListener([&](SyncCoreListener& listener) { listener.OnLocalFileAdded(entry, this); });
    OnSizesChanged(changed);
    AnnounceFile(entry);
}

// Unlike OnLocalFileRemoved, this sends no event of its own for the file: listeners hear only that
// the tree and perhaps the size changed. The last argument of RemoveEntry also differs, so the two
// calls are not interchangeable.
void BaseTransfer::OnEntryRemovedFromTree(SyncFileEntry* entry) {
    const bool changed = transferSize != nullptr && transferSize->RemoveEntry(entry, entry, false, true);
    OnLocalTreeChanged();
    OnSizesChanged(changed);
}

// What the peers were known to have belongs to the earlier content, so it is dropped before
// anything is told about the new one. The counters get the same AddEntry call as for a new file.
void BaseTransfer::OnLocalFileChanged(SyncFileEntry* entry) {
    DropPeersAvailability(entry);
    const bool changed = transferSize != nullptr && transferSize->AddEntry(entry, false, false);
    OnLocalTreeChanged();
    ForEachListener([&](SyncCoreListener& listener) { listener.OnLocalFileChanged(entry, this); });
    OnSizesChanged(changed);
    AnnounceFile(entry);
}

// Leaves the size counters alone and sends no size event. Taking an entry out of the totals
// belongs to OnLocalFileRemoved and OnEntryRemovedFromTree.
void BaseTransfer::OnLocalFileDeleted(SyncFileEntry* entry) {
    DropPeersAvailability(entry);
    OnLocalTreeChanged();
    ForEachListener([&](SyncCoreListener& listener) { listener.OnLocalFileDeleted(entry, this); });
}

// The entry stands for both the removed and the local one in RemoveEntry, since here they are the
// same. It must stay valid until the listeners have returned.
void BaseTransfer::OnLocalFileRemoved(SyncFileEntry* entry) {
    DropPeersAvailability(entry);
    const bool changed = transferSize != nullptr && transferSize->RemoveEntry(entry, entry, false, false);
    OnLocalTreeChanged();
    ForEachListener([&](SyncCoreListener& listener) { listener.OnLocalFileRemoved(entry, this); });
    OnSizesChanged(changed);
}

// A rename touches neither the totals nor the peers' availability. Only the entry under its new
// name is announced.
void BaseTransfer::OnLocalFileRenamed(SyncFileEntry* entry, SyncFileEntry* previous) {
    OnLocalTreeChanged();
    ForEachListener([&](SyncCoreListener& listener) { listener.OnLocalFileRenamed(entry, previous, this); });
    AnnounceFile(entry);
}

// Listeners get two events for one insertion: OnFileEntryInserted through OnFileEntryUpdated, then
// OnRemoteFileInserted. The value is passed on only as zero or not, so 3 arrives as true.
void BaseTransfer::OnRemoteEntryInserted(SyncFileEntry* entry, int32_t value) {
    OnFileEntryUpdated(entry);
    ForEachListener([&](SyncCoreListener& listener) { listener.OnRemoteFileInserted(entry, this, value != 0); });
}

void BaseTransfer::OnRemoteVersionAccepted(SyncFileEntry* local, const SyncFileEntry& remote) {
    ForEachListener([&](SyncCoreListener& listener) { listener.OnRemoteFileVersionAccepted(local, remote, this); });
}

// Listeners hear this as OnFileEntryInserted, whether it comes straight from the controller or
// through OnRemoteEntryInserted.
void BaseTransfer::OnFileEntryUpdated(SyncFileEntry* entry) {
    OnLocalTreeChanged();
    ForEachListener([&](SyncCoreListener& listener) { listener.OnFileEntryInserted(entry, this); });
}

// The trash is counted without going through OnSizesChanged, so listeners hear of the archiving
// but get no size event from here.
void BaseTransfer::OnLocalFileArchived(SyncFileEntry* entry, int32_t) {
    if (transferSize != nullptr) transferSize->AddTrashFile(entry);
    ForEachListener([&](SyncCoreListener& listener) { listener.OnLocalFileArchived(entry, this); });
}

// The listeners are called before the counters move, so totals read inside OnFilePiecesUpdated are
// still the old ones. The earlier pieces value is handed along because the entry itself is not
// asked for it.
void BaseTransfer::OnEntryPiecesChanged(SyncFileEntry* entry, uint32_t previousPieces) {
    ForEachListener([&](SyncCoreListener& listener) { listener.OnFilePiecesUpdated(entry, this, previousPieces); });
    OnSizesChanged(transferSize != nullptr && transferSize->OnHavePiecesChanged(entry, previousPieces));
    OnLocalTreeChanged();
}

// Only the clearing of errors, the download count, the announcement and the archive queue depend
// on completed. The listener event, the progress and the requests for child streams follow for any
// entry of type FT_FILE, and listeners get the flag to tell the cases apart.
void BaseTransfer::OnFileDownloaded(SyncFileEntry* entry, bool completed) {
    OnLocalTreeChanged();
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (completed) {
        if (fc != nullptr)
            for (const int32_t status : kDownloadClearedStatuses) fc->Errors().Clear(entry, status);
        ++stats.filesDownloaded;
        if (transferSize != nullptr) transferSize->OnFileDownloaded(entry);
        // An entry that has no hash yet is not announced, though its availability is still passed
        // on below if it is a file.
        if (!entry->HasNoHash()) AnnounceFile(entry);
        // Peers that asked for the file before it was here were told it
        // was missing and would not ask again for the availability
        // timeout: they hear at once that it can be had from here.
        if (entry->GetType() == FT_FILE) OnFileAvailabilityChanged(entry);
        // A finished restore leaves room for the next one at once, so a
        // folder moved on a peer is not restored at one tick's pace.
        if (archiveQueue != nullptr) archiveQueue->ProcessQueue();
    }
    if (entry->GetType() == FT_FILE) {
        ForEachListener([&](SyncCoreListener& listener) { listener.OnFileDownloadingComplete(entry, this, completed); });
        stats.progressDown += static_cast<int64_t>(entry->GetSize());
        // Both the children and the peers are copied before the calls, so a call that changes
        // either list does not upset the loops. Two children and three peers make six calls. The
        // copied children are plain pointers, so the entries themselves must outlive the loop.
        if (const FileEntryArray* children = entry->GetChildrenArray()) {
            std::vector<SyncFileEntry*> streams;
            for (auto it = children->begin(); !it.IsEnd(); ++it) streams.push_back(*it);
            const PeerList current = peers;
            for (const std::shared_ptr<SyncPeer>& peer : current)
                for (SyncFileEntry* stream : streams) peer->OnFileWantsDownload(stream, true);
        }
    }
    // Cleared last and for every entry type, so the listeners and peers called above can still see
    // that the entry was dehydrated.
    if (entry->IsDehydrated()) entry->SetDehydrated(false);
}

void BaseTransfer::OnFileNameChanged(SyncFileEntry* entry) {
    folderState->UpdateFileEntryWarnings(entry);
    ForEachListener([&](SyncCoreListener& listener) { listener.OnFileNameChanged(entry, this); });
}

void BaseTransfer::OnFolderError(SyncFileEntry* entry, const std::string& nameOnDisk) {
    folderState->AddConflictFileName(entry, nameOnDisk);
}

void BaseTransfer::OnFileIndexRecordAdded(const std::string& path, const SyncTrashFolderKey& key, uint64_t version) {
    const ByteVector hash = key.GetHash();
    ForEachListener([&](SyncCoreListener& listener) { listener.OnFileAdded(this, path, hash, version); });
}

void BaseTransfer::OnFileIndexRecordRemoved(const ByteVector& hash) {
    ForEachListener([&](SyncCoreListener& listener) { listener.OnFileRemoved(this, hash); });
}

// ---- Scans

void BaseTransfer::OnScanFinished(const std::shared_ptr<SharedScanState>& scan, bool flag) {
    // Only a cleanup scan moves this time; other scans, or none, leave the earlier value.
    // Listeners get OnTransferScanStarted from this method, while OnTransferScanFinished comes
    // from OnPeriodicScanFinished.
    if (EventIsCleanupScan(scan.get())) stats.lastDiskFilledUp = CoreWallNow.load(std::memory_order_relaxed);
    ForEachListener([&](SyncCoreListener& listener) { listener.OnTransferScanStarted(this, flag); });
}

void BaseTransfer::OnPeriodicScanFinished(const std::shared_ptr<SharedScanState>& scan, bool) {
    // Only a scan of the whole folder (not a hot one) is a full one.
    const bool full = scan != nullptr && !scan->hot;
    PeriodicScanResult result;
    // Without a scan the result keeps its defaults and still goes to the counters, and the scan
    // does not count as full.
    if (scan != nullptr) {
        result.excludedSizeOnDisk = static_cast<uint64_t>(scan->ignored_size.Get());
        result.excludedFilesOnDisk = static_cast<uint32_t>(scan->ignored_files.Get());
    }
    if (transferSize != nullptr) transferSize->OnPeriodicScanFinished(&result, nullptr);
    if (EventIsCleanupScan(scan.get())) {
        // The static cast relies on the check just above, which has already proved the type and
        // that the context is present.
        const auto* cleanup = static_cast<const UnusedFilesCleanupScanContext*>(scan->strategy_context.get());
        const int64_t oldest = cleanup->GetOldestKeptAccessTime();
        // A result of -1 is stored as 0, and any other time is stored unchanged.
        stats.oldestAliveCleanupCandidateAtime = oldest == -1 ? 0 : oldest;
    }
    ForEachListener([&](SyncCoreListener& listener) { listener.OnTransferScanFinished(this, full); });
    // A notice with the stale marker tells the peer nothing it can compare:
    // the notices wait for the hash the scan's end brings.
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    SyncFileEntryTree* tree = fc ? fc->GetTree() : nullptr;
    const bool hashPending = full && tree != nullptr && tree->IsStaleMarker(tree->GetTreeHash(false));
    // Only set here, never cleared: OnTreeHashChanged takes it back once it has sent the waiting
    // notices.
    if (hashPending) scanNoticesAwaitTreeHash = true;
    const PeerID own = GetOwnPeerId();
    for (const std::shared_ptr<SyncPeer>& peer : peers) {
        if (peer->stateTask == nullptr) continue;
        // Of two peers with different ids exactly one has the smaller, so one side of each pair
        // gives the notice. If ids compared like numbers and ours were 3, we would notify peer 5
        // but not peer 2.
        const bool notifies = own < peer->GetPeerID();
        // After a full scan the tasks run at once, except towards peers we notify while the hash
        // is pending. With own id 3 and a pending hash, peer 2 is forced and peer 5 only
        // scheduled. After a hot scan everybody is only scheduled.
        if (full && !(hashPending && notifies)) peer->stateTask->ForceRun("OnPeriodicScanFinished");
        else peer->stateTask->Schedule("OnPeriodicScanFinished");
    }
}

// Every hash change marks the tree as modified, but the notices go out only if a full scan left
// them waiting.
void BaseTransfer::OnTreeHashChanged() {
    OnTreeModified();
    if (!scanNoticesAwaitTreeHash) return;
    // Cleared before the loop, so a further hash change does not send the same notices again. The
    // loop takes only peers with a greater id, because the others were already forced when the
    // scan ended.
    scanNoticesAwaitTreeHash = false;
    const PeerID own = GetOwnPeerId();
    for (const std::shared_ptr<SyncPeer>& peer : peers)
        if (peer->stateTask != nullptr && own < peer->GetPeerID()) peer->stateTask->ForceRun("OnPeriodicScanFinished");
}

// ---- Changes from peers

void BaseTransfer::OnRemoteFileAdded(SyncFileEntry* entry) {
    OnLocalTreeChanged();
    // From a peer: the tree and folder totals only; its selection is counted
    // when the controller reports it.
    const bool changed = transferSize != nullptr && transferSize->AddEntry(entry, true, false);
    // Goes straight into the statistics, so selected entries count here even before the size
    // counters exist.
    if (entry->IsSelected()) stats.pendingDownloadBytes += static_cast<int64_t>(entry->GetSize());
    // Ignored entries and those not created are kept from the listeners' file event. Their effect
    // on the tree and the totals is still reported.
    if (!entry->HasFlag(SyncFileEntry::ignored) && entry->IsCreated(false)) {
        const std::shared_ptr<SyncFilesController> fc = GetFilesController();
        const PeerID& owner = EventOwnerOf(*entry, fc.get());
        ForEachListener([&](SyncCoreListener& listener) { listener.OnRemoteFileAdded(entry, this, owner); });
    }
    OnSizesChanged(changed);
}

// The old and new entry go to the counters in one update, so listeners hear of at most one size
// change and not of a removal followed by an addition.
void BaseTransfer::OnEntryReplaced(SyncFileEntry* oldEntry, SyncFileEntry* newEntry) {
    const bool changed = transferSize != nullptr && transferSize->UpdateEntry(oldEntry, newEntry, false);
    OnLocalTreeChanged();
    OnSizesChanged(changed);
}

// The remote entry is still read for its owner after the counters have let go of it, so it must
// stay valid until the listeners have returned.
void BaseTransfer::OnRemoteFileRemoved(SyncFileEntry* remote, SyncFileEntry* local) {
    const bool changed = transferSize != nullptr && transferSize->RemoveEntry(remote, local, false, false);
    OnLocalTreeChanged();
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    const PeerID& owner = EventOwnerOf(*remote, fc.get());
    ForEachListener([&](SyncCoreListener& listener) { listener.OnRemoteFileRemoved(remote, this, owner); });
    OnSizesChanged(changed);
}

void BaseTransfer::OnEntryIndexed(SyncFileEntry* entry) {
    if (archiveQueue == nullptr) return;
    // Folders always start a scan, but a file does so only once it has a hash, since the event can
    // come before hashing is done. Entries of other types are passed over.
    if (entry->IsFolder() || (entry->GetType() == FT_FILE && !entry->HasNoHash())) archiveQueue->ForceTreeScan();
}

// Offline peers are not told. OnFileDownloaded also comes through here after its own tree step, so
// that step has to bear being repeated.
void BaseTransfer::OnFileAvailabilityChanged(SyncFileEntry* entry) {
    OnLocalTreeChanged();
    for (const std::shared_ptr<SyncPeer>& peer : peers)
        if (peer->IsOnline()) peer->NotifyAvailabilityChange(entry);
}

// ---- File errors

bool BaseTransfer::OnFileError(SyncFileEntry* entry, uint32_t code) {
    // During shutdown an error on a cloud bridge is dropped: no warning, no listener, and false
    // for the caller. With any other bridge, or with no controller, the error is handled as usual
    // even then.
    if (IsShuttingDown()) {
        const std::shared_ptr<SyncFilesController> fc = GetFilesController();
        const std::shared_ptr<FSBridgeImplBase> bridge = fc != nullptr ? fc->GetFSBridge() : nullptr;
        if (bridge != nullptr && bridge->IsCloud()) {
            TransferLog::Folder(*this, TransferLog::kFolderMask, "FS error ignored during shutdown");
            return false;
        }
    }
    folderState->UpdateFileEntryWarnings(entry);
    FileEntryError error(static_cast<int32_t>(code), ErrorInfo());
    error.SetEntry(entry, ErrorInfo());
    ForEachListener([&](SyncCoreListener& listener) { listener.OnFileError(this, entry, error); });
    return true;
}

bool BaseTransfer::OnFileErrorResolved(SyncFileEntry* entry, uint32_t code) {
    // While this state is not zero the warnings and listeners are left alone, yet the answer is
    // true, so true does not mean that anybody was told.
    if (initialSyncingState != 0) return true;
    folderState->UpdateFileEntryWarnings(entry);
    FileEntryError error(static_cast<int32_t>(code), ErrorInfo());
    error.SetEntry(entry, ErrorInfo());
    ForEachListener([&](SyncCoreListener& listener) { listener.OnFileErrorFixed(this, entry, error); });
    return true;
}

// Updates the folder state only. OnEntryInvalidated makes the same update but also tells the
// listeners. A null entry is accepted and ignored.
void BaseTransfer::ClearFileError(SyncFileEntry* entry) {
    if (entry != nullptr) folderState->UpdateInvalidatedFile(entry);
}

// False is returned only for a null entry. Listeners hear the event as OnFileChangedOnReadOnly,
// after the folder state has been updated.
bool BaseTransfer::OnEntryInvalidated(SyncFileEntry* entry) {
    if (entry == nullptr) return false;
    folderState->UpdateInvalidatedFile(entry);
    ForEachListener([&](SyncCoreListener& listener) { listener.OnFileChangedOnReadOnly(this, entry); });
    return true;
}

void BaseTransfer::OnInvalidNameFound(const PathVectorT<std::string>& relativePath) {
    folderState->AddInvalidUnicodeWarning(relativePath);
}

void BaseTransfer::OnNormalizedNameTaken(const PathVectorT<std::string>& relativePath) {
    // Every scan meets the file again; the log says it once.
    if (!folderState->AddNormalizedNameWarning(relativePath)) return;
    const std::string path = relativePath.GetPath();
    TransferLog::FolderPlain(*this, TransferLog::kFolderMask,
                             "File \"%s\" is not synced: once Unicode is normalised it has the same name as another "
                             "file of the folder",
                             path.c_str());
}

// With the warning gone, a later clash over the same name can be added, and logged, anew.
void BaseTransfer::OnNormalizedNameFreed(const PathVectorT<std::string>& relativePath) {
    folderState->RemoveNormalizedNameWarning(relativePath);
}

bool BaseTransfer::OnPeerEntryRefused(const PathVectorT<std::string>& relativePath, bool link,
                                      const ErrorInfo& reason) {
    return folderState->AddRefusedPeerEntry(relativePath, link, reason);
}

// ---- Torrents, counters, selection

void BaseTransfer::OnTorrentConnectionChanged(BaseTorrentFile* torrent, TorrentPeer* peer, bool disconnected,
                                              uint64_t peerError, const std::string& reason, int32_t counted) {
    // The number serves as a yes or no: 5 adds one disconnect just as 1 does. It is counted even
    // when there is no peer to pass the event to.
    if (counted != 0) ++stats.disconnects;
    if (peer != nullptr) SyncPeer::FromTorrent(peer)->OnTorrentConnectionChanged(torrent, disconnected, peerError, reason);
}

void BaseTransfer::AddFilesIndexed(uint64_t bytes, uint64_t files) {
    // The additions are atomic but relaxed: none is lost when threads add at once, yet the two
    // totals are not tied together. A reader may see the bytes of a batch before its files.
    indexedBytesAdded.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
    indexedFilesAdded.fetch_add(static_cast<int64_t>(files), std::memory_order_relaxed);
}

void BaseTransfer::OnEntrySelectionChanged(SyncFileEntry* entry) {
    // Without counters the expression is false before the entry is looked at, so nothing is sent.
    OnSizesChanged(transferSize != nullptr && transferSize->OnSelectionChanged(entry));
}

void BaseTransfer::OnEntryIgnoredChanged(SyncFileEntry* entry) {
    // Works like the selection change: listeners hear of it only if the counters report that the
    // totals moved.
    OnSizesChanged(transferSize != nullptr && transferSize->OnIgnoredChanged(entry));
}
