// Streams peers open inside tunnels, and the streams the transfer opens.
#include "transfer/BaseTransfer.h"

void BaseTransfer::OnTunnelSocketAcceptedNT(const PeerID&, uint32_t, TunnelledSocket*, uint8_t) {}
void BaseTransfer::OnNewTunnel(TunnelConnection&) {}
bool BaseTransfer::OpenPeerStream(SyncPeer&, const std::function<DataPipe*(TunnelConnection*)>&, int) {
    return false;
}
std::shared_ptr<DirectTorrent_v3Socket> BaseTransfer::ConnectDirectTorrentV3Socket(SyncPeer&) { return nullptr; }
void BaseTransfer::OnDirectTorrentV3Request(SyncPeer&, const BencodedDict&,
                                            const std::shared_ptr<DirectTorrent_v3Socket>&) {}
