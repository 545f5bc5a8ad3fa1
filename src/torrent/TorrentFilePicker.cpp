// The picker of a torrent file: which chunks a connection asks its remote
// for next, the download records behind them, and requests handed back.

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/DiskIOCache.h"
#include "fs/ShareContext.h"
#include "torrent/FileStorage.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentPeer.h"
#include "util/codec/ShareWeights.h"
#include "util/time/CoreClock.h"
#include "util/time/MonotonicClock.h"

namespace torrent_file_picker {

using PeerConnData::ClearBit;
using PeerConnData::SetBit;
using PeerConnData::TestBit;

// Candidate keys sort as (fresh first, rank, run start): the run start in
// the low bits, the rank above it, "not fresh" on top.
constexpr int kRankShift = 44;
constexpr uint64_t kStartMask = (uint64_t(1) << kRankShift) - 1;
constexpr uint64_t kNotFresh = uint64_t(1) << 63;

uint64_t CandidateKey(bool fresh, uint64_t rank, uint64_t start) {
    return (fresh ? 0 : kNotFresh) | rank << kRankShift | (start & kStartMask);
}

uint64_t IdKey(const PeerID& id) { return share_weights::Fnv1a(id.bytes); }

// The place of the run starting at start, the same on every agent.
uint64_t RunWeight(uint64_t start) {
    return share_weights::Mix(start + 0x9e3779b97f4a7c15ULL);
}

// How many of the other agents fetching the file come before this one for
// the run (highest random weight): 0 for a run of this agent's share. Every
// agent that knows the same ones shares the runs out alike.
size_t ShareRank(uint64_t own, const std::vector<uint64_t>& others, uint64_t start) {
    return share_weights::RankOf(RunWeight(start), own, others);
}

// Orders a group of equal candidates asked of a holder of the whole file
// while other agents fetch the file too: this agent's share by ascending
// place, then (when the others' shares are asked for at all) the runs it
// comes next for, and so on, each by descending place: one that helps with
// another's share starts from the end its owner comes to last, and helpers
// of one share start apart.
void OrderByShare(uint64_t* first, uint64_t* last, uint64_t own, const std::vector<uint64_t>& others) {
    const auto place = [&](uint64_t key) {
        const uint64_t start = key & kStartMask;
        const size_t rank = ShareRank(own, others, start);
        const uint64_t weight = RunWeight(start) >> 8;
        return std::pair<size_t, uint64_t>(rank, rank == 0 ? weight : ~weight);
    };
    std::sort(first, last, [&](uint64_t a, uint64_t b) { return place(a) < place(b); });
}

// How long no piece may arrive, with no run of its own left to ask for,
// before an agent asks a holder of the whole file for the others' shares.
constexpr uint64_t kShareWaitMs = 1000;

}  // namespace torrent_file_picker

struct TorrentFile::PickContext {
    const std::shared_ptr<PeerConnection>& connection;
    const uint8_t* remoteHave;
    ChunkSink push;
    int64_t byteBudget;
    uint64_t requestBudget;
    uint64_t result = 0;

    bool Done() const { return result >= requestBudget || byteBudget < 1; }
};

// ---- Download records

DownloadPiece* TorrentFile::GetDownload(uint64_t index) {
    return index < pieceStates_.size() ? pieceStates_[index].download : nullptr;
}

DownloadPiece* TorrentFile::StartPiece(uint64_t index, uint64_t chunkSize) {
    if (index >= pieceStates_.size()) return nullptr;
    PieceState& state = pieceStates_[index];
    if (state.download != nullptr) return state.download;
    const uint64_t size = storage_->GetPieceSize(index);
    if (chunkSize == 0) chunkSize = kBaseChunkSize;
    // A piece smaller than a chunk is one chunk.
    if (size < chunkSize) chunkSize = std::max(kBaseChunkSize, size);
    downloads_.push_back(std::make_unique<DownloadPiece>(index, size, chunkSize));
    DownloadPiece* record = downloads_.back().get();
    torrent_file_picker::ClearBit(notStartedBits_.data(), index);
    if (!torrent_file_picker::TestBit(wantedBits_.data(), index)) SetWanted(index);
    state.flags = uint8_t(state.flags | PieceState::kDownloading);
    state.download = record;
    return record;
}

void TorrentFile::DropDownload(DownloadPiece* record) {
    const uint64_t index = record->index;
    if (index < pieceStates_.size() && pieceStates_[index].download == record) {
        PieceState& state = pieceStates_[index];
        state.download = nullptr;
        state.flags = uint8_t(state.flags & ~PieceState::kDownloading);
        torrent_file_picker::SetBit(notStartedBits_.data(), index);
    }
    auto it = std::find_if(downloads_.begin(), downloads_.end(),
                           [record](const std::unique_ptr<DownloadPiece>& held) { return held.get() == record; });
    if (it != downloads_.end()) downloads_.erase(it);
}

void TorrentFile::SetWanted(uint64_t index) {
    if (index >= pieceCount_ || torrent_file_picker::TestBit(wantedBits_.data(), index)) return;
    torrent_file_picker::SetBit(wantedBits_.data(), index);
    UpdatePeersInterest();
}

void TorrentFile::ClearWanted(uint64_t index) {
    if (index >= pieceCount_ || !torrent_file_picker::TestBit(wantedBits_.data(), index)) return;
    torrent_file_picker::ClearBit(wantedBits_.data(), index);
    UpdatePeersInterest();
}

void TorrentFile::UpdatePeersInterest() {
    for (size_t i = 0; i < peers_.size(); ++i) {
        PeerConnection& c = *peers_[i];
        const auto& socket = c.GetSocket();
        if (socket && (socket->state() == DataPipe::kConnected || socket->state() == DataPipe::kEstablished))
            c.RefreshInterest();
    }
}

DiskIOCache* TorrentFile::RangeCache() const {
    return diskCache_;
}

void TorrentFile::ReturnChunkRequest(const ChunkID::Key& key, bool rejected) {
    DownloadPiece* record = GetDownload(key.index);
    if (record == nullptr || key.chunk >= record->chunkCount) return;
    // A key of an older record of the piece, a chunk not out, or one that
    // already arrived is no request to take back.
    if (!(record->KeyOf(key.chunk) == key)) return;
    ChunkRecord& chunk = record->chunks[key.chunk];
    if (!chunk.Has(ChunkRecord::kRequested) || chunk.Has(ChunkRecord::kReceived)) return;
    if (rejected) chunk.flags = uint8_t(chunk.flags | ChunkRecord::kRejected);
    chunk.flags = uint8_t(chunk.flags & ~ChunkRecord::kRequested);
    chunk.requester.reset();
    chunk.requesterRaw = nullptr;
    if (record->unrequested++ == 0) SetWanted(record->index);

    if (rangeSpan_ == 0) {
        if (record->unrequested == record->chunkCount) DropDownload(record);
        return;
    }
    const uint64_t first = record->rangeStart != DownloadPiece::kNoRange ? record->rangeStart
                                                                          : key.index - key.index % rangeSpan_;
    const uint64_t end = std::min(pieceCount_, first + rangeSpan_);
    for (uint64_t i = first; i < end; ++i) {
        const DownloadPiece* d = GetDownload(i);
        if (d == nullptr || d->unrequested != d->chunkCount) return;
    }
    if (DiskIOCache* cache = RangeCache())
        for (uint64_t i = first; i < end; ++i) cache->Remove(this, i);
    for (uint64_t i = first; i < end; ++i) DropDownload(GetDownload(i));
}

// ---- Picking

uint64_t TorrentFile::ChooseChunkSize(int64_t maxChunkSetting, uint64_t pieceLength, uint64_t remoteMaxRequest,
                                      uint64_t remoteRate) {
    uint64_t chunkSize = 0;
    if (maxChunkSetting == 0) {
        chunkSize = std::min(remoteMaxRequest, pieceLength);
    } else {
        chunkSize = std::min(kBaseChunkSize, pieceLength);
        if (2 * kBaseChunkSize < remoteRate) {
            const uint64_t limit = std::min({uint64_t(std::max<int64_t>(maxChunkSetting, 0)), remoteRate,
                                             remoteMaxRequest, pieceLength});
            for (uint64_t u = 2 * kBaseChunkSize; u <= limit; u *= 2) chunkSize = u;
        }
    }
    // A remote announcing no request size still gets whole chunks.
    return chunkSize != 0 ? chunkSize : std::min(kBaseChunkSize, std::max<uint64_t>(pieceLength, 1));
}

uint64_t TorrentFile::RequestPieceChunks(PickContext& pick, DownloadPiece& record, uint64_t requestLimit) {
    record.lastActivity = CoreNow.load();
    uint64_t count = 0;
    if (record.unrequested == 0) return 0;
    for (uint64_t j = 0; j < record.chunkCount; ++j) {
        ChunkRecord& chunk = record.chunks[j];
        if (chunk.Has(ChunkRecord::kRequested)) continue;
        const ChunkID::Key key = record.KeyOf(j);
        pick.push(key);
        pick.byteBudget -= int64_t(key.length);
        if (chunk.requestedAt == 0) chunk.requestedAt = GetMonotonicMicros();
        chunk.flags = uint8_t((chunk.flags | ChunkRecord::kRequested) & ~ChunkRecord::kRejected);
        chunk.requester = pick.connection;
        chunk.requesterRaw = pick.connection.get();
        --record.unrequested;
        ++count;
        if (record.unrequested == 0) {
            ClearWanted(record.index);
            return count;
        }
        if (count >= requestLimit || pick.byteBudget <= 0) return count;
    }
    return count;
}

bool TorrentFile::ContinueDownloads(PickContext& pick) {
    pickContinue_.clear();
    for (const auto& record : downloads_)
        if (record->unrequested != 0 && torrent_file_picker::TestBit(pick.remoteHave, record->index))
            pickContinue_.push_back(record.get());
    std::sort(pickContinue_.begin(), pickContinue_.end(),
              [](const DownloadPiece* a, const DownloadPiece* b) { return a->index < b->index; });
    for (DownloadPiece* record : pickContinue_) {
        pick.result += RequestPieceChunks(pick, *record, pick.requestBudget - pick.result);
        if (pick.Done()) return true;
    }
    return false;
}

std::pair<const uint64_t*, const uint64_t*> TorrentFile::PiecesWithHashOf(uint64_t index) {
    return PiecesWithHash(pieces_[index].hash);
}

std::pair<const uint64_t*, const uint64_t*> TorrentFile::PiecesWithHash(const ByteVector& hash) {
    const auto less = [](const ByteVector& x, const ByteVector& y) {
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    };
    if (piecesByHash_.size() != pieces_.size()) {
        piecesByHash_.resize(pieces_.size());
        for (uint64_t i = 0; i < piecesByHash_.size(); ++i) piecesByHash_[i] = i;
        std::stable_sort(piecesByHash_.begin(), piecesByHash_.end(),
                         [&](uint64_t a, uint64_t b) { return less(pieces_[a].hash, pieces_[b].hash); });
    }
    struct ByHash {
        const std::vector<PieceRecord>& pieces;
        bool (*less)(const ByteVector&, const ByteVector&);
        bool operator()(uint64_t a, const ByteVector& h) const { return less(pieces[a].hash, h); }
        bool operator()(const ByteVector& h, uint64_t a) const { return less(h, pieces[a].hash); }
    };
    const auto twins = std::equal_range(piecesByHash_.begin(), piecesByHash_.end(), hash, ByHash{pieces_, less});
    return {piecesByHash_.data() + (twins.first - piecesByHash_.begin()),
            piecesByHash_.data() + (twins.second - piecesByHash_.begin())};
}

void TorrentFile::SkipDuplicatesOf(uint64_t index) {
    if (rangeSpan_ != 0 || !IsMetadataLoaded() || preferNetOverDisk_ || index >= pieces_.size()) return;
    if (pieces_[index].hash.empty()) return;
    const auto twins = PiecesWithHashOf(index);
    for (const uint64_t* it = twins.first; it != twins.second; ++it) {
        const uint64_t d = *it;
        if (d == index || d >= pieceStates_.size()) continue;
        Log("Will not request piece %z, same as %z", size_t(d), size_t(index));
        pieceStates_[d].flags = uint8_t(pieceStates_[d].flags | PieceState::kSkipDuplicate);
    }
}

bool TorrentFile::IsSequential() {
    if (!sequentialDecided_) {
        const bool allWhole = std::all_of(peers_.begin(), peers_.end(), [](const std::shared_ptr<PeerConnection>& c) {
            return c->GetPeerPieceCount() == c->GetPieceCount();
        });
        if (allWhole) return true;
        sequential_ = false;
        sequentialDecided_ = true;
    } else if (sequential_) {
        return true;
    }
    const auto& s = GetSettings();
    return s && s->Get<bool>(tsid::force_sequential_download);
}

uint64_t TorrentFile::PickPieces(const std::shared_ptr<PeerConnection>& connection, const uint8_t* remoteHave,
                                 ChunkSink push, int32_t byteBudget, uint64_t requestBudget,
                                 uint64_t lastRequestedPiece, uint64_t remoteMaxRequest, uint64_t remoteRate,
                                 const std::deque<uint32_t>& recentHaves) {
    if (pieceCount_ == 0 || pieceStates_.size() != pieceCount_) return 0;
    // Received ranges may run at most one range ahead of the next written.
    if (rangeSpan_ != 0 && orderedRangeWrites_ && lastCompletedRange_ >= nextRangeToWrite_ &&
        lastCompletedRange_ - nextRangeToWrite_ > rangeSpan_)
        return 0;

    const uint64_t chunkSize = ChooseChunkSize(g_coreSettings.max_chunk_size, pieceLength_, remoteMaxRequest,
                                               remoteRate);
    PickContext pick{connection, remoteHave, push, byteBudget, requestBudget};
    const uint64_t span = std::max<uint64_t>(rangeSpan_, 1);

    // Continue the range of the last request.
    if (lastRequestedPiece != ~uint64_t(0)) {
        const uint64_t first = lastRequestedPiece - lastRequestedPiece % span;
        for (uint64_t i = first; i < std::min(pieceCount_, first + span); ++i) {
            DownloadPiece* record = pieceStates_[i].download;
            if (record == nullptr || record->unrequested == 0) continue;
            pick.result += RequestPieceChunks(pick, *record, requestBudget - pick.result);
            if (pick.Done()) return pick.result;
        }
    }

    const bool seq = IsSequential();
    bool completeFirst = true;
    if (downloads_.size() <= kMaxPiecesInProgress) completeFirst = seq || GetHaveCount() < kFirstPiecesHad;
    if (completeFirst && ContinueDownloads(pick)) return pick.result;

    // Candidate runs: every piece held by the remote, none had or started.
    const size_t bitmapBytes = size_t((pieceCount_ + 7) / 8);
    pickRecent_.assign(std::max<size_t>(bitmapBytes, 1), 0);
    for (uint32_t i : recentHaves)
        if (i < pieceCount_) torrent_file_picker::SetBit(pickRecent_.data(), i);
    pickCandidates_.clear();
    const uint8_t* notStarted = notStartedBits_.data();
    const auto rankOf = [&](uint64_t i) {
        return 2 * uint64_t(pieceStates_[i].availability) + (pieceStates_[i].flags & PieceState::kDownloading);
    };
    if (span == 1) {
        for (size_t byte = 0; byte < bitmapBytes; ++byte) {
            uint8_t open = uint8_t(notStarted[byte] & remoteHave[byte]);
            while (open != 0) {
                const uint64_t i = uint64_t(byte) * 8 + uint64_t(__builtin_ctz(open));
                open = uint8_t(open & (open - 1));
                if (i >= pieceCount_) break;
                pickCandidates_.push_back(torrent_file_picker::CandidateKey(torrent_file_picker::TestBit(pickRecent_.data(), i), rankOf(i), i));
            }
        }
    } else {
        for (uint64_t k = 0; k < pieceCount_; k += span) {
            const uint64_t end = std::min(pieceCount_, k + span);
            bool accept = true;
            bool fresh = false;
            uint64_t rank = UINT64_MAX;
            for (uint64_t i = k; i < end && accept; ++i) {
                accept = torrent_file_picker::TestBit(remoteHave, i) && torrent_file_picker::TestBit(notStarted, i);
                fresh = fresh || torrent_file_picker::TestBit(pickRecent_.data(), i);
                rank = std::min(rank, rankOf(i));
            }
            if (accept) pickCandidates_.push_back(torrent_file_picker::CandidateKey(fresh, rank, k));
        }
    }

    if (!seq) {
        // From a remote holding the whole file, while other agents fetch
        // the file here too, each asks it for its own share of the runs and
        // takes the rest from the others, as long as pieces keep coming:
        // the remote's upload goes to runs that no other agent asks it for.
        // A file that downloads from one peer at a time is left alone: the
        // others attached here fetch it from this agent only.
        pickOthers_.clear();
        uint64_t own = 0;
        const ShareContext* share = GetShareRecord().get();
        if (connection->GetPeerPieceCount() == connection->GetPieceCount() && share != nullptr && share->folderKey &&
            entry_.GetTotalPieces() > kOnePeerMaxPieces) {
            own = torrent_file_picker::IdKey(share->folderKey->GetPeerID());
            for (const auto& c : peers_)
                if (c != connection && c->GetSyncPeer() && c->GetPeerPieceCount() < c->GetPieceCount())
                    pickOthers_.push_back(torrent_file_picker::IdKey(c->GetSyncPeer()->GetPeerID()));
        }
        if (!pickOthers_.empty()) {
            const auto othersRun = [&](uint64_t key) {
                return torrent_file_picker::ShareRank(own, pickOthers_, key & torrent_file_picker::kStartMask) != 0;
            };
            const auto ownEnd = std::partition(pickCandidates_.begin(), pickCandidates_.end(),
                                               [&](uint64_t key) { return !othersRun(key); });
            const uint64_t now = GetMonotonicMillis();
            if (ownEnd != pickCandidates_.begin() || GetHaveCount() != shareWaitHave_ || shareWaitSince_ == 0) {
                shareWaitSince_ = now;
                shareWaitHave_ = GetHaveCount();
            }
            if (now - shareWaitSince_ < torrent_file_picker::kShareWaitMs)
                pickCandidates_.erase(ownEnd, pickCandidates_.end());
        }
        std::sort(pickCandidates_.begin(), pickCandidates_.end());
        // Shuffle every group of three or more equal candidates.
        const uint64_t seed = uint64_t(std::rand()) % 2147483647u;
        std::minstd_rand random(seed != 0 ? uint_fast32_t(seed) : 1u);
        for (size_t g = 0; g < pickCandidates_.size();) {
            size_t e = g + 1;
            while (e < pickCandidates_.size() && pickCandidates_[e] >> torrent_file_picker::kRankShift == pickCandidates_[g] >> torrent_file_picker::kRankShift)
                ++e;
            if (!pickOthers_.empty()) {
                torrent_file_picker::OrderByShare(pickCandidates_.data() + g, pickCandidates_.data() + e, own,
                                                  pickOthers_);
            } else if (e - g >= 3) {
                for (size_t p = g; p + 1 < e; ++p) {
                    std::uniform_int_distribution<size_t> pickOne(0, e - p - 1);
                    std::swap(pickCandidates_[p], pickCandidates_[p + pickOne(random)]);
                }
            }
            g = e;
        }
    }

    DiskIOCache* cache = rangeSpan_ != 0 ? RangeCache() : nullptr;
    for (const uint64_t candidate : pickCandidates_) {
        const uint64_t start = candidate & torrent_file_picker::kStartMask;
        const uint64_t end = std::min(pieceCount_, start + span);
        if (rangeSpan_ != 0 && cache != nullptr && !cache->ReserveRange(this, start, end, pieceLength_))
            return pick.result;
        for (uint64_t i = start; i < end; ++i) {
            if ((pieceStates_[i].flags & PieceState::kSkipDuplicate) != 0) continue;
            DownloadPiece* record = StartPiece(i, chunkSize);
            record->rangeStart = rangeSpan_ != 0 ? start : DownloadPiece::kNoRange;
            if (rangeSpan_ == 0 && IsMetadataLoaded() && !preferNetOverDisk_) SkipDuplicatesOf(i);
        }
        for (uint64_t i = start; i < end; ++i) {
            if ((pieceStates_[i].flags & PieceState::kSkipDuplicate) != 0) continue;
            DownloadPiece* record = pieceStates_[i].download;
            if (record == nullptr) continue;
            pick.result += RequestPieceChunks(pick, *record, requestBudget - pick.result);
            if (pick.Done()) return pick.result;
        }
    }

    if (!completeFirst) ContinueDownloads(pick);
    return pick.result;
}

// ---- Connections

bool TorrentFile::DropSyncPeer(const std::shared_ptr<TorrentPeer>& peer, const char* reason) {
    for (const auto& c : peers_) {
        if (!peer || c->GetSyncPeer() != peer) continue;
        const std::shared_ptr<PeerConnection> keep = c;
        keep->Disconnect(reason);
        return true;
    }
    return false;
}

bool TorrentFile::AllPeersAbove(uint32_t version) const {
    const auto above = [version](const std::shared_ptr<PeerConnection>& c) {
        const std::shared_ptr<TorrentPeer>& peer = c->GetSyncPeer();
        return !peer || peer->GetVersion() > version;
    };
    return std::all_of(peers_.begin(), peers_.end(), above) &&
           std::all_of(pendingPeers_.begin(), pendingPeers_.end(), above);
}
