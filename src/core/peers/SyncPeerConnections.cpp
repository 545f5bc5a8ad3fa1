// The connections one folder keeps to one remote agent: piece-transfer
// connections being set up and established, the message connections made
// for the peer, and the direct-transfer sockets that every version 3
// download from the agent shares.
#include <algorithm>
#include <string>
#include <string_view>

#include "core/transfer/BaseTransfer.h"
#include "core/peers/SyncPeer.h"
#include "torrent/DirectTorrentV3.h"
#include "torrent/DirectTorrentV3Socket.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

bool SyncPeer::OpenStream(const StreamFactory& factory, int kind) {
    if (transfer_ == nullptr) return false;
    return transfer_->OpenTunnelledConnection(this, factory, static_cast<uint8_t>(kind));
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
    // A closed request is over however it closed: left in its slot it would
    // read as pending and hold back the next one.
    if (stateNotifyConnection.get() == connection) keep = std::move(stateNotifyConnection);
    for (auto it = activeRequests.begin(); it != activeRequests.end();) {
        if (it->get() != connection) {
            ++it;
            continue;
        }
        keep = std::move(*it);
        it = activeRequests.erase(it);
    }
    if (pendingAvailabilityRequest_.get() == connection && connection != nullptr) {
        keep = std::move(pendingAvailabilityRequest_);
        if (partialAvailability_ != nullptr) {
            // The answer clears the marks. After a close before it (an
            // error, the peer gone) the entries go again at once, but only
            // once: a peer whose folder cannot run closes every request
            // unanswered, and the same entries would go back and forth
            // without end. The task then tries once a second.
            const bool answered = !notifyRequestPending_ && !resolveRequestPending_;
            const bool retriedAlready = availabilityRequestUnanswered_;
            availabilityRequestUnanswered_ = !answered;
            ForgetAvailabilityRequest();
            if (answered || !retriedAlready)
                SendAvailabilityMergeRequest();
            else
                ScheduleAvailabilityMerge(false);
        }
    }
}

void SyncPeer::Detach() {
    transfer_ = nullptr;
    directTorrentSockets_.clear();
    pendingPeerConnections_.clear();
    // The transfer's task and requests call back into it: none may outlive
    // it, however long something else keeps this peer.
    stateTask.reset();
    if (std::shared_ptr<PeerMessageConnection> other = std::move(otherMessageConnection)) other->Close();
    if (std::shared_ptr<PeerMessageConnection> stateSync = std::move(stateSyncConnection)) stateSync->Close();
    if (std::shared_ptr<PeerMessageConnection> notify = std::move(stateNotifyConnection)) notify->Close();
    std::vector<std::shared_ptr<PeerMessageConnection>> requests = std::move(activeRequests);
    activeRequests.clear();
    for (const std::shared_ptr<PeerMessageConnection>& request : requests) request->Close();
    // Closing reports back through OnMessageConnectionClosed, which edits
    // the list: take it first.
    std::list<std::shared_ptr<PeerMessageConnection>> connections = std::move(messageConnections_);
    messageConnections_.clear();
    for (const std::shared_ptr<PeerMessageConnection>& connection : connections) {
        connection->SetCallback(nullptr);
        connection->Close();
    }
}

// ---- Shared direct-transfer sockets

SyncPeer::DirectTorrentSocketRecord* SyncPeer::FindDirectTorrentSocket(const DataPipe* socket) {
    for (DirectTorrentSocketRecord& record : directTorrentSockets_)
        if (record.socket.get() == socket) return &record;
    return nullptr;
}

void SyncPeer::StartDirectTorrentSocket(DirectTorrent_v3Socket& socket) {
    if (socket.GetListener() == nullptr) socket.Attach(this);
}

std::shared_ptr<DirectTorrent_v3Socket> SyncPeer::GetDirectTorrentSocket(DirectTorrent_v3* transfer) {
    if (directTorrentSockets_.empty()) {
        if (transfer_ == nullptr) return nullptr;
        std::shared_ptr<DirectTorrent_v3Socket> socket = transfer_->ConnectDirectTorrentV3Socket(GetPeerID());
        if (!socket) return nullptr;
        directTorrentSockets_.push_back(DirectTorrentSocketRecord{socket, {}});
        Log("Created new DTv3 socket for tf=%p ptr=%p", static_cast<void*>(transfer), static_cast<void*>(socket.get()));
    } else {
        Log("Using DTv3 socket=%p for tf=%p", static_cast<void*>(directTorrentSockets_.front().socket.get()),
            static_cast<void*>(transfer));
    }
    DirectTorrentSocketRecord& record = directTorrentSockets_.front();
    record.waiting[transfer->GetWirePath()].push_back(transfer);
    std::shared_ptr<DirectTorrent_v3Socket> socket = record.socket;
    StartDirectTorrentSocket(*socket);
    return socket;
}

void SyncPeer::OnDirectTorrentSocketAccepted(std::shared_ptr<DirectTorrent_v3Socket> socket) {
    if (!socket) return;
    Log("Accepted DTv3 socket=%p", static_cast<void*>(socket.get()));
    directTorrentSockets_.push_back(DirectTorrentSocketRecord{socket, {}});
    StartDirectTorrentSocket(*socket);
}

void SyncPeer::OnStateChanged(DataPipe* pipe, DataPipe::State state, const DataPipeError& error) {
    DirectTorrentSocketRecord* found = FindDirectTorrentSocket(pipe);
    if (found == nullptr) return;
    // The downloads may cancel their requests while they hear of it: take
    // the list first.
    std::vector<DirectTorrent_v3*> listeners;
    for (const auto& [path, waiting] : found->waiting)
        for (DirectTorrent_v3* transfer : waiting)
            if (transfer != nullptr) listeners.push_back(transfer);
    const std::shared_ptr<DirectTorrent_v3Socket> socket = found->socket;
    if (state > DataPipe::kEstablished) {
        directTorrentSockets_.erase(directTorrentSockets_.begin() + (found - directTorrentSockets_.data()));
    }
    for (DirectTorrent_v3* transfer : listeners) transfer->OnStateChanged(socket.get(), state, error);
}

void SyncPeer::OnData(DataPipe* pipe, DirectTorrent_v3Packet&& packet) {
    if (!packet.login.empty()) {
        DirectTorrentSocketRecord* record = FindDirectTorrentSocket(pipe);
        if (record == nullptr || transfer_ == nullptr) return;
        const std::shared_ptr<DirectTorrent_v3Socket> socket = record->socket;
        const BencodedDict login = Bencoding::DecodeDict(packet.login.data, packet.login.length);
        transfer_->OnDirectTorrentLoginFromPeer(this, login, socket);
        return;
    }
    HandleDirectTorrentResponse(pipe, std::move(packet.payload));
}

void SyncPeer::HandleDirectTorrentResponse(DataPipe* socket, Memory::ArenaSpan&& response) {
    bool ok = false;
    BencodedDict dictionary = Bencoding::DecodeDict(response.data, response.length, &ok);
    if (!ok) {
        Log("Malformed DTv3 response, failed to parse bencdict, ignored");
        return;
    }
    DirectTorrentSocketRecord* record = FindDirectTorrentSocket(socket);
    if (record == nullptr) return;
    const BencEntity* name = dictionary.Get("f");
    const std::string path = name != nullptr ? std::string(Bencoding::TextOf(*name)) : std::string();
    auto it = record->waiting.find(path);
    if (it == record->waiting.end() || it->second.empty()) {
        Log("Failed to find torrent for file=%S, skipped response", path.c_str());
        return;
    }
    DirectTorrent_v3* transfer = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) record->waiting.erase(it);
    if (transfer == nullptr) {
        Log("Skipped response for removed torrent for file=%S", path.c_str());
        return;
    }
    transfer->OnPayloadFromPeer(std::move(dictionary), std::move(response));
}

void SyncPeer::CancelDirectTorrentRequest(const DataPipe* socket, DirectTorrent_v3* transfer) {
    DirectTorrentSocketRecord* record = FindDirectTorrentSocket(socket);
    if (record == nullptr) return;
    auto it = record->waiting.find(transfer->GetWirePath());
    if (it == record->waiting.end()) return;
    auto entry = std::find(it->second.begin(), it->second.end(), transfer);
    if (entry != it->second.end()) *entry = nullptr;
}

void SyncPeer::OnRequestFinished(const PeerMessageConnection* request) {
    // The slots may hold the last reference of the request.
    std::shared_ptr<PeerMessageConnection> keep;
    auto it = std::find_if(activeRequests.begin(), activeRequests.end(),
                           [&](const std::shared_ptr<PeerMessageConnection>& r) { return r.get() == request; });
    if (it != activeRequests.end()) {
        keep = std::move(*it);
        activeRequests.erase(it);
    }
    if (stateSyncConnection.get() == request) keep = std::move(stateSyncConnection);
    if (stateNotifyConnection.get() == request) keep = std::move(stateNotifyConnection);
}
