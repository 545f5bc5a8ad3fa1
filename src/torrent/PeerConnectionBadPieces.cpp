// Bad pieces between two agents: a remote's report that a piece we served
// failed its hash check, and our report of a piece a remote sent us.

#include <algorithm>
#include <cstdint>

#include "events/PeerID.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentPeer.h"
#include "util/codec/ByteOrder.h"

void PeerConnection::MarkPieceServed(uint32_t index) {
    const size_t byte = index / 8;
    if (servedBits_.size() <= byte) servedBits_.resize(std::max<size_t>(byte + 1, (pieceCount_ + 7) / 8), 0);
    servedBits_[byte] = uint8_t(servedBits_[byte] | 1u << (index % 8));
}

bool PeerConnection::WasPieceServed(uint64_t index) const {
    const uint64_t byte = index / 8;
    return byte < servedBits_.size() && (servedBits_[byte] >> (index % 8) & 1) != 0;
}

uint16_t PeerConnection::GetRemoteShortId() const {
    if (!syncPeer_) return 0;
    const PeerID id = syncPeer_->GetPeerID();
    return uint16_t(id.bytes[PeerID::kSize - 2] << 8 | id.bytes[PeerID::kSize - 1]);
}

void PeerConnection::SendBadPiece(uint32_t index) {
    Log("Bad piece %z", uint64_t(index));
    uint8_t payload[4];
    ByteOrder::StoreBE32(payload, index);
    SendPacket(PeerConnData::QS_BAD_PIECE, payload, sizeof(payload));
}

bool PeerConnection::OnBadPieceMessage(uint32_t index) {
    Log("got bad piece %z", uint64_t(index));
    // A piece the file does not have is no report at all.
    if (torrent_ == nullptr || index >= pieceCount_ || index >= torrent_->GetPieceCount()) return false;
    // Only a piece we sent this remote is worth a look: anything else would
    // let it make us hash pieces at will.
    if (WasPieceServed(index)) torrent_->OnBadPieceFromPeer(shared_from_this(), index);
    return true;
}
