// The connections one folder keeps to one remote agent: piece-transfer
// connections being set up and established, and the message connections
// made for the peer.
#include <algorithm>

#include "core/BaseTransfer.h"
#include "core/SyncPeer.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"

bool SyncPeer::OpenStream(const StreamFactory& factory, int kind) {
    if (transfer_ == nullptr) return false;
    return transfer_->OpenPeerStream(*this, factory, kind);
}

void SyncPeer::AddPeerConnection(PeerConnection* connection) { peerConnections_.push_back(connection); }

void SyncPeer::RemovePeerConnection(PeerConnection* connection) {
    auto it = std::find(peerConnections_.begin(), peerConnections_.end(), connection);
    if (it == peerConnections_.end()) return;
    *it = peerConnections_.back();
    peerConnections_.pop_back();
}

void SyncPeer::AddPendingPeerConnection(std::shared_ptr<PeerConnection> connection) {
    PeerConnection* key = connection.get();
    if (key != nullptr) pendingPeerConnections_[key] = std::move(connection);
}

void SyncPeer::RemovePendingPeerConnection(PeerConnection* connection) {
    auto it = pendingPeerConnections_.find(connection);
    if (it == pendingPeerConnections_.end()) return;
    // The connection may be inside its own call: let it finish first.
    std::shared_ptr<PeerConnection> keep = std::move(it->second);
    pendingPeerConnections_.erase(it);
}

void SyncPeer::OnBetterTunnel() {
    // Disconnecting edits the list (the last element fills the hole): work
    // on a copy and keep the order of the connections that stay.
    const std::vector<PeerConnection*> before = peerConnections_;
    for (PeerConnection* connection : before) {
        const std::shared_ptr<PeerConnection::Socket>& socket = connection->GetSocket();
        if (!socket || !socket->IsEncrypted()) continue;
        const std::shared_ptr<PeerConnection> keep = connection->weak_from_this().lock();
        connection->Disconnect("switching tunnels", SE_NET_GOT_BETTER_TUNNEL);
        RemovePeerConnection(connection);
    }
    std::vector<PeerConnection*> kept;
    for (PeerConnection* connection : before) {
        if (std::find(peerConnections_.begin(), peerConnections_.end(), connection) != peerConnections_.end())
            kept.push_back(connection);
    }
    peerConnections_ = std::move(kept);
}

void SyncPeer::AddMessageConnection(std::shared_ptr<PeerMessageConnection> connection) {
    if (connection) messageConnections_.push_front(std::move(connection));
}

void SyncPeer::OnMessageConnectionClosed(PeerMessageConnection* connection) {
    // The list may hold the last reference of the closing connection.
    std::list<std::shared_ptr<PeerMessageConnection>> removed;
    for (auto it = messageConnections_.begin(); it != messageConnections_.end();) {
        auto next = std::next(it);
        if (it->get() == connection) removed.splice(removed.end(), messageConnections_, it);
        it = next;
    }
    std::shared_ptr<PeerMessageConnection> keep;
    if (stateSyncConnection.get() == connection) keep = std::move(stateSyncConnection);
    if (otherMessageConnection.get() == connection) keep = std::move(otherMessageConnection);
    if (pendingAvailabilityRequest_.get() == connection && connection != nullptr) {
        keep = std::move(pendingAvailabilityRequest_);
        if (partialAvailability_ != nullptr) {
            ForgetAvailabilityRequest();
            SendAvailabilityMergeRequest();
        }
    }
}

void SyncPeer::Detach() {
    transfer_ = nullptr;
    pendingPeerConnections_.clear();
    if (std::shared_ptr<PeerMessageConnection> other = std::move(otherMessageConnection)) other->Close();
    if (std::shared_ptr<PeerMessageConnection> stateSync = std::move(stateSyncConnection)) stateSync->Close();
    // Closing reports back through OnMessageConnectionClosed, which edits
    // the list: take it first.
    std::list<std::shared_ptr<PeerMessageConnection>> connections = std::move(messageConnections_);
    messageConnections_.clear();
    for (const std::shared_ptr<PeerMessageConnection>& connection : connections) {
        connection->SetCallback(nullptr);
        connection->Close();
    }
}
