// Metadata fetched from peers: the announced size, the blocks each
// connection asks for, the buffer they fill, the choice of the connection
// asked, and what follows once everything arrived.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "events/PeerID.h"
#include "fs/ShareContext.h"
#include "torrent/TorrentPeer.h"
#include "util/bencode/BencTree.h"
#include "torrent/PeerConnection.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentFolder.h"
#include "util/time/Clocks.h"

namespace {

constexpr char kMetadataHead[] = "d4:info";
constexpr uint64_t kMetadataHeadSize = sizeof(kMetadataHead) - 1;

}  // namespace

uint64_t TorrentFile::PickMetadataBlocks(uint64_t* out, uint64_t max) {
    if (infoEnd_ == 0) {
        // The size is learnt from the first block's answer.
        if (!metadataRequests_.empty() || max == 0) return 0;
        metadataRequests_.push_back({0, false});
        out[0] = 0;
        return 1;
    }
    const uint64_t blocks = (infoEnd_ + kMetadataBlock - 1) / kMetadataBlock;
    uint64_t count = 0;
    while (count < max) {
        // The lowest index not requested: the sorted list holds 0..k-1 up to
        // the first gap.
        uint64_t next = 0;
        auto it = metadataRequests_.begin();
        for (; it != metadataRequests_.end() && it->index == next; ++it) ++next;
        if (next >= blocks) break;
        metadataRequests_.insert(it, {next, false});
        out[count++] = next;
    }
    return count;
}

void TorrentFile::ReturnMetadataBlock(uint64_t index) {
    auto it = std::lower_bound(metadataRequests_.begin(), metadataRequests_.end(), index,
                               [](const MetadataRequest& r, uint64_t i) { return r.index < i; });
    if (it != metadataRequests_.end() && it->index == index) metadataRequests_.erase(it);
}

void TorrentFile::OnMetadataBlock(uint64_t index, const uint8_t* bytes, uint64_t length) {
    auto it = std::lower_bound(metadataRequests_.begin(), metadataRequests_.end(), index,
                               [](const MetadataRequest& r, uint64_t i) { return r.index < i; });
    if (it == metadataRequests_.end() || it->index != index || IsMetadataLoaded()) return;
    // Only a block of exactly its expected length is stored: anything else
    // would leave a gap or write past the buffer.
    const uint64_t size = infoEnd_;
    const uint64_t begin = index * kMetadataBlock;
    const bool fits = bytes != nullptr && size != 0 && begin < size &&
                      length == std::min(kMetadataBlock, size - begin);
    if (!fits) {
        metadataRequests_.erase(it);
        return;
    }
    if (it->received) return;
    it->received = true;
    ++metadataBlocksReceived_;
    metadata_.resize(size + kMetadataHeadSize + 1);
    if (index == 0) {
        std::memcpy(metadata_.data(), kMetadataHead, kMetadataHeadSize);
        metadata_[size + kMetadataHeadSize] = 'e';
    }
    std::memcpy(metadata_.data() + kMetadataHeadSize + begin, bytes, length);
    if (WantsMetadata() && metadataBlocksReceived_ == (size + kMetadataBlock - 1) / kMetadataBlock)
        OnMetadataComplete();
}

void TorrentFile::PickMetadataPeer(bool reset) {
    if (reset) {
        metadataBlocksReceived_ = 0;
        infoBegin_ = 0;
        infoEnd_ = 0;
    }
    flags_ = uint8_t(flags_ | kMetadataRequested);
    std::vector<PeerConnection*> holders;
    for (const auto& c : peers_) {
        if (c->GetTorrentFile() != this || (c->GetFlags() & PeerConnection::kRemoteHasMetadata) == 0) continue;
        if (reset) c->SetSourceFlags(0, PeerConnection::kMetadataSource);
        holders.push_back(c.get());
    }
    std::vector<PeerConnection*> candidates;
    for (PeerConnection* c : holders)
        if ((c->GetFlags() & PeerConnection::kMetadataSourceOnce) == 0) candidates.push_back(c);
    if (candidates.empty()) {
        for (PeerConnection* c : holders) c->SetSourceFlags(0, PeerConnection::kMetadataSourceOnce);
        candidates = holders;
    }
    if (candidates.empty()) return;
    PeerConnection* chosen = candidates[MtRandom32() % candidates.size()];
    chosen->SetSourceFlags(PeerConnection::kMetadataSource | PeerConnection::kMetadataSourceOnce, 0);
}

void TorrentFile::OnMetadataComplete() {
    if (IsDeleted()) return;
    MetadataRecord record;
    if (!ApplyMetadata(record)) {
        Log("Metadata could not be loaded!");
        if ((flags_ & kMetadataRequested) != 0) Log("BAN peer: Responsible for metadata not being loaded!");
        metadataRequests_.clear();
        metadata_.clear();
        PickMetadataPeer(true);
        return;
    }
    Log("finished receiving metadata");
    StoreMetadataInDb();
    const std::vector<std::shared_ptr<PeerConnection>> attached = peers_;
    for (const auto& c : attached) c->OnMetadataExchangeOver();
    metadataRequests_.clear();
    flags_ = uint8_t(flags_ | kMetadataLoaded);
    for (const auto& c : attached)
        if (c->GetTorrentFile() == this) c->OnMetadataAvailable();
    Log("metadata loaded for file \"%s\", setting up download type", GetPath().c_str());
    if (recheckWhenMetadataArrives_) {
        StartRecheck();
        return;
    }
    lazyIndexing_ = false;
    for (uint64_t piece = 0; piece < pieceCount_ && piece < pieces_.size(); ++piece) {
        const std::span<const uint8_t> local = GetLocalHash(piece);
        if (local.empty()) continue;
        const ByteVector& expected = pieces_[piece].hash;
        if (local.size() == expected.size() && std::equal(local.begin(), local.end(), expected.begin())) continue;
        const ByteVector localCopy(local.begin(), local.end());
        Log("wrong hash of piece %z, %O != %O", piece, &localCopy, &expected);
        TakeBackPiece(piece);
    }
    if (GetHaveCount() == pieceCount_ && (IsMetadataLoaded() || !IsHashRequired())) {
        SetupPostDownloadWork(false);
    } else {
        SetState(DOWNLOAD);
        CheckRangeConsistency();
    }
}

// ---- newer entries from peers

bool TorrentFile::AcceptEntryFromNet(const std::shared_ptr<TorrentPeer>& peer, const uint8_t* data, uint64_t length) {
    bool bad = false;
    const PeerID sender = peer ? peer->GetPeerID() : PeerID();
    const SyncFileEntry newer = EntryFromNet(data, size_t(length), sender, bad);
    return !bad && AcceptEntryFromPeer(peer, newer);
}

bool TorrentFile::AcceptEntryFromDict(const std::shared_ptr<TorrentPeer>& peer, const BencodedDict& dict) {
    bool bad = false;
    const SyncFileEntry newer = EntryFromDict(dict, bad);
    return !bad && AcceptEntryFromPeer(peer, newer);
}

bool TorrentFile::UpdateEntry(const std::shared_ptr<TorrentPeer>& peer, SyncFileEntry* newer) {
    if (newer == nullptr || GetError() != nullptr || GetState() == SEED || !IsSameContent(*newer)) return false;
    // A tree entry already holds the local state, which the torrent's copy
    // (without the id its pieces are kept under) cannot give; the torrent's
    // reference, bound to the version it captured, follows its entry.
    if (newer->IsInTree()) {
        if (GetEntryRef() == newer) RefreshEntryRefTo(newer);
        return AcceptEntryFromPeer(peer, *newer);
    }
    if (filesController_) filesController_->CarryLocalState(GetEntry(), entry_, *newer);
    else if (shareRecord_) newer->CopyLocalState(entry_, *shareRecord_);
    return AcceptEntryFromPeer(peer, *newer);
}

bool TorrentFile::AcceptEntryFromPeer(const std::shared_ptr<TorrentPeer>& peer, const SyncFileEntry& newer) {
    const PeerID remote = peer ? peer->GetPeerID() : PeerID();
    if (!entry_.HasNoHash()) {
        if (newer.EqualsMetadata(entry_)) Log("ignore file entry from peer %D: local one is up to date", remote.bytes.data(), int(PeerID::kSize));
        else Log("ignore file entry from peer %D: unexpected payload", remote.bytes.data(), int(PeerID::kSize));
        return true;
    }
    entry_ = newer;
    storage_->FollowEntry(entry_);
    // The count of what is held goes with the copy; the bitmap stays here.
    if (pieceCount_ != 0 && shareRecord_)
        entry_.SetHavePieces(uint32_t(std::min<uint64_t>(GetHaveCount(), pieceCount_ - 1)), {}, *shareRecord_, true,
                             false);
    if (GetHaveCount() == pieceCount_) {
        flags_ = uint8_t(flags_ | kWantMetadata);
        SetState(REC_METADATA);
        const PeerID* owner = shareRecord_ ? newer.GetOwner(*shareRecord_) : nullptr;
        const std::vector<std::shared_ptr<PeerConnection>> attached = peers_;
        for (const auto& c : attached) {
            const bool holds = (c->GetFlags() & PeerConnection::kRemoteHasMetadata) != 0;
            const bool isOwner = owner != nullptr && c->GetSyncPeer() && c->GetSyncPeer()->GetPeerID() == *owner;
            if (!holds && !isOwner) continue;
            c->SetSourceFlags(PeerConnection::kRemoteHasMetadata, 0);
            c->RequestMetadata();
        }
    }
    return true;
}
