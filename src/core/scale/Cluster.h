#pragma once
// One scale-out cluster as this agent sees it. Every transfer of the agent
// that belongs to the cluster shares this object: it keeps the identity, the
// versioned configuration and its member list, a settings layer of its own,
// the discovery of the members, the election of an "ha" cluster and the
// alignment with other clusters, and it tells the transfers who leads.
//
// The transfer type is a template argument. Of a transfer the cluster uses:
//   const ByteVector& GetFolderIdentifier()   the key map's key
//   const ByteVector& GetLogFmt()             its short id, for "%R"
//   int GetFilesState()                       6: its folder is sick
//   UpdateClusterVersion(uint64_t)
//   NotifyClusterLeadership()
//   NotifyClusterLeaderChanged(optional<PeerID> old, optional<PeerID> now)
//   NotifyFailover()
//   OnAlignedPeersChanged(const vector<PeerID>&)
//   ReportPeerClusterLeaders()
//   OnPeerFound(id, cluster, address, transport, version, extra,
//               TunnelConnection* (always null), type)
//   OnPeerLost(id)
//   bool OnTunnelSocketAcceptedNT(id, version, socket, command)
//
// Only configured members take part: election streams, connections and
// packets of any other peer are dropped (and logged), so a stranger can
// neither vote nor receive the configuration with its secret.
//
// Threads: the core thread, except OnTunnelSocketAcceptedNT (a network
// thread), which reads the key map and the member snapshot under the
// transfer lock; AddTransfer, RemoveTransfer and InitFrom change them under
// the same lock.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/RunContext.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/peers/SyncDiscoveryCallback.h"
#include "core/base/SyncMessageThread.h"
#include "events/ElectionWitness.h"
#include "events/PeerID.h"
#include "settings/TransferSettings.h"
#include "crypto/FolderKey.h"
#include "net/BindState.h"
#include "net/ConnectionPool.h"
#include "net/DataPipe.h"
#include "net/DiscoverySettings.h"
#include "net/Network.h"
#include "net/PeersPolicy.h"
#include "net/PipeConnection.h"
#include "net/TunnelConnection.h"
#include "net/TunnelWire.h"
#include "net/TunnelledSocket.h"
#include "core/scale/AlignmentConnection.h"
#include "core/scale/ClusterAlignment.h"
#include "core/base/ClusterID.h"
#include "core/scale/ElectionTiming.h"
#include "core/scale/MCRaftConnection.h"
#include "core/scale/RAFTConnection.h"
#include "core/scale/RAFTConnections.h"
#include "core/scale/RAFTPkt.h"
#include "core/scale/Raft.h"
#include "core/scale/RaftPacketView.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/threads/ThreadTimer.h"

namespace Scaleout {

// The tunnel command of election streams.
constexpr uint8_t kElectionTunnelCommand = 20;
// Peers older than this do not speak the cluster protocols.
constexpr uint32_t kMinClusterPeerVersion = 0x3FFFFFF;
// The files state of a transfer whose folder mutex file reports a problem.
constexpr int kSickFilesState = 6;

// "none", "ha", "gws"; "unknown" (and a non-fatal assertion) for any other.
const char* ClusterTypeText(uint8_t type);
// An entry of "agents": 40 hex digits or 20 raw bytes; an id that is not of
// the cluster kind is made this cluster's id of that device. The empty id
// for anything else.
PeerID ParseClusterMember(const BencEntity& entry, const ClusterID& identity);
// "config" (JSON of a settings dictionary) into the layer when it is an
// object, then the three settings a cluster forces: one TCP stream, TCP or
// in-process tunnels, no compression. The console-token rule stays as the
// folder has it.
void ApplyClusterSettingsTo(TransferSettings& layer, const BencodedDict& config);
// The cluster key takes the older key exchanges as the layer's console-token
// rule allows them: without console tokens the members' tunnels have no other.
void ApplyClusterKeyExchange(FolderKey& key, const TransferSettings& layer);
// The layer's settings dictionary as JSON text.
std::string SerializeClusterSettings(const TransferSettings& layer);

template <class BaseTransfer>
class ClusterT final : public SyncDiscoveryCallback,
                       public PipeConnection<RAFTPkt>::ConnectionListener,
                       public std::enable_shared_from_this<ClusterT<BaseTransfer>> {
public:
    using Election = RAFT<ClusterT>;
    using Alignment = ClusterAlignmentT<ClusterT>;

    // What the cluster keeps of a peer: how to report its discovery to a
    // transfer, and the remote peers it is aligned with.
    struct PeerInfo {
        std::function<void(BaseTransfer*)> replay;
        std::vector<PeerID> aligned;

        void PeerFound(BaseTransfer* transfer) const {
            if (replay) replay(transfer);
        }
        void Reset() { replay = nullptr; }
    };

    // Without a secret the object stays empty: no members, no discovery, no
    // election, an empty Serialize.
    ClusterT(const BencodedDict* config, const std::shared_ptr<RunContext>& context, ClusterID identity,
             std::shared_ptr<ElectionWitness> witness)
        : identity_(std::move(identity)), witness_(std::move(witness)) {
        if (!identity_.HasKey()) return;
        runContext_ = std::make_shared<RunContext>(*context);
        runContext_->settings = TransferSettings::CreateChild(*context->settings);
        const BencodedDict empty;
        const BencodedDict& given = config != nullptr ? *config : empty;
        ApplyClusterSettings(given);
        InitFrom(given, GetClusterVersionFromConfig(given));
        discoverySettings_ = std::make_unique<DiscoverySettings>(runContext_->settings,
                                                                 std::make_shared<PeersPolicy>(nullptr), ~uint64_t{0});
    }

    ~ClusterT() {
        const bool led = IsLeader() && election_ != nullptr;
        transfers_.clear();
        {
            std::lock_guard<std::mutex> hold(transferLock_);
            keyMap_.clear();
            memberSnapshot_.clear();
        }
        if (led && discovery_) discovery_->ExpirePeers(SyncDiscoveryModes::kRoleInternalFollower);
        stopTask_.reset();
        discovery_.reset();
        election_.reset();
        witness_.reset();
        pending_.clear();
        connected_.clear();
        alignments_.clear();
        alignedPeers_.clear();
        pendingPeers_.clear();
        members_.clear();
    }

    ClusterT(const ClusterT&) = delete;
    ClusterT& operator=(const ClusterT&) = delete;

    // ---- Configuration

    // The dictionary's "v", 0 when absent.
    static uint64_t GetClusterVersionFromConfig(const BencodedDict& config) {
        return static_cast<uint64_t>(config.GetInt64("v", 0));
    }

    void InitFrom(BencodedDict config, uint64_t version) {
        config_ = std::move(config);
        configVersion_ = version;
        Log("init v=%Lu", static_cast<unsigned long long>(version));
        std::map<PeerID, PeerInfo> old = std::move(members_);
        members_.clear();
        alignments_.clear();
        UpdateAlignmentMap();

        bool listed = false;
        const BencEntity* agents = config_.Get("agents");
        if (agents != nullptr && agents->GetType() == BENC_LIST) {
            const auto& list = static_cast<const BencodedList&>(*agents);
            for (size_t i = 0; i < list.GetCount(); ++i) {
                const PeerID member = ParseClusterMember(*list.At(i), identity_);
                if (member.IsEmpty()) continue;
                if (member == GetClusterPeerID()) {
                    listed = true;
                    continue;
                }
                if (members_.count(member) != 0) continue;
                Log("adding %H", member.bytes.data());
                auto before = old.find(member);
                members_.emplace(member, before != old.end() ? std::move(before->second) : PeerInfo{});
            }
        }
        if (!listed) {
            Leave();
            return;
        }
        PublishMembers();

        if (election_) {
            std::set<PeerID> everyone{GetClusterPeerID()};
            for (const auto& [peer, info] : members_) everyone.insert(peer);
            election_->UpdateClusterVersion(version, everyone);
        } else if (GetClusterType() == ClusterID::kTypeHa) {
            election_ = std::make_unique<Election>(this, configVersion_, LastDeviceByte());
        }

        for (BaseTransfer* transfer : std::vector<BaseTransfer*>(transfers_)) {
            if (IsLeader()) transfer->ReportPeerClusterLeaders();
            transfer->UpdateClusterVersion(version);
        }
        for (auto it = pendingPeers_.begin(); it != pendingPeers_.end();) {
            auto member = members_.find(it->first);
            if (member == members_.end()) {
                ++it;
                continue;
            }
            const PeerID peer = it->first;
            member->second.replay = std::move(it->second.replay);
            member->second.aligned = std::move(it->second.aligned);
            it = pendingPeers_.erase(it);
            for (BaseTransfer* transfer : std::vector<BaseTransfer*>(transfers_)) member->second.PeerFound(transfer);
            // Its election connection was refused while it was a stranger.
            OpenConnectionToSibling(GetBestTunnel(peer));
        }
    }

    // Applied only when its "v" is above the version in force.
    void UpdateFrom(BencodedDict config) {
        const uint64_t version = GetClusterVersionFromConfig(config);
        if (version <= configVersion_) return;
        ApplyClusterSettings(config);
        InitFrom(std::move(config), version);
    }

    // The configuration in force; asking for a version beyond it, or beyond
    // the election's term, is a programming error.
    const BencodedDict& GetConfigVersion(uint64_t version) const {
        if (version > configVersion_ || (election_ && version > election_->GetTerm().clv))
            AssertFailed(QS_ASSERT_SOURCE("scale/Cluster"), __LINE__, kAssertCode);
        return config_;
    }
    uint64_t GetConfigurationVersion() const { return configVersion_; }

    // Empty without a secret; this agent first in "agents", then the members
    // in id order.
    BencodedDict Serialize() const {
        BencodedDict out;
        if (!identity_.HasKey()) return out;
        const Secrets::String secret = identity_.GetSecret();
        out.InsertString("secret", secret.data(), static_cast<int64_t>(secret.size()));
        out.InsertCString("type", ClusterTypeText(GetClusterType()));
        out.InsertStringChecked("local_peerid", PeerID::ToHexString(&identity_.GetLocalPeerId()));
        out.InsertStringChecked("peerid", PeerID::ToHexString(&identity_.GetClusterPeerId()));
        out.InsertStringChecked("name", identity_.GetName());
        out.InsertInt64("v", static_cast<int64_t>(configVersion_));
        BencodedList& agents = out.InsertList("agents");
        const PeerID self = GetClusterPeerID();
        const std::string selfText = PeerID::ToHexString(&self);
        agents.AppendString(selfText.data(), selfText.size());
        for (const auto& [peer, info] : members_) {
            const std::string text = PeerID::ToHexString(&peer);
            agents.AppendString(text.data(), text.size());
        }
        out.InsertStringChecked("config", SerializeClusterSettings(*runContext_->settings));
        return out;
    }

    void ApplyClusterSettings(const BencodedDict& config) {
        if (!runContext_) return;
        ApplyClusterSettingsTo(*runContext_->settings, config);
        if (identity_.GetKey()) ApplyClusterKeyExchange(*identity_.GetKey(), *runContext_->settings);
    }

    // ---- Transfers

    void AddTransfer(BaseTransfer* transfer) {
        if (std::find(transfers_.begin(), transfers_.end(), transfer) == transfers_.end()) {
            transfers_.push_back(transfer);
            std::lock_guard<std::mutex> hold(transferLock_);
            keyMap_[KeyOf(*transfer)] = transfer;
        }
        StartClusterCommunication();
    }

    // The last transfer going stops the communication 2 x H seconds later,
    // unless another one comes first.
    void RemoveTransfer(BaseTransfer* transfer) {
        auto it = std::find(transfers_.begin(), transfers_.end(), transfer);
        if (it == transfers_.end()) return;
        *it = transfers_.back();
        transfers_.pop_back();
        {
            const std::string key = KeyOf(*transfer);
            // Another listed transfer of the same folder (a job made for a
            // folder another transfer holds) takes its streams from here on.
            const auto other = std::find_if(transfers_.begin(), transfers_.end(),
                                            [&](const BaseTransfer* t) { return KeyOf(*t) == key; });
            std::lock_guard<std::mutex> hold(transferLock_);
            auto entry = keyMap_.find(key);
            if (entry != keyMap_.end() && entry->second == transfer) {
                if (other != transfers_.end()) entry->second = *other;
                else keyMap_.erase(entry);
            }
        }
        if (!transfers_.empty() || stopTask_ || !discovery_) return;
        // The timer is the cluster's own: it cannot outlive it.
        stopTask_ = SyncMessageThread::Get().GetTimers().Add(std::make_shared<CoarseThreadTimer>(
            [this] {
                stopTask_.reset();
                discovery_.reset();
                StopElections();
            },
            2 * static_cast<int64_t>(GetHeartbeatInterval()), 0));
        discovery_->RemoveDeadPeers(true);
    }

    // A transfer became active: it learns the version, the roles, the
    // alignment and every member found so far.
    void OnTransferActive(BaseTransfer* transfer) {
        if (!identity_.HasKey()) return;
        transfer->UpdateClusterVersion(configVersion_);
        if (GetClusterType() == ClusterID::kTypeHa) {
            if (IsLeader()) {
                transfer->NotifyClusterLeadership();
            } else {
                transfer->NotifyClusterLeaderChanged(std::nullopt, FollowedLeader());
            }
            transfer->OnAlignedPeersChanged(alignedPeers_);
        }
        for (const auto& [peer, info] : members_) info.PeerFound(transfer);
    }

    const std::vector<BaseTransfer*>& GetTransfers() const { return transfers_; }

    // ---- Communication

    void StartClusterCommunication() {
        stopTask_.reset();
        if (!Net::IsStarted() || IsNetworkDisabled()) return;
        InitDiscovery();
        InitRaft();
    }

    // The election stays.
    void StopClusterCommunication() {
        stopTask_.reset();
        discovery_.reset();
    }

    void InitRaft() {
        if (election_ || GetClusterType() != ClusterID::kTypeHa || !identity_.HasKey()) return;
        election_ = std::make_unique<Election>(this, configVersion_, LastDeviceByte());
    }

    // The election goes with its connections and its timer.
    void StopElections() { election_.reset(); }

    // The election stops until a newer configuration arrives.
    void DropLeadership() {
        if (!election_) return;
        election_->DropLeadership();
        Log("outdated, wait for upgrade from v=%d", static_cast<int>(configVersion_));
    }

    // ---- Roles (the election calls these)

    void TakeLeadership() {
        if (discovery_) discovery_->ExpirePeers(SyncDiscoveryModes::kRoleInternalLeader);
        for (BaseTransfer* transfer : std::vector<BaseTransfer*>(transfers_)) transfer->NotifyClusterLeadership();
        NotifyMcAboutClusterChange();
    }

    void GiveupLeadership() {
        if (discovery_) discovery_->ExpirePeers(SyncDiscoveryModes::kRoleInternalFollower);
        for (BaseTransfer* transfer : std::vector<BaseTransfer*>(transfers_))
            transfer->NotifyClusterLeaderChanged(std::nullopt, std::nullopt);
        NotifyMcAboutClusterChange();
    }

    // The management client's registry of "ha" clusters. The client sits
    // above the core, so it hands the listener in when it is installed,
    // before the core starts (and takes it back after the core stopped); the
    // listener passes the cluster on only while the core has a management
    // client. Without a listener nobody hears of role changes. Every call
    // comes on the core thread under the core lock.
    using ChangeListener = std::function<void(const std::shared_ptr<ClusterT>& cluster)>;
    static void SetChangeListener(ChangeListener listener) { changeListener_ = std::move(listener); }

    // An "ha" cluster's role may have changed: the listener learns of it. A
    // cluster not (or no longer) held by a shared pointer tells no one.
    void NotifyMcAboutClusterChange() {
        if (GetClusterType() != ClusterID::kTypeHa || !changeListener_) return;
        if (const std::shared_ptr<ClusterT> self = this->weak_from_this().lock()) changeListener_(self);
    }

    void LeaderChanged(const std::optional<PeerID>& previous, const std::optional<PeerID>& next) {
        for (BaseTransfer* transfer : std::vector<BaseTransfer*>(transfers_))
            transfer->NotifyClusterLeaderChanged(previous, next);
    }

    void OnFailover() {
        for (BaseTransfer* transfer : std::vector<BaseTransfer*>(transfers_)) transfer->NotifyFailover();
    }

    // ---- Queries

    bool IsLeader() const {
        if (election_) return election_->IsLeading();
        return members_.empty();
    }
    std::optional<PeerID> GetLeaderPeerID() const {
        if (!election_) return std::nullopt;
        if (election_->GetState() == Election::kFollower) return election_->GetFollowedLeader();
        if (election_->IsLeading()) return GetClusterPeerID();
        return std::nullopt;
    }
    int GetPeerType(const PeerID& peer) const {
        if (!election_) return 1;
        if (election_->GetState() == Election::kFollower && election_->GetFollowedLeader() == peer) return 0;
        if (election_->IsLeading() && peer == GetClusterPeerID()) return 0;
        return 1;
    }
    FullRaftTerm GetLastApprovedClusterTerm() const {
        if (election_ && election_->IsLeading()) return election_->GetLastApprovedTerm();
        return {};
    }
    bool IsClusterMember(const PeerID& peer) const { return members_.count(peer) != 0; }
    bool IsClusterHealthy() const {
        for (BaseTransfer* transfer : transfers_) {
            if (transfer->GetFilesState() != kSickFilesState) continue;
            Log("feeling sick because of transfer %R", &transfer->GetLogFmt());
            return false;
        }
        return true;
    }
    // A majority of the voters: the members, this agent and the witness.
    uint32_t GetQuorumCount() const {
        if (members_.empty()) return 1;
        return QuorumCount(members_.size() + 1, witness_ != nullptr);
    }
    size_t GetMemberCount() const { return members_.size() + 1; }
    std::vector<PeerID> GetPeers() const {
        std::vector<PeerID> peers;
        peers.reserve(members_.size());
        for (const auto& [peer, info] : members_) peers.push_back(peer);
        return peers;
    }
    PeerID GetClusterPeerID() const {
        const std::shared_ptr<FolderKey>& key = identity_.GetKey();
        return key ? key->GetPeerID() : PeerID{};
    }
    const PeerID& GetLocalPeerID() const { return identity_.GetLocalPeerId(); }
    const ClusterID& GetClusterID() const { return identity_; }
    uint8_t GetClusterType() const { return identity_.GetType(); }
    Secrets::String GetClusterSecret() const { return identity_.GetSecret(); }
    const ByteVector& GetLogFmt() const { return identity_.GetShortId(); }
    const std::shared_ptr<SyncDiscovery>& GetDiscovery() const { return discovery_; }
    bool Matches(const ClusterID& other) const { return identity_.Matches(other); }
    const std::vector<PeerID>& GetAlignedPeers() const { return alignedPeers_; }
    const std::shared_ptr<ElectionWitness>& GetWitness() const { return witness_; }
    const Election* GetElection() const { return election_.get(); }
    // The member's aligned list; null for a peer that is no member.
    const std::vector<PeerID>* GetMemberAlignedPeers(const PeerID& peer) const {
        auto it = members_.find(peer);
        return it != members_.end() ? &it->second.aligned : nullptr;
    }
    const std::shared_ptr<RunContext>& GetRunContext() const { return runContext_; }
    bool HasPendingPeer(const PeerID& peer) const { return pendingPeers_.count(peer) != 0; }

    // A transfer's new folder key carries this agent's cluster peer id.
    void AlterTransferKey(FolderKey& key) const {
        if (!identity_.HasKey()) return;
        const PeerID self = GetClusterPeerID();
        key.FormatShortPeerId(self);
        Log("change local peerid to %H for cluster %R", self.bytes.data(), &GetLogFmt());
    }

    // ---- Discovery

    void InitDiscovery() {
        if (discovery_ || !identity_.HasKey()) return;
        // The folder's rule may have changed since the configuration came.
        ApplyClusterKeyExchange(*identity_.GetKey(), *runContext_->settings);
        discovery_ = SyncDiscovery::CreateForCluster(runContext_, RemoteClusterID(identity_), identity_.GetKey(), this,
                                                     discoverySettings_.get(), true);
    }

    TunnelConnection* GetBestTunnel(const PeerID& peer) const {
        return discovery_ ? discovery_->LookupPeerTunnel(peer) : nullptr;
    }

    // ---- SyncDiscoveryCallback

    void OnPeerFound(const PeerID& id, const RemoteClusterID* cluster, const SockAddr& address, TRANSPORT transport,
                     uint32_t version, const ByteVector& extra, TunnelConnection& tunnel, SyncPeerType type) override {
        if (type != kPeerOwnCluster || version <= kMinClusterPeerVersion) {
            Log("ignoring peer %04X of type %d, version %X", id.ShortId(), static_cast<int>(type), version);
            return;
        }
        std::shared_ptr<const RemoteClusterID> remote =
            cluster != nullptr ? std::make_shared<const RemoteClusterID>(*cluster) : nullptr;
        auto replay = [id, remote, address, transport, version, extra, type](BaseTransfer* transfer) {
            transfer->OnPeerFound(id, remote.get(), address, transport, version, extra,
                                  static_cast<TunnelConnection*>(nullptr), type);
        };
        const bool member = IsClusterMember(id);
        if (member) {
            for (BaseTransfer* transfer : std::vector<BaseTransfer*>(transfers_)) replay(transfer);
        } else {
            Log("connection from unconfigured peer %04X", id.ShortId());
            pendingPeers_.try_emplace(id);
        }
        OpenConnectionToSibling(&tunnel);
        auto found = members_.find(id);
        if (found != members_.end()) {
            found->second.replay = std::move(replay);
        } else {
            pendingPeers_[id].replay = std::move(replay);
        }
    }

    void OnPeerLost(const PeerID& id) override {
        for (BaseTransfer* transfer : std::vector<BaseTransfer*>(transfers_)) transfer->OnPeerLost(id);
        auto member = members_.find(id);
        if (member != members_.end()) {
            member->second.Reset();
            return;
        }
        auto pending = pendingPeers_.find(id);
        if (pending != pendingPeers_.end()) pending->second.Reset();
    }

    void OnAccessDenied(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR, const std::string&) override {}
    void OnActiveTunnelError(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR, const std::string&) override {}

    // Network thread. Election streams go to the cluster; any other stream
    // to the transfer of its folder.
    bool OnTunnelSocketAcceptedNT(const PeerID& id, uint32_t version, TunnelledSocket* socket,
                                  uint8_t command) override {
        if (command == kElectionTunnelCommand) {
            ConnectionPool* pool = socket->owner();
            if (pool == nullptr || pool->paused()) return false;
            {
                std::lock_guard<std::mutex> hold(transferLock_);
                if (memberSnapshot_.count(id) == 0) {
                    Log("refusing election stream from unconfigured peer %04X", id.ShortId());
                    return false;
                }
            }
            std::shared_ptr<RAFTConnection> connection = MakeConnection(pool, id);
            std::weak_ptr<ClusterT> self = this->weak_from_this();
            SyncMessageThread::Get().PostTask([self, connection] {
                if (std::shared_ptr<ClusterT> cluster = self.lock()) cluster->pending_.push_back(connection);
            });
            socket->SetTimeout(true);
            connection->SetNextPipe(socket);
            connection->StackInitialized();
            return true;
        }
        if (socket->GetShareId().empty()) return false;
        std::lock_guard<std::mutex> hold(transferLock_);
        auto found = keyMap_.find(std::string(reinterpret_cast<const char*>(socket->GetShareId().data()),
                                              socket->GetShareId().size()));
        if (found == keyMap_.end()) return false;
        return found->second->OnTunnelSocketAcceptedNT(id, version, socket, command);
    }

    // A new tunnel's traffic account is settled with no traffic.
    void OnNewTunnel(TunnelConnection& tunnel) override {
        if (DataPipe* bottom = tunnel.GetTerminalPipe()) bottom->AccountTraffic(nullptr, 0);
    }

    // ---- Election connections

    // A member gets a new election connection at most once a heartbeat
    // interval: one that refuses the streams (its configuration does not
    // list this agent) would otherwise be asked again the moment each one
    // fails. A request within the interval is carried out when it ends,
    // over the member's best tunnel then.
    void OpenConnectionToSibling(TunnelConnection* tunnel) {
        if (tunnel == nullptr) return;
        const PeerID peer = tunnel->GetRemotePeerId();
        if (peer == GetClusterPeerID()) return;
        if (!IsClusterMember(peer)) {
            Log("no election connection to unconfigured peer %04X", peer.ShortId());
            return;
        }
        ConnectionPool* pool = tunnel->owner();
        if (pool == nullptr || pool->paused()) return;
        if (DeferOpening(peer)) return;
        std::shared_ptr<RAFTConnection> connection = MakeConnection(pool, peer);
        // Election streams name no folder.
        const ByteVector noFolder;
        if (tunnel->ConnectVirtualSocket(connection.get(), kElectionTunnelCommand, noFolder, kTunnelSocketNoTimeout) ==
            nullptr)
            return;
        Log("opened connection %p to %04X tunnel=%p", static_cast<void*>(connection.get()), peer.ShortId(),
            static_cast<void*>(tunnel));
        pending_.push_back(std::move(connection));
    }

    void OnStateChanged(DataPipe* pipe, DataPipe::State state, const DataPipeError&) override {
        std::shared_ptr<RAFTConnection> connection;
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [pipe](const std::shared_ptr<RAFTConnection>& c) { return c.get() == pipe; });
        if (it != pending_.end()) {
            connection = std::move(*it);
            pending_.erase(it);
        }
        if (state == DataPipe::kConnected) {
            if (!connection || !election_) return;
            const PeerID peer = connection->GetPeerId();
            if (!IsClusterMember(peer)) {
                Log("dropping election connection %p from unconfigured peer %04X",
                    static_cast<void*>(connection.get()), peer.ShortId());
                return;
            }
            connected_[pipe] = connection;
            election_->OnConnectionUp(connection, peer, connection->next(), GetBestTunnel(peer));
        } else if (state == DataPipe::kError) {
            auto up = connected_.find(pipe);
            if (up != connected_.end()) {
                if (!connection) connection = up->second.lock();
                connected_.erase(up);
            }
            if (!connection || !election_) return;
            const PeerID peer = connection->GetPeerId();
            election_->OnConnectionDown(connection, peer, GetBestTunnel(peer));
        }
    }

    void OnData(DataPipe* pipe, RAFTPkt&& packet) override {
        if (!election_) return;
        const auto* connection = static_cast<const RAFTConnection*>(pipe);
        const RaftPacketView view{packet.type, packet.counter, packet.version,
                                  std::span<const uint8_t>(packet.payload.data, packet.payload.length)};
        election_->OnPacket(connection->GetPeerId(), view);
    }

    // ---- What the election makes through the cluster

    std::shared_ptr<IRAFTConnections> MakeConnections() const { return std::make_shared<RAFTConnections>(); }
    std::shared_ptr<IRAFTConnections> MakeWitnessConnection() const {
        return std::make_shared<MCRaftConnection>(witness_,
                                                  [] { return static_cast<uint32_t>(GetHeartbeatInterval()); });
    }

    // ---- Alignment

    // The record of a remote cluster, made with the members (in id order)
    // and this agent last when there is none.
    Alignment& GetAlignment(const RemoteClusterID& remote) {
        auto found = alignments_.find(remote);
        if (found == alignments_.end()) {
            std::vector<PeerID> local = GetPeers();
            local.push_back(GetClusterPeerID());
            found = alignments_.try_emplace(remote, *this, local, remote).first;
        }
        return found->second;
    }

    // Every member's list, and this agent's, from the records in remote-id
    // order; the transfers hear this agent's.
    void UpdateAlignmentMap() {
        for (auto& [peer, info] : members_) info.aligned = AlignedWith(peer);
        alignedPeers_ = AlignedWith(GetClusterPeerID());
        for (BaseTransfer* transfer : std::vector<BaseTransfer*>(transfers_))
            transfer->OnAlignedPeersChanged(alignedPeers_);
    }

    // A member with an empty list is not sent one: it keeps what it had.
    void SendAlignmentUpdates() {
        if (alignments_.empty() || !election_) return;
        for (const auto& [peer, info] : members_) {
            if (info.aligned.empty()) continue;
            const std::shared_ptr<IRAFTConnections> entry = election_->FindConnections(peer);
            if (!entry) continue;
            if (const std::shared_ptr<RAFTConnection> connection = entry->GetConnection())
                SendAlignedList(*connection, info.aligned);
        }
    }

    void OnAlignmentChanged(const RemoteClusterID&) {
        UpdateAlignmentMap();
        SendAlignmentUpdates();
    }

    void OnAlignmentUpdateFromLeader(std::vector<PeerID> aligned) {
        alignedPeers_ = std::move(aligned);
        for (BaseTransfer* transfer : std::vector<BaseTransfer*>(transfers_))
            transfer->OnAlignedPeersChanged(alignedPeers_);
    }

    void FollowerConnected(const PeerID& peer, const std::shared_ptr<RAFTConnection>& connection) {
        auto member = members_.find(peer);
        if (member == members_.end() || member->second.aligned.empty() || !connection) return;
        SendAlignedList(*connection, member->second.aligned);
    }

    // A transfer met the leader of another cluster: while this agent leads,
    // that cluster's record is made.
    void OnPeerClusterLeaderFound(const PeerID& peer, const RemoteClusterID& remote, TunnelConnection* tunnel,
                                  const ByteVector& folderIdentifier) {
        if (!IsLeader() || !identity_.HasKey()) return;
        GetAlignment(remote).SendUpdateTo(peer, tunnel, folderIdentifier);
    }

    // Another cluster's leader opened an alignment stream.
    void AcceptPeerAlignmentConnection(const PeerID& peer, const RemoteClusterID& remote,
                                       std::shared_ptr<AlignmentConnection> connection) {
        if (!IsLeader()) return;
        GetAlignment(remote).AcceptPeerAlignmentConnection(peer, std::move(connection));
    }

    const std::map<RemoteClusterID, Alignment>& GetAlignments() const { return alignments_; }

private:
    static constexpr uint32_t kClusterLog = 0x8000;

    static std::string KeyOf(const BaseTransfer& transfer) {
        const ByteVector& id = transfer.GetFolderIdentifier();
        return std::string(reinterpret_cast<const char*>(id.data()), id.size());
    }

    std::vector<PeerID> AlignedWith(const PeerID& local) const {
        std::vector<PeerID> aligned;
        for (const auto& [remote, record] : alignments_) {
            auto found = record.alignment().find(local);
            if (found != record.alignment().end()) aligned.insert(aligned.end(), found->second.begin(), found->second.end());
        }
        return aligned;
    }

    uint32_t LastDeviceByte() const { return identity_.GetLocalPeerId().bytes[PeerID::kSize - 1]; }

    std::optional<PeerID> FollowedLeader() const {
        if (election_ && election_->GetState() == Election::kFollower) return election_->GetFollowedLeader();
        return std::nullopt;
    }

    // The members as the network threads see them.
    void PublishMembers() {
        std::set<PeerID> snapshot;
        for (const auto& [peer, info] : members_) snapshot.insert(peer);
        std::lock_guard<std::mutex> hold(transferLock_);
        memberSnapshot_ = std::move(snapshot);
    }

    // True when a connection to the peer was opened less than a heartbeat
    // interval ago; the request then waits for the interval's end.
    bool DeferOpening(const PeerID& peer) {
        const int64_t now = CoarseThreadTimer::Now() / 1000;
        const int64_t interval = GetHeartbeatInterval();
        auto [last, fresh] = lastOpened_.try_emplace(peer, now);
        if (fresh || now - last->second >= interval) {
            last->second = now;
            return false;
        }
        if (reopen_.count(peer) != 0) return true;
        const int64_t wait = last->second + interval - now;
        Log("opening a connection to %04X again in %d sec", peer.ShortId(), static_cast<int>(wait));
        // The timer is the cluster's own: it cannot outlive it.
        reopen_[peer] = SyncMessageThread::Get().GetTimers().Add(std::make_shared<CoarseThreadTimer>(
            [this, peer] {
                reopen_.erase(peer);
                OpenConnectionToSibling(GetBestTunnel(peer));
            },
            wait, 0));
        return true;
    }

    void Leave() {
        Log("leaving");
        members_.clear();
        pendingPeers_.clear();
        PublishMembers();
        discovery_.reset();
        election_.reset();
    }

    // Held through the pool's deleter.
    std::shared_ptr<RAFTConnection> MakeConnection(ConnectionPool* pool, const PeerID& peer) {
        return std::static_pointer_cast<RAFTConnection>(
            DataPipe::MakeShared(new RAFTConnection(pool, this, peer, false)));
    }
    static void SendAlignedList(RAFTConnection& connection, const std::vector<PeerID>& aligned) {
        std::vector<uint8_t> payload;
        payload.reserve(aligned.size() * PeerID::kSize);
        for (const PeerID& peer : aligned) payload.insert(payload.end(), peer.bytes.begin(), peer.bytes.end());
        connection.SendUntermed(RAFTPkt::kAlignmentUpdate, payload);
    }

    template <class... Args>
    void Log(const char* fmt, Args... args) const {
        const std::string line = std::string("CL[%R]: ") + fmt;
        LogPrint(kClusterLog, line.c_str(), &GetLogFmt(), args...);
    }

    std::shared_ptr<RunContext> runContext_;
    std::unique_ptr<DiscoverySettings> discoverySettings_;
    std::shared_ptr<SyncDiscovery> discovery_;
    ClusterID identity_;
    BencodedDict config_;
    uint64_t configVersion_ = 0;
    std::unique_ptr<Election> election_;
    std::vector<BaseTransfer*> transfers_;
    std::mutex transferLock_;
    std::unordered_map<std::string, BaseTransfer*> keyMap_;
    std::set<PeerID> memberSnapshot_;
    std::map<PeerID, PeerInfo> members_;
    std::map<PeerID, PeerInfo> pendingPeers_;
    std::vector<std::shared_ptr<RAFTConnection>> pending_;
    // Connected election connections, for their error after the election
    // took them over.
    std::map<const DataPipe*, std::weak_ptr<RAFTConnection>> connected_;
    std::map<RemoteClusterID, Alignment> alignments_;
    std::vector<PeerID> alignedPeers_;
    std::shared_ptr<CoarseThreadTimer> stopTask_;
    // The coarse second each member's last election connection was opened,
    // and the pending opening of those asked again too soon.
    std::map<PeerID, int64_t> lastOpened_;
    std::map<PeerID, std::shared_ptr<CoarseThreadTimer>> reopen_;
    std::shared_ptr<ElectionWitness> witness_;
    inline static ChangeListener changeListener_;
};

}  // namespace Scaleout
