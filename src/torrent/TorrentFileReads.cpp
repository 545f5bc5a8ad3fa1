// Reads of a torrent's file for the peers that request pieces and for its
// own indexing: a file without hashes is served while its pieces are hashed
// as they are read, pieces a remote holds are hashed on their behalf, and the
// last piece hashed produces the metadata and the file hash.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/DiskBuffer.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/WorkerPool.h"
#include "torrent/FileEntryError.h"
#include "torrent/FileStorage.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentFolder.h"
#include "torrent/TorrentJobs.h"
#include "torrent/TorrentPeer.h"
#include "util/process/Interceptor.h"

namespace torrent_file_reads {

// The interceptor event of a file whose last piece was indexed.
constexpr uint32_t kLastPieceIndexedEvent = 10;

using PeerConnData::ClearBit;
using PeerConnData::SetBit;
using PeerConnData::TestBit;

// A run of no bytes counts as all zero. The hash tables below use an all-zero slot to mean that
// the hash of that piece is not held.
bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

ErrorInfo TooManyReads() {
    ErrorInfo error(SE_SD_OPERATION_DELAYED, "too many reads pending");
    error.http_status = 200;
    return error;
}

}  // namespace torrent_file_reads

// ---- Reads

void TorrentFile::ReadChunks(uint64_t offset, uint64_t length, ReadCallback callback) {
    // The limit is tested before anything is queued, so a refusal reaches the callback on the
    // caller's own stack, before this method returns. A caller must have its own bookkeeping done
    // before it calls.
    if (pendingReads_ >= kMaxPendingReads) {
        Log("failing read request base=%Ld size=%z, %z pending", int64_t(offset), size_t(length),
            size_t(pendingReads_));
        // No piece can be named for an empty range, and the division below needs a piece length,
        // so in these cases the callback is not called at all.
        if (length == 0 || pieceLength_ == 0) return;
        // Every piece of the range is answered, so a caller serving a run of
        // requests can refuse each of them.
        const ErrorInfo error = torrent_file_reads::TooManyReads();
        const DiskBuffer empty(nullptr, 0, 0);
        // The last piece comes from the last byte wanted, not from the end offset. With a piece
        // length of 8, offset 10 and length 10 end at byte 19, so pieces 1 and 2 are refused; a
        // range ending exactly on a border does not spill into the next piece.
        const uint64_t last = (offset + length - 1) / pieceLength_;
        for (uint64_t piece = offset / pieceLength_; piece <= last; ++piece)
            callback(error, static_cast<unsigned long>(piece), empty);
        return;
    }
    // Reads feed the indexer just while lazy indexing is on and the whole file is on disk.
    const bool index = lazyIndexing_ && entry_.ExistsOnDisk(true);
    ReadAndIndexChunks(offset, length, pieceLength_, index, std::move(callback));
}

// A piece moves through the index states 0 (hash unknown), 1 (claimed by a read), 2 (read and
// being hashed) and 3 (hash known). A failed read, or one that finds no indexer, takes it back to
// 0.
bool TorrentFile::IsIndexReadInFlight(uint64_t piece) const { return GetIndexState(piece) == 1; }

// The move from 0 to 1 succeeds for one caller; others get false until the claim is dropped, so a
// piece is not fed to the indexer twice. The table is sized on first use, with new slots at 0.
bool TorrentFile::ClaimIndexRead(uint64_t piece) {
    if (piece >= pieceCount_) return false;
    if (indexStates_.size() != pieceCount_) indexStates_.resize(pieceCount_, 0);
    if (indexStates_[piece] != 0) return false;
    indexStates_[piece] = 1;
    return true;
}

uint64_t TorrentFile::GetPieceSize(uint64_t piece) const { return storage_->GetPieceSize(piece); }

// Reads one contiguous run, from `from` up to but not including `to`. With a chunk size of 100,
// from piece 2 offset 30 to piece 4 offset 10 is 200 + 10 - 30 = 180 bytes, starting at file
// offset 230.
void TorrentFile::Read(ChunkAddr from, ChunkAddr to, uint64_t chunkSize, bool indexed, CallbackPtr handle) {
    const uint64_t size = chunkSize * (to.piece - from.piece) + to.offset - from.offset;
    std::shared_ptr<DiskBuffer> buffer = DiskBuffer::Allocate(size);
    // This exit comes before the pending count is raised, so there is nothing to undo; the waiting
    // callbacks still get an answer.
    if (!buffer) {
        InvokeCallbacks(from, to, chunkSize, ErrorInfo(ENOMEM, "no memory for read"), indexed,
                        DiskBuffer(nullptr, 0, 0), handle);
        return;
    }
    ++pendingReads_;
    // A seeding torrent reads the finished file, one in another state the partial file.
    const int32_t fileType = GetState() == SEED ? kFileStorageOriginal : kFileStoragePartial;
    const uint64_t offset = uint64_t(from.piece) * chunkSize + from.offset;
    auto done = [this, from, to, chunkSize, indexed, handle = std::move(handle)](const ErrorInfo& error,
                                                                                  const DiskBuffer& data) {
        if (IsDeleted()) return;
        // The count drops before the callbacks run, because a callback may ask for its next piece
        // at once and must find this slot free.
        --pendingReads_;
        InvokeCallbacks(from, to, chunkSize, error, indexed, data, handle);
    };
    QueueTorrentJob(std::make_unique<ReadJob>(this, std::move(done), offset, std::move(buffer), fileType), false);
}

void TorrentFile::DoneReadingPiece(const ErrorInfo& error, bool indexed, uint64_t piece, const DiskBuffer& buffer) {
    if (error.HasError()) {
        // Drops the claim, so that a later read can claim the piece again and hash it.
        if (indexed && piece < indexStates_.size()) indexStates_[piece] = 0;
        Log("ReadFile: %O", &error);
        if (error.IsPreconditionFailed()) SetFileError(FileEntryErrorCode::FileChanged);
        else SetError(std::make_shared<FileEntryError>(error));
        return;
    }
    // stand-in until the files controller takes the first-upload report: nothing to clear yet.
    if (!indexed || piece >= indexStates_.size()) return;
    // With no indexer to take the data the claim is returned, or the piece would stay at 1 and
    // could not be claimed later.
    if (!fileIndexer_) {
        indexStates_[piece] = 0;
        return;
    }
    indexStates_[piece] = 2;
    // Keeps the torrent alive while the worker pool holds the task; the matching Release is the
    // last step of the completion.
    AddRef();
    // The task gets a DiskBuffer object of its own, as the one passed in by reference may be gone
    // by the time a worker runs.
    auto data = std::make_shared<DiskBuffer>(buffer.GetBuffer(), buffer.GetSize(), buffer.GetStart());
    // The worker's part captures the indexer, the data and a ready-made file offset, but not the
    // torrent, so no torrent state is touched while hashing.
    std::function<void()> hash = [indexer = fileIndexer_, data, at = piece * pieceLength_] {
        indexer->HashBuffer(*data, at);
    };
    std::function<void()> complete = [this, piece] {
        OnPieceHashed(piece);
        Release();
    };
    RunOnWorkerPool(std::move(hash), std::move(complete));
}

// The piece that would make the count full is held back: with 5 pieces and 4 indexed, the fifth
// stays in state 2 until the completion job is back, and is marked then. The progress report for
// it therefore follows the creation of the metadata.
void TorrentFile::OnPieceHashed(uint64_t piece) {
    if (indexedCount_ + 1 != pieceCount_) {
        MarkIndexed(piece);
        return;
    }
    CompleteIndexing([this, piece] { MarkIndexed(piece); });
}

// Marking a piece again does nothing, so indexedCount_ stays equal to the number of pieces in
// state 3, which the test for the last piece relies on. The listener's second argument is 1 for
// the piece at the end of the file, whatever order the pieces were hashed in.
void TorrentFile::MarkIndexed(uint64_t piece) {
    if (piece >= indexStates_.size() || indexStates_[piece] == 3) return;
    ++indexedCount_;
    indexStates_[piece] = 3;
    if (filesController_)
        if (TorrentFolderListener* listener = filesController_->GetListener())
            listener->AddIndexingProgress(GetPieceSize(piece), piece + 1 == pieceCount_ ? 1 : 0);
}

// ---- Lazy indexing

void TorrentFile::DecideLazyIndexing() {
    if (!lazyIndexing_) {
        recheckWhenMetadataArrives_ = true;
        return;
    }
    // What keeps lazy indexing on depends on where the file stands. A file on disk must be able to
    // produce metadata; a file still to be downloaded must need a hash to complete. If not,
    // indexing is turned off and the torrent is marked for a recheck when metadata arrives.
    const bool onDisk = entry_.ExistsOnDisk(true);
    if (onDisk && !CanCreateMetadata()) {
        Log("lazy indexing disabled, metadata not required");
        lazyIndexing_ = false;
        recheckWhenMetadataArrives_ = true;
        return;
    }
    if (!onDisk && !IsHashRequired()) {
        Log("disable lazy indexing as metadata in not required to complete download");
        lazyIndexing_ = false;
        recheckWhenMetadataArrives_ = true;
        return;
    }
    // Reached with lazy indexing still on; the recheck is then kept for a file that is on disk.
    recheckWhenMetadataArrives_ = onDisk;
}

// Returns 0 without a share record, folder key or hash provider. Callers take 0 as "no piece
// hashes possible" and must test it before they use it as a stride.
size_t TorrentFile::HashLength() const {
    if (!shareRecord_ || !shareRecord_->folderKey || !shareRecord_->folderKey->hashProvider) return 0;
    return shareRecord_->folderKey->hashProvider->NewPieceHash()->DigestSize();
}

// Returns a view into localHashes_, valid until that table is reassigned. It is empty when the
// table does not have one slot per piece, the piece is out of range, or its slot is all zero.
std::span<const uint8_t> TorrentFile::GetLocalHash(uint64_t piece) const {
    const size_t h = HashLength();
    if (h == 0 || localHashes_.size() != pieceCount_ * h || piece >= pieceCount_) return {};
    const uint8_t* p = localHashes_.data() + piece * h;
    if (torrent_file_reads::AllZero(p, h)) return {};
    return {p, h};
}

// Restores what is known of the piece hashes from the stored table and resets the index states
// first. A file on disk gets an indexer seeded with the table; a file being downloaded gets the
// hashes of the pieces it has, or loses those pieces.
void TorrentFile::InitPartialMetadata() {
    using torrent_file_reads::AllZero;
    const size_t h = HashLength();
    const ByteVector& pm = partialMetadata_;
    const size_t expected = size_t(pieceCount_) * h;
    if (pm.empty()) Log("partial meta not found or out of date");
    else if (pm.size() != expected) Log("invalid partial meta, wrong size: %z != %z", pm.size(), expected);
    // The table holds one digest per piece with no header: 10 pieces with 20-byte digests must
    // give exactly 200 bytes. Another size means the offsets below would not fit.
    bool usable = !pm.empty() && h != 0 && pm.size() == expected;
    indexStates_.assign(pieceCount_, 0);
    indexedCount_ = 0;

    if (entry_.ExistsOnDisk(true)) {
        if (!shareRecord_ || h == 0 || entry_.GetSize() == 0) return;
        fileIndexer_ = std::make_shared<SyncTorrentCreator>(GetSettings(), *shareRecord_, entry_.GetSize(),
                                                            pieceLength_);
        if (!usable) return;
        for (uint64_t i = 0; i < pieceCount_; ++i) {
            // A zero slot leaves the piece in state 0, to be hashed when it is read.
            if (AllZero(pm.data() + i * h, h)) continue;
            indexStates_[i] = 3;
            ++indexedCount_;
        }
        fileIndexer_->SetPieceDigests(pm);
        // With all hashes already known no read would ever trigger completion, so it is started
        // here. The callback is empty because there is no piece left to mark.
        if (indexedCount_ == pieceCount_) CompleteIndexing({});
        return;
    }

    // A piece the torrent has must come with its hash. One missing hash discards the whole table,
    // not just that slot.
    if (usable) {
        for (uint64_t i = 0; i < pieceCount_; ++i) {
            if (!HasPiece(i) || !AllZero(pm.data() + i * h, h)) continue;
            Log("invalid partial meta, empty hash of piece %z", size_t(i));
            usable = false;
            break;
        }
    }
    if (usable) {
        // Copies hashes for the pieces had and leaves the other slots zero, which GetLocalHash
        // reports as absent.
        localHashes_.assign(pm.size(), 0);
        for (uint64_t i = 0; i < pieceCount_; ++i)
            if (HasPiece(i)) std::memcpy(localHashes_.data() + i * h, pm.data() + i * h, h);
        return;
    }
    // Without usable hashes the pieces on record could not be vouched for to peers, so they are
    // given up and fetched again.
    if (entry_.IsFileWithContent() && GetHaveCount() != 0) ResetHave();
}

uint64_t TorrentFile::GetUnknownPieceReads() const { return unknownPieces_ ? unknownPieces_->inFlight : 0; }

void TorrentFile::OnPeerPieces(PeerConnection& connection, const uint8_t* bitmap, uint64_t count) {
    // Applies to a seed whose file was on disk beforehand and is still being indexed: a remote
    // already has these pieces, so it may not request them, and no read would hash them.
    if (count > 0 && GetState() == SEED && ExistedOnDisk() && lazyIndexing_) {
        uint64_t marked = 0;
        uint64_t lowest = 0;
        for (uint64_t i = 0; i < pieceCount_; ++i) {
            if (!torrent_file_reads::TestBit(bitmap, i) || GetIndexState(i) != 0) continue;
            if (!unknownPieces_) {
                unknownPieces_ = std::make_unique<UnknownPieces>();
                // One bit per piece, rounded up to whole bytes: 10 pieces take 2.
                unknownPieces_->bits.assign((pieceCount_ + 7) / 8, 0);
            }
            if (torrent_file_reads::TestBit(unknownPieces_->bits.data(), i)) continue;
            torrent_file_reads::SetBit(unknownPieces_->bits, i);
            if (marked++ == 0) lowest = i;
        }
        if (marked != 0) {
            Log("will hash %d pieces with no hash but known to remote peer", int(marked));
            MaybeQueueIndexingUnknownPiecesJob(lowest, pieceCount_);
        }
    }
    if (SyncFileEntry* live = GetEntry(); live != nullptr && filesController_)
        if (TorrentFolderListener* listener = filesController_->GetListener())
            listener->UpdatePeerFileInfo(connection.GetSyncPeer().get(), live,
                                         int32_t(std::min<uint64_t>(count, uint64_t(INT32_MAX))));
    // A seeder that offers the exchange but holds no metadata (its stored
    // piece hashes were lost) never sends any either.
    const bool remoteWithout = connection.GetRemoteUtMetadata() == 0 ||
                               (!connection.RemoteHasMetadata() && count >= pieceCount_);
    // Happens once per torrent while it waits for metadata. DecideLazyIndexing may turn the flag
    // off again, and InitPartialMetadata may reset the pieces had; both must run before the switch
    // to DOWNLOAD, which works from their outcome.
    if (!peerWithoutMetadataSeen_ && count > 0 && remoteWithout && GetState() == REC_METADATA) {
        peerWithoutMetadataSeen_ = true;
        unsigned shortId = 0;
        if (const std::shared_ptr<TorrentPeer>& peer = connection.GetSyncPeer()) {
            const PeerID id = peer->GetPeerID();
            shortId = id.ShortId();
        }
        Log("peer [%04x] has %z pieces and no meta, turn lazy_indexing on", shortId, size_t(count));
        lazyIndexing_ = true;
        DecideLazyIndexing();
        InitPartialMetadata();
        SwitchState(DOWNLOAD);
    }
}

void TorrentFile::MaybeQueueIndexingUnknownPiecesJob(uint64_t first, uint64_t end) {
    if (!unknownPieces_ || IsDeleted() || HasError()) return;
    const auto& s = GetSettings();
    // Four reads per worker, with the worker count taken as at least 1: a pool size of 8 allows 32
    // reads in flight, 0 allows 4, and missing settings 16.
    const uint64_t limit = 4 * uint64_t(std::max(1, s ? s->Get<int>(tsid::disk_worker_pool_size) : 4));
    // Returns false when the limit is reached or the set has gone, true when the range was walked
    // to its end. The set is tested on each turn because a refused read calls back inside the loop
    // and may free it.
    const auto scan = [&](uint64_t from, uint64_t to) {
        for (uint64_t i = from; i < to && i < pieceCount_; ++i) {
            if (!unknownPieces_ || unknownPieces_->inFlight >= limit) return false;
            if (!torrent_file_reads::TestBit(unknownPieces_->bits.data(), i) || GetIndexState(i) != 0) continue;
            Log("will hash piece %z as remote peer has it and its hash is locally unknown", size_t(i));
            // Counted first: a refused read calls back before ReadChunks returns.
            ++unknownPieces_->inFlight;
            ReadChunks(i * pieceLength_, GetPieceSize(i),
                       [this, i](const ErrorInfo& error, unsigned long, const DiskBuffer&) {
                           if (!unknownPieces_) return;
                           // The slot is freed before the search goes on, or the next piece would
                           // be held back by the limit.
                           --unknownPieces_->inFlight;
                           // A failed or refused read is not retried at once.
                           if (!error.HasError()) MaybeQueueIndexingUnknownPiecesJob(i, pieceCount_);
                           // Tested again because the call above can itself end with the set
                           // freed. The set goes when the last read in flight comes back without
                           // starting another.
                           if (unknownPieces_ && unknownPieces_->inFlight == 0) unknownPieces_.reset();
                       });
        }
        return true;
    };
    if (!unknownPieces_ || unknownPieces_->inFlight >= limit) return;
    // Goes from the given piece to the end, then wraps round. After piece 6 of 10 this looks at 6
    // to 9 and then 0 to 5, so pieces near the last read come first.
    if (scan(first, end) && first != 0) scan(0, first);
}

void TorrentFile::CompleteIndexing(std::function<void()> callback) {
    if (!fileIndexer_) return;
    QueueTorrentJob(std::make_unique<CompleteIndexingJob>(
                        this, kFileStorageOriginal, fileIndexer_,
                        [this, callback = std::move(callback)](const SyncFileInfo& info, const ErrorInfo& error,
                                                               ByteVector&& metadata, ByteVector&& fileHash) {
                            // Runs before the result is looked at, so the last piece is marked and
                            // reported even if the job failed.
                            if (callback) callback();
                            OnIndexingComplete(info, error, std::move(metadata), std::move(fileHash));
                        }),
                    false);
}

void TorrentFile::OnIndexingComplete(const SyncFileInfo& info, const ErrorInfo& error, ByteVector&& metadata,
                                     ByteVector&& fileHash) {
    if (IsDeleted()) return;
    if (fileHash.empty()) {
        // The indexer produced nothing: its error is the torrent's.
        SetError(std::make_shared<FileEntryError>(error));
        return;
    }
    SyncFileEntry* live = GetEntry();
    if (live == nullptr) {
        KillPeers("entry changed");
        return;
    }
    // A true result means the file changed under the torrent; the hash just made is then not
    // recorded.
    if (CheckFileUpdatedWhileSeeding(info, error)) return;
    Log("last piece indexed");
    Interceptor::Notify(torrent_file_reads::kLastPieceIndexedEvent);
    metadata_ = std::move(metadata);

    // Taken before SetHash gives the entry a hash, since the choice of what to send to peers
    // further down depends on how it was before.
    const bool hadNoHash = entry_.HasNoHash();
    if (hadNoHash) {
        // The hashed entry is this device's change: a new owner time, or a
        // fast merge would never offer it to peers that hold the old one.
        if (shareRecord_) {
            if (!entry_.HasNoOwner()) entry_.SetOwnerId(0);
            entry_.SetHash(*shareRecord_, fileHash, entry_.GetSize(), uint32_t(pieceCount_));
            entry_.SetModified(true, false);
        }
        if (filesController_) ReplaceChangeListReader(filesController_->StampNewLocalEntry(&entry_));
        SetStoreHashOnUnload(true);
    } else if (fileHash != entry_.GetHash()) {
        const ByteVector expected = entry_.GetHash();
        Log("looks like file content has been changed, calculated file hash %O differs from expected %O", &fileHash,
            &expected);
        live->SetFlag(SyncFileEntry::forceUpdate, true);
        if (filesController_) filesController_->ForceScan(live->GetPath(), "file changed while seeding");
        // The connections end with this reason before the error, whose
        // recording ends them without one.
        KillPeers("entry changed");
        SetFileError(FileEntryErrorCode::FileChanged);
        return;
    }

    MetadataRecord record;
    if (!ApplyMetadata(record)) return;
    // Works on a copy of the list, because sending may attach or detach connections. The owner
    // test in the loops skips a connection that has moved to another torrent meanwhile.
    const std::vector<std::shared_ptr<PeerConnection>> attached = peers_;
    // An entry that had no hash is new to the peers, so logged-in connections get the entry
    // itself. Where the hash was known and matched, they are told just that metadata is now
    // available.
    if (hadNoHash) {
        for (const auto& c : attached)
            if (c->GetTorrentFile() == this && c->GetSocket() && c->GetSocket()->IsLoggedIn()) c->SendFileEntry();
        UpdateSyncTreeFileEntry(nullptr, 0);
    } else {
        StoreMetadataInDb();
        for (const auto& c : attached)
            if (c->GetTorrentFile() == this) c->OnMetadataAvailable();
    }
    // Cleared last, on success alone: from here ReadChunks serves pieces without claiming them for
    // the indexer.
    lazyIndexing_ = false;
}
