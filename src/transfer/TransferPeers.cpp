#include "transfer/BaseTransfer.h"

#include "core/SyncPeer.h"

void BaseTransfer::InitDiscovery() {}
void BaseTransfer::DisableDiscovery(bool) {}
void BaseTransfer::RestartDiscovery(bool) {}
void BaseTransfer::ComputeFolderId() {}
void BaseTransfer::CreateCluster(const BencodedDict&) {}
void BaseTransfer::ResetCluster(const BencodedDict&, bool) {}
void BaseTransfer::OnPeerFound(const PeerID&, const Scaleout::RemoteClusterID*, const SockAddr&, TRANSPORT, uint32_t,
                               const ByteVector&, TunnelConnection&, SyncPeerType) {}
void BaseTransfer::OnPeerLost(const PeerID&) {}
void BaseTransfer::OnAccessDenied(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR, const std::string&) {}
std::shared_ptr<SyncPeer> BaseTransfer::AddOrUpdatePeer(const PeerID&, const SockAddr&, TRANSPORT, uint32_t,
                                                        const ByteVector&, SyncPeerType,
                                                        const Scaleout::RemoteClusterID*, bool&) {
    return nullptr;
}
void BaseTransfer::RemovePeer(const PeerID&) {}
void BaseTransfer::AddKnownPeer(const PeerID&) {}
void BaseTransfer::RecountPeers() {}
void BaseTransfer::ApplyPriorityPeers(const std::string&) {}
void BaseTransfer::ApplySharedLocksServerPeer(const std::string&) {}
const FilesControllerListener::PeerRef& BaseTransfer::FindPeer(const PeerID& id) {
    for (const PeerRef& peer : peers)
        if (peer->GetPeerID() == id) return peer;
    static const PeerRef kNone;
    return kNone;
}
const FilesControllerListener::PeerRef& BaseTransfer::FindPeerForMessageConnection(const PeerID& id) {
    return FindPeer(id);
}
const FilesControllerListener::PeerRef& BaseTransfer::FindPeerOrKnown(const PeerID& id) { return FindPeer(id); }
std::vector<PeerID> BaseTransfer::ParsePeerIdList(const std::string&) { return {}; }
void BaseTransfer::NotifyPeerFound(const std::shared_ptr<SyncPeer>&) {}
void BaseTransfer::NotifyPeerLost(const std::shared_ptr<SyncPeer>&) {}
void BaseTransfer::NotifyPeerError(const std::shared_ptr<SyncPeer>&) {}
void BaseTransfer::OnActiveTunnelError(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR, const std::string&) {}
void BaseTransfer::OnTunnelSocketAcceptedNT(const PeerID&, uint32_t, TunnelledSocket*, uint8_t) {}
void BaseTransfer::OnNewTunnel(TunnelConnection&) {}
