/*
 * Finds the peers of a folder and keeps the table of them. Candidates come from LAN pings, tracker
 * lists, in-process listeners and incoming tunnel checks; those with an id live in peers_, those
 * known by address alone in unknown_ until MergeUnknownPeer moves them. The settings and the mode
 * object, which changes with the cluster role, decide who may join. Once per round TickAll ticks
 * each live discovery, which queues its folder's ping, then sends the queued pings and ticks the
 * trackers. The ping queue, sink, console source and counters are shared by all discoveries and
 * take no lock here.
 */
#include "core/discovery/SyncDiscovery.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/discovery/DiscoveryPeer.h"
#include "core/state/FolderConfig.h"
#include "core/discovery/NetworkState.h"
#include "core/base/RunContext.h"
#include "core/status/SyncDiscoveryStateListener.h"
#include "core/status/TransferWarningTrackerError.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "crypto/SyncSecret.h"
#include "net/DataPipeError.h"
#include "net/DiscoveryLog.h"
#include "net/DiscoverySettings.h"
#include "net/InProcPipe.h"
#include "net/LANDiscovery.h"
#include "net/ServiceConnection.h"
#include "net/SyncPacket.h"
#include "net/TunnelledSocket.h"
#include "net/UDPSocketManager.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/codec/TextCodecs.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kSyncDiscoveryLogMask = LOG_DISCOVERY;
constexpr const char* kAssertSource = QS_ASSERT_SOURCE("net/SyncDiscovery");
constexpr int kLinePingPeer = 953;
constexpr int kLinePeersList = 1038;
constexpr int kLineTrackerPeer = 1062;
constexpr int kLineClassify = 1404;
constexpr int kLineRequestPeer = 1437;
// The discovery log's source bits.
constexpr uint32_t kSourceLan = 2;
constexpr uint32_t kSourceTracker = 4;
constexpr const char* kDefaultStubAddress = "127.0.38.39";
constexpr int kDefaultRecheck = 10;
// The version a ping's packet kind tells of its sender.
constexpr uint32_t kVersionOfKindTwo = 0x02000000;
constexpr uint32_t kVersionOfKindOne = 0x01020000;
constexpr uint32_t kVersionOfOtherKinds = 0x01000000;

// Local peer id -> share id -> the announcing folder's context.
using PendingPings = std::map<PeerID, std::map<ByteVector, std::shared_ptr<RunContext>>>;

// One queue for the whole process, so folders announced under the same local id can share a ping
// packet.
PendingPings& Pending() {
    static PendingPings pending;
    return pending;
}

SyncDiscovery::PingSink& Sink() {
    static SyncDiscovery::PingSink sink;
    return sink;
}

SyncDiscovery::ConsoleAddressSource& Console() {
    static SyncDiscovery::ConsoleAddressSource source;
    return source;
}

// Counts pings that named a readable, allowed peer, including those skipped afterwards because of
// the peer limit or the pace of their source.
uint64_t g_pingsReceived = 0;
uint64_t g_trackerLists = 0;

// Only the exact length is taken; on any other the id is left as it was and the caller must drop
// the entry.
bool ReadPeerId(std::string_view bytes, PeerID* id) {
    if (bytes.size() != id->bytes.size()) return false;
    std::memcpy(id->bytes.data(), bytes.data(), bytes.size());
    return true;
}

// A string value of the dictionary, or none when absent or not a string.
std::optional<std::string_view> StringOf(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    if (value == nullptr || value->GetType() != BENC_STRING) return std::nullopt;
    return value->GetStringView();
}

const BencodedList* ListOf(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    if (value == nullptr || value->GetType() != BENC_LIST) return nullptr;
    return static_cast<const BencodedList*>(value);
}

// Borrows the bytes without copying them, so the view holds only while the vector lives unchanged.
std::string_view View(const ByteVector& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Bytes that are no compact address give an address of no family, which OnPeersList leaves out of
// its list.
SockAddr FromCompactView(std::string_view bytes) {
    bool ok = false;
    const SockAddr address =
        SockAddr::FromCompact(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &ok);
    return ok ? address : SockAddr::MakeNone();
}

// An address without a family counts as unspecified too, while a family that is neither IPv4 nor
// IPv6 does not.
bool IsUnspecified(const SockAddr& a) {
    if (a.family == SockAddr::kFamilyIPv4) return a.GetIPv4() == 0;
    if (a.family == SockAddr::kFamilyIPv6) {
        static const uint8_t kZero[16] = {};
        return std::memcmp(a.addr, kZero, sizeof(kZero)) == 0;
    }
    return a.family == SockAddr::kFamilyNone;
}

// The -1 goes out as the ping's "port"; OnPing accepts only 1 to 65535 there and otherwise keeps
// the port the packet came from.
int UdpPort() {
    auto* udp = dynamic_cast<UDPSocketManager*>(Net::GetUdp4Manager());
    if (udp == nullptr) return -1;
    const int port = udp->GetPort();
    return port > 0 ? port : -1;
}

void SendToLan(ByteVector&& packet, uint32_t mode) {
    // An installed sink takes the place of the network for both modes, so nothing reaches
    // LANDiscovery while it is set.
    if (Sink()) {
        Sink()(std::move(packet), mode);
        return;
    }
    if (mode == LANDiscovery::MODE_MULTICAST) {
        LANDiscovery::Instance().SendMulticast(std::move(packet));
    } else {
        LANDiscovery::Instance().SendBroadcast(std::move(packet));
    }
}

// Calls visit for every live discovery, keeping it alive while visited.
void ForEachDiscovery(const std::function<void(SyncDiscovery&)>& visit) {
    SyncDiscoveryRegistration::ForEachRegistered([&visit](SyncDiscoveryRegistration& entry) {
        auto* discovery = dynamic_cast<SyncDiscovery*>(&entry);
        if (discovery == nullptr) return;
        // A discovery whose last reference has gone may still be registered while its destructor
        // runs. The lock fails then, and the entry is skipped instead of being visited half
        // destroyed.
        const std::shared_ptr<SyncDiscovery> keep = discovery->weak_from_this().lock();
        if (keep) visit(*keep);
    });
}

}  // namespace

// ---- Creation

SyncDiscovery::SyncDiscovery(std::shared_ptr<RunContext> context, std::shared_ptr<FolderKey> key,
                             SyncDiscoveryCallback* callback, DiscoverySettings* settings, bool inProc,
                             std::unique_ptr<Mode> mode)
    : Discovery(std::move(context), settings),
      SyncDiscoveryRegistration(std::move(key), static_cast<Discovery*>(this)),
      mode_(std::move(mode)),
      callback_(callback),
      inProc_(inProc) {}

// The type of a cluster that has a key picks the mode: HA gives an external follower, GWS an
// external leader. No cluster, a cluster without a key or one of another type gives the plain
// mode; in the last case the cluster is still remembered for ClassifyPeer.
std::shared_ptr<SyncDiscovery> SyncDiscovery::Create(std::shared_ptr<RunContext> context,
                                                     std::shared_ptr<FolderKey> key, SyncDiscoveryCallback* callback,
                                                     DiscoverySettings* settings, bool inProc,
                                                     const Scaleout::ClusterID* cluster) {
    std::unique_ptr<Mode> mode;
    const bool clustered = cluster != nullptr && cluster->HasKey();
    if (clustered) {
        const Scaleout::RemoteClusterID id(*cluster);
        if (cluster->GetType() == Scaleout::ClusterID::kTypeHa) {
            mode = std::make_unique<ClusterExternalFollower>(id);
        } else if (cluster->GetType() == Scaleout::ClusterID::kTypeGws) {
            mode = std::make_unique<ClusterExternalLeader>(id);
        }
    }
    if (!mode) mode = std::make_unique<Mode>();
    std::shared_ptr<SyncDiscovery> discovery(
        new SyncDiscovery(std::move(context), std::move(key), callback, settings, inProc, std::move(mode)));
    if (clustered) {
        discovery->remoteCluster_.emplace(*cluster);
        discovery->clusterType_ = cluster->GetType();
    }
    // Comes last, when the cluster fields are set and a shared pointer holds the object, because
    // registering hands it to the tracker controller.
    discovery->Register();
    return discovery;
}

std::shared_ptr<SyncDiscovery> SyncDiscovery::CreateForCluster(std::shared_ptr<RunContext> context,
                                                               const Scaleout::RemoteClusterID& cluster,
                                                               std::shared_ptr<FolderKey> clusterKey,
                                                               SyncDiscoveryCallback* callback,
                                                               DiscoverySettings* settings, bool inProc) {
    // The mode is fixed here: a discovery of the cluster itself begins as an internal follower,
    // and only a later role switch changes that.
    std::shared_ptr<SyncDiscovery> discovery(new SyncDiscovery(std::move(context), std::move(clusterKey), callback,
                                                               settings, inProc,
                                                               std::make_unique<ClusterInternalFollower>(cluster)));
    discovery->remoteCluster_ = cluster;
    discovery->Register();
    return discovery;
}

void SyncDiscovery::Register() {
    // stand-in until folders carry their configuration domain: the default domain's configuration.
    folderConfig_ = FolderConfigCache::Instance().GetForFolder(std::string());
    if (UseTracker()) RegisterWithTracker();
}

SyncDiscovery::~SyncDiscovery() {
    // The controller was given this object as a plain pointer, so it must let go before anything
    // else is taken apart.
    Tracker::Controller::Instance().Unregister(this);
    if (const std::shared_ptr<SyncDiscoveryStateListener> listener = stateListener_.lock())
        listener->OnTrackersReset();
    stateListener_.reset();
    // Each peer detaches its tunnels and drops its checks as its last
    // reference goes.
    Clear();
    unknown_.clear();
    if (inProc_) {
        if (InProcPool* pool = Net::GetInProcPool()) pool->Unlisten(GetOwnPeerID());
    }
    // A ping still queued for this folder goes with it. The local id's entry goes too once it is
    // empty, so that SendPings builds no packet without shares.
    auto local = Pending().find(GetOwnPeerID());
    if (local != Pending().end()) {
        local->second.erase(ShareId());
        if (local->second.empty()) Pending().erase(local);
    }
    // The registry entry goes with the base; the mode with the members.
}

// Without a key or secret the result is a shared empty vector, so the returned reference is valid
// in either case.
const ByteVector& SyncDiscovery::ShareId() const {
    static const ByteVector kNone;
    const std::shared_ptr<FolderKey>& key = GetFolderKey();
    return key && key->secret ? key->secret->GetShareID() : kNone;
}

const ByteVector* SyncDiscovery::LogRef() const {
    const std::shared_ptr<FolderKey>& key = GetFolderKey();
    return key ? &key->shortName : nullptr;
}

bool SyncDiscovery::UseTracker() const {
    // The tracker is used unless a setting says otherwise; a discovery without settings uses it.
    return context_ && context_->settings ? context_->settings->Get<bool>(tsid::folder_defaults_use_tracker) : true;
}

// ---- Peers

DiscoveryPeerRef SyncDiscovery::CreatePeer(const PeerID& id) {
    // A refusal by the settings or by the current mode gives an empty reference, which the caller
    // has to test. A created peer is in no table yet: the caller must put it into peers_ or
    // unknown_.
    if (settings_->IsPeerDisallowed(id) || !mode_->IsPeerAllowed(id)) return {};
    return DiscoveryPeerRef(new DiscoveryPeer(context_, id, GetFolderKey(), callback_, this, settings_));
}

// Returns nothing when a peer, with or without an id, already holds or has learnt the address.
// Offering the same address again, as ListenInproc does after each restart, therefore makes no
// second peer.
DiscoveryPeerRef SyncDiscovery::AddUnknownPeer(const SockAddr& address) {
    auto holds = [&address](const DiscoveryPeerRef& ref) {
        const auto* peer = static_cast<const DiscoveryPeer*>(ref.get());
        return peer->HasAddr(address) || peer->HasLearntAddress(address);
    };
    for (const auto& [id, peer] : peers_)
        if (holds(peer)) return {};
    for (const DiscoveryPeerRef& peer : unknown_)
        if (holds(peer)) return {};
    // The id is not known yet, so the settings and the mode are asked about an empty one. The
    // peer's real id comes later, and MergeUnknownPeer then files it.
    DiscoveryPeerRef ref = CreatePeer(PeerID());
    if (!ref) return {};
    auto* peer = static_cast<DiscoveryPeer*>(ref.get());
    peer->AddAddress(Net::ListenAddr{address, 0}, true);
    // Logs the known-hosts source too.
    peer->AddLearntAddress(address);
    unknown_.push_back(ref);
    return ref;
}

void SyncDiscovery::ExpireEntry(PeerTable::iterator it) {
    // This reference keeps the peer alive past the erase, so it is released only after the table
    // has let go of it. The iterator is invalid afterwards; callers step past it first.
    const DiscoveryPeerRef peer = it->second;
    if (!peer->GetID().IsEmpty()) {
        // The connection log outlives the peer under its id, and replaces the log of an earlier
        // expiry of the same id.
        expired_[peer->GetID()] = peer->GetConnLog();
        const std::string text = peer->GetID().ToString();
        LogPrint(kSyncDiscoveryLogMask, "SD[%R]: peer %s expired", LogRef(), text.c_str());
    }
    peers_.erase(it);
}

// A peer known only through an accepted request has no address, just the
// tunnel it is setting up: it lives until that set-up ends, or a tick during
// a long path's handshake would close the tunnel both ends are waiting for.
static bool IsDeadPeer(const DiscoveryPeerRef& peer) {
    return peer->IsDead() && static_cast<const DiscoveryPeer*>(peer.get())->GetInitializingCount() == 0;
}

void SyncDiscovery::RemoveDeadPeers(bool all) {
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (all || IsDeadPeer(it->second)) {
            // Taken before ExpireEntry erases the element, after which the old iterator could not
            // be advanced.
            auto next = std::next(it);
            ExpireEntry(it);
            it = next;
        } else {
            ++it;
        }
    }
    unknown_.remove_if([all](const DiscoveryPeerRef& peer) { return all || IsDeadPeer(peer); });
}

void SyncDiscovery::MergeUnknownPeer(DiscoveryPeer* peer) {
    auto it = std::find_if(unknown_.begin(), unknown_.end(),
                           [peer](const DiscoveryPeerRef& ref) { return ref.get() == peer; });
    if (it == unknown_.end()) {
        LogPrint(kSyncDiscoveryLogMask, "??? peer merge called for object that's not an unknown peer");
        return;
    }
    // Held while it moves.
    const DiscoveryPeerRef keep = *it;
    const PeerID id = peer->GetID();
    auto known = peers_.find(id);
    // If the id is already in the table, that peer takes over what this one has gathered and this
    // one loses its id, so the id stays with a single object. Otherwise the object itself moves
    // into the table.
    if (known != peers_.end()) {
        static_cast<DiscoveryPeer*>(known->second.get())->Merge(*peer);
        peer->SetID(PeerID());
    } else {
        peers_.emplace(id, keep);
    }
    unknown_.erase(it);
}

void SyncDiscovery::ExpirePeersRefusedBy(const Mode& mode) {
    for (auto it = peers_.begin(); it != peers_.end();) {
        const auto* peer = static_cast<const DiscoveryPeer*>(it->second.get());
        // The leader flag is given only to a peer that belongs to a cluster and leads it. An
        // incoming request brings its flags in "cf" and passes the same mode test in
        // CheckConnectionMode, so peers already held are judged by the same rule as new ones.
        const int flags = peer->GetClusterID() && peer->IsLeader() ? kLeaderFlag : 0;
        if (mode.IsConnectionAllowed(flags, it->first)) {
            ++it;
            continue;
        }
        auto next = std::next(it);
        ExpireEntry(it);
        it = next;
    }
    unknown_.remove_if([&mode](const DiscoveryPeerRef& ref) {
        const auto* peer = static_cast<const DiscoveryPeer*>(ref.get());
        const int flags = peer->GetClusterID() && peer->IsLeader() ? kLeaderFlag : 0;
        return !mode.IsConnectionAllowed(flags, peer->GetID());
    });
}

void SyncDiscovery::RestartAnnouncing() {
    // Only marks the wish: the next Tick listens and registers anew, once for any number of calls
    // before it. The zeroed count lets the folder queue LAN pings again after it had reached its
    // cap.
    restart_ = true;
    pingCount_ = 0;
}

void SyncDiscovery::ExpirePeers(int role) {
    // Nothing happens when the role is already held or when the current mode knows no way to the
    // new one. Otherwise the new mode is in place before the peers are measured against it, and
    // those it refuses go at once.
    if (mode_->GetRole() == role) return;
    std::unique_ptr<Mode> next = mode_->SwitchRole(role);
    if (!next) return;
    mode_ = std::move(next);
    if (role == kRoleExternalLeader) {
        const PeerID& own = GetOwnPeerID();
        for (const DiscoveryPeerRef& ref : GetPeers()) {
            auto* peer = static_cast<DiscoveryPeer*>(ref.get());
            // Cluster peers on other devices lose their tunnels when this side becomes external
            // leader. Peers outside a cluster and those on this device keep theirs.
            if (peer->GetClusterID() && !peer->GetID().SameDevice(own)) peer->CloseAllTunnels();
        }
        RestartAnnouncing();
    }
    ExpirePeersRefusedBy(*mode_);
}

void SyncDiscovery::SetApprovedLeaders(std::vector<PeerID> leaders) {
    mode_->SetApprovedLeaders(std::move(leaders), *this);
}

// Null when the peer is unknown, has no active tunnel or gets no listener. The listener is made
// only after a tunnel was found, so a failed search leaves none behind to clean up.
TunnelledSocket* SyncDiscovery::OpenTunnelledConnection(const PeerID& id, const ListenerFactory& makeListener,
                                                        uint8_t command, const ByteVector& extra) {
    const DiscoveryPeerRef& peer = LookupPeer(id);
    if (!peer) {
        LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Peer %04X not found", LogRef(), id.ShortId());
        return nullptr;
    }
    // Held by its own reference, so the tunnel stays alive while the listener factory runs,
    // whatever that does to the peer.
    const std::shared_ptr<TunnelConnection> tunnel = peer->GetActiveTunnel();
    if (!tunnel) {
        LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Failed to open tunneled connection to peer[%04X]: there are no tunnels", LogRef(),
                 id.ShortId());
        return nullptr;
    }
    DataPipe* listener = makeListener ? makeListener(*tunnel) : nullptr;
    if (listener == nullptr) {
        LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Failed to create listener", LogRef());
        return nullptr;
    }
    // A tunnel that serves more than one folder needs the folder named: one
    // to an agent on this device, and one between members of this agent's
    // cluster, which the cluster hands to the folder the stream names.
    static const ByteVector kNoExtra;
    const PeerID& own = GetOwnPeerID();
    const bool shared = id.SameDevice(own) || (own.IsClusterMemberKind() && id.SameCluster(own));
    const ByteVector& carried = shared ? extra : kNoExtra;
    return tunnel->ConnectVirtualSocket(listener, command, carried, kTunnelSocketDefaultTimeout);
}

std::vector<std::shared_ptr<TunnelConnection>> SyncDiscovery::GetTunnels(const PeerID& id) const {
    const DiscoveryPeerRef& peer = LookupPeer(id);
    if (!peer) return {};
    // A copy, so the caller can walk it and keep the tunnels alive even if the peer's own list
    // changes meanwhile.
    return std::vector<std::shared_ptr<TunnelConnection>>(peer->GetTunnels().begin(), peer->GetTunnels().end());
}

// True at most once per interval for a source. The stored time moves only on admission, so refused
// pings do not lengthen the wait: with an interval of 10, pings at times 0, 4, 9 and 10 are
// admitted at 0 and 10.
bool SyncDiscovery::AdmitBurstFrom(const SockAddr& source) {
    const int64_t now = Now();
    const int64_t interval = context_ && context_->settings
                                 ? context_->settings->Get<int>(tsid::tunnel_recheck_interval)
                                 : kDefaultRecheck;
    auto [it, fresh] = burstFrom_.emplace(source, now);
    if (fresh) return true;
    if (now - it->second < interval) return false;
    it->second = now;
    return true;
}

// ---- Tick

void SyncDiscovery::Tick() {
    RemoveDeadPeers(false);
    ScheduleLanPing();
    // The old registration is dropped first and a new one made only if the settings still want the
    // tracker; if not, the listener is told that its trackers are gone.
    if (restart_) {
        restart_ = false;
        if (inProc_) ListenInproc();
        Tracker::Controller::Instance().Unregister(this);
        if (UseTracker()) {
            RegisterWithTracker();
        } else if (const std::shared_ptr<SyncDiscoveryStateListener> listener = stateListener_.lock()) {
            listener->OnTrackersReset();
        }
    }
    // Sources that may start a new peer again.
    const int64_t now = Now();
    const int64_t interval = context_ && context_->settings
                                 ? context_->settings->Get<int>(tsid::tunnel_recheck_interval)
                                 : kDefaultRecheck;
    // Dropping these changes no decision, as AdmitBurstFrom would admit a source of that age
    // anyway. It keeps the map down to the sources of the last interval.
    std::erase_if(burstFrom_, [&](const auto& entry) { return now - entry.second >= interval; });
    Discovery::DoSecondsTick();
}

void SyncDiscovery::RegisterWithTracker() {
    std::optional<std::vector<PeerID>> priority = settings_->GetPriorityPeers();
    // A missing list and an empty one mean opposite things. Without a list the folder registers
    // with no preference; an empty list leaves nobody to look for, so the folder is taken off the
    // tracker.
    if (priority && priority->empty()) {
        Tracker::Controller::Instance().Unregister(this);
        return;
    }
    Tracker::Controller::Instance().Register(GetFolderKey(), this,
                                             priority ? std::move(*priority) : std::vector<PeerID>());
}

void SyncDiscovery::ScheduleLanPing() {
    // IsConnected means Wi-Fi or wired, so a machine on a mobile network queues no LAN pings and
    // its count does not move.
    if (!NetworkState::Instance()->IsConnected() || !g_coreSettings.net_allow_lan_connections) return;
    // Kept at the cap: the count never wraps.
    if (pingCount_ >= kPingsPerReset) return;
    ++pingCount_;
    // Only queued here; SendPings sends it later in the same TickAll. A folder still waiting from
    // an earlier round keeps its one entry, although the count has moved on.
    Pending()[GetOwnPeerID()].emplace(ShareId(), context_);
}

void SyncDiscovery::ListenInproc() {
    // The in-process transport stays off until a folder listens on it.
    Net::SetInProcTransportEnabled(true);
    InProcPool* pool = Net::GetInProcPool();
    if (pool == nullptr) return;
    const SockAddr address = pool->Listen(GetOwnPeerID(), false);
    LogPrint(kSyncDiscoveryLogMask, "SD[%R]: listening inproc %A", LogRef(), &address);
    const ByteVector share = ShareId();
    // The other discoveries of this share in the process learn the address directly, without a
    // ping or a tracker. This one is left out so that the folder does not find itself.
    ForEachDiscovery([&](SyncDiscovery& other) {
        if (&other == this || other.ShareId() != share) return;
        other.AddUnknownPeer(address);
    });
}

// ---- LAN packets

bool SyncDiscovery::OnPacket(const BencodedDict& packet, const SyncPacketMeta& meta) {
    // True means that the packet was a ping naming this folder, even if OnPing then ignores its
    // sender. The share may stand alone under "share" or in the list "shares"; entries of the list
    // that are not strings are passed over.
    if (IsFeatureEnabled(kIgnoreLanPacketsFeature)) return false;
    const std::string_view share = View(ShareId());
    bool concerns = false;
    if (const std::optional<std::string_view> one = StringOf(packet, "share")) concerns = *one == share;
    if (const BencodedList* list = ListOf(packet, "shares"); !concerns && list != nullptr) {
        for (size_t i = 0; i < list->GetCount() && !concerns; ++i) {
            const BencEntity* entry = list->At(i);
            concerns = entry != nullptr && entry->GetType() == BENC_STRING && entry->GetStringView() == share;
        }
    }
    if (!concerns) return false;
    if (packet.GetStringView("m") != "ping") return false;
    OnPing(packet, meta);
    return true;
}

void SyncDiscovery::OnPing(const BencodedDict& packet, const SyncPacketMeta& meta) {
    // Dead peers go first so that they neither count towards the peer limit nor keep their
    // addresses from the sender.
    RemoveDeadPeers(false);
    if (context_ && context_->settings && !LANDiscovery::IsPacketAllowed(*context_->settings, meta.local)) return;
    PeerID id;
    const std::optional<std::string_view> peerBytes = StringOf(packet, "peer");
    if (!peerBytes || !ReadPeerId(*peerBytes, &id)) {
        ReportAssertFailure(kAssertSource, kLinePingPeer, kAssertCode);
        return;
    }
    // Multicast and broadcast can bring this agent's own ping back to it.
    if (id == GetOwnPeerID()) return;
    SockAddr address = meta.sender;
    if (settings_->IsPeerDisallowed(id)) {
        LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Got ping from disallowed peer %A (%H)", LogRef(), &address, id.bytes.data());
        return;
    }
    // The announced port replaces the one the packet was sent from. A value of 0, -1 or above
    // 65535 is ignored and the sender's port stays.
    const int64_t port = packet.GetInt64("port", 0);
    if (port > 0 && port <= 0xFFFF) address.port = uint16_t(port);
    LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Got ping from peer %A (%H)", LogRef(), &address, id.bytes.data());
    ++g_pingsReceived;

    DiscoveryPeerRef peer = LookupPeer(id);
    const bool created = !peer;
    if (created && int64_t(GetPeerCount()) > settings_->GetPeersLimit()) {
        LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Max peers reached, skipping ping from peer %A", LogRef(), &meta.sender);
        return;
    }
    // One source starts one new peer or one burst of checks per interval,
    // however fast it pings. The sender's own port changes from ping to
    // ping; an announced one names the agent.
    SockAddr source = meta.sender;
    source.port = port > 0 && port <= 0xFFFF ? uint16_t(port) : 0;
    // Asked for known peers as well: when the pace is exceeded a known peer still gets the
    // address, but its checks do not start over, while an unknown one is not created at all.
    const bool burst = AdmitBurstFrom(source);
    if (created) {
        if (!burst) {
            LogPrint(kSyncDiscoveryLogMask, "SD[%R]: New peer from %A too soon, skipping ping (%H)", LogRef(), &meta.sender,
                     id.bytes.data());
            return;
        }
        peer = CreatePeer(id);
        if (!peer) {
            LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Got ping from peer disallowed by discovery mode %A (%H)", LogRef(), &address,
                     id.bytes.data());
            return;
        }
        peers_.emplace(id, peer);
    }
    auto* discovered = static_cast<DiscoveryPeer*>(peer.get());
    // The packet kind gives only a coarse version, so it fills in just the default. A version the
    // peer stated in its own tunnel request is not overwritten.
    if (discovered->GetVersion() == DiscoveryPeer::kDefaultVersion) {
        discovered->SetVersion(meta.kind == 2   ? kVersionOfKindTwo
                               : meta.kind == 1 ? kVersionOfKindOne
                                                : kVersionOfOtherKinds);
    }
    // Seen: the address's checks start over; else it is only kept.
    discovered->AddAddress(Net::ListenAddr{address, 0}, burst);
    discovered->GetConnLog()->AddSource(address, kSourceLan);

    // Whoever else claims the address goes, unless it holds a tunnel there:
    // a fresh id at a working peer's address evicts nobody.
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (it->first == id || !it->second->HasAddr(address) || it->second->IsConnected()) {
            ++it;
            continue;
        }
        LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Removing peer %H - has the same addr as %H/%A", LogRef(), it->first.bytes.data(),
                 id.bytes.data(), &address);
        // Erased directly and not through ExpireEntry, so no connection log is kept for the
        // displaced id.
        it = peers_.erase(it);
    }
    for (auto it = unknown_.begin(); it != unknown_.end();) {
        if (!(*it)->HasAddr(address) || (*it)->IsConnected()) {
            ++it;
            continue;
        }
        LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Removing peer %H - has the same addr as %H/%A", LogRef(),
                 (*it)->GetID().bytes.data(), id.bytes.data(), &address);
        it = unknown_.erase(it);
    }
    // A new peer gets its first tick now instead of waiting for the next round, after rival
    // holders of its address have been removed.
    if (created) peer->SecondsTick();
}

// ---- Trackers

void SyncDiscovery::OnTrackerError(const SockAddr& ipv4, const SockAddr& ipv6, const Tracker::SlotErrors& errors) {
    // The listener is held weakly and may be gone; the locked pointer keeps it alive for the
    // length of the call.
    const std::shared_ptr<SyncDiscoveryStateListener> listener = stateListener_.lock();
    if (!listener) return;
    TrackerFailures failures;
    for (const auto& [slot, error] : errors) failures.insert(TrackerFailure{slot, error});
    listener->OnTrackerError(TrackerKey{ipv4, ipv6}, failures);
}

void SyncDiscovery::OnPeersList(const SockAddr& ipv4, const SockAddr& ipv6, const BencodedDict& message) {
    // Works in two passes. The first reads each entry, finds or creates its peer and hands over
    // the addresses; the second opens checks, once the whole list is in. A bad entry costs only
    // itself, whereas a message without a "peers" list is dropped whole.
    RemoveDeadPeers(false);
    const BencodedList* list = ListOf(message, "peers");
    if (list == nullptr) {
        ReportAssertFailure(kAssertSource, kLinePeersList, kAssertCode);
        return;
    }
    LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Got list of %d peers", LogRef(), int(list->GetCount()));
    ++g_trackerLists;

    // The stub is an address that stands for the management console in a tracker's list; below,
    // its host is replaced by the console's real one.
    const std::string stubText = context_ && context_->settings
                                     ? context_->settings->Get<std::string>(tsid::mgmt_server_peer_stub_addr)
                                     : std::string(kDefaultStubAddress);
    bool stubOk = false;
    const SockAddr stub = SockAddr::Parse(stubText, &stubOk);
    const SockAddr console = Console() ? Console()() : SockAddr::MakeNone();
    const int64_t limit = settings_->GetPeersLimit();
    // New peers join only while the folder stays within its limit; peers
    // already known are updated whatever the count.
    int64_t room = std::max<int64_t>(0, limit - int64_t(GetPeerCount()));
    std::vector<DiscoveryPeerRef> kept;
    int found = 0;
    const PeerID& own = GetOwnPeerID();

    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencodedDict* entry = list->GetDict(i);
        if (entry == nullptr) continue;
        PeerID id;
        const std::optional<std::string_view> p = StringOf(*entry, "p");
        if (!p || !ReadPeerId(*p, &id)) {
            ReportAssertFailure(kAssertSource, kLineTrackerPeer, kAssertCode);
            continue;
        }
        if (id == own) continue;
        // CreatePeer makes the same test, but only for new peers. Here it also stops updates to a
        // peer already in the table that has since become disallowed.
        if (settings_->IsPeerDisallowed(id) || !mode_->IsPeerAllowed(id)) {
            LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Peer %d - id: %H - disallowed", LogRef(), int(i), id.bytes.data());
            continue;
        }
        LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Peer %d - id: %H", LogRef(), int(i), id.bytes.data());

        std::vector<SockAddr> addresses;
        // Drops addresses that did not parse and repeats, since the lists of one entry may name
        // the same address several times.
        auto add = [&addresses](const SockAddr& a) {
            if (a.family == SockAddr::kFamilyNone) return;
            if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
        };
        const int64_t up = entry->GetInt64("up", 0);
        if (const BencodedList* utp = ListOf(*entry, "utp_list")) {
            for (size_t k = 0; k < utp->GetCount(); ++k) {
                const BencEntity* item = utp->At(k);
                if (item == nullptr || item->GetType() != BENC_STRING) continue;
                SockAddr a = FromCompactView(item->GetStringView());
                add(a);
                // An IPv4 address is tried at two ports: one listed with port 40000 in an entry
                // whose "up" is 5000 gives both 40000 and 5000. An IPv6 address is taken only as
                // listed.
                if (up > 0 && up <= 0xFFFF && a.family == SockAddr::kFamilyIPv4) {
                    a.port = uint16_t(up);
                    add(a);
                }
            }
        }
        const int64_t lp = entry->GetInt64("lp", 0);
        // The ports in this list are not used: each address gets the entry's "lp", and without a
        // valid "lp" the whole list is skipped.
        if (const BencodedList* tcp = ListOf(*entry, "tcp_list"); tcp != nullptr && lp > 0 && lp <= 0xFFFF) {
            for (size_t k = 0; k < tcp->GetCount(); ++k) {
                const BencEntity* item = tcp->At(k);
                if (item == nullptr || item->GetType() != BENC_STRING) continue;
                SockAddr a = FromCompactView(item->GetStringView());
                if (a.family == SockAddr::kFamilyNone) continue;
                a.port = uint16_t(lp);
                add(a);
            }
        }
        if (const std::optional<std::string_view> la = StringOf(*entry, "la")) add(FromCompactView(*la));
        if (const std::optional<std::string_view> laList = StringOf(*entry, "la_list")) {
            BencodedList inner;
            const auto* first = reinterpret_cast<const uint8_t*>(laList->data());
            // The value is a string that holds a bencoded list of its own, so it is decoded
            // separately. If that fails, the addresses gathered so far still count.
            if (Bencoding::Decode(first, inner, first + laList->size()) != nullptr && inner.GetType() == BENC_LIST) {
                for (size_t k = 0; k < inner.GetCount(); ++k) {
                    const BencEntity* item = inner.At(k);
                    if (item != nullptr && item->GetType() == BENC_STRING) add(FromCompactView(item->GetStringView()));
                }
            }
        }
        std::sort(addresses.begin(), addresses.end());

        DiscoveryPeerRef peer = LookupPeer(id);
        const bool fresh = !peer;
        if (fresh) {
            // Skips this entry but goes on, because later ones may concern known peers. With a
            // limit of 50 and 48 peers the room is 2: a third new id is passed over, while a known
            // one after it is still updated.
            if (room <= 0) continue;
            peer = CreatePeer(id);
            if (!peer) continue;
            --room;
            // In the table at once: an id listed twice makes one peer.
            peers_.emplace(id, peer);
        }
        // Counts known and new peers alike, whether or not one of their addresses proves usable;
        // the listener gets this number.
        ++found;
        for (SockAddr a : addresses) {
            // Tested before the loopback rule below, because the default stub is itself a loopback
            // address and would otherwise be dropped there. The loop variable is a copy, so the
            // replacement leaves the gathered list alone.
            if (stubOk && a.IsSameHost(stub)) {
                // Without a usable console address the stub leads nowhere, so it is left out.
                if (console.family == SockAddr::kFamilyNone || IsUnspecified(console)) continue;
                // Only the host is exchanged; the port the tracker listed for this peer is put
                // back after the copy.
                const uint16_t entryPort = a.port;
                a = console;
                a.port = entryPort;
            } else if (IsUnspecified(a) || a.IsLoopback()) {
                // Neither kind can name another machine: a loopback address from a tracker would
                // lead back to this one.
                continue;
            }
            LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Peer %d - addr: %A", LogRef(), int(i), &a);
            peer->AddAddress(Net::ListenAddr{a, 0}, true);
            peer->GetConnLog()->AddSource(a, kSourceTracker);
        }
        kept.push_back(peer);
    }
    // The references in this list keep the peers alive even if opening a check leads to one
    // leaving the table.
    for (DiscoveryPeerRef& ref : kept) {
        auto* peer = static_cast<DiscoveryPeer*>(ref.get());
        // Dead addresses go before the relays are updated, because whether a non-relay address
        // remains decides the count passed there.
        peer->RemoveDeadAddresses();
        peer->UpdateRelayAddresses(peer->HasNonRelayAddrs() ? 5 : 0, folderConfig_.get());
        peer->OpenNewTunnelChecks();
        peer->RemoveDeadAddresses();
    }
    if (const std::shared_ptr<SyncDiscoveryStateListener> listener = stateListener_.lock())
        listener->OnTrackerPeers(TrackerKey{ipv4, ipv6}, found);
}

// ---- Incoming checks

void SyncDiscovery::OnTunnelCheckPacket(TunnelCheckConnection& check, const BencodedDict& packet) {
    // A request that passes each test ends in AcceptTunnelRequest, which takes the check over for
    // its peer. A malformed or unsuitable one ends in Forget.
    PeerID id;
    const std::optional<std::string_view> p = StringOf(packet, "p");
    if (!p || !ReadPeerId(*p, &id)) {
        ReportAssertFailure(kAssertSource, kLineRequestPeer, kAssertCode);
        check.Forget();
        return;
    }
    // No Forget is needed after a refusal by the mode, since CheckConnectionMode has already dealt
    // with the check through PeerDisallowed.
    if (!IsIncomingConnectionCheckAllowed(&check, id) || CheckConnectionMode(&check, id, packet)) return;
    if (check.state() != DataPipe::kConnected || !check.IsIncoming() || packet.GetStringView("m") != "tunnel_connect") {
        check.Forget();
        return;
    }
    DiscoveryPeerRef peer = LookupPeer(id);
    if (!peer) {
        const int64_t count = int64_t(GetPeerCount());
        const int64_t limit = settings_->GetPeersLimit();
        // The limit applies only to ids not yet in the table: with 50 peers and a limit of 50 a
        // new id is turned away, while a known peer can still open another tunnel.
        if (count >= limit) {
            LogPrint(kSyncDiscoveryLogMask, "SD[%R]: Peers limit reached: %d %d", LogRef(), int(count), int(limit));
            check.Forget();
            return;
        }
        peer = CreatePeer(id);
        if (!peer) {
            check.Forget();
            return;
        }
        peers_.emplace(id, peer);
    }
    auto* discovered = static_cast<DiscoveryPeer*>(peer.get());
    const std::optional<std::string_view> v = StringOf(packet, "v");
    // Overwrites the coarse version taken from a ping. A missing or empty "v" counts as a request
    // without a version rather than as an error.
    discovered->SetVersion(v && !v->empty() ? ParseVersionString(std::string(*v)) : kUnversionedRequest);
    // Both ends sum the same two priorities: the tunnel ranks alike on each.
    const int32_t priority =
        BasicDiscoveryPeer::GetInterfacePriority(check) + packet.GetInt("ifp", kDefaultRemotePriority);
    // The address is optional: when it is missing or does not parse, the request goes on with an
    // address of no family.
    const std::optional<std::string_view> a = StringOf(packet, "a");
    const SockAddr claimed = a ? FromCompactView(*a) : SockAddr::MakeNone();
    // The peer reads "cm" and "cf" as it accepts.
    discovered->AcceptTunnelRequest(claimed, packet, check, priority);
}

void SyncDiscovery::OnTunnelCheckFailed(TunnelCheckConnection& check) {
    // The callback comes before Forget, while the check can still be asked for its peer, address,
    // transport and error.
    if (callback_ != nullptr) {
        const DataPipeError error = check.error();
        callback_->OnAccessDenied(check.GetPeerId(), check.GetRemoteAddr(), check.GetTransport(), error.code(),
                                  error.ToString());
    }
    check.Forget();
}

std::shared_ptr<TunnelCheckConnection> SyncDiscovery::OpenTunnelCheck(BasicDiscoveryPeer* peer, const PeerID& id,
                                                                      const PeerAddrPtr& address,
                                                                      TRANSPORT transport, uint16_t tag) {
    return TunnelCheckConnection::StartOutgoing(address->GetAddr(), transport, tag, peer, GetFolderKey(), id,
                                                context_ ? context_->settings : nullptr);
}

// The result reads the other way round from the mode's own test: true means refused, and the
// caller must stop. A request without "cf" is judged with no flags set.
bool SyncDiscovery::CheckConnectionMode(TunnelCheckConnection* check, const PeerID& id, const BencodedDict& packet) {
    if (!IsIncomingConnectionCheckAllowed(check, id)) return true;
    const int flags = packet.GetInt("cf", 0);
    if (mode_->IsConnectionAllowed(flags, id)) return false;
    LogPrint(kSyncDiscoveryLogMask, "SD[%R]: connection %p from %04X disabled by mode %d hasCM=%d cf=%d", LogRef(),
             static_cast<void*>(check), id.ShortId(), mode_->GetRole(), packet.Get("cm") != nullptr ? 1 : 0, flags);
    PeerDisallowed(id, check);
    return true;
}

void SyncDiscovery::AddModeKeys(BencodedDict& packet) { mode_->WriteModeKeys(packet); }

SyncPeerType SyncDiscovery::ClassifyPeer(const Scaleout::RemoteClusterID* cluster, bool leader) {
    // The own role decides first. Internal roles meet only their own cluster, and a plain folder
    // treats a peer as plain even if it names a cluster. Only external roles compare clusters, and
    // there the leader mark matters just for a peer of another cluster.
    switch (mode_->GetRole()) {
    case kRoleInternalFollower:
    case kRoleInternalLeader:
        return kPeerOwnCluster;
    case kRolePlain:
        return kPeerPlain;
    case kRoleExternalFollower:
    case kRoleExternalLeader:
        if (cluster == nullptr) return kPeerPlain;
        if (remoteCluster_ && *remoteCluster_ == *cluster) return kPeerOwnCluster;
        return leader ? kPeerOtherClusterLeader : kPeerOtherClusterMember;
    default:
        AssertFailed(kAssertSource, kLineClassify, kAssertCode);
    }
}

// ---- All discoveries

void SyncDiscovery::TickAll() {
    // The order matters: the ticks fill the ping queue that SendPings empties right after, so a
    // folder's ping leaves in the same round, up to the packet's share limit.
    Discovery::SecondsTick();
    ForEachDiscovery([](SyncDiscovery& discovery) { discovery.Tick(); });
    SendPings();
    Tracker::Controller::Instance().SecondsTick();
}

bool SyncDiscovery::DispatchPacket(const BencodedDict& packet, const SyncPacketMeta& meta) {
    bool taken = false;
    // Does not stop at the first taker, because one ping can list many shares and concern several
    // folders of this process.
    ForEachDiscovery([&](SyncDiscovery& discovery) {
        if (discovery.OnPacket(packet, meta)) taken = true;
    });
    return taken;
}

void SyncDiscovery::ResetAllPingCounts() {
    ForEachDiscovery([](SyncDiscovery& discovery) { discovery.pingCount_ = 0; });
    // The counts announce every folder again.
    Pending().clear();
}

SyncDiscovery* SyncDiscovery::FindForIncoming(const ByteVector& shareId, const PeerID& wantedLocal) {
    // Null when no registration matches, and also when the match is not a SyncDiscovery.
    return dynamic_cast<SyncDiscovery*>(SyncDiscoveryRegistration::FindForIncoming(shareId, wantedLocal));
}

void SyncDiscovery::SendPings() {
    PendingPings& pending = Pending();
    // While the network is down the queue is kept, so the waiting folders are announced once it
    // returns.
    if (!NetworkState::Instance()->IsConnected()) return;
    const int port = UdpPort();
    // Each local id gets its own packet, or two when its folders use both multicast and broadcast,
    // because a packet names a single sender.
    for (auto local = pending.begin(); local != pending.end();) {
        auto& shares = local->second;
        LogPrint(kSyncDiscoveryLogMask, "Sending ping for %d shares", int(shares.size()));
        BencodedDict multicast;
        BencodedDict broadcast;
        for (BencodedDict* d : {&multicast, &broadcast}) {
            d->InsertCString("m", "ping");
            d->InsertString("peer", reinterpret_cast<const char*>(local->first.bytes.data()),
                            int64_t(local->first.bytes.size()));
            d->InsertInt("port", port);
        }
        BencodedList& toMulticast = multicast.InsertList("shares");
        BencodedList& toBroadcast = broadcast.InsertList("shares");
        // The rest wait for the next second's packet.
        for (size_t taken = 0; !shares.empty() && taken < kMaxSharesPerPing; ++taken) {
            auto pick = shares.begin();
            // Picked at random so that, when more shares wait than fit, those with the lowest ids
            // are not always first. The loop condition keeps the map non-empty, so the remainder
            // is a valid position.
            std::advance(pick, size_t(std::rand()) % shares.size());
            const int mode = pick->second && pick->second->settings
                                 ? pick->second->settings->Get<int>(tsid::folder_defaults_lan_discovery_mode)
                                 : int(LANDiscovery::MODE_MULTICAST | LANDiscovery::MODE_BROADCAST);
            // A folder may go into both packets, one or neither. With neither bit set it simply
            // leaves the queue unannounced.
            if ((mode & LANDiscovery::MODE_MULTICAST) != 0) toMulticast.AppendString(pick->first);
            if ((mode & LANDiscovery::MODE_BROADCAST) != 0) toBroadcast.AppendString(pick->first);
            // Erased only after both appends, which still read the share id through this iterator.
            shares.erase(pick);
        }
        // A packet whose list stayed empty is not sent, as when all the folders picked use
        // broadcast alone.
        if (toMulticast.GetCount() != 0) SendToLan(SyncPacket(multicast, kPingPacketKind), LANDiscovery::MODE_MULTICAST);
        if (toBroadcast.GetCount() != 0) SendToLan(SyncPacket(broadcast, kPingPacketKind), LANDiscovery::MODE_BROADCAST);
        local = shares.empty() ? pending.erase(local) : std::next(local);
    }
}

size_t SyncDiscovery::PendingPingCount() {
    size_t count = 0;
    // A folder queued under two local ids counts twice, as it will be announced twice.
    for (const auto& [local, shares] : Pending()) count += shares.size();
    return count;
}

uint64_t SyncDiscovery::GetPingsReceived() { return g_pingsReceived; }
uint64_t SyncDiscovery::GetTrackerListsReceived() { return g_trackerLists; }

// Passing an empty function restores sending through LANDiscovery, as SendToLan tests the sink on
// each call.
void SyncDiscovery::SetPingSink(PingSink sink) { Sink() = std::move(sink); }
// While no source is set, or the source gives no address, OnPeersList leaves stub addresses out.
void SyncDiscovery::SetConsoleAddressSource(ConsoleAddressSource source) { Console() = std::move(source); }
