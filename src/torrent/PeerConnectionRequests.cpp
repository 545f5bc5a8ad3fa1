// The download side of a peer connection: how much may be in flight, the
// requests the torrent's picker hands out, and the answers to them.

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncTypes.h"
#include "torrent/FileStorage.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentPeer.h"
#include "util/time/MonotonicClock.h"

namespace peer_connection_requests {

// Stands in for the peer_min_queue setting while the connection has no settings: 1 MiB.
constexpr uint64_t kDefaultMinQueue = 1048576;
// Stands in for peer_max_queue in the same case: 256 MiB.
constexpr uint64_t kDefaultMaxQueue = 268435456;

// Binary search, so the list must be sorted by key, which Insert keeps true. A missing key gives
// end(), not the place where it would go.
template <class Requests>
auto Find(Requests& requests, const PeerRequest& key) {
    auto it = std::lower_bound(requests.begin(), requests.end(), key,
                               [](const auto& open, const PeerRequest& k) { return open.key < k; });
    return it != requests.end() && it->key == key ? it : requests.end();
}

// Keeps the list sorted and free of duplicate keys: an entry with an equal key is overwritten in
// place, so its send time and byte count are the newer ones.
template <class Requests, class Open>
void Insert(Requests& requests, const Open& open) {
    auto it = std::lower_bound(requests.begin(), requests.end(), open.key,
                               [](const auto& held, const PeerRequest& k) { return held.key < k; });
    if (it != requests.end() && it->key == open.key) *it = open;
    else requests.insert(it, open);
}

// Subtraction that stops at 0. With unsigned values 5 - 8 would wrap to a huge count and block all
// further requests.
uint64_t SubtractFloor0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Connections with bytes requested and not yet written, all torrents. The
// core thread runs every connection; tests run theirs on threads of their
// own.
std::atomic<uint64_t> g_requesting{0};

}  // namespace peer_connection_requests

// ---- Request byte limit

uint64_t PeerConnection::RequestLimitFloor() const {
    uint64_t floor = peer_connection_requests::kDefaultMinQueue;
    // A negative setting counts as 0; cast directly it would become an enormous floor.
    if (settings_) floor = uint64_t(std::max(0, settings_->Get<int>(tsid::peer_min_queue)));
    // A range download may have its whole span in flight: 4 pieces of 2 MiB lift a 1 MiB floor to
    // 8 MiB.
    if (torrent_ != nullptr && torrent_->IsRangeDownload())
        floor = std::max(floor, torrent_->GetRangeSpan() * torrent_->GetPieceLength());
    return floor;
}

// Only ever raises the limit, which also revives a connection whose limit RequestChunks set to 0.
// With a sync peer the limit starts from that peer's download speed, capped by the maximum queue:
// floor 1 MiB, speed 5 MiB and maximum 256 MiB give at least 5 MiB.
void PeerConnection::RaiseRequestLimitToFloor() {
    const uint64_t floor = RequestLimitFloor();
    if (syncPeer_) {
        const uint64_t maxQueue = settings_ ? uint64_t(std::max(0, settings_->Get<int>(tsid::peer_max_queue)))
                                            : peer_connection_requests::kDefaultMaxQueue;
        requestByteLimit_ = std::max(requestByteLimit_, std::max(floor, std::min(syncPeer_->GetDownloadSpeed(), maxQueue)));
    }
    requestByteLimit_ = std::max(requestByteLimit_, floor);
}

// Unlike RaiseRequestLimitToFloor this can also lower the limit, so it follows the last measured
// speed. Speed 10,000,000 with factor 2.0 allows 20,000,000 bytes. The floor is applied last and
// wins even over a smaller maximum queue.
void PeerConnection::SetRequestLimitFromSpeed(uint64_t speed) {
    const double factor = std::clamp(settings_ ? settings_->Get<double>(tsid::peer_queue_factor) : 2.0, 0.1, 20.0);
    const uint64_t maxQueue = settings_ ? uint64_t(std::max(0, settings_->Get<int>(tsid::peer_max_queue)))
                                        : peer_connection_requests::kDefaultMaxQueue;
    const double scaled = double(speed) * factor;
    // Compared as doubles first, since converting a double too large for uint64_t is undefined.
    const uint64_t wanted = scaled >= double(maxQueue) ? maxQueue : uint64_t(scaled);
    requestByteLimit_ = std::max(RequestLimitFloor(), wanted);
}

// Changes of pendingBytes_ in this file go through here, because g_requesting counts connections,
// not bytes: it moves only when the value leaves or reaches 0. A direct write would skew the share
// of every other connection.
void PeerConnection::SetPendingBytes(uint64_t bytes) {
    if ((pendingBytes_ == 0) != (bytes == 0)) {
        if (bytes != 0) peer_connection_requests::g_requesting.fetch_add(1, std::memory_order_relaxed);
        else peer_connection_requests::g_requesting.fetch_sub(1, std::memory_order_relaxed);
    }
    pendingBytes_ = bytes;
}

// Splits kReceiveBudget evenly among the requesting connections. An idle one is not in
// g_requesting yet, so it adds itself: with three others busy it gets a quarter. The share never
// falls below floor, but requestByteLimit_ still caps the result, so a limit of 0 yields 0.
uint64_t PeerConnection::PendingLimit(uint64_t floor) const {
    const uint64_t sharing =
        peer_connection_requests::g_requesting.load(std::memory_order_relaxed) + (pendingBytes_ == 0 ? 1 : 0);
    return std::min(requestByteLimit_, std::max(floor, kReceiveBudget / std::max<uint64_t>(sharing, 1)));
}

// ---- Requests

void PeerConnection::RequestChunks() {
    if (torrent_ == nullptr || torrent_->GetState() != BaseTorrentFile::DOWNLOAD || blockedByPolicy_ ||
        !IsInterested())
        return;
    // The picker reads our bitmap by the torrent's piece count.
    if (torrent_->GetPieceCount() != pieceCount_ || pieceCount_ == 0) return;
    const double lowat = std::clamp(settings_ ? settings_->Get<double>(tsid::peer_pending_lowat) : 0.8, 0.1, 1.0);
    const uint64_t inFlight = outstanding_.size() + inWrite_.size();
    // A low-water mark: with remoteReqq_ 250 and lowat 0.8 nothing is asked at 200 or more in
    // flight, and below that the queue is refilled towards 250. The minimum of 1.0 lets a remote
    // that takes a single request still get one.
    if (double(inFlight) >= std::max(1.0, double(remoteReqq_) * lowat)) return;
    const uint64_t floor = RequestLimitFloor();
    const uint64_t limit = PendingLimit(floor);
    // The same idea for bytes: limit 10 MiB, floor 1 MiB and lowat 0.8 wait at 9 MiB pending and
    // refill at 7. Below the floor there is no waiting for the mark.
    if (pendingBytes_ >= limit || double(pendingBytes_) >= std::max(double(floor), lowat * double(limit))) return;
    if (syncPeer_ && syncPeer_->IsChoked()) return;

    const std::shared_ptr<PeerConnection> self = shared_from_this();
    scratch_.clear();
    auto push = [this](const ChunkID::Key& key) { scratch_.push_back(key); };
    const uint64_t room = limit - pendingBytes_;
    // The picker takes a signed 32-bit budget; a larger room is capped so that it cannot turn
    // negative.
    const int32_t byteBudget = int32_t(std::min<uint64_t>(room, uint64_t(std::numeric_limits<int32_t>::max())));
    const uint64_t requestBudget = remoteReqq_ > inFlight ? remoteReqq_ - inFlight : 0;
    const uint64_t n = torrent_->PickPieces(self, peerBitmap_.data(), push, byteBudget, requestBudget,
                                            lastRequestedPiece_, remoteMaxRequest_,
                                            syncPeer_ ? syncPeer_->GetDownloadSpeed() : 0, recentHaves_);
    // With the limit at 0 PendingLimit returns 0, so further calls stop early without asking the
    // picker again, until the limit is raised.
    if (n == 0) {
        // Nothing to ask for until the next tick.
        requestByteLimit_ = 0;
        return;
    }
    scratch_.resize(std::min<size_t>(scratch_.size(), n));
    std::optional<Socket::RequestBatch> batch;
    if (socket_) batch.emplace(socket_.get(), scratch_.size());
    const uint64_t now = GetMonotonicMicros();
    for (const PeerRequest& key : scratch_) {
        // The record is looked up again for each key; a chunk that is gone or already received is
        // not sent for.
        const DownloadPiece* record = torrent_->GetDownload(key.index);
        if (record == nullptr || key.chunk >= record->chunkCount ||
            record->chunks[key.chunk].Has(ChunkRecord::kReceived))
            continue;
        // The send time and the bytes received so far are what OnPieceMessage later measures speed
        // from.
        peer_connection_requests::Insert(outstanding_, OpenRequest{key, now, receivedBytes_});
        lastRequestedPiece_ = key.index;
        SetPendingBytes(pendingBytes_ + key.length);
        Log("Requesting %z:%z->%z pending:%z/%z", size_t(key.index), size_t(key.offset), size_t(key.length),
            outstanding_.size(), inWrite_.size());
        if (batch) batch->Add(uint32_t(key.index), uint32_t(key.offset), uint32_t(key.length));
    }
    if (batch) batch->Send();
}

// Bytes stay pending from the request until the write, not just until arrival, so a slow disk also
// holds back new requests. A chunk still in outstanding_ was written without this connection's
// answer; its request is dropped, and a late answer then counts as unrequested.
void PeerConnection::OnChunkWritten(const PeerRequest& request) {
    auto it = peer_connection_requests::Find(inWrite_, request);
    if (it != inWrite_.end()) {
        inWrite_.erase(it);
        SetPendingBytes(peer_connection_requests::SubtractFloor0(pendingBytes_, request.length));
        RequestChunks();
        return;
    }
    auto open = peer_connection_requests::Find(outstanding_, request);
    if (open != outstanding_.end()) {
        outstanding_.erase(open);
        SetPendingBytes(peer_connection_requests::SubtractFloor0(pendingBytes_, request.length));
    }
}

// Both lists and the pending count are emptied before the torrent is told, so a call back into
// this connection finds no stale requests. The count is cleared even without a torrent, which
// takes the connection out of g_requesting.
void PeerConnection::ReturnAllRequests() {
    std::vector<OpenRequest> open;
    open.swap(outstanding_);
    open.insert(open.end(), inWrite_.begin(), inWrite_.end());
    inWrite_.clear();
    SetPendingBytes(0);
    if (torrent_ == nullptr) return;
    for (const OpenRequest& r : open) torrent_->ReturnChunkRequest(r.key, false);
}

// ---- Answers

bool PeerConnection::OnPieceMessage(uint32_t index, uint32_t begin, AlignedBuf&& block) {
    const uint64_t length = block.length >= block.offset ? block.length - block.offset : 0;
    // Summed in 64 bits, so a begin close to the 32-bit maximum cannot wrap past the size check.
    if (index >= torrent_->GetPieceCount() ||
        uint64_t(begin) + length > torrent_->GetFileStorage()->GetPieceSize(index)) {
        Log("Got invalid piece: %z:%z->%z", size_t(index), size_t(begin), size_t(length));
        return false;
    }
    auto it = peer_connection_requests::Find(outstanding_, PeerRequest{index, begin, length, 0});
    // Not an error, unlike a block out of range: the request may have been dropped by
    // OnChunkWritten or ReturnAllRequests while the answer was on its way.
    if (it == outstanding_.end()) {
        Log("Got unrequested piece : %z:%z->%z", size_t(index), size_t(begin), size_t(length));
        return true;
    }
    // Copied first, as erasing invalidates the iterator.
    const OpenRequest open = *it;
    outstanding_.erase(it);
    receivedBytes_ += length;

    // At least 1 microsecond, since it is the divisor below.
    const uint64_t rtt = std::max<uint64_t>(GetMonotonicMicros() - open.sentAt, 1);
    Log("Got Piece: %z:%z->%z rtt:%d", size_t(index), size_t(begin), size_t(length), int(std::min<uint64_t>(rtt, INT32_MAX)));
    // Counts everything received since the request was sent, not only this block, so parallel
    // requests show the real rate: 500,000 bytes in 250,000 microseconds make 2,000,000 bytes per
    // second.
    const uint64_t speed = (receivedBytes_ - open.receivedBefore) * 1000000 / rtt;
    // A block larger than rttChunkSize_ restarts the minimum, even with a longer time; others can
    // only lower it.
    if (length > rttChunkSize_) {
        rttChunkSize_ = length;
        minRtt_ = rtt;
    } else if (minRtt_ == 0 || rtt < minRtt_) {
        minRtt_ = rtt;
    }
    topSpeed_ = std::max(topSpeed_, speed);
    SetRequestLimitFromSpeed(speed);
    Log("speed:%Lu/%Lu rtt:%Lu/%Lu pend:%z", speed, topSpeed_, rtt, minRtt_, size_t(requestByteLimit_));

    DownloadPiece* record = torrent_->GetDownload(index);
    // No write will follow to release these bytes, so they are released here.
    if (record == nullptr) {
        Log("Got unwanted piece %z:%z->%z (dp==null)", size_t(index), size_t(begin), size_t(length));
        SetPendingBytes(peer_connection_requests::SubtractFloor0(pendingBytes_, length));
        return true;
    }
    if (syncPeer_) syncPeer_->AddDownloadedBytes(length);
    torrent_->ReportBytesReceived(length);
    // Entered before GotChunk, so that OnChunkWritten finds it even if called from within.
    // pendingBytes_ stays as it is: the bytes only change lists.
    peer_connection_requests::Insert(inWrite_, open);
    const std::shared_ptr<PeerConnection> self = shared_from_this();
    torrent_->GotChunk(record, open.key, std::move(block), self);
    // The connection can be closed during GotChunk; self keeps the object alive for this check.
    if (disconnected_) return true;
    if (syncPeer_ && syncPeer_->IsChoked()) {
        Disconnect("Choked");
        return true;
    }
    UpdateInterest();
    return true;
}

bool PeerConnection::OnRejectMessage(uint32_t index, uint32_t begin, uint32_t length) {
    auto it = peer_connection_requests::Find(outstanding_, PeerRequest{index, begin, length, 0});
    if (it == outstanding_.end()) {
        Log("Got Reject Unrequested!: %z:%z->%z", size_t(index), size_t(begin), size_t(length));
        return false;
    }
    // The stored key goes back to the torrent, not the one built for the lookup, whose last field
    // is just 0.
    const PeerRequest key = it->key;
    outstanding_.erase(it);
    SetPendingBytes(peer_connection_requests::SubtractFloor0(pendingBytes_, length));
    torrent_->ReturnChunkRequest(key, true);
    Log("Got Reject: %z:%z->%z", size_t(index), size_t(begin), size_t(length));
    return true;
}
