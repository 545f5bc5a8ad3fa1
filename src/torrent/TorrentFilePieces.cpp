// A torrent file's pieces from the wire to the disk: chunks kept in the disk
// cache and written (a range at a time when downloading in ranges), pieces
// hashed once all their chunks are on disk, and the verdict on each digest:
// a good piece is had and copied to its twins, a bad one is fetched again
// and its senders are told. Also the checks of a remote's bad-piece report
// and of the whole file's hash.

#include <algorithm>
#include <cerrno>
#include <utility>

#include "events/PeerID.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskIOCache.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "torrent/FileEntryError.h"
#include "torrent/FileStorage.h"
#include "torrent/LocalCopyIndex.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentFolder.h"
#include "torrent/TorrentHost.h"
#include "fs/util/Handle.h"
#include "torrent/TorrentPeer.h"
#include "util/print/LogPrint.h"
#include "util/process/UnexpectedErrors.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"
#include "util/time/MonotonicClock.h"

namespace torrent_file_pieces {

// A connection without a socket counts as not connected. The other functions test this before each
// send, since closing connections can still stand in peers_.
bool Connected(const PeerConnection& c) {
    const auto& socket = c.GetSocket();
    return socket && socket->state() != DataPipe::kClosing && socket->state() != DataPipe::kError;
}

using PeerConnData::ClearBit;
using PeerConnData::SetBit;
using PeerConnData::TestBit;

// A view of the piece's bytes in a cache entry, hashable or writable.
std::shared_ptr<DiskBuffer> ViewOf(const CachePiece& entry, uint64_t size) {
    // DiskBuffer takes the end of the view before its start, both measured from the start of the
    // buffer. A piece of 16384 bytes at buffer offset 65536 gives 81920 and 65536.
    return std::make_shared<DiskBuffer>(entry.GetBuffer(), entry.GetBufferOffset() + size, entry.GetBufferOffset());
}

}  // namespace torrent_file_pieces

// ---- The cache and the job queues

DiskIOCache* TorrentFile::DiskCache() const {
    // Gives the cache only when it can hold at least one whole piece. With pieces of 4 MiB and a
    // capacity of 2 MiB the result is null, so every caller must also work without a cache.
    DiskIOCache* cache = diskCache_;
    if (cache == nullptr || cache->GetCapacity() < 0 || uint64_t(cache->GetCapacity()) < pieceLength_) return nullptr;
    return cache;
}

void TorrentFile::DropCachedPieces() {
    // Uses diskCache_ itself and not DiskCache(), so that this torrent's entries go even when the
    // capacity is too small for one of its pieces.
    if (diskCache_ != nullptr) diskCache_->RemoveFile(this);
}

void TorrentFile::ReleaseVerifiedPiece(uint64_t piece) {
    // The bytes are on disk and in the system's page cache, and a remote that
    // asks for them later is served from there. Kept while some remote
    // lacked them, every receiver of a swarm held pieces up to the cache's
    // whole limit. A send under way holds the buffer until it is out.
    if (DiskIOCache* cache = DiskCache()) cache->Remove(this, piece);
}

std::shared_ptr<CachePiece> TorrentFile::GetCachedPiece(uint64_t piece) {
    DiskIOCache* cache = DiskCache();
    // Null means either no usable cache or no entry for the piece. The hashing callers answer both
    // by reading the piece back from disk.
    return cache != nullptr ? cache->Find(this, piece) : nullptr;
}

void TorrentFile::QueueDiskJob(std::unique_ptr<TorrentJob> job) {
    // When a sink is set it takes over every job, here and in QueueHashing, and neither the
    // torrent queue nor the worker pool sees them.
    if (jobSink_) {
        jobSink_(std::move(job));
        return;
    }
    QueueTorrentJob(std::move(job), false);
}

// Hands the job to the worker pool, or runs it on the calling thread when there is no pool or the
// pool refuses. In that last case the job has already completed when this returns, so a caller
// must not count on the result coming later.
void TorrentFile::QueueHashing(std::unique_ptr<TorrentJob> job) {
    if (jobSink_) {
        jobSink_(std::move(job));
        return;
    }
    if (std::shared_ptr<WorkerPool> pool = GetWorkerPool()) {
        std::unique_ptr<Worker::Job> queued = std::move(job);
        // A pointer still set after the call means that the pool did not take the job. It is then
        // moved back into job, and the downcast holds because a TorrentJob was put in just above.
        pool->QueueJob(queued, Torrents::DiskQueueId());
        if (!queued) return;
        job.reset(static_cast<TorrentJob*>(queued.release()));
    }
    // No pool takes it (shutting down): the piece is still answered.
    job->Perform();
    job->Complete();
}

DownloadPiece* TorrentFile::StartPieceForTest(uint64_t index, uint64_t chunkSize, uint64_t rangeStart) {
    DownloadPiece* record = StartPiece(index, chunkSize);
    if (record != nullptr) record->rangeStart = rangeStart;
    return record;
}

// ---- Chunk receipt

bool TorrentFile::FillCachedChunk(CachePiece& entry, const DownloadPiece& record, const ChunkID::Key& key,
                                  const uint8_t* bytes) {
    const uint64_t size = entry.GetSize();
    // Compared by subtraction, so a huge offset or length cannot overflow the sum and pass. A
    // chunk outside the piece, or an empty one, copies nothing and only reports whether the entry
    // is complete.
    if (key.offset >= size || key.length == 0 || key.length > size - key.offset) return entry.IsComplete();
    std::copy(bytes, bytes + key.length, entry.GetBuffer()->data() + entry.GetBufferOffset() + key.offset);
    // Chunks may be smaller than the cache's sub-blocks: a sub-block counts
    // as filled only once every chunk over it arrived.
    const uint64_t block = entry.GetSubBlockSize();
    // The last sub-block can reach past the end of the piece, where no chunk will ever arrive.
    // Capping at the piece's size keeps that sub-block from waiting for them.
    const uint64_t end = std::min(size, record.size);
    // Visits the sub-blocks this chunk touches. With sub-blocks of 64 KiB and chunks of 16 KiB, a
    // chunk at 80 KiB touches only s = 1, which spans 64 to 128 KiB and needs chunks 4 to 7. The
    // caller must have set kReceived on the new chunk beforehand, or its own sub-block would never
    // count as filled.
    for (uint64_t s = key.offset / block; s * block < key.offset + key.length; ++s) {
        const uint64_t begin = s * block;
        const uint64_t stop = std::min(begin + block, end);
        if (stop <= begin) break;
        bool all = true;
        for (uint64_t j = begin / record.chunkSize; j * record.chunkSize < stop && all; ++j)
            all = j < record.chunks.size() && record.chunks[j].Has(ChunkRecord::kReceived);
        // The pointer returned is not used, as the bytes were copied above. The call is made for
        // the range it covers, which the entry then counts as filled.
        if (all) entry.GetWritePointer(begin, std::min(begin + block, size) - begin);
    }
    return entry.IsComplete();
}

void TorrentFile::AnnounceExcept(uint64_t piece, const PeerConnection* sender) {
    // A copy of the list, so that the loop holds even if a call changes peers_, and each
    // connection stays alive until the loop is done. The same is done wherever peers are called in
    // a loop.
    const std::vector<std::shared_ptr<PeerConnection>> attached = peers_;
    for (const auto& c : attached)
        if (c.get() != sender && torrent_file_pieces::Connected(*c)) c->AnnouncePiece(static_cast<uint32_t>(piece));
}

// Takes one received chunk. Outside range mode each chunk gets its own write job, and
// OnDoneWriteToDisk goes on from there. In range mode the chunk only goes into the cache, and
// WriteRange writes the range once all of it has arrived.
void TorrentFile::GotChunk(DownloadPiece* record, const ChunkID::Key& key, AlignedBuf&& block,
                           const std::shared_ptr<PeerConnection>& connection) {
    if (record == nullptr || key.chunk >= record->chunks.size()) return;
    ChunkRecord& chunk = record->chunks[key.chunk];
    // A chunk can arrive twice when two connections were asked for it. The second copy only ends
    // its sender's request; counting it again would make haveBytes_ too large and take unreceived
    // below zero.
    if (chunk.Has(ChunkRecord::kReceived)) {
        if (connection) connection->OnChunkWritten(key);
        return;
    }
    std::shared_ptr<CachePiece> rangeEntry;
    if (rangeSpan_ != 0) {
        // Found before anything counts the chunk as received.
        DiskIOCache* cache = DiskCache();
        // In range mode the cache entry is the only place the bytes are kept until the range is
        // written. Without it the chunk cannot be accepted, so the request is returned while the
        // record still shows the chunk as missing.
        rangeEntry = cache != nullptr ? cache->Find(this, key.index) : nullptr;
        if (!rangeEntry) {
            ReturnChunkRequest(key, false);
            KillPeers("no cache entry for range download");
            return;
        }
    }

    lastActivity_ = CoreNow.load();
    chunk.receivedAt = GetMonotonicMicros();
    chunk.senderId = connection ? connection->GetRemoteShortId() : 0;
    chunk.flags = uint8_t(chunk.flags | ChunkRecord::kReceived);
    // Remembers who sent parts of the piece, by peer ID and not by connection, so that a bad-piece
    // notice still finds a sender that has reconnected. Each peer is listed once per piece however
    // many chunks it sent.
    if (connection && connection->GetSyncPeer()) {
        const PeerIdBytes id = connection->GetSyncPeer()->GetPeerID().bytes;
        std::vector<PeerIdBytes>& senders = contributors_[key.index];
        if (std::find(senders.begin(), senders.end(), id) == senders.end()) senders.push_back(id);
    }
    haveBytes_ += key.length;
    downloadedBytes_ += key.length;
    record->unreceived -= 1;
    // Points into the block, so it must not be used once the block has been moved into the cache
    // or reset below.
    const uint8_t* bytes = block.data() + block.offset;

    if (rangeSpan_ != 0) {
        const bool complete = FillCachedChunk(*rangeEntry, *record, key, bytes);
        // The bytes are safe in the range's pinned buffer: the sender's
        // pipeline is not held until the whole range is written.
        if (connection) {
            // Cleared only when this connection is the one on record. If another was asked for the
            // chunk since, its request stays until the range is written, when DropRequest ends it.
            if (chunk.requesterRaw == connection.get()) {
                chunk.requester.reset();
                chunk.requesterRaw = nullptr;
            }
            connection->OnChunkWritten(key);
        }
        // The others hear of the piece as soon as all of it is in memory, before it has been
        // written or hashed. The sender is left out.
        if (complete || record->unreceived == 0) AnnounceExcept(key.index, connection.get());
        // A record without a range start falls back to rounding the piece down to a multiple of
        // the span: with a span of 4, piece 10 gives 10 / 4 * 4 = 8.
        const uint64_t first =
            record->rangeStart != DownloadPiece::kNoRange ? record->rangeStart : key.index / rangeSpan_ * rangeSpan_;
        if (!RangeReceived(first)) return;
        Log("finished downloading range %z", first);
        if (!orderedRangeWrites_) {
            WriteRange(first);
        } else if (first == nextRangeToWrite_) {
            // Writes this range and then any that finished early and were waiting for it. With a
            // span of 4, if range 4 finishes first it is only logged and lastCompletedRange_
            // becomes 4. When range 0 finishes, it is written, next becomes 4, which has been
            // received and is written too, and the loop stops at 8.
            uint64_t next = first;
            for (;;) {
                WriteRange(next);
                next += rangeSpan_;
                if (next >= pieceCount_) break;
                nextRangeToWrite_ = next;
                // No range beyond lastCompletedRange_ has finished yet, so the first test spares a
                // scan of its pieces.
                if (lastCompletedRange_ < next || !RangeReceived(next)) break;
            }
        } else {
            Log("downloaded range is out of order: %z/%z", first, nextRangeToWrite_);
        }
        // Kept as a maximum because ranges can finish in any order. An out-of-order range must be
        // recorded here, or the loop above would stop before reaching it.
        lastCompletedRange_ = std::max(first, lastCompletedRange_);
        return;
    }

    std::shared_ptr<CachePiece> entry;
    if (DiskIOCache* cache = DiskCache()) {
        // A chunk that is the whole piece and fills its block exactly is handed to the cache
        // without copying. Any other chunk is copied to its place in an entry shared by the
        // piece's chunks.
        if (key.length == record->size && block.offset == 0 && block.length == key.length) {
            entry = cache->Put(this, key.index, record->size, std::move(block));
        } else {
            entry = cache->GetOrCreate(this, key.index, record->size);
            if (entry) FillCachedChunk(*entry, *record, key, bytes);
        }
        if (entry && entry->IsComplete()) AnnounceExcept(key.index, connection.get());
    }
    // The bytes are held once until they are written: the cache entry that
    // took them is written from, and the block they arrived in goes now.
    // Without an entry, or where the chunk starts off a page (unbuffered
    // writes need one), the block itself is written.
    const bool inEntry = entry && key.length != 0 && key.offset < entry->GetSize() &&
                         key.length <= entry->GetSize() - key.offset &&
                         (entry->GetBufferOffset() + key.offset) % AlignedBufPool::kAlignment == 0;
    auto write = inEntry ? std::make_shared<DiskBuffer>(entry->GetBuffer(),
                                                        entry->GetBufferOffset() + key.offset + key.length,
                                                        entry->GetBufferOffset() + key.offset)
                         : std::make_shared<DiskBuffer>(block.buffer, block.length, block.offset);
    // Drops this function's hold on the block. When the bytes are written from the cache entry,
    // the block's memory need not wait for the disk.
    block.Reset();
    const uint64_t piece = key.index;
    const uint64_t index = key.chunk;
    auto job = std::make_unique<WriteChunkJob>(
        this,
        [this, piece, index, entry, key, connection](const ErrorInfo& error) {
            OnDoneWriteToDisk(piece, error, index);
            // The sender's request ends here too when another connection
            // had asked for the chunk since.
            if (connection) connection->OnChunkWritten(key);
        },
        piece * pieceLength_ + key.offset, std::move(write));
    // The completion holds the entry and the connection, so both outlive the write even if the
    // cache drops the entry or the peer is detached meanwhile.
    QueueDiskJob(std::move(job));
}

bool TorrentFile::RangeReceived(uint64_t first) const {
    const uint64_t last = std::min(pieceCount_, first + rangeSpan_);
    for (uint64_t i = first; i < last; ++i) {
        // A piece without a download record counts as not received, even if it is already had. The
        // test is thus true only while every piece of the range is still being downloaded and has
        // all its chunks.
        const DownloadPiece* r = DownloadOf(i);
        if (r == nullptr || r->unreceived != 0) return false;
    }
    return true;
}

// Writes a whole range with one job. The range's pieces lie one after another in a single buffer,
// so a view that starts at the first piece's entry covers them all.
void TorrentFile::WriteRange(uint64_t rangeStart) {
    DiskIOCache* cache = DiskCache();
    std::shared_ptr<CachePiece> entry = cache != nullptr ? cache->Find(this, rangeStart) : nullptr;
    if (!entry) {
        KillPeers("no cache entry for range download");
        return;
    }
    const uint64_t last = std::min(pieceCount_, rangeStart + rangeSpan_);
    uint64_t size = 0;
    // Summed piece by piece because the last range can be short. With 10 pieces of 256 KiB except
    // a last one of 100 KiB and a span of 4, range 8 holds 356 KiB.
    for (uint64_t i = rangeStart; i < last; ++i) size += storage_->GetPieceSize(i);
    auto job = std::make_unique<WriteChunkJob>(
        this, [this, rangeStart](const ErrorInfo& error) { OnDoneWriteRangeToDisk(rangeStart, error); },
        rangeStart * pieceLength_, torrent_file_pieces::ViewOf(*entry, size));
    QueueDiskJob(std::move(job));
}

// ---- Write completions

void TorrentFile::ResetEntryPieceCount() {
    // Sets the saved progress of the file entry back to no pieces. Used when the data on disk
    // turns out to be gone or wrong, so that the entry does not go on claiming pieces that are not
    // there.
    SyncFileEntry* live = GetEntry();
    if (live == nullptr || !shareRecord_) return;
    live->SetHavePieces(0, {}, *shareRecord_, false, false);
    if (filesController_) filesController_->UpdateEntryPieces(live);
}

void TorrentFile::DropRequest(ChunkRecord& chunk, const ChunkID::Key& key) {
    // The requester is held weakly, so a connection that is already gone is just forgotten. Both
    // fields are cleared together, since GotChunk compares the raw pointer to tell whose request
    // is on record.
    if (std::shared_ptr<PeerConnection> c = chunk.requester.lock()) c->OnChunkWritten(key);
    chunk.requester.reset();
    chunk.requesterRaw = nullptr;
}

// Runs after each chunk's write. The chunk that brings unwritten to zero starts the hashing of the
// whole piece; the others only mark their own progress.
void TorrentFile::OnDoneWriteToDisk(uint64_t piece, const ErrorInfo& error, uint64_t chunk) {
    if (HasError()) return;
    DownloadPiece* record = DownloadOf(piece);
    // The record can have been removed while the write was queued, which is why the job carries
    // indexes and not a pointer to the record.
    if (record == nullptr) {
        Log("piece download aborted while writing chunk %z/%z", piece, chunk);
        return;
    }
    // Tested before the general error because a missing file also makes the saved piece count
    // wrong, and that has to be reset.
    if (error.system_error == ENOENT) {
        ResetEntryPieceCount();
        Log("missing or broken suffix file on WriteToDisk");
        SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::WriteToDisk, error));
        return;
    }
    if (error.HasError()) {
        SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::WriteToDisk, error));
        return;
    }
    if (IsDeleted() || chunk >= record->chunks.size()) return;
    ChunkRecord& c = record->chunks[chunk];
    DropRequest(c, record->KeyOf(chunk));
    // If the same chunk is written twice, only the first write counts. Otherwise unwritten could
    // reach zero while another chunk is still missing on disk.
    if (c.Has(ChunkRecord::kWritten)) return;
    c.flags = uint8_t(c.flags | ChunkRecord::kWritten);
    record->unwritten -= 1;
    if (record->unwritten != 0) return;
    if (WantsPiece(static_cast<uint32_t>(piece))) ClearWanted(piece);
    // Nothing more is hashed once the agent shuts down.
    if (TorrentHost* host = Torrents::GetHost(); host != nullptr && host->IsShuttingDown()) return;

    // Hashed from memory only when the cache still holds all of it.
    const uint64_t size = record->size;
    std::shared_ptr<CachePiece> entry = GetCachedPiece(piece);
    // An entry that is incomplete or too short is put aside, and the null view makes QueueHashJob
    // read the piece from disk instead. The callback below keeps a usable entry alive until its
    // bytes are hashed.
    if (entry && (!entry->IsComplete() || entry->GetSize() < size)) entry.reset();
    QueueHashJob(piece * pieceLength_, size, entry ? torrent_file_pieces::ViewOf(*entry, size) : nullptr,
                 kFileStoragePartial,
                 [this, piece, size, entry](ByteVector&& digest, const ErrorInfo& e, std::shared_ptr<DiskBuffer>) {
                     OnDoneHashing(piece, size, std::move(digest), e);
                 });
}

void TorrentFile::OnDoneWriteRangeToDisk(uint64_t rangeStart, const ErrorInfo& error) {
    if (HasError()) return;
    if (error.system_error == ENOENT) {
        ResetEntryPieceCount();
        Log("missing or broken suffix file on WriteRangeToDisk");
        SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::WriteToDisk, error));
        return;
    }
    if (error.HasError()) {
        SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::WriteToDisk, error));
        return;
    }
    if (IsDeleted()) return;
    const uint64_t last = std::min(pieceCount_, rangeStart + rangeSpan_);
    for (uint64_t l = rangeStart; l < last; ++l) {
        DownloadPiece* record = DownloadOf(l);
        // Pieces of the range without a record are passed over; those that have one are all marked
        // as written at once, because a single job wrote them.
        if (record == nullptr) continue;
        for (uint64_t j = 0; j < record->chunks.size(); ++j) {
            ChunkRecord& c = record->chunks[j];
            c.flags = uint8_t(c.flags | ChunkRecord::kWritten);
            DropRequest(c, record->KeyOf(j));
        }
        record->unwritten = 0;
        if (WantsPiece(static_cast<uint32_t>(l))) ClearWanted(l);
        Log("written range %z/%z", rangeStart, l);
        const uint64_t size = record->size;
        std::shared_ptr<CachePiece> entry = GetCachedPiece(l);
        // The range is written as one but hashed piece by piece, so each piece gets its own
        // verdict in OnDoneHashing. A piece without an entry is read back from disk.
        QueueHashJob(l * pieceLength_, size, entry ? torrent_file_pieces::ViewOf(*entry, size) : nullptr,
                     kFileStoragePartial,
                     [this, l, size, entry](ByteVector&& digest, const ErrorInfo& e, std::shared_ptr<DiskBuffer>) {
                         OnDoneHashing(l, size, std::move(digest), e);
                     });
    }
}

// ---- Hashing

void TorrentFile::QueueHashJob(uint64_t offset, uint64_t size, std::shared_ptr<DiskBuffer> buffer,
                               FileStorageFileType fileType, HashDone done) {
    // The hash functions come from the folder key. Without one, done is called at once with
    // EINVAL, before this function returns, so callers must have their state in order before they
    // call.
    const HashProvider* hashes =
        shareRecord_ && shareRecord_->folderKey ? shareRecord_->folderKey->hashProvider : nullptr;
    if (hashes == nullptr) {
        done(ByteVector(), ErrorInfo(EINVAL), std::move(buffer));
        return;
    }
    // With a buffer one job is enough. Without one, a read job fills a new buffer and then queues
    // the hash job from its completion.
    if (buffer) {
        QueueHashing(std::make_unique<HashJob>(this, hashes->NewPieceHash(), offset, std::move(buffer), std::move(done)));
        return;
    }
    if (DiskCache() != nullptr) Log("cache miss (hash) for piece at offset %Lu", offset);
    std::shared_ptr<DiskBuffer> read = DiskBuffer::Allocate(size);
    if (!read) {
        done(ByteVector(), ErrorInfo(ENOMEM), nullptr);
        return;
    }
    // done is moved into this callback and from there into the hash job, which is why the callback
    // is mutable. A failed read passes its error to done, but if the torrent was deleted during
    // the read, done is not called at all.
    auto job = std::make_unique<ReadJob>(
        this,
        [this, hashes, offset, read, done = std::move(done)](const ErrorInfo& error, const DiskBuffer&) mutable {
            if (IsDeleted()) return;
            if (error.HasError()) {
                done(ByteVector(), error, read);
                return;
            }
            QueueHashing(std::make_unique<HashJob>(this, hashes->NewPieceHash(), offset, read, std::move(done)));
        },
        offset, read, fileType);
    QueueDiskJob(std::move(job));
}

// ---- The verdict

void TorrentFile::SendBadPieceToContributors(uint64_t piece) {
    const std::vector<PeerIdBytes>& senders = contributors_[piece];
    const std::vector<std::shared_ptr<PeerConnection>> attached = peers_;
    // Every live connection of a listed peer gets the notice. Senders that have left are passed
    // over.
    for (const PeerIdBytes& id : senders) {
        for (const auto& c : attached) {
            if (!c->GetSyncPeer() || c->GetSyncPeer()->GetPeerID().bytes != id || !torrent_file_pieces::Connected(*c))
                continue;
            Log("sending bad piece %z to peer [%04X]", piece, unsigned(c->GetRemoteShortId()));
            c->SendBadPiece(static_cast<uint32_t>(piece));
        }
    }
}

void TorrentFile::OnDoneHashing(uint64_t piece, uint64_t size, ByteVector&& digest, const ErrorInfo& error) {
    if (HasError()) return;
    // The destructor reports the bytes as indexed on every way out from here on, failures
    // included. As it runs last, its have count already includes a piece completed by this call,
    // so the file itself is counted with the piece that completes it.
    struct Report {
        TorrentFile* t;
        uint64_t size;
        ~Report() {
            if (t->filesController_)
                if (TorrentFolderListener* listener = t->filesController_->GetListener())
                    listener->AddBytesIndexed(size, t->GetHaveCount() == t->pieceCount_ ? 1 : 0);
        }
    } report{this, size};

    DownloadPiece* record = DownloadOf(piece);
    if (record == nullptr) {
        Log("piece download aborted while hashing piece %z", piece);
        return;
    }
    // A restart puts unrequested back to the full chunk count. A piece in that state was taken
    // back while its hash was queued, and this digest belongs to the old bytes.
    if (rangeSpan_ != 0 && record->unrequested != 0) return;
    if (error.HasError()) {
        SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::BadPieceHash, error));
        return;
    }
    // Empty when the piece's hash is not known yet. Nothing can then be compared, and the digest
    // is taken over below as the piece's hash; VerifyFileHash later checks all of these against
    // the hash of the file.
    const ByteVector expected = piece < pieces_.size() ? pieces_[piece].hash : ByteVector();
    if (!expected.empty() && expected != digest) {
        // Whatever the log mask: a corrupt piece always leaves a trace.
        const ByteVector name = shareRecord_ ? ByteVector(shareRecord_->GetLogName()) : ByteVector();
        LogPrintAlways("TF[%R] [%p][%s]: *** PIECE %z FAILED HASH CHECK, %B != %B", &name, this, GetPath().c_str(),
                       piece, &digest, &expected);
        UnexpectedErrors::Check(UnexpectedErrors::kPieceChecksum);
        badPieceCount_ += 1;
        wastedBytes_ += record->size;
        // Must come before the restart, which erases the list of contributors this reads.
        SendBadPieceToContributors(piece);
        RestartPieceOrRange(record);
        return;
    }
    if (expected.empty()) {
        if (pieces_.size() < pieceCount_) pieces_.resize(pieceCount_);
        pieces_[piece].hash = std::move(digest);
    }
    contributors_.erase(piece);

    uint64_t earliest = UINT64_MAX;
    uint64_t latest = 0;
    std::string chunks;
    for (const ChunkRecord& c : record->chunks) {
        earliest = std::min(earliest, c.requestedAt);
        latest = std::max(latest, c.receivedAt);
        // The times are in microseconds and the log is in milliseconds: a chunk asked for at
        // 5000000 and received at 5250000 is shown as 250 after its sender's short ID.
        chunks += StrFormat(" %02X:%d", unsigned(c.senderId), int((c.receivedAt - c.requestedAt) / 1000));
    }
    // Still at its starting value only if the record has no chunks. Zero keeps that value out of
    // the subtractions below.
    if (earliest == UINT64_MAX) earliest = 0;
    const uint64_t now = GetMonotonicMicros();
    const std::string stats = StrFormat("dl:%d t:%d c:%d%s", int((latest - earliest) / 1000),
                                        int((now - earliest) / 1000), int(record->chunkSize / 1024), chunks.c_str());
    Log("piece %z complete (downloaded) %s", piece, stats.c_str());

    // Read now because RemoveDownload destroys the record.
    const uint64_t rangeStart = record->rangeStart;
    RemoveDownload(piece);
    SetPieceComplete(piece, true);
    if (rangeSpan_ != 0 && rangeStart != DownloadPiece::kNoRange) {
        const uint64_t last = std::min(pieceCount_, rangeStart + rangeSpan_);
        bool all = true;
        for (uint64_t i = rangeStart; i < last && all; ++i) all = HasPiece(i);
        // The range's entries share one buffer, so they are all kept until the last piece is
        // verified and then go together. Until then a bad piece can still send the whole range
        // back for download.
        if (all)
            if (DiskIOCache* cache = DiskCache())
                for (uint64_t i = rangeStart; i < last; ++i) cache->Remove(this, i);
        // Twins are looked for only when a range is a single piece. In larger ranges a copied
        // piece would be had by itself, while its range is downloaded and written as a whole.
        if (rangeSpan_ < 2) CheckDuplicatePieces(piece);
    } else {
        ReleaseVerifiedPiece(piece);
        CheckDuplicatePieces(piece);
    }
}

void TorrentFile::RemoveDownload(uint64_t piece) {
    DownloadPiece* record = DownloadOf(piece);
    if (record == nullptr) return;
    // Requests still open are ended first, so that no connection goes on waiting for a chunk of a
    // record that no longer exists.
    for (uint64_t j = 0; j < record->chunks.size(); ++j)
        if (!record->chunks[j].requester.expired()) DropRequest(record->chunks[j], record->KeyOf(j));
    // pieceStates_ only borrows the record, while downloads_ owns it. The borrowed pointer is
    // cleared before the erase frees the record.
    pieceStates_[piece].download = nullptr;
    auto it = std::find_if(downloads_.begin(), downloads_.end(),
                           [record](const std::unique_ptr<DownloadPiece>& d) { return d.get() == record; });
    if (it != downloads_.end()) downloads_.erase(it);
}

void TorrentFile::StoreHaveAfterChange(uint32_t previous) {
    const int32_t state = GetState();
    SyncFileEntry* live = GetEntry();
    // This depends on the numeric order of the states: nothing is stored before DOWNLOAD is
    // reached. During POST_DOWNLOAD_WORK the entry is left alone too.
    if (state < DOWNLOAD || state == POST_DOWNLOAD_WORK || live == nullptr) return;
    WriteHaveToEntry(live, previous);
}

void TorrentFile::WriteHaveToEntry(SyncFileEntry* live, uint32_t previous) {
    if (!shareRecord_) return;
    // With 10 of 10 pieces had, the count stored is 9, though the bit field shows all ten. With 9
    // had, 9 is stored as it is.
    const uint64_t have = GetHaveCount();
    // The entry becomes complete only through the post-download work.
    const uint64_t stored = have != 0 && have >= pieceCount_ ? have - 1 : have;
    // The bit field is rounded up to whole bytes, so 10 pieces take 2. The listener hears of it
    // only if the entry really changed, and gets the count from before.
    const bool changed =
        live->SetHavePieces(static_cast<uint32_t>(stored),
                            std::span<const uint8_t>(haveBits_.data(), (pieceCount_ + 7) / 8), *shareRecord_, true,
                            false);
    if (changed && filesController_)
        if (TorrentFolderListener* listener = filesController_->GetListener())
            listener->OnEntryPiecesChanged(live, previous);
}

// The one place where a piece becomes had, whether it was downloaded, copied from a twin or taken
// from a local copy. With checkFinished set, the last piece also starts the work that follows the
// download.
void TorrentFile::SetPieceComplete(uint64_t piece, bool checkFinished) {
    if (piece >= pieceCount_) return;
    // A second completion changes nothing, so haveCount_ stays equal to the number of bits set in
    // haveBits_.
    if (HasPiece(piece)) {
        Log("already have piece %z", piece);
        return;
    }
    SyncFileEntry* live = GetEntry();
    // Taken before the entry is updated, because the listener is given the old count.
    const uint32_t previous = live != nullptr ? live->GetHavePieces() : 0;
    lastActivity_ = CoreNow.load();
    torrent_file_pieces::SetBit(haveBits_, piece);
    torrent_file_pieces::ClearBit(notStartedBits_, piece);
    torrent_file_pieces::ClearBit(wantedBits_, piece);
    pieceStates_[piece].flags = uint8_t(pieceStates_[piece].flags & ~PieceState::kDownloading);
    haveCount_.fetch_add(1, std::memory_order_acq_rel);
    StoreHaveAfterChange(previous);

    const std::vector<std::shared_ptr<PeerConnection>> attached = peers_;
    for (const auto& c : attached)
        if (torrent_file_pieces::Connected(*c)) c->AnnouncePiece(static_cast<uint32_t>(piece));
    // A separate loop, so that every connection has been told of the piece before any of them is
    // checked for both sides being complete.
    for (const auto& c : attached)
        if (torrent_file_pieces::Connected(*c)) c->CheckBothSidesComplete();
    UpdatePercentCompleted();

    if (!checkFinished || GetHaveCount() != pieceCount_) return;
    // With metadata loaded the pieces were compared one by one, so no hash of the file is needed.
    // Without it the file hash has to vouch for them, and if the entry has none yet the torrent
    // waits.
    if (IsMetadataLoaded() || !IsHashRequired()) {
        SetupPostDownloadWork(false);
    } else if (!entry_.HasNoHash()) {
        VerifyFileHash();
    } else {
        Log("Have all pieces, waiting for file entry with non-empty file hash to request and verify metadata");
    }
}

// ---- Taking pieces back

void TorrentFile::RestartDownload(DownloadPiece* record) {
    const uint64_t piece = record->index;
    // Capped so that the unsigned count stops at zero. The whole piece is taken off, because every
    // chunk must arrive again.
    haveBytes_ -= std::min(haveBytes_, record->size);
    SetWanted(piece);
    record->unrequested = record->chunkCount;
    record->unwritten = record->chunkCount;
    record->unreceived = record->chunkCount;
    for (uint64_t j = 0; j < record->chunks.size(); ++j) {
        ChunkRecord& c = record->chunks[j];
        if (!c.requester.expired()) DropRequest(c, record->KeyOf(j));
        // Clears kReceived and kWritten, so that the new chunks are counted and not dismissed as
        // duplicates by GotChunk.
        c.flags = 0;
    }
    contributors_.erase(piece);
    // The cache must not serve or hash the bad bytes again.
    if (rangeSpan_ == 0)
        if (DiskIOCache* cache = DiskCache()) cache->Remove(this, piece);
}

// In range mode one bad piece sends back its whole range, since a range is received and written as
// one. With a span of 4 and piece 6 bad, pieces 4 to 7 are all fetched again.
void TorrentFile::RestartPieceOrRange(DownloadPiece* record) {
    if (rangeSpan_ == 0 || record->rangeStart == DownloadPiece::kNoRange) {
        RestartDownload(record);
        return;
    }
    const uint64_t first = record->rangeStart;
    const uint64_t chunkSize = record->chunkSize;
    const uint64_t last = std::min(pieceCount_, first + rangeSpan_);
    for (uint64_t i = first; i < last; ++i) {
        if (DownloadPiece* r = DownloadOf(i)) {
            RestartDownload(r);
            continue;
        }
        // This piece was already verified and so has no record left. It is taken back and gets a
        // new record with the same chunk size and range start, without which RangeReceived could
        // not become true for the range again.
        TakeBackPiece(i);
        if (DownloadPiece* fresh = StartPiece(i, chunkSize)) fresh->rangeStart = first;
    }
}

// Undoes SetPieceComplete for one piece: the bits, byte count and piece count go back together,
// and the connections reconsider whether they are interested.
void TorrentFile::TakeBackPiece(uint64_t piece) {
    if (!HasPiece(piece)) return;
    SyncFileEntry* live = GetEntry();
    const uint32_t previous = live != nullptr ? live->GetHavePieces() : 0;
    torrent_file_pieces::ClearBit(haveBits_, piece);
    torrent_file_pieces::SetBit(notStartedBits_, piece);
    torrent_file_pieces::SetBit(wantedBits_, piece);
    haveBytes_ -= std::min(haveBytes_, storage_->GetPieceSize(piece));
    haveCount_.fetch_sub(1, std::memory_order_acq_rel);
    const std::vector<std::shared_ptr<PeerConnection>> attached = peers_;
    for (const auto& c : attached)
        if (torrent_file_pieces::Connected(*c)) c->RefreshInterest();
    // Only the range's own entries: a range's buffer is released by its
    // first piece's entry.
    if (rangeSpan_ == 0)
        if (DiskIOCache* cache = DiskCache()) cache->Remove(this, piece);
    if (live == nullptr || !shareRecord_) return;
    // The entry's count may go down: forced.
    const uint64_t have = GetHaveCount();
    // The count needs no lowering here as in WriteHaveToEntry: a piece has just been given up, so
    // it is below pieceCount_.
    if (live->SetHavePieces(static_cast<uint32_t>(have),
                            std::span<const uint8_t>(haveBits_.data(), (pieceCount_ + 7) / 8), *shareRecord_, true,
                            false) &&
        filesController_)
        if (TorrentFolderListener* listener = filesController_->GetListener())
            listener->OnEntryPiecesChanged(live, previous);
}

// Makes the pieces had agree with whole ranges. With a span of 4 and 10 pieces, of which 0 to 5
// are had, range 0 stays, pieces 4 and 5 are taken back, and nextRangeToWrite_ ends at 4.
void TorrentFile::CheckRangeConsistency() {
    const uint64_t have = GetHaveCount();
    if (rangeSpan_ < 2 || have == 0 || have >= pieceCount_) return;
    lastCompletedRange_ = 0;
    nextRangeToWrite_ = 0;
    uint64_t removed = 0;
    for (uint64_t d = 0; d < pieceCount_; d += rangeSpan_) {
        const uint64_t end = std::min(pieceCount_, d + rangeSpan_);
        bool complete = true;
        for (uint64_t i = d; i < end && complete; ++i) complete = HasPiece(i);
        if (!complete) {
            for (uint64_t i = d; i < end; ++i) {
                if (!HasPiece(i)) continue;
                Log("CheckRangeConsistency - removing %z/%z", d, i);
                TakeBackPiece(i);
                ++removed;
            }
        } else if (orderedRangeWrites_ && d == nextRangeToWrite_) {
            // Moves on only while the ranges are complete from the start of the file. After the
            // first gap d no longer matches, so a later complete range leaves the next range to
            // write at the gap.
            nextRangeToWrite_ = end;
            lastCompletedRange_ = d;
        }
    }
    Log("CheckRangeConsistency - removed %z, current have %z", removed, GetHaveCount());
}

// ---- Twins

void TorrentFile::CheckDuplicatePieces(uint64_t piece) {
    // Without metadata no piece not yet had has a hash to compare.
    if (preferNetOverDisk_ || !IsMetadataLoaded() || piece >= pieces_.size() || pieces_[piece].hash.empty()) return;
    const auto twins = PiecesWithHashOf(piece);
    std::vector<uint64_t> copies;
    for (const uint64_t* it = twins.first; it != twins.second; ++it) {
        const uint64_t c = *it;
        // Only twins that nobody has begun to fetch are copied to. One that is being downloaded is
        // left to finish that way.
        if (c == piece || c >= pieceCount_ || !torrent_file_pieces::TestBit(notStartedBits_, c)) continue;
        // A twin of another size (the last piece) cannot take the copy.
        if (storage_->GetPieceSize(c) != storage_->GetPieceSize(piece)) continue;
        // Cleared before the copy is queued, so that the twin is not also requested from a peer
        // while the copy is under way.
        torrent_file_pieces::ClearBit(notStartedBits_, c);
        torrent_file_pieces::ClearBit(wantedBits_, c);
        copies.push_back(c);
        Log("found duplicate piece %z", c);
    }
    if (copies.empty()) return;
    const uint64_t size = storage_->GetPieceSize(piece);
    std::shared_ptr<DiskBuffer> buffer = DiskBuffer::Allocate(size);
    if (!buffer) {
        // Not copied: fetched like any other piece.
        for (uint64_t c : copies) {
            torrent_file_pieces::SetBit(notStartedBits_, c);
            SetWanted(c);
        }
        return;
    }
    // Reads the verified piece back once and then queues one write per twin, all from the same
    // buffer.
    auto read = std::make_unique<ReadJob>(
        this,
        [this, buffer, copies, size](const ErrorInfo& error, const DiskBuffer&) {
            if (error.HasError()) {
                if (error.IsPreconditionFailed()) SetFileError(FileEntryErrorCode::FileChanged);
                else SetError(std::make_shared<FileEntryError>(error));
                Log("CheckDuplicatePieces - read piece failed: %O", &error);
                return;
            }
            for (uint64_t c : copies) {
                auto write = std::make_unique<WritePieceJob>(
                    this,
                    [this, c, size](const ErrorInfo& e) {
                        if (e.HasError()) {
                            Log("CheckDuplicatePieces - write piece failed");
                            SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::WriteToDisk, e));
                            return;
                        }
                        Log("piece %z complete (dup)", c);
                        ReportPieceObtained(c);
                        // The bytes are added first, so that the progress worked out in
                        // SetPieceComplete includes them. That call does not look for twins, so a
                        // copy does not set off further copies.
                        haveBytes_ += size;
                        SetPieceComplete(c, true);
                    },
                    c * pieceLength_, buffer);
                QueueDiskJob(std::move(write));
            }
        },
        piece * pieceLength_, buffer, kFileStoragePartial);
    QueueDiskJob(std::move(read));
}

// Counts a piece copied on this machine as downloaded bytes for the listener. Both twin copies and
// local copies report through here.
void TorrentFile::ReportPieceObtained(uint64_t piece) {
    const uint64_t size = storage_->GetPieceSize(piece);
    if (!filesController_) return;
    if (TorrentFolderListener* listener = filesController_->GetListener()) listener->AddBytesDownloaded(size);
}

// ---- A remote's bad-piece report

void TorrentFile::OnBadPieceFromPeer(const std::shared_ptr<PeerConnection>& connection, uint64_t piece) {
    if (!connection || piece >= pieceCount_ || IsDeleted()) return;
    // One check of a piece at a time, whoever reports it.
    if (std::find(badPieceChecks_.begin(), badPieceChecks_.end(), piece) != badPieceChecks_.end()) return;
    badPieceChecks_.push_back(piece);
    // A seeding torrent is checked in its original file, any other in the partial one.
    const FileStorageFileType type = GetState() == SEED ? kFileStorageOriginal : kFileStoragePartial;
    // No buffer is passed even if the cache has the piece: the check must read what is on disk,
    // since that is what the report puts in doubt.
    QueueHashJob(piece * pieceLength_, storage_->GetPieceSize(piece), nullptr, type,
                 [this, piece](ByteVector&& digest, const ErrorInfo& error, std::shared_ptr<DiskBuffer>) {
                     // Done first, so that each outcome below leaves the piece open to a new check
                     // on a later report.
                     badPieceChecks_.erase(std::remove(badPieceChecks_.begin(), badPieceChecks_.end(), piece),
                                           badPieceChecks_.end());
                     if (error.HasError()) {
                         Log("Verify bad piece hash");
                         SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::BadPieceHash, error));
                         return;
                     }
                     if (piece >= pieceCount_ || IsDeleted()) return;
                     // The bytes on disk match the known hash, so the report has no effect.
                     if (piece < pieces_.size() && pieces_[piece].hash == digest) return;
                     const ErrorInfo missing(ENOENT);
                     if (GetState() != SEED) {
                         // A piece that is not had has no good bytes to find here, so a mismatch
                         // says nothing about the file.
                         if (!HasPiece(piece)) {
                             Log("badPiece request for missing piece %u", unsigned(piece));
                             return;
                         }
                         SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::BadPieceHash, missing));
                         ResetEntryPieceCount();
                         return;
                     }
                     // For a seeding torrent the file itself no longer matches. Besides the error,
                     // its entry is marked for update and scanned again, so that the change on
                     // disk is picked up.
                     SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::BadPieceHash, missing));
                     if (SyncFileEntry* live = GetEntry()) {
                         live->SetFlag(SyncFileEntry::forceUpdate, true);
                         RescanLiveEntry("bad piece");
                     }
                 });
}

// ---- The whole file

void TorrentFile::VerifyFileHash() {
    const HashProvider* hashes =
        shareRecord_ && shareRecord_->folderKey ? shareRecord_->folderKey->hashProvider : nullptr;
    if (hashes == nullptr) return;
    const std::unique_ptr<BaseHash> hash = hashes->NewFileHash();
    // The file hash covers the piece hashes in order, not the bytes of the file, so nothing has to
    // be read from disk.
    for (uint64_t i = 0; i < pieceCount_ && i < pieces_.size(); ++i)
        hash->Update(pieces_[i].hash.data(), pieces_[i].hash.size());
    ByteVector computed(hash->DigestSize(), 0);
    hash->Final(computed.data(), computed.size());
    const ByteVector& expected = entry_.GetHash();
    if (computed != expected) {
        Log("file hash mismatch after downloading all pieces, %B != %B. Switch to REC_METADATA to identify bad piece",
            &computed, &expected);
        // The piece hashes used here were computed from the received bytes, so they cannot show
        // which piece is wrong. The metadata brings hashes to compare each one with.
        flags_ = uint8_t(flags_ | kWantMetadata);
        SwitchState(REC_METADATA);
        return;
    }
    SetupPostDownloadWork(true);
}

// ---- A local copy of the file

// The torrent reference a look-up holds, given back once: when the look-up
// ends, or when its callback goes without ending it.
struct TorrentFile::LookupReference {
    // Keeps the torrent alive during the look-up. Copying is deleted because two copies would give
    // the same reference back twice.
    explicit LookupReference(TorrentFile* t) : torrent(t) { torrent->AddRef(); }
    ~LookupReference() { GiveBack(); }
    LookupReference(const LookupReference&) = delete;
    LookupReference& operator=(const LookupReference&) = delete;
    void GiveBack() {
        // The pointer is emptied before the release, so a second call, such as the one from the
        // destructor, does nothing.
        if (TorrentFile* t = std::exchange(torrent, nullptr)) t->Release();
    }
    TorrentFile* torrent;
};

// Reads a found copy piece by piece on the disk workers and hands each
// piece with its digest to the look-up's callback.
struct TorrentFile::LocalCopyReader {
    std::shared_ptr<FSBridgeImplBase> bridge;
    std::string path;
    uint64_t pieceSize = 0;
    // Taken from this torrent's entry and not from the copy that was found. A copy that is shorter
    // shows up as a short read.
    uint64_t fileSize = 0;
    // The start of the piece being read. It moves on only once the callback has asked for more, so
    // one piece is read at a time.
    uint64_t offset = 0;
    const HashProvider* hashes = nullptr;
    // Opened by the first read and kept for the others.
    std::shared_ptr<SyncHandle> handle;
    LocalCopyIndex::LookupCallback callback;
};

void TorrentFile::ContinueWithoutLocalCopy() {
    // The previous version at the final path may still hold pieces.
    const bool fileOnDisk = recheckResult_ && recheckResult_->fileExists;
    // A recheck can save pieces of an older version from being fetched, unless the network is
    // preferred over the disk.
    SwitchState(fileOnDisk && !preferNetOverDisk_ ? RECHECK : DOWNLOAD);
}

void TorrentFile::CheckGlobalCache() {
    std::shared_ptr<LocalCopyIndex> storage = globalStorage_.lock();
    const auto& s = GetSettings();
    if (!s || !s->Get<bool>(tsid::file_deduplication) || !storage || pieceCount_ == 0) {
        ContinueWithoutLocalCopy();
        return;
    }
    // Shared by all copies of the callback. Whichever way the look-up ends, the reference is given
    // back once, at the latest when the last copy goes.
    auto reference = std::make_shared<LookupReference>(this);
    const ByteVector hash = entry_.GetHash();
    // Weak, so that the callback does not itself keep the index alive.
    std::weak_ptr<LocalCopyIndex> weak = storage;
    storage->LookupFile(
        hash, storage_->GetPieceSize(0),
        [this, reference, weak, hash](uint64_t offset, const std::shared_ptr<DiskBuffer>& data, const ErrorInfo& error,
                                      const ByteVector& digest) {
            return OnLocalCopyPiece(*reference, weak, hash, offset, data, error, digest);
        },
        [this](const std::string& path, uint64_t pieceSize, LocalCopyIndex::LookupCallback callback,
               const std::shared_ptr<TorrentFolder>& controller) {
            auto reader = std::make_shared<LocalCopyReader>();
            std::shared_ptr<const ShareContext> share = controller ? controller->GetShareContext() : nullptr;
            reader->bridge = share ? share->bridge : nullptr;
            reader->path = path;
            reader->pieceSize = pieceSize;
            reader->fileSize = entry_.GetSize();
            reader->hashes = shareRecord_ && shareRecord_->folderKey ? shareRecord_->folderKey->hashProvider : nullptr;
            reader->callback = std::move(callback);
            // A copy that cannot be read is reported through the callback like a failed read, so
            // the look-up ends and the download goes on by the usual path.
            if (!reader->bridge || reader->hashes == nullptr || pieceSize == 0) {
                reader->callback(0, nullptr, ErrorInfo(ENOENT), ByteVector());
                return;
            }
            ReadLocalCopyPiece(reader);
        });
}

void TorrentFile::ReadLocalCopyPiece(const std::shared_ptr<LocalCopyReader>& reader) {
    const uint64_t offset = reader->offset;
    // The last piece is shorter: with 10 MiB in pieces of 4 MiB, offset 8 MiB leaves 2 MiB. The
    // inner minimum makes an offset past the end give zero and not wrap around.
    const uint64_t size = std::min(reader->pieceSize, reader->fileSize - std::min(reader->fileSize, offset));
    std::shared_ptr<DiskBuffer> buffer = size != 0 ? DiskBuffer::Allocate(size) : nullptr;
    if (!buffer) {
        reader->callback(offset, nullptr, ErrorInfo(size != 0 ? ENOMEM : EINVAL), ByteVector());
        return;
    }
    struct Result {
        IOResult io;
        ByteVector digest;
    };
    auto result = std::make_shared<Result>();
    auto perform = [reader, buffer, result, offset, size] {
        if (!reader->handle) {
            std::shared_ptr<SyncHandle> handle = reader->bridge->OpenHandle(reader->path, FT_FILE);
            if (!handle || !handle->Open(OpenMode::Read)) {
                static_cast<ErrorInfo&>(result->io) = handle ? handle->GetLastError() : ErrorInfo(ENOENT);
                // The handle may fail to open without leaving an error. One is set here, so that
                // the completion does not take the empty result for a good read.
                if (!result->io.HasError()) result->io.system_error = ENOENT;
                return;
            }
            reader->handle = std::move(handle);
        }
        reader->handle->ReadAt(buffer->GetData(), uint32_t(size), offset, &result->io);
        // Fewer bytes than expected mean that the file is no longer the one that was indexed, so
        // the piece is treated as failed and not hashed.
        if (!result->io.HasError() && result->io.count != size) result->io.code = SE_FS_FILE_CHANGED;
        if (result->io.HasError()) return;
        std::unique_ptr<BaseHash> hash = reader->hashes->NewPieceHash();
        hash->Update(buffer->GetData(), size_t(size));
        result->digest = ByteVector(hash->DigestSize(), 0);
        hash->Final(result->digest.data(), result->digest.size());
    };
    auto completion = [this, reader, buffer, result, offset, size] {
        const ErrorInfo& error = result->io;
        const bool more = reader->callback(offset, error.HasError() ? nullptr : buffer, error, result->digest);
        // The next read starts only from the completion of the last, so the shared handle and
        // offset are used by one job at a time.
        if (more && offset + size < reader->fileSize) {
            reader->offset = offset + size;
            ReadLocalCopyPiece(reader);
            return;
        }
        // The look-up's reference goes with its callback.
        reader->callback = nullptr;
    };
    QueueDiskJob(std::make_unique<TorrentAnonJob>(this, std::move(perform), std::move(completion)));
}

// Judges one piece of the local copy and queues it for writing. True asks the reader for the next
// piece; false ends the look-up.
bool TorrentFile::OnLocalCopyPiece(LookupReference& reference, const std::weak_ptr<LocalCopyIndex>& storage,
                                   const ByteVector& hash, uint64_t offset, const std::shared_ptr<DiskBuffer>& data,
                                   const ErrorInfo& error, const ByteVector& digest) {
    // A torrent removed or failed meanwhile only gives its reference back.
    if (IsDeleted() || HasError()) {
        reference.GiveBack();
        return false;
    }
    const uint64_t piece = pieceLength_ != 0 ? offset / pieceLength_ : 0;
    // The piece must match a hash that is already known. An unknown hash counts as a failure here
    // and is not filled in from the digest, as OnDoneHashing does.
    const bool hashValid = piece < pieces_.size() && !pieces_[piece].hash.empty() && digest == pieces_[piece].hash;
    if (!hashValid || !data || error.HasError() || piece >= pieceCount_) {
        reference.GiveBack();
        Log("notifying global storage about removed file, err = %O, hash valid = %d", &error, int(hashValid));
        // The index is told to forget this content, so that later look-ups do not find the same
        // bad copy.
        if (std::shared_ptr<LocalCopyIndex> index = storage.lock()) index->DropContent(hash);
        Log("file was not found in storage, offset = %Lu", offset);
        // Pieces already written from the copy stay had, so only the rest remains to be fetched.
        ContinueWithoutLocalCopy();
        return false;
    }
    if (offset < pieceLength_) Log("file was found in global storage");
    const uint64_t size = storage_->GetPieceSize(piece);
    auto write = std::make_unique<WritePieceJob>(
        this,
        [this, piece, size](const ErrorInfo& e) {
            if (e.HasError()) {
                Log("LookupFile - write piece failed");
                SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::WriteToDisk, e));
                return;
            }
            Log("piece %z complete (gs)", piece);
            ReportPieceObtained(piece);
            // SetPieceComplete ignores a piece that is already had, so its bytes must not be added
            // a second time.
            if (!HasPiece(piece)) haveBytes_ += size;
            // The check for the end is left to the next lines, which go straight to
            // POST_DOWNLOAD_WORK and not through SetPieceComplete.
            SetPieceComplete(piece, false);
            if (GetHaveCount() == pieceCount_ && (IsMetadataLoaded() || !IsHashRequired()))
                SwitchState(POST_DOWNLOAD_WORK);
        },
        piece * pieceLength_, data);
    QueueDiskJob(std::move(write));
    // The reading is over, though the last write has only been queued. The change of state comes
    // from the completion of the write that makes the have count full.
    if (piece + 1 >= pieceCount_) {
        reference.GiveBack();
        return false;
    }
    return true;
}
