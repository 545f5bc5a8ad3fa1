// The upload side of a peer connection: the remote's requests are checked,
// queued, and read from disk in the turn the sync peer's request issuer
// gives; adjacent requests share one read, and every request read is
// answered, with the piece or with a reject.

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "errors/ErrorInfo.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskIOCache.h"
#include "fs/SyncTypes.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerVersion.h"
#include "torrent/PeerWireMessages.h"
#include "torrent/RequestIssuer.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentHost.h"
#include "torrent/TorrentPeer.h"
#include "util/memory/MemArena.h"
#include "util/time/CoreClock.h"

namespace {

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

uint64_t PeerConnection::PieceSize(uint64_t index) const {
    const uint64_t length = torrent_->GetPieceLength();
    const uint64_t size = torrent_->GetEntryCopy().GetSize();
    const uint64_t start = index * length;
    return start >= size ? 0 : std::min(length, size - start);
}

bool PeerConnection::DoRequestCmd(uint64_t index, uint64_t begin, uint64_t length) {
    if (length == 0 || index >= torrent_->GetPieceCount() || length > kMaxRequestLength) return false;
    const uint64_t pieceSize = PieceSize(index);
    if (begin >= pieceSize || begin + length > pieceSize) return false;

    if (const std::shared_ptr<CachePiece> cached = torrent_->GetCachedPiece(index)) {
        if (const std::shared_ptr<DiskBuffer> view = cached->Read(begin, length, length)) {
            Log("Got request I have in cache: %z:%z->%z", index, begin, length);
            if (socket_) SendServedPiece(uint32_t(index), uint32_t(begin), uint32_t(length), *view, 0, 0);
            return true;
        }
    }
    if (!torrent_->HasPiece(index)) {
        Log("Got request I don't have: %z:%z->%z", index, begin, length);
        return false;
    }
    if (queued_.size() >= kMaxQueuedRequests) {
        Log("Too many requests: %z, rejecting %z:%z->%z", uint64_t(queued_.size()), index, begin, length);
        ++rejectedCount_;
        SendRejectFor(index, begin, length);
        return true;
    }
    const uint64_t key = ServeKey(index, begin);
    queued_[key] = QueuedRequest{length, NowUs()};
    order_.push_back(key);
    sorted_ = false;

    const bool finalBlock = index + 1 == torrent_->GetPieceCount() && begin + length == pieceSize;
    if (length < kMaxReadRun && !finalBlock) {
        // Small requests come in bursts: served once the burst is in, so
        // that neighbours share a read.
        if (serveDeferred_) return true;
        serveDeferred_ = true;
        const std::weak_ptr<PeerConnection> weak = weak_from_this();
        Torrents::PostToCoreThread([weak] {
            const std::shared_ptr<PeerConnection> self = weak.lock();
            if (!self) return;
            self->serveDeferred_ = false;
            if (self->torrent_ != nullptr && self->issuer_) self->issuer_->AddSource(self.get());
        });
        return true;
    }
    serveDeferred_ = false;
    if (torrent_ != nullptr && issuer_) issuer_->AddSource(this);
    return true;
}

void PeerConnection::OnCancelMessage(uint32_t index, uint32_t begin, uint32_t length) {
    // Only an exact match is cancelled: a cancel of another length must not
    // drop the request the remote still waits for.
    const auto it = queued_.find(ServeKey(index, begin));
    if (it == queued_.end() || it->second.length != length) {
        Log("Got Cancel Unrequested: %z:%z->%z", uint64_t(index), uint64_t(begin), uint64_t(length));
        return;
    }
    queued_.erase(it);
    Log("Got Cancel: %z:%z->%z", uint64_t(index), uint64_t(begin), uint64_t(length));
    SendRejectFor(index, begin, length);
}

RequestSource::Issued PeerConnection::IssueNext() {
    // Cancelled requests leave their order entries behind; they are let go
    // here, so the order empties even when nothing else comes.
    if (serveDeferred_ || order_.empty()) return {0, kIdle};
    while (!order_.empty()) {
        const uint64_t key = order_.front();
        order_.pop_front();
        const auto it = queued_.find(key);
        if (it == queued_.end() || it->second.length == 0) {
            Log("Wont send piece %z, request was cancelled", key >> 32);
            continue;
        }
        const ServeItem first{uint32_t(key >> 32), uint32_t(key), uint32_t(it->second.length)};
        if (order_.empty() || first.length >= kMaxReadRun) {
            IssueRequest(first);
            return {first.length, order_.empty() ? kIdle : 0u};
        }
        if (!sorted_) {
            std::sort(order_.begin(), order_.end());
            sorted_ = true;
        }
        const uint64_t pieceLength = torrent_->GetPieceLength();
        auto run = std::make_shared<ServeRun>();
        run->push_back(first);
        uint64_t total = first.length;
        uint64_t end = uint64_t(first.index) * pieceLength + first.begin + first.length;
        while (!order_.empty() && total < kMaxReadRun) {
            const uint64_t next = order_.front();
            const auto found = queued_.find(next);
            if (found == queued_.end() || found->second.length == 0) {
                order_.pop_front();
                Log("Wont send piece %z, request was cancelled", next >> 32);
                continue;
            }
            if ((next >> 32) * pieceLength + uint32_t(next) != end) break;
            order_.pop_front();
            run->push_back(ServeItem{uint32_t(next >> 32), uint32_t(next), uint32_t(found->second.length)});
            total += found->second.length;
            end += found->second.length;
        }
        IssueRequests(std::move(run), total);
        return {total, order_.empty() ? kIdle : 0u};
    }
    return {0, kIdle};
}

void PeerConnection::IssueRequest(const ServeItem& item) {
    IssueRequests(std::make_shared<ServeRun>(1, item), item.length);
}

void PeerConnection::IssueRequests(std::shared_ptr<ServeRun> run, uint64_t total) {
    const ServeItem& first = run->front();
    const uint64_t offset = uint64_t(first.index) * torrent_->GetPieceLength() + first.begin;
    const std::weak_ptr<PeerConnection> weak = weak_from_this();
    torrent_->ReadChunks(offset, total,
                         [weak, run](const ErrorInfo& error, unsigned long piece, const DiskBuffer& buffer) {
                             const std::shared_ptr<PeerConnection> self = weak.lock();
                             if (self) self->OnRunRead(*run, error, piece, buffer);
                         });
}

void PeerConnection::OnRunRead(ServeRun& run, const ErrorInfo& error, uint64_t piece, const DiskBuffer& buffer) {
    if (run.empty()) return;
    // Disconnected while the read ran (a tunnel switch, the remote's close):
    // its requests were dropped with its torrent, which is not there to size
    // the piece; each is let go as a cancelled one.
    if (torrent_ == nullptr) {
        for (const ServeItem& item : run) AnswerRead(item, error, nullptr, 0);
        run.clear();
        return;
    }
    if (error.HasError() || buffer.GetBuffer() == nullptr) {
        // A refused read (too many pending) comes once for the whole run:
        // every request of it is answered, so none waits for ever and the
        // issuer gets all of its bytes back.
        const ErrorInfo failed = error.HasError() ? error : ErrorInfo(SE_TORRENT_FILE_CANT_SEED, "no data");
        for (const ServeItem& item : run) AnswerRead(item, failed, nullptr, 0);
        run.clear();
        return;
    }
    // The bytes start at the run's own offset in its first piece, at 0 in
    // the others, and at 0 when the piece came whole from an index read.
    const uint64_t span = buffer.GetSpanSize();
    uint64_t start = 0;
    if (piece == run.front().index && span != PieceSize(piece)) start = run.front().begin;
    size_t kept = 0;
    for (size_t i = 0; i < run.size(); ++i) {
        const ServeItem item = run[i];
        if (item.index != piece) {
            run[kept++] = item;
            continue;
        }
        if (item.begin >= start && item.begin + uint64_t(item.length) <= start + span) {
            AnswerRead(item, error, &buffer, item.begin - start);
        } else {
            AnswerRead(item, ErrorInfo(SE_TORRENT_FILE_CANT_SEED, "short read"), nullptr, 0);
        }
    }
    run.resize(kept);
}

void PeerConnection::AnswerRead(const ServeItem& item, const ErrorInfo& error, const DiskBuffer* data, uint64_t at) {
    const auto it = queued_.find(ServeKey(item.index, item.begin));
    if (it == queued_.end() || it->second.length == 0) {
        Log("Wont send piece %z, request was cancelled", uint64_t(item.index));
        // The read was started all the same: its bytes go back to the issuer.
        if (issuer_) issuer_->OnRequestDone(this, item.length);
        return;
    }
    const int64_t queuedUs = it->second.queuedUs;
    queued_.erase(it);
    if (socket_) {
        if (data == nullptr) {
            SendRejectFor(item.index, item.begin, item.length);
            Log("ReadFromDisk");
            // An overloaded reader is no reason for the remote to think this
            // side cannot seed: it only hears the reject.
            if (error.code != SE_SD_OPERATION_DELAYED && peer_version::Above2_11_5(RemoteVersion())) {
                const ByteVector payload = PeerWireMessages::EncodeError(SE_TORRENT_FILE_CANT_SEED);
                SendPacket(PeerConnData::QS_ERROR, payload.data(), payload.size());
            }
        } else if (syncPeer_) {
            Log("Sending Piece %z:%z->%z t:%d", uint64_t(item.index), uint64_t(item.begin), uint64_t(item.length),
                int(NowUs() - queuedUs));
            SendServedPiece(item.index, item.begin, item.length, *data, at, item.length);
            return;
        }
    }
    if (issuer_) issuer_->OnRequestDone(this, item.length);
}

void PeerConnection::SendServedPiece(uint32_t index, uint32_t begin, uint32_t length, const DiskBuffer& data,
                                     uint64_t at, uint64_t finished) {
    AlignedBufWithStorage* storage = data.GetBuffer();
    const uint64_t offset = data.GetStart() + at;
    Memory::Arena::Ptr loan = storage->AsNetworkBuffer(issuer_, offset, length);
    socket_->SendPiece(index, begin, Memory::ArenaSpan(storage->data() + offset, length, std::move(loan)));
    lastSend_ = CoreNow.load();
    if (issuer_) issuer_->OnRequestServed(this, finished, length);
    if (syncPeer_) syncPeer_->OnDataSent(length);
    if (torrent_ != nullptr) {
        torrent_->AddUploaded(length, finished == 0);
        torrent_->ReportBytesSent(length);
        torrent_->SetLastActivity(CoreNow.load());
    }
    MarkPieceServed(index);
}

void PeerConnection::SendRejectFor(uint64_t index, uint64_t begin, uint64_t length) {
    if (!socket_) return;
    socket_->SendReject(uint32_t(index), uint32_t(begin), uint32_t(length));
    lastSend_ = CoreNow.load();
    Log("Rejecting %z:%z->%z", index, begin, length);
}

void PeerConnection::StopServing() {
    if (issuer_) issuer_->RemoveSource(this);
    queued_.clear();
    order_.clear();
    sorted_ = false;
}
