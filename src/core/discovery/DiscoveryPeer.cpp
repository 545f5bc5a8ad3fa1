/*
 * Turns connection checks to one remote peer into tunnels and keeps those tunnels until they are
 * lost, merged or closed. A check connects and sends a request; the remote accepts it or answers
 * with an error, and only then is a tunnel built on the check's connection. A new tunnel waits in
 * initializing_ until its stack reports a start, and then passes to the base class through
 * OnTunnelReady. Peer ID, version and mode keys from the handshake must be stored before the
 * tunnel is created, because its parameters are read from the peer.
 */
#include "core/discovery/DiscoveryPeer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/CoreServices.h"
#include "core/state/FolderConfig.h"
#include "core/base/RunContext.h"
#include "core/state/Upgrade.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeError.h"
#include "net/DataPipeInfo.h"
#include "net/DiscoveryLog.h"
#include "net/EncryptHandlerPipe.h"
#include "net/TunnelConnectionImpl.h"
#include "net/util/InterfaceBindings.h"
#include "util/bencode/bencoding.h"
#include "util/codec/TextCodecs.h"
#include "util/print/LogPrint.h"
#include "util/process/UnexpectedErrors.h"
#include "util/net/ConfigAddress.h"

namespace {

constexpr uint32_t kPeerLogMask = 0x4000;

bool IsUnspecifiedAddr(const SockAddr& a) {
    if (a.family == SockAddr::kFamilyIPv4) return a.GetIPv4() == 0;
    if (a.family == SockAddr::kFamilyIPv6) {
        static const uint8_t kZero[16] = {};
        return std::memcmp(a.addr, kZero, sizeof(kZero)) == 0;
    }
    return false;
}

bool SameTunnelAddr(const SockAddr& a, const SockAddr& b) {
    return IsUnspecifiedAddr(a) || IsUnspecifiedAddr(b) || a == b;
}

// Copies only when the length is exactly that of a peer ID; otherwise id is left as the caller
// initialised it and the result is false.
bool ReadPeerId(const BencodedDict& packet, PeerID* id) {
    const std::string_view p = packet.GetStringView("p");
    if (p.size() != id->bytes.size()) return false;
    std::memcpy(id->bytes.data(), p.data(), p.size());
    return true;
}

// Never returns null, so the result can go straight to a %s in a log line, even for a pipe that
// has no info yet.
const char* EncryptionNameOf(const DataPipe& pipe) {
    const char* name = pipe.info() ? pipe.info()->encryptionName : nullptr;
    return name != nullptr ? name : "none";
}

int64_t NetDefaultTimeout() {
    const CoreServices* core = CoreServices::Get();
    return core != nullptr ? core->GetNetDefaultTimeout() : ConnectionPool::kNetDefaultTimeout;
}

// Runs the trap check of a lost tunnel however the handling ends.
class UnexpectedCloseCheck {
public:
    explicit UnexpectedCloseCheck(bool armed) : armed_(armed) {}
    ~UnexpectedCloseCheck() {
        if (armed_) UnexpectedErrors::Check(UnexpectedErrors::kTunnel);
    }
    // A copy would run the check a second time from its own destructor.
    UnexpectedCloseCheck(const UnexpectedCloseCheck&) = delete;
    UnexpectedCloseCheck& operator=(const UnexpectedCloseCheck&) = delete;

private:
    const bool armed_;
};

}  // namespace

DiscoveryPeer::DiscoveryPeer(std::shared_ptr<RunContext> context, const PeerID& id, std::shared_ptr<FolderKey> key,
                             SyncDiscoveryCallback* callback, SyncDiscoveryPeerCallback* discovery,
                             DiscoverySettings* settings)
    : BasicDiscoveryPeer(std::move(context), id, discovery, settings), key_(std::move(key)), callback_(callback) {}

DiscoveryPeer::~DiscoveryPeer() {
    // No tunnel may reach a freed peer from its network thread.
    for (const auto& tunnel : initializing_) tunnel->SetListener(nullptr);
    for (const auto& tunnel : GetTunnels()) tunnel->SetListener(nullptr);
}

const ByteVector* DiscoveryPeer::LogRef() const { return key_ ? &key_->shortName : nullptr; }

unsigned DiscoveryPeer::ShortId() const { return GetID().ShortId(); }

// Decides this side's demand only; a stream goes plain when the other side does not demand
// encryption either. In-process transport never needs it and relayed transport does regardless of
// settings. For direct transports, a missing context or settings object counts as lan_encrypt_data
// being on, so only an explicit off combined with a LAN address gives false.
bool DiscoveryPeer::IsEncryptionRequired(TRANSPORT transport, const SockAddr& address) const {
    if (transport == INPROC) return false;
    // A relay is a third party on the road: its address being on the LAN
    // says nothing about who reads the stream.
    if (transport == PROXY || transport == PROXY_UTP3) return true;
    const std::shared_ptr<RunContext>& context = GetRunContext();
    const bool lanEncrypt =
        context && context->settings ? context->settings->Get<bool>(tsid::lan_encrypt_data) : true;
    if (lanEncrypt) return true;
    return !Net::IsLanAddress(address);
}

// Builds both directions of the handshake. A value in connectedTo marks a request, which carries
// the compact address in "a"; nullopt marks a reply, which leaves it out.
BencodedDict DiscoveryPeer::MakeHandshake(const char* message, TRANSPORT transport, const SockAddr& address,
                                          const std::optional<SockAddr>& connectedTo, int32_t priority,
                                          uint32_t requesterVersion) const {
    BencodedDict packet;
    packet.InsertCString("m", message);
    packet.InsertCString("v", Upgrade::kCurrentVersionText);
    const PeerID own = key_ ? key_->GetPeerID() : PeerID();
    packet.InsertString("p", reinterpret_cast<const char*>(own.bytes.data()), int64_t(own.bytes.size()));
    const bool request = connectedTo.has_value();
    // A request has no known reader version, so it includes the priority unconditionally. A reply
    // sends it only to a requester newer than kLastVersionWithoutIfp; a reader that finds no "ifp"
    // uses kDefaultRemotePriority in OnTunnelCheckPacket.
    if (request || requesterVersion > kLastVersionWithoutIfp) packet.InsertInt("ifp", priority);
    packet.InsertInt("encryption_required", IsEncryptionRequired(transport, address) ? 1 : 0);
    if (SyncDiscoveryPeerCallback* discovery = GetDiscovery()) discovery->AddModeKeys(packet);
    if (request) {
        ByteVector compact;
        connectedTo->AppendCompact(compact, true);
        packet.InsertByteVector("a", compact);
    }
    return packet;
}

// ---- Connecting side

void DiscoveryPeer::OnTunnelCheckConnected(TunnelCheckConnection& check) {
    const SockAddr remote = check.GetRemoteAddr();
    // The same remote address serves twice: it decides whether encryption is demanded and it is
    // sent as the address that was reached. The trailing 0 is not consulted, because a request
    // includes the priority whatever the version.
    check.Send(MakeHandshake("tunnel_connect", check.GetTransport(), remote, remote, GetInterfacePriority(check), 0));
}

// Linear search for the entry whose slot holds this very check. Null means that no entry tracks
// the check any more, and the handlers then ignore the event.
PeerAddrPtr DiscoveryPeer::FindAddressServing(const TunnelCheckConnection& check) const {
    for (const PeerAddrPtr& address : const_cast<DiscoveryPeer*>(this)->GetAddrs().entries())
        if (address->LookUpTunnelCheck(&check) != nullptr) return address;
    return nullptr;
}

// Only records the failure; it neither closes the check nor informs callback_. The address may be
// null, in which case the remote address of the check is logged instead.
void DiscoveryPeer::FailCheck(TunnelCheckConnection& check, const PeerAddrPtr& address, const DataPipeError& error) {
    const std::string text = error.ToString();
    const SockAddr where = address ? address->GetAddr() : check.GetRemoteAddr();
    GetConnLog()->LogFailure(where, check.GetTransport(), error.code(), text);
    LogPrint(kPeerLogMask, "PD[%R] [%04X] (a:%u): failed to open tunnel[%p] to %A/%s - error: %s enc: %s, tunnels: %lu",
             LogRef(), ShortId(), AddressCount(), static_cast<void*>(&check), &where,
             TransportName(check.GetTransport()), text.c_str(), EncryptionNameOf(check),
             (unsigned long)GetTunnelCount());
}

// Handles the reply to a request. An acceptance becomes a tunnel, a disallowed error drops either
// the address or the whole peer, and everything else ends in FailCheck. On each path that creates
// no tunnel, the local reference in held is released on return.
void DiscoveryPeer::OnTunnelCheckPacket(TunnelCheckConnection& check, const BencodedDict& packet) {
    const PeerAddrPtr address = FindAddressServing(check);
    if (!address) return;
    DataPipeError error;
    PeerTunnelCheck* slot = address->LookUpTunnelCheck(&check);
    // Held here from now on: dropping it closes the check.
    std::shared_ptr<TunnelCheckConnection> held = slot->TakePendingConnection(&check);
    PeerID remote;
    const bool hasId = ReadPeerId(packet, &remote);
    const std::string message = packet.GetStringCopy("m");
    if (message == "tunnel_accept") {
        const std::string v = packet.GetStringCopy("v");
        const uint32_t version = packet.Get("v") != nullptr ? ParseVersionString(v) : kUnversionedAccept;
        LogPrint(kPeerLogMask, "PD[%R] [%04X] (a:%u): got accept tunnel req=%p from %04X", LogRef(), ShortId(),
                 AddressCount(), static_cast<void*>(&check), remote.ShortId());
        const bool wasUnknown = GetID().IsEmpty();
        SyncDiscoveryPeerCallback* discovery = GetDiscovery();
        // The refusal tests run in order and stop at the first hit: a missing or malformed ID, an
        // ID other than the expected one, an unknown peer that discovery does not allow, and
        // finally a mode conflict. Nothing of the peer's own state has been changed up to here, so
        // a refused reply leaves ID, version and mode keys as they were.
        bool refused = !hasId;
        if (!refused && !wasUnknown && remote != GetID()) {
            LogPrint(kPeerLogMask, "PD[%R] [%04X] (a:%u): Invalid remote's peerid: %H", LogRef(), ShortId(),
                     AddressCount(), remote.bytes.data());
            refused = true;
        }
        if (!refused && wasUnknown) refused = !discovery->IsOutgoingConnectionCheckAllowed(&check, remote);
        if (!refused) refused = discovery->CheckConnectionMode(&check, remote, packet);
        if (refused) {
            error = DataPipeError(SE_NET_PEER_DISALLOWED, "SyncDiscovery", "tunnel refused");
            FailCheck(check, address, error);
            return;
        }
        const TRANSPORT transport = check.GetTransport();
        const SockAddr connected = check.GetRemoteAddr();
        // Both ends must agree to go plain, and a missing key counts as a demand for encryption.
        // For example, a reply with encryption_required 0 from a LAN address while
        // lan_encrypt_data is off gives plain; the same reply through a relay stays encrypted.
        const bool plain = !packet.GetBoolFromInt("encryption_required", true) &&
                           !IsEncryptionRequired(transport, connected);
        if (plain) {
            if (auto* encryption = dynamic_cast<EncryptHandlerPipe*>(check.next())) {
                // Ahead of the tunnel's start on the same queue.
                check.owner()->QueueNT([encryption, alive = std::weak_ptr<TunnelCheckConnection>(held)] {
                    if (!alive.expired()) encryption->SetBypass();
                });
            }
        }
        // ID and version have to be set before CreateTunnel, which copies GetID() and GetVersion()
        // into the tunnel's parameters. A later call would leave the tunnel with an empty peer ID.
        if (wasUnknown) SetID(remote);
        SetVersion(version);
        ReadModeKeys(packet);
        // The priority is the sum of both ends: a local interface priority of 2 and a remote "ifp"
        // of 1 give 3.
        const int32_t priority = GetInterfacePriority(check) + packet.GetInt("ifp", kDefaultRemotePriority);
        slot->tunnel = CreateTunnel(held, priority, connected, plain);
        // Left to the end so that the tunnel already sits in its slot and the peer has its ID when
        // discovery merges it. Nothing of this peer is touched afterwards.
        if (wasUnknown) discovery->MergeUnknownPeer(this);
        return;
    }
    if (message == "error") {
        const DataPipeError reply = TunnelCheckConnection::ErrorFromReply(packet);
        if (reply.code() == SE_NET_PEER_DISALLOWED) {
            // Closes the check first, since the steps below may drop its address or expire the
            // peer. A peer whose ID is still unknown needs nothing more.
            held.reset();
            if (GetID().IsEmpty()) return;
            // A refusal signed with another ID says only that this address leads to someone else,
            // so just the address goes. With the expected ID, or with none, the refusal is taken
            // as the peer's own answer and the whole peer expires.
            if (hasId && remote != GetID()) {
                const SockAddr where = address->GetAddr();
                LogPrint(kPeerLogMask, "PD[%R] [%04X] (a:%u): address %A belongs to peer %04X", LogRef(), ShortId(),
                         AddressCount(), &where, remote.ShortId());
                address->Drop();
            } else {
                LogPrint(kPeerLogMask, "PD[%R] [%04X] (a:%u): tunnels disallowed by peer", LogRef(), ShortId(),
                         AddressCount());
                Expire();
            }
            return;
        }
        error = reply;
    } else {
        // An empty message type is treated as a closed connection, and an unrecognised one as a
        // broken stream.
        error = DataPipeError(message.empty() ? SE_CONNECTION_EOF : SE_NET_STREAM_ERROR);
    }
    FailCheck(check, address, error);
}

// ---- Accepting side

void DiscoveryPeer::AcceptTunnelRequest(const SockAddr& address, const BencodedDict& request,
                                        TunnelCheckConnection& check, int32_t priority) {
    // Mode keys are stored before the reply is built and before any tunnel exists.
    ReadModeKeys(request);
    const uint32_t requester =
        request.Get("v") != nullptr ? ParseVersionString(request.GetStringCopy("v")) : kUnversionedAccept;
    const TRANSPORT transport = check.GetTransport();
    // The address the bytes really come from decides, never what the
    // requester claims.
    const SockAddr source = check.GetRemoteAddr();
    const BencodedDict accept =
        MakeHandshake("tunnel_accept", transport, source, std::nullopt, GetInterfacePriority(check), requester);
    const bool plain = !request.GetBoolFromInt("encryption_required", true) &&
                       !IsEncryptionRequired(transport, source);
    // Takes ownership away from the check itself. If there is nothing to take, the request ends
    // here without a reply, and the check is not adopted.
    std::shared_ptr<TunnelCheckConnection> held = check.TakePending();
    if (!held) return;
    check.Adopt(this, priority, address);
    if (!plain) {
        // The acceptance goes out before the tunnel is built on the same connection, so that the
        // requester reads the handshake reply ahead of any tunnel data.
        check.Send(accept);
        CreateTunnel(held, priority, address, false);
        return;
    }
    auto* encryption = dynamic_cast<EncryptHandlerPipe*>(check.next());
    // The acceptance is the last encrypted write: the switch and the write
    // happen in one step on the network thread.
    check.owner()->QueueNT([encryption, accept, alive = std::weak_ptr<TunnelCheckConnection>(held)] {
        const std::shared_ptr<TunnelCheckConnection> live = alive.lock();
        if (!live) return;
        if (encryption != nullptr) encryption->SetOneWriteToBypass();
        live->Send(accept);
    });
    LogPrint(kPeerLogMask, "PD[%R] [%04X] (a:%u): sent accept tunnel to req=%p, added pending connection", LogRef(),
             ShortId(), AddressCount(), static_cast<void*>(&check));
    const PeerAddrPtr entry = AddAddress(Net::ListenAddr{source, 0}, false);
    if (!entry) return;
    // In the plain case no tunnel is created yet. The check is parked in the slot for its
    // transport, and OnTunnelCheckExtraData turns a check into a tunnel later.
    PeerTunnelCheck& slot = entry->GetChecks()[transport];
    // Releases an earlier parked check before the new one takes its place.
    slot.pending2.reset();
    slot.pending2 = std::move(held);
}

// Each handshake replaces the previous state completely: a packet without "cm" clears the cluster
// ID, and one without "cf" clears the leader flag.
void DiscoveryPeer::ReadModeKeys(const BencodedDict& packet) {
    const std::string_view cm = packet.GetStringView("cm");
    if (!cm.empty()) {
        cluster_.emplace(cm);
    } else {
        cluster_.reset();
    }
    // Only the bit of value 4 matters: cf = 6 sets the flag because 6 & 4 is 4, while cf = 3
    // clears it.
    leader_ = (packet.GetInt("cf", 0) & 4) != 0;
}

void DiscoveryPeer::OnTunnelCheckExtraData(TunnelCheckConnection& check) {
    const PeerAddrPtr address = FindAddressServing(check);
    if (!address) return;
    PeerTunnelCheck* slot = address->LookUpTunnelCheck(&check);
    std::shared_ptr<TunnelCheckConnection> held = slot->TakePendingConnection(&check);
    slot->tunnel = CreateTunnel(held, check.GetInterfacePriority(), check.GetPeerAddress(), false);
}

void DiscoveryPeer::OnTunnelCheckFailed(TunnelCheckConnection& check) {
    const PeerAddrPtr address = FindAddressServing(check);
    if (!address) return;
    // Takes the check out of its slot but keeps it alive in held, since the error, address and
    // transport are still read from it below.
    std::shared_ptr<TunnelCheckConnection> held = address->LookUpTunnelCheck(&check)->TakePendingConnection(&check);
    const DataPipeError error = check.error();
    FailCheck(check, address, error);
    if (callback_ != nullptr)
        callback_->OnAccessDenied(GetID(), check.GetRemoteAddr(), check.GetTransport(), error.code(),
                                  error.ToString());
}

// ---- Tunnels

std::shared_ptr<TunnelConnection> DiscoveryPeer::CreateTunnel(const std::shared_ptr<TunnelCheckConnection>& check,
                                                              int32_t priority, const SockAddr& address, bool plain) {
    // Returns null when there is no check or its pool is missing or stopped; callers store that
    // null in the slot or ignore it.
    if (!check || check->owner() == nullptr || check->owner()->stopped()) return nullptr;
    TunnelConnection::Params params;
    params.pool = check->owner();
    params.settings = GetRunContext() ? GetRunContext()->settings : nullptr;
    params.remotePeer = GetID();
    params.localPeer = key_ ? key_->GetPeerID() : PeerID();
    params.peerVersion = GetVersion();
    params.transport = check->GetTransport();
    params.listener = this;
    params.timeout = NetDefaultTimeout();
    params.interfacePriority = priority;
    params.remoteAddress = address;
    params.plain = plain;
    params.outgoing = !check->IsIncoming();
    std::shared_ptr<TunnelConnection> tunnel = CreateTunnelConnection(params);
    if (!tunnel) return nullptr;
    LogPrint(kPeerLogMask, "PD[%R] [%04X] (a:%u): check %p -> tunnel %p", LogRef(), ShortId(), AddressCount(),
             static_cast<void*>(check.get()), static_cast<void*>(tunnel.get()));
    InitializeTunnel(check, tunnel);
    return tunnel;
}

void DiscoveryPeer::InitializeTunnel(const std::shared_ptr<TunnelCheckConnection>& check,
                                     const std::shared_ptr<TunnelConnection>& tunnel) {
    // Must come before StackInitialized: TunnelStarted ignores a tunnel that is not in this list.
    // The list also keeps the tunnel alive, as the start callback holds only a weak reference.
    initializing_.push_back(tunnel);
    const std::shared_ptr<RunContext>& context = GetRunContext();
    // Without features, compression defaults to on, but a worker pool is passed only when a
    // context exists and its pool is still alive. Otherwise workers is null.
    const bool compression = context && context->features ? context->features->tunnelCompression : true;
    std::shared_ptr<WorkerPool> workers = compression && context ? context->workerPool.lock() : nullptr;
    tunnel->StackInitialized(check, std::move(workers), [weak = std::weak_ptr<TunnelConnection>(tunnel)] {
        const std::shared_ptr<TunnelConnection> started = weak.lock();
        if (!started) return;
        // This peer, or the one that absorbed the tunnel in a merge.
        if (auto* owner = dynamic_cast<DiscoveryPeer*>(started->GetListener())) owner->TunnelStarted(started);
    });
}

void DiscoveryPeer::TunnelStarted(const std::shared_ptr<TunnelConnection>& tunnel) {
    // Leaving the list doubles as the test that the tunnel is still expected, so a tunnel lost
    // before its start, or one reported twice, is not announced.
    if (!EraseInitializing(tunnel.get())) return;
    OnTunnelReady(tunnel);
    if (callback_ != nullptr) callback_->OnNewTunnel(*tunnel);
}

bool DiscoveryPeer::EraseInitializing(const TunnelConnection* tunnel) {
    auto it = std::find_if(initializing_.begin(), initializing_.end(),
                           [&](const std::shared_ptr<TunnelConnection>& t) { return t.get() == tunnel; });
    if (it == initializing_.end()) return false;
    initializing_.erase(it);
    return true;
}

void DiscoveryPeer::OnBestRouteSelected(const SockAddr& remote, const std::shared_ptr<TunnelConnection>& tunnel) {
    if (callback_ == nullptr || !tunnel) return;
    // The pointer refers into cluster_ and is null when the peer named no cluster; the next
    // ReadModeKeys or Merge can invalidate it.
    const Scaleout::RemoteClusterID* cluster = cluster_ ? &*cluster_ : nullptr;
    const SyncPeerType type = GetDiscovery()->ClassifyPeer(cluster, leader_);
    callback_->OnPeerFound(GetID(), cluster, remote, tunnel->GetTransport(), GetVersion(), extra_, *tunnel, type);
}

// A clean end or an end of stream is expected. A timeout counts only on the active tunnel, so an
// idle spare that times out gives false, while any other error gives true on every tunnel.
bool DiscoveryPeer::IsUnexpectedClose(SYNC_ERROR code, bool active) {
    if (code == SE_NO_ERROR || code == SE_CONNECTION_EOF) return false;
    return code != SE_NET_TIMEOUT || active;
}

void DiscoveryPeer::ReportAccessDenied(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                                       const DataPipeError& error, bool active) {
    // A tunnel that closed without an error is not reported at all.
    if (callback_ == nullptr || error.empty()) return;
    const std::string text = error.ToString();
    callback_->OnAccessDenied(id, address, transport, error.code(), text);
    if (active) callback_->OnActiveTunnelError(id, address, transport, error.code(), text);
}

void DiscoveryPeer::OnLostConnection(TunnelConnection& tunnel) {
    const DataPipeError error = tunnel.GetError();
    // Has to be read before the base class handles the loss, because that may choose another
    // active tunnel and wasActive would then be wrong.
    const std::shared_ptr<TunnelConnection> active = GetActiveTunnel();
    const bool wasActive = active.get() == &tunnel;
    const UnexpectedCloseCheck trap(IsUnexpectedClose(error.code(), wasActive));
    // The lists may hold the last reference.
    std::shared_ptr<TunnelConnection> keep;
    for (const auto& t : initializing_)
        if (t.get() == &tunnel) keep = t;
    // Safe to erase only because keep, or the reference in active, can hold the tunnel while the
    // code below still uses it.
    EraseInitializing(&tunnel);
    ReportAccessDenied(GetID(), tunnel.GetRemoteAddr(), tunnel.GetTransport(), error, wasActive);
    BasicDiscoveryPeer::OnLostConnection(tunnel);
}

void DiscoveryPeer::RemoveTunnel(TunnelConnection& tunnel) {
    EraseInitializing(&tunnel);
    if (tunnel.GetTransport() == UNKNOWN) AssertFailed(QS_ASSERT_SOURCE("net/SyncDiscovery"), 645, kAssertCode);
    // Tunnels shut down by CloseAllTunnels are not logged as connection failures.
    if (!closing_) {
        const DataPipeError error = tunnel.GetError();
        GetConnLog()->LogFailure(tunnel.GetRemoteAddr(), tunnel.GetTransport(), error.code(), error.ToString());
    }
    for (const PeerAddrPtr& address : GetAddrs().entries())
        if (address->RemoveTunnel(tunnel)) break;
}

void DiscoveryPeer::AllTunnelsLost(TRANSPORT transport) {
    // A peer that never learnt its ID is not announced as lost. The report goes out before the
    // base class does its part.
    if (!GetID().IsEmpty() && callback_ != nullptr) callback_->OnPeerLost(GetID());
    BasicDiscoveryPeer::AllTunnelsLost(transport);
}

void DiscoveryPeer::OnScheduleRemove() {
    if (!GetID().IsEmpty() && callback_ != nullptr) callback_->OnPeerLost(GetID());
    // Detach the listeners before the lists are emptied, since a tunnel may outlive them through
    // other references and would still call this peer.
    for (const auto& tunnel : initializing_) tunnel->SetListener(nullptr);
    for (const auto& tunnel : GetTunnels()) tunnel->SetListener(nullptr);
    initializing_.clear();
    Clear();
}

bool DiscoveryPeer::OnTunnelSocketAccepted(TunnelConnection&, TunnelledSocket* socket, uint8_t command) {
    if (callback_ == nullptr) return false;
    // Passes a copy of the ID, so the callback does not depend on the peer's own ID object.
    // Without a callback the socket is turned down.
    return callback_->OnTunnelSocketAcceptedNT(GetIDCopy(), GetVersion(), socket, command);
}

void DiscoveryPeer::CloseAllTunnels() {
    closing_ = true;
    // Takes the front element afresh in each round, because OnLostConnection changes both lists
    // and would invalidate an iterator. The local shared pointer keeps the tunnel alive through
    // its own removal.
    while (!initializing_.empty() || !GetTunnels().empty()) {
        const std::shared_ptr<TunnelConnection> tunnel =
            !initializing_.empty() ? initializing_.front() : GetTunnels().front();
        tunnel->SetListener(nullptr);
        OnLostConnection(*tunnel);
        // A tunnel the base does not hold leaves through RemoveTunnel.
        EraseInitializing(tunnel.get());
    }
    closing_ = false;
}

// ---- Merge, relays, learnt addresses

void DiscoveryPeer::Merge(DiscoveryPeer& other) {
    LogPrint(kPeerLogMask, "PD[%R] [%04X] (a:%u): Merge peer", LogRef(), ShortId(), AddressCount());
    // Works on a copy of the list, so that changes made to either peer's addresses during the
    // merge cannot disturb the loop.
    const std::vector<PeerAddrPtr> addresses(other.GetAddrs().entries().begin(), other.GetAddrs().entries().end());
    for (const PeerAddrPtr& address : addresses) GetAddrs().Merge(address, this);
    Tunnels& theirs = other.MutableTunnels();
    Tunnels& ours = MutableTunnels();
    for (auto it = theirs.begin(); it != theirs.end();) {
        const std::shared_ptr<TunnelConnection> tunnel = *it;
        const SockAddr where = tunnel->GetRemoteAddr();
        // A tunnel is a duplicate only if connection order, interface priority, address and remote
        // ID all match one of ours. Duplicates stay with the other peer, keeping its listener; the
        // rest are moved over.
        const bool equal = std::any_of(ours.begin(), ours.end(), [&](const std::shared_ptr<TunnelConnection>& t) {
            return t->GetConnectionOrder() == tunnel->GetConnectionOrder() &&
                   t->GetInterfacePriority() == tunnel->GetInterfacePriority() &&
                   SameTunnelAddr(t->GetRemoteAddr(), where) && t->GetRemotePeerId() == tunnel->GetRemotePeerId();
        });
        if (equal) {
            LogPrint(kPeerLogMask, "PD[%R] [%04X] (a:%u): Ignored tunnel[%p] to %A/%s(%s) - out: %d, total tunnels: %lu",
                     LogRef(), ShortId(), AddressCount(), static_cast<void*>(tunnel.get()), &where,
                     TransportName(tunnel->GetTransport()), tunnel->GetEncryptionName(), tunnel->IsOutgoing() ? 1 : 0,
                     (unsigned long)ours.size());
            ++it;
            continue;
        }
        // Redirects events before the other peer gives up its reference, so the tunnel never
        // reports to a peer that no longer lists it.
        tunnel->SetListener(this);
        ours.insert(tunnel);
        LogPrint(kPeerLogMask, "PD[%R] [%04X] (a:%u): Merged tunnel[%p] to %A/%s(%s) - out: %d, total tunnels: %lu",
                 LogRef(), ShortId(), AddressCount(), static_cast<void*>(tunnel.get()), &where,
                 TransportName(tunnel->GetTransport()), tunnel->GetEncryptionName(), tunnel->IsOutgoing() ? 1 : 0,
                 (unsigned long)ours.size());
        it = theirs.erase(it);
    }
    // Tunnels still starting move without a duplicate test. Their start callback asks for the
    // current listener, so TunnelStarted then runs on this peer and finds them in its list.
    for (const auto& tunnel : other.initializing_) {
        tunnel->SetListener(this);
        initializing_.push_back(tunnel);
    }
    other.initializing_.clear();
    SetVersion(std::max(GetVersion(), other.GetVersion()));
    // Runs after the tunnels have moved, so the selection can take them into account.
    StartBestRouteSelection(true);
    for (const SockAddr& address : other.learnt_) AddLearntAddress(address);
    // Cluster and leader state are overwritten by the other peer's, even when it has no cluster;
    // the version above instead keeps the higher of the two.
    cluster_ = other.cluster_;
    leader_ = other.leader_;
}

void DiscoveryPeer::UpdateRelayAddresses(int64_t delay, const FolderConfig* config) {
    // Relays are only prepared for a known peer that has no connection yet.
    if (GetID().IsEmpty() || IsConnected()) return;
    const std::shared_ptr<RunContext>& context = GetRunContext();
    const bool useRelay =
        context && context->settings ? context->settings->Get<bool>(tsid::folder_defaults_use_relay) : true;
    if (!useRelay || IsFeatureEnabled(kNoRelayFeature)) return;
    std::vector<PeerAddrPtr> entered;
    if (config != nullptr) {
        for (const FolderConfigServer& server : config->relays) {
            for (const ConfigAddress& relay : server.addresses) {
                const PeerAddrPtr entry = GetAddrs().Emplace(Net::ListenAddr{relay.GetSockAddr(), 0},
                                                             PeerAddr::kRelayed, this, 1, std::nullopt);
                if (!entry) continue;
                // Credits the entry with the part of the interval that precedes the delay: an
                // interval of 60 and a delay of 10 pass 50.
                entry->ResetCheckCount(GetRecheckInterval() - delay);
                entered.push_back(entry);
            }
        }
    }
    // Drops relayed entries that the current configuration no longer names and leaves direct
    // addresses alone. With a null config, entered is empty and every relayed entry goes.
    auto& list = GetAddrs().entries();
    for (auto it = list.begin(); it != list.end();) {
        const bool keep = !(*it)->IsRelayed() || std::find(entered.begin(), entered.end(), *it) != entered.end();
        it = keep ? std::next(it) : list.erase(it);
    }
}

void DiscoveryPeer::AddLearntAddress(const SockAddr& address) {
    GetConnLog()->AddSource(address, DiscoveryLog::kSourceKnownHosts);
    // Kept apart from the address list; Merge replays these through this method, so the absorbing
    // peer records the source as well.
    learnt_.insert(address);
}
