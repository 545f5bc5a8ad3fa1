// Version 3 direct transfers over the agent's shared socket.
#include "torrent/DirectTorrentV3.h"

#include <utility>

#include "errors/SyncErrors.h"
#include "torrent/DirectTorrentV3Socket.h"
#include "torrent/TorrentPeer.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

DirectTorrent_v3::DirectTorrent_v3(std::shared_ptr<TransferSettings> settings)
    : DirectTorrent_v2(std::move(settings)) {}

DirectTorrent_v3::~DirectTorrent_v3() {
    // The base's last disconnect cannot reach this class: the peer's
    // waiting lists must not keep a pointer to a destroyed object.
    ForgetRequests();
}

bool DirectTorrent_v3::ConnectPeer(const std::shared_ptr<TorrentPeer>& peer) {
    if (!connections_.empty()) {
        Log("%S already connected", "ConnectPeer");
        return false;
    }
    std::shared_ptr<DirectTorrent_v3Socket> socket = peer->GetDirectTorrentSocket(this);
    if (!socket) {
        Log("%S failed to connect", "ConnectPeer");
        return false;
    }
    DataPipe* key = socket.get();
    connections_[key] = DirectConnection{peer, socket, false, false};
    downloadPeer_ = peer;
    // Otherwise the connected state, forwarded by the peer, sends it.
    if (socket->IsConnectedMT()) SendLogin(key);
    SetState(DOWNLOAD);
    return true;
}

void DirectTorrent_v3::ForgetRequests() {
    for (const auto& [pipe, connection] : connections_)
        if (connection.peer) connection.peer->CancelDirectTorrentRequest(pipe, this);
}

void DirectTorrent_v3::KillPeers(const char* reason) {
    ForgetRequests();
    if (!downloadPeer_) {
        // The seeding side answers every unserved request before it lets go:
        // with the prepared message when there is one, else with an error.
        if (localError_ == 0) localError_ = SE_TORRENT_INIT_ERROR;
        bool unserved = false;
        for (const auto& [pipe, connection] : connections_) unserved = unserved || !connection.sent;
        if (unserved) {
            BencodedDict error;
            BuildPayload(error);
            SerializeOutgoingData(0, error);
            DirectTorrent::SendOutgoingData(true);
        }
    }
    if (GetState() >= DOWNLOAD && IsSeeding() == bool(downloadPeer_))
        AssertFailed(QS_ASSERT_SOURCE("torrent/DirectTorrent"), 1020, kAssertCode);
    if (!connections_.empty() && localError_ != 0 && payload_.empty()) DirectTorrent::SendOutgoingData(true);
    DirectTorrent::KillPeers(reason);
    // The shared sockets stay open: their peers hold them.
    if (!IsDeleted() && IsSeeding() && connections_.empty()) ReleaseSeedTorrent();
}

bool DirectTorrent_v3::SendOutgoingData(bool errorOnly) {
    if (!DirectTorrent::SendOutgoingData(errorOnly)) return false;
    KillPeers("seeding complete");
    return true;
}

bool DirectTorrent_v3::OnIncomingConnection(const std::shared_ptr<TorrentPeer>& peer, std::shared_ptr<DataPipe> socket,
                                            uint64_t errorCode, bool wantsEntry) {
    Log("got incoming connection");
    if (!socket) return false;
    DataPipe* key = socket.get();
    connections_[key] = DirectConnection{peer, std::move(socket), false, wantsEntry};
    lastActivity_ = Now();
    localError_ = errorCode;
    SendOutgoingData(errorCode != 0);
    return true;
}

void DirectTorrent_v3::BuildPayload(BencodedDict& dict) {
    const std::string& path = GetWirePath();
    dict.InsertString("f", path.data(), int64_t(path.size()));
    DirectTorrent_v2::BuildPayload(dict);
}

void DirectTorrent_v3::OnPayloadFromPeer(BencodedDict&& parsed, Memory::ArenaSpan&& payload) {
    SetParsedPayload(std::make_unique<BencodedDict>(std::move(parsed)));
    DirectTorrent_v2::OnData(nullptr, std::move(payload));
}
