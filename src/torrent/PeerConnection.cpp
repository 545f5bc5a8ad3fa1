/*
 * Runs one peer's session over one torrent: login, piece announcements, interest, message dispatch
 * and teardown. An outgoing connection is attached to its torrent when made and sends its login
 * once OnTorrentLoaded is called; an accepted one finds its torrent through the peer's login and
 * is attached only in OnTorrentLoaded. From then on OnData and Tick drive it, both ending in new
 * requests. The peer's bitmap, its count and the torrent's availability have to change together,
 * because Disconnect withdraws what the bitmap says. Disconnect clears torrent_, syncPeer_ and
 * socket_ and may run inside a handler, so code after such a call tests before it goes on.
 */
#include "torrent/PeerConnection.h"
#include "torrent/PeerWireMessages.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "net/ConnectionPool.h"
#include "torrent/PeerConnectionFolder.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerVersion.h"
#include "torrent/SyncPeerDisconnectThreadMessage.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentFolder.h"
#include "torrent/TorrentLoginRequisites.h"
#include "torrent/TorrentPeer.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

using namespace PeerConnData;

namespace {

// In CoreNow's units, for a connection that was given no settings.
constexpr int64_t kDefaultSyncedTimeout = 30;

// The last two bytes of the id, the earlier one high: an id ending in AB CD gives 0xABCD. Used for
// names and log lines only.
uint16_t ShortId(const PeerID& id) {
    return uint16_t(id.bytes[PeerID::kSize - 2] << 8 | id.bytes[PeerID::kSize - 1]);
}

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The test subtracts, since a + b would already have wrapped by the time it could be compared.
uint64_t AddSaturating(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// A connection that has sent nothing yet counts as active since it was
// made: its login waits for the pipe to connect, which takes a while on a
// busy machine, and the torrent's idle check must not end it meanwhile.
PeerConnection::PeerConnection(std::shared_ptr<TransferSettings> settings, PeerConnectionFolder* folder)
    : settings_(std::move(settings)), folder_(folder), lastSend_(CoreNow.load()) {
    // A placeholder: SetPeer replaces it once the peer is known.
    name_ = StrFormat("[0000] \"unknown-%p\"", this);
}

PeerConnection::~PeerConnection() {
    LogPrintMasked(kLogMask, "PC[%p][%p] ~PeerConnection socket=%p state=%d", this, torrent_, socket_.get(),
                   socket_ ? int(socket_->state()) : -1);
    // Disconnect empties syncPeer_, so the line after it acts for a connection that has a peer but
    // no socket, as CreateOutgoing leaves one when the pool is stopped.
    if (socket_) Disconnect("~PeerConnection");
    if (syncPeer_) syncPeer_->RemovePeerConnection(this);
    StopServing();
    // Never counted among the requesting connections once gone.
    SetPendingBytes(0);
    LogPrintMasked(kLogMask, "PC[%p][%p] deleted", this, torrent_);
}

void PeerConnection::Log(const char* fmt, ...) const {
    if (!IsLogMaskEnabled(kLogMask)) return;
    // Two pointers in brackets always fit.
    char prefix[64];
    const size_t length = StrFormatBuf(prefix, sizeof prefix, "PC[%p][%p] ", this, torrent_);
    va_list ap;
    va_start(ap, fmt);
    LogPrintPrefixedV(kLogMask, std::string_view(prefix, std::min(length, sizeof prefix - 1)), fmt, ap);
    va_end(ap);
}

// ---- creation

PeerConnection::Socket* PeerConnection::CreateOutgoing(TorrentFile* torrent, const std::shared_ptr<TorrentPeer>& peer,
                                                       ConnectionPool* pool, DataPipeMessageThreadConfig* config) {
    // Stays null when there is no pool or it has stopped. The connection is bound to its peer and
    // torrent all the same, so the caller has to test the result. The pointer returned is
    // borrowed: socket_ holds the socket.
    Socket* socket = nullptr;
    if (pool != nullptr && !pool->stopped()) {
        socket = new Socket(pool, this, false, config);
        TakeSocket(std::static_pointer_cast<Socket>(DataPipe::MakeShared(socket)));
    }
    connecting_ = true;
    SetPeer(peer);
    // Comes after TakeSocket, because Attach passes the piece count on only to a socket already in
    // place.
    Attach(torrent);
    Log("created outgoing: socket=%p tf=%p", socket, torrent);
    return socket;
}

void PeerConnection::AcceptIncoming(const std::shared_ptr<TorrentPeer>& peer, std::shared_ptr<Socket> socket) {
    SetPeer(peer);
    // The peer keeps the connection alive until its handshake completes.
    if (peer) {
        if (std::shared_ptr<PeerConnection> self = weak_from_this().lock()) peer->AddPendingPeerConnection(self);
    }
    if (socket->GetListener() == nullptr) socket->Attach(this);
    TakeSocket(std::move(socket));
    connecting_ = false;
    // Read back from socket_, as the move above left the parameter empty. The network thread is
    // called last, when the listener, the peer and connecting_ are all set.
    Socket* raw = socket_.get();
    raw->RunOnNetworkThread([raw] { raw->StackInitialized(); });
}

void PeerConnection::TakeSocket(std::shared_ptr<Socket> socket) { socket_ = std::move(socket); }

void PeerConnection::SetPeer(const std::shared_ptr<TorrentPeer>& peer) {
    // A null peer is taken too: the connection then keeps its placeholder name, and RemoteVersion
    // gives 0.
    syncPeer_ = peer;
    if (!peer) return;
    peer->AddPeerConnection(this);
    issuer_ = peer->GetRequestIssuer();
    const PeerID id = peer->GetPeerID();
    name_ = StrFormat("[0x%04X] \"%s\"", unsigned(ShortId(id)), peer->GetAddressString().c_str());
    RaiseRequestLimitToFloor();
}

void PeerConnection::Attach(TorrentFile* torrent) {
    torrent_ = torrent;
    pieceCount_ = torrent->GetPieceCount();
    // The peer holds nothing until it announces something. The bitmap is kept in whole 32-bit
    // words: 33 pieces take 8 bytes, though the wire form has 5. A zero peerPieceCount_ also tells
    // ReplacePeerPieces and Disconnect that the torrent has counted nothing for this peer yet.
    peerBitmap_.assign(StoredBitmapBytes(pieceCount_), 0);
    peerPieceCount_ = 0;
    if (socket_) socket_->SetPieceCount(pieceCount_);
    // The connection must already be owned by a shared_ptr here, or the torrent would be given an
    // empty weak pointer.
    torrent->AddPeerConnection(weak_from_this());
    RaiseRequestLimitToFloor();
}

uint32_t PeerConnection::RemoteVersion() const { return syncPeer_ ? syncPeer_->GetVersion() : 0; }

// False as well once Disconnect has dropped the socket, which is how LoadTorrent sees that a call
// it made ended the connection.
bool PeerConnection::SocketReady() const {
    if (!socket_) return false;
    const DataPipe::State state = socket_->state();
    return state == DataPipe::kConnected || state == DataPipe::kEstablished;
}

// ---- states

void PeerConnection::OnStateChanged(DataPipe*, DataPipe::State state, const DataPipeError&) {
    // Disconnect may let go of the last other reference; self keeps the object alive until the
    // handler returns.
    const std::shared_ptr<PeerConnection> self = shared_from_this();
    switch (state) {
        case DataPipe::kError:
        case DataPipe::kClosing:
            Disconnect("closed virtual socket");
            break;
        case DataPipe::kEstablished:
            OnLoginRead();
            break;
        case DataPipe::kConnected:
            // Despite its name the list takes outgoing connections here too; for these
            // OnTorrentLoaded then sends the login.
            if (connecting_ && torrent_ != nullptr) torrent_->AddIncomingConnection(self);
            break;
        default:
            break;
    }
}

void PeerConnection::OnLoginRead() {
    const Socket::LoginBlock& login = socket_->login();
    // A refusal can reach either side, so it is looked at before the two directions part.
    if (login.inUse && login.hasError) {
        Disconnect("got error from peer", login.error);
        return;
    }
    // This side's own login went out earlier, so the peer's login is the answer to it and the
    // opening messages can follow at once.
    if (connecting_) {
        if (torrent_ == nullptr) return;
        SendExtensionHandshake();
        SendPieceAnnouncement();
        return;
    }
    if (!login.inUse) {
        Disconnect("Login packet V1 not supported");
        return;
    }
    bool ok = false;
    const BencodedDict dict = Bencoding::DecodeDict(login.body.data(), login.body.size(), &ok);
    const TorrentLoginRequisites requisites = TorrentLoginRequisites::FromDict(dict);
    const PeerID id = syncPeer_ ? syncPeer_->GetPeerID() : PeerID();
    Log("got login [%04X] - info:%B file:\"%s\"", unsigned(ShortId(id)), &requisites.GetInfo(), login.path.c_str());
    // A copy, because login refers into the socket, and LoadTorrent may disconnect and so drop the
    // socket while the path is still in use.
    const std::string path = login.path;
    if (LoadTorrent(path, requisites)) {
        Log("Handshake completed, torrrent file=%p", torrent_);
        if (syncPeer_) syncPeer_->RemovePendingPeerConnection(this);
    }
}

bool PeerConnection::LoadTorrent(const std::string& path, const TorrentLoginRequisites& requisites) {
    const std::weak_ptr<PeerConnection> weak = weak_from_this();
    if (folder_ == nullptr || !folder_->CanLoadTorrents(BaseTorrentFile::kTorrentFile)) {
        // The error frame has to go out before Disconnect, which drops the socket and would leave
        // nothing to send it through. The other refusals keep the same order.
        SendLoginError(SE_TORRENT_INIT_ERROR);
        Disconnect("No such torrent");
        return false;
    }
    const std::shared_ptr<TorrentFolder> fc = folder_->GetTorrentFolder();
    if (!fc) {
        Log("load torrent failed: share has no fc");
        SendLoginError(SE_TORRENT_INIT_ERROR);
        Disconnect("No such torrent");
        return false;
    }
    // A refusal by policy gives the peer the same error code as a folder that cannot load
    // torrents.
    if (!UploadAllowed(*fc, path)) {
        SendLoginError(SE_TORRENT_INIT_ERROR);
        Disconnect("No such torrent");
        return false;
    }
    // An InfoV3 login that names no hash wants to be told the entry; the flag is kept for
    // OpeningMessages, which runs once the torrent has loaded.
    fileEntryWanted_ = requisites.GetKind() == TorrentLoginRequisites::InfoV3 && !*requisites.HasHash();
    const TorrentFolder::TorrentLoad load =
        fc->GetTorrentForPath(path, requisites, BaseTorrentFile::kTorrentFile, RemoteVersion());
    TorrentFile* torrent = nullptr;
    // The casts are unchecked, so the kind is tested first. A torrent of another kind is treated
    // as none found.
    if (load.torrent != nullptr && load.torrent->GetKind() == BaseTorrentFile::kTorrentFile)
        torrent = static_cast<TorrentFile*>(static_cast<BaseTorrentFile*>(load.torrent));
    if (torrent == nullptr) {
        // With no error code the peer gets no error frame and just sees the connection close.
        if (load.error != SE_NO_ERROR) SendLoginError(load.error);
        Disconnect("No such torrent");
        return false;
    }
    folder_->SetTorrentPriorityPolicy(torrent);
    torrent->AddIncomingConnection(shared_from_this());
    // The call above may have ended this connection. expired() is asked first, since SocketReady
    // reads members that would be gone with the object.
    return !weak.expired() && SocketReady();
}

bool PeerConnection::UploadAllowed(const TorrentFolder& fc, const std::string& path) const {
    // An unsafe path finds no entry: the files controller refuses it.
    if (!TorrentFolder::IsPeerPathSafe(path)) return true;
    const SyncFileEntry* entry = fc.FindEntryByRelativePath(path);
    const std::shared_ptr<const ShareContext> ctx = fc.GetShareContext();
    // The policy judges only an entry that is known together with its owner; whatever else is
    // wrong with the path is left to the load that follows.
    if (entry == nullptr || !ctx || !entry->IsOwnerKnown(*ctx)) return true;
    if (syncPeer_ && syncPeer_->IsPriorityServer()) return true;
    const std::vector<std::shared_ptr<TorrentPeer>> servers = folder_->GetOnlinePriorityServers();
    // With no priority server online there is none to ask, and the upload is allowed.
    if (servers.empty()) return true;
    bool allowed = false;
    // With the setting on, or no settings, the entry's remote copy flag decides alone. With it
    // off, each online server must hold the whole file: of two servers online with only one
    // holding it, the upload is denied.
    if (!settings_ || settings_->Get<bool>(tsid::allow_upload_if_any_of_predefined_peers_has_file)) {
        allowed = entry->HasFlag(SyncFileEntry::hasRemoteCopy);
    } else {
        allowed = std::all_of(servers.begin(), servers.end(),
                              [&](const std::shared_ptr<TorrentPeer>& server) { return server->HoldsWholeFile(*entry); });
    }
    if (!allowed) {
        const std::unique_ptr<StringSerializable> text = entry->GetFullPathFmt();
        Log("Deny uploading file %O because it is not found on priority peer(s) defined by network policy", text.get());
    }
    return allowed;
}

void PeerConnection::OnTorrentLoaded(TorrentFile* torrent, SYNC_ERROR error) {
    if (torrent == nullptr) {
        if (error != SE_NO_ERROR) SendLoginError(error);
        Disconnect("No such torrent");
        return;
    }
    // A second report, or one that comes after the socket went, does nothing: loginDone_ lets one
    // login through per connection.
    if (!SocketReady() || loginDone_) return;
    loginDone_ = true;
    if (connecting_) {
        SendLogin();
        return;
    }
    // An accepted connection gets its torrent only here, and until then OnData treats a packet as
    // out of order. The login goes out ahead of the opening messages.
    Attach(torrent);
    Log("Loaded torrent, handshake completed");
    SendLogin();
    OpeningMessages();
}

void PeerConnection::OpeningMessages() {
    SendExtensionHandshake();
    SendPieceAnnouncement();
    SendPeersList();
    if (fileEntryWanted_ && !torrent_->GetEntryCopy().HasNoHash()) SendFileEntry();
}

// ---- login

void PeerConnection::SendLogin() {
    if (!socket_ || torrent_ == nullptr) return;
    const uint32_t version = RemoteVersion();
    const ShareContext* ctx = torrent_->GetShareRecord().get();
    static const PeerID kNoPeer{};
    const PeerID& own = ctx != nullptr && ctx->folderKey ? ctx->folderKey->GetPeerID() : kNoPeer;
    // The version chooses the form of the login: a bencoded dictionary, or the fixed V1 handshake
    // below.
    if (peer_version::Above2_0_65535(version)) {
        BencodedDict dict;
        // Only versions that fail this test are sent the own peer id and the share id; later ones
        // get a login without them.
        if (!peer_version::Above2_8_65535(version)) {
            dict.InsertString("p", reinterpret_cast<const char*>(own.bytes.data()), PeerID::kSize);
            dict.InsertByteVector("s", torrent_->GetShareId());
        }
        const std::string path = torrent_->GetPathVector().GetPathWithDelimiter('/');
        dict.InsertString("f", path.data(), int64_t(path.size()));
        if (ctx != nullptr) {
            TorrentLoginRequisites::FromEntry(torrent_->GetEntryCopy(), version, *ctx).ToDict(dict);
        } else {
            TorrentLoginRequisites().ToDict(dict);
        }
        const PeerID remote = syncPeer_ ? syncPeer_->GetPeerID() : PeerID();
        Log("send login[%04X] - peer:%D file:\"%s\"", unsigned(ShortId(remote)), remote.bytes.data(),
            int(PeerID::kSize), path.c_str());
        socket_->SendLoginFrame(dict);
    } else {
        const ByteVector info = torrent_->GetEntryCopy().GetHash();
        // The V1 handshake has 48 bytes, 8 of them reserved, which leaves 40 for the info hash and
        // the peer id. A hash of another length has no place in it.
        if (info.size() != PeerID::kSize) {
            Log("info hash of %z bytes", uint64_t(info.size()));
            Disconnect("Internal error");
            return;
        }
        socket_->SendLoginV1(info.data(), own.bytes.data());
    }
    lastSend_ = CoreNow.load();
}

void PeerConnection::SendLoginError(SYNC_ERROR code) {
    // A peer on the V1 login gets no error frame. The callers disconnect right after, and that is
    // all it sees.
    if (!socket_ || !peer_version::Above2_0_65535(RemoteVersion())) return;
    BencodedDict dict;
    const std::string name = SyncErrorName(code);
    dict.InsertString("error", name.data(), int64_t(name.size()));
    socket_->SendLoginFrame(dict);
    lastSend_ = CoreNow.load();
}

void PeerConnection::SendExtensionHandshake() {
    if (torrent_ == nullptr) return;
    // A size of 0 says that the metadata is not loaded here; OnExtension on the other side takes
    // only a size above 0 as having it. The handshake is sent again when the piece count changes.
    const bool loaded = torrent_->IsMetadataLoaded();
    const ByteVector payload = PeerWireMessages::EncodeExtensionHandshake(loaded, loaded ? torrent_->GetMetadataInfo().size() : 0);
    SendPacket(QS_EXTENSION, payload.data(), payload.size());
}

void PeerConnection::SendPacket(uint8_t id, const void* bytes, uint64_t n) {
    if (!socket_) return;
    socket_->SendPacket(id, bytes, n);
    // CheckUsefulness measures the quiet time from this stamp, so a packet that had no socket to
    // go to must not renew it.
    lastSend_ = CoreNow.load();
}

// ---- messages

void PeerConnection::OnData(DataPipe*, IncomingPkt&& packet) {
    const std::shared_ptr<PeerConnection> self = shared_from_this();
    // torrent_ is null until Attach, and the handlers below use it without a test.
    if (torrent_ == nullptr) {
        Disconnect("Out of order packet");
        return;
    }
    switch (packet.id) {
        case QS_HAVE:
            if (!OnHave(packet.a)) Disconnect("QS_HAVE have >= _num_pieces");
            break;
        case QS_BITFIELD:
            if (!OnBitfield(packet.data, packet.length)) Disconnect("QS_BITFIELD size != _num_pieces");
            break;
        case QS_HAVE_ALL:
            OnHaveAll();
            break;
        case QS_HAVE_NONE:
            OnHaveNone();
            break;
        case QS_REQUEST:
            if (!DoRequestCmd(packet.a, packet.b, packet.c)) Disconnect("Invalid QS_REQUEST");
            break;
        case QS_PIECE:
            // The block's buffer is moved out here, so the packet no longer holds it afterwards.
            if (!OnPieceMessage(packet.a, packet.b, std::move(packet.buffer))) Disconnect("Invalid QS_PIECE");
            break;
        case QS_CANCEL:
            OnCancelMessage(packet.a, packet.b, packet.c);
            break;
        case QS_REJECT:
            if (!OnRejectMessage(packet.a, packet.b, packet.c)) Disconnect("Invalid QS_REJECT");
            break;
        case QS_EXTENSION:
            if (!OnExtension(packet.data, packet.length)) Disconnect("Invalid QS_EXTENSION");
            break;
        case QS_BAD_PIECE:
            if (!OnBadPieceMessage(packet.a)) Disconnect("Invalid QS_BAD_PIECE");
            break;
        case QS_PEERS_LIST:
            if (!OnPeersList(packet.data, packet.length)) Disconnect("Invalid QS_PEERS_LIST");
            break;
        case QS_FILE_ENTRY:
            if (!OnFileEntry(packet.data, packet.length)) Disconnect("Invalid QS_FILE_ENTRY");
            break;
        case QS_ERROR:
            if (!OnRemoteError(packet.data, packet.length)) Disconnect("Invalid QS_ERROR");
            break;
        // Ids without a handler are passed over and do not end the connection.
        default:
            break;
    }
    // A handler may have disconnected, which leaves torrent_ null. The flag is tested again before
    // the second call because the first may end the connection as well.
    if (!disconnected_) RequestMetadata();
    if (!disconnected_) RequestChunks();
}

bool PeerConnection::OnExtension(const uint8_t* data, uint64_t length) {
    PeerWireMessages::ExtensionMessage message;
    if (!PeerWireMessages::DecodeExtensionMessage(data, length, message)) return false;
    switch (PeerWireMessages::ClassifyExtendedId(message.extendedId)) {
        case PeerWireMessages::ExtendedKind::Handshake:
            break;
        case PeerWireMessages::ExtendedKind::UtMetadata:
            OnUtMetadata(message);
            return true;
        case PeerWireMessages::ExtendedKind::Ignored:
            return true;
        case PeerWireMessages::ExtendedKind::Invalid:
            return false;
    }
    PeerWireMessages::ExtensionHandshake handshake;
    if (!PeerWireMessages::ReadExtensionHandshake(message.dict, handshake)) return false;
    if (handshake.hasMetadataSize && handshake.metadataSize > 0) {
        // A size the torrent does not accept ends the connection through OnData.
        if (!torrent_->SetMetadataSize(uint64_t(handshake.metadataSize))) return false;
        flags_ |= kRemoteHasMetadata;
    }
    // A later handshake without the field keeps the value learned earlier. The result is held to 1
    // to 1024: 0 becomes 1, 250 stays, 5000 becomes 1024.
    const int64_t reqq = handshake.hasReqq ? handshake.reqq : int64_t(remoteReqq_);
    remoteReqq_ = reqq < 2 ? 1u : uint32_t(std::min<int64_t>(reqq, 1024));
    // Unlike the queue length above, a missing value goes back to 32768 and not to the earlier
    // one.
    remoteMaxRequest_ = uint32_t(handshake.hasMaxReq ? handshake.maxReq : 32768);
    if (handshake.hasUtMetadata) remoteUtMetadata_ = uint8_t(handshake.utMetadata & 0xFF);
    // This may disconnect. True is returned even so, as false would make OnData disconnect once
    // more, for the wrong reason.
    CheckUsefulness();
    return true;
}

bool PeerConnection::OnHave(uint32_t index) {
    if (index >= pieceCount_) return false;
    uint8_t* bitmap = peerBitmap_.data();
    // A repeated have is tolerated but not counted, or the peer's count would run ahead of the
    // bits set in its bitmap.
    if (TestBit(bitmap, index)) {
        Log("Got Bad Have %z", uint64_t(index));
        return true;
    }
    SetBit(bitmap, index);
    torrent_->OnHave(index);
    // A have can only add a reason for interest, so it is never withdrawn here; UpdateInterest
    // does that.
    if (!IsInterested() && torrent_->GetState() == BaseTorrentFile::DOWNLOAD && torrent_->WantsPiece(index)) {
        flags_ |= kInterested;
        Log("interested: %s", "true");
        PostPeerReport(false, SE_NO_ERROR, "", false);
    }
    if (SyncFileEntry* entry = torrent_->GetEntry()) {
        if (TorrentFolder* fc = torrent_->GetFilesControllerShared().get()) {
            // peerPieceCount_ is raised only further down, so the new piece is added here by hand.
            // The cap keeps the number within the int32_t argument.
            if (TorrentFolderListener* listener = fc->GetListener())
                listener->UpdatePeerFileInfo(
                    syncPeer_.get(), entry,
                    int32_t(std::min<uint64_t>(AddSaturating(peerPieceCount_, 1), uint64_t(INT32_MAX))));
        }
    }
    recentHaves_.push_back(index);
    if (recentHaves_.size() > kMaxRecentHaves) recentHaves_.pop_front();
    peerPieceCount_ = AddSaturating(peerPieceCount_, 1);
    CheckUsefulness();
    return true;
}

// Replaces the peer's whole bitmap and keeps the torrent's availability in step. The old bits are
// withdrawn before fill overwrites them, since afterwards nothing would tell which pieces had been
// counted for this peer.
template <class Fill>
void PeerConnection::ReplacePeerPieces(Fill fill) {
    uint8_t* bitmap = peerBitmap_.data();
    if (peerPieceCount_ != 0) torrent_->AddBitfieldAvailability(bitmap, -1);
    fill(bitmap);
    // fill may set bits past the last piece. A have-all over 10 pieces writes FF FF; this makes it
    // FF 03, and the count comes to 10.
    ClearUnusedBits(bitmap, pieceCount_);
    const uint64_t count = CountBits(bitmap, pieceCount_);
    torrent_->OnPeerPieces(*this, bitmap, count);
    torrent_->AddBitfieldAvailability(bitmap, +1);
    if (socket_ && socket_->IsLoggedIn()) UpdateInterest();
    // Holds the old count until here; OnPeerPieces is given the new one as an argument.
    peerPieceCount_ = count;
}

bool PeerConnection::OnBitfield(const uint8_t* bytes, uint64_t length) {
    const uint64_t size = BitmapBytes(pieceCount_);
    // The length must match exactly, as the copy below takes its size from the piece count: 10
    // pieces need 2 bytes, and 1 or 3 are refused.
    if (length != size) return false;
    ReplacePeerPieces([&](uint8_t* bitmap) { std::memcpy(bitmap, bytes, size); });
    CheckUsefulness();
    return true;
}

void PeerConnection::OnHaveAll() {
    // Kept beyond this message: when the piece count changes, OnPieceCountChanged fills the new
    // bitmap for a peer that has everything.
    flags_ |= kRemoteHasAll;
    const uint64_t size = BitmapBytes(pieceCount_);
    ReplacePeerPieces([&](uint8_t* bitmap) { std::memset(bitmap, 0xFF, size); });
    const uint64_t have = torrent_->GetHaveCount();
    // With partial seeding off, a partly complete torrent was announced as having nothing. Now
    // that the peer is known to have all, the announcement is repeated truthfully: with 40 of 100
    // pieces, QS_HAVE_NONE is followed by a bitfield.
    if (have != 0 && have < pieceCount_ && torrent_->IsLazyIndexing() && settings_ &&
        !settings_->Get<bool>(tsid::seed_partially_completed_files))
        SendPieceAnnouncement();
    CheckUsefulness();
}

void PeerConnection::OnHaveNone() {
    // Were the flag left set, the next change of the piece count would fill the bitmap with ones
    // again.
    flags_ &= ~uint32_t(kRemoteHasAll);
    ReplacePeerPieces([&](uint8_t* bitmap) { std::memset(bitmap, 0, peerBitmap_.size()); });
    CheckUsefulness();
}

void PeerConnection::OnPieceCountChanged(uint64_t count) {
    if (torrent_ == nullptr) return;
    // The old bits move into a bitmap of the new size first: the old holders
    // are withdrawn before the new ones are counted, so the torrent never
    // counts this peer twice, whichever count it reads the bitmap by.
    const uint64_t kept = BitmapBytes(std::min(count, pieceCount_));
    ByteVector next(StoredBitmapBytes(std::max(count, pieceCount_)), 0);
    if (kept != 0) std::memcpy(next.data(), peerBitmap_.data(), kept);
    // From 10 pieces to 20, two bytes are copied and bits 10 to 15 of the second are cleared, so
    // the new pieces start as not held.
    ClearUnusedBits(next.data(), std::min(count, pieceCount_));
    if (peerPieceCount_ != 0) torrent_->AddBitfieldAvailability(next.data(), -1);
    if ((flags_ & kRemoteHasAll) != 0) std::memset(next.data(), 0xFF, BitmapBytes(count));
    // Cut to size only now, as the withdrawal above needed room for the larger of the two counts.
    next.resize(StoredBitmapBytes(count));
    peerBitmap_ = std::move(next);
    pieceCount_ = count;
    uint8_t* bitmap = peerBitmap_.data();
    ClearUnusedBits(bitmap, count);
    if (socket_) socket_->SetPieceCount(count);
    // The handshake carries the metadata size, which may have become known together with the new
    // count.
    if (socket_ && socket_->IsLoggedIn()) SendExtensionHandshake();
    const uint64_t bits = CountBits(bitmap, count);
    torrent_->AddBitfieldAvailability(bitmap, +1);
    if (socket_ && socket_->IsLoggedIn()) UpdateInterest();
    peerPieceCount_ = bits;
    CheckUsefulness();
}

void PeerConnection::UpdateInterest() {
    if (torrent_ == nullptr) return;
    bool interested = false;
    // The wanted bitmap has the torrent's own piece count, so the two are compared only while the
    // counts agree.
    if (torrent_->GetState() == BaseTorrentFile::DOWNLOAD && torrent_->GetPieceCount() == pieceCount_) {
        // Requests still under way keep the interest up even when no wanted piece is left that the
        // peer holds.
        interested = !outstanding_.empty();
        const uint8_t* wanted = torrent_->GetWantedBitmap();
        const uint8_t* peer = peerBitmap_.data();
        const uint64_t size = BitmapBytes(pieceCount_);
        for (uint64_t i = 0; i < size && !interested; ++i) interested = (wanted[i] & peer[i]) != 0;
    }
    if (interested == IsInterested()) return;
    flags_ = interested ? flags_ | kInterested : flags_ & ~uint32_t(kInterested);
    Log("interested: %s", interested ? "true" : "false");
    // Lost interest is reported through the same argument as a disconnect. The test above lets
    // only changes through.
    PostPeerReport(!interested, SE_NO_ERROR, "", false);
}

// Ends a connection on which neither side has anything left for the other: two complete sides at
// once, two holders of the same pieces after a quiet spell. Where just one side has the metadata
// the connection stays, since it can still be passed on.
void PeerConnection::CheckUsefulness() {
    if (torrent_ == nullptr) return;
    const bool metadata = torrent_->IsMetadataLoaded();
    const bool remoteMetadata = (flags_ & kRemoteHasMetadata) != 0;
    const bool complete = torrent_->GetHaveCount() >= pieceCount_;
    if (!complete) {
        if (metadata != remoteMetadata) return;
    } else if (metadata || torrent_->IsHashRequired()) {
        if (peerPieceCount_ >= pieceCount_ && remoteMetadata == metadata) {
            Disconnect("Is seed");
            return;
        }
        if (metadata != remoteMetadata) return;
    } else if (remoteMetadata) {
        return;
    }
    // The torrent's bitmap has the torrent's own count of pieces: the two
    // compare only while the counts agree.
    if (torrent_->GetPieceCount() != pieceCount_) return;
    const uint64_t size = BitmapBytes(pieceCount_);
    // Whole bytes can be compared because the bits past the last piece are kept clear. With no
    // pieces the bitmaps count as equal and the timeout decides.
    if (size != 0 && std::memcmp(peerBitmap_.data(), torrent_->GetHaveBitmap(), size) != 0) return;
    const int64_t timeout = settings_ ? int64_t(settings_->Get<int>(tsid::peer_inactive_synced_timeout))
                                      : kDefaultSyncedTimeout;
    // Only what this side sends or queues puts the end off; messages received do not.
    if (CoreNow.load() - lastSend_ > timeout) Disconnect("Synced");
}

// ---- announcements

void PeerConnection::SendPieceAnnouncement() {
    if (torrent_ == nullptr) return;
    const uint64_t have = torrent_->GetHaveCount();
    const bool seedPartial = !settings_ || settings_->Get<bool>(tsid::seed_partially_completed_files);
    // Tested first, so a torrent with no pieces says it has none, although 0 of 0 would also pass
    // for complete. A partly complete one is announced as empty when partial seeding is off and
    // the peer is not known to have all.
    if (have == 0 || (have < pieceCount_ && (flags_ & kRemoteHasAll) == 0 && !seedPartial)) {
        SendPacket(QS_HAVE_NONE, nullptr, 0);
    } else if (have >= pieceCount_) {
        SendPacket(QS_HAVE_ALL, nullptr, 0);
    } else {
        SendPacket(QS_BITFIELD, torrent_->GetHaveBitmap(), BitmapBytes(pieceCount_));
    }
}

void PeerConnection::AnnouncePiece(uint32_t index) {
    if (torrent_ == nullptr || index >= pieceCount_) return;
    if (announced_.size() < BitmapBytes(pieceCount_)) announced_.resize(BitmapBytes(pieceCount_), 0);
    // A piece is announced once per connection, however often it is reported.
    if (TestBit(announced_.data(), index)) return;
    SetBit(announced_.data(), index);
    if (settings_ && !settings_->Get<bool>(tsid::seed_partially_completed_files)) return;
    if (!socket_) return;
    socket_->QueueHave(index, !outstanding_.empty(), SteadyMs());
    // Stamped when the have is queued; Tick stamps again when it leaves.
    lastSend_ = CoreNow.load();
}

void PeerConnection::Tick() {
    if (torrent_ == nullptr) return;
    UpdateInterest();
    // A picker that found nothing stopped requests until now.
    if (requestByteLimit_ == 0) RaiseRequestLimitToFloor();
    RequestChunks();
    // RequestChunks may have ended the connection, and the steps below need the torrent.
    if (disconnected_ || torrent_ == nullptr) return;
    MetadataTimeout();
    RequestMetadata();
    if (socket_ && socket_->PendingHaves() != 0) {
        socket_->FlushDueHaves(SteadyMs());
        // Haves not yet due stay queued, so an emptied queue is the sign that they were sent.
        if (socket_->PendingHaves() == 0) lastSend_ = CoreNow.load();
    }
}

// ---- the end

void PeerConnection::PostPeerReport(bool disconnected, SYNC_ERROR error, const char* reason, bool counted) {
    // The report names the torrent, so Disconnect posts it before torrent_ is cleared.
    if (torrent_ == nullptr) return;
    SyncPeerDisconnectThreadMessage::Post(torrent_, syncPeer_, disconnected, error, reason, counted ? 1 : 0);
}

void PeerConnection::Disconnect(const char* reason, SYNC_ERROR error) {
    // Read before anything is torn down, as the socket is let go at the end. A second Disconnect
    // finds the three pointers empty and has nothing left to undo.
    const int64_t socketError = socket_ ? int64_t(socket_->error().code()) : 0;
    const std::string errorName = SyncErrorName(error);
    LogPrintMasked(kLogMask, "PC[%p][%p] disconnect - reason: \"%s\", error: %s, socket error: %Ld", this, torrent_,
                   reason, errorName.c_str(), socketError);
    disconnected_ = true;
    // The sync peer's pending list may hold the last other reference.
    const std::shared_ptr<PeerConnection> self = weak_from_this().lock();
    StopServing();
    std::shared_ptr<PeerConnection> keep;
    if (torrent_ != nullptr) {
        // Noted before the requests are returned, for the report below: the drop is counted only
        // when a socket error cut off requests under way. A close with none outstanding is not.
        const bool requesting = !outstanding_.empty();
        ReturnAllRequests();
        ReturnMetadataRequests();
        // The withdrawal reads the bitmap, so it has to come before the bitmap is emptied.
        if (peerPieceCount_ != 0) torrent_->AddBitfieldAvailability(peerBitmap_.data(), -1);
        PostPeerReport(true, error, reason, requesting && socketError != 0);
        peerBitmap_ = ByteVector();
        pieceCount_ = 0;
        peerPieceCount_ = 0;
        // The torrent may hand back the last reference; keep holds it until this function has
        // finished with the members.
        keep = torrent_->RemovePeerConnection(this);
        torrent_ = nullptr;
    }
    // Moved out first, so syncPeer_ is already null while the peer takes the connection off its
    // lists.
    if (const std::shared_ptr<TorrentPeer> peer = std::move(syncPeer_)) {
        peer->RemovePeerConnection(this);
        peer->RemovePendingPeerConnection(this);
    }
    if (socket_) {
        // The socket may be held elsewhere and outlive this connection, so it must stop pointing
        // here before it is let go.
        socket_->SetListener(nullptr);
        socket_.reset();
    }
}
