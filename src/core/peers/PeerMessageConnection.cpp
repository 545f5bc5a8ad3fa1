/*
 * Carries bencoded dictionaries between a peer's tunnel stream and one callback. Outgoing messages
 * are serialized, given a length prefix and queued on the socket. Incoming frames pass from the
 * network thread through the socket's message-thread overrides, which hold them back while no
 * listener is set, to OnData, which decodes them for the callback. A bad packet, a refused peer or
 * any state but connected ends in Fail, which delivers an empty dictionary and then runs Close.
 * Handlers that may run Close or the callback first take a shared pointer to the connection,
 * because either can release its last other owner.
 */
#include "core/peers/PeerMessageConnection.h"

#include <cstring>
#include <utility>

#include "core/peers/SyncFolderMergeController.h"
#include "core/peers/SyncPeer.h"
#include "errors/SyncErrors.h"
#include "net/ConnectionPool.h"
#include "net/TunnelConnection.h"
#include "util/bencode/benccompress.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/codec/ByteOrder.h"
#include "util/memory/MemArena.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kPmcLogMask = LOG_NET;
// The first two bytes of a zlib stream at default settings. No bencoded value starts with 0x78
// ('x'), so these bytes tell compressed packets from plain ones without a flag.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x9C};

// The merge allow-list; core message thread only.
struct AllowedMergePeers {
    // Tells "no list installed", which allows every peer, from an installed empty list, which
    // allows none.
    bool inForce = false;
    std::vector<PeerID> peers;
};

AllowedMergePeers& PmcAllowList() {
    static AllowedMergePeers list;
    return list;
}

}  // namespace

// ---- connection

PeerMessageConnection::PeerMessageConnection(std::shared_ptr<SyncPeer> peer, PeerMessageConnectionCallback* callback,
                                             std::string name)
    : peer_(std::move(peer)), callback_(callback), name_(std::move(name)) {
    LogPrint(kPmcLogMask, "PeerMsgConn[%p]: created %s", this, name_.c_str());
}

PeerMessageConnection::~PeerMessageConnection() {
    LogPrint(kPmcLogMask, "PeerMsgConn[%p]: destroyed %s cnt=%d", this, name_.c_str(), int(receivedCount_));
    // The socket is shared and can outlive the connection, so it must not keep a pointer to it. A
    // listener set by someone else is left alone.
    if (socket_ && socket_->GetListener() == this) socket_->SetListener(nullptr);
}

void PeerMessageConnection::SetMerge(std::unique_ptr<SyncFolderMergeController> merge) { merge_ = std::move(merge); }

std::unique_ptr<SyncFolderMergeController> PeerMessageConnection::TakeMerge() { return std::move(merge_); }

// 0 once Close has dropped the peer, which selects the uncompressed form.
uint32_t PeerMessageConnection::RemoteVersion() const { return peer_ ? peer_->GetVersion() : 0; }

bool PeerMessageConnection::Connect(OnConnected onConnected) {
    onConnected_ = std::move(onConnected);
    bool opened = false;
    if (peer_) opened = peer_->OpenStream([this](TunnelConnection* tunnel) { return MakeSocket(tunnel); },
                                          kTunnelCommand);
    // MakeSocket may have stored a socket before the stream failed to open; dropping it keeps the
    // return value truthful.
    if (!opened) socket_.reset();
    return socket_ != nullptr;
}

// Runs as the callback of OpenStream in Connect. The stream gets the raw pointer while socket_
// keeps shared ownership; null means the tunnel has no pool or its pool takes no new pipes.
DataPipe* PeerMessageConnection::MakeSocket(TunnelConnection* tunnel) {
    ConnectionPool* pool = tunnel != nullptr ? tunnel->owner() : nullptr;
    if (pool == nullptr || !pool->accepting() || pool->stopped()) return nullptr;
    auto* raw = new Socket(pool, this, tunnel->config());
    socket_ = std::static_pointer_cast<Socket>(DataPipe::MakeShared(raw));
    return raw;
}

void PeerMessageConnection::Accept(std::shared_ptr<Socket> socket) {
    // Both flags are set before the socket is attached, so a connected state that was waiting
    // finds incoming_ true and announces nothing.
    incoming_ = true;
    connected_ = true;
    socket_ = std::move(socket);
    if (socket_ && socket_->GetListener() == nullptr) socket_->Attach(this);
}

// Only the compressed form reserves the full 44 bytes in front; the plain form reserves 44 - 40 =
// 4, just enough for the length.
void PeerMessageConnection::SendMessage(const BencEntity& message) {
    if (!socket_) {
        ReportAssertFailure(QS_ASSERT_SOURCE("core/PeerMessageConnection"), __LINE__, kAssertCode);
        return;
    }
    // The length goes into the room in front of the payload: one buffer, no copy.
    Memory::ArenaSpan payload =
        RemoteVersion() >= kCompressedVersion
            ? Bencoding::SerializeCompressed(message, kSendInitialSize, kSendHeadroom)
            : Bencoding::SerializeReserved(message, kSendInitialSize, kSendHeadroom - 40);
    if (payload.empty()) {
        LogPrint(kPmcLogMask, "PeerMsgConn[%p]: cannot serialize message %s", this, name_.c_str());
        return;
    }
    // Taken before the span grows, so the prefix does not count its own four bytes. A payload of
    // 300 bytes goes out as 00 00 01 2C followed by the payload, 304 bytes in all.
    const uint64_t length = payload.length;
    payload.data -= 4;
    payload.length += 4;
    ByteOrder::StoreBE32(payload.data, length);
    socket_->QueueWrite(std::move(payload));
}

void PeerMessageConnection::Close() {
    // The peer record may hold the last other owner.
    const std::shared_ptr<PeerMessageConnection> self = weak_from_this().lock();
    if (socket_) {
        if (socket_->GetListener() == this) socket_->SetListener(nullptr);
        socket_.reset();
    }
    callback_ = nullptr;
    connected_ = false;
    if (peer_) {
        // peer_ is emptied before the peer is told, so a nested or repeated Close finds no peer
        // and does not notify twice.
        const std::shared_ptr<SyncPeer> peer = std::move(peer_);
        peer_.reset();
        peer->OnMessageConnectionClosed(this);
    }
}

void PeerMessageConnection::Fail() {
    // The callback runs while the peer and socket are still in place. It may call Close itself;
    // the call below then finds nothing left to do.
    if (callback_ != nullptr) callback_->OnPeerMessage(this, BencodedDict());
    Close();
}

void PeerMessageConnection::OnStateChanged(DataPipe*, DataPipe::State state, const DataPipeError&) {
    const std::shared_ptr<PeerMessageConnection> self = weak_from_this().lock();
    if (!self) return;
    LogPrint(kPmcLogMask, "PeerMsgConn[%p]: state changed %s %d", this, name_.c_str(), int(state));
    if (state != DataPipe::kConnected) {
        Fail();
        return;
    }
    // Checked ahead of the incoming_ test, so accepted connections are held to the list too.
    // Without a peer, a default PeerID is looked up.
    if (!IsMergePeerAllowed(peer_ ? peer_->GetPeerID() : PeerID())) {
        Fail();
        return;
    }
    if (incoming_) return;
    connected_ = true;
    if (onConnected_) {
        onConnected_(this);
    } else if (callback_ != nullptr) {
        callback_->OnPeerConnected(this);
    }
}

void PeerMessageConnection::OnData(DataPipe*, ByteVectorArenaAdapter&& packet) {
    const std::shared_ptr<PeerMessageConnection> self = weak_from_this().lock();
    if (!self) return;
    BencodedDict empty;
    // Starting from an empty dictionary makes a zero-length packet a valid, empty message: it is
    // counted and delivered, and the connection stays open.
    BencEntity result = empty;
    const char* word = "";
    bool decoded = true;
    if (packet.size() >= 3 && std::memcmp(packet.data(), kZlibHeader, sizeof(kZlibHeader)) == 0) {
        // Inflating stops at kBencMaxInflatedSize: a small bomb is an invalid packet.
        word = "compressed ";
        // decoded stays true on this path, so a failed inflation has to show in the type of the
        // result, which is tested below.
        result = Bencoding::DecodeCompressed(packet.data(), packet.size());
    } else if (!packet.empty()) {
        decoded = Bencoding::Decode(packet.data(), result, packet.data() + packet.size()) != nullptr;
    }
    // Well-formed bencoding is not enough: "i5e" decodes to an integer and still fails the
    // connection.
    if (decoded && result.GetType() == BENC_DICT) {
        ++receivedCount_;
        if (callback_ != nullptr) callback_->OnPeerMessage(this, static_cast<const BencodedDict&>(result));
        return;
    }
    LogPrint(kPmcLogMask, "PeerMsgConn[%p]: received invalid %smessage: %B", this, word,
             static_cast<const ByteVector*>(&packet));
    Fail();
}

// ---- allow-list

void PeerMessageConnection::SetAllowedMergePeers(std::vector<PeerID>&& peers) {
    // Replaces the whole list. Connections that are already up are not checked again, since the
    // list is read only when a state change arrives.
    AllowedMergePeers& list = PmcAllowList();
    list.peers = std::move(peers);
    list.inForce = true;
    std::string joined;
    for (const PeerID& id : list.peers) {
        if (!joined.empty()) joined += ", ";
        joined += id.ToString();
    }
    LogPrint(kPmcLogMask, "PMC: allow merge to [%s]", joined.c_str());
}

bool PeerMessageConnection::IsMergePeerAllowed(const PeerID& id) {
    const AllowedMergePeers& list = PmcAllowList();
    if (!list.inForce) return true;
    for (const PeerID& allowed : list.peers)
        if (allowed == id) return true;
    return false;
}

void PeerMessageConnection::ResetAllowedMergePeersForTesting() { PmcAllowList() = AllowedMergePeers(); }

// ---- socket

PeerMessageConnection::Socket::Socket(ConnectionPool* pool, ConnectionListener* listener,
                                      DataPipeMessageThreadConfig* config)
    : PipeConnection<ByteVectorArenaAdapter>(pool, listener, true, config) {}

PeerMessageConnection::Socket::~Socket() = default;

// ReadFrames cuts the stream by its length prefixes and calls back the framing hooks; OnFrame
// queues each whole packet for OnPacketMT.
void PeerMessageConnection::Socket::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data,
                                                        SocketPipe::WriteContinue* next) {
    ReadFrames(data, next);
}

void PeerMessageConnection::Socket::OnFrameTooLarge() {
    RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "PeerMessageConnection::Socket", "received packet with invalid size"));
}

void PeerMessageConnection::Socket::CloseMT(DataPipe* from) {
    // Turns a delivery already posted, and any later packet or state, into a no-op.
    closed_ = true;
    waiting_.clear();
    PipeConnection<ByteVectorArenaAdapter>::CloseMT(from);
}

void PeerMessageConnection::Socket::Attach(ConnectionListener* listener) {
    SetListener(listener);
    // With nothing waiting, MustWait turns false as soon as the listener is set, and events pass
    // straight through.
    if (waiting_.empty()) return;
    // Deletion also runs on the message thread, so the token cannot expire
    // between the check and the delivery.
    config()->Post([this, alive = LifeToken()] {
        if (!alive.expired()) DeliverWaiting();
    });
}

void PeerMessageConnection::Socket::DeliverWaiting() {
    // Tested anew each round because a delivered event may close the socket or remove its
    // listener. Without a listener the rest stays queued for the next Attach.
    while (!waiting_.empty() && !closed_ && GetListener() != nullptr) {
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        if (next.isState) {
            // Calls the base class directly: this class's own override would see the remaining
            // entries and queue the event again at the back.
            PipeConnection<ByteVectorArenaAdapter>::OnStateMT(next.state, next.error);
        } else {
            PipeConnection<ByteVectorArenaAdapter>::OnPacketMT(std::move(next.packet));
        }
    }
}

bool PeerMessageConnection::Socket::OnPacketMT(ByteVectorArenaAdapter&& packet) {
    if (closed_) return true;
    // Also true with a listener set while older events wait. If A and B are queued and C arrives
    // before the posted delivery runs, C goes behind them.
    if (MustWait()) {
        Waiting entry;
        entry.packet = std::move(packet);
        waiting_.push_back(std::move(entry));
        return true;
    }
    return PipeConnection<ByteVectorArenaAdapter>::OnPacketMT(std::move(packet));
}

void PeerMessageConnection::Socket::OnStateMT(State state, const DataPipeError& error) {
    if (closed_) return;
    // States share the queue with packets, so a disconnect that follows data is seen only after
    // that data.
    if (MustWait()) {
        Waiting entry;
        entry.isState = true;
        entry.state = state;
        entry.error = error;
        waiting_.push_back(std::move(entry));
        return;
    }
    PipeConnection<ByteVectorArenaAdapter>::OnStateMT(state, error);
}
