// Streams peers open inside tunnels, and the streams the transfer opens.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/status/FolderState.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "errors/SyncErrors.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "net/ConnectionPool.h"
#include "net/TunnelConnection.h"
#include "net/TunnelledSocket.h"
#include "core/scale/AlignmentConnection.h"
#include "core/scale/ClusterTransferSocket.h"
#include "core/scale/ClusterTransferT.h"
#include "torrent/DirectTorrent.h"
#include "torrent/DirectTorrentV3Socket.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/TorrentLoginRequisites.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferLog.h"
#include "core/transfer/TransferTypeDetector.h"
#include "util/bencode/bencoding.h"

namespace {

// Every log line written from this file goes out under this one mask.
constexpr uint32_t kStreamsLogMask = TransferLog::kFolderMask;

// Tunnel commands of the streams a transfer takes.
constexpr uint8_t kStreamGeneric = 1;
// 7 and 9 lead to the same switch in OnTunnelSocketAcceptedNT, so a peer may open a peer-wire
// stream with either number.
constexpr uint8_t kStreamPeerWire = 7;
constexpr uint8_t kStreamMessages = 8;
constexpr uint8_t kStreamPeerWireOther = 9;
// Goes through the same detector as kStreamGeneric, but with directOnly set: anything other than a
// login fails the stream instead of selecting another protocol.
constexpr uint8_t kStreamDirect = 10;
constexpr uint8_t kStreamDirectShared = 11;
constexpr uint8_t kStreamClusterTransfer = 21;
constexpr uint8_t kStreamClusterAlignment = 22;

// Direct-transfer error replies go to peers from this version on.
constexpr uint32_t kStreamsErrorReplyVersion = 0x02030000;

using StreamAcceptance = void (BaseTransfer::*)(std::shared_ptr<DataPipe>, const PeerID&);

}  // namespace

// ---- Streams peers open

namespace {

// Stacks socket (made by the caller on the stream's pool) on the stream and
// posts its acceptance; the task holds the transfer only weakly. A stream
// that ended before its acceptance ran is dropped, unless takeEnded: a
// message stream may have carried its whole conversation (one message, then
// the close), and its socket still holds what it read.
template <class Socket>
bool StreamsSwitch(TunnelledSocket* stream, Socket* raw, const PeerID& peer,
                   std::weak_ptr<BaseTransfer*> weakTransfer, StreamAcceptance accept, bool takeEnded = false) {
    // The shared pointer is made before raw is linked to the stream, so the socket has an owner
    // from its first callback. The posted task then carries that reference until the acceptance
    // has run.
    std::shared_ptr<DataPipe> socket = DataPipe::MakeShared(raw);
    raw->SetNextPipe(stream);
    raw->config()->Post([socket = std::move(socket), peer, weakTransfer = std::move(weakTransfer), accept,
                         takeEnded]() mutable {
        // Moved into a local so that each early return below lets go of the reference at once, not
        // when the task object itself is destroyed.
        std::shared_ptr<DataPipe> taken = std::move(socket);
        if (!takeEnded && taken->state() > DataPipe::kEstablished) return;
        // Locking keeps only the token alive, not the transfer its pointer names. Both tests are
        // needed: the token may be gone, or still be held somewhere with its pointer cleared.
        const std::shared_ptr<BaseTransfer*> transfer = weakTransfer.lock();
        if (!transfer || *transfer == nullptr) return;
        ((*transfer)->*accept)(std::move(taken), peer);
    });
    // True says that the stream was taken, not that the transfer accepted it. A refusal inside the
    // posted task comes too late to be returned and just drops the socket.
    return true;
}

// A stream without a pool counts as paused, so after a false result callers can use
// stream->owner() without another null test.
bool StreamsPoolPaused(TunnelledSocket* stream) { return stream->owner() == nullptr || stream->owner()->paused(); }

// New sockets deliver where the stream's tunnel does.
DataPipeMessageThreadConfig* StreamsConfig(TunnelledSocket* stream) {
    // A stream outside any tunnel gives null, and the socket constructors receive that null
    // unchanged.
    return stream->tunnel() != nullptr ? stream->tunnel()->config() : nullptr;
}

}  // namespace

// The pool is tested before the socket is allocated on it, and false leaves the stream with
// nothing stacked on it. The command goes unused, which is why 7 and 9 behave alike.
template <>
bool BaseTransfer::SwitchToPeerConnection<PeerConnection>(TunnelledSocket* socket, const PeerID& peer, uint8_t) {
    if (StreamsPoolPaused(socket)) return false;
    auto* raw = new PeerConnectionSocket(socket->owner(), nullptr, true, StreamsConfig(socket));
    return StreamsSwitch(socket, raw, peer, selfToken, &BaseTransfer::OnIncomingPeerConnection);
}

// The one switch here that passes takeEnded. If a peer sends a single message and closes before
// the posted task runs, the socket is past kEstablished by then but is still handed over, so its
// message can be read.
template <>
bool BaseTransfer::SwitchToPeerConnection<PeerMessageConnection>(TunnelledSocket* socket, const PeerID& peer,
                                                                 uint8_t) {
    if (StreamsPoolPaused(socket)) return false;
    auto* raw = new PeerMessageConnection::Socket(socket->owner(), nullptr, StreamsConfig(socket));
    return StreamsSwitch(socket, raw, peer, selfToken, &BaseTransfer::OnIncomingPeerMessageConnection, true);
}

// Unlike kStreamDirect, no login is read before the acceptance: the socket goes to the peer as it
// is.
template <>
bool BaseTransfer::SwitchToPeerConnection<DirectTorrent_v3>(TunnelledSocket* socket, const PeerID& peer, uint8_t) {
    if (StreamsPoolPaused(socket)) return false;
    auto* raw = new DirectTorrent_v3Socket(socket->owner(), nullptr, true, StreamsConfig(socket));
    return StreamsSwitch(socket, raw, peer, selfToken, &BaseTransfer::OnIncomingDirectTorrentV3);
}

// Chooses the reader of a new stream by its command. True means a pipe now sits on the stream;
// each false is returned before anything is attached or changed. For example, 9 becomes a
// PeerConnection, 1 goes to a detector, and 12 matches no case and is refused. The version matters
// only to the detector.
bool BaseTransfer::OnTunnelSocketAcceptedNT(const PeerID& id, uint32_t version, TunnelledSocket* socket,
                                            uint8_t command) {
    switch (command) {
        case kStreamGeneric:
        case kStreamDirect: {
            ConnectionPool* pool = socket->owner();
            if (pool == nullptr || pool->paused()) return false;
            // A direct stream begins with the login the detector reads.
            auto* raw =
                new TransferTypeDetector(pool, this, id, version, command == kStreamDirect, StreamsConfig(socket));
            auto detector = std::static_pointer_cast<TransferTypeDetector>(DataPipe::MakeShared(raw));
            // Registered before the detector is linked to the stream. Once linked it can receive
            // bytes, decide and post its own removal; if that ran before the insertion, it would
            // find no entry and the detector would stay in the set. The set also holds the owning
            // reference from here on.
            AddTypeDetector(std::move(detector));
            raw->SetNextPipe(socket);
            return true;
        }
        case kStreamPeerWire:
        case kStreamPeerWireOther:
            return SwitchToPeerConnection<PeerConnection>(socket, id, command);
        case kStreamMessages:
            return SwitchToPeerConnection<PeerMessageConnection>(socket, id, command);
        case kStreamDirectShared:
            return SwitchToPeerConnection<DirectTorrent_v3>(socket, id, command);
        case kStreamClusterTransfer: {
            // Tested before the time-out is changed, so a refused stream keeps the settings it
            // came with.
            if (StreamsPoolPaused(socket)) return false;
            // Quiet between announcements, as the opener's end is: no idle
            // time-out.
            socket->SetTimeout(true);
            // The coordinator's socket listener runs on the core thread.
            auto* raw = new Scaleout::ClusterTransferSocket(socket->owner());
            return StreamsSwitch(socket, raw, id, selfToken, &BaseTransfer::OnIncomingClusterTransfer);
        }
        case kStreamClusterAlignment: {
            if (StreamsPoolPaused(socket)) return false;
            auto* raw = new Scaleout::AlignmentConnection(socket->owner());
            return StreamsSwitch(socket, raw, id, selfToken, &BaseTransfer::OnIncomingClusterAlignment);
        }
        // An unknown number is refused rather than given to the detector: only kStreamGeneric asks
        // for the protocol to be recognized from its bytes.
        default:
            TransferLog::Folder(*this, kStreamsLogMask, "incoming stream %d from %04X refused: unknown kind",
                                int(command), id.ShortId());
            return false;
    }
}

// Traffic is counted at the bottom pipe of the tunnel's stack, not on the single streams carried
// above it. A tunnel without a terminal pipe goes uncounted.
void BaseTransfer::OnNewTunnel(TunnelConnection& tunnel) {
    // The tunnel's traffic counts for this transfer.
    if (DataPipe* bottom = tunnel.GetTerminalPipe()) bottom->AccountTraffic(this, 1);
}

void BaseTransfer::AddTypeDetector(std::shared_ptr<TransferTypeDetector> detector) {
    // The raw address is the key, so a detector can later be removed by passing its own this
    // pointer. The mapped shared pointer is what keeps it alive while it reads.
    TransferTypeDetector* key = detector.get();
    std::lock_guard<std::mutex> hold(typeDetectorsLock);
    typeDetectors[key] = std::move(detector);
}

// A detector that is not in the set is ignored, so the method can be called more than once for the
// same key.
void BaseTransfer::RemoveTypeDetector(TransferTypeDetector* detector) {
    // Declared outside the locked block so that it outlives the lock. If the detector were
    // destroyed under the lock, any call from its close back into these methods would deadlock,
    // since std::mutex is not recursive.
    std::shared_ptr<TransferTypeDetector> released;
    {
        std::lock_guard<std::mutex> hold(typeDetectorsLock);
        auto it = typeDetectors.find(detector);
        if (it == typeDetectors.end()) return;
        released = std::move(it->second);
        typeDetectors.erase(it);
    }
    // Released outside the lock: the pipe's release closes it.
}

// A snapshot that may be out of date on return. It includes detectors that have already chosen a
// protocol but whose posted removal has not run.
size_t BaseTransfer::GetTypeDetectorCount() const {
    std::lock_guard<std::mutex> hold(typeDetectorsLock);
    return typeDetectors.size();
}

// ---- Acceptance (core thread)

std::shared_ptr<SyncPeer> BaseTransfer::FindIncomingPeer(const PeerID& id, const char* kind) {
    // The local reference keeps the controller alive across both tests. While files are still
    // loading the stream is turned away, not queued, and the log shows the same "no fc" text as
    // for a missing controller.
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (!fc || !fc->AreFilesLoaded()) {
        TransferLog::Folder(*this, kStreamsLogMask, "incoming %s: no fc", kind);
        return nullptr;
    }
    const PeerRef& peer = FindPeer(id);
    if (!peer)
        TransferLog::Folder(*this, kStreamsLogMask, "incoming %s: unable to find peer %H", kind, id.bytes.data());
    // Returned by value, so the caller holds its own reference even if the peer list changes
    // during the acceptance. An unknown peer gives null, which callers must test.
    return peer;
}

void BaseTransfer::OnIncomingPeerConnection(std::shared_ptr<DataPipe> socket, const PeerID& id) {
    const std::shared_ptr<SyncPeer> peer = FindIncomingPeer(id, "pc");
    // Returning here gives up the reference that was moved in; nothing is sent to the peer.
    if (!peer) return;
    // The peer keeps the connection until its handshake is done.
    auto connection = std::make_shared<PeerConnection>(GetSettings(), this);
    // The cast is unchecked. It holds because the code that posts this method creates a
    // PeerConnectionSocket for it; each acceptance method must stay paired with its own socket
    // class in the same way.
    connection->AcceptIncoming(peer, std::static_pointer_cast<PeerConnectionSocket>(std::move(socket)));
}

void BaseTransfer::OnIncomingPeerMessageConnection(std::shared_ptr<DataPipe> socket, const PeerID& id) {
    TransferLog::Folder(*this, kStreamsLogMask, "recognized incoming PeerMessageConnection");
    const std::shared_ptr<SyncPeer> peer = FindIncomingPeer(id, "pmc");
    if (!peer) return;
    // The connection's peer is the tunnel's: the one its "id" must name.
    auto connection = std::make_shared<PeerMessageConnection>(peer, this, "incoming merge");
    // Added to the peer before Accept, so the peer already knows the connection when it starts on
    // what the socket has read. That may be a complete conversation whose stream has ended.
    peer->AddMessageConnection(connection);
    connection->Accept(std::static_pointer_cast<PeerMessageConnection::Socket>(std::move(socket)));
}

void BaseTransfer::OnIncomingDirectTorrent(std::shared_ptr<DataPipe> socket, const PeerID& id,
                                           const BencodedDict& login) {
    TransferLog::Folder(*this, kStreamsLogMask, "recognized incoming DirectTorrent connection");
    const std::shared_ptr<SyncPeer> peer = FindIncomingPeer(id, "dt");
    if (!peer) return;
    // The returned torrent is not needed here. When the login is refused, any error reply has been
    // sent by the time this returns.
    OnDirectTorrentLogin(peer, login, socket);
}

void BaseTransfer::OnIncomingDirectTorrentV3(std::shared_ptr<DataPipe> socket, const PeerID& id) {
    TransferLog::Folder(*this, kStreamsLogMask, "recognized incoming DirectTorrentV3 connection");
    const std::shared_ptr<SyncPeer> peer = FindIncomingPeer(id, "dtv3");
    if (!peer) return;
    // The socket is given to the peer, not to one torrent, because no login has named a file yet.
    peer->OnDirectTorrentSocketAccepted(std::static_pointer_cast<DirectTorrent_v3Socket>(std::move(socket)));
}

// Does not go through FindIncomingPeer, so it works while files are still loading and leaves an
// unknown id to the coordinator. Without a coordinator the socket is simply released.
void BaseTransfer::OnIncomingClusterTransfer(std::shared_ptr<DataPipe> socket, const PeerID& id) {
    TransferLog::Folder(*this, kStreamsLogMask, "recognized incoming ClusterTransfer connection");
    if (clusterTransfer)
        clusterTransfer->AcceptConnection(id, std::static_pointer_cast<Scaleout::ClusterTransferSocket>(std::move(socket)));
}

void BaseTransfer::OnIncomingClusterAlignment(std::shared_ptr<DataPipe> socket, const PeerID& id) {
    const PeerRef& peer = FindPeer(id);
    // An unknown peer, a peer of another type and a transfer without a coordinator all end here
    // with the same log text, so "not a cluster leader" does not tell which one it was.
    if (!peer || peer->GetType() != kPeerOtherClusterLeader || !clusterTransfer) {
        TransferLog::Folder(*this, kStreamsLogMask, "incoming alignment ignored from %04X, not a cluster leader",
                            id.ShortId());
        return;
    }
    TransferLog::Folder(*this, kStreamsLogMask, "recognized incoming alignment connection");
    auto connection = std::static_pointer_cast<Scaleout::AlignmentConnection>(std::move(socket));
    // Set before the hand-over, so the coordinator does not receive a connection that lacks its
    // remote peer.
    connection->SetRemotePeer(id);
    clusterTransfer->AcceptConnection(id, peer->GetClusterId(), std::move(connection));
}

// Returns the torrent only when it has been given the socket, and null for every refusal. A
// malformed login is dropped without an answer; a well-formed one that is refused may be answered
// with an error packet, depending on the peer's version.
BaseTorrentFile* BaseTransfer::OnDirectTorrentLogin(const std::shared_ptr<SyncPeer>& peer, const BencodedDict& login,
                                                    const std::shared_ptr<DataPipe>& socket) {
    // The exact size matters because the log call below gets only a bare pointer to these bytes.
    // Apart from that log line the value is not used: the peer is the one passed in.
    const ByteVector claimed = login.GetBytes("p");
    if (login.Get("s") == nullptr || login.Get("f") == nullptr || claimed.size() != PeerID::kSize) return nullptr;
    const ByteVector share = login.GetBytes("s");
    const std::string file = login.GetStringCopy("f");
    const TorrentLoginRequisites requisites = TorrentLoginRequisites::FromDict(login);
    TransferLog::Folder(*this, kStreamsLogMask, "got login - peer:%H share:%D info:%O file:\"%s\"", claimed.data(),
                        share.data(), int(share.size()), &requisites, file.c_str());

    // A null peer counts as version 0, which is below kStreamsErrorReplyVersion, so no error
    // packet is sent for it.
    const uint32_t version = peer ? peer->GetVersion() : 0;
    // Stays the answer for the first four refusals below. Only a failed load replaces it, with the
    // controller's own code.
    SYNC_ERROR code = SE_TORRENT_INIT_ERROR;
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    static const ByteVector kNoShare;
    const ByteVector& own = key != nullptr && key->secret != nullptr ? key->secret->GetShareID() : kNoShare;
    // The order matters: fc is tested for null before AreFilesLoaded is called on it, and the
    // torrent is looked up only after every cheaper test has passed.
    if (share != own) {
        TransferLog::Folder(*this, kStreamsLogMask, "load torrent failed: no such share id");
    } else if (folderState == nullptr || !folderState->CanUpload()) {
        TransferLog::Folder(*this, kStreamsLogMask, "load torrent failed: share can't seed");
    } else if (!fc) {
        TransferLog::Folder(*this, kStreamsLogMask, "load torrent failed: share has no fc");
    } else if (!fc->AreFilesLoaded()) {
        TransferLog::Folder(*this, kStreamsLogMask, "load torrent failed: fc is loading");
    } else {
        const SyncFilesController::TorrentLoad load =
            fc->GetTorrentForPath(file, requisites, peer_version::DirectTransferKind(version), version);
        BaseTorrentFile* torrent = load.torrent != nullptr ? static_cast<BaseTorrentFile*>(load.torrent) : nullptr;
        // dynamic_cast gives null for a null torrent as well as for one of another class, so both
        // cases fall through to the "can't load" branch.
        if (auto* direct = dynamic_cast<DirectTorrent*>(torrent)) {
            // Three answers become one flag, which is true only if the login says outright that it
            // has no hash: false gives true, while true and no answer both give false.
            const std::optional<bool> hasHash = requisites.HasHash();
            // load.error is passed on even though a torrent was found, so the torrent decides what
            // to do when both are present.
            direct->OnIncomingConnection(peer, socket, load.error, hasHash.has_value() && !*hasHash);
            return torrent;
        }
        TransferLog::Folder(*this, kStreamsLogMask, "load torrent failed: can't load");
        code = load.error;
    }
    // The code can be 0 when the load reported no error but gave a torrent of another class; then
    // there is nothing to send. On the version test, 0x0202FFFF gets no reply and 0x02030000 does.
    if (code != 0 && version >= kStreamsErrorReplyVersion && socket)
        DirectTorrent_v2::SendErrorPacket(*socket, code, file);
    return nullptr;
}

// The raw pointer is only compared and logged, never dereferenced, so a peer that has left the
// list ends at the log line. A match passes on the list's shared reference, which
// OnDirectTorrentLogin needs.
BaseTorrentFile* BaseTransfer::OnDirectTorrentLoginFromPeer(const SyncPeer* peer, const BencodedDict& login,
                                                            const std::shared_ptr<DirectTorrent_v3Socket>& socket) {
    for (const PeerRef& entry : peers) {
        if (entry.get() == peer) return OnDirectTorrentLogin(entry, login, socket);
    }
    TransferLog::Folder(*this, kStreamsLogMask, "load torrent failed: unable to find peer by ptr=%p",
                        static_cast<const void*>(peer));
    return nullptr;
}

// ---- Streams the transfer opens

std::shared_ptr<SyncDiscovery>& BaseTransfer::GetDiscoveryRef() {
    // One slot for the whole process, shared by all transfers and empty until someone assigns
    // through the returned reference.
    static std::shared_ptr<SyncDiscovery> slot;
    return slot;
}

const std::shared_ptr<SyncDiscovery>& BaseTransfer::GetDiscoveryRef(const ClusterCoordinator* holder) {
    // The process-wide slot is the fallback both for a missing coordinator and for one without a
    // cluster. The result is a reference that may hold null, so callers test it.
    if (holder != nullptr && holder->GetCluster()) return holder->GetCluster()->GetDiscovery();
    return GetDiscoveryRef();
}

const std::shared_ptr<SyncDiscovery>& BaseTransfer::GetSiblingDiscovery() const {
    return GetDiscoveryRef(clusterTransfer.get());
}

// Depends on the order of the enum: kPeerOtherClusterLeader and every later value use the
// transfer's own discovery, all earlier values the cluster's or the process-wide one. Where a new
// peer type is inserted therefore decides its route. Either result can be null.
SyncDiscovery* BaseTransfer::DiscoveryForPeerType(SyncPeerType type) const {
    // Members of this agent's own cluster are reached through the cluster's
    // discovery.
    if (type >= kPeerOtherClusterLeader) return discovery.get();
    return GetDiscoveryRef(clusterTransfer.get()).get();
}

bool BaseTransfer::OpenTunnelledConnection(SyncPeer* peer, std::function<DataPipe*(TunnelConnection*)> factory,
                                           uint8_t command) {
    if (peer == nullptr) return false;
    SyncDiscovery* through = DiscoveryForPeerType(peer->GetType());
    if (through == nullptr) return false;
    static const ByteVector kNoShare;
    const ByteVector& share = key != nullptr && key->secret != nullptr ? key->secret->GetShareID() : kNoShare;
    // factory is captured by reference, so the discovery has to call it before this call returns
    // and must not keep it. ConnectDirectTorrentV3Socket depends on the same rule, as it reads its
    // result straight afterwards.
    return through->OpenTunnelledConnection(
               peer->GetPeerID(), [&factory](TunnelConnection& tunnel) { return factory(&tunnel); }, command,
               share) != nullptr;
}

std::shared_ptr<DirectTorrent_v3Socket> BaseTransfer::ConnectDirectTorrentV3Socket(const PeerID& id) {
    // Filled in by the factory while the stream is being opened. It stays null if the factory is
    // not called or finds no usable pool.
    std::shared_ptr<DirectTorrent_v3Socket> result;
    const PeerRef& peer = FindPeer(id);
    if (!peer) {
        TransferLog::Folder(*this, kStreamsLogMask, "BaseTransfer::ConnectDirectTorrentV3Socket: peer %04X not found",
                            id.ShortId());
        return result;
    }
    // Opened as every other stream of the transfer is, so that whatever
    // carries the transfer's streams carries this one too.
    const bool opened = OpenTunnelledConnection(
        peer.get(),
        [&result](TunnelConnection* tunnel) -> DataPipe* {
            ConnectionPool* pool = tunnel != nullptr ? tunnel->owner() : nullptr;
            // Returning null offers no socket for the tunnel, and result stays empty.
            if (pool == nullptr || pool->paused()) return nullptr;
            // The third argument is false on the opening side; the sockets made for accepted
            // streams pass true.
            auto* raw = new DirectTorrent_v3Socket(pool, nullptr, false, tunnel->config());
            // result takes the owning reference, while the tunnel is given just the raw pointer.
            // Without it nothing here would keep the socket alive after the factory returns.
            result = std::static_pointer_cast<DirectTorrent_v3Socket>(DataPipe::MakeShared(raw));
            return raw;
        },
        DirectTorrent_v3Socket::kTunnelCommand);
    // A socket whose stream did not open carries nothing.
    if (!opened) result.reset();
    return result;
}

void BaseTransfer::GetConnectivityReport(BencodedDict& report) {
    // Both discoveries write into the same dictionary and either may be missing. With neither, the
    // report is left as the caller passed it.
    if (discovery) discovery->GetConnectivityReport(report);
    // The cluster's discovery writes last: a peer known to both keeps its entry.
    if (const std::shared_ptr<SyncDiscovery>& cluster = GetDiscoveryRef(clusterTransfer.get()))
        cluster->GetConnectivityReport(report);
}
