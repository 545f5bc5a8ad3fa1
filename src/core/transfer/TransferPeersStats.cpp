// The periodic peer statistics pass: one walk of the folder's tree that
// counts, for every peer, what this agent can send to it and receive from
// it, keeps the per-file last-seen times and the files without a source,
// rebuilds the transfer size and tells the listeners what changed.
//
// Threads: the core thread, as a coroutine of the "UpdatePeersStat" task.
// It yields between entries; across a yield it keeps no pointer into the
// tree that it has not checked again.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/files/folder/FilesAvailability.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferErrorKinds.h"
#include "core/files/folder/TransferSize.h"
#include "events/SyncCoreListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/ChildrenHavePiecesCalc.h"
#include "fs/tree/EntryTreeCursor.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "torrent/FileEntryError.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferLog.h"
#include "util/time/CoreClock.h"

// Named, not anonymous: the coroutine frame holds these types.
namespace transfer_peers_stats {

// Walks and yields the entries that exist in the folder and are not ignored.
class PeersStatFilter final : public SyncFileEntry::IteratorFilter {
public:
    bool Accept(SyncFileEntry* entry) override { return Counts(entry); }
    // The root is entered whatever its state: the cursor asks for it too.
    bool ShouldDescend(SyncFileEntry* entry) override { return entry->GetParent() == nullptr || Counts(entry); }

private:
    static bool Counts(const SyncFileEntry* entry) {
        return entry->IsCreated(false) && !entry->HasFlag(SyncFileEntry::ignored);
    }
};

// n pieces of an entry of size bytes in total pieces, in bytes.
uint64_t PeersStatPieceBytes(uint64_t n, uint64_t size, uint64_t total) {
    if (total == 0) return n != 0 ? size : 0;
    return n * size / total;
}

// At least one whole piece's worth.
bool PeersStatAtLeastOnePiece(uint64_t n, uint64_t size, uint64_t total) {
    return total == 0 ? n != 0 : n * size >= total;
}

struct PeersStatRecord {
    std::shared_ptr<SyncPeer> peer;
    SyncPeer::SyncStats counts;
    // Read again whenever the pass resumes: nothing else runs in between.
    const FilesAvailability* availability = nullptr;
    bool connected = false;
    bool priorityServer = false;

    void Refresh() {
        availability = peer->GetAvailability();
        connected = peer->IsOnline();
        priorityServer = peer->IsPriorityServer();
    }
};

// Counts as this agent's own and has no remote copy yet; known caches the
// owner test (-1 not asked).
bool PeersStatIsOwn(const SyncFileEntry& entry, const ShareContext& ctx, int& known) {
    if (entry.HasFlag(SyncFileEntry::hasRemoteCopy)) return false;
    if (known < 0) known = entry.IsOwnerKnown(ctx) ? 1 : 0;
    return known == 1;
}

bool PeersStatIsSyncing(int state) { return state >= 3 && state <= 5; }

}  // namespace transfer_peers_stats

CoTask::LazyTask BaseTransfer::UpdatePeersStat(CoUtil::Scheduler& scheduler) {
    using namespace transfer_peers_stats;
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (fc == nullptr || !fc->IsReady()) co_return;
    if (!fc->IsIdle() || fc->HasPendingEntryJobs() || fc->GetPendingRemoteBatchCount() != 0 ||
        CountWaitingRemoteBatches() != 0 || fc->IsMerging()) {
        // Busy now: the pass that ends a transfer may be this one, and
        // nothing else might ask for another, leaving the figures stale.
        SchedulePeersStat("UpdatePeersStat - files controller busy");
        co_return;
    }
    SyncFileEntryTree* tree = fc->GetTree();
    SyncFileEntry* root = fc->GetRootEntry();
    const std::shared_ptr<const ShareContext> ctx = fc->GetShareContext();
    if (tree == nullptr || root == nullptr || ctx == nullptr) co_return;

    TransferLog::Folder(*this, TransferLog::kFolderMask, "UpdatePeersStat");
    std::vector<PeersStatRecord> records;
    records.reserve(peers.size());
    for (const std::shared_ptr<SyncPeer>& peer : peers) {
        records.push_back(PeersStatRecord{peer, {}});
        records.back().Refresh();
    }
    const ByteVector treeHash = tree->GetTreeHash(false);
    std::unique_ptr<TransferSize> newSize =
        transferSize != nullptr ? transferSize->CloneForRecount() : std::make_unique<TransferSize>();
    const bool mergeFull = fc->IsMergeFullAvailability();
    const bool withPriorityPeers = !priorityPeers.empty();
    PeersStatFilter filter;
    EntryTreeCursor cursor;
    cursor.Start(root, &filter);
    ChildrenHavePiecesCalc piecesCalc;
    bool piecesCalcHeld = true;
    std::shared_ptr<FileEntryError> sourceErrors =
        std::dynamic_pointer_cast<FileEntryError>(folderState->FindFileEntryError(FileEntryErrorCode::SourceHasProblem));
    uint64_t downDiff = 0;
    // Without whole availability: what connected peers other than priority
    // servers told they lack, for the folder's figure only.
    uint64_t toldUp = 0;
    bool allOwnFiles = true;

    while (!cursor.AtEnd()) {
        SyncFileEntry* entry = cursor.Current();
        if (piecesCalcHeld) piecesCalc.Add(entry);
        if (entry->IsFileWithContent()) {
            const uint64_t size = entry->GetSize();
            const uint64_t total = entry->GetTotalPieces();
            // The availability queries have no effects: each is asked only
            // where its answer counts.
            int ownerKnown = -1;
            for (PeersStatRecord& record : records) {
                const FilesAvailability* availability = record.availability;
                if (mergeFull) {
                    const uint64_t n = availability != nullptr ? availability->GetPiecesToDownload(*entry, false, false) : 0;
                    if (PeersStatAtLeastOnePiece(n, size, total)) {
                        ++record.counts.downFiles;
                        if (!entry->ExistsOnDisk(true)) record.counts.downBytes += PeersStatPieceBytes(n, size, total);
                    }
                } else if (!record.priorityServer) {
                    // Only priority servers get counts of their own: an
                    // entry another peer said nothing about is no sign it
                    // lacks it.
                    if (record.connected && availability != nullptr) {
                        const uint64_t m = availability->GetKnownPiecesToUpload(*entry);
                        if (PeersStatAtLeastOnePiece(m, size, total)) toldUp += PeersStatPieceBytes(m, size, total);
                    }
                    continue;
                }
                // What this agent can send to the peer.
                const uint64_t m = availability != nullptr ? availability->GetPiecesToUpload(*entry) : entry->GetHavePieces();
                if (!PeersStatAtLeastOnePiece(m, size, total)) {
                    if (availability != nullptr && availability->IsComplete(*entry, false)) {
                        ++record.counts.syncedFiles;
                        record.counts.syncedBytes += size;
                    }
                    if (record.priorityServer && !entry->HasFlag(SyncFileEntry::hasRemoteCopy))
                        fc->MarkHasRemoteCopy(entry);
                } else {
                    ++record.counts.upFiles;
                    const uint64_t bytes = PeersStatPieceBytes(m, size, total);
                    record.counts.upBytes += bytes;
                    if (record.priorityServer && PeersStatIsOwn(*entry, *ctx, ownerKnown)) {
                        record.counts.ownUpBytes += bytes;
                        record.peer->ForceResolveAvailability(entry);
                    }
                }
            }
            if (withPriorityPeers && PeersStatIsOwn(*entry, *ctx, ownerKnown)) allOwnFiles = false;
            if (entry->ShouldDownload(*ctx)) {
                const bool noLastSeen = entry->GetLastSeen(-1) == -1;
                bool seenComplete = false;
                bool canReceive = false;
                bool allMarked = true;
                for (const PeersStatRecord& record : records) {
                    const FilesAvailability* availability = record.availability;
                    if (!seenComplete && (record.connected || noLastSeen))
                        seenComplete = availability != nullptr && availability->IsComplete(*entry, true);
                    if (record.connected && !canReceive)
                        canReceive = availability != nullptr && availability->GetPiecesToDownload(*entry, true, false) > 0;
                }
                // The marks matter only for a file no peer can give.
                for (const PeersStatRecord& record : records) {
                    if (canReceive || !allMarked) break;
                    if (record.connected)
                        allMarked = record.availability != nullptr && record.availability->IsSeedable(*entry);
                }
                const uint64_t have = PeersStatPieceBytes(entry->GetHavePieces(), size, total);
                downDiff += size > have ? size - have : 0;
                if (seenComplete) entry->SetLastSeen(CoreWallNow.load(std::memory_order_relaxed));
                if (!allMarked && !canReceive) {
                    if (sourceErrors == nullptr) {
                        sourceErrors = std::make_shared<SourceFileEntryError>();
                        sourceErrors->SetEntry(entry, SourceFileEntryError::SourceError());
                        folderState->AddError(std::make_shared<TransferErrorFileEntry>(sourceErrors));
                    } else {
                        sourceErrors->AddEntry(FileEntryWeakPtr(entry), SourceFileEntryError::SourceError());
                    }
                } else if (sourceErrors != nullptr) {
                    sourceErrors->RemoveEntry(FileEntryWeakPtr(entry));
                }
            } else if (sourceErrors != nullptr) {
                sourceErrors->RemoveEntry(FileEntryWeakPtr(entry));
            }
        }
        newSize->AddEntry(entry, false, false);

        cursor.Advance();
        if (cursor.AtEnd()) break;
        const bool yields = ((scheduler.counter + 1) & scheduler.mask) == 0;
        if (yields) {
            if (piecesCalcHeld) piecesCalc.SettleBefore(cursor.Current());
            cursor.Park();
        }
        co_await scheduler.Yield();
        if (yields) {
            // The folder may have let go of its tree meanwhile.
            root = fc->GetRootEntry();
            tree = fc->GetTree();
            if (root == nullptr || tree == nullptr) co_return;
            cursor.Resume(root);
            for (PeersStatRecord& record : records) record.Refresh();
            if (piecesCalcHeld && !piecesCalc.IsOnPath(cursor)) {
                piecesCalc.Drop();
                piecesCalcHeld = false;
            }
        }
    }

    if (piecesCalcHeld) piecesCalc.Finish();
    for (PeersStatRecord& record : records) record.peer->SetSyncStats(record.counts);
    records.clear();
    stats.allOwnedFilesHaveRemoteCopy = allOwnFiles;
    if (!allOwnFiles) SchedulePeersStat("UpdatePeersStat - has up diff for own files");

    if (tree->GetTreeHash(false) == treeHash && tree->Root().IsHashFresh()) {
        const bool bytesChanged = newSize->DiffersInSizeOnDisk(transferSize.get()) || transferSize == nullptr;
        const bool filesChanged = newSize->DiffersInFilesOnDisk(transferSize.get());
        transferSize = std::move(newSize);
        // A run of downloads that ended between two readings of the figure
        // leaves nothing for the next one to start from.
        if (IsDownloadComplete()) downloadProgressShown = 0;
        if (bytesChanged || filesChanged) {
            if (bytesChanged) OnSizesChanged(true);
            OnTreeOrPiecesChanged();
            ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferTreeHashChanged(this); });
        }
    } else {
        TransferLog::Folder(*this, TransferLog::kFolderMask, "UpdatePeersStat - tree changed, skipping transfer stat update");
    }
    if (stats.pendingDownloadBytes != static_cast<int64_t>(downDiff))
        stats.pendingDownloadBytes = static_cast<int64_t>(downDiff);
    if (downDiff == 0) stats.progressDown = 0;

    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    uint64_t ownUpSum = 0;
    uint64_t upSum = 0;
    for (const std::shared_ptr<SyncPeer>& peer : std::vector<std::shared_ptr<SyncPeer>>(peers)) {
        const bool connected = peer->IsOnline();
        if (!connected && !peer->IsPriorityServer()) continue;
        const SyncPeer::SyncStats& counts = peer->GetSyncStats();
        if (peer->IsPriorityServer()) ownUpSum += counts.ownUpBytes;
        upSum += counts.upBytes;
        if (!connected) continue;
        if (counts.upBytes == 0 && counts.downBytes == 0) {
            if (peer->outOfSync) {
                peer->SetLastSyncCompleted(now);
                peer->outOfSync = false;
                SyncPeer* raw = peer.get();
                ForEachListener([this, raw](SyncCoreListener& listener) { listener.OnPeerSyncFinished(this, raw); });
            } else if (peer->GetLastSyncCompleted() == 0) {
                peer->SetLastSyncCompleted(now);
            }
        } else {
            peer->outOfSync = true;
        }
        if (peer->GetLastSyncCompleted() > stats.lastSyncCompleted) stats.lastSyncCompleted = peer->GetLastSyncCompleted();
        peer->UpdateLastSeen();
        const PeerID id = peer->GetPeerID();
        TransferLog::Peer(*this, &id, TransferLog::kPeerMask, "up:%Lu down:%Lu", counts.upBytes, counts.downBytes);
    }

    // Without whole availability the figure is also what the other peers
    // told they lack: the own up sum alone reads 0 without priority servers.
    const uint64_t up = mergeFull ? upSum : ownUpSum + toldUp;
    if (static_cast<int64_t>(up) != stats.pendingUploadBytes) {
        stats.pendingUploadBytes = static_cast<int64_t>(up);
        const int64_t figure = static_cast<int64_t>(withPriorityPeers ? ownUpSum : up);
        const int64_t previous = stats.lastUploadFigure;
        if (figure > previous) stats.uploadTotal += figure - previous;
        if (figure == 0) stats.uploadTotal = 0;
        stats.lastUploadFigure = figure;
        if (previous != 0 && withPriorityPeers && ownUpSum == 0)
            ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferFinishedUploading(this); });
    }
    ForEachListener([this, up, downDiff](SyncCoreListener& listener) { listener.OnTransferStatsUpdated(this, up, downDiff); });

    const ByteVector& currentHash = tree->GetTreeHash(false);
    if (!(currentHash == folderState->GetTreeHash())) {
        ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferTreeHashChanged(this); });
        folderState->SetTreeHash(currentHash);
    }

    const int syncState = GetSyncState();
    if (syncState != lastSyncStatus) {
        const bool was = PeersStatIsSyncing(lastSyncStatus);
        const bool is = PeersStatIsSyncing(syncState);
        if (!was && is) ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferSyncStarted(this); });
        if (was && !is) ForEachListener([this](SyncCoreListener& listener) { listener.OnTransferSyncFinished(this); });
        lastSyncStatus = syncState;
    }

    const TransferSize noSize;
    const TransferSize& size = transferSize != nullptr ? *transferSize : noSize;
    TransferLog::Folder(*this, TransferLog::kFolderMask,
                        "up_diff:%Lu down_diff:%Lu files:%u/%u up_speed:%Lu down_speed:%Lu", up, downDiff,
                        size.GetTotalFolderSize().GetFiles(), size.GetCurrentSizeOnDisk().GetFiles(),
                        static_cast<uint64_t>(stats.upRate), static_cast<uint64_t>(stats.downRate));
}
