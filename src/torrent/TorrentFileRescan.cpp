// What a torrent file finds on disk before it downloads: the verdict on the
// data check, the chunks an earlier torrent of the same entry left in the
// folder's partial-pieces store, and the full rescan that hashes the
// partial file or the previous version of the file block by block and takes
// every piece of the new version it meets, at its own offset, at the offset
// of a twin, or (with the rolling sums) at any byte offset. The same rescan
// verifies a finished download where the folder asks for it.

#include <algorithm>
#include <cerrno>
#include <utility>

#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/DiskBuffer.h"
#include "fs/ShareContext.h"
#include "fs/jobs-monitor/ActivityScope.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "torrent/FileEntryError.h"
#include "torrent/FileStorage.h"
#include "torrent/PartialPieces.h"
#include "torrent/PeerConnData.h"
#include "torrent/RollingSearch.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentFolder.h"
#include "torrent/TorrentHost.h"
#include "util/time/CoreClock.h"

namespace torrent_file_rescan {

using PeerConnData::ClearBit;
using PeerConnData::SetBit;
using PeerConnData::TestBit;

// As a scan position this lies beyond any file end, so CheckNextPiece queues no further block and
// finishes once the jobs in flight are back.
constexpr uint64_t kScanAborted = ~uint64_t(0);

// What a search on the worker pool reads and produces; the buffers and the
// bitmap are its own, so the core thread may go on meanwhile.
struct SearchWork {
    std::shared_ptr<const RollingPieceIndex> index;
    std::shared_ptr<DiskBuffer> previous;
    std::shared_ptr<DiskBuffer> current;
    // A snapshot, since the torrent's own bitmap changes as pieces are taken while the worker
    // reads.
    ByteVector notStarted;
    // Holds plain pointers and views into the members above, so they must live as long as the
    // search. Sharing one SearchWork between the worker task and its completion ensures that.
    RollingSearchInput input;
    RollingSearchResult result;
};

}  // namespace torrent_file_rescan

// ---- The data check

void TorrentFile::StartRecheck() {
    // A check that has run once is not repeated: its kept result is put through OnRecheckCompleted
    // again.
    SetState(RECHECK);
    if (recheckResult_) {
        // A copy, because OnRecheckCompleted assigns its argument to recheckResult_ and must not
        // be handed that same object.
        InitialRecheckJob::Result result = *recheckResult_;
        OnRecheckCompleted(std::move(result));
        return;
    }
    QueueTorrentJob(std::make_unique<InitialRecheckJob>(this, entry_, holderEntry_, filesController_,
                                                        [this](InitialRecheckJob::Result&& result) {
                                                            OnRecheckCompleted(std::move(result));
                                                        }),
                    false);
}

void TorrentFile::OnRecheckCompleted(InitialRecheckJob::Result&& result) {
    // Kept before the deletion test and the verdict. StartFullRescan later takes the size of the
    // partial file from it, and OnRescanFinished whether an earlier version of the file exists.
    recheckResult_ = result;
    if (IsDeleted()) return;
    if (result.error.HasError() || result.rejected) {
        DisconnectPeersWithError(SE_TORRENT_FILE_CANT_SEED);
        if (result.rejected) {
            // With no live entry left there is nothing to rescan, and the method ends without
            // recording an error on the torrent.
            SyncFileEntry* live = GetEntry();
            if (live == nullptr) return;
            // A stream kept in a file of its own has nothing to rescan.
            if (live->GetType() == FT_STREAM && live->HasFlag(SyncFileEntry::streamInFile)) ResetEntryPieceCount();
            else RescanLiveEntry("recheck rejected");
        }
        // An error the job has already put in terms of the entry is preferred to the general
        // recheck error.
        if (result.entryError) SetError(result.entryError);
        else SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::Recheck, result.error));
        return;
    }
    const bool hadPieces = entry_.IsFileWithContent() && entry_.GetHavePieces() != 0;
    const bool onDisk = entry_.ExistsOnDisk(true);
    // Kept ranges are used when the torrent starts from nothing: no file, no pieces, and no
    // metadata still to come. If metadata is awaited they stay in recheckResult_, where a later
    // StartRecheck finds them.
    if (!result.keptRanges.empty() && !onDisk && !hadPieces && !(WantsMetadata() && !IsMetadataLoaded())) {
        TakeKeptUploadRanges(result.keptRanges);
        // Taken once: a later check of this torrent finds them in its pieces.
        recheckResult_->keptRanges.clear();
        return;
    }
    // Pieces on record but no partial file to hold them: the record is reset and the torrent
    // stopped with an error, as a download resumed from that record would leave out bytes that are
    // not there.
    if (!onDisk && hadPieces && !result.suffixExists) {
        ResetEntryPieceCount();
        Log("missing or broken suffix file");
        DisconnectPeersWithError(SE_TORRENT_FILE_NOT_FOUND);
        SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::FixSuffixFile, ErrorInfo(ENOENT)));
        return;
    }
    SyncFileEntry* live = GetEntry();
    State next;
    // The order matters. Missing metadata comes before everything, even for a complete file, and a
    // file on disk comes before the partial one.
    if (WantsMetadata() && !IsMetadataLoaded()) {
        next = REC_METADATA;
    } else if (onDisk) {
        next = SEED;
    } else if (result.suffixExists) {
        // One sign is enough to trust the bookkeeping for the partial file: chunks in download,
        // pieces on record, or an earlier completed check. Without one, its content is unknown and
        // the state stays RECHECK.
        const bool checkedBefore = live != nullptr && live->HasFlag(SyncFileEntry::torrentRecheckCompleted);
        if (!downloads_.empty() || hadPieces || checkedBefore) {
            // Must come before the loop, which also has to cover the records this adds to
            // downloads_.
            if (partialPieces_) LoadPartialPieces(*partialPieces_);
            for (const std::unique_ptr<DownloadPiece>& record : downloads_) {
                const uint64_t piece = record->index;
                // A piece with a download record moves from "not started" to "wanted".
                // PieceState::download is a plain pointer to a record that downloads_ owns.
                torrent_file_rescan::ClearBit(notStartedBits_, piece);
                torrent_file_rescan::SetBit(wantedBits_, piece);
                PieceState& state = pieceStates_[piece];
                state.flags = uint8_t(state.flags | PieceState::kDownloading);
                state.download = record.get();
                // A piece that still has chunks to request goes on as a normal download.
                if (record->unrequested != 0) continue;
                // Every chunk is on disk already: only the hash is missing.
                const uint64_t size = record->size;
                // The callback names the piece by number and size and not by its record, so it
                // does not depend on the record still being there.
                QueueHashJob(piece * pieceLength_, size, nullptr, kFileStoragePartial,
                             [this, piece, size](ByteVector&& digest, const ErrorInfo& error, std::shared_ptr<DiskBuffer>) {
                                 OnDoneHashing(piece, size, std::move(digest), error);
                             });
            }
            SwitchState(DOWNLOAD);
            return;
        }
        next = RECHECK;
    } else {
        // No file and no partial file means there is nothing to check, so the check counts as done
        // before the next state is entered.
        if (live != nullptr) live->SetFlag(SyncFileEntry::torrentRecheckCompleted, true);
        next = LOOKUP_LOCAL_COPY;
    }
    SwitchState(next);
}

// Marks as had the pieces that lie fully within the given offset and length pairs, then stores the
// result and picks the next state once for all of them.
void TorrentFile::TakeKeptUploadRanges(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    uint64_t taken = 0;
    for (const auto& [offset, length] : ranges) {
        if (pieceLength_ == 0) break;
        // Only the pieces wholly inside a kept part.
        const uint64_t end = std::min(offset + length, entry_.GetSize());
        // The first piece is rounded up and the end tested against the piece's real size. With a
        // piece length of 8, a part at 5 of length 20 ends at 25: pieces 1 (8 to 16) and 2 (16 to
        // 24) are taken, 0 and 3 are not. A short last piece is taken if the part reaches the end
        // of the file.
        for (uint64_t piece = (offset + pieceLength_ - 1) / pieceLength_;
             piece < pieceCount_ && piece * pieceLength_ + storage_->GetPieceSize(piece) <= end; ++piece) {
            // Ranges may overlap; a piece taken from one is not counted again for the next.
            if (HasPiece(piece)) continue;
            MarkHadQuietly(piece);
            ++taken;
        }
    }
    Log("took %z pieces of %z parts kept in the storage's upload", static_cast<size_t>(taken), ranges.size());
    StoreRescanHave();
    if (SyncFileEntry* live = GetEntry()) live->SetFlag(SyncFileEntry::torrentRecheckCompleted, true);
    // All the pieces are not enough where the file hash is required: without metadata the torrent
    // goes on in DOWNLOAD.
    const bool complete = GetHaveCount() == pieceCount_ && (IsMetadataLoaded() || !IsHashRequired());
    SwitchState(complete ? POST_DOWNLOAD_WORK : DOWNLOAD);
}

void TorrentFile::RescanLiveEntry(const char* reason) {
    SyncFileEntry* live = GetEntry();
    if (live == nullptr || !filesController_) return;
    // A stream is looked at through the file holding it.
    SyncFileEntry* holder = live->GetType() == FT_STREAM && live->GetParent() != nullptr ? live->GetParent() : live;
    filesController_->ForceScan(holder->GetPath(), reason);
}

// ---- Partial pieces

void TorrentFile::StorePartialPieces(PartialPiecesStore& store) {
    // The store is keyed by the live entry, so without one there is nothing to file the chunks
    // under.
    SyncFileEntry* live = GetEntry();
    if (live == nullptr) return;
    std::vector<PartialPieceRecord> kept;
    for (const std::unique_ptr<DownloadPiece>& record : downloads_) {
        PartialPieceRecord stored{record->index, record->chunkSize, {}};
        for (uint64_t j = 0; j < record->chunks.size(); ++j) {
            // A chunk merely requested or received is not in the partial file yet, and a later
            // torrent could not read it back; written ones alone are recorded.
            if (!record->chunks[j].Has(ChunkRecord::kWritten)) continue;
            LogWithoutPath("[%p] storing chunk %Lu of partial piece %Lu", static_cast<void*>(live), j, record->index);
            stored.chunks.push_back(j);
        }
        if (!stored.chunks.empty()) kept.push_back(std::move(stored));
    }
    if (kept.empty()) return;
    auto it = store.records.find(GetEntryRef());
    // Keyed by the object: a record of another version of it goes.
    if (it != store.records.end() && !it->first.IsValid()) {
        store.records.erase(it);
        it = store.records.end();
    }
    if (it == store.records.end()) it = store.records.emplace(GetEntryRef(), PartialPiecesOfEntry{}).first;
    std::vector<PartialPieceRecord>& pieces = it->second.pieces;
    for (PartialPieceRecord& stored : kept) {
        // The newest chunks of a piece replace what an earlier torrent left.
        pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                    [&](const PartialPieceRecord& r) { return r.piece == stored.piece; }),
                     pieces.end());
        pieces.push_back(std::move(stored));
    }
    // One time stands for the whole entry, so storing a single piece also renews the lifetime of
    // the pieces kept earlier.
    it->second.storedAt = CoreNow.load();
}

// Turns stored chunk numbers back into download records. The data itself stays in the partial
// file, so that file must be the one the chunks were written to.
void TorrentFile::LoadPartialPieces(PartialPiecesStore& store) {
    // Goes first, so a record whose entry reference has lost its validity is dropped and not
    // loaded.
    PruneOutdatedPartialPieces(store, this);
    const auto it = store.records.find(GetEntryRef());
    if (it == store.records.end()) return;
    const void* record = &it->second;
    for (const PartialPieceRecord& stored : it->second.pieces) {
        const uint64_t piece = stored.piece;
        // Skips a piece beyond the present piece count, one with no chunk size to divide it by,
        // and one already being downloaded, whose live record is the newer.
        if (piece >= pieceCount_ || stored.chunkSize == 0 || DownloadOf(piece) != nullptr) continue;
        if (HasPiece(piece)) {
            LogWithoutPath("[%p] skipping chunks of partial piece %z, piece already downloaded", record, size_t(piece));
            continue;
        }
        auto download = std::make_unique<DownloadPiece>(piece, storage_->GetPieceSize(piece), stored.chunkSize);
        uint64_t loaded = 0;
        for (uint64_t j : stored.chunks) {
            if (j >= download->chunkCount) continue;
            ChunkRecord& chunk = download->chunks[j];
            // A chunk number listed twice would otherwise be added to haveBytes_ twice and make
            // the counters below too low.
            if (chunk.Has(ChunkRecord::kWritten)) continue;
            LogWithoutPath("[%p] loading chunk %z of partial piece %z", record, size_t(j), size_t(piece));
            // All three flags are set together, as a written chunk has necessarily been requested
            // and received.
            chunk.flags = uint8_t(ChunkRecord::kRequested | ChunkRecord::kReceived | ChunkRecord::kWritten);
            haveBytes_ += download->ChunkLength(j);
            ++loaded;
        }
        // The three counters agree because a chunk is either fully done or untouched: 16 chunks
        // with 5 loaded leave 11 in each. With all loaded they are 0, and OnRecheckCompleted then
        // queues the hash straight away.
        download->unrequested = download->chunkCount - loaded;
        download->unwritten = download->chunkCount - loaded;
        download->unreceived = download->chunkCount - loaded;
        downloads_.push_back(std::move(download));
    }
    // The stored record is used up, including pieces that were skipped; from here downloads_ is
    // the one place that knows these chunks.
    store.records.erase(it);
}

// Works in two ways. With a torrent it looks at that entry's record alone and drops it if the
// reference is invalid, whatever its age. With null it sweeps the whole store and also drops what
// has outlived its time.
void TorrentFile::PruneOutdatedPartialPieces(PartialPiecesStore& store, const TorrentFile* torrent) {
    if (torrent != nullptr) {
        const auto it = store.records.find(torrent->GetEntryRef());
        if (it == store.records.end() || it->first.IsValid()) return;
        LogWithoutPath("[%p] unload outdated partial pieces info - entry lock failed", static_cast<void*>(&it->second));
        store.records.erase(it);
        return;
    }
    const int64_t now = CoreNow.load();
    const int64_t ttl = g_coreSettings.partial_piece_ttl;
    for (auto it = store.records.begin(); it != store.records.end();) {
        // The reference is tested before the age, which decides the reason logged. A record
        // exactly as old as the limit is still kept.
        const char* why = !it->first.IsValid()               ? "entry lock failed"
                          : now - it->second.storedAt > ttl ? "timed out"
                                                            : nullptr;
        if (why == nullptr) {
            ++it;
            continue;
        }
        LogWithoutPath("[%p] unload outdated partial pieces info - %s", static_cast<void*>(&it->second), why);
        // Erasing invalidates the iterator, so the walk goes on from the one returned.
        it = store.records.erase(it);
    }
}

// ---- The full rescan

TorrentFile::CheckState TorrentFile::FreshCheckState() const {
    CheckState state;
    const auto& s = GetSettings();
    if (!s) return state;
    const int32_t limit = s->Get<int>(tsid::torrent_check_job_limit);
    TorrentHost* host = Torrents::GetHost();
    // With no host to ask, rolling sums count as allowed and the setting decides.
    if (host == nullptr || host->AllowsRollingChecksum()) {
        state.rollingEnabled = s->Get<bool>(tsid::torrent_rolling_checksum);
        // The rolling search joins each block to the one before it, so blocks have to arrive in
        // file order, one at a time. Without it blocks are independent and the configured number
        // may run together.
        state.jobLimit = state.rollingEnabled ? 1 : limit;
    } else {
        state.rollingEnabled = false;
        state.jobLimit = limit;
    }
    return state;
}

// Sets the end of the scan and starts it. The caller must already have put scanOriginal, verifying
// and onFinished into checkState_, since CheckNextPiece may finish before this returns.
void TorrentFile::StartFullRescan() {
    CheckState& scan = checkState_;
    if (scan.scanOriginal == 1) {
        scan.scanEnd = entry_.GetSize();
        Log("performing full rescan for file \"%s\" (original), size: %Lu",
            storage_->GetPath(kFileStorageOriginal).c_str(), scan.scanEnd);
    } else {
        // A verification reads all that was written; the data check what
        // it found of the partial file.
        if (!scan.verifying)
            scan.scanEnd = std::min(entry_.GetSize(), recheckResult_ ? recheckResult_->suffixSize : uint64_t{0});
        Log("performing full rescan for file \"%s\" (suffix), size: %Lu",
            storage_->GetPath(kFileStoragePartial).c_str(), scan.scanEnd);
    }
    // A partial file of size 0, or no check result to give a size, makes the range empty, and the
    // scan finishes at once.
    CheckNextPiece();
}

// The pump of the scan: it runs at the start and again whenever a hash, search or write comes
// back. It fills the free job slots, and reports the end once pendingJobs is 0, so no callback of
// this scan can land in the next one.
void TorrentFile::CheckNextPiece() {
    CheckState& scan = checkState_;
    // Called at most once per scan: what it does may start the next one.
    const auto finish = [this](State next) {
        // Moved out before it is called, because OnRescanFinished assigns a new checkState_ and
        // would otherwise destroy the function while it runs.
        std::function<void(State)> finished = std::move(checkState_.onFinished);
        checkState_.onFinished = nullptr;
        if (finished) finished(next);
    };
    // A verification has to read the file whatever the settings say, so the two shortcuts are left
    // to the ordinary scan.
    if (!scan.verifying) {
        if (preferNetOverDisk_) {
            Log("skipp full rescan due to prefer_net_over_disk_operations");
            finish(DOWNLOAD);
            return;
        }
        if (IsDirectWrite()) {
            Log("skipp full rescan, not supported with inplace downloads");
            finish(DOWNLOAD);
            return;
        }
    }
    if (HasError()) {
        // State 0 stands for "ended by an error": the handler then clears the scan and switches to
        // no state.
        if (scan.pendingJobs == 0) finish(State(0));
        return;
    }
    // Once all pieces are there the rest of the file need not be read, but jobs in flight, writes
    // among them, are still waited for.
    if (GetHaveCount() == pieceCount_ && (IsMetadataLoaded() || !IsHashRequired())) {
        if (scan.pendingJobs == 0) finish(POST_DOWNLOAD_WORK);
        return;
    }
    const std::shared_ptr<JobActivityMonitor> monitor =
        filesController_ ? filesController_->GetJobMonitor() : nullptr;
    const FileStorageFileType type = scan.scanOriginal == 1 ? kFileStorageOriginal : kFileStoragePartial;
    // The position moves on before the job is queued, so no block is queued twice. With a piece
    // length of 4 and an end at 10 the blocks are 0 to 4, 4 to 8 and 8 to 10; the short last one
    // can match a short last piece.
    while (scan.scanPos < scan.scanEnd && scan.pendingJobs < scan.jobLimit) {
        const uint64_t offset = scan.scanPos;
        const uint64_t size = std::min(pieceLength_, scan.scanEnd - offset);
        scan.scanPos += size;
        // Captured by the job's callback, so the activity is shown for as long as that callback
        // exists.
        std::shared_ptr<ActivityScope> activity;
        if (monitor)
            activity = std::make_shared<ActivityScope>(
                TorrentJob::kRecheckActivity, monitor,
                JobActivityMonitor::FormatWithOffset(storage_->GetPath(type).c_str(), int64_t(scan.scanPos)));
        scan.pendingJobs += 1;
        QueueHashJob(offset, size, nullptr, type,
                     [this, offset, size, activity](ByteVector&& digest, const ErrorInfo& error,
                                                    std::shared_ptr<DiskBuffer> buffer) {
                         if (filesController_)
                             if (TorrentFolderListener* listener = filesController_->GetListener())
                                 listener->AddBytesIndexed(size, offset + size >= checkState_.scanEnd ? 1 : 0);
                         // Freed before the result is handled, as OnDoneChecking leads back to
                         // CheckNextPiece, which must see the slot as open.
                         checkState_.pendingJobs -= 1;
                         OnDoneChecking(offset, digest, error, buffer);
                     });
    }
    // Nothing is in flight and the loop found nothing to queue: the range is read to its end, or a
    // read error cut it short. Both end in DOWNLOAD, keeping the pieces found so far.
    if (scan.pendingJobs == 0) {
        CheckRangeConsistency();
        finish(DOWNLOAD);
    }
}

void TorrentFile::OnDoneChecking(uint64_t offset, const ByteVector& digest, const ErrorInfo& error,
                                 const std::shared_ptr<DiskBuffer>& buffer) {
    lastActivity_ = CoreNow.load();
    CheckState& scan = checkState_;
    if (error.HasError()) {
        Log("checknextpiece: read file error %O at %Lu, aborting rescan", &error, offset);
        // A read error ends the scan but puts no error on the torrent, which can still get the
        // missing pieces from peers.
        scan.scanPos = torrent_file_rescan::kScanAborted;
        CheckNextPiece();
        return;
    }
    // In the partial file a piece lies at its final offset, so a block is compared with the one
    // piece at that position and, if it matches, marked as had without a write.
    if (scan.scanOriginal == 0) {
        const uint64_t piece = pieceLength_ != 0 ? offset / pieceLength_ : 0;
        if (piece < pieceCount_ && piece < pieces_.size() && !digest.empty() && digest == pieces_[piece].hash &&
            torrent_file_rescan::TestBit(notStartedBits_, piece)) {
            Log("checknextpiece: valid piece %z", size_t(piece));
            MarkHadQuietly(piece);
        }
    } else if (scan.rollingEnabled && PieceTableHasRollingSums()) {
        // Continues once the search is back.
        SearchOriginalBlock(offset, digest, buffer);
        // Leaves without calling CheckNextPiece, because the completion of the search does so. A
        // second call here could start the next block too early.
        return;
    } else if (!digest.empty()) {
        const auto twins = PiecesWithHash(digest);
        // Copied before writes are queued, so the loop does not hang on iterators into the hash
        // table. If pieces 3 and 7 have the same content, one matching block serves both.
        const std::vector<uint64_t> found(twins.first, twins.second);
        for (uint64_t piece : found)
            if (piece < pieceCount_ && torrent_file_rescan::TestBit(notStartedBits_, piece))
                CopyFound(piece, buffer, offset);
    }
    CheckNextPiece();
}

// The first piece speaks for the whole table: a value of 0 there means the search is left out and
// blocks are matched by digest at whole-block offsets.
bool TorrentFile::PieceTableHasRollingSums() const { return !pieces_.empty() && pieces_[0].rp != 0; }

// Built on first use and kept for later blocks. Shared ownership lets a search on the worker pool
// hold the index even if the torrent drops it.
const std::shared_ptr<const RollingPieceIndex>& TorrentFile::RollingIndex() {
    if (!rollingIndex_) {
        auto index = std::make_shared<RollingPieceIndex>(HashLength());
        const uint64_t count = std::min<uint64_t>(pieceCount_, pieces_.size());
        for (uint64_t i = 0; i < count; ++i) index->Add(uint32_t(i), pieces_[i].rp, pieces_[i].hash);
        // Called after the last Add and before the index is handed out for lookups.
        index->Finish();
        rollingIndex_ = std::move(index);
    }
    return rollingIndex_;
}

void TorrentFile::SearchOriginalBlock(uint64_t offset, const ByteVector& digest,
                                      const std::shared_ptr<DiskBuffer>& buffer) {
    CheckState& scan = checkState_;
    const HashProvider* hashes =
        shareRecord_ && shareRecord_->folderKey ? shareRecord_->folderKey->hashProvider : nullptr;
    auto work = std::make_shared<torrent_file_rescan::SearchWork>();
    work->index = RollingIndex();
    work->current = buffer;
    // One block at a time (the job limit is 1): the search runs while
    // nothing else of the scan is in flight, between the block before and
    // this one; the window that is this block is tested below with its
    // digest.
    if (scan.previousBlock && scan.pendingJobs == 0 && scan.falsePositives < pieceCount_ && hashes != nullptr)
        work->previous = scan.previousBlock;
    work->notStarted = notStartedBits_;
    RollingSearchInput& input = work->input;
    input.index = work->index.get();
    input.hashes = hashes;
    input.notStarted = work->notStarted;
    input.pieceCount = pieceCount_;
    if (work->previous) input.previous = {work->previous->GetData(), size_t(work->previous->GetSpanSize())};
    input.previousValue = scan.previousValue;
    input.current = {buffer->GetData(), size_t(buffer->GetSpanSize())};
    input.currentOffset = offset;
    input.falsePositives = scan.falsePositives;
    // The completion tests that window itself, with the digest the hash job has already made,
    // which spares hashing the block again.
    input.testCurrentWindow = false;

    AddRef();
    // The search takes the single job slot, so CheckNextPiece cannot read the next block until
    // previousBlock and previousValue have been set from this one.
    scan.pendingJobs += 1;
    // Touches the shared work object alone; the torrent's own state is changed in the completion.
    std::function<void()> search = [work] { work->result = RollingSearch(work->input); };
    std::function<void()> complete = [this, work, offset, digest] {
        checkState_.pendingJobs -= 1;
        const RollingSearchResult& result = work->result;
        for (const RollingSearchResult::Event& event : result.events) {
            if (event.kind == RollingSearchResult::kFalsePositive)
                Log("checknextpiece: found rollsum fp for piece %z at %Lu", size_t(event.piece), event.offset);
            else if (event.kind == RollingSearchResult::kLimitReached)
                Log("checknextpiece: reached maximum fp rate for rolling hash");
            else
                Log("checknextpiece: found piece %z at %Lu", size_t(event.piece), event.offset);
        }
        // A torrent deleted meanwhile takes no pieces and starts no block, but still reaches the
        // Release that matches the AddRef above.
        if (!IsDeleted()) {
            // The block at its own offset, by its rolling value and digest.
            const RollingPieceIndex& index = *work->index;
            // Several pieces can share one rolling value, so all rows of that value are tried and
            // the digest decides.
            const auto [first, last] = index.Find(result.currentValue);
            for (size_t at = first; at < last; ++at) {
                const uint64_t piece = index.PieceAt(at);
                if (piece < pieceCount_ && torrent_file_rescan::TestBit(notStartedBits_, piece) &&
                    digest.size() == index.HashLength() &&
                    std::equal(digest.begin(), digest.end(), index.HashAt(at)))
                    CopyFound(piece, work->current, offset);
            }
            // The search worked on an older bitmap, and the loop above may just have taken one of
            // these pieces; testing the current bit again avoids a second write.
            for (const RollingSearchResult::Found& found : result.found)
                if (found.piece < pieceCount_ && torrent_file_rescan::TestBit(notStartedBits_, found.piece))
                    WriteFoundPiece(found.piece, found.block);
            if (work->previous) checkState_.falsePositives = result.falsePositives;
            // Keeps this block as the left half for the next search. With a piece length of 8 and
            // blocks at 0 and 8, the windows starting at 1 to 7 span both blocks and need their
            // bytes together.
            checkState_.previousBlock = work->current;
            checkState_.previousValue = result.currentValue;
            CheckNextPiece();
        }
        // Comes last, as it may drop the final reference to the torrent.
        Release();
    };
    RunOnWorkerPool(std::move(search), std::move(complete));
}

void TorrentFile::CopyFound(uint64_t piece, const std::shared_ptr<DiskBuffer>& buffer, uint64_t offset) {
    Log("checknextpiece: found piece %z at %Lu", size_t(piece), offset);
    WriteFoundPiece(piece, buffer);
}

void TorrentFile::WriteFoundPiece(uint64_t piece, std::shared_ptr<DiskBuffer> buffer) {
    // Cleared when the write is queued, not when it is done, so that another match found meanwhile
    // does not write the same piece again.
    torrent_file_rescan::ClearBit(notStartedBits_, piece);
    torrent_file_rescan::ClearBit(wantedBits_, piece);
    // Writes count as jobs of the scan: it cannot finish over them, and they take slots that would
    // go to reading more blocks.
    checkState_.pendingJobs += 1;
    // The block goes to the piece's own place in the file, not to where it was found: with a piece
    // length of 8, piece 3 found at offset 5 is written at 24.
    QueueDiskJob(std::make_unique<WritePieceJob>(
        this,
        [this, piece](const ErrorInfo& error) {
            lastActivity_ = CoreNow.load();
            checkState_.pendingJobs -= 1;
            if (error.HasError()) {
                SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::WriteToDisk, error));
            } else {
                // The piece is reported and marked as had after the write succeeded, so the record
                // does not run ahead of the disk.
                ReportPieceObtained(piece);
                MarkHadQuietly(piece);
            }
            // After a failure this ends the scan once nothing is in flight.
            CheckNextPiece();
        },
        piece * pieceLength_, std::move(buffer)));
}

// Decides what follows a scan. One of the partial file that leaves pieces missing is followed by
// one of the earlier version, if the data check saw that file; anything else but an error stores
// the pieces and switches state.
void TorrentFile::OnRescanFinished(State next) {
    if (next == 0) {
        checkState_ = FreshCheckState();
        return;
    }
    if (next == DOWNLOAD && checkState_.scanOriginal == 0 && recheckResult_ && recheckResult_->fileExists) {
        // The previous version of the file follows the partial file.
        checkState_ = FreshCheckState();
        // Has to be set again, since CheckNextPiece gave the handler away and the fresh state has
        // none. With scanOriginal at 1 the condition above fails next time, so there is no third
        // pass.
        checkState_.onFinished = [this](State state) { OnRescanFinished(state); };
        checkState_.scanOriginal = 1;
        StartFullRescan();
        return;
    }
    // Stored and flagged before the switch, so the new state finds the entry up to date, and a
    // later data check sees that this one was completed.
    StoreRescanHave();
    if (SyncFileEntry* live = GetEntry()) live->SetFlag(SyncFileEntry::torrentRecheckCompleted, true);
    SwitchState(next);
}

// The scan marks pieces quietly, one by one; this writes them to the live entry in a single step.
void TorrentFile::StoreRescanHave() {
    SyncFileEntry* live = GetEntry();
    if (live != nullptr) WriteHaveToEntry(live, live->GetHavePieces());
}
