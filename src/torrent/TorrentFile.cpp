/*
 * Runs the piece exchange of one file from binding through loading, recheck and download to
 * removal. Init sizes the piece bitmaps, takes over pieces already held and settles how writes are
 * grouped and ordered; Load then applies the metadata, and SwitchState starts the work belonging
 * to each state. The had, wanted and not-started bitmaps change together with haveCount_ and
 * haveBytes_. Connections that arrive during loading or recheck are parked in pendingPeers_ and
 * attached later. References are counted in storage_, and Remove and Release see to it that the
 * file handle is closed before the torrent goes.
 */
#include "torrent/TorrentFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <utility>

#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "net/ConnectionPool.h"
#include "net/PeersPolicy.h"
#include "net/TunnelConnection.h"
#include "torrent/FileEntryError.h"
#include "torrent/FileStorage.h"
#include "torrent/PartialPieces.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/TorrentFolder.h"
#include "torrent/TorrentHost.h"
#include "torrent/TorrentPeer.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace torrent_file {

constexpr const char* kAssertSource = QS_ASSERT_SOURCE("torrent/TorrentFile");

using PeerConnData::ClearBit;
using PeerConnData::StoredBitmapBytes;
using PeerConnData::SetBit;
using PeerConnData::TestBit;

int64_t SettingSeconds(const std::shared_ptr<TransferSettings>& settings, int id, int64_t fallback) {
    // The fallback applies only without a settings object; a configured value is taken as it is,
    // zero included.
    return settings ? int64_t(settings->Get<int>(id)) : fallback;
}

// The socket is gone or ended (closing or failed).
bool SocketClosed(const PeerConnection& c) {
    const auto& socket = c.GetSocket();
    return !socket || socket->state() == DataPipe::kClosing || socket->state() == DataPipe::kError;
}

}  // namespace torrent_file

TorrentFile::TorrentFile(std::shared_ptr<TransferSettings> settings) : BaseTorrentFile(std::move(settings)) {
    if (TorrentHost* host = Torrents::GetHost()) {
        diskCache_ = host->GetDiskCache();
        globalStorage_ = host->GetGlobalFileStorage();
    }
    // Creation counts as activity, so a new torrent gets the full inactivity timeout before it may
    // be unloaded.
    lastActivity_ = CoreNow.load();
    storage_ = std::make_unique<FileStorage>(this);
    const auto& s = GetSettings();
    preferNetOverDisk_ = s && (s->Get<bool>(tsid::prefer_net_over_disk_operations) ||
                               s->Get<bool>(tsid::prefer_net_over_disk_operations_forced));
    checkState_ = FreshCheckState();
}

TorrentFile::~TorrentFile() {
    Log("unloading up:%Lu/%Lu down:%Lu", uploadedBytes_, uploadedFromCacheBytes_, downloadedBytes_);
    // Peers go first, while the storage and piece members their disconnection may reach still
    // exist.
    KillPeers("");
    // The cache is keyed by this object's address: a later torrent made at
    // the same address must not find these pieces.
    DropCachedPieces();
    // The reference protocol leaves neither a user nor an open handle.
    if (storage_->GetUses() != 0 || storage_->HasOpenHandle())
        AssertFailed(torrent_file::kAssertSource, __LINE__, kAssertCode);
    // What was written of unfinished pieces waits for the next torrent,
    // unless the torrent failed for another reason than its idleness.
    if (partialPieces_ && (!GetError() || GetErrorCode() == FileEntryErrorCode::InactiveTimeout))
        StorePartialPieces(*partialPieces_);
    // The pieces hashed without metadata stay known for this version of
    // the file: a later torrent builds the metadata from them, without
    // reading the file again.
    if (lazyIndexing_ && filesController_)
        if (const SyncFileEntry* live = FindSameVersionEntry()) SavePartialMetadata(*live);
}

const SyncFileEntry* TorrentFile::FindSameVersionEntry() const {
    if (const SyncFileEntry* live = GetEntry()) return live;
    // A finished download changed the entry's existence on disk, and a
    // hashed copy from the owner may have replaced the torrent's: the
    // tree's entry of the same content is still the one the hashes are of.
    const SyncFileEntry* found = filesController_->FindEntryByPathVector(GetPathVector());
    // Size, modification time and piece count must all agree, or the digests would be filed under
    // another version of the file. The hash is compared only when the tree's entry has one, so an
    // entry not hashed yet can still match.
    if (found == nullptr || !SyncFileEntry::IsAliveInTree(found) || found->GetSize() != entry_.GetSize() ||
        found->GetTotalPieces() != pieceCount_ || found->GetMTimeRaw() != entry_.GetMTimeRaw() ||
        (!found->HasNoHash() && found->GetHash() != entry_.GetHash()))
        return nullptr;
    return found;
}

void TorrentFile::SavePartialMetadata(const SyncFileEntry& live) {
    // The saved form is one digest after another in piece order. With 32-byte digests and 3 pieces
    // it takes 96 bytes, and piece 2 starts at byte 64.
    const size_t h = HashLength();
    if (h == 0 || pieceCount_ == 0) return;
    ByteVector data;
    // The indexer's buffer is taken whole only if it covers every piece; otherwise the digests are
    // gathered piece by piece.
    if (fileIndexer_ && fileIndexer_->GetPieceDigests().size() == pieceCount_ * h) {
        data = fileIndexer_->GetPieceDigests();
    } else {
        data.assign(pieceCount_ * h, 0);
        for (uint64_t i = 0; i < pieceCount_; ++i) {
            std::span<const uint8_t> hash = GetLocalHash(i);
            // Without metadata a piece's hash can only be one computed here.
            if (hash.empty() && !IsMetadataLoaded() && i < pieces_.size() && pieces_[i].hash.size() == h)
                hash = pieces_[i].hash;
            // A piece without a digest of the right length keeps its zeros, which mark it as not
            // known.
            if (hash.size() == h) std::memcpy(data.data() + i * h, hash.data(), h);
        }
    }
    // With no digest known there is nothing worth saving, and no call is made.
    if (std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; })) return;
    filesController_->SavePartialMetadata(live, data);
}

// ---- Setup

void TorrentFile::Init(SyncFileEntry* liveEntry, const std::shared_ptr<TorrentFolder>& fc,
                       TrafficStatListener* trafficListener) {
    // The base goes first: the entry copy and the piece layout used below come from it.
    BaseTorrentFile::Init(liveEntry, fc, trafficListener);
    if (SyncFileEntry* parent = liveEntry->GetParent()) holderEntry_ = *parent;
    fileHash_ = entry_.GetHash();
    storage_->Init(entry_);
    // Must precede the marking of held pieces, because MarkHadQuietly asks the storage for each
    // piece's size.
    storage_->SetPieceInfo(pieceCount_, pieceLength_);

    ResetPieceState();
    if (fc) {
        partialPieces_ = fc->GetPartialPieces();
        PruneOutdatedPartialPieces(*partialPieces_, nullptr);
    }
    // A file on disk counts as complete. Otherwise the entry's own bitmap decides, and it can only
    // be read with the share's record.
    if (liveEntry->ExistsOnDisk(true)) {
        for (uint64_t i = 0; i < pieceCount_; ++i) MarkHadQuietly(i);
    } else if (shareRecord_) {
        for (uint64_t i = 0; i < pieceCount_; ++i)
            if (entry_.HavePiece(static_cast<uint32_t>(i), *shareRecord_)) MarkHadQuietly(i);
    }
    const uint64_t entryCount = entry_.IsFileWithContent() ? entry_.GetHavePieces() : 0;
    // If the marked pieces and the entry's count disagree, neither is kept. With 6 pieces marked
    // and 7 recorded, all are dropped and the download starts from zero.
    if (GetHaveCount() != entryCount) {
        Log("inconsistent number of pieces (%z/%z), reset", static_cast<size_t>(GetHaveCount()),
            static_cast<size_t>(entryCount));
        ResetHave();
    }

    // Local files write in units of one byte without a limit: only the
    // folder's aggregation makes ranges. A storage with larger units writes
    // whole parts, enough of them to stay within its part count.
    const auto& s = GetSettings();
    // A missing or negative setting gives 0, which means no grouping unless the storage asks for
    // it below.
    uint64_t aggregation = s ? uint64_t(std::max(0, s->Get<int>(tsid::torrent_disk_write_aggregation))) : 0;
    if (shareRecord_ && shareRecord_->bridge && shareRecord_->bridge->GetMinPartSize() > 1) {
        const FSBridgeImplBase& bridge = *shareRecord_->bridge;
        uint64_t part = uint64_t(bridge.GetMinPartSize());
        const int64_t maxParts = bridge.GetMaxPartCount();
        const uint64_t size = entry_.GetSize();
        // The part grows until the file fits the allowed number of parts, rounding up. A size of
        // 101 with parts of 5 would need 21; if 10 are allowed, the part becomes (101 + 9) / 10 =
        // 11, and 10 parts of 11 cover it.
        if (maxParts > 0 && (size + part - 1) / part > uint64_t(maxParts))
            part = (size + uint64_t(maxParts) - 1) / uint64_t(maxParts);
        aggregation = std::max(aggregation, part);
    }
    // Counted in whole pieces, rounded up: an aggregation of 10 MiB with 4 MiB pieces gives 3. A
    // piece length of 0 gives 0 instead of a division by zero.
    rangeSpan_ = pieceLength_ != 0 ? (aggregation + pieceLength_ - 1) / pieceLength_ : 0;
    if (rangeSpan_ != 0 && shareRecord_ && shareRecord_->bridge) {
        // A range must also fill whole units of the storage's part size
        // (OneDrive takes session ranges only in multiples of 320 KiB).
        const int64_t unit = shareRecord_->bridge->GetPartSizeUnit();
        if (unit > 1) {
            // The step is the smallest number of pieces whose bytes are a multiple of the unit.
            // For a unit of 320 KiB and pieces of 256 KiB the common divisor is 64 KiB and the
            // step 5, so a span of 3 becomes 5, or 1280 KiB, exactly 4 units.
            const uint64_t step = uint64_t(unit) / std::gcd(uint64_t(unit), pieceLength_);
            rangeSpan_ = (rangeSpan_ + step - 1) / step * step;
        }
    }
    // Passed on only after both adjustments, so the storage groups by the same span as the
    // torrent.
    storage_->SetPiecesPerWrite(rangeSpan_);
    const FSBridgeImplBase* bridge = shareRecord_ ? shareRecord_->bridge.get() : nullptr;
    const bool sequentialUpload = bridge != nullptr && bridge->RequiresSequentialUpload();
    if (sequentialUpload) {
        // An upload session takes its ranges only in order: fetch the
        // pieces in order and write each range once the one before it is.
        sequential_ = true;
        sequentialDecided_ = true;
        orderedRangeWrites_ = true;
    } else if (s && !s->Get<bool>(tsid::torrent_can_download_sequentially)) {
        // Forbidding sequential download settles the question here as well. When neither branch
        // applies, sequentialDecided_ is left untouched.
        sequential_ = false;
        sequentialDecided_ = true;
    }
    // A local file's writes go to one disk worker. They take the file's
    // handle one at a time anyway: spread over the pool, every worker queued
    // for that handle, and the folder's other jobs, which a worker runs after
    // the torrent jobs of its batch, waited behind a large download's writes.
    // A cloud handle lets go of itself while a part is sent: its parts go
    // out from several workers at once, unless they must go in order.
    const bool local = bridge == nullptr || bridge->IsLocalStorage();
    if ((local || sequentialUpload) && fc && fc->GetDiskIO()) {
        const size_t workers = fc->GetDiskIO()->GetPoolSize(fc->GetDiskPoolId());
        // A random worker spreads different torrents over the pool. The test above also keeps the
        // modulus from being zero.
        if (workers > 0) writeWorker_ = static_cast<int64_t>(std::rand() % static_cast<int>(workers));
    }
    CheckRangeConsistency();
    Log("aggregation=%z, range_span=%z, piece_size=%z, have=%z/%z", static_cast<size_t>(aggregation),
        static_cast<size_t>(rangeSpan_), static_cast<size_t>(pieceLength_), static_cast<size_t>(GetHaveCount()),
        static_cast<size_t>(pieceCount_));
}

void TorrentFile::ResetPieceState() {
    const size_t bytes = torrent_file::StoredBitmapBytes(pieceCount_);
    haveBits_ = ByteVector(bytes, 0);
    wantedBits_ = ByteVector(bytes, 0);
    notStartedBits_ = ByteVector(bytes, 0);
    pieceStates_.assign(pieceCount_, PieceState{});
    haveCount_.store(0, std::memory_order_release);
    haveBytes_ = 0;
    if (StoresHaveInEntry()) StoreHaveInEntry();
    // Bits are set one at a time instead of filling the bytes, so that bits past the last piece
    // stay clear. With 10 pieces, bits 10 to 15 of the second byte never look like wanted pieces.
    for (uint64_t i = 0; i < pieceCount_; ++i) {
        torrent_file::SetBit(wantedBits_, i);
        torrent_file::SetBit(notStartedBits_, i);
    }
}

bool TorrentFile::StoresHaveInEntry() const {
    // Relies on the order of the states: before DOWNLOAD the bitmaps are still being established,
    // so the live entry is not overwritten with them.
    const int32_t state = GetState();
    return state >= DOWNLOAD && state != POST_DOWNLOAD_WORK && GetEntry() != nullptr;
}

void TorrentFile::StoreHaveInEntry() {
    SyncFileEntry* live = GetEntry();
    if (live == nullptr || !shareRecord_) return;
    // With 8 of 8 pieces the entry is given 7, with 5 of 8 it is given 5, and a complete one-piece
    // file is stored as 0.
    const uint64_t have = GetHaveCount();
    // A complete file is stored one short until its post-download work ends.
    const uint64_t stored = have != 0 && have >= pieceCount_ ? have - 1 : have;
    // Only the bytes that carry pieces are passed: 10 pieces make 2 bytes.
    live->SetHavePieces(static_cast<uint32_t>(stored),
                        std::span<const uint8_t>(haveBits_.data(), (pieceCount_ + 7) / 8), *shareRecord_, false,
                        false);
    if (filesController_)
        if (TorrentFolderListener* listener = filesController_->GetListener())
            listener->OnEntryStatusChanged(live);
}

void TorrentFile::MarkHadQuietly(uint64_t index) {
    // A repeated or out-of-range index changes nothing, so haveCount_ stays equal to the number of
    // bits set.
    if (index >= pieceCount_ || torrent_file::TestBit(haveBits_, index)) return;
    torrent_file::SetBit(haveBits_, index);
    torrent_file::ClearBit(wantedBits_, index);
    torrent_file::ClearBit(notStartedBits_, index);
    haveCount_.fetch_add(1, std::memory_order_acq_rel);
    // Capped at the file size, so the sum never claims more bytes than the file has.
    haveBytes_ = std::min(haveBytes_ + storage_->GetPieceSize(index), entry_.GetSize());
    // Once the state allows it, each newly held piece also reaches the live entry and, through it,
    // the folder's listener.
    if (StoresHaveInEntry()) StoreHaveInEntry();
}

void TorrentFile::ResetHave() {
    // Both the live entry and the torrent's own copy are cleared; otherwise a later comparison
    // with entry_ would still see the old count.
    if (SyncFileEntry* live = GetEntry(); live != nullptr && shareRecord_)
        live->SetHavePieces(0, {}, *shareRecord_, false, false);
    if (shareRecord_) entry_.SetHavePieces(0, {}, *shareRecord_, false, false);
    ForgetPieces();
}

void TorrentFile::ForgetPieces() {
    // Unlike ResetPieceState, this leaves the availability counts in pieceStates_ and the entry
    // alone, so attached peers need not announce their pieces again.
    std::fill(haveBits_.begin(), haveBits_.end(), uint8_t{0});
    for (uint64_t i = 0; i < pieceCount_; ++i) {
        torrent_file::SetBit(wantedBits_, i);
        torrent_file::SetBit(notStartedBits_, i);
    }
    haveCount_.store(0, std::memory_order_release);
    haveBytes_ = 0;
}

bool TorrentFile::WantsPiece(uint32_t index) const { return index < pieceCount_ && torrent_file::TestBit(wantedBits_, index); }

bool TorrentFile::HasPiece(uint64_t index) const { return index < pieceCount_ && torrent_file::TestBit(haveBits_, index); }

// ---- Loading and metadata

void TorrentFile::Load() {
    // A one-piece file on disk without a hash skips LoadMetadata: ApplyMetadata sees an empty
    // metadata_ and moves straight on to LOADED.
    if (ExistedOnDisk() && pieceCount_ == 1 && entry_.HasNoHash()) {
        MetadataRecord record;
        if (ApplyMetadata(record)) OnMetadataLoaded();
        return;
    }
    LoadMetadata();
}

bool TorrentFile::ApplyMetadata(MetadataRecord& /*record*/) {
    // Having no metadata is a normal outcome and not a failure. It only settles whether the
    // metadata should be fetched from peers.
    if (metadata_.empty()) {
        flags_ = uint8_t(flags_ & ~kMetadataLoaded);
        // Fetching makes sense only if hashes are required, the entry has a hash and the file is
        // not on disk yet.
        const bool want = IsHashRequired() && !entry_.HasNoHash() && !entry_.ExistsOnDisk(true);
        flags_ = want ? uint8_t(flags_ | kWantMetadata) : uint8_t(flags_ & ~kWantMetadata);
        SetState(LOADED);
        return true;
    }
    std::string error;
    // On a parse failure the state is left as it was, and Load then does not go on to
    // OnMetadataLoaded.
    if (!ParseMetadata(metadata_.data(), metadata_.size(), error)) {
        Log("unable to parse meta of size %z, err: %s", metadata_.size(), error.empty() ? "none" : error.c_str());
        ReportAssertFailure(torrent_file::kAssertSource, __LINE__, kAssertCode);
        return false;
    }
    metadataBlocksReceived_ = (GetInfoEnd() + kMetadataBlock - 1) / kMetadataBlock;
    // A plain assignment, so kWantMetadata is dropped along with the other flags: what was wanted
    // is now held.
    flags_ = kMetadataLoaded;
    if (entry_.HasNoHash() && shareRecord_ && shareRecord_->folderKey && shareRecord_->folderKey->hashProvider) {
        // The file hash is the hash of the piece hashes joined in piece order, so it can be had
        // from the metadata without reading the file.
        const std::unique_ptr<BaseHash> hash = shareRecord_->folderKey->hashProvider->NewFileHash();
        for (const PieceRecord& piece : pieces_) hash->Update(piece.hash.data(), piece.hash.size());
        fileHash_ = ByteVector(hash->DigestSize(), 0);
        hash->Final(fileHash_.data(), fileHash_.size());
    } else {
        fileHash_ = entry_.GetHash();
    }
    storage_->SetFileHash(fileHash_);
    // A torrent already past LOAD, for instance one that got its metadata from a peer, keeps its
    // state and is not thrown back.
    if (GetState() <= LOAD) SetState(LOADED);
    return true;
}

void TorrentFile::OnMetadataLoaded() {
    // Pieces are indexed as they come when the entry has no hash, when the file is on disk but its
    // metadata is missing, or when an earlier torrent left part of the digests.
    lazyIndexing_ = entry_.HasNoHash() || (!IsMetadataLoaded() && entry_.ExistsOnDisk(true)) ||
                    !partialMetadata_.empty();
    Log("torrent loaded, meta:%d, is_meta_partial:%d, want_meta: %d, lazy_indexing:%d", int(IsMetadataLoaded()),
        int(!partialMetadata_.empty()), int(WantsMetadata()), int(lazyIndexing_));
    DecideLazyIndexing();
    if (lazyIndexing_) InitPartialMetadata();
    // Metadata is fetched first only while no piece is held. Otherwise a recheck runs, except for
    // a lazily indexed torrent with neither file nor pieces: it has nothing to check and downloads
    // at once.
    if (WantsMetadata() && !IsMetadataLoaded() && GetHaveCount() == 0) {
        SwitchState(REC_METADATA);
    } else if (!lazyIndexing_ || entry_.ExistsOnDisk(true) || GetHaveCount() != 0) {
        StartRecheck();
    } else {
        SwitchState(DOWNLOAD);
    }
}

void TorrentFile::SwitchState(State next) {
    if (IsDeleted()) return;
    // Set before the work below, since connections and callbacks reached from here read the state.
    SetState(next);
    switch (next) {
        case REC_METADATA:
        case DOWNLOAD:
        case SEED: {
            // A copy, because a tick may end a connection and take it out of peers_ during the
            // walk.
            const std::vector<std::shared_ptr<PeerConnection>> attached = peers_;
            for (const auto& c : attached)
                if (!torrent_file::SocketClosed(*c)) c->Tick();
            AttachPendingPeers();
            break;
        }
        case RECHECK: {
            checkState_ = FreshCheckState();
            checkState_.onFinished = [this](State state) { OnRescanFinished(state); };
            // The partial file first when the check found one that the
            // entry's pieces do not account for; the previous version of
            // the file follows (or comes alone).
            const bool hadPieces = entry_.IsFileWithContent() && entry_.GetHavePieces() != 0;
            // 0 starts with the partial file, 1 goes straight to the previous version. Without a
            // recheck result, or when the entry already had pieces, it is 1.
            checkState_.scanOriginal = recheckResult_ && recheckResult_->suffixExists && !hadPieces ? 0 : 1;
            // Pieces marked before the scan must be found again by it; keeping the old marks would
            // count pieces that were not checked.
            ForgetPieces();
            StartFullRescan();
            break;
        }
        case LOOKUP_LOCAL_COPY:
            CheckGlobalCache();
            break;
        case POST_DOWNLOAD_WORK:
            Log("performing postdownloadwork right after start - have all pieces");
            SetupPostDownloadWork(false);
            break;
        default:
            break;
    }
}

void TorrentFile::UpdatePercentCompleted() {
    // Integer division rounds down, so 1 piece of 3 shows 33, and 100 appears only when every
    // piece is held. A torrent without pieces shows 0.
    percentCompleted_ = pieceCount_ != 0 ? GetHaveCount() * 100 / pieceCount_ : 0;
}

// ---- Errors, removal, timer

void TorrentFile::SetError(std::shared_ptr<BaseFileEntryError> error) {
    // The first error stays, and later ones neither replace it nor disconnect the peers again.
    if (GetError()) return;
    KillPeers("");
    BaseTorrentFile::SetError(std::move(error));
}

void TorrentFile::DisconnectPeersWithError(uint64_t syncError) {
    std::vector<std::shared_ptr<PeerConnection>> parked;
    // The list is emptied before any callback, so a connection that removes itself meanwhile does
    // not disturb the loop. Only parked connections are handled; attached ones in peers_ are not
    // touched.
    parked.swap(pendingPeers_);
    for (const auto& c : parked) {
        if (c->IsConnecting()) {
            // Still being opened, it goes back to the parked list and is not told of the error.
            pendingPeers_.push_back(c);
            continue;
        }
        if (!torrent_file::SocketClosed(*c) || c->GetTorrentFile() != nullptr)
            c->OnTorrentLoaded(nullptr, static_cast<SYNC_ERROR>(syncError));
    }
}

void TorrentFile::Remove(const char* reason) {
    if (IsDeleted()) return;
    const std::string why = std::string("torrent removed: ") + reason;
    KillPeers(why.c_str());
    Log("removing torrent for file: %s, io: %d", reason, storage_->GetUses());
    trafficListener_ = nullptr;
    if (recheckResult_) {
        recheckResult_->suffixExists = false;
        recheckResult_->fileExists = false;
    }
    // With users left, the close is not queued here; the Release that finds itself the last one
    // does it instead.
    if (storage_->GetUses() == 0 && storage_->HasOpenHandle()) MakeCloseHandlesJob();
    // From now on a second Remove returns at once, and Release begins to watch for the last user.
    MarkDeleted();
}

void TorrentFile::Abandon(const char* reason) {
    abandoned_ = true;
    if (!IsDeleted()) {
        Remove(reason);
        return;
    }
    // Still used, it ends the upload when its handles close.
    if (!IsDirectWrite() || storage_->GetUses() != 0) return;
    // Unloaded before: its closed handles may have kept the upload.
    Log("ending the upload a removed download kept: %s", reason);
    // Keeps the torrent and its storage alive while the queued work runs; the completion callback
    // gives the reference back.
    AddRef();
    QueueUploadEnd(
        [this] {
            ErrorInfo error;
            if (!storage_->EndUpload(error)) Log("unable to end the upload a removed download kept - %O", &error);
        },
        [this] { Release(); });
}

void TorrentFile::AddRef() { storage_->AddRef(); }

void TorrentFile::Release() {
    if (storage_->GetUses() <= 0) AssertFailed(torrent_file::kAssertSource, __LINE__, kAssertCode);
    // A count of 1 means that this caller is the last user. The close job is made before the count
    // drops, so the torrent does not appear unreferenced while its handle is still open.
    if (IsDeleted() && storage_->GetUses() == 1 && storage_->HasOpenHandle()) MakeCloseHandlesJob();
    storage_->Release();
}

int32_t TorrentFile::GetRefCount() const { return storage_->GetUses(); }

bool TorrentFile::IsActive() const {
    // A torrent idle for exactly the timeout still counts as active.
    return CoreNow.load() - lastActivity_ <= torrent_file::SettingSeconds(GetSettings(), tsid::torrent_inactive_timeout, 300);
}

bool TorrentFile::SetMetadataSize(uint64_t size) {
    // While no metadata is held the announced size waits in infoEnd_.
    const uint64_t known = IsMetadataLoaded() ? GetMetadataInfo().size() : infoEnd_;
    if (known == 0) {
        // The setting counts units of 1048576 bytes, so 4 allows 4194304. A negative value counts
        // as 0 and refuses every size above 0.
        const uint64_t limit = uint64_t(std::max<int32_t>(g_coreSettings.max_torrent_metadata_size, 0)) * 1048576;
        if (size > limit) {
            Log("Got metadata with too large size %Lu", size);
            return false;
        }
        infoEnd_ = size;
        // The count is rounded up: 40000 bytes are logged as 3 pieces.
        Log("got metadata size %Lu, pieces %Lu", size, (size + 16383) / 16384);
        return true;
    }
    if (known != size) {
        Log("got metadata size %Lu when I already thought it was %Lu", size, known);
        // A differing size is refused only while the metadata is still wanted. After that the
        // announcement is accepted but ignored, and the known size stays.
        return !WantsMetadata();
    }
    return true;
}

bool TorrentFile::CanUnload() {
    // An idle torrent may be unloaded even with peers or users, because removal waits for the
    // users anyway. An active one must have neither; parked connections do not hold it back.
    if (!IsActive()) return true;
    if (!peers_.empty()) return false;
    return storage_->GetUses() == 0;
}

void TorrentFile::OnTimer() {
    if (!IsActive()) CheckInactivity();
    // The inactivity check can end in removal, and a removed torrent has no peers left to time
    // out.
    if (IsDeleted()) return;
    const int64_t now = CoreNow.load();
    const int64_t inactive = torrent_file::SettingSeconds(GetSettings(), tsid::peer_inactive_timeout, 300);
    const std::vector<std::shared_ptr<PeerConnection>> attached = peers_;
    for (const auto& c : attached) {
        // An earlier step of this walk may have closed or detached a connection that the copy
        // still lists.
        if (torrent_file::SocketClosed(*c) || c->GetTorrentFile() != this) continue;
        // Measured from our last send, so a peer that only sends to us does not renew the time.
        if (now - c->GetLastSendTime() > inactive) {
            c->Disconnect("Timeout due to inactivity");
            continue;
        }
        // The connection also checks here whether both sides are done.
        c->Tick();
    }
    for (auto it = pendingPeers_.begin(); it != pendingPeers_.end();) {
        // A closed connection that still names a torrent is kept here, as it has yet to be
        // detached.
        if (torrent_file::SocketClosed(**it) && (*it)->GetTorrentFile() == nullptr) {
            Log("Removing pending PC[%p]", it->get());
            it = pendingPeers_.erase(it);
        } else {
            ++it;
        }
    }
}

void TorrentFile::PrintStatus() {
    const int64_t now = CoreNow.load();
    // INT64_MIN means never printed. It is tested first because subtracting it from the current
    // time would overflow.
    if (lastStatusTime_ != INT64_MIN && now - lastStatusTime_ < kStatusInterval) return;
    lastStatusTime_ = now;
    Log("state:%S error:%s meta:%d conns:%z io:%d active:%d deleted:%d", StateName(GetState()),
        GetErrorName().c_str(), int(IsMetadataLoaded()), peers_.size(), storage_ ? storage_->GetUses() : -1,
        int(IsActive()), int(IsDeleted()));
}

uint64_t TorrentFile::GetBytesToDownload() const {
    if (entry_.ExistsOnDisk(true)) return 0;
    const uint64_t size = entry_.GetSize();
    // Until the recheck is over, the pieces held are not settled, so the full size is reported.
    if (GetState() <= RECHECK) return size;
    uint64_t extent = recheckResult_ ? recheckResult_->suffixSize : 0;
    // The test comes before the decrement, so the unsigned index visits pieceCount_ - 1 down to 0
    // and the loop ends without wrapping.
    for (uint64_t i = pieceCount_; i-- > 0;) {
        if (torrent_file::TestBit(haveBits_, i)) {
            extent = std::max(extent, (i + 1) * pieceLength_);
            break;
        }
    }
    // An estimate from the end of the highest piece held, not from the number of pieces. With size
    // 100, pieces of 10 and piece 3 the highest, the extent is 40, half a piece makes it 45, and
    // 55 remain. The comparison below keeps the subtraction from going under zero.
    const uint64_t used = extent + pieceLength_ / 2;
    return size > used ? size - used : 0;
}

// ---- Connections

bool TorrentFile::HasConnectionOf(const PeerConnection& connection) const {
    const std::shared_ptr<TorrentPeer>& peer = connection.GetSyncPeer();
    if (!peer) return false;
    // The connection itself is skipped, so one already in the list is not its own duplicate.
    // Parked connections are not considered.
    for (const auto& c : peers_)
        if (c.get() != &connection && c->GetSyncPeer() == peer) return true;
    return false;
}

void TorrentFile::AttachOrCancel(const std::shared_ptr<PeerConnection>& connection, const char* duplicateLine) {
    // The duplicate test is skipped for a connection that is still connecting. The format in
    // duplicateLine must take exactly one string, the connection's name.
    if (!connection->IsConnecting() && HasConnectionOf(*connection)) {
        Log(duplicateLine, connection->GetName().c_str());
        connection->OnTorrentLoaded(nullptr, SE_NO_ERROR);
        return;
    }
    connection->OnTorrentLoaded(this, SE_NO_ERROR);
}

void TorrentFile::AddIncomingConnection(const std::shared_ptr<PeerConnection>& connection) {
    const std::shared_ptr<TorrentPeer>& peer = connection->GetSyncPeer();
    if (peersPolicy_ != nullptr && peer != nullptr && !peersPolicy_->IsPriorityPeer(peer->GetPeerID())) {
        // The peer is still accepted and can be served; it is only barred from being asked for
        // pieces.
        connection->SetBlockedByPolicy();
        Log("peer %s is not ranked by the peer-priority policy, PC[%p] requests nothing", connection->GetName().c_str(),
            connection.get());
    }
    const int32_t state = GetState();
    // In these two states the bitmaps are about to change, so the connection waits until it can be
    // told which pieces are held.
    if (state == LOAD || state == RECHECK) {
        pendingPeers_.push_back(connection);
        Log("add PC[%p] from peer %s to pending - pending count: %u", connection.get(),
            connection->GetName().c_str(), unsigned(pendingPeers_.size()));
        return;
    }
    AttachOrCancel(connection, "peer %s already connected, cancel incoming connection");
}

void TorrentFile::AttachPendingPeers() {
    std::vector<std::shared_ptr<PeerConnection>> parked;
    // Swapped out first, so anything parked or removed during the callbacks works on a fresh list
    // and not the one being walked.
    parked.swap(pendingPeers_);
    for (const auto& c : parked) {
        if (torrent_file::SocketClosed(*c) && c->GetTorrentFile() == nullptr) {
            Log("Removing pending PC[%p]", c.get());
            continue;
        }
        // Tested anew for each connection, so one attached earlier in this loop also counts as a
        // duplicate.
        if (!c->IsConnecting() && HasConnectionOf(*c)) {
            Log("pending peer %s already connected, cancel incoming connection", c->GetName().c_str());
            c->OnTorrentLoaded(nullptr, SE_NO_ERROR);
            continue;
        }
        Log("connect pending peer %s", c->GetName().c_str());
        c->OnTorrentLoaded(this, SE_NO_ERROR);
    }
}

void TorrentFile::AddPeerConnection(const std::weak_ptr<PeerConnection>& connection) {
    std::shared_ptr<PeerConnection> c = connection.lock();
    if (!c) return;
    // Adding the same connection twice has no effect, which keeps one entry per connection in
    // peers_.
    for (const auto& held : peers_)
        if (held == c) return;
    peers_.push_back(std::move(c));
}

std::shared_ptr<PeerConnection> TorrentFile::RemovePeerConnection(PeerConnection* connection) {
    // Both lists are searched, as a connection may be parked or attached. The returned pointer
    // keeps it alive for the caller after the erase, and is null if neither list had it.
    std::shared_ptr<PeerConnection> out;
    for (auto it = pendingPeers_.begin(); it != pendingPeers_.end(); ++it) {
        if (it->get() != connection) continue;
        Log("Removing pending PC[%p]", connection);
        out = *it;
        pendingPeers_.erase(it);
        break;
    }
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        if (it->get() != connection) continue;
        out = *it;
        peers_.erase(it);
        break;
    }
    return out;
}

bool TorrentFile::ConnectPeer(const std::shared_ptr<TorrentPeer>& peer) {
    for (const auto& c : peers_) {
        if (!peer || c->GetSyncPeer() != peer) continue;
        const PeerID id = peer->GetPeerID();
        // Logs the last two bytes of the id as one number: 0x12 and 0x34 show as 1234.
        Log("peer [%04X] already connected",
            unsigned(id.bytes[PeerID::kSize - 2] << 8 | id.bytes[PeerID::kSize - 1]));
        return true;
    }
    if (!peer) return false;
    auto connection = std::make_shared<PeerConnection>(GetSettings(), nullptr);
    // Filled in by the factory through references to these locals, so it may only be called before
    // OpenStream returns.
    PeerConnection::Socket* socket = nullptr;
    TunnelConnection* via = nullptr;
    // The tunnel calls the factory while it opens the stream: the socket
    // is made on the tunnel's pool and the connection attaches to us.
    const bool opened = peer->OpenStream(
        [&](TunnelConnection* tunnel) -> DataPipe* {
            ConnectionPool* pool = tunnel != nullptr ? tunnel->owner() : nullptr;
            // No socket is made on a pool that is shutting down; the attempt then ends as a failed
            // connect below.
            if (pool == nullptr || !pool->accepting() || pool->stopped()) return nullptr;
            via = tunnel;
            socket = connection->CreateOutgoing(this, peer, pool, tunnel->config());
            return socket;
        },
        PeerConnection::kTunnelCommand);
    if (opened && socket != nullptr) {
        Log("Opened outgoing PC=%p PC:S=%p TS=%p", static_cast<void*>(connection.get()), static_cast<void*>(socket),
            static_cast<void*>(via));
        return true;
    }
    Log("failed to connect");
    // A socket made for a stream that did not open is of no use.
    if (socket != nullptr) connection->Disconnect("failed to connect");
    return false;
}

bool TorrentFile::CanAddPeer() {
    // Relies on the order of the states: past DOWNLOAD no further source is needed.
    if (GetState() > DOWNLOAD || IsDeleted() || HasError()) return false;
    if (peers_.empty()) return true;
    size_t active = 0;
    for (const auto& c : peers_)
        if (c->GetSyncPeer() && !c->GetSyncPeer()->IsChoked()) ++active;
    // A small file gets another peer only when every present one is choked or has no peer behind
    // it. Above kOnePeerMaxPieces pieces, several may serve it at once.
    return active == 0 || entry_.GetTotalPieces() > kOnePeerMaxPieces;
}

void TorrentFile::KillPeers(const char* reason) {
    std::vector<std::shared_ptr<PeerConnection>> all;
    // Both lists are empty before the first Disconnect, so a call back into RemovePeerConnection
    // finds nothing to erase, while the local list keeps the connections alive to the end of the
    // loop.
    all.swap(peers_);
    for (auto& c : pendingPeers_) all.push_back(std::move(c));
    pendingPeers_.clear();
    for (const auto& c : all)
        if (!torrent_file::SocketClosed(*c) || c->GetTorrentFile() != nullptr) c->Disconnect(reason);
}

std::vector<std::shared_ptr<TorrentPeer>> TorrentFile::GetPeers() const {
    std::vector<std::shared_ptr<TorrentPeer>> out;
    for (const auto& c : peers_)
        if (c->GetSyncPeer()) out.push_back(c->GetSyncPeer());
    return out;
}

// ---- Availability

void TorrentFile::AddAvailability(uint64_t index, int32_t delta) {
    // An index beyond the pieces, which a peer may announce, is ignored.
    if (index >= pieceStates_.size()) return;
    uint16_t& n = pieceStates_[index].availability;
    // Only the sign of delta matters: each call moves the count by one. It stops at 65535 and at 0
    // instead of wrapping round.
    if (delta > 0) n = n == UINT16_MAX ? n : uint16_t(n + 1);
    else if (delta < 0) n = n == 0 ? n : uint16_t(n - 1);
}

void TorrentFile::OnHave(uint32_t index) { AddAvailability(index, +1); }

void TorrentFile::AddBitfieldAvailability(const uint8_t* bitmap, int32_t delta) {
    // The bitmap must hold at least this many bytes, lowest bit first. With 10 pieces 2 bytes are
    // read, and of the second only bits 0 and 1 count. Passing the opposite delta later takes a
    // peer's pieces out again.
    const uint64_t bytes = (pieceCount_ + 7) / 8;
    for (uint64_t byte = 0; byte < bytes; ++byte) {
        if (bitmap[byte] == 0) continue;
        for (uint64_t i = byte * 8; i < std::min(pieceCount_, byte * 8 + 8); ++i)
            if ((bitmap[byte] >> (i % 8) & 1) != 0) AddAvailability(i, delta);
    }
}

uint16_t TorrentFile::GetAvailability(uint64_t index) const {
    return index < pieceStates_.size() ? pieceStates_[index].availability : 0;
}
