/*
 * Paces the checks that look for a working tunnel to each peer and keeps the tunnels found, best
 * first. Each second a folder's discovery ticks its peers; a peer walks its addresses and opens a
 * check for every transport that would beat its current best tunnel, within a budget and an
 * interval kept per address and transport. A finished tunnel enters through OnTunnelReady and
 * leaves through OnLostConnection, which re-arms addresses so that the search resumes. All pacing
 * reads one shared clock, which has to be advanced before the peers are ticked.
 */
#include "core/discovery/Discovery.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/discovery/NetworkState.h"
#include "core/base/RunContext.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/BindState.h"
#include "net/ConnectionOrder.h"
#include "net/DataPipe.h"
#include "net/DataPipeError.h"
#include "net/DataPipeInfo.h"
#include "net/DiscoveryLog.h"
#include "net/DiscoverySettings.h"
#include "net/RelayConnections.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kPeerDiscoveryLogMask = 0x4000;
constexpr int kDiscoveryDefaultTimeout = 30;
constexpr int kDiscoveryDefaultRecheck = 10;
// Relayed addresses are checked over five minutes.
constexpr int kDiscoveryRelayCheckSpan = 300;

// Shared by all folders and moved only by the tick functions, so everything done within one tick
// sees the same second. It reads 0 until the first tick.
int64_t g_discoveryClock = 0;

// Null when the peer, its context or the settings are missing; callers then fall back to their
// defaults. The pointer is borrowed from the run context.
const TransferSettings* DiscoveryFolderSettings(const BasicDiscoveryPeer* peer) {
    if (peer == nullptr || !peer->GetRunContext()) return nullptr;
    return peer->GetRunContext()->settings.get();
}

bool IsZeroAddressBytes(const uint8_t bytes[16]) {
    static const uint8_t kZero[16] = {};
    return std::memcmp(bytes, kZero, sizeof(kZero)) == 0;
}

}  // namespace

// ---- PeerTunnelCheck

bool PeerTunnelCheck::Serves(const TunnelCheckConnection* check) const {
    // The null test matters: an empty pending slot also yields null and would otherwise match.
    return check != nullptr && (pending1.get() == check || pending2.get() == check);
}

// Moves the reference out, so the slot is free for another check while the caller decides what
// becomes of this one.
std::shared_ptr<TunnelCheckConnection> PeerTunnelCheck::TakePendingConnection(const TunnelCheckConnection* check) {
    if (check == nullptr) return {};
    if (pending1.get() == check) return std::exchange(pending1, nullptr);
    if (pending2.get() == check) return std::exchange(pending2, nullptr);
    return {};
}

// Checks still under way must report to the new owner, or their results would go to the peer they
// were taken from. An established tunnel is not redirected here.
void PeerTunnelCheck::MoveTo(TunnelCheckConnectionCallback* callback) {
    if (pending1) pending1->SetCallback(callback);
    if (pending2) pending2->SetCallback(callback);
}

// ---- PeerAddr

PeerAddr::PeerAddr(const Net::ListenAddr& address, Type type, BasicDiscoveryPeer* owner, uint16_t stream)
    : owner_(owner), tag_(address.tag), stream_(stream) {
    SetAddr(address.address, type);
    ResetCheckCount(0);
}

// The order decides: in-process and local addresses are recognised first, and only what remains is
// split into remote and the all-zero wildcard.
PeerAddr::Type PeerAddr::GuessType(const SockAddr& address) {
    if (address.family == SockAddr::kFamilyInProc) return kInProc;
    if (address.IsLocal()) return kLocal;
    if (address.family == SockAddr::kFamilyIPv4) return address.GetIPv4() != 0 ? kRemote : kUnspecified;
    return IsZeroAddressBytes(address.addr) ? kUnspecified : kRemote;
}

// Leaves the checks as they are. If the type changes, ResetCheckCount has to follow, as in the
// constructor, because the type decides which transports are checked.
void PeerAddr::SetAddr(const SockAddr& address, Type type) {
    address_ = address;
    type_ = type == kUnspecified ? GuessType(address) : type;
}

// Refills the budget and sets the time of the last check, but leaves pending checks and tunnels
// alone. A direct transport gets time 0 and is due at the next tick. A relayed one is due once the
// recheck interval has passed since now minus delay: with an interval of 10, a delay of 10 means
// at once and a delay of 0 means in ten seconds.
void PeerAddr::ResetCheckCount(int64_t delay) {
    const uint64_t max = GetMaxCheckCount();
    auto arm = [&](TRANSPORT transport, int64_t last) {
        // Indexing creates a missing entry, which brings back a transport that was dropped while
        // disabled.
        PeerTunnelCheck& check = checks_[transport];
        check.lastCheck = last;
        check.remaining = max;
    };
    switch (type_) {
    case kLocal:
    case kRemote:
        for (TRANSPORT t : {TCP, uTP, uTP2, uTP3}) arm(t, 0);
        break;
    case kRelayed:
        for (TRANSPORT t : {PROXY, PROXY_UTP3}) arm(t, Discovery::Now() - delay);
        break;
    default:
        arm(INPROC, 0);
        break;
    }
    // Must come after arming, which has just recreated the entries of refused transports as well.
    RemoveDisabledChecks();
    reset_ = true;
}

uint64_t PeerAddr::GetMaxCheckCount() const {
    // Spreads relayed checks over the whole span: a timeout of 30 gives 300 / 30 + 1 = 11 checks,
    // and a timeout of 0 counts as 1 and gives 301.
    if (IsRelayed()) {
        const TransferSettings* settings = DiscoveryFolderSettings(owner_);
        const int timeout = settings != nullptr ? settings->Get<int>(tsid::net_default_timeout) : kDiscoveryDefaultTimeout;
        // A timeout of 0 or less must not divide by zero.
        return uint64_t(kDiscoveryRelayCheckSpan / std::max(1, timeout) + 1);
    }
    // Without an owner or settings the budget is 0, so a direct address is dead from the start
    // unless it gets a check or tunnel by another way.
    return owner_ != nullptr && owner_->GetSettings() != nullptr ? owner_->GetSettings()->GetMaxCheckCount() : 0;
}

void PeerAddr::RemoveDisabledChecks() {
    DiscoverySettings* settings = owner_ != nullptr ? owner_->GetSettings() : nullptr;
    if (settings == nullptr) return;
    for (auto it = checks_.begin(); it != checks_.end();) {
        if (settings->IsTransportAllowed(it->first, address_)) {
            ++it;
            continue;
        }
        // Logged before the erase, because the iterator supplies the transport. Erasing also lets
        // go of the entry's pending checks and tunnel.
        LogFailure(it->first, SE_NET_PROTOCOL_DISABLED, "Disabled");
        it = checks_.erase(it);
    }
}

void PeerAddr::LogFailure(TRANSPORT transport, SYNC_ERROR error, std::string_view text) {
    if (owner_ != nullptr) owner_->GetConnLog()->LogFailure(address_, transport, error, text);
}

bool PeerAddr::IsTunnelDead(TRANSPORT transport) const {
    auto it = checks_.find(transport);
    // A transport without an entry counts as dead, so disabled transports do not keep an address
    // alive.
    return it == checks_.end() || it->second.IsDead();
}

bool PeerAddr::IsDead() const {
    switch (type_) {
    case kInProc:
        return !IsAlive(INPROC);
    case kRelayed:
        return !IsAlive(PROXY) && !IsAlive(PROXY_UTP3);
    default:
        return !IsAlive(TCP) && !IsAlive(uTP) && !IsAlive(uTP2) && !IsAlive(uTP3);
    }
}

PeerTunnelCheck* PeerAddr::LookUpTunnelCheck(const TunnelCheckConnection* check) {
    for (auto& [transport, c] : checks_)
        if (c.Serves(check)) return &c;
    return nullptr;
}

PeerTunnelCheck* PeerAddr::LookUpTunnelCheck(const TunnelConnection* tunnel) {
    // As with checks, a null argument would match the first entry that has no tunnel.
    if (tunnel == nullptr) return nullptr;
    for (auto& [transport, c] : checks_)
        if (c.tunnel.get() == tunnel) return &c;
    return nullptr;
}

bool PeerAddr::RemoveTunnel(const TunnelConnection& tunnel) {
    auto it = checks_.find(tunnel.GetTransport());
    // Compares identity as well as transport, so a late report about an old tunnel cannot clear a
    // newer one in the same slot.
    if (it == checks_.end() || it->second.tunnel.get() != &tunnel) return false;
    it->second.LostTunnel();
    return true;
}

void PeerAddr::MoveTo(BasicDiscoveryPeer* owner) {
    for (auto& [transport, c] : checks_) c.MoveTo(owner);
    owner_ = owner;
}

// ---- PeerAddrList

PeerAddrPtr PeerAddrList::Emplace(const Net::ListenAddr& address, PeerAddr::Type type, BasicDiscoveryPeer* owner,
                                  uint32_t count, std::optional<int64_t> resetDelay) {
    // Entries of one address are expected to stand next to each other; the count below stops at
    // the first different address.
    auto first = std::find_if(list_.begin(), list_.end(),
                              [&](const PeerAddrPtr& e) { return e->GetAddr() == address.address; });
    List::iterator at = list_.end();
    uint32_t missing = count;
    if (first != list_.end()) {
        uint32_t counted = 0;
        auto it = first;
        for (; it != list_.end() && (*it)->GetAddr() == address.address && counted < count; ++it, ++counted)
            if (resetDelay) (*it)->ResetCheckCount(*resetDelay);
        // Enough entries exist already, so nothing is created; they were re-armed on the way if a
        // delay was given.
        if (counted == count) return *first;
        // The run ended short.
        at = it;
        missing = count - counted;
    } else if (count == 0) {
        return {};
    }
    PeerAddrPtr last;
    // Counts down so that the entry created last, which is returned, has stream 0. For a new
    // address with count 3, streams 2, 1 and 0 are appended in that order.
    for (uint32_t k = missing; k-- > 0;) {
        last = std::make_shared<PeerAddr>(address, type, owner, uint16_t(k));
        if (resetDelay) last->ResetCheckCount(*resetDelay);
        list_.insert(at, last);
    }
    return last;
}

bool PeerAddrList::Has(const SockAddr& address) const {
    return std::any_of(list_.begin(), list_.end(), [&](const PeerAddrPtr& e) { return e->GetAddr() == address; });
}

void PeerAddrList::Merge(const PeerAddrPtr& entry, BasicDiscoveryPeer* newOwner) {
    // An address the list already has is skipped, and the entry then keeps its old owner.
    if (!entry || Has(entry->GetAddr())) return;
    entry->MoveTo(newOwner);
    list_.push_back(entry);
}

bool PeerAddrList::SelectBestAddr(const SockAddr& address) {
    auto it = std::find_if(list_.begin(), list_.end(), [&](const PeerAddrPtr& e) {
        return std::memcmp(e->GetAddr().addr, address.addr, sizeof(address.addr)) == 0;
    });
    if (it == list_.end()) return false;
    // Splicing relinks the node without copying or destroying an entry, and does nothing if it is
    // already in front.
    list_.splice(list_.begin(), list_, it);
    return true;
}

// ---- BasicDiscoveryPeer

BasicDiscoveryPeer::BasicDiscoveryPeer(std::shared_ptr<RunContext> context, const PeerID& id,
                                       SyncDiscoveryPeerCallback* callback, DiscoverySettings* settings)
    : context_(std::move(context)),
      id_(id),
      callback_(callback),
      settings_(settings),
      log_(std::make_shared<DiscoveryLog>()),
      recheckInterval_(kDiscoveryDefaultRecheck) {
    // Read once, so a later change of the setting does not reach this peer.
    if (const TransferSettings* s = DiscoveryFolderSettings(this)) recheckInterval_ = s->Get<int>(tsid::tunnel_recheck_interval);
}

BasicDiscoveryPeer::~BasicDiscoveryPeer() {
    // A peer still referenced is deleted under its holders.
    if (refs_ != 0) AssertFailed(QS_ASSERT_SOURCE("core/RemoveNextMtCycle"), 10, kAssertCode);
    Clear();
}

void BasicDiscoveryPeer::Release() {
    // Removal is deferred because the last reference may go while one of the peer's own methods is
    // still running.
    if (--refs_ == 0) RemoveNextMtCycle::ScheduleRemove(this);
}

PeerAddrPtr BasicDiscoveryPeer::AddAddress(const Net::ListenAddr& address, bool seen) {
    const SockAddr& a = address.address;
    const bool usable = a.family == SockAddr::kFamilyIPv4 ? a.GetIPv4() != 0
                        : a.family == SockAddr::kFamilyInProc || a.family == SockAddr::kFamilyIPv6 ? !IsZeroAddressBytes(a.addr)
                                                                                                    : false;
    if (!usable) return {};
    // An address that was merely heard of gets one entry, and an existing one is not re-armed.
    // Only an address where the peer was seen earns fresh budgets and an entry for each stream.
    const uint32_t count = seen ? uint32_t(GetStreamsPerAddr()) : 1;
    const std::optional<int64_t> delay = seen ? std::optional<int64_t>(0) : std::nullopt;
    return addrs_.Emplace(address, PeerAddr::kUnspecified, this, count, delay);
}

int BasicDiscoveryPeer::GetStreamsPerAddr() const {
    const TransferSettings* s = DiscoveryFolderSettings(this);
    if (s == nullptr) return 1;
    // Shares the streams out among the network threads, rounding down but never below 1: 8 streams
    // on 3 threads give 2, and 2 streams on 4 threads give 1. The inner max keeps a thread count
    // of 0 from dividing by zero.
    return std::max(1, s->GetStreamsPerAddress() / std::max(1, s->GetNetworkThreads()));
}

void BasicDiscoveryPeer::OpenNewTunnelChecks() {
    // Without a tunnel the bar is 0, so every transport of positive rank is tried. With one, only
    // strictly better transports are, which lets a peer on a poor route keep looking for an
    // upgrade without repeating equal ones.
    const int best = tunnels_.empty() ? 0 : tunnels_.front()->GetConnectionOrder();
    const TransferSettings* s = DiscoveryFolderSettings(this);
    const bool preferUtp2 = s != nullptr && s->Get<bool>(tsid::prefer_utp2_lan);
    const int networkType = NetworkState::Instance()->GetConnectionType();
    // A check may add or drop addresses of this peer through its callback.
    const std::vector<PeerAddrPtr> addresses(addrs_.entries().begin(), addrs_.entries().end());
    for (const PeerAddrPtr& address : addresses) {
        address->ClearReset();
        // The keys are copied because a check's callback may change this map too; TryCheck looks
        // each one up again.
        std::vector<TRANSPORT> transports;
        for (const auto& [transport, check] : address->GetChecks()) transports.push_back(transport);
        for (TRANSPORT transport : transports) {
            if (!address->IsPrimaryOrMultistreamCheck(transport)) continue;
            if (address->GetType() == PeerAddr::kLocal && networkType < NetworkState::WIFI_NETWORK) continue;
            const int rank = GetConnectionOrder(transport, address->GetAddr().IsLocal(), preferUtp2);
            if (rank > best) {
                TryCheck(address, transport);
            } else {
                // This transport is not being tried any more, so an old failure should not linger
                // in the log.
                log_->ClearFailure(address->GetAddr(), transport);
            }
        }
    }
}

void BasicDiscoveryPeer::TryCheck(const PeerAddrPtr& address, TRANSPORT transport) {
    auto found = address->GetChecks().find(transport);
    if (found == address->GetChecks().end()) return;
    PeerTunnelCheck& check = found->second;
    // One attempt at a time for each address and transport, and none once it has a tunnel or its
    // budget is spent.
    if (check.pending1 || check.pending2 || check.tunnel || check.remaining == 0) return;
    const int64_t now = Discovery::Now();
    if (now - check.lastCheck < recheckInterval_) return;
    // Budget and time are charged before opening, so an attempt that gets no socket still counts
    // and the next one waits a full interval.
    --check.remaining;
    check.lastCheck = now;
    std::shared_ptr<TunnelCheckConnection> opened =
        callback_->OpenTunnelCheck(this, id_, address, transport, address->GetTag());
    // The map may have changed under the callback.
    found = address->GetChecks().find(transport);
    if (found != address->GetChecks().end()) found->second.pending1 = opened;
    LogPrint(kPeerDiscoveryLogMask, "PD[%R] [%04X] (a:%u): checking tunnel[%p] connection to %A/%s", LogRef(),
             ShortId(), unsigned(addrs_.size()), static_cast<void*>(opened.get()), &address->GetAddr(),
             TransportName(transport));
}

// An address goes once all its transports have spent their budget with no check or tunnel left.
// Relayed addresses stay even then, waiting to be re-armed.
void BasicDiscoveryPeer::RemoveDeadAddresses() {
    auto& list = addrs_.entries();
    for (auto it = list.begin(); it != list.end();) {
        if (!(*it)->ShouldBeRemoved()) {
            ++it;
            continue;
        }
        LogPrint(kPeerDiscoveryLogMask, "PD[%R] [%04X] (a:%u): Removing address %A", LogRef(), ShortId(),
                 unsigned(list.size()), &(*it)->GetAddr());
        it = list.erase(it);
    }
}

void BasicDiscoveryPeer::SecondsTick() {
    RetryChecks();
    // Only the best tunnel gets the keep-alive tick.
    if (!tunnels_.empty()) tunnels_.front()->ActiveTunnelKeepAliveTimerTick();
}

void BasicDiscoveryPeer::RetryChecks() {
    OpenNewTunnelChecks();
    RemoveDeadAddresses();
}

void BasicDiscoveryPeer::OnTunnelReady(const std::shared_ptr<TunnelConnection>& tunnel) {
    if (!tunnel) return;
    // The list sorts on insertion, so the new tunnel may land in front; SelectBestRoute at the end
    // picks that up.
    tunnels_.insert(tunnel);
    const SockAddr remote = tunnel->GetRemoteAddr();
    if (tunnel->IsOutgoing()) {
        log_->LogOutgoingTunnel(remote, tunnel->GetTransport());
    } else {
        log_->LogIncomingTunnel(remote, tunnel->GetTransport());
    }
    LogPrint(kPeerDiscoveryLogMask, "PD[%R] [%04X] (a:%u): Got tunnel[%p] to %A/%s, enc: %s, tunnels: %lu socketPipe=%p",
             LogRef(), ShortId(), unsigned(addrs_.size()), static_cast<void*>(tunnel.get()), &remote,
             TransportName(tunnel->GetTransport()), tunnel->GetEncryptionName(), (unsigned long)tunnels_.size(),
             static_cast<const void*>(tunnel->GetPipe()));
    SelectBestRoute();
}

void BasicDiscoveryPeer::SelectBestRoute() {
    if (tunnels_.empty()) return;
    const std::shared_ptr<TunnelConnection> front = tunnels_.front();
    const SockAddr remote = front->GetRemoteAddr();
    const SockAddr local = front->GetLocalAddr();
    LogPrint(kPeerDiscoveryLogMask,
             "PD[%R] [%04X] (a:%u): best tunnel now is [%p] - %A<->%A/%s (%s), ifp: %d, out: %d, tunnels: %lu",
             LogRef(), ShortId(), unsigned(addrs_.size()), static_cast<void*>(front.get()), &remote, &local,
             TransportName(front->GetTransport()), front->GetEncryptionName(), front->GetInterfacePriority(),
             front->IsOutgoing() ? 1 : 0, (unsigned long)tunnels_.size());
    // Runs even if the best tunnel is unchanged, so its address returns to the front after other
    // addresses were added or moved.
    addrs_.SelectBestAddr(remote);
    // The derived peer is told only when the front tunnel really changes, not at every arrival or
    // loss.
    if (front.get() != bestTunnel_) {
        bestTunnel_ = front.get();
        OnBestRouteSelected(remote, front);
    }
}

void BasicDiscoveryPeer::OnLostConnection(TunnelConnection& tunnel) {
    auto it = tunnels_.find(&tunnel);
    // A tunnel that never made it into the list, or has left it, is the derived peer's to clean
    // up.
    if (it == tunnels_.end()) {
        RemoveTunnel(tunnel);
        return;
    }
    // The list may hold the last reference.
    const std::shared_ptr<TunnelConnection> keep = *it;
    const bool wasBest = it == tunnels_.begin();
    // Cleared before the tunnel can be freed: a new tunnel at the same memory address would
    // otherwise pass for the old one and never be announced.
    if (wasBest) bestTunnel_ = nullptr;
    const SockAddr remote = tunnel.GetRemoteAddr();
    const std::string error = tunnel.GetErrorText();
    LogPrint(kPeerDiscoveryLogMask, "PD[%R] [%04X] (a:%u): Lost%stunnel[%p] to %A/%s - error: %s, enc: %s", LogRef(),
             ShortId(), unsigned(addrs_.size()), wasBest ? " best " : " ", static_cast<void*>(&tunnel), &remote,
             TransportName(tunnel.GetTransport()), error.c_str(), tunnel.GetEncryptionName());
    PeerAddrPtr holder;
    for (const PeerAddrPtr& address : addrs_.entries()) {
        if (PeerTunnelCheck* check = address->LookUpTunnelCheck(&tunnel)) {
            // Frees the slot, since TryCheck refuses a transport that still has a tunnel.
            check->LostTunnel();
            holder = address;
            break;
        }
    }
    tunnels_.erase(it);
    // Has to follow the erase, or the lost tunnel could be chosen again.
    SelectBestRoute();
    if (tunnels_.empty()) {
        AllTunnelsLost(tunnel.GetTransport());
    } else if (holder) {
        // Other tunnels still carry the peer, so only the address that lost one is re-armed. When
        // none is left, AllTunnelsLost re-arms them all.
        holder->ResetCheckCount(0);
    }
}

void BasicDiscoveryPeer::RecheckAllAddresses(int64_t seconds) {
    // Makes relayed addresses due in the given number of seconds: with an interval of 10 and 3
    // seconds the delay is 7, leaving 3 to wait. Direct ones are due at the next tick regardless.
    for (const PeerAddrPtr& address : addrs_.entries()) address->ResetCheckCount(recheckInterval_ - seconds);
}

void BasicDiscoveryPeer::AllTunnelsLost(TRANSPORT transport) {
    // After a direct tunnel, relayed addresses wait a little longer.
    const int64_t offset = transport == PROXY || transport == PROXY_UTP3 ? 0 : -5;
    // With an interval of 10, relayed addresses are due at once after a relayed tunnel and in 5
    // seconds after a direct one, which gives the direct checks a head start.
    for (const PeerAddrPtr& address : addrs_.entries()) address->ResetCheckCount(recheckInterval_ + offset);
}

std::shared_ptr<TunnelConnection> BasicDiscoveryPeer::GetActiveTunnel() const {
    return tunnels_.empty() ? nullptr : tunnels_.front();
}

bool BasicDiscoveryPeer::HasNonRelayAddrs() const {
    return std::any_of(addrs_.entries().begin(), addrs_.entries().end(),
                       [](const PeerAddrPtr& a) { return !a->IsRelayed(); });
}

bool BasicDiscoveryPeer::IsDead() const {
    if (!tunnels_.empty()) return false;
    // A peer with neither tunnels nor addresses is dead too, since all_of holds for an empty list.
    return std::all_of(addrs_.entries().begin(), addrs_.entries().end(),
                       [](const PeerAddrPtr& a) { return a->IsDead(); });
}

int BasicDiscoveryPeer::GetInterfacePriority(TRANSPORT transport, const SockAddr& local) {
    constexpr int kRelayed = 10000;
    constexpr int kWireless = 1000;
    constexpr int kWired = 100;
    if (transport == PROXY) return kRelayed;
    SockAddr key = local;
    // Address comparison includes the port, and a tunnel's local port would keep it from matching
    // an interface address.
    key.port = 0;
    const Net::BindStateValues values = Net::GetBindState().Read();
    for (const auto& [name, iface] : values.interfaces)
        for (const auto& [address, mask] : iface.addresses)
            if (address == key) return iface.wireless ? kWireless : kWired;
    // An address found on no interface is rated as wired.
    return kWired;
}

int BasicDiscoveryPeer::GetInterfacePriority(const DataPipe& pipe) {
    const SockAddr local = pipe.info() ? pipe.info()->local().GetOrEmpty() : SockAddr::MakeNone();
    return GetInterfacePriority(pipe.GetTransport(), local);
}

void BasicDiscoveryPeer::Expire() {
    // The peer object stays usable: it can be given addresses again, and with the best tunnel
    // forgotten its next one is announced as new.
    tunnels_.clear();
    addrs_.entries().clear();
    bestTunnel_ = nullptr;
}

void BasicDiscoveryPeer::Clear() {
    addrs_.entries().clear();
    tunnels_.clear();
}

void BasicDiscoveryPeer::GetConnectivityReport(BencodedDict& out) const {
    log_->Report(out, tunnels_.empty() ? nullptr : tunnels_.front()->GetPipe());
}

// ---- Discovery

Discovery::Discovery(std::shared_ptr<RunContext> context, DiscoverySettings* settings)
    : context_(std::move(context)), settings_(settings) {}

Discovery::~Discovery() {
    peers_.clear();
    unknown_.clear();
    expired_.clear();
}

int64_t Discovery::Now() { return g_discoveryClock; }

void Discovery::SecondsTick() { g_discoveryClock = CoreNow.load(); }

void Discovery::DoSecondsTick(int64_t now) {
    // Set first, so that the checks opened by this tick are timed by the current second.
    g_discoveryClock = now;
    Tick();
}

void Discovery::DoSecondsTick() {
    // Skipping the peers while offline keeps them from spending their check budgets on attempts
    // that cannot succeed.
    if (NetworkState::Instance()->GetConnectionType() == NetworkState::NO_NETWORK) return;
    TickPeers();
}

void Discovery::TickPeers() {
    // A peer's tick may reach back into the table through its callback.
    std::vector<DiscoveryPeerRef> peers = GetPeers();
    // The copied references also keep each peer alive until its turn, even if an earlier tick
    // removes it from the table.
    peers.insert(peers.end(), unknown_.begin(), unknown_.end());
    for (const DiscoveryPeerRef& peer : peers) peer->SecondsTick();
}

const DiscoveryPeerRef& Discovery::LookupPeer(const PeerID& id) const {
    static const DiscoveryPeerRef noPeer;
    auto it = peers_.find(id);
    return it == peers_.end() ? noPeer : it->second;
}

// The pointer is valid only while the peer keeps the tunnel; use LookupPeerTunnelPtr to hold on to
// it.
TunnelConnection* Discovery::LookupPeerTunnel(const PeerID& id) const { return LookupPeerTunnelPtr(id).get(); }

std::shared_ptr<TunnelConnection> Discovery::LookupPeerTunnelPtr(const PeerID& id) const {
    const DiscoveryPeerRef& peer = LookupPeer(id);
    return peer ? peer->GetActiveTunnel() : nullptr;
}

size_t Discovery::GetTunnelCount(const PeerID& id) const {
    const DiscoveryPeerRef& peer = LookupPeer(id);
    return peer ? peer->GetTunnelCount() : 0;
}

std::vector<DiscoveryPeerRef> Discovery::GetPeers() const {
    std::vector<DiscoveryPeerRef> out;
    out.reserve(peers_.size());
    for (const auto& [id, peer] : peers_) out.push_back(peer);
    return out;
}

// Tests the transport, then our own id, then the list of disallowed peers. Each refusal closes the
// check itself, so on false the caller must not answer it. The check must not be null.
bool Discovery::IsIncomingConnectionCheckAllowed(TunnelCheckConnection* check, const PeerID& id) {
    const TRANSPORT transport = check->GetTransport();
    if (!settings_->IsTransportAllowed(transport, check->GetRemoteAddr())) {
        const std::string text = std::string("Protocol ") + TransportName(transport) + " is disabled";
        LogPrint(kPeerDiscoveryLogMask, "SD[%R]: %s", LogRef(), text.c_str());
        check->CloseWithError(DataPipeError(SE_NET_PROTOCOL_DISABLED, "SyncDiscovery", text));
        return false;
    }
    if (id == GetOwnPeerID()) {
        LogPrint(kPeerDiscoveryLogMask, "SD[%R]: Remote's peerid equals to our peerid", LogRef());
        // Also expires a table entry filed under our own id, should there be one.
        PeerDisallowed(id, check);
        return false;
    }
    return IsOutgoingConnectionCheckAllowed(check, id);
}

bool Discovery::IsOutgoingConnectionCheckAllowed(TunnelCheckConnection* check, const PeerID& id) {
    if (!settings_->IsPeerDisallowed(id)) return true;
    LogPrint(kPeerDiscoveryLogMask, "SD[%R]: Tunnel request from disallowed peer %H, closing %p", LogRef(),
             id.bytes.data(), static_cast<void*>(check));
    PeerDisallowed(id, check);
    return false;
}

void Discovery::PeerDisallowed(const PeerID& id, TunnelCheckConnection* check) {
    if (check != nullptr) check->CloseWithError(DataPipeError(SE_NET_PEER_DISALLOWED));
    // A copy: expiring must not race the table entry.
    const DiscoveryPeerRef peer = LookupPeer(id);
    // The entry stays in the table, stripped of its addresses and tunnels.
    if (peer) peer->Expire();
}

// Existing addresses meet the new rules through RemoveDisabledChecks, which runs whenever they are
// re-armed.
void Discovery::OnPolicyUpdated() { settings_->RecomputeTransports(); }

void Discovery::GetConnectivityReport(BencodedDict& out) {
    std::vector<ConnectivityReportPeer> peers;
    for (const auto& [id, peer] : peers_) {
        const std::shared_ptr<TunnelConnection> active = peer->GetActiveTunnel();
        // The raw pipe pointer outlives the local reference because the peer's own list still
        // holds the tunnel while the report is written.
        peers.push_back({id, peer->GetConnLog(), active ? active->GetPipe() : nullptr});
    }
    std::vector<ConnectivityReportUnknown> unknown;
    for (const DiscoveryPeerRef& peer : unknown_) {
        const std::shared_ptr<TunnelConnection> active = peer->GetActiveTunnel();
        unknown.push_back({peer->GetConnLog(), active ? active->GetPipe() : nullptr});
    }
    WriteConnectivityReport(out, peers, unknown, expired_);
    // The relays peers are reached through, beside the peers themselves;
    // absent while no relay was ever used.
    BencodedDict proxies;
    Relay::GetRelayStatus(proxies);
    if (!proxies.GetDictMap().empty()) out.Set("proxies", std::move(proxies));
}

// Unknown peers and the logs of expired ones are kept.
void Discovery::Clear() { peers_.clear(); }
