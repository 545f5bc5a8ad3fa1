#pragma once
// A folder coordinator's reading of a cluster-transfer packet: the command
// picks the exchange, with the socket's remote member as sender; any other
// command is logged and dropped. Receiver has
//   OnLeaderMinTransferStateReq(ClusterTransferSocket&, std::span<const uint8_t>)
//   OnLeaderMinTransferStateResp(const PeerID&)
//   OnClusterFileAvailable(const PeerID&, std::span<const uint8_t>)
//   OnSameStorageReq(const PeerID&, std::span<const uint8_t>)
//   OnSameStorageResp(const PeerID&, std::span<const uint8_t>)
//
// Threads: the message thread, where the socket delivers.

#include "core/scale/ClusterTransferPkt.h"
#include "core/scale/ClusterTransferSocket.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace Scaleout {

// folderId: the folder's short identifier of the "CT[%R]" log lines.
template <class Receiver>
void DispatchClusterTransferPkt(Receiver& receiver, const ByteVector& folderId, ClusterTransferSocket& socket,
                                const ClusterTransferPkt& packet) {
    const PeerID& sender = socket.GetRemotePeer();
    switch (packet.GetCommand()) {
        case ClusterTransferPkt::LeaderMinTransferStateReq:
            receiver.OnLeaderMinTransferStateReq(socket, packet.GetBody());
            return;
        case ClusterTransferPkt::LeaderMinTransferStateResp:
            receiver.OnLeaderMinTransferStateResp(sender);
            return;
        case ClusterTransferPkt::ClusterFileAvailable:
            receiver.OnClusterFileAvailable(sender, packet.GetBody());
            return;
        case ClusterTransferPkt::SameStorageReq:
            receiver.OnSameStorageReq(sender, packet.GetBody());
            return;
        case ClusterTransferPkt::SameStorageResp:
            receiver.OnSameStorageResp(sender, packet.GetBody());
            return;
        default:
            LogPrint(LOG_GENERAL, "CT[%R]: unsupported request %d", &folderId, int(packet.GetCommand()));
            return;
    }
}

}  // namespace Scaleout
