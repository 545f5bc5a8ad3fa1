/*
 * Carries the first exchange over a new tunnel: a bencoded packet behind a 4-byte length, followed
 * by bytes kept for whoever takes the tunnel over. Outgoing checks are built on a service
 * connection and returned to the caller; incoming ones wait in a shared map, which owns them until
 * they are taken or forgotten. Bytes are framed on the network thread and queued as packets for
 * the message thread, where the callback is taken out atomically and told the outcome. An incoming
 * check finds its callback through the discovery registered for the connection's identity.
 */
#include "net/TunnelCheckConnection.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeInfo.h"
#include "net/EncryptHandler.h"
#include "net/EncryptHandlerPipe.h"
#include "net/InProcPipe.h"
#include "net/NetCoreLink.h"
#include "net/NetGlobals.h"
#include "net/ServiceConnection.h"
#include "net/SyncDiscoveryRegistration.h"
#include "net/util/InterfaceBindings.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/bencode/bencstream.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"
#include "util/process/UnexpectedErrors.h"

namespace {

constexpr uint32_t kCheckTrace = LOG_DETAIL | LOG_NET;
constexpr uint32_t kCheckWarning = LOG_INFO | LOG_NET;
constexpr int64_t kDefaultTimeoutSeconds = 30;

// The error codes of the wire, both directions.
constexpr int32_t kWireUnknown = 1;
// Both ends must agree on these numbers. WireCodeOf and ErrorOfWireCode translate them in the two
// directions and have to be changed together.
constexpr int32_t kWireRequestRestart = 2;
constexpr int32_t kWirePeerDisallowed = 3;
constexpr int32_t kWireProtocolDisabled = 4;

[[noreturn]] void CheckAssert(int line) {
    AssertFailed(QS_ASSERT_SOURCE("net/TunnelCheckConnection"), line, kAssertCode);
}

// Falls back to 30 seconds without settings. The constructor passes its own argument here, so this
// has to run before that argument is moved into settings_.
int64_t TimeoutOf(const std::shared_ptr<TransferSettings>& settings) {
    if (settings == nullptr) return kDefaultTimeoutSeconds;
    return settings->Get<int>(tsid::net_default_timeout);
}

// The incoming checks no discovery has taken yet, kept alive here.
struct PendingChecks {
    // Guards the map only. Checks are released outside it, because a release may close a
    // connection.
    std::mutex lock;
    // The raw pointer lets a check look itself up by its own address; the shared pointer beside it
    // keeps that address valid as long as the entry exists.
    std::map<const TunnelCheckConnection*, std::shared_ptr<TunnelCheckConnection>> map;
};

// Allocated once and not deleted, so threads that still run while static objects are destroyed can
// use it.
PendingChecks& Pending() {
    static PendingChecks* pending = new PendingChecks();
    return *pending;
}

}  // namespace

// ---- construction

TunnelCheckConnection::TunnelCheckConnection(ConnectionPool* pool, bool incoming, const PeerID& peer,
                                             std::shared_ptr<TransferSettings> settings,
                                             TunnelCheckConnectionCallback* callback, const PeerID& wantedLocal,
                                             DataPipeMessageThreadConfig* config)
    : DataPipePktReader<ByteVectorArenaAdapter>(pool, incoming, config),
      callback_(callback),
      incoming_(incoming),
      timeout_(TimeoutOf(settings)),
      localSc_(settings != nullptr && settings->Get<bool>(tsid::tunnel_compress_stream) ? 1 : 0),
      wanted_(wantedLocal),
      settings_(std::move(settings)) {
    SetPeer(peer);
}

TunnelCheckConnection::~TunnelCheckConnection() {
    extra_.clear();
    body_ = ByteVectorArenaAdapter();
}

void TunnelCheckConnection::SetPeer(const PeerID& peer) {
    peer_ = peer;
    // The short id has an atomic copy of its own, since LookUpDiscovery changes the peer on the
    // message thread while log lines are written from the network thread.
    shortId_.store(static_cast<uint16_t>(peer.ShortId()), std::memory_order_relaxed);
}

// ---- outgoing

std::shared_ptr<TunnelCheckConnection> TunnelCheckConnection::StartOutgoing(
    const SockAddr& address, TRANSPORT transport, uint16_t route, TunnelCheckConnectionCallback* callback,
    std::shared_ptr<FolderKey> key, const PeerID& remote, std::shared_ptr<TransferSettings> settings) {
    // On these two transports the address belongs to a relay, so it says nothing about where the
    // peer is.
    const bool relayed = transport == PROXY || transport == PROXY_UTP3;
    // An accepted in-process pair goes to the answering side's checks, for
    // the identity this side is connecting to.
    InProcTarget inProc;
    inProc.destination = remote;
    inProc.accept = [remote](InProcPipe* accepting, const InProcPool::Identity&) {
        AcceptFromListener(std::unique_ptr<DataPipe, DataPipeDeleter>(accepting), remote);
    };
    ServiceConnectRequest request(settings, Net::GetTransferLinks(), ConfigAddress(address), transport,
                                  transport == INPROC ? &inProc : nullptr);
    request.serviceEndpoint = ConfigAddress(address);
    request.details.peer = relayed || key == nullptr ? remote : key->GetPeerID();
    request.details.tcpManagerIndex = route;

    const bool lan = Net::IsLanAddress(address);
    // A relayed tunnel is always encrypted: the address is the relay's.
    const bool encrypt = relayed || !lan || settings == nullptr || settings->Get<bool>(tsid::lan_encrypt_data);
    if (encrypt) {
        // The SRP option is that choice: an SRP tunnel encrypts after its
        // handshake, as the accepting side expects of a peer off the LAN.
        request.handler =
            CreateOutgoingEncryptHandler(settings, key, remote, transport, encrypt, EncryptHandler::kClient);
        // A missing handler ends the attempt; falling through would leave a connection that should
        // be encrypted without encryption.
        if (request.handler == nullptr) {
            LogPrint(kCheckWarning, "tunnel check %A/%s failed to open socket", &address, TransportName(transport));
            return nullptr;
        }
    } else {
        request.plain = true;
    }

    EncryptHandlerPipe* top = CreateServiceConnection(request);
    if (top == nullptr) {
        LogPrint(kCheckWarning, "tunnel check %A/%s failed to open socket", &address, TransportName(transport));
        return nullptr;
    }
    // The check is created on the pool of the pipe below it, so that the whole chain belongs to
    // one pool.
    ConnectionPool* pool = top->owner();
    if (!pool->accepting()) {
        // Nothing owns the pipe yet at this point, so it has to be deleted by hand; further down
        // the check is bound on top of it.
        top->DeletePipePtr();
        return nullptr;
    }
    auto* check = new TunnelCheckConnection(pool, false, remote, settings, callback);
    // The chain is bound and shared before the start is posted: the network thread may run it at
    // once, and the life token is taken from an object that is already shared.
    check->BindWithNext(top);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(check);
    check->RunOnNetworkThread([check, alive = check->LifeToken()] {
        // The caller may have dropped the check in the meantime, and then the raw pointer must not
        // be used.
        if (!alive.expired()) check->StackInitialized();
    });
    LogPrint(kCheckTrace, "tunnel check %p to %A/%s:%d", static_cast<void*>(check), &address, TransportName(transport),
             int(route));
    // Shares ownership with the pipe's own pointer but has the type of the check, so there is a
    // single reference count.
    return std::shared_ptr<TunnelCheckConnection>(held, check);
}

// ---- incoming

bool TunnelCheckConnection::IsIncomingRefused() {
    // Without a message thread nothing could deliver the handshake. A missing core link alone does
    // not refuse, whereas a link that is shutting down, or whose message thread has stopped, does.
    if (DataPipeMessageThreadConfig::GetDefault() == nullptr) return true;
    NetCoreLink* link = Net::GetCoreLink();
    return link != nullptr && (link->IsShuttingDown() || !link->IsMessageThreadRunning());
}

void TunnelCheckConnection::AcceptFromListener(std::unique_ptr<DataPipe, DataPipeDeleter> socket,
                                               const PeerID& wantedLocal) {
    // Returning here destroys the socket through its deleter.
    if (IsIncomingRefused()) return;
    NetCoreLink* link = Net::GetCoreLink();
    // The flag is false, so the work is posted to the message thread and does not run on the
    // listener's thread.
    ProcessIncoming(std::move(socket), link != nullptr ? link->GetRootSettings() : nullptr, false, wantedLocal);
}

void TunnelCheckConnection::ProcessIncoming(std::unique_ptr<DataPipe, DataPipeDeleter> socket,
                                            std::shared_ptr<TransferSettings> settings, bool onMessageThread,
                                            const PeerID& wantedLocal) {
    // Shared, so that a body that never runs still releases the socket.
    auto held = std::make_shared<std::unique_ptr<DataPipe, DataPipeDeleter>>(std::move(socket));
    // The captured settings and identity travel with the body, which may run after this function
    // has returned. It is mutable so that the settings can be moved on into the check.
    auto body = [held, settings = std::move(settings), wantedLocal]() mutable {
        DataPipe* socketPipe = held->get();
        if (socketPipe == nullptr) return;
        ConnectionPool* pool = socketPipe->owner();
        NetCoreLink* link = Net::GetCoreLink();
        // Asked again although AcceptFromListener has already checked: the body may have been
        // queued while the shutdown began or the pool stopped accepting.
        if ((link != nullptr && link->IsShuttingDown()) || pool == nullptr || !pool->accepting()) {
            held->reset();
            return;
        }
        // An incoming check starts with an empty peer and no callback; LookUpDiscovery supplies
        // both once the connection has an identity.
        auto* check = new TunnelCheckConnection(pool, true, PeerID(), std::move(settings), nullptr, wantedLocal);
        std::shared_ptr<DataPipe> shared = DataPipe::MakeShared(check);
        {
            PendingChecks& pending = Pending();
            std::lock_guard<std::mutex> hold(pending.lock);
            // Entered before the network thread hears of the check. The map is its only lasting
            // owner, and without the entry it would be destroyed when this body ends.
            pending.map[check] = std::shared_ptr<TunnelCheckConnection>(shared, check);
        }
        check->RunOnNetworkThread([check, alive = check->LifeToken(), held] {
            // The socket changes hands only if the check still exists. Otherwise the shared holder
            // keeps it and releases it together with this closure.
            if (!alive.expired()) check->Accept(held->release());
        });
    };
    // The caller is already on the right thread, so the check is in the map when this returns.
    if (onMessageThread) {
        body();
        return;
    }
    DataPipeMessageThreadConfig* thread = DataPipeMessageThreadConfig::GetDefault();
    // The body has its own copy of the holder, so this one is still valid after the move and can
    // release the socket if nobody will run the body.
    if (thread == nullptr || !thread->Post(std::move(body))) held->reset();
}

void TunnelCheckConnection::Accept(DataPipe* socket) {
    if (socket->state() > kEstablished) {
        LogPrint(kCheckTrace, "TunnelCheck[%p][%04X]: Accept() called for already closed pipe, error %Lu",
                 static_cast<void*>(this), ShortId(), static_cast<uint64_t>(socket->error().code()));
        // Linked only, so that the check sees the failure.
        SetNextPipe(socket);
        return;
    }
    auto* enc = new EncryptHandlerPipe(owner(), settings_, nullptr);
    LogPrint(kCheckTrace, "TunnelCheck[%p][%04X]: accepted tunnel ehp=%p sock=%p outgoing=%d", static_cast<void*>(this),
             ShortId(), static_cast<void*>(enc), static_cast<void*>(socket), int(!incoming_));
    // Built from the bottom up, socket, then encryption, then this check. StackInitialized comes
    // last because it looks through the whole chain.
    enc->SetNextPipe(socket);
    BindWithNext(enc);
    StackInitialized();
}

void TunnelCheckConnection::ReleaseAllPending() {
    // Declared outside the locked block, so the checks are destroyed after the lock is released. A
    // check that called Forget while the lock was held would wait for it forever.
    std::map<const TunnelCheckConnection*, std::shared_ptr<TunnelCheckConnection>> gone;
    {
        PendingChecks& pending = Pending();
        std::lock_guard<std::mutex> hold(pending.lock);
        gone.swap(pending.map);
    }
}

size_t TunnelCheckConnection::PendingCount() {
    PendingChecks& pending = Pending();
    std::lock_guard<std::mutex> hold(pending.lock);
    return pending.map.size();
}

// May drop the last reference to this object. Its callers therefore touch no member afterwards,
// and new code has to keep to that.
void TunnelCheckConnection::Forget() {
    // The release may close the connection: outside the lock.
    std::shared_ptr<TunnelCheckConnection> gone = TakePending();
}

// Hands the map's reference to the caller, who becomes the owner. Null means the check is not in
// the map: it is outgoing, or it was already taken or forgotten.
std::shared_ptr<TunnelCheckConnection> TunnelCheckConnection::TakePending() {
    PendingChecks& pending = Pending();
    std::lock_guard<std::mutex> hold(pending.lock);
    auto it = pending.map.find(this);
    if (it == pending.map.end()) return nullptr;
    std::shared_ptr<TunnelCheckConnection> taken = std::move(it->second);
    pending.map.erase(it);
    return taken;
}

// ---- stack

void TunnelCheckConnection::StackInitialized() {
    DataPipePktReader<ByteVectorArenaAdapter>::StackInitialized();
    // Armed when the chain is complete, so the time spent waiting for the network thread is not
    // counted.
    ArmTimeout(timeout_);
    DataPipe* bottom = GetTerminalPipe();
    LogPrint(kCheckTrace, "TunnelCheck[%p][%04X]: socket=%p eh=%p out=%d", static_cast<void*>(this), ShortId(),
             static_cast<void*>(bottom), static_cast<void*>(next()), int(!incoming_));
}

// The check is the top of its chain and accepts no outside writes in either form. Its own packets
// go through WritePacket.
bool TunnelCheckConnection::WriteBuffer(Memory::ArenaSpan&&) { CheckAssert(98); }

bool TunnelCheckConnection::Write(std::span<const uint8_t>) { CheckAssert(92); }

void TunnelCheckConnection::CloseMT(DataPipe* from) {
    // Nobody is called once the owner lets go. The owner may let go from
    // its network thread while the message thread delivers.
    closed_.store(true, std::memory_order_release);
    callback_.store(nullptr, std::memory_order_release);
    DataPipePktReader<ByteVectorArenaAdapter>::CloseMT(from);
}

// ---- framing (network thread)

void TunnelCheckConnection::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) {
    // All input is taken: the caller's span is emptied, and the work goes on with this local view,
    // which shrinks as each phase uses its part.
    std::span<uint8_t> bytes = *data;
    *data = std::span<uint8_t>();
    // A failed check reads nothing more.
    if (state() > kEstablished) return;
    // The phases are tested one after another without else, so one chunk can pass through several.
    // A chunk of 10 bytes with length 5 gives 4 bytes of length, 5 of body and 1 extra byte.
    if (phase_ == Phase::kLength) {
        // The length may arrive in pieces. If 3 bytes come first, lengthHave_ is 3, and the next
        // call takes just 1 byte.
        const size_t n = std::min(sizeof(length_) - lengthHave_, bytes.size());
        std::memcpy(length_ + lengthHave_, bytes.data(), n);
        lengthHave_ += n;
        bytes = bytes.subspan(n);
        if (lengthHave_ < sizeof(length_)) return;
        const uint32_t size = ByteOrder::LoadBE32(length_);
        // Tested before the resize below, so the peer's number cannot cause a larger allocation. A
        // size equal to the limit is accepted.
        if (size > kMaxHandshakeSize) {
            UnexpectedErrors::Check(UnexpectedErrors::kTunnel);
            LogPrint(kCheckWarning, "TunnelCheck[%p][%04X]: handshake size=%z is too large, aborting",
                     static_cast<void*>(this), ShortId(), static_cast<uint64_t>(size));
            // None of the tests in this method matches this phase, so everything that still
            // arrives is dropped.
            phase_ = Phase::kEnded;
            // An empty packet: it fails as an invalid one.
            QueuePacket(ByteVectorArenaAdapter());
            return;
        }
        body_.resize(size);
        bodyHave_ = 0;
        phase_ = Phase::kBody;
    }
    if (phase_ == Phase::kBody) {
        const size_t n = std::min(body_.size() - bodyHave_, bytes.size());
        // A declared size of 0 leaves the body empty, perhaps with a null pointer, so memcpy is
        // skipped. The packet is then complete at once, and OnPacket rejects it as invalid.
        if (n != 0) std::memcpy(body_.data() + bodyHave_, bytes.data(), n);
        bodyHave_ += n;
        bytes = bytes.subspan(n);
        if (bodyHave_ < body_.size()) return;
        ByteVectorArenaAdapter packet(std::move(body_));
        // Gives the moved-from buffer a defined empty state.
        body_ = ByteVectorArenaAdapter();
        phase_ = Phase::kAfter;
        QueuePacket(std::move(packet));
    }
    if (phase_ == Phase::kAfter && !bytes.empty()) KeepExtraData(bytes);
}

void TunnelCheckConnection::KeepExtraData(std::span<uint8_t> bytes) {
    // The pipes below push every byte they have up at once: what is not
    // taken here would be lost, so the bound fails the connection instead
    // of pausing it.
    if (extraBytes_ + bytes.size() > kMaxExtraData) {
        UnexpectedErrors::Check(UnexpectedErrors::kTunnel);
        // The limit applies to the bytes not yet taken, not to the total; TakeExtraData sets the
        // count back to 0.
        RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "TunnelCheck", "too much data after the handshake"));
        return;
    }
    extra_.emplace_back(bytes.data(), bytes.size());
    extraBytes_ += bytes.size();
    // Queued behind the packet: the callback hears of it after the handshake.
    config()->Post([this] { NotifyExtraData(); });
}

std::vector<ByteVector> TunnelCheckConnection::TakeExtraData() {
    // Chunks come out in the order they arrived. The phase does not change, so later bytes are
    // collected again.
    std::vector<ByteVector> taken = std::move(extra_);
    extra_.clear();
    extraBytes_ = 0;
    return taken;
}

// ---- deliveries (message thread)

void TunnelCheckConnection::NotifyExtraData() {
    // Before Adopt has run, the bytes just stay in extra_ and the notification is dropped.
    if (closed_ || !proceed_) return;
    // Every chunk posts its own call, but the first one takes the callback and the next finds
    // null. The owner hears once and then fetches everything that has gathered.
    TunnelCheckConnectionCallback* callback = callback_.exchange(nullptr);
    if (callback != nullptr) callback->OnTunnelCheckExtraData(*this);
}

bool TunnelCheckConnection::OnPacketMT(ByteVectorArenaAdapter&& packet) {
    OnPacket(packet);
    return true;
}

void TunnelCheckConnection::OnStateMT(State state, const DataPipeError& error) { OnStateChanged(state, error); }

bool TunnelCheckConnection::LookUpDiscovery() {
    // The identity comes from the connection's info; without it no discovery can be named and the
    // check stays without a callback.
    const ByteVector* key = info() != nullptr ? info()->identity() : nullptr;
    if (key == nullptr) return false;
    const SockAddr remote = GetRemoteAddr();
    // The share id is named by its first bytes only: the whole one opens
    // the share's discovery to whoever reads the log.
    constexpr size_t kKeyShown = 4;
    LogPrint(kCheckTrace, "TunnelCheck[%p][%04X]: Searching for discovery[%D]:%04X - incoming connection from %A/%s",
             static_cast<void*>(this), ShortId(), key->data(), int(std::min(kKeyShown, key->size())), wanted_.ShortId(),
             &remote, transport() != UNKNOWN ? GetTransportName() : "UNKNOWN");
    const SyncDiscoveryRegistration* found = SyncDiscoveryRegistration::FindForIncoming(*key, wanted_);
    if (found == nullptr) return false;
    // The callback and the peer both come from the registration. For an incoming check peer_
    // therefore holds this side's own ID, which SendError puts into its reply.
    callback_.store(found->GetCheckCallback());
    SetPeer(found->GetOwnPeerID());
    return callback_.load() != nullptr;
}

// Only an incoming check without a callback searches for one. The exchange empties the member, so
// two events cannot both use the same stored pointer. With no callback the check is forgotten and
// may be gone when this returns; with one it stays in the map, and the callback decides by taking
// or closing it.
TunnelCheckConnectionCallback* TunnelCheckConnection::TakeCallback() {
    if (incoming_ && callback_.load() == nullptr) LookUpDiscovery();
    TunnelCheckConnectionCallback* callback = callback_.exchange(nullptr);
    if (callback == nullptr) Forget();
    return callback;
}

void TunnelCheckConnection::OnPacket(const ByteVectorArenaAdapter& packet) {
    if (closed_) return;
    BencodedDict dict;
    const uint8_t* first = packet.empty() ? nullptr : packet.data();
    // Three cases end here: an empty packet, bytes that do not decode, and a decoded value that is
    // not a dictionary.
    if (first == nullptr || Bencoding::Decode(first, dict, first + packet.size()) == nullptr ||
        dict.GetType() != BENC_DICT) {
        LogPrint(kCheckWarning, "TunnelCheck[%p][%04X]: received an invalid benc-packet", static_cast<void*>(this),
                 ShortId());
        Forget();
        return;
    }
    TunnelCheckConnectionCallback* callback = TakeCallback();
    if (callback == nullptr) return;
    // Cut to 16 bits, so 65537 becomes 1. A missing "pn" reads as 0 and a missing "pc" as 1.
    pn_ = static_cast<uint16_t>(dict.GetInt64("pn", 0));
    pc_ = static_cast<uint16_t>(dict.GetInt64("pc", 1));
    const int64_t sc = dict.GetInt64("sc", 0);
    // Compression needs both sides. With localSc_ 0 a peer's 1 becomes 0; with localSc_ 1 a peer's
    // 5 becomes 1, and a negative value becomes 0.
    sc_ = static_cast<uint16_t>(std::clamp<int64_t>(sc, 0, localSc_));
    callback->OnTunnelCheckPacket(*this, dict);
}

void TunnelCheckConnection::OnStateChanged(State state, const DataPipeError& error) {
    if (closed_) return;
    if (state == kConnected) {
        TunnelCheckConnectionCallback* callback = callback_.load();
        // The callback is read and not taken, because the packet or the failure must still reach
        // it. An incoming check reports nothing here: it waits for the peer's packet.
        if (!incoming_ && callback != nullptr) callback->OnTunnelCheckConnected(*this);
        return;
    }
    // States between connected and error say nothing about the outcome.
    if (state < kError) return;
    TunnelCheckConnectionCallback* callback = TakeCallback();
    if (callback == nullptr) return;
    if (error.code() != SE_NO_ERROR) {
        callback->OnTunnelCheckFailed(*this);
    } else {
        // An end without an error code is passed on as an empty dictionary, so a callback has to
        // expect a packet without any keys.
        callback->OnTunnelCheckPacket(*this, BencodedDict());
    }
}

// ---- handshake (message thread)

void TunnelCheckConnection::Send(const BencodedDict& packet) {
    // A packet that already has an "sc" goes out unchanged, so the caller's value wins.
    if (localSc_ == 0 || packet.Get("sc") != nullptr) {
        WritePacket(packet);
        return;
    }
    // This side compresses its tunnels: the peer learns it from "sc".
    BencodedDict withSc(packet);
    withSc.InsertInt("sc", localSc_);
    WritePacket(withSc);
}

void TunnelCheckConnection::WritePacket(const BencodedDict& packet) {
    // The buffer's memory comes from the pipe with room in front of the body, so the length can be
    // added without copying the packet.
    ArenaWriteBuffer buffer(kSendInitialSize,
                            [this](uint64_t size) { return AllocPacketWithHeader(size, kSendHeaderRoom); });
    ArenaBencWriter(&buffer).Write(packet);
    Memory::ArenaSpan span = buffer.TakeBlock();
    // Read before the span grows, since the length on the wire does not count its own 4 bytes.
    const uint64_t length = span.length;
    // The allocation keeps its room before the body: the length goes there.
    span.data -= 4;
    span.length += 4;
    // A body of 5 bytes gives a span of 9 that starts with 00 00 00 05, the form
    // DataPipeOnDataStart reads.
    ByteOrder::StoreBE32(span.data, length);
    QueueWrite(std::move(span));
}

// Errors without a number of their own are sent as 1, so the peer learns of a failure and has only
// the message text for the details.
int32_t TunnelCheckConnection::WireCodeOf(SYNC_ERROR code) {
    if (code == SE_NET_REQUEST_RESTART) return kWireRequestRestart;
    if (code == SE_NET_PEER_DISALLOWED) return kWirePeerDisallowed;
    if (code == SE_NET_PROTOCOL_DISABLED) return kWireProtocolDisabled;
    return kWireUnknown;
}

SYNC_ERROR TunnelCheckConnection::ErrorOfWireCode(int64_t wire) {
    switch (wire) {
        case kWireRequestRestart:
            return SE_NET_REQUEST_RESTART;
        case kWirePeerDisallowed:
            return SE_NET_PEER_DISALLOWED;
        case kWireProtocolDisabled:
            return SE_NET_PROTOCOL_DISABLED;
        // Takes the 1 for unknown errors, numbers this side does not know, and the 0 that
        // ErrorFromReply passes when the reply has no "code".
        default:
            return SE_UNKNOWN_ERROR;
    }
}

void TunnelCheckConnection::SendError(const DataPipeError& error) {
    BencodedDict reply;
    reply.InsertCString("m", "error");
    reply.InsertInt("code", WireCodeOf(error.code()));
    reply.InsertByteRange("p", peer_.bytes.data(), peer_.bytes.size());
    // An error without a text of its own gets the general one for its code.
    const std::string message = error.message().empty() ? SyncErrorMessage(error.code()) : error.message();
    reply.InsertString("message", message.data(), static_cast<int64_t>(message.size()));
    // Goes past Send, so an error reply has no "sc".
    WritePacket(reply);
}

DataPipeError TunnelCheckConnection::ErrorFromReply(const BencodedDict& reply) {
    return DataPipeError(ErrorOfWireCode(reply.GetInt64("code", 0)), "SyncDiscovery", reply.GetStringCopy("message"));
}

void TunnelCheckConnection::CloseWithError(const DataPipeError& error) {
    // Only a connected check can carry the reply.
    const State now = state();
    if (incoming_ && (now == kConnected || now == kEstablished)) SendError(error);
    // The error is stored on the network thread, after the reply has been queued. The life token
    // is needed because the Forget below may destroy the check before this runs.
    RunOnNetworkThread([this, alive = LifeToken(), error] {
        if (!alive.expired()) StoreState(state(), error);
    });
    Forget();
}

void TunnelCheckConnection::SetCallback(TunnelCheckConnectionCallback* callback) {
    TunnelCheckConnectionCallback* held = callback_.load();
    // Replaces a callback but does not install one where none is held. If another thread takes or
    // clears it after the load, the exchange fails and the check stays silent.
    if (held != nullptr) callback_.compare_exchange_strong(held, callback);
}

void TunnelCheckConnection::Adopt(TunnelCheckConnectionCallback* peer, int32_t interfacePriority,
                                  const SockAddr& address) {
    // NotifyExtraData delivers only with this flag set. A notification that ran before it is not
    // repeated, so bytes that came early have to be fetched with TakeExtraData.
    proceed_ = true;
    callback_.store(peer);
    interfacePriority_ = interfacePriority;
    peerAddress_ = address;
}

SockAddr TunnelCheckConnection::GetRemoteAddr() const {
    // Without connection info the result is a wildcard address, so callers get a value they can
    // print.
    if (info() == nullptr) return SockAddr::MakeAny(SockAddr::kIPv6Available);
    return info()->remote().GetOrEmpty();
}
