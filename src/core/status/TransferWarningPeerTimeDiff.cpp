/*
 * Ties a warning to one peer and keeps it alive while that peer's last error is the excessive time
 * difference. The peer id doubles as the mark of validity: once it is unset, IsValid fails.
 */
#include "core/status/TransferWarningPeerTimeDiff.h"

#include <algorithm>
#include <cstring>

#include "core/transfer/BaseTransfer.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferWarningFiles.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

TransferWarningPeerTimeDiff::TransferWarningPeerTimeDiff(const PeerID& peer) : peer_id(peer) {
    warning_type = kWarningPeerTimeDiff;
}

TransferWarningPeerTimeDiff::TransferWarningPeerTimeDiff(const BencodedDict& stored) : TransferWarning(stored) {
    const BencEntity* id = stored.Get("peer_id");
    // An id that is missing, of another type or of the wrong length leaves peer_id unset, so the
    // loaded warning is invalid instead of naming a wrong peer.
    if (id == nullptr || (id->GetType() != BENC_STRING && id->GetType() != BENC_BYTES)) return;
    const std::string_view bytes = id->GetStringView();
    if (bytes.size() == peer_id.bytes.size()) std::memcpy(peer_id.bytes.data(), bytes.data(), bytes.size());
}

bool TransferWarningPeerTimeDiff::IsValid() const { return TransferWarning::IsValid() && peer_id.IsSet(); }

int TransferWarningPeerTimeDiff::Recheck(BaseTransfer& transfer, bool) {
    for (const std::shared_ptr<SyncPeer>& peer : transfer.GetPeers()) {
        if (!peer || !(peer->GetPeerID() == peer_id)) continue;
        if (peer->GetLastErrorCode() == SE_MC_EXCESSIVE_TIME_DIFF) return 1;
        // The clocks agree again.
        peer_id = PeerID();
        return 0;
    }
    // A peer that is no longer in the folder's list ends the warning too, though its id is kept.
    return 0;
}

void TransferWarningPeerTimeDiff::Save(BencodeWriter& out) const {
    TransferWarning::Save(out);
    out.WriteCString("peer_id");
    out.WriteString(peer_id.bytes.data(), static_cast<uint32_t>(peer_id.bytes.size()));
}

void TransferWarningPeerTimeDiff::SerializeData(BencodedDict& data, BaseTransfer*, uint64_t) const {
    const std::string hex = peer_id.ToString();
    data.InsertString("peer_id", hex.data(), static_cast<int64_t>(hex.size()));
}
